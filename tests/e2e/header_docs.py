#!/usr/bin/env python3
"""Every Control key of the public header is documented in Doxygen form: a
`/** ... */` comment right before it that says what `value` is (@param
value) and what Control returns (@return). Doxygen itself holds the
operations, records and the rest (the `docs` target fails on a warning).

  header_docs.py include/h265dec/vcodec.h
"""
import re
import sys


def main():
    text = open(sys.argv[1], encoding='utf-8').read()
    keys = list(re.finditer(r'\n\s*(H265DEC_KEY_\w+)\s*=\s*(\d+)', text))
    if not keys:
        print('no Control keys found')
        return 1
    failed = 0
    for key in keys:
        before = text[:key.start()].rstrip()
        comment = re.search(r'/\*\*((?:(?!\*/).)*)\*/$', before, re.S)
        body = comment.group(1) if comment else ''
        missing = [tag for tag in ('@param value', '@return') if tag not in body]
        if not comment or missing:
            print('%s (%s): %s' % (key.group(1), key.group(2),
                                   'no /** */ comment before it' if not comment
                                   else 'no ' + ', no '.join(missing)))
            failed += 1
    print('%d Control keys, %d without their @param value and @return' % (len(keys), failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
