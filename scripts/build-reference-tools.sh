#!/usr/bin/env bash
# Builds the tools that regenerate fixture references and run the differential sweep,
# from Debian source packages of a newer release:
#   * HM 18.0, the HEVC reference decoder (TAppDecoder) and encoder (TAppEncoder);
#   * kvazaar 2.3 (a second encoder: tiles, lossless with implicit RDPCM).
#   scripts/build-reference-tools.sh [CACHE_DIR]      (default: build-tools/)
# Result: CACHE_DIR/bin/{TAppDecoder,TAppEncoder,kvazaar}, HM's encoder configurations in
# CACHE_DIR/hm-cfg/. A second run with the same
# versions does nothing. The test command never needs these tools.
# JOBS sets the parallel build jobs (default 4).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "${1:-$here/../build-tools}"
cache=$(cd "${1:-$here/../build-tools}" && pwd)
jobs=${JOBS:-4}
bin=$cache/bin
mkdir -p "$bin"

for tool in cmake make g++ apt-get tar; do
  command -v "$tool" >/dev/null || { echo "missing $tool; run scripts/setup.sh" >&2; exit 1; }
done

# fetch PACKAGE SUITE...: the orig tarball of PACKAGE from the first suite that has it.
fetch() {
  local pkg=$1 suite orig
  shift
  for suite in "$@"; do
    if orig=$("$here/fetch-debian-source.sh" "$suite" "$pkg" "$cache/src/$pkg-download"); then
      echo "$orig"
      return 0
    fi
  done
  echo "no suite of $* delivered the $pkg source" >&2
  return 1
}

# unpack TARBALL DIR: a fresh copy of the tarball's one top folder as DIR.
unpack() {
  local top
  top=$(tar -tf "$1" | awk -F/ 'NR == 1 { print $1 }')
  rm -rf "$2" "$cache/src/$top"
  tar -xf "$1" -C "$cache/src"
  mv "$cache/src/$top" "$2"
}

# --- HM ----------------------------------------------------------------------
hm_orig=$(fetch hm trixie sid)
hm_stamp="$(basename "$hm_orig") gcc-$(g++ -dumpfullversion)"
if [[ "$(cat "$bin/.hm-stamp" 2>/dev/null)" != "$hm_stamp" ]]; then
  src=$cache/src/hm
  unpack "$hm_orig" "$src"
  # HM makes every GCC warning an error; GCC 12 warns about code HM 18.0 is fine with.
  sed -i 's/bb_enable_warnings( gcc warnings-as-errors /bb_enable_warnings( gcc /' \
    "$src/CMakeLists.txt"
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release > "$src/cmake.out" 2>&1 ||
    { tail -n 30 "$src/cmake.out" >&2; exit 1; }
  make -C "$src/build" -j"$jobs" TAppDecoder TAppEncoder > "$src/make.out" 2>&1 ||
    { tail -n 40 "$src/make.out" >&2; exit 1; }
  cp "$src/bin/TAppDecoderStatic" "$bin/TAppDecoder"
  cp "$src/bin/TAppEncoderStatic" "$bin/TAppEncoder"
  rm -rf "$cache/hm-cfg"
  cp -r "$src/cfg" "$cache/hm-cfg"
  printf '%s' "$hm_stamp" > "$bin/.hm-stamp"
  echo "built HM from $(basename "$hm_orig") into $bin" >&2
fi

# --- kvazaar -----------------------------------------------------------------
kvz_orig=$(fetch kvazaar trixie sid)
kvz_stamp="$(basename "$kvz_orig") gcc-$(g++ -dumpfullversion)"
if [[ "$(cat "$bin/.kvazaar-stamp" 2>/dev/null)" != "$kvz_stamp" ]]; then
  src=$cache/src/kvazaar
  unpack "$kvz_orig" "$src"
  (cd "$src" && ./configure --disable-shared --prefix="$src/install" > configure.out 2>&1) ||
    { tail -n 30 "$src/configure.out" >&2; exit 1; }
  make -C "$src" -j"$jobs" > "$src/make.out" 2>&1 || { tail -n 40 "$src/make.out" >&2; exit 1; }
  cp "$src/src/kvazaar" "$bin/kvazaar"
  printf '%s' "$kvz_stamp" > "$bin/.kvazaar-stamp"
  echo "built kvazaar from $(basename "$kvz_orig") into $bin" >&2
fi
