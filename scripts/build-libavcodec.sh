#!/usr/bin/env bash
# Builds the static, HEVC-only libavcodec + libavutil the module carries, for every
# target we ship, from one Debian source package of one version.
#
#   scripts/build-libavcodec.sh [--cc CC] [--cflags FLAGS] [--ldflags FLAGS] TARGET [CACHE_DIR]
#   scripts/build-libavcodec.sh --show-latest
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
# The version: the source package of Debian 13's security updates. To move to the
# release's latest security update, see what `--show-latest` prints and set `version`
# below (or try it first with H265DEC_LIBAVCODEC_VERSION=latest).
#
# The source is fetched by apt under a private sources list and state directory: the
# machine's own security entries with the suite name changed to $suite. The system's
# apt configuration and lists are left untouched. The distribution's patches are applied,
# then patches/libavcodec/*.patch in name order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

version=7:7.1.6-0+deb13u1
suite=trixie-security
package=ffmpeg
recipe=1    # raise when a change below alters what gets built

usage() {
  sed -n '4,5s/^# \{0,3\}//p' "$0" >&2
  exit 2
}

cc=
extra_cflags=
extra_ldflags=
show_latest=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --cc) cc=$2; shift 2 ;;
    --cflags) extra_cflags=$2; shift 2 ;;
    --ldflags) extra_ldflags=$2; shift 2 ;;
    --show-latest) show_latest=1; shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
if [[ $show_latest -eq 0 ]]; then
  [[ $# -ge 1 && $# -le 2 ]] || usage
  target=$1
fi
cache=${2:-${H265DEC_LIBAVCODEC_CACHE:-$root/build-libavcodec}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
version=${H265DEC_LIBAVCODEC_VERSION:-$version}
jobs=${JOBS:-$(nproc)}

# --- the private apt state ---------------------------------------------------
source_dir="$cache/source"
apt_dir="$source_dir/apt"
apt_opts=(
  -o Dir::Etc::sourcelist="$apt_dir/sources.list"
  -o Dir::Etc::sourceparts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o APT::Get::List-Cleanup=0
)
# apt's download sandbox user cannot write into a tree it does not own.
[[ $(id -u) -eq 0 ]] && apt_opts+=(-o APT::Sandbox::User=root)

# Writes deb-src entries for $suite from the machine's own security entries.
write_sources() {
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local f n=0
  : > "$apt_dir/sources.list"
  # One-line entries: "deb [opts] URI SUITE-security COMPONENTS".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) !~ /-security$/) next
        $1 = "deb-src"; $(i + 1) = suite; print
      }' "$f" >> "$apt_dir/sources.list"
  done
  # deb822 entries: the enabled "deb" stanzas that name a security suite.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    n=$((n + 1))
    awk -v suite="$suite" '
      BEGIN { RS = "" }
      {
        n = split($0, line, "\n"); deb = 0; security = 0; off = 0; out = ""
        for (i = 1; i <= n; i++) {
          l = line[i]
          if (l ~ /^#/) continue
          if (l ~ /^Types:/) {
            m = split(substr(l, 7), word, /[ \t]+/)
            for (j = 1; j <= m; j++) if (word[j] == "deb") deb = 1
            l = "Types: deb-src"
          }
          if (l ~ /^Suites:/) {
            m = split(substr(l, 8), word, /[ \t]+/)
            for (j = 1; j <= m; j++) if (word[j] ~ /-security$/) security = 1
            l = "Suites: " suite
          }
          if (l ~ /^Enabled:[ \t]*no/) off = 1
          out = out l "\n"
        }
        if (deb && security && !off) printf "%s\n", out
      }' "$f" > "$apt_dir/sources.list.d/$n.sources"
  done
  if ! grep -qs . "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.sources; then
    echo "no Debian security entry among this machine's apt sources to derive $suite from" >&2
    exit 1
  fi
}

apt_update() {
  write_sources
  echo "reading $suite's source index" >&2
  apt-get "${apt_opts[@]}" -qq update
}

newest_version() {
  apt-cache "${apt_opts[@]}" showsrc "$package" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -V | tail -n 1
}

mkdir -p "$source_dir"
exec 8>"$source_dir/.lock"
if [[ $show_latest -eq 1 ]]; then
  flock 8
  apt_update
  newest_version
  exit 0
fi
if [[ $version == latest ]]; then
  flock 8
  apt_update
  version=$(newest_version)
  [[ -n "$version" ]] || { echo "$suite has no $package source" >&2; exit 1; }
  flock -u 8
fi
upstream=${version#*:}      # drop the epoch
upstream=${upstream%-*}     # drop the Debian revision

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
    host=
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
  echo "$package $version from $suite, debian patches"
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
dl_dir="$source_dir/download"
find_file() {   # find_file GLOB-PREFIX: the first existing .tar.{xz,gz,bz2}
  local f
  for f in "$1".tar.{xz,gz,bz2}; do
    [[ -f "$f" ]] && { echo "$f"; return 0; }
  done
  return 0
}
flock 8
orig=$(find_file "$dl_dir/${package}_${upstream}.orig")
debian_tar=$(find_file "$dl_dir/${package}_${version#*:}.debian")
if [[ -z "$orig" || -z "$debian_tar" ]]; then
  apt_update
  mkdir -p "$dl_dir"
  echo "fetching $package $version source" >&2
  if ! (cd "$dl_dir" && apt-get "${apt_opts[@]}" -qq source --download-only "$package=$version"); then
    echo "$package $version is not (or no longer) in $suite; newest there: $(newest_version)." >&2
    echo "Set version in $0 (see its header)." >&2
    exit 1
  fi
  orig=$(find_file "$dl_dir/${package}_${upstream}.orig")
  debian_tar=$(find_file "$dl_dir/${package}_${version#*:}.debian")
  if [[ -z "$orig" || -z "$debian_tar" ]]; then
    echo "apt did not deliver ${package}_${upstream}'s orig and debian tarballs" >&2
    exit 1
  fi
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
