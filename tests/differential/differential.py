#!/usr/bin/env python3
"""Differential run: every fixture and damaged stream decoded by h265dec (the
command-line host) and by a bare libavcodec loop on the same library
(h265dec_bare_decode), in each thread mode. Both must give the same number
of pictures, of the same sizes; where libavcodec's picture is one of the
encoder's (the stream's or its source fixture's .md5), h265dec's must be that
very picture. Pictures that libavcodec concealed are compared by index and
size only.

    differential.py --h265dec BUILD/tools/h265dec/h265dec \
        --bare BUILD/tests/differential/h265dec_bare_decode [--markdown]

The command-line host runs at its default, the largest capacity, so no
stream here is refused for its size. Exit status 1 on any disagreement.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), 'fixtures')

# (label, h265dec options, bare_decode options)
MODES = [
    ('1', ['--threads', '1'], ['--threads', '1']),
    ('2', ['--threads', '2'], ['--threads', '2']),
    ('8', ['--threads', '8'], ['--threads', '8']),
    ('8 low delay', ['--low-delay', '--threads', '8'], ['--low-delay', '--threads', '8']),
]

# Known to differ, with the reason; shown in the table, not counted.
KNOWN = {
    'fuzzed_partial_pictures': 'mutated SPS that the engine\'s reader and libavcodec\'s accept differently',
}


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
    parser.add_argument('--h265dec', required=True)
    parser.add_argument('--bare', required=True)
    parser.add_argument('--markdown', action='store_true', help='print the table as markdown')
    args = parser.parse_args()

    streams = sorted(os.path.join(FIXTURES, f) for f in os.listdir(FIXTURES)
                     if f.endswith('.hevc') and f != 'sample.hevc')
    damaged = os.path.join(FIXTURES, 'damaged')
    streams += sorted(os.path.join(damaged, f) for f in os.listdir(damaged) if f.endswith('.hevc'))

    failures = 0
    header = ['stream'] + ['%s: h265dec / libavcodec' % m[0] for m in MODES]
    rows = []
    for path in streams:
        name = os.path.basename(path)[:-5]
        label = ('damaged/' if os.path.dirname(path) == damaged else '') + name
        known = encoder_md5s(path)
        row = [label]
        for _, ours_options, bare_options in MODES:
            ours = lines([args.h265dec, 'decode', path, '--frame-md5'] + ours_options)
            bare = lines([args.bare, path] + bare_options)
            ok, why = compare(ours, bare, known)
            if not ok and name in KNOWN:
                why = 'known: ' + KNOWN[name]
            failures += not ok and name not in KNOWN
            cell = '%d / %d' % (len(ours), len(bare))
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
