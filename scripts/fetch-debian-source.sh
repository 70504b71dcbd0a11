#!/usr/bin/env bash
# Downloads a Debian source package of another release into a folder, without touching
# the system's apt configuration or lists.
#   scripts/fetch-debian-source.sh SUITE PACKAGE[=VERSION] DEST_DIR
# SUITE names a release (e.g. trixie); the machine's own entries are copied with its
# release name replaced by SUITE, so "bookworm-security" becomes "trixie-security".
# Private apt state lives in DEST_DIR/apt. Prints the path of the upstream (orig)
# tarball; a second run finds it and downloads nothing.
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 SUITE PACKAGE[=VERSION] DEST_DIR" >&2
  exit 2
fi
suite=$1
wanted=$2
pkg=${wanted%%=*}
mkdir -p "$3"
dest=$(cd "$3" && pwd)

find_orig() {
  local f
  for f in "$dest/${pkg}_"*.orig.tar.{xz,gz,bz2}; do
    [[ -f "$f" ]] && { echo "$f"; return 0; }
  done
  return 0
}
orig=$(find_orig)
if [[ -n "$orig" ]]; then
  echo "$orig"
  exit 0
fi

release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [[ -z "$release" ]]; then
  echo "cannot tell this machine's release name from /etc/os-release" >&2
  exit 1
fi

apt_dir="$dest/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: > "$apt_dir/sources.list"
# One-line entries: every "deb" line becomes "deb-src" for SUITE.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$f" ]] || continue
  sed -n "s/^[[:space:]]*deb[[:space:]]\+\(.*\)/deb-src \1/p" "$f" |
    sed "s/\([[:space:]]\)$release\([-[:space:]]\)/\1$suite\2/" >> "$apt_dir/sources.list"
done
# deb822 entries: the enabled stanzas that name "deb", typed deb-src, suites renamed.
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] || continue
  n=$((n + 1))
  awk -v from="$release" -v to="$suite" '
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
        if (l ~ /^Suites:/) {
          m = split(substr(l, 8), word, /[ \t]+/); l = "Suites:"
          for (j = 1; j <= m; j++) {
            if (word[j] == "") continue
            if (index(word[j], from) == 1) word[j] = to substr(word[j], length(from) + 1)
            l = l " " word[j]
          }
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
echo "fetching $wanted source from $suite" >&2
# A release without every companion suite (sid has no -updates or -security) still
# updates the suites it has.
apt-get "${apt_opts[@]}" -qq update >&2 || true
# Some mirrors lack a package's .dsc while holding its tarballs (apt has checked every
# file it did deliver against the signed index): what counts is the orig tarball.
(cd "$dest" && apt-get "${apt_opts[@]}" -qq source --download-only "$wanted" >&2) || true
orig=$(find_orig)
if [[ -z "$orig" ]]; then
  echo "apt did not deliver the $pkg orig tarball from $suite" >&2
  exit 1
fi
echo "$orig"
