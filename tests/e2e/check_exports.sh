#!/usr/bin/env bash
# The module exports exactly create and release. With "private" it must also
# carry its libavcodec inside: no libavcodec or libavutil among the libraries
# it needs.
#   check_exports.sh MODULE [private]
set -euo pipefail
symbols=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
if [[ "$symbols" != "create release " ]]; then
  echo "unexpected exports: $symbols" >&2
  exit 1
fi
echo "exports: $symbols"
if [[ "${2:-}" == private ]]; then
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  if [[ "$needed" == *libavcodec* || "$needed" == *libavutil* ]]; then
    echo "needs a shared libavcodec: $needed" >&2
    exit 1
  fi
  echo "needs: $needed"
fi
