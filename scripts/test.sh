#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in a
# plain optimised build (and the quick suite linked with the system's libavcodec),
# once under AddressSanitizer + UndefinedBehaviorSanitizer; makes and tries the
# Debian packages.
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
# The Debian packages, from a build of their own: unpacked into a scratch
# root (the system stays untouched), the README's example hosts built
# against it and run, lintian.
echo "== build-deb" >&2
"$root/scripts/debian-packages.sh" "$root/build-deb"
# The packagers' build on the system's shared libavcodec, its quick suite: the
# module, and the tests that drive that libavcodec through the engine (what
# src/engine/compat does for it included), the damaged streams (also against a bare libavcodec
# loop) and the decoding corpus. Matching
# the fixtures' reference pictures is the default build's: some need the fixes
# its libavcodec carries.
echo "== build-system" >&2
system="$root/build-system"
cmake -S "$root" -B "$system" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DH265DEC_SYSTEM_LIBAVCODEC=ON >/dev/null
cmake --build "$system" -j"$jobs" --target h265dec h265dec_engine_command_test \
  h265dec_engine_compat_test h265dec_av_log_filter_test h265dec_damaged_stream_test \
  h265dec_decode_fixtures_test fuzz_decode_replay
"$root/tests/e2e/check_exports.sh" "$system/src/codec/libh265dec.so"
for suite in engine/h265dec_engine_command_test engine/h265dec_engine_compat_test \
  engine/h265dec_av_log_filter_test reliability/h265dec_damaged_stream_test; do
  "$system/tests/$suite" --gtest_brief=1
done
# The damaged streams against a bare libavcodec loop on that same library.
"$system/tests/e2e/h265dec_decode_fixtures_test" --gtest_brief=1 --gtest_filter='Damaged/*'
"$system/tests/fuzz/fuzz_decode_replay" "$root/tests/fuzz/corpus/fuzz_decode"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DH265DEC_SANITIZE=address,undefined

# Reliability: each fuzz entry for a bounded time (libFuzzer, ASan, UBSan),
# the many-objects test under ThreadSanitizer, the host under valgrind.
"$root/scripts/fuzz.sh" "${H265DEC_FUZZ_SECONDS:-60}"
echo "== build-tsan" >&2
# libavcodec built with ThreadSanitizer too: its threads' atomics and its own
# reads and writes are seen, so no report stands for what it cannot see.
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DH265DEC_SANITIZE=thread \
  "-DH265DEC_LIBAVCODEC_CFLAGS=-fsanitize=thread -fno-omit-frame-pointer -g" \
  -DH265DEC_LIBAVCODEC_LDFLAGS=-fsanitize=thread >/dev/null
cmake --build "$root/build-tsan" -j"$jobs" --target h265dec_many_objects_test fuzz_byte_stream_replay
ctest --test-dir "$root/build-tsan" --output-on-failure -R ManyObjects --timeout 600
# The byte-stream corpus with frame threads among its options: damaged units
# whose races only ThreadSanitizer sees on every run.
"$root/build-tsan/tests/fuzz/fuzz_byte_stream_replay" "$root/tests/fuzz/corpus/fuzz_byte_stream"
"$root/scripts/valgrind.sh" "$root/build"

# Windows, 32-bit and 64-bit: the DLLs cross-built with MinGW-w64 and their tests
# under Wine, wherever Wine for each can be installed (the script says which it skips).
echo "== build-win32, build-win64" >&2
"$root/scripts/windows/build.sh"
