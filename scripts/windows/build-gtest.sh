#!/usr/bin/env bash
# Builds GoogleTest and GoogleMock for 32-bit or 64-bit Windows from the distribution's
# googletest sources and installs them into BUILD_DIR/gtest-install, where the toolchain
# file lets find_package(GTest) find them; the project's tests build unchanged.
#   scripts/windows/build-gtest.sh BUILD_DIR [i686-w64-mingw32|x86_64-w64-mingw32]
# A second run with the same googletest version does nothing.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [i686-w64-mingw32|x86_64-w64-mingw32]" >&2
  exit 2
fi
host=${2:-i686-w64-mingw32}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
src=/usr/src/googletest
jobs=${JOBS:-$(nproc)}

version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
if [[ -z "$version" || ! -f "$src/CMakeLists.txt" ]]; then
  echo "googletest sources missing; run scripts/windows/install-deps.sh" >&2
  exit 1
fi
toolchain="$root/cmake/toolchain-$host.cmake"
[[ -f "$toolchain" ]] || { echo "unknown host $host" >&2; exit 2; }
install="$build/gtest-install"
stamp="$install/.h265dec-stamp"
stamp_text="googletest $version $(cat "$toolchain" "$root/cmake/mingw-w64-common.cmake" |
  sha256sum | cut -c1-16)"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$stamp_text" ]]; then
  exit 0
fi

obj="$build/gtest-obj"
rm -rf "$obj" "$install"
t0=$(date +%s.%N)
# Windows' own threads, not winpthread: GoogleTest has native Windows primitives.
cmake -S "$src" -B "$obj" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$install" -DH265DEC_FFMPEG_PREFIX="$build/ffmpeg-install" \
  -Dgtest_disable_pthreads=ON -DBUILD_GMOCK=ON -DBUILD_SHARED_LIBS=OFF \
  > "$build/gtest-configure.out" 2>&1 || { tail -n 30 "$build/gtest-configure.out" >&2; exit 1; }
cmake --build "$obj" -j"$jobs" > "$build/gtest-build.out" 2>&1 ||
  { tail -n 40 "$build/gtest-build.out" >&2; exit 1; }
cmake --install "$obj" > /dev/null
t1=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v v="$version" -v h="$host" 'BEGIN {
  printf "googletest %s for %s: %.0f s\n", v, h, b - a }' >&2
printf '%s' "$stamp_text" > "$stamp"
