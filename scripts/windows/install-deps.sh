#!/usr/bin/env bash
# Installs the Debian packages the Windows cross-builds and their Wine tests need.
# As root it runs apt-get; otherwise it prints the commands to run. Silent when all is there.
#   scripts/windows/install-deps.sh [--arch 32|64|both] [--no-wine | --check]
#     (default both)  compilers, FFmpeg build tools, packaging tools and Wine
#     --no-wine       only what the cross-build and the packages need
#     --check         exit 0 when Wine for the architecture is there or can be
#                     installed here (root on an x86 machine; 64-bit Wine: x86-64)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

want_wine=1
check_only=0
arch=both
while [[ $# -gt 0 ]]; do
  case $1 in
    --no-wine) want_wine=0 ;;
    --check) check_only=1 ;;
    --arch) arch=${2:-}; shift ;;
    *) echo "usage: $0 [--arch 32|64|both] [--no-wine | --check]" >&2; exit 2 ;;
  esac
  shift
done
case $arch in
  32) targets=(i686) ;;
  64) targets=(x86-64) ;;
  both) targets=(i686 x86-64) ;;
  *) echo "--arch takes 32, 64 or both" >&2; exit 2 ;;
esac

# The posix-thread variant of the cross compiler is the one with std::mutex and std::thread.
packages=(nasm make patch pkg-config xz-utils cmake apt googletest zip unzip)
for t in "${targets[@]}"; do
  packages+=("g++-mingw-w64-$t-posix" "gcc-mingw-w64-$t-posix" "binutils-mingw-w64-$t"
    "mingw-w64-$t-dev")
done
need_i386=0
if [[ $want_wine -eq 1 ]]; then
  packages+=(wine)
  for t in "${targets[@]}"; do
    # 32-bit programs need the i386 packages, 64-bit ones Wine's 64-bit loader.
    if [[ $t == i686 ]]; then
      packages+=(wine32:i386)
      dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1
    else
      packages+=(wine64)
    fi
  done
fi

mapfile -t missing < <(missing_packages "${packages[@]}")
[[ ${#missing[@]} -eq 0 && $need_i386 -eq 0 ]] && exit 0

if [[ $check_only -eq 1 ]]; then
  machine=$(dpkg --print-architecture)
  [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null || exit 1
  case $arch in
    32) [[ "$machine" == amd64 || "$machine" == i386 ]] ;;
    *) [[ "$machine" == amd64 ]] ;;
  esac
  exit
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages. Run as root:" >&2
  [[ $need_i386 -eq 1 ]] && echo "  sudo dpkg --add-architecture i386" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
[[ $need_i386 -eq 1 ]] && dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
