#!/usr/bin/env bash
# Runs a cross-built Windows console program under Wine, headless, and exits with its
# exit code. Its output comes back with Unix line ends.
#   scripts/windows/wine-run.sh [--prefix DIR] [--arch win32|win64] PROGRAM.exe [ARGS...]
#   scripts/windows/wine-run.sh [--prefix DIR] [--arch win32|win64] --stop
#   scripts/windows/wine-run.sh [--prefix DIR] [--arch win32|win64] --session COMMAND [ARGS...]
# The Wine prefix lives in the build tree: DIR, else $WINEPREFIX, else wine-prefix/ in the
# nearest folder above PROGRAM holding a CMakeCache.txt, else beside PROGRAM. It is
# created on first use, for 32-bit programs only (win32, the default) or for 64-bit
# ones (win64: 64-bit Wine, which runs 32-bit programs too). When the last of the concurrent runs on a prefix ends, that
# prefix's wineserver is stopped (ctest -j runs many at once on one prefix).
# --session runs COMMAND (a Linux program, such as ctest) with the prefix's wineserver
# kept up throughout, so that the runs inside it do not each start a new one, and stops
# it afterwards.
set -uo pipefail

prefix=${WINEPREFIX:-}
arch=win32
while [[ "${1:-}" == "--prefix" || "${1:-}" == "--arch" ]]; do
  [[ "$1" == "--prefix" ]] && prefix=${2:-}
  [[ "$1" == "--arch" ]] && arch=${2:-}
  shift 2
done
if [[ $# -lt 1 || ( "$1" == "--session" && $# -lt 2 ) || ( "$arch" != win32 && "$arch" != win64 ) ]]; then
  echo "usage: $0 [--prefix DIR] [--arch win32|win64] PROGRAM.exe [ARGS...] |" \
    "... --stop | ... --session COMMAND [ARGS...]" >&2
  exit 2
fi

if [[ -z "$prefix" ]]; then
  if [[ "$1" == "--stop" || "$1" == "--session" ]]; then
    echo "$1 needs --prefix DIR or WINEPREFIX" >&2
    exit 2
  fi
  d=$(cd "$(dirname "$1")" && pwd)
  prefix="$d/wine-prefix"
  while [[ "$d" != "/" ]]; do
    if [[ -f "$d/CMakeCache.txt" ]]; then
      prefix="$d/wine-prefix"
      break
    fi
    d=$(dirname "$d")
  done
fi
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

export WINEPREFIX="$prefix"
export WINEARCH=$arch
export WINEDEBUG=-all
# No .NET or HTML engine: Wine would otherwise offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

runs="$prefix/.runs"
lock="$prefix/.lock"
mkdir -p "$runs"
exec 9>"$lock"

stop_server() {
  wineserver -k >/dev/null 2>&1 || true
}

if [[ "$1" == "--stop" ]]; then
  flock 9
  rm -f "$runs"/*
  stop_server
  exit 0
fi

for tool in wine wineboot wineserver flock; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool; run scripts/windows/install-deps.sh" >&2
    exit 127
  fi
done

flock 9
if [[ ! -f "$prefix/system.reg" ]]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
token="$runs/$$"
: > "$token"
if [[ "$1" == "--session" ]]; then
  wineserver -p 9>&- || true
fi
flock -u 9

out_dir="$prefix/.output"
mkdir -p "$out_dir"
out="$out_dir/$$.out"
err="$out_dir/$$.err"

finish() {
  rm -f "$out" "$err"
  flock 9
  rm -f "$token"
  # Forget runs that were killed before they could clean up.
  for t in "$runs"/*; do
    [[ -e "$t" ]] || continue
    kill -0 "$(basename "$t")" 2>/dev/null || rm -f "$t"
  done
  if [[ -z "$(ls -A "$runs")" ]]; then
    stop_server
  fi
  flock -u 9
}
trap finish EXIT

if [[ "$1" == "--session" ]]; then
  shift
  rc=0
  "$@" || rc=$?
  exit "$rc"
fi

# Into files, not pipes: the first program of a Wine session starts the prefix's
# services, which inherit its output and keep a pipe open until the session ends.
wine "$@" > "$out" 2> "$err" < /dev/null &
child=$!
trap 'kill -TERM "$child" 2> /dev/null' TERM INT HUP
rc=0
wait "$child" || rc=$?
if kill -0 "$child" 2> /dev/null; then
  # Interrupted (a test timeout): the program was told to stop; collect it.
  wait "$child" || true
fi
# Wine's console programs write CRLF; strip the CR before each line end only.
sed 's/\r$//' "$err" >&2
sed 's/\r$//' "$out"
exit "$rc"
