#!/usr/bin/env bash
# Builds the fuzz entries with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time starting from
# its committed corpus (tests/fuzz/corpus/TARGET).
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]    default: 60 s, every target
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
[[ ${#targets[@]} -eq 0 ]] && targets=(fuzz_param_sets fuzz_decode fuzz_splitter)
build=${H265DEC_FUZZ_BUILD:-$root/build-fuzz}

command -v clang++ >/dev/null || { echo "clang++ is missing: run scripts/setup.sh" >&2; exit 1; }

echo "== fuzz build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DH265DEC_SANITIZE=address,undefined -DH265DEC_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

asan_options=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/fuzz/lsan.supp}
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
  # Where libavcodec runs, full stacks at allocation, so that its one known
  # leak can be told apart (tests/fuzz/lsan.supp); they cost time elsewhere.
  export ASAN_OPTIONS=$asan_options
  if [[ $target == fuzz_decode ]]; then ASAN_OPTIONS=$asan_options:fast_unwind_on_malloc=0; fi
  # Inputs up to 16 KiB; any one input may take 30 s; 2 GiB of memory, no
  # single allocation above 1 GiB.
  set +e
  "$exe" "$work" "$root/tests/fuzz/corpus/$target" -max_total_time="$seconds" \
    -max_len=16384 -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1
  status=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n1)
  if [[ $status -ne 0 ]]; then
    failed=1
    echo "$target: FINDING (status $status); see $log and $findings" >&2
    grep -E 'ERROR|SUMMARY|check failed|Test unit written' "$log" | head -n 20 >&2 || true
  fi
  summary+=("$target: ${runs:-?} executions in ${took:-?} s, corpus $(ls "$work" | wc -l) inputs")
done
printf '%s\n' "${summary[@]}"
exit $failed
