#!/usr/bin/env python3
"""Cut-and-flip sweep: how many damaged pictures the module flags.

Every slice NAL unit of one stream is cut short at several points (the rest
of the stream kept), and has one bit flipped at several points of its first
bytes (the slice header) and of the rest (no zero byte made, so no start
code forms). Each variant is decoded by the module through
the command-line host's session (h265dec_damage_report), and each picture is
held against the clean stream's picture of the same access unit: a picture
that differs is damaged, and it is flagged when PictureInfo.damaged is
nonzero (1 damage in itself, 2 by reference). A unit of the clean stream
that gives no picture is lost.

    scripts/damage_sweep.py --report BUILD/tests/differential/h265dec_damage_report \\
        --module BUILD/src/codec/libh265dec.so [--stream tests/fixtures/bpyramid40.hevc] \\
        [--points 8] [--threads 1] [--low-delay] [--jobs 8]

Prints one line of counts: variants (and those with a silent damaged
picture), damaged pictures flagged / silent, of the flagged how many by
reference, intact pictures flagged (by reference: predicted from a damaged
part they do not show), units lost and how many of those in a run whose error
word stayed empty. Run it with the modules of two builds to compare them.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'fixtures'))
import annexb  # noqa: E402


def variants(data, points):
    """(name, bytes) of every cut and every flip."""
    out = []
    for n, u in enumerate(annexb.nal_units(data)):
        if u.type is None or u.type >= 32 or u.end - u.payload < 8:
            continue
        body = u.end - u.payload
        for k in range(1, points + 1):
            at = u.payload + 3 + (body - 3) * k // (points + 1)
            out.append(('cut nal %d at %d' % (n, at - u.payload), data[:at] + data[u.end:]))
        # The slice header's first bytes, then spread over the slice data.
        flips = [u.payload + 2 + k for k in range(min(points, body - 2))]
        flips += [u.payload + 3 + (body - 3) * (2 * k + 1) // (2 * points) for k in range(points)]
        for k, at in enumerate(flips):
            bit = 1 << (k % 8)
            while data[at] ^ bit == 0:
                bit = bit << 1 if bit < 0x80 else 1
            flipped = bytearray(data)
            flipped[at] ^= bit
            out.append(('flip nal %d byte %d bit %d' % (n, at - u.payload, bit), bytes(flipped)))
    return out


def decode(args, data):
    """{unit: (damaged, md5)} of the pictures, the error word."""
    with tempfile.NamedTemporaryFile(suffix='.hevc') as f:
        f.write(data)
        f.flush()
        command = [args.report, f.name, '--module', args.module, '--threads', str(args.threads)]
        if args.low_delay:
            command.append('--low-delay')
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             timeout=120)
    pictures, flags = {}, 0
    for line in run.stdout.splitlines():
        if line.startswith('# flags'):
            flags = int(line.split()[2], 16)
            continue
        if line.startswith('#'):
            continue
        unit, damaged, md5 = line.split()
        pictures[int(unit)] = (int(damaged), md5)
    return pictures, flags


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('--report', required=True)
    p.add_argument('--module', required=True)
    p.add_argument('--stream', default=os.path.join(ROOT, 'tests', 'fixtures', 'bpyramid40.hevc'))
    p.add_argument('--points', type=int, default=8, help='cuts and flips per slice (8)')
    p.add_argument('--threads', type=int, default=1)
    p.add_argument('--low-delay', action='store_true')
    p.add_argument('--jobs', type=int, default=min(8, os.cpu_count() or 1))
    args = p.parse_args()

    with open(args.stream, 'rb') as f:
        data = f.read()
    clean, _ = decode(args, data)
    if any(d for d, _ in clean.values()):
        sys.exit('the clean stream has damaged pictures')
    todo = variants(data, args.points)
    counts = dict(variants=len(todo), flagged=0, silent=0, by_reference=0, false_alarms=0,
                  false_by_reference=0, lost=0, lost_without_code=0, silent_variants=0)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for pictures, flags in pool.map(lambda v: decode(args, v[1]), todo):
            silent = 0
            for unit, (damaged, md5) in pictures.items():
                intact = unit in clean and clean[unit][1] == md5
                if intact:
                    counts['false_alarms'] += damaged != 0
                    counts['false_by_reference'] += damaged == 2
                elif damaged != 0:
                    counts['flagged'] += 1
                    counts['by_reference'] += damaged == 2
                else:
                    silent += 1
            counts['silent'] += silent
            counts['silent_variants'] += silent > 0
            lost = sum(1 for unit in clean if unit not in pictures)
            counts['lost'] += lost
            if flags == 0:
                counts['lost_without_code'] += lost
    mode = 'threads %d%s' % (args.threads, ' low delay' if args.low_delay else '')
    print('%s, %s: %d variants (%d with a silent picture); damaged pictures %d flagged (%d by '
          'reference) / %d silent; intact pictures flagged %d (%d by reference); units lost %d '
          '(%d in runs without a code)' % (
              os.path.basename(args.stream), mode, counts['variants'], counts['silent_variants'],
              counts['flagged'], counts['by_reference'], counts['silent'], counts['false_alarms'],
              counts['false_by_reference'], counts['lost'], counts['lost_without_code']))


if __name__ == '__main__':
    main()
