#!/usr/bin/env python3
"""Stream structures against HM, in every thread mode of the command-line host.

Makes streams the way encoders for streaming and broadcast make them (periodic
closed and open GOPs, 0-8 B pictures, pyramids, repeated headers, AUDs, HRD and
other SEI, slices, WPP on and off, CTU sizes, tiles, HM's random-access, low-delay
and intra configurations, 10-bit), and built from them: long streams,
concatenations across sizes and bit depths, streams that start at a CRA, EOS and
EOB NAL units, suffix SEI after every slice. Each is decoded by HM's TAppDecoder
(the reference: one MD5 line per picture in tests/fixtures/reference_md5.py's
8-bit I420 view, a concatenation part by part) and by h265dec --frame-md5 in
every thread mode; a picture missing, extra or different is a fault.

    scripts/gop_sweep.py --tools DIR [--build BUILD] [--jobs J] [--out DIR] [--only NAME]

DIR holds bin/TAppDecoder, bin/TAppEncoder, bin/kvazaar and hm-cfg/
(scripts/build-reference-tools.sh). Exit status 1 when any picture differs.
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import annexb  # noqa: E402
import reference_md5  # noqa: E402

MODES = [("t1", ["--threads", "1"]), ("ld4", ["--low-delay", "--threads", "4"]),
         ("t2", ["--threads", "2"]), ("t4", ["--threads", "4"]), ("t8", ["--threads", "8"])]


class Stream:
    """An encoded stream: encoder, options, format, pictures."""

    def __init__(self, name, encoder, options, width=208, height=120, depth=8, pictures=30,
                 source="testsrc2"):
        self.name, self.encoder, self.options = name, encoder, list(options)
        self.width, self.height, self.depth = width, height, depth
        self.pictures, self.source = pictures, source


X = "x265"
K = "kvazaar"
H = "hm"

STREAMS = [
    Stream("x_gop10_b3", X, ["--keyint", "10", "--min-keyint", "10", "--no-open-gop", "--bframes", "3"]),
    Stream("x_gop6_b3_pyr", X, ["--keyint", "6", "--min-keyint", "6", "--no-scenecut", "--no-open-gop",
                                "--bframes", "3", "--b-pyramid"], pictures=40),
    Stream("x_gop4_b3_pyr_64", X, ["--keyint", "4", "--min-keyint", "4", "--no-open-gop", "--bframes", "3",
                                   "--b-pyramid"], 64, 64, pictures=60),
    Stream("x_gop8_b8_pyr_open", X, ["--keyint", "8", "--min-keyint", "8", "--open-gop", "--bframes", "8",
                                     "--b-pyramid", "--no-scenecut"], pictures=50),
    Stream("x_gop16_b7_open", X, ["--keyint", "16", "--min-keyint", "16", "--open-gop", "--bframes", "7",
                                  "--b-adapt", "0", "--no-scenecut"], pictures=64),
    Stream("x_rep_aud_hrd", X, ["--keyint", "12", "--min-keyint", "12", "--no-open-gop", "--bframes", "4",
                                "--repeat-headers", "--aud", "--hrd", "--vbv-bufsize", "800",
                                "--vbv-maxrate", "400", "--bitrate", "300"], pictures=48),
    Stream("x_rep_gop6_b2", X, ["--repeat-headers", "--keyint", "6", "--min-keyint", "6", "--bframes", "2",
                                "--no-open-gop"], pictures=20),
    # x265 3.5 hangs or crashes with --slices and --no-wpp: HM's slices below have no WPP.
    Stream("x_slices4_wpp_ctu16", X, ["--slices", "4", "--wpp", "--ctu", "16", "--keyint", "15",
                                        "--bframes", "2", "--no-open-gop"], 320, 180, pictures=30),
    Stream("x_wpp_ctu32_rect_amp", X, ["--wpp", "--ctu", "32", "--rect", "--amp", "--no-sao",
                                       "--deblock", "-2:-2", "--keyint", "20", "--bframes", "5"],
           320, 180, pictures=40),
    Stream("x_ctu64_b0_ref4", X, ["--ctu", "64", "--bframes", "0", "--ref", "4", "--keyint", "25",
                                  "--no-open-gop"], 320, 180, pictures=50),
    Stream("x_intra_only", X, ["--keyint", "1", "--bframes", "0"], 208, 120, pictures=20),
    Stream("x_radl2", X, ["--keyint", "8", "--min-keyint", "8", "--no-open-gop", "--bframes", "3",
                          "--radl", "2"], pictures=40),
    # x265 3.5 hangs with --no-deblock at 178x98.
    Stream("x_deblock_off_sao", X, ["--no-deblock", "--sao", "--keyint", "9", "--bframes", "2",
                                    "--no-open-gop"], 320, 180, pictures=27),
    Stream("x_deblock66_odd", X, ["--deblock=6:6", "--sao", "--keyint", "9", "--bframes", "2",
                                  "--no-open-gop"], 178, 98, pictures=27),
    Stream("x_scenecut_fade", X, ["--keyint", "50", "--min-keyint", "5", "--bframes", "6",
                                  "--b-adapt", "2", "--ctu", "64"], 320, 180, pictures=60, source="fade"),
    Stream("x_main10_b5", X, ["--keyint", "20", "--min-keyint", "20", "--bframes", "5", "--no-open-gop",
                              "--profile", "main10"], 208, 120, depth=10, pictures=40),
    Stream("x_main10_open_rep", X, ["--keyint", "10", "--open-gop", "--bframes", "4", "--repeat-headers",
                                    "--aud", "--profile", "main10"], 320, 180, depth=10, pictures=40),
    Stream("x_long_idr24", X, ["--keyint", "24", "--min-keyint", "24", "--no-open-gop", "--bframes", "3",
                               "--repeat-headers", "--no-scenecut"], 160, 96, pictures=480),
    Stream("x_long_open_cra32", X, ["--keyint", "32", "--min-keyint", "32", "--open-gop", "--bframes", "4",
                                    "--b-pyramid", "--no-scenecut"], 160, 96, pictures=320),
    Stream("k_gop8", K, ["--gop", "8", "--period", "16", "-q", "30"], 208, 120, pictures=48),
    # Tiles at least 256 luma samples wide, as the profiles require. Not with
    # --wpp: kvazaar 2.3 then sets both flags, which only the High Throughput
    # 4:4:4 16 Intra profile allows, and libavcodec decodes that wrongly.
    Stream("k_tiles", K, ["--tiles", "2x2", "--no-wpp", "--period", "8", "--gop", "lp-g4d3t1"],
           576, 256, pictures=24),
    Stream("k_slices_lp", K, ["--slices", "tiles", "--tiles", "3x2", "--no-wpp", "--period", "10", "--gop", "0",
                              "--ref", "3"], 832, 256, pictures=20),
    Stream("k_intra_period1", K, ["--period", "1", "--gop", "0"], 208, 120, pictures=12),
    Stream("h_ra", H, ["encoder_randomaccess_main.cfg"], 208, 120, pictures=33),
    Stream("h_ra_idr", H, ["encoder_randomaccess_main.cfg", "--DecodingRefreshType=2", "--IntraPeriod=32"],
           208, 120, pictures=72),
    Stream("h_ldb_slices", H, ["encoder_lowdelay_main.cfg", "--IntraPeriod=16", "--SliceMode=1",
                               "--SliceArgument=7"], 320, 192, pictures=24),
    Stream("h_ra_wpp_slices", H, ["encoder_randomaccess_main.cfg", "--WaveFrontSynchro=1", "--SliceMode=1",
                                  "--SliceArgument=13"], 320, 192, pictures=24),
    Stream("h_ldb", H, ["encoder_lowdelay_main.cfg", "--IntraPeriod=16"], 208, 120, pictures=40),
    Stream("h_ldp", H, ["encoder_lowdelay_P_main.cfg"], 208, 120, pictures=24),
    Stream("h_intra", H, ["encoder_intra_main.cfg"], 208, 120, pictures=10),
    Stream("h_ra10", H, ["encoder_randomaccess_main10.cfg", "--IntraPeriod=16"], 208, 120, depth=10, pictures=33),
]

# Concatenations: parts by name; the reference is the parts' references in turn.
CONCATS = [
    ("c_sizes", ["x_gop10_b3", "x_slices4_wpp_ctu16", "x_gop10_b3", "x_deblock66_odd", "x_deblock_off_sao"]),
    ("c_depths", ["x_gop10_b3", "x_main10_b5", "h_ra", "h_ra10", "x_gop6_b3_pyr"]),
    ("c_open_closed", ["x_gop8_b8_pyr_open", "x_gop8_b8_pyr_open", "k_gop8", "h_ra_idr"]),
    ("c_same_x3", ["x_rep_aud_hrd", "x_rep_aud_hrd", "x_rep_aud_hrd"]),
]


def run(cmd, log, **kw):
    with open(log, "ab") as f:
        f.write(("$ " + " ".join(shlex.quote(str(c)) for c in cmd) + "\n").encode())
        f.flush()
        return subprocess.run([str(c) for c in cmd], stderr=f, timeout=600, **kw)


def make_source(s, work, log):
    pix = "yuv420p" if s.depth == 8 else "yuv420p10le"
    path = os.path.join(work, "src_%s.yuv" % s.name)
    graph = "testsrc2=size=%dx%d:rate=25" % (s.width, s.height)
    if s.source == "fade":
        graph += ",fade=in:0:12,fade=out:24:8,fade=in:40:6"
    if s.depth > 8:
        graph += ",format=%s,geq=lum='clip(p(X,Y)+mod(X+2*Y+N,7)-3,0,1023)':cb='p(X,Y)':cr='p(X,Y)'" % pix
    run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", graph, "-frames:v", s.pictures,
         "-pix_fmt", pix, "-f", "rawvideo", "-y", path], log, check=True)
    return path


def encode(tools, s, work, log):
    src = make_source(s, work, log)
    out = os.path.join(work, s.name + ".hevc")
    size = "%dx%d" % (s.width, s.height)
    if s.encoder == X:
        cmd = ["x265", "--input", src, "--input-res", size, "--input-depth", s.depth,
               "--output-depth", s.depth, "--fps", 25, "--frames", s.pictures, "--frame-threads", 1,
               "--pools", 1, "--no-info", "--hash", 1, "--log-level", "error"] + s.options + ["-o", out]
    elif s.encoder == K:
        cmd = [tools + "/bin/kvazaar", "-i", src, "--input-res", size, "-n", s.pictures, "--threads", 1,
               "--owf", 0, "--hash", "md5"] + s.options + ["-o", out]
    else:
        cfg = os.path.join(tools, "hm-cfg", s.options[0])
        cmd = [tools + "/bin/TAppEncoder", "-c", cfg, "-i", src, "-wdt", s.width, "-hgt", s.height,
               "-fr", 25, "-f", s.pictures, "-q", 32, "--SearchRange=16", "--SEIDecodedPictureHash=1",
               "--InputBitDepth=%d" % s.depth, "--InternalBitDepth=%d" % s.depth,
               "-b", out, "-o", "/dev/null"] + s.options[1:]
    run(cmd, log, stdout=subprocess.DEVNULL, check=True)
    os.remove(src)
    return out


def hm_lines(tools, stream, width, height, depth, work, log):
    yuv = stream + ".hm.yuv"
    # HM's exit status is 1 when a picture differs from the encoder's hash SEI: x265
    # 3.5 writes such hashes on some small pyramid streams, where HM and libavcodec agree.
    run([tools + "/bin/TAppDecoder", "-b", stream, "-o", yuv, "-d", "0"], log, stdout=subprocess.DEVNULL)
    args = argparse.Namespace(width=width, height=height, chroma="420", depth=depth,
                              crop=[0, 0, 0, 0], first_index=0)
    with open(yuv, "rb") as f:
        buf = f.read()
    os.remove(yuv)
    lut = reference_md5.depth_lut(depth)
    return ["%dx%d %s" % (w, h, hashlib.md5(d).hexdigest())
            for w, h, d in reference_md5.picture_bytes(buf, args, lut)]


def h265dec_lines(build, stream, mode, log):
    p = run([build + "/tools/h265dec/h265dec", stream, "--frame-md5", "-q"] + mode, log,
            stdout=subprocess.PIPE)
    return [l.split(" ", 1)[1] for l in p.stdout.decode().splitlines()], p.returncode


# --- streams built from others ----------------------------------------------

def au_starts(data):
    """Byte offsets where each access unit begins."""
    offsets, pos = [], 0
    for au in annexb.access_units(data):
        pos = data.index(au, pos)
        offsets.append(pos)
        pos += len(au)
    return offsets


def au_types(data):
    """The VCL nal_unit_type of each access unit."""
    out = []
    for au in annexb.access_units(data):
        vcl = [u.type for u in annexb.nal_units(au) if u.type is not None and u.type < 32]
        out.append(vcl[0] if vcl else None)
    return out


def start_at_second_cra(data):
    """The stream from its second CRA on, the first unit's parameter sets put before it."""
    aus = annexb.access_units(data)
    types = au_types(data)
    cras = [i for i, t in enumerate(types) if t == 21]
    if len(cras) < 2:
        return None
    head = b"".join(data[u.begin:u.end] for u in annexb.nal_units(aus[0]) if u.type in (32, 33, 34))
    first = aus[cras[1]]
    if any(u.type == 33 for u in annexb.nal_units(first)):
        head = b""
    return head + b"".join(aus[cras[1]:])


