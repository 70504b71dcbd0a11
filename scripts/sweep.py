#!/usr/bin/env python3
"""Differential sweep: h265dec against the HEVC reference decoder (HM).

Makes many small streams with x265, kvazaar and HM's own encoder over
combinations of the coding tools that meet at picture, CTB, tile and slice
edges, decodes each with HM's TAppDecoder and with h265dec in both thread
modes (throughput and low delay), and reports every picture whose 8-bit I420
MD5 (tests/fixtures/reference_md5.py's view of HM's output) differs.

    scripts/sweep.py [--count N] [--jobs J] [--threads T] [--seed S] [--out DIR]

Tools: x265 and ffmpeg from the distribution, HM and kvazaar from
scripts/build-reference-tools.sh (build-tools/), h265dec from build/.
At most J encodes/decodes run at once, each h265dec with T cores (J*T cores,
default 3*2). Streams whose pictures differ are kept in DIR/differ/ with the
command lines that made them. Exit status 1 when any picture differs.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import shlex
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import reference_md5  # noqa: E402  (the fixtures' fixed 8-bit I420 view)

PIX_FMT = {("420", 8): "yuv420p", ("422", 8): "yuv422p", ("444", 8): "yuv444p",
           ("400", 8): "gray", ("420", 10): "yuv420p10le", ("422", 10): "yuv422p10le",
           ("444", 10): "yuv444p10le", ("400", 10): "gray10le"}


class Combination:
    """One stream to make: encoder, options, picture format."""

    def __init__(self, encoder, options, width, height, chroma="420", depth=8,
                 pictures=8, source="plain"):
        self.encoder, self.options = encoder, list(options)
        self.width, self.height = width, height
        self.chroma, self.depth = chroma, depth
        self.pictures, self.source = pictures, source

    def key(self):
        return "%s %dx%d %s/%d %s %s" % (self.encoder, self.width, self.height, self.chroma,
                                         self.depth, self.source, " ".join(self.options))

    def name(self):
        return hashlib.md5(self.key().encode()).hexdigest()[:10]


# --- the combinations ---------------------------------------------------------

X265_SIZES = {"420": [(352, 288), (416, 240), (208, 120), (178, 98)],
              "422": [(352, 288), (208, 120), (178, 98)],
              "444": [(352, 288), (208, 120), (177, 99)],
              "400": [(352, 288), (177, 99)]}


def x265_combinations(rng, count):
    """count x265 combinations drawn from the tools' axes (first the CTU-16 core set)."""
    out = []
    # The fixed core: CTU 16 with SAO and deblocking in every chroma format.
    for chroma, depth in (("420", 8), ("420", 10), ("422", 8), ("444", 8), ("400", 8)):
        w, h = X265_SIZES[chroma][0]
        out.append(Combination("x265", ["--preset", "medium", "--no-wpp", "--ctu", "16", "--qp", "30"],
                               w, h, chroma, depth))
    seen = {c.key() for c in out}
    while len(out) < count:
        chroma, depth = rng.choice([("420", 8)] * 4 + [("420", 10)] * 2 +
                                   [("422", 8), ("422", 10), ("444", 8), ("444", 10), ("400", 8)])
        w, h = rng.choice(X265_SIZES[chroma])
        ctu = rng.choice([16, 32, 64])
        o = ["--preset", rng.choice(["ultrafast", "fast", "medium", "slow"]),
             "--ctu", str(ctu), "--min-cu-size", str(rng.choice([c for c in (8, 16, 32) if c <= ctu]))]
        o.append(rng.choice(["--sao", "--no-sao"]))
        o += rng.choice([["--no-deblock"], ["--deblock", "0:0"], ["--deblock", "2:2"],
                         ["--deblock", "-2:-1"], ["--deblock", "-6:6"], ["--deblock", "6:-6"]])
        slices = rng.choice([1, 1, 2, 4])
        o.append("--wpp" if slices > 1 else rng.choice(["--wpp", "--no-wpp"]))  # x265's rule
        o += ["--slices", str(slices)]
        o.append(rng.choice(["--tskip", "--no-tskip"]))
        o += rng.choice([["--amp", "--rect"], ["--no-amp"]])
        o += ["--rdoq-level", str(rng.choice([0, 1, 2]))]
        o += ["--max-tu-size", str(rng.choice([t for t in (4, 8, 16, 32) if t <= ctu]))]
        o += rng.choice([["--bframes", "0"], ["--bframes", "3", "--b-pyramid"],
                         ["--bframes", "4", "--no-b-pyramid"]])
        source = "plain"
        if rng.random() < 0.3:
            o += ["--weightp", "--weightb"]
            source = "fade"
        o += rng.choice([["--qp", str(rng.choice([22, 32, 40]))],
                         ["--crf", "28", "--aq-mode", "2", "--qg-size", str(rng.choice([q for q in (16, 32) if q <= ctu]))]])
        if rng.random() < 0.3:
            o += ["--cbqpoffs", "-3", "--crqpoffs", "2"]
        if rng.random() < 0.15:
            o.append("--cu-lossless")
        if rng.random() < 0.15:
            o.append("--constrained-intra")
        if rng.random() < 0.2:
            o.append(rng.choice(["--no-signhide", "--no-strong-intra-smoothing", "--no-temporal-mvp"]))
        c = Combination("x265", o, w, h, chroma, depth, source=source)
        if c.key() not in seen:
            seen.add(c.key())
            out.append(c)
    return out


