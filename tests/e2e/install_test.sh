#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a host against it twice:
# through the CMake package and through pkg-config. The licence and the
# third-party notice (the module carries libavcodec) go with the library.
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for doc in LICENSE THIRD-PARTY-NOTICES.txt; do
  cmp "$source/$doc" "$scratch/prefix/share/doc/h265dec/$doc"
done

cmake -S "$source/tests/e2e/consumer" -B "$scratch/cmake-host" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake-host" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/cmake-host/consumer"

libdir=$(find "$scratch/prefix" -name h265dec.pc -printf '%h\n' | head -1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs h265dec)
# shellcheck disable=SC2086
c++ -std=c++17 "$source/tests/e2e/consumer/consumer.cpp" $flags -o "$scratch/pc-host"
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/pc-host"
