#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in a
# plain optimised build (and once more linked with the system's libavcodec),
# once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh"

run_suite() {
  local dir=$1; shift
  echo "== $dir" >&2
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/$dir" -j"$jobs"
  ctest --test-dir "$root/$dir" --output-on-failure -j"$jobs" --timeout 600
}

run_suite build
# The packagers' build on the system's shared libavcodec: built and its plain suite run.
run_suite build-system -DH265DEC_SYSTEM_LIBAVCODEC=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DH265DEC_SANITIZE=address,undefined

# Reliability: each fuzz entry for a bounded time (libFuzzer, ASan, UBSan),
# the many-objects test under ThreadSanitizer, the host under valgrind.
"$root/scripts/fuzz.sh" "${H265DEC_FUZZ_SECONDS:-60}"
echo "== build-tsan" >&2
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DH265DEC_SANITIZE=thread >/dev/null
cmake --build "$root/build-tsan" -j"$jobs" --target h265dec_many_objects_test
ctest --test-dir "$root/build-tsan" --output-on-failure -R ManyObjects --timeout 600
"$root/scripts/valgrind.sh" "$root/build"

# Windows, 32-bit and 64-bit: the DLLs cross-built with MinGW-w64 and their tests
# under Wine, wherever Wine for each can be installed (the script says which it skips).
echo "== build-win32, build-win64" >&2
"$root/scripts/windows/build.sh"
