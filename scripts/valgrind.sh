#!/usr/bin/env bash
# Runs the command-line host under valgrind's memcheck over every fixture and
# every damaged stream, one decoder thread each, and the decoding path's fuzz
# corpus through its entry. Any invalid access, use of
# an uninitialised value or leak fails the run, and so does an exit status
# other than 0 (decoded) or 1 (the stream had errors), or 2 for an input the
# host names as not H.265 (the empty stream). Where a fixture
# decodes cleanly its pictures must match its reference MD5s.
#
#   scripts/valgrind.sh [BUILD_DIR]    default: build (configured and built when needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib.sh"
build=${1:-$root/build}

command -v valgrind >/dev/null || { echo "valgrind is missing: run scripts/setup.sh" >&2; exit 1; }
configure_if_missing "$build"
cmake --build "$build" -j"$(nproc)" --target h265dec_cli h265dec >/dev/null
host="$build/tools/h265dec/h265dec"
[[ -x "$host" ]] || { echo "no host at $host" >&2; exit 1; }

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
failed=0
runs=0
for stream in "$root"/tests/fixtures/*.hevc "$root"/tests/fixtures/damaged/*.hevc; do
  name=${stream#"$root/tests/fixtures/"}
  set +e
  memcheck "$log/valgrind.txt" "$host" decode "$stream" --threads 1 --frame-md5 \
    >"$log/md5.txt" 2>"$log/stderr.txt"
  status=$?
  set -e
  runs=$((runs + 1))
  verdict=ok
  named=0
  if [[ $status -eq 2 ]] && grep -q "not an H.265 Annex B stream" "$log/stderr.txt"; then named=1; fi
  if [[ $status -ne 0 && $status -ne 1 && $named -eq 0 ]]; then
    verdict="exit status $status"
  elif [[ -s "$log/valgrind.txt" ]]; then
    verdict="memcheck report"
  elif [[ $status -eq 0 && "$name" != damaged/* && -f "${stream%.hevc}.md5" ]] &&
       ! diff -q "${stream%.hevc}.md5" "$log/md5.txt" >/dev/null; then
    verdict="pictures differ from the reference"
  fi
  printf '%-40s exit %d  %s\n' "$name" "$status" "$verdict"
  if [[ $verdict != ok ]]; then
    failed=1
    cat "$log/valgrind.txt" "$log/stderr.txt" >&2
  fi
done
# The decoding path's fuzz corpus too: uninitialised reads are what the
# fuzz runs' sanitizers cannot see.
replay="$build/tests/fuzz/fuzz_decode_replay"
if cmake --build "$build" -j"$(nproc)" --target fuzz_decode_replay >/dev/null 2>&1 && [[ -x "$replay" ]]; then
  if memcheck "$log/valgrind.txt" "$replay" "$root/tests/fuzz/corpus/fuzz_decode" >"$log/md5.txt" 2>&1 &&
     [[ ! -s "$log/valgrind.txt" ]]; then
    printf '%-40s %s\n' "fuzz corpus of fuzz_decode" ok
  else
    printf '%-40s %s\n' "fuzz corpus of fuzz_decode" "memcheck report"
    cat "$log/valgrind.txt" "$log/md5.txt" >&2
    failed=1
  fi
  runs=$((runs + $(ls "$root/tests/fuzz/corpus/fuzz_decode" | wc -l)))
fi
echo "valgrind: $runs streams, $([[ $failed -eq 0 ]] && echo clean || echo FAILED)"
exit $failed
