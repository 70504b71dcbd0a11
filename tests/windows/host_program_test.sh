#!/usr/bin/env bash
# h265dec.exe under Wine: every fixture decoded to its reference MD5 list (the
# encoder's reconstruction, or the reference decoder's), in both thread modes,
# and each of every chroma format and depth in its own format; the
# picture above a capacity the host keeps refused; a container named as one this
# build cannot read; and "cpu" reporting the clock and name that the registry holds.
#   host_program_test.sh WINE_RUN WINEPREFIX win32|win64 h265dec.exe FIXTURES_DIR
set -uo pipefail
run=$1 prefix=$2 arch=$3 exe=$4 fixtures=$5
. "$(dirname "$0")/check_lib.sh"

names=$(awk '!/^#/ && NF { print $1 }' "$fixtures/fixtures.txt")
[[ -n "$names" ]] || fail "no fixtures listed"
for name in $names; do
  for mode in "--threads 4" "--threads 1 --low-delay"; do
    # shellcheck disable=SC2086
    wine_run "$exe" decode "$fixtures/$name.hevc" --frame-md5 $mode \
      > "$scratch/out" 2> "$scratch/err"
    rc=$?
    [[ $rc -eq 0 ]] || fail "$name ($mode): exit $rc: $(tail -n 3 "$scratch/err")"
    cmp -s "$scratch/out" "$fixtures/$name.md5" ||
      fail "$name ($mode): pictures differ from $name.md5: $(diff "$scratch/out" "$fixtures/$name.md5" | head -n 4)"
  done
done

# Every chroma format and depth in its own format: the framemd5 of HM's pictures.
for reference in "$fixtures"/*.native.framemd5; do
  name=$(basename "$reference" .native.framemd5)
  for mode in "--threads 4" "--threads 1 --low-delay"; do
    # shellcheck disable=SC2086
    wine_run "$exe" decode "$fixtures/$name.hevc" --pixel-format native -o - --muxer framemd5 $mode \
      2> "$scratch/err" | tr -d '\r' | grep -v '^#software' > "$scratch/out"
    cmp -s "$scratch/out" "$reference" ||
      fail "$name native ($mode): differs from $name.native.framemd5: $(diff "$scratch/out" "$reference" | head -n 4)"
  done
done

# Above a capacity the host was told to keep: refused, nothing delivered.
wine_run "$exe" decode "$fixtures/over_capacity.hevc" --frame-md5 --max-luma-samples 4096000 \
  > "$scratch/out" 2> "$scratch/err"
rc=$?
[[ $rc -eq 1 ]] || fail "over_capacity at 4096000: exit $rc, expected 1"
[[ ! -s "$scratch/out" ]] || fail "over_capacity at 4096000: a refused picture came out"
grep -q PICTURE_TOO_LARGE "$scratch/err" || fail "over_capacity at 4096000: no PICTURE_TOO_LARGE"

# This build has no libavformat: a container is named, and what it lacks.
wine_run "$exe" decode "$fixtures/containers/i420_bframes.mkv" --frame-md5 \
  > "$scratch/out" 2> "$scratch/err"
rc=$?
[[ $rc -eq 2 ]] || fail "i420_bframes.mkv: exit $rc, expected 2"
grep -q "is a Matroska or WebM file: container input is not available in this build" "$scratch/err" ||
  fail "i420_bframes.mkv: $(cat "$scratch/err")"

# The processor key, read by Wine's own reg.exe.
query() {
  wine_run reg query 'HKLM\HARDWARE\DESCRIPTION\System\CentralProcessor\0' /v "$1" |
    sed -n "s/^[[:space:]]*$1[[:space:]]\+REG_[A-Z_]*[[:space:]]\+//p"
}
mhz=$(query '~MHz')
name=$(query ProcessorNameString)
wine_run "$exe" cpu > "$scratch/cpu" 2>&1 || fail "cpu: exit $?"
cat "$scratch/cpu"
if [[ -n "$mhz" ]]; then
  mhz=$((mhz))  # reg prints a DWORD in hexadecimal
  grep -Eq "^Clock: +$mhz MHz \(registry: HKLM.*~MHz\)$" "$scratch/cpu" ||
    fail "cpu: the clock is not the registry's $mhz MHz"
else
  fail "no ~MHz value in the registry"
fi
grep -Fqx "Processor name:    $name" "$scratch/cpu" ||
  fail "cpu: the name is not the registry's '$name'"
grep -Eq '^Capability class: +(100|200|500|1000|5000)$' "$scratch/cpu" || fail "cpu: no class"

finish "all fixtures match, in their own format too; cpu shows the registry's clock and name"
