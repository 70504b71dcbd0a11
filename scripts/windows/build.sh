#!/usr/bin/env bash
# The 32-bit Windows build: h265dec.dll (with its import library libh265dec.dll.a and
# h265dec.def), h265dec.exe and the Windows test programs, from the same sources as the
# Linux build, then every test under Wine.
#   scripts/windows/build.sh [BUILD_DIR]              (default: build-win32)
#   scripts/windows/build.sh --dll-only [BUILD_DIR]   the DLL and h265dec.exe, no Wine:
#                                                     BUILD_DIR/dll/bin/
# GoogleTest and the Wine prefix are kept in BUILD_DIR between runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dll_only=0
if [[ "${1:-}" == "--dll-only" ]]; then
  dll_only=1
  shift
fi
build=${1:-$root/build-win32}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${JOBS:-$(nproc)}
toolchain="$root/cmake/toolchain-i686-w64-mingw32.cmake"
t0=$(date +%s)

# The static libavcodec every target carries (scripts/build-libavcodec.sh, cached),
# seen at BUILD_DIR/ffmpeg-install.
link_libavcodec() {
  local prefix
  prefix=$("$root/scripts/build-libavcodec.sh" win32 | tail -n 1)
  [[ -L "$build/ffmpeg-install" ]] || rm -rf "$build/ffmpeg-install"
  ln -sfn "$prefix" "$build/ffmpeg-install"
}

if [[ $dll_only -eq 1 ]]; then
  "$root/scripts/windows/install-deps.sh" --no-wine
  link_libavcodec
  cmake -S "$root" -B "$build/dll" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DH265DEC_FFMPEG_PREFIX="$build/ffmpeg-install" -DH265DEC_BUILD_TESTS=OFF \
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build/dll/bin" > /dev/null
  cmake --build "$build/dll" -j"$jobs" --target h265dec h265dec_cli
  echo "built $build/dll/bin/h265dec.dll and h265dec.exe in $(( $(date +%s) - t0 )) s" >&2
  exit 0
fi

"$root/scripts/windows/install-deps.sh"
link_libavcodec
"$root/scripts/windows/build-gtest.sh" "$build"
cmake -S "$root/tests/windows" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" > /dev/null
cmake --build "$build" -j"$jobs"
t1=$(date +%s)
echo "== Windows build: $(( t1 - t0 )) s; tests under Wine" >&2
# One wineserver for the whole run, not one per test program.
"$root/scripts/windows/wine-run.sh" --prefix "$build/wine-prefix" --session \
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600
echo "== Windows tests: $(( $(date +%s) - t1 )) s" >&2
