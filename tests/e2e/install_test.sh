#!/usr/bin/env bash
# Builds a host against the module every way a project can take it: installed
# into a scratch prefix (CMake package and pkg-config), straight from the build
# folder (h265dec_DIR, the build tree's pkg-config file) and as a subproject;
# and the two example hosts against the build folder, which must write the
# pictures the command-line host writes. The licence and the third-party
# notice (the module carries libavcodec) go with the library.
#   install_test.sh BUILD_DIR SOURCE_DIR H265DEC_PROGRAM
set -euo pipefail
build=$1 source=$2 program=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
consumer=$source/tests/e2e/consumer

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for doc in LICENSE THIRD-PARTY-NOTICES.txt; do
  cmp "$source/$doc" "$scratch/prefix/share/doc/h265dec/$doc"
done

# cmake_host NAME CMAKE_OPTION...: configures, builds and runs the consumer.
cmake_host() {
  local name=$1; shift
  cmake -S "$consumer" -B "$scratch/$name" "$@" >/dev/null
  cmake --build "$scratch/$name" >/dev/null
  "$scratch/$name/consumer"
}
# pc_host NAME PKG_CONFIG_PATH: builds and runs it on pkg-config's flags.
pc_host() {
  local flags
  flags=$(PKG_CONFIG_PATH=$2 pkg-config --cflags --libs h265dec)
  # shellcheck disable=SC2086
  c++ -std=c++17 "$consumer/consumer.cpp" $flags -o "$scratch/$1"
  "$scratch/$1"
}

libdir=$(find "$scratch/prefix" -name h265dec.pc -printf '%h\n' | head -1)
LD_LIBRARY_PATH="$scratch/prefix/lib" cmake_host installed-cmake -DCMAKE_PREFIX_PATH="$scratch/prefix"
LD_LIBRARY_PATH="$scratch/prefix/lib" pc_host installed-pc "$libdir"

module_dir=$(sed -n 's/^libdir=//p' "$build/h265dec-uninstalled.pc")
LD_LIBRARY_PATH=$module_dir cmake_host build-tree-cmake -Dh265dec_DIR="$build"
LD_LIBRARY_PATH=$module_dir pc_host build-tree-pc "$build"

cmake_host subproject -DH265DEC_SOURCE_DIR="$source" -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The examples of the README, on a stream with B pictures (so the drain counts).
stream=$source/tests/fixtures/i420_bframes.hevc
"$program" -q "$stream" -o "$scratch/expected.yuv"
cmake -S "$source/examples/cpp_host" -B "$scratch/cpp-host" -Dh265dec_DIR="$build" >/dev/null
cmake --build "$scratch/cpp-host" >/dev/null
LD_LIBRARY_PATH=$module_dir "$scratch/cpp-host/cpp_host" "$stream" "$scratch/cpp.yuv" >/dev/null
cmp "$scratch/expected.yuv" "$scratch/cpp.yuv"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$source/examples/c_host/c_host.c" \
  $(PKG_CONFIG_PATH=$build pkg-config --cflags --libs h265dec) -o "$scratch/c_host"
LD_LIBRARY_PATH=$module_dir "$scratch/c_host" "$stream" "$scratch/c.yuv"
cmp "$scratch/expected.yuv" "$scratch/c.yuv"
