#!/usr/bin/env bash
# Soak run (not part of the test command): 10,000 open/decode/close cycles on
# one object and 1,000 create/release cycles, sampling the resident set. It
# prints the samples and the growth after the warm-up, and fails when either
# phase grows by more than 1 MiB.
#
#   scripts/soak.sh [BUILD_DIR] [-- DRIVER OPTIONS]
#   driver options: --cycles N --create-cycles N --fixture NAME --units N --max-growth BYTES
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib.sh"
build=$root/build
if [[ $# -gt 0 && $1 != -- ]]; then build=$1; shift; fi
[[ ${1:-} == -- ]] && shift

configure_if_missing "$build"
cmake --build "$build" -j"$(nproc)" --target h265dec_soak >/dev/null
# glibc's per-thread caches would blur small growth.
GLIBC_TUNABLES=glibc.malloc.tcache_count=0 "$build/tests/reliability/h265dec_soak" "$@"
