#!/usr/bin/env python3
"""Where one core's time goes when the module decodes a stream: instruction
counts (callgrind) and time samples (perf, the cpu-clock event), in the stages
of decoding.

    bench/profile.py [--build-dir DIR] [--streams A,B] [--units N] [--cpus LIST] [--markdown]

Uses DIR's h265dec_bench (bench/run.py builds it; default build-bench) and the
streams run.py makes (cached in DIR/bench-streams). Each stream's first N
access units (default 60) are decoded in one pass at one core, under
callgrind for the instruction counts and under `perf record -e cpu-clock` (4
passes, pinned to --cpus if given) for the time. Instruction counts are exact
and repeatable but weigh instructions alike (a CABAC decision and a SIMD
filter step count one each, and `rep movsb` copies count as one); the time
samples show where the time goes, at the price of a few percent of scatter.

Stages, by the functions of libavcodec's HEVC decoder and of the engine:
callgrind's inclusive counts of the entry points of each stage (inter
prediction: a prediction unit's motion vector derivation and motion
compensation, which follow its syntax; the rest of the CTB loop is entropy
decoding); perf's samples by the function they fall in.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402  (the streams and their cache)

STAGES = [
    ("entropy", "entropy decoding: CABAC syntax and coefficients (scaled), the CTB loop"),
    ("mc", "inter prediction: motion vectors and motion compensation"),
    ("intra", "intra prediction"),
    ("transform", "inverse transform and residual add"),
    ("bs", "deblocking: boundary strengths"),
    ("deblock", "deblocking: the filter"),
    ("sao", "SAO"),
    ("picture", "picture start and end (tables cleared, references)"),
    ("copy", "the copy out (engine) and the delivery copy"),
    ("rest", "the rest (packets, splitting, engine)"),
]

# perf: the stage of the function a sample falls in (first match wins).
SAMPLE_STAGES = [
    ("bs", r"boundary_strength"),
    ("deblock", r"hls_filter|loop_filter|deblocking_filter"),
    ("sao", r"sao|copy_CTB"),
    ("mc", r"put_hevc|h2656_put|luma_mc|chroma_mc|hls_mc$|hls_prediction_unit_reconstruct|"
           r"emulated_edge|emu_edge|luma_mv|temporal_luma|check_mvset|derive_spatial|mv_mp_mode|"
           r"set_neighbour"),
    ("intra", r"^intra_pred_\d|pred_planar|pred_dc|pred_angular"),
    ("transform", r"idct|add_residual|transform_|rdpcm|residual_add"),
    ("entropy", r"residual_coding|cabac|_decode|hls_|mvd|set_qPy|intra_prediction_unit|"
                r"ff_hevc_get_ref_list|save_states|intra_pred$"),
    ("copy", r"memmove|memcpy|ConvertToI420|CopyPlane|CopyPicture"),
    ("picture", r"memset|hevc_frame_start|set_new_ref|frame_rps|hevc_frame_end|refstruct"),
]


def bench_command(bench, stream, units, passes):
    return [bench, f"--stream={stream}", f"--units={units}", f"--passes={passes}",
            "--variant=module", "--cores=1"]


def symbols(binary):
    table = {}
    out = subprocess.run(["nm", binary], stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3:
            table[int(f[0], 16)] = f[2]
    return table


def callgrind_functions(profile, binary):
    """Function -> (inclusive count, {callee: inclusive count of the calls})."""
    out = subprocess.run(["callgrind_annotate", "--tree=calling", "--inclusive=yes",
                          "--threshold=100", profile],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    addresses = symbols(binary)

    def name(raw):
        n = raw.split(":", 1)[1] if re.match(r"[^:\s]*:", raw) else raw
        a = re.match(r"0x([0-9a-f]+)$", n)
        return addresses.get(int(a.group(1), 16), n) if a else n

    line_re = re.compile(r"^\s*([\d,]+) \([ \d.]+%\)\s+([<>*])\s+(.*?)(?: \([\d,]+x\))? \[")
    funcs, current = {}, None
    for line in out.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        cost, kind, fn = int(m.group(1).replace(",", "")), m.group(2), name(m.group(3))
        if kind == "*":
            current = funcs.setdefault(fn, [0, {}])
            current[0] = max(current[0], cost)
        elif kind == ">" and current is not None:
            current[1][fn] = current[1].get(fn, 0) + cost
    return funcs


def instruction_stages(funcs):
    def incl(pattern):
        return sum(v[0] for k, v in funcs.items() if re.search(pattern, k))

    def callees(caller, pattern):
        return sum(c for k, v in funcs.items() if re.search(caller, k)
                   for callee, c in v[1].items() if re.search(pattern, callee))

    total = incl(r"^h265dec::H265Dec::Decode\(")
    entry = incl(r"^hls_decode_entry")
    mc = incl(r"^hls_prediction_unit_reconstruct$")
    stages = {
        "mc": mc,
        "intra": incl(r"^intra_pred_\d"),
        "transform": incl(r"^ff_hevc_residual_add$") +
                     callees(r"^(ff_hevc_hls_residual_coding|hls_transform_unit)$",
                             r"idct|add_residual|transform|dequant|rdpcm"),
        "bs": incl(r"^ff_hevc_deblocking_boundary_strengths$"),
        "sao": incl(r"^sao_filter_CTB$"),
    }
    stages["deblock"] = incl(r"^ff_hevc_hls_filter$") - stages["sao"]
    stages["entropy"] = entry - sum(stages.values())
    stages["picture"] = incl(r"^hevc_receive_frame$") - entry
    stages["copy"] = incl(r"^h265dec::ConvertToI420\(h265dec::SourcePicture const&, h265dec::I420Target const&\)$") + \
        incl(r"^h265dec::CopyPictureToFrameBuffer")
    stages["rest"] = total - sum(stages.values())
    return {k: v / total for k, v in stages.items()}


def sample_stages(data):
    out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "symbol",
                          "-g", "none", "--percent-limit", "0", "--stdio"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    stages = {k: 0.0 for k, _ in STAGES}
    for line in out.splitlines():
        m = re.match(r"^\s+([\d.]+)%\s+\[(.)\]\s+(\S+)", line)
        if not m:
            continue
        share, kind, sym = float(m.group(1)), m.group(2), m.group(3)
        # The kernel's and the benchmark's own stream loading are left out.
        if kind == "k" or "LoadStream" in sym or "istreambuf" in sym or "MainStream" in sym:
            continue
        for stage, pattern in SAMPLE_STAGES:
            if re.search(pattern, sym):
                stages[stage] += share
                break
        else:
            stages["rest"] += share
    total = sum(stages.values())
    return {k: v / total for k, v in stages.items()}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.path.join(os.path.dirname(HERE), "build-bench"))
    p.add_argument("--streams", default="1080p-nowpp,1080p-noise-nowpp,720p-nowpp")
    p.add_argument("--units", type=int, default=60)
    p.add_argument("--cpus", help="pin the perf runs to these processors (taskset -c)")
    p.add_argument("--markdown", action="store_true", help="print the table for docs/performance.md")
    args = p.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    bench = os.path.join(build_dir, "bench", "h265dec_bench")
    cache = os.path.join(build_dir, "bench-streams")
    os.makedirs(cache, exist_ok=True)
    wanted = args.streams.split(",")
    streams = [s for s in run.STREAMS if s[0] in wanted]
    if len(streams) != len(wanted):
        sys.exit(f"profile: --streams names one of {', '.join(s[0] for s in run.STREAMS)}")
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    results = {}
    with tempfile.TemporaryDirectory() as work:
        for name, size, opts, noise, _ in streams:
            stream = run.make_stream(cache, name, size, opts, noise)
            run.log(f"callgrind: {name}")
            cg = os.path.join(work, name + ".cg")
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={cg}",
                            *bench_command(bench, stream, args.units, 1)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            run.log(f"perf: {name}")
            data = os.path.join(work, name + ".perf")
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000", "-o", data, "--",
                            *pin, *bench_command(bench, stream, args.units, 4)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            results[name] = (instruction_stages(callgrind_functions(cg, bench)), sample_stages(data))
    names = list(results)
    lines = ["| stage | " + " | ".join(f"{n}: instructions / time" for n in names) + " |",
             "|---|" + "---|" * len(names)]
    # The rest by instructions is a difference of inclusive counts, a few
    # thousandths of a percent either side of zero: shown as 0.0.
    def share(v):
        return f"{0.0 if abs(v) < 5e-4 else v * 100:.1f} %"

    for key, label in STAGES:
        cells = [f"{share(results[n][0][key])} / {share(results[n][1][key])}" for n in names]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(build_dir, "profile-results.md"), "w") as f:
        f.write(text)
    if args.markdown:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