def eos_before_irap(data, eob=True):
    """An EOS NAL unit closing the unit before every IRAP but the first, an EOB at the end."""
    aus = annexb.access_units(data)
    types = au_types(data)
    out = []
    for i, au in enumerate(aus):
        if i > 0 and types[i] is not None and 16 <= types[i] <= 21:
            out.append(b"\x00\x00\x01\x48\x01")
        out.append(au)
    if eob:
        out.append(b"\x00\x00\x01\x4a\x01")
    return b"".join(out)


def suffix_sei_everywhere(data):
    """A user-data-unregistered suffix SEI after every slice, a prefix one before every
    unit's first slice."""
    uuid = bytes(range(16))

    def sei(t, text):
        payload = uuid + text
        body = bytes([5, len(payload)]) + payload + b"\x80"
        return b"\x00\x00\x01" + bytes([t << 1, 1]) + annexb.escape(body)

    out = []
    for n, au in enumerate(annexb.access_units(data)):
        units = annexb.nal_units(au)
        for u in units:
            if u.first_slice:
                out.append(sei(39, b"prefix %d" % n))
            out.append(b"\x00\x00\x01" + au[u.payload:u.end])
            if u.type is not None and u.type < 32:
                out.append(sei(40, b"suffix %d" % n))
    return b"".join(out)


