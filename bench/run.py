#!/usr/bin/env python3
"""Benchmarks h265dec against ffmpeg and libde265 on the same streams, in one run.

    bench/run.py [--build-dir DIR] [--rounds N] [--markdown] [--no-build] [--streams A,B]

Builds the module, the host and the in-process benchmark (into DIR, default
build-bench), makes the streams with x265 and ffmpeg (cached in DIR/bench-streams),
checks that every decoder gives the same pictures, then times the decoders
interleaved over several rounds and writes DIR/bench-results.md and .json.
--markdown also prints the block that docs/performance.md holds. --streams runs
only the streams named (the in-process part then runs only where its streams
are among them).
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
    ("1080p-noise", "1920x1080", [], "noise=alls=20:allf=t+u",
     "testsrc2 with film-like noise, wavefront parallelism"),
    ("720p-wpp", "1280x720", [], None, "testsrc2, wavefront parallelism (many-objects case)"),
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


def google_benchmark(decoders, args, rounds):
    cmd = [decoders.bench, *args, f"--benchmark_repetitions={rounds}",
           "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         check=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b["run_type"] == "iteration":
            runs.setdefault(b["run_name"], []).append(b)
    return Repetitions(runs)


def delays(decoders, stream):
    out = subprocess.run([decoders.bench, "--delay", f"--stream={stream}"], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def in_process(decoders, paths, rounds, many):
    """The Google Benchmark part: Decode against bare libavcodec, the copies, several objects."""
    log("in-process benchmarks")
    inproc = {"decode": {}}
    for name, size, *_ in STREAMS:
        if not size.startswith("1920"):
            continue
        reps = google_benchmark(decoders, [f"--stream={paths[name]}", "--units=120",
                                           "--benchmark_filter=Decode"], rounds)
        result = {}
        for key, suffix in (("1/0", "cores:1/mode:0"), ("4/0", "cores:4/mode:0"),
                            ("4/1", "cores:4/mode:1")):
            # (median, best) of each side
            result[key] = (reps.rate(f"BM_ModuleDecode/{suffix}/real_time"),
                           reps.rate(f"BM_LibavcodecDecode/{suffix}/real_time"))
        inproc["decode"][name] = result
    reps = google_benchmark(decoders, ["--benchmark_filter=Copy|Memcpy|Convert"], rounds)
    inproc["copy"] = {
        "copy": reps.time("BM_CopyPictureToFrameBuffer"),
        "memcpy": reps.time("BM_MemcpyPicture"),
        "convert": reps.time("BM_ConvertToI420"),
    }
    reps = google_benchmark(decoders, [f"--many-stream={paths[many]}", "--units=120",
                                       "--benchmark_filter=Objects"], rounds)
    inproc["objects"] = {n: reps.rate(f"BM_Objects/real_time/threads:{n}") for n in (1, 2, 4)}
    inproc["objects_stream"] = many
    return inproc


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


def ratio_text(ours, peer):
    """Median ratio, and the range of the per-round ratios (runs of a round are neighbours)."""
    per_round = [p / o for o, p in zip(ours["seconds"], peer["seconds"])]
    return (f"{ours['fps'] / peer['fps']:.2f}x "
            f"({min(per_round):.2f}-{max(per_round):.2f})")


def report(m, rounds, streams, timing, inproc, delay):
    lines = []
    add = lines.append
    add(f"Machine: {m['processor']}, {m['cores']} cores; {m['date']}; load average "
        f"{m['load_before']:.1f} before the run, {m['load_after']:.1f} after (other work shares "
        f"the machine when it is above 0). {rounds} rounds.  ")
    add(f"Peers: {m['ffmpeg']} ({m['libavcodec']}), {m['libde265']}. Streams made by "
        f"{m['x265']}: {PICTURES} pictures each (but "
        f"{', '.join(f'{n}: {p}' for n, p in STREAM_PICTURES.items())}), `{' '.join(X265_COMMON)}`.")
    add("")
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
    if not inproc:
        targets = own_thread_targets(streams, timing)
        add_targets(add, targets)
        return "\n".join(lines) + "\n", targets
    add("### In process (Google Benchmark)")
    add("")
    add("Median of the repetitions, the best repetition in parentheses.")
    add("")
    add("| measure | h265dec | reference | h265dec's extra time |")
    add("|---|---|---|---|")
    for name, r in inproc["decode"].items():
        for key, label in (("1/0", "1 core"), ("4/0", "4 cores, low-delay"),
                           ("4/1", "4 cores, throughput")):
            (ours, ours_best), (bare, bare_best) = r[key]
            add(f"| {name}: `Decode`, {label}, against bare libavcodec send/receive | "
                f"{ours:.1f} ({ours_best:.1f}) pictures/s | {bare:.1f} ({bare_best:.1f}) "
                f"pictures/s | {(bare / ours - 1) * 100:+.1f} % "
                f"({(bare_best / ours_best - 1) * 100:+.1f} %) |")
    c = inproc["copy"]
    add(f"| `CopyPictureToFrameBuffer`, 1920x1080, against one memcpy of the picture | "
        f"{c['copy'][0]:.0f} ({c['copy'][1]:.0f}) us | {c['memcpy'][0]:.0f} "
        f"({c['memcpy'][1]:.0f}) us | {(c['copy'][0] / c['memcpy'][0] - 1) * 100:+.0f} % |")
    add(f"| the engine's copy out of libavcodec's picture, 1920x1080, against the same | "
        f"{c['convert'][0]:.0f} ({c['convert'][1]:.0f}) us | {c['memcpy'][0]:.0f} "
        f"({c['memcpy'][1]:.0f}) us | {(c['convert'][0] / c['memcpy'][0] - 1) * 100:+.0f} % |")
    o = inproc["objects"]
    add("")
    add(f"| objects, each on its own thread, one core each ({inproc['objects_stream']}) | "
        "pictures/s, all together | against one object |")
    add("|---|---|---|")
    for n in (1, 2, 4):
        add(f"| {n} | {o[n][0]:.1f} ({o[n][1]:.1f}) | {o[n][0] / o[1][0]:.2f}x |")
    add("")

    # Targets, on the medians.
    targets = []

    def lowest(values):
        name, value = min(values, key=lambda x: x[1])
        return value, f"{value:.2f}x (lowest: {name})"

    one = [(s[0], timing[s[0]][1]["h265dec"]["fps"] / timing[s[0]][1]["ffmpeg"]["fps"])
           for s in streams]
    value, text = lowest(one)
    targets.append(("1 thread: h265dec >= 1.00x ffmpeg", text, value >= 1.0))
    overhead = [(name, (r["1/0"][1][0] / r["1/0"][0][0] - 1) * 100)
                for name, r in inproc["decode"].items()]
    name, worst = max(overhead, key=lambda x: x[1])
    targets.append(("in-process `Decode` overhead over bare libavcodec, 1 core <= 3 %",
                    f"{worst:+.1f} % (highest: {name})", worst <= 3.0))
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
    scaling = o[4][0] / o[1][0]
    targets.append(("4 objects on 4 threads >= 3.5x one object", f"{scaling:.2f}x",
                    scaling >= 3.5))
    worst = max(timing[s[0]][n]["h265dec"]["rss"] - timing[s[0]][n]["ffmpeg"]["rss"]
                for s in streams for n in threads_of(s[0]))
    targets.append((f"peak resident memory <= ffmpeg's + {TARGET_RSS_SLACK_MB} MB",
                    f"{worst:+.0f} MB (closest case)", worst <= TARGET_RSS_SLACK_MB))
    targets += own_thread_targets(streams, timing)
    add_targets(add, targets)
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


def add_targets(add, targets):
    add("### Targets")
    add("")
    add("| target | measured | |")
    add("|---|---|---|")
    for what, value, ok in targets:
        add(f"| {what} | {value} | {verdict(ok)} |")


# --- Main ------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--markdown", action="store_true",
                        help="print the block for docs/performance.md")
    parser.add_argument("--no-build", action="store_true", help="use the build folder as it is")
    parser.add_argument("--streams", help="only these streams (names, comma-separated)")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    streams = STREAMS
    if args.streams:
        wanted = args.streams.split(",")
        streams = [s for s in STREAMS if s[0] in wanted]
        if len(streams) != len(wanted):
            sys.exit(f"bench: --streams names one of {', '.join(s[0] for s in STREAMS)}")

    load_before = os.getloadavg()[0]
    if not args.no_build:
        log("building")
        build(build_dir)
    decoders = Decoders(build_dir)
    cache = os.path.join(build_dir, "bench-streams")
    os.makedirs(cache, exist_ok=True)

    paths = {}
    for name, size, opts, noise, _ in streams:
        paths[name] = make_stream(cache, name, size, opts, noise)
    sizes = {name: tuple(map(int, size.split("x"))) for name, size, *_ in streams}

    log("checking that the decoders agree")
    pictures = {name: check_pictures(decoders, paths[name], *sizes[name]) for name in paths}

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
                seconds, rss = timed(decoders.command(dec, paths[name], n))
                samples.setdefault((name, n, dec), []).append((seconds, rss))
    timing = {}
    for (name, n, dec), runs in samples.items():
        timing.setdefault(name, {}).setdefault(n, {})[dec] = {
            "fps": pictures[name] / median([s for s, _ in runs]),
            "rss": max(rss for _, rss in runs),
            "seconds": [s for s, _ in runs],
        }

    log("delay")
    delay = {name: delays(decoders, paths[name]) for name in paths}

    inproc = {} if args.streams else in_process(decoders, paths, args.rounds, "720p-wpp")

    m = machine()
    m["load_before"] = load_before
    m["load_after"] = os.getloadavg()[0]
    text, targets = report(m, args.rounds, streams, timing, inproc, delay)
    with open(os.path.join(build_dir, "bench-results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(build_dir, "bench-results.json"), "w") as f:
        json.dump({"machine": m, "rounds": args.rounds, "pictures": pictures,
                   "timing": {k: {str(n): v for n, v in t.items()} for k, t in timing.items()},
                   "delay": delay, "in_process": {k: (v if k != "objects" else
                                                      {str(n): x for n, x in v.items()})
                                                  for k, v in inproc.items()},
                   "targets": [{"target": t, "measured": v, "met": ok} for t, v, ok in targets]},
                  f, indent=1)
    log(f"results in {os.path.join(build_dir, 'bench-results.md')}")
    if args.markdown:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
