#!/usr/bin/env bash
# Builds the fuzz entries with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time starting from
# its committed corpus (tests/fuzz/corpus/TARGET). The module's own libavcodec
# is built with the same sanitizers and coverage, so fuzz_decode explores
# libavcodec's paths too and its faults show where they happen.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]    default: 60 s, every target
#   H265DEC_FUZZ_WORKERS=N scripts/fuzz.sh ...          N processes per target (default 1)
#
# New inputs collect in build-fuzz/corpus/TARGET and carry over to the next
# run; findings (crash-*, leak-*, timeout-*, oom-*) land in
# build-fuzz/findings/TARGET/ and make the script fail. A fixed finding goes
# into tests/fuzz/corpus/TARGET/ so that every test run replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(fuzz_param_sets fuzz_decode fuzz_splitter fuzz_byte_stream)
build=${H265DEC_FUZZ_BUILD:-$root/build-fuzz}

command -v clang++ >/dev/null || { echo "clang++ is missing: run scripts/setup.sh" >&2; exit 1; }

workers=${H265DEC_FUZZ_WORKERS:-1}

# libavcodec's undefined-behaviour checks leave out alignment (its unaligned
# reads are deliberate on x86), pointer-overflow and nonnull-attribute, which
# flag idioms of its C rather than faults.
libav_sanitize=address,array-bounds,bool,builtin,enum,float-divide-by-zero,integer-divide-by-zero
libav_sanitize+=,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow
libav_sanitize+=,unreachable,vla-bound
echo "== fuzz build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DH265DEC_SANITIZE=address,undefined -DH265DEC_BUILD_FUZZERS=ON \
  -DH265DEC_LIBAVCODEC_CC=clang \
  "-DH265DEC_LIBAVCODEC_CFLAGS=-fsanitize=$libav_sanitize -fno-sanitize-recover=all -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g" \
  "-DH265DEC_LIBAVCODEC_LDFLAGS=-fsanitize=address,undefined -fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

asan_options=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
summary=()
for target in "${targets[@]}"; do
  exe=$(find "$build/tests/fuzz" -maxdepth 1 -type f -name "$target" -perm -u+x | head -n1)
  [[ -n "$exe" ]] || { echo "no fuzz target $target" >&2; exit 1; }
  work="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$work" "$findings"
  log="$build/$target.log"
  echo "== $target: ${seconds}s" >&2
  export ASAN_OPTIONS=$asan_options
  # Inputs up to 16 KiB; any one input may take 30 s; 2 GiB of memory, no
  # single allocation above 1 GiB. Several workers share the corpus; one
  # that finds something leaves it in $findings and the run goes on.
  parallel=()
  [[ $workers -gt 1 ]] && parallel=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  found_before=$(ls "$findings" | wc -l)
  set +e
  "$exe" "$work" "$root/tests/fuzz/corpus/$target" -max_total_time="$seconds" \
    -max_len=16384 -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=1024 "${parallel[@]}" \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1
  status=$?
  set -e
  [[ $status -eq 0 && $(ls "$findings" | wc -l) -gt $found_before ]] && status=1
  if [[ $workers -gt 1 ]]; then
    runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n1)
    took=$(sed -n 's/^INFO: exiting: .* time: \([0-9]*\)s.*/\1/p' "$log" | tail -n1)
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n1)
  fi
  if [[ $status -ne 0 ]]; then
    failed=1
    echo "$target: FINDING (status $status); see $log and $findings" >&2
    grep -E 'ERROR|SUMMARY|check failed|Test unit written' "$log" | head -n 20 >&2 || true
  fi
  summary+=("$target: ${runs:-?} executions in ${took:-?} s, corpus $(ls "$work" | wc -l) inputs")
done
printf '%s\n' "${summary[@]}"
exit $failed
