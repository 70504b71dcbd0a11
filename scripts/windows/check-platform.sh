#!/usr/bin/env bash
# Builds the 32-bit Windows prerequisites (static FFmpeg, GoogleTest) and runs the
# platform checks of tests/windows/ under Wine.
#   scripts/windows/check-platform.sh [BUILD_DIR]     (default: build-win32)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-win32}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${JOBS:-$(nproc)}

"$root/scripts/windows/install-deps.sh"
"$root/scripts/windows/build-ffmpeg.sh" "$build"
"$root/scripts/windows/build-gtest.sh" "$build"

checks="$build/windows-checks"
cmake -S "$root/tests/windows" -B "$checks" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DH265DEC_FFMPEG_PREFIX="$build/ffmpeg-install" -DH265DEC_GTEST_PREFIX="$build/gtest-install" \
  -DH265DEC_WINEPREFIX="$build/wine-prefix" >/dev/null
cmake --build "$checks" -j"$jobs"
ctest --test-dir "$checks" --output-on-failure -j"$jobs" --timeout 600
