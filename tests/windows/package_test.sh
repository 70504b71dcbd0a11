#!/usr/bin/env bash
# The Windows package as an integrator unpacks it (scripts/windows/package.sh): the
# files it holds and nothing else; binaries without debug information that name their
# debug files, which the debug zip holds; h265dec.lib naming exactly create and release
# undecorated; a C host built against the package alone (its header, its import
# library) and run with its DLL under Wine; the C host that declares the table itself
# over the package's DLL.
#   package_test.sh PACKAGE.zip DEBUG.zip CC WINE_RUN WINEPREFIX win32|win64 C_HOST.exe \
#     C_VIEW_TEST.c FIXTURES_DIR
set -uo pipefail
zip=$1 debug_zip=$2 cc=$3 run=$4 prefix=$5 arch=$6 c_host=$7 c_view=$8 fixtures=$9
tools=${cc%-gcc*}
. "$(dirname "$0")/check_lib.sh"
unzip -q "$zip" -d "$scratch" || { echo "cannot unpack $zip" >&2; exit 1; }
unzip -q "$debug_zip" -d "$scratch" || { echo "cannot unpack $debug_zip" >&2; exit 1; }
name=$(basename "$zip" .zip)
pkg=$scratch/$name
[[ -d "$pkg" ]] || { echo "$zip holds no folder $name/" >&2; exit 1; }

# --- what it holds ------------------------------------------------------------------
expected="bin/h265dec.dll
bin/h265dec.dll.debug
bin/h265dec.exe
bin/h265dec.exe.debug
include/h265dec/vcodec.h
lib/h265dec.def
lib/h265dec.lib
lib/libh265dec.dll.a
share/doc/h265dec/LICENSE
share/doc/h265dec/README.md
share/doc/h265dec/THIRD-PARTY-NOTICES.txt"
files=$(cd "$pkg" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[[ "$files" == "$(LC_ALL=C sort <<<"$expected")" ]] ||
  fail "the package holds: $(diff <(echo "$files") <(LC_ALL=C sort <<<"$expected") | tr '\n' ' ')"
grep -q '^## Windows hosts' "$pkg/share/doc/h265dec/README.md" || fail "README without its Windows part"

# --- debug information out, named -------------------------------------------------
for exe in h265dec.dll h265dec.exe; do
  sections=$("$tools-objdump" -h "$pkg/bin/$exe")
  grep -q '\.debug_' <<<"$sections" && fail "$exe still holds debug sections"
  # .gnu_debuglink: the file's name, zero padding to 4 bytes, its CRC-32.
  "$tools-objcopy" --dump-section .gnu_debuglink="$scratch/link" "$pkg/bin/$exe" \
    "$scratch/stripped-copy" 2> /dev/null
  python3 - "$scratch/link" "$exe.debug" "$pkg/bin/$exe.debug" <<'PY' || fail "$exe: wrong debug link"
import sys, zlib
link = open(sys.argv[1], "rb").read() if sys.argv[1] else b""
name = sys.argv[2].encode()
crc = zlib.crc32(open(sys.argv[3], "rb").read()).to_bytes(4, "little")
sys.exit(0 if link[:len(name) + 1] == name + b"\0" and link[-4:] == crc else 1)
PY
  grep -q '\.debug_info' <<<"$("$tools-objdump" -h "$pkg/bin/$exe.debug")" ||
    fail "$exe.debug holds no debug information"
done

# --- the import library for Microsoft's linker --------------------------------------
# The symbols a caller links against: create and release, with the __cdecl underscore
# on x86 only. The names they import by show in the host linked with it, below.
if [[ $arch == win32 ]]; then want="__imp__create __imp__release _create _release "; else
  want="__imp_create __imp_release create release "; fi
symbols=$("$tools-nm" "$pkg/lib/h265dec.lib" 2>/dev/null | awk '$2 == "T" || $2 == "I" { print $3 }' |
  grep -E 'create|release' | LC_ALL=C sort | tr '\n' ' ')
[[ "$symbols" == "$want" ]] || fail "h265dec.lib defines '$symbols', expected '$want'"

# --- a host built against the package alone ---------------------------------------
mkdir -p "$scratch/host"
if "$cc" -std=c99 -Wall -Wextra -I"$pkg/include" "$c_view" -o "$scratch/host/c_view.exe" \
  -L"$pkg/lib" -l:h265dec.lib -lversion 2> "$scratch/cc.err"; then
  imported=$("$tools-objdump" -p "$scratch/host/c_view.exe" |
    awk '/DLL Name: h265dec.dll/ { on = 1; next } on && NF == 0 { on = 0 }
      on && NF == 3 && $2 ~ /^[0-9]+$/ { print $3 }' |
    LC_ALL=C sort | tr '\n' ' ')
  [[ "$imported" == "create release " ]] || fail "the host imports '$imported' from h265dec.dll"
  cp "$pkg/bin/h265dec.dll" "$scratch/host/"
  out=$(wine_run "$scratch/host/c_view.exe" 2>&1) || fail "the host linked with h265dec.lib: $out"
else
  fail "the host does not build against the package: $(head -n 5 "$scratch/cc.err")"
fi
out=$(wine_run "$c_host" "$pkg/bin/h265dec.dll" "$fixtures" 2>&1) ||
  fail "the C host over the package's DLL: $(tail -n 5 <<<"$out")"

finish "the package holds what it should; a host builds and runs against it"
