#!/usr/bin/env bash
# Installs the Debian packages the 32-bit Windows cross-build and its Wine tests need.
# As root it runs apt-get; otherwise it prints the commands to run. Silent when all is there.
#   scripts/windows/install-deps.sh            compilers, FFmpeg build tools and Wine
#   scripts/windows/install-deps.sh --no-wine  only what the cross-build needs
#   scripts/windows/install-deps.sh --check    exit 0 when everything is there or can be
#                                              installed here (root on an x86 machine)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

want_wine=1
check_only=0
[[ "${1:-}" == "--no-wine" ]] && want_wine=0
[[ "${1:-}" == "--check" ]] && check_only=1

# The posix-thread variant of the cross compiler is the one with std::mutex and std::thread.
packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  mingw-w64-i686-dev nasm make patch pkg-config xz-utils cmake apt googletest)
if [[ $want_wine -eq 1 ]]; then
  packages+=(wine wine32:i386)
fi

need_i386=0
if [[ $want_wine -eq 1 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=1
fi
mapfile -t missing < <(missing_packages "${packages[@]}")
[[ ${#missing[@]} -eq 0 && $need_i386 -eq 0 ]] && exit 0

if [[ $check_only -eq 1 ]]; then
  # Wine for 32-bit programs needs the i386 packages, which only x86 machines have.
  arch=$(dpkg --print-architecture)
  [[ $(id -u) -eq 0 && ( "$arch" == amd64 || "$arch" == i386 ) ]] && command -v apt-get >/dev/null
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