def kvazaar_combinations(rng, count):
    """Tiles (uniform and not), slices per tile, WPP rows as dependent slices, lossless."""
    fixed = [
        ["--lossless", "--implicit-rdpcm"],
        ["--lossless", "--implicit-rdpcm", "--tiles", "2x2", "--slices", "tiles"],
        ["--lossless"],
        ["--deblock", "2:2", "--wpp"],
        ["--deblock", "-3:3", "--wpp", "--slices", "wpp"],
        ["--tiles", "3x2", "--no-wpp"],
        ["--tiles-width-split", "256,576", "--tiles-height-split", "64", "--slices", "tiles"],
        ["--tiles", "2x2", "--no-wpp", "--slices", "tiles", "--deblock", "2:2"],
    ]
    out = [Combination("kvazaar", o, 832, 192, pictures=6) for o in fixed]
    seen = {c.key() for c in out}
    while len(out) < count:
        o = ["--preset", rng.choice(["ultrafast", "fast", "medium"])]
        o += rng.choice([["--tiles", "3x2"], ["--tiles", "2x1"], ["--tiles-width-split", "256,576"],
                         ["--tiles-width-split", "320", "--tiles-height-split", "64"], []])
        tiles = "--tiles" in o or "--tiles-width-split" in o
        # Main allows no tiles and WPP together; --slices wpp needs --wpp.
        if tiles:
            o += ["--no-wpp"] + rng.choice([["--slices", "tiles"], []])
        else:
            o += rng.choice([["--wpp", "--slices", "wpp"], ["--wpp"], ["--no-wpp"]])
        o += rng.choice([["--deblock", "0:0"], ["--deblock", "2:2"], ["--deblock", "-2:4"], ["--no-deblock"]])
        o += ["--sao", rng.choice(["full", "edge", "band", "0"])]
        if rng.random() < 0.3:
            o.append("--lossless")
            if rng.random() < 0.6:
                o.append("--implicit-rdpcm")
        else:
            o += ["--qp", str(rng.choice([22, 32, 40]))]
            if rng.random() < 0.3:
                o.append("--transform-skip")
            if rng.random() < 0.3:
                o.append("--signhide")
            if rng.random() < 0.3:
                o += ["--smp", "--amp"]
        o += rng.choice([["--gop", "lp-g4d3t1"], ["--gop", "8"], ["--gop", "0"]])
        c = Combination("kvazaar", o, 832, 192, pictures=6)
        if c.key() not in seen:
            seen.add(c.key())
            out.append(c)
    return out


