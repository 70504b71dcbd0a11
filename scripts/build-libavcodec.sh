#!/usr/bin/env bash
# Builds the static, HEVC-only libavcodec + libavutil the module carries, for every
# target we ship, from one Debian source package of one version.
#
#   scripts/build-libavcodec.sh [--cc CC] [--cflags FLAGS] [--ldflags FLAGS] TARGET [CACHE_DIR]
#
# TARGET: linux-x86_64, win32 (i686-w64-mingw32) or win64 (x86_64-w64-mingw32).
# --cc, --cflags, --ldflags: another compiler and extra flags for the library's own
# code (the fuzz build: clang with sanitizers and coverage). The last line of standard
# output is the install prefix (PREFIX/include, PREFIX/lib, PREFIX/lib/pkgconfig).
#
# Every build is kept in the cache under a key made of everything that shapes it
# (version, target, options, compiler, flags, patches); asking again for the same key
# builds nothing and fetches nothing. The cache is CACHE_DIR, else
# $H265DEC_LIBAVCODEC_CACHE (several checkouts on one machine may share one), else
# build-libavcodec/ in this tree. Concurrent runs wait for each other per key.
#
# The version: a source package of Debian 13's security updates. To move to the
# release's latest security update, run once with H265DEC_LIBAVCODEC_VERSION=latest
# (it prints the version it found and builds it), then set `version` below to it.
#
# The source is fetched by apt under a private state (scripts/fetch-debian-source.sh);
# the system's apt configuration and lists are left untouched. The distribution's
# patches are applied, then patches/libavcodec/*.patch in name order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

epoch=7:
version=${epoch}7.1.6-0+deb13u1
release=trixie
package=ffmpeg
recipe=1    # raise when a change below alters what gets built

usage() {
  sed -n '4,5s/^# \{0,3\}//p' "$0" >&2
  exit 2
}

