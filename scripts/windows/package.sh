#!/usr/bin/env bash
# Lays out what a Windows integrator gets, from a Windows build folder of
# scripts/windows/build.sh, as two zips in BUILD_DIR/package/:
#   h265dec-VERSION-ARCH.zip        bin/       h265dec.dll, h265dec.exe (no debug information)
#                                   lib/       h265dec.lib (Microsoft's linker),
#                                              libh265dec.dll.a (MinGW), h265dec.def
#                                   include/h265dec/vcodec.h
#                                   share/doc/h265dec/  README.md (the Windows part of the
#                                              project's README), LICENSE and
#                                              THIRD-PARTY-NOTICES.txt
#   h265dec-VERSION-ARCH-debug.zip  bin/h265dec.dll.debug, bin/h265dec.exe.debug: the debug
#                                   information, which the stripped binaries name
#                                   (.gnu_debuglink), for a debugger to find beside them
#                                   once both zips are unpacked in one place
# Both zips hold one folder, h265dec-VERSION-ARCH/.
#   scripts/windows/package.sh BUILD_DIR
# ARCH is win32 or win64, from the build folder's toolchain file. Prints the two zips' paths.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $# -ne 1 || ! -f "$1/CMakeCache.txt" ]]; then
  echo "usage: $0 BUILD_DIR (a configured Windows build folder)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
version=$(cache_value CMAKE_PROJECT_VERSION)
toolchain=$(basename "$(cache_value CMAKE_TOOLCHAIN_FILE)" .cmake)
host=${toolchain#toolchain-}
case $host in
  i686-w64-mingw32) arch=win32 ;;
  x86_64-w64-mingw32) arch=win64 ;;
  *) echo "$build is not a Windows build (toolchain '$toolchain')" >&2; exit 1 ;;
esac
objcopy=$host-objcopy

# The build's outputs: the runtime folder holds the DLL, its .def, h265dec.lib and the
# program; libh265dec.dll.a lies in the DLL's own build folder.
bin=$(cache_value CMAKE_RUNTIME_OUTPUT_DIRECTORY)
bin=${bin:-$build/src/codec}
for f in "$bin/h265dec.dll" "$bin/h265dec.def" "$bin/h265dec.lib" "$bin/h265dec.exe" \
  "$build/src/codec/libh265dec.dll.a" "$root/LICENSE" "$root/THIRD-PARTY-NOTICES.txt"; do
  [[ -f "$f" ]] || { echo "missing $f: build first" >&2; exit 1; }
done
# The licence and the notice for the statically linked libavcodec.
docs=("$root/LICENSE" "$root/THIRD-PARTY-NOTICES.txt")

name=h265dec-$version-$arch
out=$build/package
stage=$out/$name
debug_stage=$out/debug/$name
rm -rf "$stage" "$out/debug" "$out/$name.zip" "$out/$name-debug.zip"
mkdir -p "$stage"/{bin,lib,include/h265dec,share/doc/h265dec} "$debug_stage/bin"

# Each binary: its debug information into NAME.debug, the shipped copy without it and
# naming that file.
for exe in h265dec.dll h265dec.exe; do
  "$objcopy" --only-keep-debug "$bin/$exe" "$debug_stage/bin/$exe.debug"
  (cd "$debug_stage/bin" && "$objcopy" --strip-all --add-gnu-debuglink="$exe.debug" \
    "$bin/$exe" "$stage/bin/$exe")
done
cp "$bin/h265dec.lib" "$bin/h265dec.def" "$build/src/codec/libh265dec.dll.a" "$stage/lib/"
cp "$root/include/h265dec/vcodec.h" "$stage/include/h265dec/"
cp "${docs[@]}" "$stage/share/doc/h265dec/"
# The README's part for Windows hosts: from its "## Windows hosts" heading to the next.
awk '/^## /{ keep = ($0 == "## Windows hosts") } keep' "$root/README.md" \
  > "$stage/share/doc/h265dec/README.md"
if [[ ! -s "$stage/share/doc/h265dec/README.md" ]]; then
  echo "README.md has no \"## Windows hosts\" section" >&2
  exit 1
fi

# Fixed timestamps, so that a rebuild of the same tree gives the same zip.
find "$stage" "$debug_stage" -exec touch -h -d @0 {} +
(cd "$out" && TZ=UTC zip -qrX "$name.zip" "$name")
(cd "$out/debug" && TZ=UTC zip -qrX "$out/$name-debug.zip" "$name")
rm -rf "$stage" "$out/debug"
echo "$out/$name.zip"
echo "$out/$name-debug.zip"
