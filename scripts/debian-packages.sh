#!/usr/bin/env bash
# Makes the Debian packages libh265dec0, libh265dec-dev and h265dec from a
# build of their own (no tests, Debian's build flags, /usr) and tries them
# without touching the system: each unpacked with dpkg-deb -x into a scratch
# root, the README's two example hosts built against that root (the C one
# through pkg-config, the C++ one through find_package) and run, and the
# packaged program run on a fixture and a container; then lintian, where it
# is installed (errors and warnings fail).
#   scripts/debian-packages.sh [BUILD_DIR]     (default build-deb/)
# The packages are left in BUILD_DIR/packages/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-deb}
jobs=${JOBS:-$(nproc)}

# Debian's compiler and linker flags for packages, every hardening on.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DH265DEC_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$jobs" >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
mapfile -t packages < <(ls "$build"/packages/*.deb)
echo "packages: ${packages[*]##*/}" >&2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unpacked=$scratch/root
for deb in "${packages[@]}"; do dpkg-deb -x "$deb" "$unpacked"; done
libdir=$unpacked/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
export LD_LIBRARY_PATH=$libdir
program=$unpacked/usr/bin/h265dec
fixtures=$root/tests/fixtures

# The packaged program and module on a stream and on a container: the
# reference pictures.
"$program" "$fixtures/i420_bframes.hevc" --frame-md5 -q | cmp - "$fixtures/i420_bframes.md5"
"$program" "$fixtures/containers/i420_bframes.mkv" --frame-md5 -q | cmp - "$fixtures/i420_bframes.md5"
"$program" -q "$fixtures/i420_bframes.hevc" -o "$scratch/expected.yuv"

# The examples against the unpacked packages: the same pictures.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$root/examples/c_host/c_host.c" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs h265dec) -o "$scratch/c_host"
"$scratch/c_host" "$fixtures/i420_bframes.hevc" "$scratch/c.yuv"
cmp "$scratch/expected.yuv" "$scratch/c.yuv"
(unset CFLAGS CXXFLAGS LDFLAGS
 cmake -S "$root/examples/cpp_host" -B "$scratch/cpp_host" -DCMAKE_PREFIX_PATH="$unpacked/usr" >/dev/null
 cmake --build "$scratch/cpp_host" >/dev/null)
"$scratch/cpp_host/cpp_host" "$fixtures/i420_bframes.hevc" "$scratch/cpp.yuv" >/dev/null
cmp "$scratch/expected.yuv" "$scratch/cpp.yuv"
echo "the packages unpack, and the examples built against them decode as the packaged program" >&2

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "${packages[@]}"
  echo "lintian: no error or warning" >&2
else
  echo "lintian is not installed: the packages were not checked with it" >&2
fi
