#!/usr/bin/env bash
# Builds the module and the host, decodes the bundled sample and checks every
# picture against the encoder's own reconstruction.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target h265dec h265dec_cli >/dev/null

sample="$root/tests/fixtures/sample.hevc"
out="$root/build/sample.y4m"
"$root/build/tools/h265dec/h265dec" decode "$sample" -o "$out" --frame-md5 | tee "$root/build/sample.md5"
if diff -q "$root/build/sample.md5" "${sample%.hevc}.md5" >/dev/null; then
  echo "OK: every picture matches the encoder's reconstruction; pictures written to $out"
else
  echo "MISMATCH against ${sample%.hevc}.md5" >&2
  exit 1
fi
