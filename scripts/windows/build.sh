#!/usr/bin/env bash
# The Windows builds, 32-bit (build-win32/) and 64-bit (build-win64/): h265dec.dll (with
# its import libraries libh265dec.dll.a and h265dec.lib and h265dec.def), h265dec.exe
# and the Windows test programs, from the same sources as the Linux build, then every
# test under Wine.
#   scripts/windows/build.sh [--arch 32|64|both] [--dll-only]
#     --arch      which Windows (default both)
#     --dll-only  the DLL and h265dec.exe, no tests and no Wine: build-winNN/dll/bin/,
#                 and the package: build-winNN/dll/package/
# Each build also lays out the package an integrator gets (scripts/windows/package.sh):
# build-winNN/package/h265dec-VERSION-winNN.zip and its -debug.zip.
# GoogleTest and the Wine prefix are kept in each build folder between runs, the static
# libavcodec in scripts/build-libavcodec.sh's cache. Where Wine for an architecture cannot be installed its tests are skipped, and
# the script says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dll_only=0
arch=both
while [[ $# -gt 0 ]]; do
  case $1 in
    --dll-only) dll_only=1 ;;
    --arch) arch=${2:-}; shift ;;
    *) echo "usage: $0 [--arch 32|64|both] [--dll-only]" >&2; exit 2 ;;
  esac
  shift
done
case $arch in
  32) bits=(32) ;;
  64) bits=(64) ;;
  both) bits=(32 64) ;;
  *) echo "--arch takes 32, 64 or both" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc)}

host_of() { [[ $1 == 32 ]] && echo i686-w64-mingw32 || echo x86_64-w64-mingw32; }

# The static libavcodec every target carries (scripts/build-libavcodec.sh, cached),
# seen at BUILD_DIR/ffmpeg-install.
link_libavcodec() {  # BITS BUILD_DIR
  local prefix
  prefix=$("$root/scripts/build-libavcodec.sh" "win$1" | tail -n 1)
  mkdir -p "$2"
  [[ -L "$2/ffmpeg-install" ]] || rm -rf "$2/ffmpeg-install"
  ln -sfn "$prefix" "$2/ffmpeg-install"
}

build_dll() {  # BITS
  local host build t0
  host=$(host_of "$1")
  build="$root/build-win$1"
  t0=$(date +%s)
  link_libavcodec "$1" "$build"
  cmake -S "$root" -B "$build/dll" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$host.cmake" \
    -U '*LIBAV*' -U '__pkg_config_*' \
    -DH265DEC_FFMPEG_PREFIX="$build/ffmpeg-install" -DH265DEC_BUILD_TESTS=OFF \
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build/dll/bin" > /dev/null
  cmake --build "$build/dll" -j"$jobs" --target h265dec h265dec_cli
  "$root/scripts/windows/package.sh" "$build/dll" >&2
  echo "built $build/dll/bin/h265dec.dll and h265dec.exe in $(( $(date +%s) - t0 )) s" >&2
}

build_and_test() {  # BITS
  local host build t0 t1
  host=$(host_of "$1")
  build="$root/build-win$1"
  t0=$(date +%s)
  link_libavcodec "$1" "$build"
  "$root/scripts/windows/build-gtest.sh" "$build" "$host"
  # -U: pkg-config asked again, so that a libavcodec of another build key is seen.
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$host.cmake" \
    -U '*LIBAV*' -U '__pkg_config_*' \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build/bin" > /dev/null
  cmake --build "$build" -j"$jobs"
  "$root/scripts/windows/package.sh" "$build" > /dev/null
  t1=$(date +%s)
  echo "== Windows $1-bit build: $(( t1 - t0 )) s; tests under Wine" >&2
  # One wineserver for the whole run, not one per test program.
  "$root/scripts/windows/wine-run.sh" --prefix "$build/wine-prefix" --arch "win$1" --session \
    ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600
  echo "== Windows $1-bit tests: $(( $(date +%s) - t1 )) s" >&2
}

for b in "${bits[@]}"; do
  if [[ $dll_only -eq 1 ]]; then
    "$root/scripts/windows/install-deps.sh" --arch "$b" --no-wine
    build_dll "$b"
  elif "$root/scripts/windows/install-deps.sh" --arch "$b" --check; then
    "$root/scripts/windows/install-deps.sh" --arch "$b"
    build_and_test "$b"
  else
    echo "== Windows $b-bit tests skipped: Wine for $b-bit programs cannot be installed here" \
      "(root on an x86$([[ $b == 64 ]] && echo -64) machine; scripts/windows/install-deps.sh)" >&2
  fi
done
