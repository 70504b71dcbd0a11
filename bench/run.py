#!/usr/bin/env python3
"""Benchmarks h265dec against ffmpeg and libde265 on the same streams, in one run.

    bench/run.py [--build-dir DIR] [--rounds N] [--markdown] [--no-build] [--streams A,B]
                 [--cpus LIST] [--baseline-build DIR] [--in-process-only] [--pairs N]
    bench/run.py --scaling [--rounds N] [--pairs N] [--cpus LIST] [--streams A,B] [--markdown]

Builds the module, the host and the in-process benchmark (into DIR, default
build-bench), makes the streams with x265 and ffmpeg (cached in DIR/bench-streams),
checks that every decoder gives the same pictures, then times the decoders
interleaved over several rounds and writes DIR/bench-results.md and .json.
--markdown also prints the block that docs/performance.md holds. --streams runs
only the streams named (the in-process part then runs only where its streams
are among them).

--cpus pins every timed run to those processors (taskset syntax, e.g. 8-11;
the four-thread cases want four). --baseline-build names another build
folder whose h265dec_bench runs interleaved with this one's, for a before
and after comparison in one run (its bench must know --pairs). --in-process-only
skips the whole-program part. --pairs sets the paired passes of the in-process
Decode rows per build and round.

--scaling measures low delay on every core instead, on the streams without
WPP (of --streams): in process, the module at 2, 4 and 8 cores against
itself at one core in paired passes; the pictures of delay at each; and the
whole programs, h265dec --low-delay at 1 and 4 threads beside ffmpeg at 1
thread and at -threads 4 -thread_type slice.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shlex
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name, size, x265 options, ffmpeg filter after the source, what it stands for
STREAMS = [
    ("1080p-wpp", "1920x1080", [], None, "testsrc2, wavefront parallelism"),
    ("1080p-nowpp", "1920x1080", ["--no-wpp"], None, "testsrc2, no wavefront parallelism"),
    ("1080p-nowpp-md5", "1920x1080", ["--no-wpp", "--hash", "1"], None,
     "1080p-nowpp with an MD5 decoded picture hash SEI in every unit"),
    ("1080p-noise", "1920x1080", [], "noise=alls=20:allf=t+u",
     "testsrc2 with film-like noise, wavefront parallelism"),
    ("720p-wpp", "1280x720", [], None, "testsrc2, wavefront parallelism (many-objects case)"),
    ("1080p-noise-nowpp", "1920x1080", ["--no-wpp"], "noise=alls=20:allf=t+u",
     "testsrc2 with film-like noise, no wavefront parallelism"),
    ("720p-nowpp", "1280x720", ["--no-wpp"], None, "testsrc2, no wavefront parallelism"),
    ("2160p-bframes", "3840x2160", [], None,
     "testsrc2, 3840x2160 with B pictures, above the default capacity (the host raises it)"),
]
PICTURES = 300
X265_COMMON = ["--preset", "medium", "--crf", "23", "--bframes", "4", "--fps", "30"]
THREADS = (1, 4)
# Streams that differ from the above.
STREAM_PICTURES = {"2160p-bframes": 120}
STREAM_THREADS = {"2160p-bframes": (1, 4, 8)}


def threads_of(name):
    return STREAM_THREADS.get(name, THREADS)
TARGET_RSS_SLACK_MB = 16


def log(message):
    print(f"[bench] {message}", file=sys.stderr, flush=True)


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


def output_of(cmd):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True).stdout
    except OSError:
        return ""


# --- Build and streams -----------------------------------------------------

def build(build_dir):
    setup = os.path.join(ROOT, "scripts", "setup.sh")
    if subprocess.run([setup, "--tools"]).returncode != 0:
        sys.exit("bench: scripts/setup.sh --tools could not provide the tools (see above)")
    run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DH265DEC_BUILD_TESTS=OFF", "-DH265DEC_BUILD_TOOLS=ON", "-DH265DEC_BUILD_BENCH=ON"],
        stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2), "--target",
         "h265dec_cli", "h265dec", "h265dec_bench"], stdout=subprocess.DEVNULL)


def make_stream(cache, name, size, x265_options, noise):
    """Encodes one stream unless the cache holds it made the same way."""
    path = os.path.join(cache, name + ".hevc")
    source = f"testsrc2=size={size}:rate=30"
    ffmpeg = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source,
              "-frames:v", str(STREAM_PICTURES.get(name, PICTURES))]
    if noise:
        ffmpeg += ["-vf", noise]
    ffmpeg += ["-pix_fmt", "yuv420p", "-f", "rawvideo", "-"]
    x265 = ["x265", "--input", "-", "--input-res", size, *X265_COMMON, *x265_options,
            "--log-level", "error", "--no-progress", "-o", path + ".part"]
    recipe = " ".join(map(shlex.quote, ffmpeg)) + " | " + " ".join(map(shlex.quote, x265[:-1]))
    stamp = path + ".recipe"
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == recipe:
        return path
    log(f"encoding {name}")
    source_proc = subprocess.Popen(ffmpeg, stdout=subprocess.PIPE)
    encoder = subprocess.run(x265, stdin=source_proc.stdout)
    source_proc.stdout.close()
    if source_proc.wait() != 0 or encoder.returncode != 0:
        sys.exit(f"bench: could not make {name}")
    os.replace(path + ".part", path)
    with open(stamp, "w") as f:
        f.write(recipe)
    return path


# --- Decoders --------------------------------------------------------------

class Decoders:
    def __init__(self, build_dir):
        self.host = os.path.join(build_dir, "tools", "h265dec", "h265dec")
        self.bench = os.path.join(build_dir, "bench", "h265dec_bench")

    def command(self, decoder, stream, threads):
        if decoder == "h265dec":
            return [self.host, "decode", stream, "-o", "/dev/null", "--threads", str(threads)]
        if decoder == "h265dec-low-delay":
            return [self.host, "decode", stream, "-o", "/dev/null", "--threads", str(threads),
                    "--low-delay"]
        if decoder == "ffmpeg":
            return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", str(threads),
                    "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", "/dev/null"]
        if decoder == "ffmpeg-slice":
            return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", str(threads),
                    "-thread_type", "slice", "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                    "-y", "/dev/null"]
        if decoder == "libde265":
            return ["libde265-dec265", "-t", str(threads), "-q", stream]
        raise ValueError(decoder)


def timed(cmd):
    """Wall time in seconds and peak resident memory in MB of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"bench: {' '.join(cmd)} failed with {proc.returncode}")
    return elapsed, usage.ru_maxrss / 1024.0


