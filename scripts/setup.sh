#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# As root it runs apt-get; otherwise it prints the command to run.
#   scripts/setup.sh            build and test dependencies
#   scripts/setup.sh --tools    also the encoders used to regenerate fixtures and benchmarks,
#                               and HM and kvazaar built from source (scripts/build-reference-tools.sh)
set -euo pipefail
. "$(dirname "$0")/lib.sh"

# nasm, patch and xz-utils build the module's own libavcodec (scripts/build-libavcodec.sh);
# the system's libavcodec-dev serves the packagers' build and the tests' stand-in host;
# libavformat-dev gives the command-line host its container input, libpng-dev its PNG output;
# file (for CPack) and lintian serve the Debian packages of scripts/debian-packages.sh,
# doxygen the header's documentation (the docs target).
packages=(build-essential cmake pkg-config nasm patch xz-utils libavcodec-dev libavutil-dev
  libavformat-dev libpng-dev file lintian doxygen
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev llvm valgrind)
if [[ "${1:-}" == "--tools" ]]; then
  packages+=(x265 ffmpeg libde265-examples)
fi

mapfile -t missing < <(missing_packages "${packages[@]}")
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing packages. Run as root:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi
if [[ "${1:-}" == "--tools" ]]; then
  "$(dirname "$0")/build-reference-tools.sh"
fi
