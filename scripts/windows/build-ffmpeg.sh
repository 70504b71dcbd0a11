#!/usr/bin/env bash
# Builds static libavcodec + libavutil for i686-w64-mingw32 from the distribution's
# own FFmpeg source package, the same version as the Linux libavcodec-dev, so both
# builds decode with the same engine.
#   scripts/windows/build-ffmpeg.sh BUILD_DIR
# Result: BUILD_DIR/ffmpeg-install/{include,lib,lib/pkgconfig}. A second run with the
# same version and options does nothing.
#
# The source is fetched by apt under a private sources list and state directory whose
# deb-src entries are derived at run time from the machine's own binary entries; the
# system's apt configuration and lists are left untouched.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
mkdir -p "$1"
build=$(cd "$1" && pwd)
host=i686-w64-mingw32
jobs=${JOBS:-$(nproc)}

src_pkg=$(dpkg-query -W -f='${source:Package}' libavcodec-dev 2>/dev/null || true)
src_ver=$(dpkg-query -W -f='${source:Version}' libavcodec-dev 2>/dev/null || true)
if [[ -z "$src_pkg" || -z "$src_ver" ]]; then
  echo "libavcodec-dev is not installed; run scripts/setup.sh first" >&2
  exit 1
fi
upstream=${src_ver#*:}      # drop the epoch
upstream=${upstream%-*}     # drop the Debian revision

# Only what the HEVC engine uses: no programs, no other libraries, nothing found by
# probing the build machine (that would differ from one machine to the next).
config=(
  --prefix="$build/ffmpeg-install"
  --enable-cross-compile --target-os=mingw32 --arch=x86 --cpu=i686
  --cross-prefix="$host-" --cc="$host-gcc-posix" --cxx="$host-g++-posix"
  --pkg-config=pkg-config
  --enable-static --disable-shared
  --disable-autodetect --disable-programs --disable-doc --disable-network
  --disable-everything --enable-decoder=hevc --enable-parser=hevc
  --disable-avdevice --disable-avformat --disable-avfilter --disable-swscale
  --disable-swresample --disable-postproc
  --enable-w32threads --disable-pthreads
  --enable-x86asm --x86asmexe=nasm
  --disable-debug --enable-optimizations
)
stamp_text="$src_pkg $src_ver debian-patches ${config[*]}"
install="$build/ffmpeg-install"
stamp="$install/.h265dec-stamp"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$stamp_text" ]]; then
  exit 0
fi

for tool in "$host-gcc-posix" nasm make pkg-config apt-get patch; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool; run scripts/windows/install-deps.sh" >&2
    exit 1
  fi
done

# --- fetch -----------------------------------------------------------------
apt_dir="$build/ffmpeg-apt"
dl_dir="$build/ffmpeg-download"
find_orig() {
  local f
  for f in "$dl_dir/${src_pkg}_${upstream}".orig.tar.{xz,gz,bz2}; do
    [[ -f "$f" ]] && { echo "$f"; return 0; }
  done
  return 0
}
orig=$(find_orig)
if [[ -z "$orig" ]]; then
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
    "$dl_dir"
  : > "$apt_dir/sources.list"
  # One-line entries: every "deb" line becomes "deb-src".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f" >> "$apt_dir/sources.list"
  done
  # deb822 entries: keep the stanzas that name "deb", typed as deb-src.
  n=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    n=$((n + 1))
    awk '
      BEGIN { RS = "" }
      {
        n = split($0, line, "\n"); keep = 0; off = 0; out = ""
        for (i = 1; i <= n; i++) {
          l = line[i]
          if (l ~ /^Types:/) {
            m = split(substr(l, 7), word, /[ \t]+/)
            for (j = 1; j <= m; j++) if (word[j] == "deb") keep = 1
            l = "Types: deb-src"
          }
          if (l ~ /^Enabled:[ \t]*no/) off = 1
          out = out l "\n"
        }
        if (keep && !off) printf "%s\n", out
      }' "$f" > "$apt_dir/sources.list.d/$n.sources"
  done
  apt_opts=(
    -o Dir::Etc::sourcelist="$apt_dir/sources.list"
    -o Dir::Etc::sourceparts="$apt_dir/sources.list.d"
    -o Dir::State::Lists="$apt_dir/lists"
    -o Dir::Cache="$apt_dir/cache"
    -o APT::Get::List-Cleanup=0
  )
  # apt's download sandbox user cannot write into a build tree it does not own.
  [[ $(id -u) -eq 0 ]] && apt_opts+=(-o APT::Sandbox::User=root)
  echo "fetching $src_pkg $src_ver source" >&2
  apt-get "${apt_opts[@]}" -qq update
  (cd "$dl_dir" && apt-get "${apt_opts[@]}" -qq source --download-only "$src_pkg=$src_ver")
  orig=$(find_orig)
  if [[ -z "$orig" ]]; then
    echo "apt did not deliver the ${src_pkg}_${upstream} orig tarball" >&2
    exit 1
  fi
fi

# --- unpack, configure, build ----------------------------------------------
srcdir="$build/ffmpeg-$upstream"
objdir="$build/ffmpeg-obj"
rm -rf "$srcdir" "$objdir" "$install"
tar -xf "$orig" -C "$build"
if [[ ! -x "$srcdir/configure" ]]; then
  echo "unexpected layout in $(basename "$orig")" >&2
  exit 1
fi
# The distribution's own patches too, so the engine is the one the Linux build links.
debian_tar=$(ls "$dl_dir/${src_pkg}_${src_ver#*:}".debian.tar.* 2>/dev/null | head -n 1 || true)
if [[ -n "$debian_tar" ]]; then
  tar -xf "$debian_tar" -C "$srcdir" debian/patches 2>/dev/null || true
  if [[ -f "$srcdir/debian/patches/series" ]]; then
    while read -r p _; do
      [[ -z "$p" || "$p" == \#* ]] && continue
      patch -d "$srcdir" -p1 -s < "$srcdir/debian/patches/$p"
    done < "$srcdir/debian/patches/series"
  fi
fi
mkdir -p "$objdir"
cd "$objdir"
t0=$(date +%s.%N)
if ! "$srcdir/configure" "${config[@]}" > configure.out 2>&1; then
  tail -n 30 configure.out >&2
  tail -n 40 ffbuild/config.log >&2 || true
  exit 1
fi
t1=$(date +%s.%N)
make -j"$jobs" > make.out 2>&1 || { tail -n 40 make.out >&2; exit 1; }
make install > install.out 2>&1 || { tail -n 20 install.out >&2; exit 1; }
t2=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" -v v="$upstream" -v h="$host" -v j="$jobs" 'BEGIN {
  printf "ffmpeg %s for %s: configure %.0f s, build+install %.0f s (-j%s)\n", v, h, b - a, c - b, j }' >&2
printf '%s' "$stamp_text" > "$stamp"
