#!/usr/bin/env bash
# How much of our code and of libavcodec's HEVC decoder the fuzz corpora reach:
# builds the fuzz entries' replay programs and the module's libavcodec with
# clang's source-based coverage (build-fuzz-cov/), replays the committed corpus
# and the one the fuzz runs collected (build-fuzz/corpus/TARGET), and prints
# llvm-cov's line, function and region figures for src/ and for libavcodec's
# hevc files.
#
#   scripts/fuzz-coverage.sh [TARGET...]        default: every target
#   H265DEC_FUZZ_BUILD=DIR                      where the fuzz runs collected their corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(fuzz_param_sets fuzz_decode fuzz_splitter fuzz_byte_stream)
build="$root/build-fuzz-cov"
collected=${H265DEC_FUZZ_BUILD:-$root/build-fuzz}/corpus

for tool in clang++ llvm-profdata llvm-cov python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done

coverage="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS=$coverage" "-DCMAKE_CXX_FLAGS=$coverage" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" \
  -DH265DEC_LIBAVCODEC_CC=clang "-DH265DEC_LIBAVCODEC_CFLAGS=$coverage" \
  "-DH265DEC_LIBAVCODEC_LDFLAGS=-fprofile-instr-generate" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target "${targets[@]/%/_replay}"

profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
objects=()
for target in "${targets[@]}"; do
  exe="$build/tests/fuzz/${target}_replay"
  inputs=("$root/tests/fuzz/corpus/$target")
  [[ -d "$collected/$target" ]] && inputs+=("$collected/$target")
  LLVM_PROFILE_FILE="$profiles/$target.profraw" "$exe" "${inputs[@]}" >/dev/null 2>&1
  objects+=(-object "$exe")
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
# The first -object is positional for llvm-cov.
llvm-cov export -summary-only -instr-profile="$profiles/all.profdata" "${objects[@]:1}" > "$profiles/summary.json"
python3 - "$profiles/summary.json" "$root" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))["data"][0]["files"]
root = sys.argv[2].rstrip("/") + "/"
def folder(name):
    return lambda f: f.startswith(root + name)
groups = {"src/bitstream": folder("src/bitstream/"), "src/engine": folder("src/engine/"),
          "src/codec": folder("src/codec/"), "src/ (all)": folder("src/"),
          "libavcodec hevc*": lambda f: "libavcodec/hevc" in f}
print("| files | lines | functions | regions |")
print("|---|---|---|---|")
for name, keep in groups.items():
    total = {k: [0, 0] for k in ("lines", "functions", "regions")}
    for f in data:
        if not keep(f["filename"]):
            continue
        for k in total:
            total[k][0] += f["summary"][k]["covered"]
            total[k][1] += f["summary"][k]["count"]
    cells = ["%.1f %% (%d of %d)" % (100.0 * c / n if n else 0, c, n) for c, n in total.values()]
    print("| %s | %s |" % (name, " | ".join(cells)))
EOF