def bare_lines(build, path, log):
    p = run([build + "/tests/differential/h265dec_bare_decode", path], log, stdout=subprocess.PIPE)
    return [l.split(" ", 1)[1] for l in p.stdout.decode().splitlines()]


def reference_of_modified(tools, build, path, s, suffix, work, log):
    """HM's pictures; after an EOS the bare loop's, since HM decodes nothing after the
    EOS that comes before a CRA (libavcodec, like the standard, drops the pictures not
    yet output at that CRA and its RASL pictures, and decodes the CRA)."""
    if suffix == "eos":
        return bare_lines(build, path, log)
    return hm_lines(tools, path, s.width, s.height, s.depth, work, log)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tools", required=True)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--out", default="gop-sweep")
    p.add_argument("--only", default=None, help="a comma-separated list of stream names")
    args = p.parse_args()
    work = os.path.abspath(args.out)
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "log.txt")
    only = set(args.only.split(",")) if args.only else None

    streams = {s.name: s for s in STREAMS}
    needed = set(streams) if only is None else \
        only | {part for name, parts in CONCATS if name in only for part in parts}
    paths, refs = {}, {}

    def make(name):
        try:
            return make_unguarded(name)
        except Exception as e:  # noqa: BLE001 (one stream's failure is reported, the rest go on)
            print("%s: %s" % (name, e), flush=True)
            return name, None, None

    def make_unguarded(name):
        s = streams[name]
        path = encode(args.tools, s, work, log)
        return name, path, hm_lines(args.tools, path, s.width, s.height, s.depth, work, log)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, path, ref in pool.map(make, sorted(n for n in needed if n in streams)):
            if path is not None:
                paths[name], refs[name] = path, ref

    cases = []  # (name, path, reference)
    for name in sorted(paths):
        if only is None or name in only:
            cases.append((name, paths[name], refs[name]))
    for name, parts in CONCATS:
        if only is not None and name not in only:
            continue
        path = os.path.join(work, name + ".hevc")
        if any(part not in paths for part in parts):
            continue
        with open(path, "wb") as f:
            for part in parts:
                with open(paths[part], "rb") as g:
                    f.write(g.read())
        cases.append((name, path, sum((refs[part] for part in parts), [])))
    for base in ("x_gop8_b8_pyr_open", "x_gop16_b7_open", "x_main10_open_rep", "x_long_open_cra32", "h_ra"):
        if base not in paths:
            continue
        s = streams[base]
        with open(paths[base], "rb") as f:
            data = f.read()
        for suffix, make_variant in (("cra_start", start_at_second_cra), ("eos", eos_before_irap),
                                     ("sei", suffix_sei_everywhere)):
            variant = make_variant(data)
            if variant is None:
                continue
            path = os.path.join(work, "%s.%s.hevc" % (base, suffix))
            with open(path, "wb") as f:
                f.write(variant)
            cases.append((base + "." + suffix, path,
                          reference_of_modified(args.tools, args.build, path, s, suffix, work, log)))

    def check(case):
        name, path, ref = case
        with open(path + ".ref", "w") as f:
            f.write("".join(l + "\n" for l in ref))
        row = [name, len(ref)]
        bad = False
        for mode_name, mode in MODES:
            lines, rc = h265dec_lines(args.build, path, mode, log)
            wrong = sum(1 for a, b in zip(ref, lines) if a != b) + abs(len(ref) - len(lines))
            row.append("%d/%d%s%s" % (len(lines), len(ref), "" if wrong == 0 else " %d wrong" % wrong,
                                      "" if rc == 0 else " rc%d" % rc))
            bad |= wrong != 0 or rc != 0
        return row, bad

    failed = 0
    total = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for row, bad in pool.map(check, cases):
            total += row[1]
            failed += bad
            print("%-34s %5d  %s%s" % (row[0], row[1], "  ".join(row[2:]), "  <-- FAULT" if bad else ""),
                  flush=True)
    print("%d streams, %d pictures each in %d modes, %d with faults" % (len(cases), total, len(MODES), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