def hm_combinations():
    """HM's encoder: tiles with loop filtering across their edges on and off, slices and
    dependent slice segments inside tiles, lossless and the range-extension tools."""
    tiles = ["--NumTileColumnsMinus1=2", "--NumTileRowsMinus1=1", "--TileUniformSpacing=0",
             "--TileColumnWidthArray=4,5", "--TileRowHeightArray=1"]
    uniform = ["--NumTileColumnsMinus1=2", "--NumTileRowsMinus1=1", "--TileUniformSpacing=1"]
    main = "encoder_lowdelay_main.cfg"
    ra = "encoder_randomaccess_main.cfg"
    rext = "encoder_lowdelay_main_rext.cfg"
    rows = [
        (main, tiles + ["--LFCrossTileBoundaryFlag=0"], "420"),
        (main, tiles + ["--LFCrossTileBoundaryFlag=1"], "420"),
        (main, uniform + ["--LFCrossTileBoundaryFlag=0", "--SliceMode=3", "--SliceArgument=2"], "420"),
        (main, tiles + ["--LFCrossTileBoundaryFlag=1", "--SliceMode=1", "--SliceArgument=5",
                        "--SliceSegmentMode=1", "--SliceSegmentArgument=2"], "420"),
        (main, tiles + ["--LFCrossTileBoundaryFlag=0", "--LFCrossSliceBoundaryFlag=0",
                        "--SliceMode=1", "--SliceArgument=7"], "420"),
        (main, ["--WaveFrontSynchro=1", "--SliceSegmentMode=1", "--SliceSegmentArgument=13",
                "--LoopFilterOffsetInPPS=0", "--LoopFilterBetaOffset_div2=3",
                "--LoopFilterTcOffset_div2=3"], "420"),
        (ra, tiles + ["--LFCrossTileBoundaryFlag=0", "--LoopFilterOffsetInPPS=0",
                      "--LoopFilterBetaOffset_div2=2", "--LoopFilterTcOffset_div2=-1"], "420"),
        (main, ["--MaxCUWidth=16", "--MaxCUHeight=16", "--MaxPartitionDepth=2", "--QuadtreeTULog2MaxSize=4",
                "--SliceSegmentMode=1", "--SliceSegmentArgument=20"], "420"),
        (main, ["--TransquantBypassEnable=1", "--CUTransquantBypassFlagForce=1", "--CostMode=lossless",
                "--SAO=0", "--LoopFilterDisable=1"], "420"),
        (rext, ["--TransquantBypassEnable=1", "--CUTransquantBypassFlagForce=1", "--CostMode=lossless",
                "--ImplicitResidualDPCM=1", "--ExplicitResidualDPCM=1", "--ResidualRotation=1"], "444"),
        (rext, ["--TransquantBypassEnable=1", "--CUTransquantBypassFlagForce=1", "--CostMode=lossless"],
         "444", 10),
        (rext, ["--TransquantBypassEnable=1", "--CUTransquantBypassFlagForce=1", "--CostMode=lossless",
                "--CrossComponentPrediction=0"], "422"),
        (rext, [], "444", 10),
        (rext, ["--TransformSkip=1", "--TransformSkipLog2MaxSize=3", "--ImplicitResidualDPCM=1",
                "--ExplicitResidualDPCM=1", "--ResidualRotation=1", "--SingleSignificanceMapContext=1",
                "--CrossComponentPrediction=1"], "444"),
        (rext, ["--TransformSkip=1", "--ImplicitResidualDPCM=1", "--ResidualRotation=1",
                "--GolombRiceParameterAdaptation=1"] + tiles + ["--LFCrossTileBoundaryFlag=0"], "422"),
        (main, ["--Profile=none", "--TransformSkip=1", "--TransformSkipLog2MaxSize=4"], "420"),
        (main, ["--Profile=none", "--TransformSkip=1", "--TransformSkipLog2MaxSize=5",
                "--NumTileColumnsMinus1=1", "--TileUniformSpacing=1"], "420"),
        (main, ["--PCMEnabledFlag=1", "--PCMLog2MinSize=3", "--PCMLog2MaxSize=5",
                "--PCMFilterDisableFlag=1"] + tiles, "420"),
    ]
    return [Combination("hm", ["-c", row[0]] + row[1], 832, 192, row[2], row[3] if len(row) > 3 else 8,
                        pictures=4) for row in rows]


