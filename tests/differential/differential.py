#!/usr/bin/env python3
"""Differential run: every fixture, damaged stream and long stream decoded by
the module and by a bare libavcodec loop on the same library, in each thread
mode.

h265dec_holdback drives the module through the command-line host's decoding
session and feeds a bare loop the same units one at a time. After each unit
the module may hold back no more pictures than the bare loop has held back
at any unit so far plus one (the picture the module's queue may keep
waiting); after the drain both must have given the same pictures. The table
shows, per mode, the pictures of each and the most each held back after any
unit.

h265dec_bare_decode is the bare loop again on access units cut by a splitter
of its own. The module must give as many pictures, of the same sizes; where
libavcodec's picture is one of the encoder's (the stream's or its source
fixture's .md5), the module's must be that very picture. Pictures that
libavcodec concealed are compared by index and size only. The long streams
(long/), which no other test decodes, must give their reference pictures.

    differential.py --holdback BUILD/tests/differential/h265dec_holdback \
        --module BUILD/src/codec/libh265dec.so \
        --bare BUILD/tests/differential/h265dec_bare_decode [--markdown]

The module runs at the largest capacity, so no stream here is refused for
its size. Exit status 1 on any disagreement.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), 'fixtures')

# (label, options of both programs)
MODES = [
    ('1', ['--threads', '1']),
    ('2', ['--threads', '2']),
    ('8', ['--threads', '8']),
    ('8 low delay', ['--low-delay', '--threads', '8']),
]

# Known to differ, with the reason; shown in the table, not counted.
KNOWN = {
    'fuzzed_partial_pictures': 'mutated SPS that the engine\'s reader and libavcodec\'s accept differently',
}


def holdback(command):
    """(the module's pictures, passed, 'held M / B', why it failed) of one run."""
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    said = [line[len('holdback: '):] for line in run.stderr.decode().splitlines() if line.startswith('holdback: ')]
    held = [line.split(', ')[-1] for line in said if line.startswith('units ')]
    why = [line for line in said if not line.startswith('units ')]
    pictures = [line.split() for line in run.stdout.decode().splitlines() if line.strip()]
    return (pictures, run.returncode == 0, held[0] if held else 'no summary',
            why[0] if why else 'exit status %d' % run.returncode)


def lines(command):
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
    return [line.split() for line in run.stdout.decode().splitlines() if line.strip()]


def encoder_md5s(path):
    """MD5s of the encoder's pictures the stream may show: its own .md5, and
    for a damaged stream those of every fixture."""
    names = [path[:-5] + '.md5'] if not os.path.dirname(path).endswith('damaged') else [
        os.path.join(FIXTURES, f) for f in os.listdir(FIXTURES) if f.endswith('.md5')]
    found = set()
    for name in names:
        if os.path.exists(name):
            found.update(line.split()[2] for line in open(name) if line.strip())
    return found


def compare(ours, bare, known):
    if len(ours) != len(bare):
        return False, 'count'
    for o, b in zip(ours, bare):
        if o[:2] != b[:2]:
            return False, 'picture %s size' % o[0]
        if b[2] in known and o[2] != b[2]:
            return False, 'picture %s differs' % o[0]
    return True, ''


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--holdback', required=True)
    parser.add_argument('--module', required=True, help='the module h265dec_holdback loads')
    parser.add_argument('--bare', required=True)
    parser.add_argument('--markdown', action='store_true', help='print the table as markdown')
    args = parser.parse_args()

    streams = sorted(os.path.join(FIXTURES, f) for f in os.listdir(FIXTURES)
                     if f.endswith('.hevc') and f != 'sample.hevc')
    damaged = os.path.join(FIXTURES, 'damaged')
    streams += sorted(os.path.join(damaged, f) for f in os.listdir(damaged) if f.endswith('.hevc'))
    long = os.path.join(FIXTURES, 'long')
    streams += sorted(os.path.join(long, f) for f in os.listdir(long) if f.endswith('.hevc'))

    failures = 0
    header = ['stream'] + ['%s: module / libavcodec' % m[0] for m in MODES]
    rows = []
    for path in streams:
        name = os.path.basename(path)[:-5]
        folder = os.path.dirname(path)
        label = (os.path.basename(folder) + '/' if folder != FIXTURES else '') + name
        known = encoder_md5s(path)
        # The long streams have no other test: their pictures must be HM's.
        reference = [line.split() for line in open(path[:-5] + '.md5')] if folder == long else None
        row = [label]
        for _, options in MODES:
            ours, held_ok, held, held_why = holdback([args.holdback, path, '--module', args.module] + options)
            bare = lines([args.bare, path] + options)
            ok, why = (True, '') if held_ok else (False, held_why)
            if ok:
                ok, why = compare(ours, bare, known)
            if ok and reference is not None and ours != reference:
                ok, why = False, 'not the reference pictures'
            if not ok and name in KNOWN:
                why = 'known: ' + KNOWN[name]
            failures += not ok and name not in KNOWN
            cell = '%d / %d, %s' % (len(ours), len(bare), held)
            if not ok:
                cell += (' (' if name in KNOWN else ' DIFFERS: ') + why + (')' if name in KNOWN else '')
            row.append(cell)
        rows.append(row)

    if args.markdown:
        print('| ' + ' | '.join(header) + ' |')
        print('|' + '---|' * len(header))
        for row in rows:
            print('| ' + ' | '.join(row) + ' |')
    else:
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
        for row in [header] + rows:
            print('  '.join(c.ljust(w) for c, w in zip(row, widths)))
    print('%d disagreement(s)' % failures)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