def raw_digest(cmd):
    """MD5 of everything a decoder writes to standard output, and its standard error."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    digest = hashlib.md5()
    size = 0
    for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
        digest.update(chunk)
        size += len(chunk)
    err = proc.stderr.read().decode(errors="replace")
    if proc.wait() != 0:
        sys.exit(f"bench: {' '.join(cmd)} failed:\n{err}")
    return digest.hexdigest(), size, err


def check_pictures(decoders, stream, width, height):
    """The decoders must give the same pictures; returns their number."""
    theirs, _, _ = raw_digest(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", stream,
                               "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"])
    for mode in ([], ["--low-delay"]):
        ours, size, err = raw_digest([decoders.host, "decode", stream, "-o", "-", "--threads", "4",
                                      *mode])
        if ours != theirs:
            sys.exit(f"bench: h265dec {' '.join(mode)} and ffmpeg disagree on {stream}")
    pictures = size // (width * height * 3 // 2)
    m = re.search(r"(\d+) pictures from", err)
    if not m or int(m.group(1)) != pictures:
        sys.exit(f"bench: h265dec's summary does not match its output on {stream}")
    de265 = output_of(["libde265-dec265", "-q", stream])
    m = re.search(r"nFrames decoded: (\d+)", de265)
    if not m or int(m.group(1)) != pictures:
        sys.exit(f"bench: libde265 decoded another number of pictures on {stream}")
    return pictures


# --- In-process part -------------------------------------------------------

class Repetitions:
    """The repetitions of each Google Benchmark run: their median and their best."""

    def __init__(self, runs):
        self.runs = runs

    def rate(self, name, key="pictures_per_s"):
        values = [r[key] for r in self.runs[name]]
        return median(values), max(values)

    def time(self, name):
        values = [r["real_time"] for r in self.runs[name]]
        return median(values), min(values)

    def merge(self, other):
        for name, runs in other.runs.items():
            self.runs.setdefault(name, []).extend(runs)


def google_benchmark(bench, args, repetitions, pin=()):
    cmd = [*pin, bench, *args, f"--benchmark_repetitions={repetitions}",
           "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         check=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b["run_type"] == "iteration" and not b.get("error_occurred"):
            runs.setdefault(b["run_name"], []).append(b)
    return Repetitions(runs)


DECODE_CONFIGS = (("1/0", "1 core"),
                  ("4/0", "4 cores, low-delay"),
                  ("4/1", "4 cores, throughput"))


PAIR_UNITS = 10


def paired_decode(benches, stream, rounds, pairs, pin, configs):
    """`Decode` and bare libavcodec pass by pass in one process, per build.

    The machine's speed drifts over seconds (other tenants of its caches and
    memory bus), which made whole runs in processes of their own scatter by
    tens of percent. So each side decodes the first PAIR_UNITS access units
    in a pass of a fraction of a second, both decoders open throughout and
    drained after every pass, the two sides back to back in an order that
    turns from pair to pair (`h265dec_bench --pairs`). Each round runs
    `pairs` pairs per build, the builds in an order that turns from round to
    round. Returns, per build and configuration, the per-pair rates of both
    sides and the per-pair extra time of `Decode` (its time over bare
    libavcodec's, minus 1), by wall time and by the calling thread's CPU time."""
    result = {build: {} for build in benches}
    builds = list(benches)
    for key, _ in DECODE_CONFIGS:
        if key not in configs:
            continue
        cores, mode = key.split("/")
        rows = {build: [] for build in benches}
        for r in range(rounds):
            k = r % len(builds)
            for build in builds[k:] + builds[:k]:
                out = subprocess.run([*pin, benches[build], f"--stream={stream}", f"--units={PAIR_UNITS}",
                                      f"--pairs={pairs}", f"--cores={cores}", f"--mode={mode}"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     check=True).stdout
                got = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
                # Time per pass compares like with like only while both sides deliver every picture.
                short = [x for x in got if x["module_pictures"] != x["bare_pictures"]]
                if short:
                    sys.exit(f"bench: {build} on {stream} ({key}): h265dec delivered "
                             f"{short[0]['module_pictures']} pictures in a pass, bare libavcodec "
                             f"{short[0]['bare_pictures']}")
                rows[build] += got
        for build, pairs_of_build in rows.items():
            result[build][key] = {
                "module": [x["module_pictures"] / x["module_s"] for x in pairs_of_build],
                "bare": [x["bare_pictures"] / x["bare_s"] for x in pairs_of_build],
                "extra": [(x["module_s"] / x["bare_s"] - 1) * 100 for x in pairs_of_build],
                "extra_cpu": [(x["module_cpu_s"] / x["bare_cpu_s"] - 1) * 100 for x in pairs_of_build]}
    return result


PERF_EVENTS = ("task-clock", "page-faults", "cycles", "instructions", "cache-misses",
               "dTLB-load-misses")


def perf_stat(bench, stream, variant, passes, pin):
    """perf stat's counts for `passes` passes of one side alone, per picture
    (None where the machine does not count an event)."""
    cmd = ["perf", "stat", "-x", ",", "-e", ",".join(PERF_EVENTS), "--", *pin, bench,
           f"--stream={stream}", "--units=120", f"--passes={passes}", f"--variant={variant}"]
    try:
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    except OSError:
        return None
    if proc.returncode != 0:
        return None
    pictures = json.loads(proc.stdout.strip().splitlines()[-1])["pictures"]
    counts = {}
    for line in proc.stderr.splitlines():
        fields = line.split(",")
        if len(fields) >= 3 and fields[2] in PERF_EVENTS:
            try:
                counts[fields[2]] = float(fields[0]) / pictures
            except ValueError:
                counts[fields[2]] = None  # <not supported> or <not counted>
    return counts


CONVERT_FORMATS = ("8bit-420", "8bit-420-padded-rows", "10bit-420", "8bit-422", "10bit-422",
                   "8bit-444", "10bit-444")
CONVERT_VERSIONS = ("plain", "sse2", "avx2")


def copy_rows(benches, rounds, pin):
    """The picture copies against memcpy, per build; each round one process
    per build, the builds' order turning."""
    merged = {build: Repetitions({}) for build in benches}
    builds = list(benches)
    for r in range(rounds):
        k = r % len(builds)
        for build in builds[k:] + builds[:k]:
            merged[build].merge(google_benchmark(
                benches[build], ["--benchmark_filter=Copy|Memcpy|Convert"], 1, pin))
    return merged


def engine_copy_name(reps):
    """The engine's copy of an 8-bit 4:2:0 picture with the fastest row kernels
    (older builds had a single row)."""
    if "BM_ConvertToI420" in reps.runs:
        return "BM_ConvertToI420"
    for version in reversed(range(len(CONVERT_VERSIONS))):
        name = f"BM_ConvertToI420/format:0/version:{version}"
        if name in reps.runs:
            return name
    return None


SCALING_CORES = (2, 4, 8)
SCALING_UNITS = 30


def core_pairs(bench, stream, rounds, pairs, pin):
    """Per cores: the per-pair speed of the module at that many cores against
    one core, low delay, passes of SCALING_UNITS access units
    (`h265dec_bench --core-pairs`), and the rates."""
    result = {}
    for cores in SCALING_CORES:
        got = []
        for _ in range(rounds):
            out = subprocess.run([*pin, bench, f"--stream={stream}", f"--units={SCALING_UNITS}",
                                  f"--core-pairs={pairs}", f"--cores={cores}", "--mode=0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 check=True).stdout
            got += [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        short = [x for x in got if x["many_pictures"] != x["one_pictures"]]
        if short:
            sys.exit(f"bench: {stream} at {cores} cores delivered {short[0]['many_pictures']} pictures "
                     f"in a pass, at one core {short[0]['one_pictures']}")
        result[cores] = {"speed": [x["one_s"] / x["many_s"] for x in got],
                         "many": [x["many_pictures"] / x["many_s"] for x in got],
                         "one": [x["one_pictures"] / x["one_s"] for x in got]}
    return result


SCALING_PROGRAMS = (("h265dec-low-delay", 1), ("h265dec-low-delay", 4), ("ffmpeg", 1), ("ffmpeg-slice", 4))


def scaling_programs(decoders, paths, rounds, pin):
    """Whole programs, interleaved as in the main run: pictures per second."""
    samples = {}
    for r in range(rounds):
        for name, path in paths.items():
            k = r % len(SCALING_PROGRAMS)
            for dec, n in SCALING_PROGRAMS[k:] + SCALING_PROGRAMS[:k]:
                seconds, _ = timed([*pin, *decoders.command(dec, path, n)])
                samples.setdefault((name, dec, n), []).append(seconds)
    return samples


def scaling_report(m, rounds, pairs, streams, scaling, programs, delay, pictures):
    lines = []
    add = lines.append
    add(f"Machine: {m['processor']}, {m['cores']} cores; {m['date']}; load average "
        f"{m['load_before']:.1f} before the run, {m['load_after']:.1f} after. {rounds} rounds"
        + (f"; timed runs pinned to processors {m['cpus']}" if m.get("cpus") else "") + ".  ")
    add(f"Peer: {m['ffmpeg']} ({m['libavcodec']}). Streams made by {m['x265']}: {PICTURES} pictures "
        f"each, `{' '.join(X265_COMMON)} --no-wpp`.")
    add("")
    add("#### In process: low delay at more cores against one core, paired passes")
    add("")
    add(f"Both objects open in one process, each pass the first {SCALING_UNITS} access units and a "
        f"drain, the two back to back in an order that turns from pair to pair; {pairs * rounds} pairs "
        "per row. Speed: one core's time over the more cores' time, per pair: the median, the middle "
        "half and the range. Rates are the medians. Delay: access units passed before the first "
        "picture comes out, and the most pictures held back (the same at every core count is 0 added).")
    add("")
    add("| stream | cores | pictures/s | against one core | first picture after (units) | most held back |")
    add("|---|---|---|---|---|---|")
    for name, *_ in streams:
        d = {r["cores"]: r for r in delay[name] if r["mode"] == "low-delay"}
        add(f"| {name} | 1 | {median(scaling[name][SCALING_CORES[0]]['one']):.1f} | 1 | "
            f"{d[1]['first_picture_after_units']} | {d[1]['max_held']} |")
        for cores in SCALING_CORES:
            r = scaling[name][cores]
            add(f"| {name} | {cores} | {median(r['many']):.1f} | "
                f"{quartiles_text(r['speed'], '{:.2f}x')} | {d[cores]['first_picture_after_units']} | "
                f"{d[cores]['max_held']} |")
    add("")
    add("#### Whole programs, pictures per second (raw I420 to /dev/null)")
    add("")
    add("Median of the rounds; the ratios are those of the medians.")
    add("")
    add("| stream | h265dec --low-delay, 1 thread | 4 threads | 4 against 1 | ffmpeg -threads 1 | "
        "ffmpeg -threads 4 -thread_type slice | 4 against 1 | h265dec / ffmpeg at 4 |")
    add("|---|---|---|---|---|---|---|---|")
    for name, *_ in streams:
        fps = {(dec, n): pictures[name] / median(programs[(name, dec, n)]) for dec, n in SCALING_PROGRAMS}
        h1, h4 = fps[("h265dec-low-delay", 1)], fps[("h265dec-low-delay", 4)]
        f1, f4 = fps[("ffmpeg", 1)], fps[("ffmpeg-slice", 4)]
        add(f"| {name} | {h1:.1f} | {h4:.1f} | {h4 / h1:.2f}x | {f1:.1f} | {f4:.1f} | {f4 / f1:.2f}x | "
            f"{h4 / f4:.2f}x |")
    add("")
    targets = []
    for name, *_ in streams:
        if not name.startswith("1080p"):
            continue
        d = {r["cores"]: r for r in delay[name] if r["mode"] == "low-delay"}
        added = d[4]["first_picture_after_units"] - d[1]["first_picture_after_units"]
        speed = median(scaling[name][4]["speed"])
        targets.append((f"4 cores, low delay, {name}: >= 1.5x one core (2x stretch), 0 added pictures "
                        "of delay", f"{speed:.2f}x, {added} added", speed >= 1.5 and added == 0))
    add("#### Targets")
    add("")
    lines += target_table(targets)
    return "\n".join(lines) + "\n", targets


def delays(decoders, stream):
    out = subprocess.run([decoders.bench, "--delay", f"--stream={stream}"], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


# --- Machine ---------------------------------------------------------------

def machine():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass

    def first_line(cmd, pattern=None):
        text = output_of(cmd)
        for line in text.splitlines():
            if pattern is None or re.search(pattern, line):
                return line.strip()
        return "unknown"

    ffmpeg = first_line(["ffmpeg", "-version"]).split(" Copyright")[0]
    libavcodec = re.sub(r"\.\s+", ".",
                        " ".join(first_line(["ffmpeg", "-version"], r"libavcodec").split("/")[0].split()))
    x265 = first_line(["x265", "--version"], r"version")
    x265 = "x265 " + x265.split("version", 1)[1].strip() if "version" in x265 else x265
    libde265 = first_line(["libde265-dec265", "--help"], r"dec265").replace("dec265", "libde265 dec265")
    return {
        "processor": model,
        "cores": os.cpu_count(),
        "date": datetime.date.today().isoformat(),
        "ffmpeg": ffmpeg,
        "libavcodec": libavcodec,
        "x265": x265,
        "libde265": " ".join(libde265.split()),
    }


# --- Report ----------------------------------------------------------------

def median(values):
    return statistics.median(values) if values else float("nan")


def verdict(ok):
    return "met" if ok else "**missed**"


def target_table(targets):
    """(what, measured, met) rows as a Markdown table."""
    return ["| target | measured | |", "|---|---|---|"] + \
        [f"| {what} | {value} | {verdict(ok)} |" for what, value, ok in targets]


def ratio_text(ours, peer):
    """Median ratio, and the range of the per-round ratios (runs of a round are neighbours)."""
    per_round = [p / o for o, p in zip(ours["seconds"], peer["seconds"])]
    return (f"{ours['fps'] / peer['fps']:.2f}x "
            f"({min(per_round):.2f}-{max(per_round):.2f})")


def quartiles_text(values, fmt="{:+.1f} %"):
    """Median of the values, the middle half of them and their range."""
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return (f"{fmt.format(q[1])} (middle half {fmt.format(q[0])} to {fmt.format(q[2])}; "
            f"all {fmt.format(min(values))} to {fmt.format(max(values))})")


def counter_text(value, scale, unit):
    return "n/a" if value is None else f"{value / scale:,.{1 if scale > 1 else 0}f}{unit}"


def in_process_report(add, inproc, rounds):
    builds = list(inproc["builds"])
    before = "before" in builds
    add("### In process: `Decode` against bare libavcodec, paired passes")
    add("")
    pairs = inproc["pairs"] * rounds
    add(f"Paired passes: both decoders open in one process, each pass the first {PAIR_UNITS} access "
        "units then a drain, the module's pass and bare libavcodec's back to back in an order that "
        f"turns from pair to pair; {pairs} pairs per build and configuration over {rounds} rounds (one "
        "process per build and round, the builds in turn). Extra time is `Decode`'s time over bare "
        "libavcodec send/receive of the same units with the same thread settings, minus 1, per pair: "
        "the median of the pairs, the middle half of them and their range; by wall time, and at one "
        "core also by the calling thread's CPU time (there the whole decoding). Rates are the medians.")
    add("")
    header = ("| stream | cores | h265dec pictures/s | bare libavcodec pictures/s | "
              "h265dec's extra time | extra CPU time |")
    rule = "|---|---|---|---|---|---|"
    if before:
        header += " before: h265dec / bare pictures/s | before: extra time | before: extra CPU time |"
        rule += "---|---|---|"
    add(header)
    add(rule)
    for name, per_build in inproc["decode"].items():
        for key, label in DECODE_CONFIGS:
            if key not in per_build["after"]:
                continue
            a = per_build["after"][key]
            # With more threads the calling thread's CPU time is not the decoding's.
            def cpu(r):
                return quartiles_text(r["extra_cpu"]) if key == "1/0" else "-"
            row = (f"| {name} | {label} | {median(a['module']):.1f} | {median(a['bare']):.1f} | "
                   f"{quartiles_text(a['extra'])} | {cpu(a)} |")
            if before:
                b = per_build["before"][key]
                row += (f" {median(b['module']):.1f} / {median(b['bare']):.1f} | "
                        f"{quartiles_text(b['extra'])} | {cpu(b)} |")
            add(row)
    add("")
    if inproc.get("perf"):
        add("### perf stat, per picture, one core (each side alone, 3 passes)")
        add("")
        add("`n/a`: the machine gives perf no hardware counters (a virtual machine without a PMU).")
        add("")
        add("| stream | side | task-clock | page faults | cycles | instructions | cache misses | "
            "dTLB load misses |")
        add("|---|---|---|---|---|---|---|---|")
        for name, sides in inproc["perf"].items():
            for side, c in sides.items():
                if c is None:
                    add(f"| {name} | {side} | perf failed | | | | | |")
                    continue
                add(f"| {name} | {side} | {counter_text(c.get('task-clock'), 1, ' ms')} | "
                    f"{counter_text(c.get('page-faults'), 1, '')} | "
                    f"{counter_text(c.get('cycles'), 1e6, ' M')} | "
                    f"{counter_text(c.get('instructions'), 1e6, ' M')} | "
                    f"{counter_text(c.get('cache-misses'), 1e3, ' k')} | "
                    f"{counter_text(c.get('dTLB-load-misses'), 1e3, ' k')} |")
        add("")
    o = inproc.get("objects")
    if o:
        add(f"| objects, each on its own thread, one core each ({inproc['objects_stream']}) | "
            "pictures/s, all together | against one object |")
        add("|---|---|---|")
        for n in (1, 2, 4):
            add(f"| {n} | {o[n][0]:.1f} ({o[n][1]:.1f}) | {o[n][0] / o[1][0]:.2f}x |")
        add("")
    if "copies" not in inproc:
        return
    add("### In process: the picture copies, 1920x1080, warm caches")
    add("")
    add("Microseconds per picture, median of the rounds (one process per build and round).")
    add("")
    copies = inproc["copies"]
    header = "| copy | h265dec | one memcpy of the picture | against memcpy |"
    rule = "|---|---|---|---|"
    if before:
        header += " before | before against memcpy |"
        rule += "---|---|"
    add(header)
    add(rule)
    rows = [("`CopyPictureToFrameBuffer`", "BM_CopyPictureToFrameBuffer"),
            ("`CopyPictureToFrameBuffer` with the plane header", "BM_CopyPictureToFrameBufferWithHeader"),
            ("the engine's copy out of libavcodec's picture (8-bit 4:2:0)", None)]
    distances = sorted((int(n.rsplit(":", 1)[1]), n) for n in copies["after"].runs
                       if n.startswith("BM_CopyPictureAtDistance/distance:"))
    rows += [(f"`CopyPictureToFrameBuffer`, the frame buffer's planes {abs(d)} bytes "
              f"{'ahead of' if d >= 0 else 'behind'} the plane block's (modulo 4096)", n)
             for d, n in distances]
    for label, name in rows:
        def cell(build):
            reps = copies[build]
            key = name or engine_copy_name(reps)
            if key not in reps.runs:
                return None
            return reps.time(key)[0], reps.time("BM_MemcpyPicture")[0]
        after = cell("after")
        if after is None:
            continue
        row = f"| {label} | {after[0]:.0f} | {after[1]:.0f} | {(after[0] / after[1] - 1) * 100:+.0f} % |"
        if before:
            b = cell("before")
            row += (f" {b[0]:.0f} | {(b[0] / b[1] - 1) * 100:+.0f} % |" if b else " (no such row) | |")
        add(row)
    add("")
    add("The engine's conversions, per row-kernel version (microseconds per 1920x1080 picture; "
        "`plain` is the scalar code the conversions had before):")
    add("")
    reps = copies["after"]
    present = [v for v in range(len(CONVERT_VERSIONS))
               if f"BM_ConvertToI420/format:0/version:{v}" in reps.runs]
    add("| source format | " + " | ".join(CONVERT_VERSIONS[v] for v in present) + " |")
    add("|---|" + "---|" * len(present))
    for f, fmt in enumerate(CONVERT_FORMATS):
        cells = [f"{reps.time(f'BM_ConvertToI420/format:{f}/version:{v}')[0]:.0f}" for v in present]
        add(f"| {fmt} | " + " | ".join(cells) + " |")
    add("")


def report(m, rounds, streams, timing, inproc, delay):
    lines = []
    add = lines.append
    add(f"Machine: {m['processor']}, {m['cores']} cores; {m['date']}; load average "
        f"{m['load_before']:.1f} before the run, {m['load_after']:.1f} after (other work shares "
        f"the machine when it is above 0). {rounds} rounds"
        + (f"; timed runs pinned to processors {m['cpus']}" if m.get("cpus") else "") + ".  ")
    add(f"Peers: {m['ffmpeg']} ({m['libavcodec']}), {m['libde265']}. Streams made by "
        f"{m['x265']}: {PICTURES} pictures each (but "
        f"{', '.join(f'{n}: {p}' for n, p in STREAM_PICTURES.items())}), `{' '.join(X265_COMMON)}`.")
    add("")
    if timing:
        add("### Pictures per second (whole program, raw I420 to /dev/null)")
        add("")
        add("Median of the rounds; each ratio is the ratio of the medians, with the range of "
            "the per-round ratios in parentheses.")
        add("")
        add("| stream | threads | h265dec | h265dec --low-delay | ffmpeg | libde265 | "
            "h265dec / ffmpeg | h265dec / libde265 | peak MB: h265dec / ffmpeg / libde265 |")
        add("|---|---|---|---|---|---|---|---|---|")
        for name, *_ in streams:
            for n in threads_of(name):
                t = timing[name][n]
                low = t.get("h265dec-low-delay", {}).get("fps")
                add(f"| {name} | {n} | {t['h265dec']['fps']:.1f} | "
                    f"{'%.1f' % low if low else '(same mode)'} | "
                    f"{t['ffmpeg']['fps']:.1f} | {t['libde265']['fps']:.1f} | "
                    f"{ratio_text(t['h265dec'], t['ffmpeg'])} | "
                    f"{ratio_text(t['h265dec'], t['libde265'])} | "
                    f"{t['h265dec']['rss']:.0f} / {t['ffmpeg']['rss']:.0f} / "
                    f"{t['libde265']['rss']:.0f} |")
        add("")
        add("### Pictures of delay (first picture out after how many access units)")
        add("")
        add("| stream | reorder depth | low-delay, 1 | low-delay, 4 | throughput, 4 | "
            "most held back: low-delay 4 / throughput 4 |")
        add("|---|---|---|---|---|---|")
        for name, *_ in streams:
            d = {(r["mode"], r["cores"]): r for r in delay[name]}
            add(f"| {name} | {d[('low-delay', 1)]['reorder_depth']} | "
                f"{d[('low-delay', 1)]['first_picture_after_units']} | "
                f"{d[('low-delay', 4)]['first_picture_after_units']} | "
                f"{d[('throughput', 4)]['first_picture_after_units']} | "
                f"{d[('low-delay', 4)]['max_held']} / {d[('throughput', 4)]['max_held']} |")
        add("")
    in_process_report(add, inproc, rounds)

    # Targets, on the medians.
    targets = []

    def lowest(values):
        name, value = min(values, key=lambda x: x[1])
        return value, f"{value:.2f}x (lowest: {name})"

    overhead = [(name, median(per_build["after"]["1/0"]["extra"]),
                 median(per_build["after"]["1/0"]["extra_cpu"]))
                for name, per_build in inproc["decode"].items() if "1/0" in per_build["after"]]
    if overhead:
        name, worst, cpu = max(overhead, key=lambda x: x[1])
        targets.append(("in-process `Decode` overhead over bare libavcodec, 1 core <= 3 % "
                        "(median of the per-pair ratios, wall time)",
                        f"{worst:+.1f} % (highest: {name}; by CPU time {cpu:+.1f} %)", worst <= 3.0))
    if timing:
        one = [(s[0], timing[s[0]][1]["h265dec"]["fps"] / timing[s[0]][1]["ffmpeg"]["fps"])
               for s in streams]
        value, text = lowest(one)
        targets.insert(0, ("1 thread: h265dec >= 1.00x ffmpeg", text, value >= 1.0))
        four = [(s[0], timing[s[0]][4]["h265dec"]["fps"] / timing[s[0]][4]["ffmpeg"]["fps"])
                for s in streams]
        value, text = lowest(four)
        targets.append(("4 threads, throughput: h265dec >= 1.00x ffmpeg -threads 4", text,
                        value >= 1.0))
        de = [(s[0], timing[s[0]][4]["h265dec"]["fps"] / timing[s[0]][4]["libde265"]["fps"])
              for s in streams]
        value, text = lowest(de)
        targets.append(("4 threads, throughput: h265dec >= 2x libde265 -t 4", text, value >= 2.0))
        for name, _, opts, *_ in streams:
            if "--no-wpp" in opts:
                continue
            d = {(r["mode"], r["cores"]): r for r in delay[name]}
            added = (d[("low-delay", 4)]["first_picture_after_units"]
                     - d[("low-delay", 1)]["first_picture_after_units"])
            speedup = timing[name][4]["h265dec-low-delay"]["fps"] / timing[name][1]["h265dec"]["fps"]
            targets.append((f"4 threads, low-delay, {name}: >= 2.5x its 1-thread rate with 0 "
                            "added pictures of delay",
                            f"{speedup:.2f}x, {added} added", speedup >= 2.5 and added == 0))
    o = inproc.get("objects")
    if o:
        scaling = o[4][0] / o[1][0]
        targets.append(("4 objects on 4 threads >= 3.5x one object", f"{scaling:.2f}x",
                        scaling >= 3.5))
    if timing:
        worst = max(timing[s[0]][n]["h265dec"]["rss"] - timing[s[0]][n]["ffmpeg"]["rss"]
                    for s in streams for n in threads_of(s[0]))
        targets.append((f"peak resident memory <= ffmpeg's + {TARGET_RSS_SLACK_MB} MB",
                        f"{worst:+.0f} MB (closest case)", worst <= TARGET_RSS_SLACK_MB))
    if timing:
        targets += own_thread_targets(streams, timing)
    add("### Targets")
    add("")
    lines += target_table(targets)
    return "\n".join(lines) + "\n", targets


def own_thread_targets(streams, timing):
    """The streams with thread counts of their own: h265dec >= 1.00x ffmpeg at each, and
    no more peak memory than ffmpeg."""
    targets = []
    for name, *_ in streams:
        if name not in STREAM_THREADS:
            continue
        t = timing[name]
        ratios = [(n, t[n]["h265dec"]["fps"] / t[n]["ffmpeg"]["fps"]) for n in STREAM_THREADS[name]]
        n, value = min(ratios, key=lambda x: x[1])
        targets.append((f"{name}: h265dec >= 1.00x ffmpeg at {', '.join(map(str, STREAM_THREADS[name]))} "
                        "threads", f"{value:.2f}x (lowest: {n} threads)", value >= 1.0))
        extra = max(t[n]["h265dec"]["rss"] - t[n]["ffmpeg"]["rss"] for n in STREAM_THREADS[name])
        targets.append((f"{name}: peak resident memory <= ffmpeg's", f"{extra:+.0f} MB (closest case)",
                        extra <= 0))
    return targets


# --- Main ------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--markdown", action="store_true",
                        help="print the block for docs/performance.md")
    parser.add_argument("--no-build", action="store_true", help="use the build folder as it is")
    parser.add_argument("--cpus", help="pin the timed runs to these processors (taskset -c)")
    parser.add_argument("--baseline-build",
                        help="a build folder whose h265dec_bench runs interleaved with this one's")
    parser.add_argument("--streams", help="only these streams (names, comma-separated)")
    parser.add_argument("--in-process-only", action="store_true",
                        help="skip the whole-program comparison")
    parser.add_argument("--no-copies", action="store_true", help="skip the copy rows")
    parser.add_argument("--no-check", action="store_true",
                        help="with --in-process-only: skip the check that the decoders agree")
    parser.add_argument("--pairs", type=int, default=40,
                        help="paired passes of the in-process Decode rows per build and round (default 40)")
    parser.add_argument("--configs", default="1/0,4/0,4/1",
                        help="in-process Decode configurations, cores/mode (default: all three)")
    parser.add_argument("--scaling", action="store_true",
                        help="low delay on every core, on the streams without WPP, instead")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    streams = STREAMS
    if args.streams:
        wanted = args.streams.split(",")
        streams = [s for s in STREAMS if s[0] in wanted]
        if len(streams) != len(wanted):
            sys.exit(f"bench: --streams names one of {', '.join(s[0] for s in STREAMS)}")
    pin = ["taskset", "-c", args.cpus] if args.cpus else []

    load_before = os.getloadavg()[0]
    if not args.no_build:
        log("building")
        build(build_dir)
    decoders = Decoders(build_dir)
    benches = {"after": decoders.bench}
    if args.baseline_build:
        benches = {"before": os.path.join(os.path.abspath(args.baseline_build), "bench",
                                          "h265dec_bench"), **benches}
    cache = os.path.join(build_dir, "bench-streams")
    os.makedirs(cache, exist_ok=True)
    if args.scaling:
        return run_scaling(args, build_dir, decoders, cache, streams, pin, load_before)

    paths = {}
    for name, size, opts, noise, _ in streams:
        paths[name] = make_stream(cache, name, size, opts, noise)
    sizes = {name: tuple(map(int, size.split("x"))) for name, size, *_ in streams}

    if args.no_check and args.in_process_only:
        pictures = {}
    else:
        log("checking that the decoders agree")
        pictures = {name: check_pictures(decoders, paths[name], *sizes[name]) for name in paths}

    timing = {}
    delay = {}
    if not args.in_process_only:
        # Interleaved: every round runs every case once, the decoders of a case
        # back to back in an order that turns from round to round.
        cases = []
        for name, *_ in streams:
            for n in threads_of(name):
                decs = ["h265dec", "ffmpeg", "libde265"]
                if n > 1:
                    decs.insert(1, "h265dec-low-delay")
                cases.append((name, n, decs))
        samples = {}
        for r in range(args.rounds):
            log(f"round {r + 1} of {args.rounds}")
            for name, n, decs in cases:
                k = r % len(decs)
                for dec in decs[k:] + decs[:k]:
                    seconds, rss = timed([*pin, *decoders.command(dec, paths[name], n)])
                    samples.setdefault((name, n, dec), []).append((seconds, rss))
        for (name, n, dec), runs in samples.items():
            timing.setdefault(name, {}).setdefault(n, {})[dec] = {
                "fps": pictures[name] / median([s for s, _ in runs]),
                "rss": max(rss for _, rss in runs),
                "seconds": [s for s, _ in runs],
            }
        log("delay")
        delay = {name: delays(decoders, paths[name]) for name in paths}

    log("in-process benchmarks")
    inproc = {"builds": list(benches), "pairs": args.pairs, "decode": {}, "perf": {}}
    for name, size, *_ in streams:
        if not size.startswith("1920"):
            continue
        log(f"in process: {name}")
        inproc["decode"][name] = paired_decode(benches, paths[name], args.rounds, args.pairs, pin,
                                               args.configs.split(","))
        inproc["perf"][name] = {side: perf_stat(decoders.bench, paths[name], variant, 3, pin)
                                for side, variant in (("h265dec", "module"),
                                                      ("bare libavcodec", "libavcodec"))}
    if not args.no_copies:
        log("in process: copies")
        inproc["copies"] = copy_rows(benches, args.rounds, pin)
    many = "720p-wpp"
    if not args.in_process_only and many in paths:
        reps = google_benchmark(decoders.bench, [f"--many-stream={paths[many]}", "--units=120",
                                                 "--benchmark_filter=Objects"], args.rounds, pin)
        inproc["objects"] = {n: reps.rate(f"BM_Objects/real_time/threads:{n}") for n in (1, 2, 4)}
        inproc["objects_stream"] = many

    m = machine()
    m["load_before"] = load_before
    m["load_after"] = os.getloadavg()[0]
    m["cpus"] = args.cpus
    text, targets = report(m, args.rounds, streams, timing, inproc, delay)
    with open(os.path.join(build_dir, "bench-results.md"), "w") as f:
        f.write(text)
    saved = dict(inproc)
    saved["copies"] = {build: reps.runs for build, reps in inproc.get("copies", {}).items()}
    if "objects" in saved:
        saved["objects"] = {str(n): x for n, x in saved["objects"].items()}
    with open(os.path.join(build_dir, "bench-results.json"), "w") as f:
        json.dump({"machine": m, "rounds": args.rounds, "pictures": pictures,
                   "timing": {k: {str(n): v for n, v in t.items()} for k, t in timing.items()},
                   "delay": delay, "in_process": saved,
                   "targets": [{"target": t, "measured": v, "met": ok} for t, v, ok in targets]},
                  f, indent=1)
    log(f"results in {os.path.join(build_dir, 'bench-results.md')}")
    if args.markdown:
        sys.stdout.write(text)


def run_scaling(args, build_dir, decoders, cache, streams, pin, load_before):
    # 1080p-nowpp-md5 has the slices of 1080p-nowpp: not timed twice.
    streams = [s for s in streams if "--no-wpp" in s[2] and "--hash" not in s[2]]
    paths = {name: make_stream(cache, name, size, opts, noise) for name, size, opts, noise, _ in streams}
    sizes = {name: tuple(map(int, size.split("x"))) for name, size, *_ in streams}
    log("checking that the decoders agree")
    pictures = {name: check_pictures(decoders, paths[name], *sizes[name]) for name in paths}
    scaling = {}
    for name in paths:
        log(f"in process: {name}")
        scaling[name] = core_pairs(decoders.bench, paths[name], args.rounds, args.pairs, pin)
    log("delay")
    delay = {name: delays(decoders, paths[name]) for name in paths}
    log("whole programs")
    programs = scaling_programs(decoders, paths, args.rounds, pin)
    m = machine()
    m["load_before"] = load_before
    m["load_after"] = os.getloadavg()[0]
    m["cpus"] = args.cpus
    text, targets = scaling_report(m, args.rounds, args.pairs, streams, scaling, programs, delay, pictures)
    with open(os.path.join(build_dir, "bench-scaling.md"), "w") as f:
        f.write(text)
    with open(os.path.join(build_dir, "bench-scaling.json"), "w") as f:
        json.dump({"machine": m, "rounds": args.rounds, "pictures": pictures,
                   "in_process": {n: {str(c): v for c, v in r.items()} for n, r in scaling.items()},
                   "programs": {f"{n} {d} {t}": v for (n, d, t), v in programs.items()},
                   "delay": delay,
                   "targets": [{"target": t, "measured": v, "met": ok} for t, v, ok in targets]},
                  f, indent=1)
    log(f"results in {os.path.join(build_dir, 'bench-scaling.md')}")
    if args.markdown:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
