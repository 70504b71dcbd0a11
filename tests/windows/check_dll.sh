#!/usr/bin/env bash
# The DLL's tables as the Windows loader reads them: it exports exactly create
# and release under their plain names, imports system DLLs only (nothing of the
# compiler's runtime or of FFmpeg), and the .def beside it says the same.
#   check_dll.sh OBJDUMP h265dec.dll h265dec.def
set -euo pipefail
objdump=$1 dll=$2 def=$3

tables=$("$objdump" -p "$dll")

# "[   0] create" lines of the name table, in the export section.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$tables" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
if [[ "$exports" != "create release " ]]; then
  echo "exports: '$exports', expected 'create release '" >&2
  exit 1
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$tables" | tr 'A-Z' 'a-z' | sort -u)
allowed=" kernel32.dll msvcrt.dll advapi32.dll oleaut32.dll bcrypt.dll user32.dll ole32.dll "
for name in $imports; do
  if [[ "$allowed" != *" $name "* ]]; then
    echo "imports $name, which is not a system DLL" >&2
    exit 1
  fi
done

# No export is forwarded or decorated (no _create, create@4, ordinal-only).
if grep -Eq '(^|[[:space:]])_?(create|release)@[0-9]' <<<"$tables"; then
  echo "decorated export names" >&2
  exit 1
fi

def_exports=$(sed -n '/^EXPORTS/,$p' "$def" | tail -n +2 | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' |
  sort | tr '\n' ' ')
if [[ "$def_exports" != "create release " ]]; then
  echo "$def lists '$def_exports'" >&2
  exit 1
fi

echo "exports: $exports"
echo "imports:" $imports
