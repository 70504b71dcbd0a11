# What the shell checks of this folder share; sourced after they have set run,
# prefix and arch (wine-run.sh, the Wine prefix, win32 or win64).
#   fail MESSAGE     counts a failure and says what it was
#   wine_run ARGS    a Windows program under that Wine
#   finish MESSAGE   exits 1 after any failure, else prints MESSAGE
# scratch is a folder of their own, removed on exit.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
wine_run() { "$run" --prefix "$prefix" --arch "$arch" "$@"; }
finish() {
  if [[ $failures -ne 0 ]]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "$1"
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
