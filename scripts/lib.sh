# Shell helpers the scripts share; source it: . "$root/scripts/lib.sh"

# The Debian packages among the arguments that are not installed, one per line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# configure_if_missing BUILD_DIR [CMAKE_OPTION...]: configures the project into
# BUILD_DIR (optimised, with debug information) unless it is configured already.
configure_if_missing() {
  local build=$1; shift
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  fi
}

# memcheck LOG_FILE COMMAND...: runs COMMAND under valgrind's memcheck; any
# invalid access, use of an uninitialised value or leak (definite, indirect or
# possible) is written to LOG_FILE and makes the exit status 99.
memcheck() {
  local log=$1; shift
  valgrind -q --tool=memcheck --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --log-file="$log" "$@"
}