cc=
extra_cflags=
extra_ldflags=
while [[ $# -gt 0 ]]; do
  case $1 in
    --cc) cc=$2; shift 2 ;;
    --cflags) extra_cflags=$2; shift 2 ;;
    --ldflags) extra_ldflags=$2; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[[ $# -ge 1 && $# -le 2 ]] || usage
target=$1
cache=${2:-${H265DEC_LIBAVCODEC_CACHE:-$root/build-libavcodec}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
version=${H265DEC_LIBAVCODEC_VERSION:-$version}
jobs=${JOBS:-$(nproc)}

# --- the source --------------------------------------------------------------
# scripts/fetch-debian-source.sh fetches from the machine's own Debian entries with the
# release renamed, so the suites are $release, $release-updates and $release-security;
# a version of the security updates is found in the last. One folder per version.
source_dir="$cache/source"
mkdir -p "$source_dir"
exec 8>"$source_dir/.lock"
fetch() {   # fetch PACKAGE[=VERSION] DIR
  "$root/scripts/fetch-debian-source.sh" "$release" "$1" "$2" > /dev/null
}
find_file() {   # find_file PATH-WITHOUT-.tar.*: the first of .tar.{xz,gz,bz2} there
  local f
  for f in "$1".tar.{xz,gz,bz2}; do
    [[ -f "$f" ]] && { echo "$f"; return 0; }
  done
  return 0
}
if [[ $version == latest ]]; then
  # The newest the release offers; its files then serve the version it names.
  flock 8
  probe=$(mktemp -d "$source_dir/latest.XXXXXX")
  fetch "$package" "$probe"
  debian_tar=$(ls "$probe/${package}_"*.debian.tar.* 2>/dev/null | head -n 1)
  [[ -n "$debian_tar" ]] || { echo "no $package source in $release" >&2; exit 1; }
  version=${debian_tar##*/${package}_}
  version=${version%.debian.tar.*}
  mkdir -p "$source_dir/$version"
  mv "$probe/${package}_"* "$source_dir/$version/"
  rm -rf "$probe"
  echo "newest $package in $release: $version" >&2
  flock -u 8
fi
version=${version#*:}       # the epoch names no file
upstream=${version%-*}      # drop the Debian revision

# --- what is built -------------------------------------------------------------
# Only what the HEVC engine uses: no programs, no other libraries, nothing found by
# probing the build machine (that would differ from one machine to the next).
config=(
  --enable-static --disable-shared
  --disable-autodetect --disable-programs --disable-doc --disable-network
  --disable-everything --enable-decoder=hevc --enable-parser=hevc
  --disable-avdevice --disable-avformat --disable-avfilter --disable-swscale
  --disable-swresample --disable-postproc
  --enable-x86asm --x86asmexe=nasm
  --disable-debug --enable-optimizations
)
case $target in
  linux-x86_64)
    cc=${cc:-gcc}
    # Linked into a shared module.
    config+=(--arch=x86_64 --enable-pic --enable-pthreads)
    ;;
  win32|win64)
    [[ $target == win32 ]] && host=i686-w64-mingw32 || host=x86_64-w64-mingw32
    cc=${cc:-$host-gcc-posix}
    config+=(--enable-cross-compile --target-os=mingw32 --cross-prefix="$host-"
      --pkg-config=pkg-config --enable-w32threads --disable-pthreads)
    [[ $target == win32 ]] && config+=(--arch=x86 --cpu=i686) || config+=(--arch=x86_64)
    ;;
  *) echo "unknown target $target (linux-x86_64, win32, win64)" >&2; exit 2 ;;
esac
config+=(--cc="$cc")
[[ -n "$extra_cflags" ]] && config+=(--extra-cflags="$extra_cflags")
[[ -n "$extra_ldflags" ]] && config+=(--extra-ldflags="$extra_ldflags")

for tool in "$cc" nasm make apt-get patch flock xz sha256sum; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool; run scripts/setup.sh (Windows: scripts/windows/install-deps.sh)" >&2
    exit 1
  fi
done

patches=()
while IFS= read -r p; do patches+=("$p"); done < <(
  LC_ALL=C ls "$root"/patches/libavcodec/*.patch 2>/dev/null || true)
stamp_text=$(
  echo "recipe $recipe"
  echo "$package $epoch$version from $release-security, debian patches"
  echo "target $target"
  echo "compiler $("$cc" --version | head -n 1)"
  printf '%s\n' "${config[@]}"
  for p in "${patches[@]}"; do echo "patch $(basename "$p") $(sha256sum < "$p" | cut -c1-64)"; done
)
key="$target-$upstream-$(printf '%s' "$stamp_text" | sha256sum | cut -c1-12)"
prefix="$cache/$key"
stamp="$prefix/.h265dec-stamp"

exec 9>"$cache/$key.lock"
flock 9
if [[ -f "$stamp" && "$(cat "$stamp")" == "$stamp_text" ]]; then
  echo "$prefix"
  exit 0
fi

# --- fetch -------------------------------------------------------------------
dl_dir="$source_dir/$version"
flock 8
orig=$(find_file "$dl_dir/${package}_${upstream}.orig")
debian_tar=$(find_file "$dl_dir/${package}_${version}.debian")
if [[ -z "$orig" || -z "$debian_tar" ]]; then
  if ! fetch "$package=$epoch$version" "$dl_dir"; then
    echo "$package $epoch$version is not (or no longer) in $release's updates: see the top of $0" >&2
    exit 1
  fi
  orig=$(find_file "$dl_dir/${package}_${upstream}.orig")
  debian_tar=$(find_file "$dl_dir/${package}_${version}.debian")
  [[ -n "$orig" && -n "$debian_tar" ]] || { echo "apt did not deliver $package $version" >&2; exit 1; }
fi
flock -u 8

# --- unpack, patch, configure, build -----------------------------------------
work="$cache/$key.work"
rm -rf "$work" "$prefix"
mkdir -p "$work/obj"
tar -xf "$orig" -C "$work"
srcdir="$work/$package-$upstream"
if [[ ! -x "$srcdir/configure" ]]; then
  echo "unexpected layout in $(basename "$orig")" >&2
  exit 1
fi
tar -xf "$debian_tar" -C "$srcdir" debian/patches 2>/dev/null || true
if [[ -f "$srcdir/debian/patches/series" ]]; then
  while read -r p _; do
    [[ -z "$p" || "$p" == \#* ]] && continue
    patch -d "$srcdir" -p1 -s -N < "$srcdir/debian/patches/$p"
  done < "$srcdir/debian/patches/series"
fi
for p in "${patches[@]}"; do
  echo "applying $(basename "$p")" >&2
  patch -d "$srcdir" -p1 -s -N < "$p"
done

cd "$work/obj"
t0=$(date +%s.%N)
if ! "$srcdir/configure" --prefix="$prefix" "${config[@]}" > configure.out 2>&1; then
  tail -n 30 configure.out >&2
  tail -n 40 ffbuild/config.log >&2 || true
  exit 1
fi
t1=$(date +%s.%N)
make -j"$jobs" > make.out 2>&1 || { tail -n 40 make.out >&2; exit 1; }
make install > install.out 2>&1 || { tail -n 20 install.out >&2; exit 1; }
t2=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" -v v="$upstream" -v t="$target" -v j="$jobs" 'BEGIN {
  printf "libavcodec %s for %s: configure %.0f s, build+install %.0f s (-j%s)\n", v, t, b - a, c - b, j }' >&2
cd "$cache"
rm -rf "$work"
printf '%s' "$stamp_text" > "$stamp"
echo "$prefix"
