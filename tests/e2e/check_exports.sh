#!/usr/bin/env bash
# The module exports exactly create and release.
set -euo pipefail
symbols=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
if [[ "$symbols" != "create release " ]]; then
  echo "unexpected exports: $symbols" >&2
  exit 1
fi
echo "exports: $symbols"
