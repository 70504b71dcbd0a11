#!/usr/bin/env python3
"""The README's excerpts of the example hosts are the examples' own lines.

Each code block that follows a line `<!-- examples/PATH -->` is cut at its
lines `// ...` and `/* ... */`; every piece must stand in that file as it is,
the pieces in order.

  readme_examples.py SOURCE_DIR
"""
import os
import re
import sys


def main():
    root = sys.argv[1]
    readme = open(os.path.join(root, 'README.md'), encoding='utf-8').read()
    blocks = re.findall(r'<!-- (examples/\S+) -->\n```\w*\n(.*?)\n```', readme, re.S)
    if not blocks:
        print('README.md names no example')
        return 1
    failed = 0
    for path, block in blocks:
        text = open(os.path.join(root, path), encoding='utf-8').read()
        pieces = re.split(r'^\s*(?://|/\*) \.\.\.(?: \*/)?\s*$', block, flags=re.M)
        at = 0
        for piece in (p.strip('\n') for p in pieces):
            found = text.find(piece, at)
            if found < 0:
                print('%s: the README shows lines that are not (or not in this order) in it:\n%s'
                      % (path, piece))
                failed += 1
                break
            at = found + len(piece)
        else:
            print('%s: %d piece(s) as in the file' % (path, len(pieces)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