# --- running one combination --------------------------------------------------

TIMEOUT = 120  # seconds for one encode or decode (x265 3.5 hangs on a few --slices streams)


def run(cmd, log):
    with open(log, "ab") as f:
        f.write(("$ " + " ".join(shlex.quote(str(c)) for c in cmd) + "\n").encode())
        f.flush()
        try:
            return subprocess.run([str(c) for c in cmd], stdout=f, stderr=f,
                                  timeout=TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            f.write(b"timed out\n")
            return -1


SOURCE_LOCK = threading.Lock()


def make_source(tools, c, work):
    """A raw test-pattern source for c's format (cached per format)."""
    with SOURCE_LOCK:
        return make_source_locked(tools, c, work)


def make_source_locked(tools, c, work):
    path = os.path.join(work, "src_%dx%d_%s_%d_%d_%s.yuv" % (c.width, c.height, c.chroma, c.depth,
                                                           c.pictures, c.source))
    if os.path.exists(path):
        return path
    graph = "testsrc2=size=%dx%d:rate=25" % (c.width, c.height)
    if c.source == "fade":
        graph += ",fade=in:0:%d" % c.pictures
    if c.depth > 8:  # real low-order bits, as the main10 fixture has
        graph += (",format=%s,geq=lum='clip(p(X,Y)+mod(X+2*Y+N,7)-3,0,1023)'" % PIX_FMT[(c.chroma, c.depth)]
                  + ("" if c.chroma == "400" else ":cb='p(X,Y)':cr='p(X,Y)'"))
    tmp = path + ".part"
    subprocess.run([tools["ffmpeg"], "-nostdin", "-v", "error", "-f", "lavfi", "-i", graph,
                    "-frames:v", str(c.pictures), "-pix_fmt", PIX_FMT[(c.chroma, c.depth)],
                    "-f", "rawvideo", "-y", tmp], check=True)
    os.replace(tmp, path)
    return path


def encode(tools, c, src, stream, log):
    size = "%dx%d" % (c.width, c.height)
    if c.encoder == "x265":
        profile = {("420", 8): "main", ("420", 10): "main10", ("422", 8): "main422-10",
                   ("422", 10): "main422-10", ("444", 8): "main444-8", ("444", 10): "main444-10",
                   ("400", 8): None, ("400", 10): None}[(c.chroma, c.depth)]
        cmd = [tools["x265"], "--input", src, "--input-res", size, "--input-csp", "i" + c.chroma,
               "--input-depth", c.depth, "--output-depth", c.depth, "--fps", 25,
               "--frames", c.pictures, "--frame-threads", 1, "--pools", 1, "--no-info",
               "--hash", 1, "--keyint", 250] + (["--profile", profile] if profile else []) + \
            c.options + ["-o", stream]
    elif c.encoder == "kvazaar":
        cmd = [tools["kvazaar"], "-i", src, "--input-res", size, "-n", c.pictures,
               "--threads", 1, "--owf", 0, "--hash", "md5", "--period", 0] + c.options + ["-o", stream]
    else:
        opts = list(c.options)
        cfg = os.path.join(tools["hm-cfg"], opts.pop(1))
        opts.pop(0)
        cmd = [tools["TAppEncoder"], "-c", cfg, "-i", src, "-wdt", c.width, "-hgt", c.height,
               "-fr", 25, "-f", c.pictures, "-q", 32, "--SearchRange=16", "--SEIDecodedPictureHash=1",
               "--InputChromaFormat=" + c.chroma, "--InputBitDepth=%d" % c.depth,
               "--InternalBitDepth=%d" % c.depth,
               "-b", stream, "-o", "/dev/null"] + opts
    return run(cmd, log) == 0


def hm_decode(tools, c, stream, work, log):
    """HM's pictures as MD5 lines in the fixtures' view, and whether HM found every
    picture hash SEI it checked correct."""
    yuv = os.path.join(work, "hm.yuv")
    with open(log, "ab") as f:
        out = subprocess.run([tools["TAppDecoder"], "-b", stream, "-o", yuv, "-d", "0"],
                             stdout=subprocess.PIPE, stderr=f,
                             timeout=TIMEOUT).stdout.decode(errors="replace")
    hashes_ok = "(OK)" in out and "***ERROR***" not in out and "(***ERROR***)" not in out
    if not os.path.exists(yuv):
        return None, False
    return md5_lines(yuv, c), hashes_ok


def md5_lines(yuv, c):
    """reference_md5's lines for a raw file of c's format (HM crops the window itself
    and writes 4:0:0 as luma alone)."""
    args = argparse.Namespace(width=c.width, height=c.height, chroma=c.chroma, depth=c.depth,
                              crop=[0, 0, 0, 0], first_index=0)
    with open(yuv, "rb") as f:
        buf = f.read()
    lut = reference_md5.depth_lut(args.depth)
    return ["%d %dx%d %s" % (n, w, h, hashlib.md5(data).hexdigest())
            for n, (w, h, data) in enumerate(reference_md5.picture_bytes(buf, args, lut))]


def h265dec_decode(tools, stream, threads, low_delay, log):
    cmd = [tools["h265dec"], "decode", stream, "--frame-md5", "--threads", threads,
           "--module", tools["module"]] + (["--low-delay"] if low_delay else [])
    with open(log, "ab") as f:
        f.write(("$ " + " ".join(shlex.quote(str(x)) for x in cmd) + "\n").encode())
        p = subprocess.run([str(x) for x in cmd], stdout=subprocess.PIPE, stderr=f,
                           timeout=TIMEOUT)
    return p.stdout.decode().split("\n")[:-1], p.returncode


def differing(reference, lines):
    """Indices of the pictures that differ or are missing or extra."""
    n = max(len(reference), len(lines))
    return [i for i in range(n) if i >= len(reference) or i >= len(lines) or reference[i] != lines[i]]


def sweep_one(tools, c, work_root, threads):
    try:
        return sweep_one_unguarded(tools, c, work_root, threads)
    except (Exception, SystemExit) as e:  # reference_md5 exits on a bad file size
        return ({"name": c.name(), "encoder": c.encoder, "combination": c.key(), "pictures": 0,
                 "error": "%s: %s" % (type(e).__name__, e)}, None)


def sweep_one_unguarded(tools, c, work_root, threads):
    work = tempfile.mkdtemp(prefix=c.name() + ".", dir=work_root)
    log = os.path.join(work, "log.txt")
    result = {"name": c.name(), "encoder": c.encoder, "combination": c.key(), "pictures": 0}
    src = make_source(tools, c, work_root)
    stream = os.path.join(work, "stream.hevc")
    if not encode(tools, c, src, stream, log):
        result["error"] = "encoder failed"
        return result, work
    reference, hashes_ok = hm_decode(tools, c, stream, work, log)
    if reference is None:
        result["error"] = "HM did not decode"
        return result, work
    result["pictures"] = len(reference)
    result["hm_hashes_ok"] = hashes_ok
    for mode, low_delay in (("throughput", False), ("low_delay", True)):
        lines, rc = h265dec_decode(tools, stream, threads, low_delay, log)
        result[mode] = differing(reference, lines)
        result[mode + "_exit"] = rc
    os.remove(os.path.join(work, "hm.yuv"))
    return result, work


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--count", type=int, default=300, help="x265 combinations (default 300)")
    p.add_argument("--kvazaar", type=int, default=40, help="kvazaar combinations (default 40)")
    p.add_argument("--no-hm-encoder", action="store_true", help="skip HM's encoder combinations")
    p.add_argument("--jobs", type=int, default=3, help="combinations at once (default 3)")
    p.add_argument("--threads", type=int, default=2, help="h265dec cores (default 2)")
    p.add_argument("--seed", type=int, default=16)
    p.add_argument("--out", default=os.path.join(ROOT, "build-sweep"))
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="h265dec build folder")
    p.add_argument("--tools", default=os.path.join(ROOT, "build-tools"), help="HM/kvazaar cache")
    args = p.parse_args()

    tools = {"x265": "x265", "ffmpeg": "ffmpeg",
             "TAppDecoder": os.path.join(args.tools, "bin", "TAppDecoder"),
             "TAppEncoder": os.path.join(args.tools, "bin", "TAppEncoder"),
             "kvazaar": os.path.join(args.tools, "bin", "kvazaar"),
             "hm-cfg": os.path.join(args.tools, "hm-cfg"),
             "h265dec": os.path.join(args.build, "tools", "h265dec", "h265dec"),
             "module": os.path.join(args.build, "src", "codec", "libh265dec.so")}
    for name in ("TAppDecoder", "TAppEncoder", "kvazaar", "h265dec", "module"):
        if not os.path.exists(tools[name]):
            sys.exit("missing %s (%s): run scripts/build-reference-tools.sh and build h265dec"
                     % (name, tools[name]))

    rng = random.Random(args.seed)
    combos = x265_combinations(rng, args.count) + kvazaar_combinations(rng, args.kvazaar)
    if not args.no_hm_encoder:
        combos += hm_combinations()
    os.makedirs(os.path.join(args.out, "differ"), exist_ok=True)
    work_root = os.path.join(args.out, "work")
    os.makedirs(work_root, exist_ok=True)

    results = []
    t0 = time.time()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(sweep_one, tools, c, work_root, args.threads) for c in combos]
        for n, f in enumerate(concurrent.futures.as_completed(futures), 1):
            r, work = f.result()
            results.append(r)
            bad = r.get("error") or r.get("throughput") or r.get("low_delay")
            if bad:
                print("[%d/%d] %s: %s" % (n, len(combos), r["name"], json.dumps(r)), flush=True)
            elif n % 25 == 0:
                print("[%d/%d] ... %.0f s" % (n, len(combos), time.time() - t0), flush=True)
            if work and bad:
                keep = os.path.join(args.out, "differ", r["name"])
                subprocess.run(["rm", "-rf", keep])
                os.rename(work, keep)
            elif work:
                subprocess.run(["rm", "-rf", work])
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(sorted(results, key=lambda r: r["combination"]), f, indent=1)

    print_table(results)
    return 1 if any(r.get("throughput") or r.get("low_delay") or r.get("error") for r in results) else 0


def print_table(results):
    print("\n| encoder | combinations | pictures | HM hash check failed | differing (throughput) "
          "| differing (low delay) | failed to make |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for enc in ("x265", "kvazaar", "hm", None):
        rs = [r for r in results if enc is None or r["encoder"] == enc]
        if not rs:
            continue
        print("| %s | %d | %d | %d | %d pictures in %d streams | %d pictures in %d streams | %d |" % (
            enc or "all", len(rs), sum(r["pictures"] for r in rs),
            sum(1 for r in rs if "error" not in r and not r.get("hm_hashes_ok")),
            sum(len(r.get("throughput", [])) for r in rs), sum(1 for r in rs if r.get("throughput")),
            sum(len(r.get("low_delay", [])) for r in rs), sum(1 for r in rs if r.get("low_delay")),
            sum(1 for r in rs if "error" in r)))


if __name__ == "__main__":
    sys.exit(main())
