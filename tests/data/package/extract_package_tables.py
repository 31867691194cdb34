#!/usr/bin/env python3
"""Extracts the SQL Server data type table (38 rows, twelve values each) and
the reserved-word list from the Markdown design document given as the first
argument, and writes data_types.vec and reserved_words.vec into the folder
given as the second argument.

data_types.vec: one row a line, the twelve values separated by TAB, texts
without their double quotes, the type flags as decimal.
reserved_words.vec: one word a line, in document order.
"""
import os
import re
import sys

ROW = re.compile(r'^\| (\d+) \| "(\w+)" \|')


def cell(text):
    text = text.strip()
    if text.startswith('"') and text.endswith('"'):
        return text[1:-1]
    return text


def main():
    src, out = sys.argv[1], sys.argv[2]
    lines = open(src, encoding='utf-8').read().split('\n')
    start = next(i for i, l in enumerate(lines) if l.startswith('| # | type name | DBX data type |'))
    rows, words = [], None
    for l in lines[start:]:
        if ROW.match(l):
            cells = [cell(c) for c in l.strip().strip('|').split(' | ')]
            assert len(cells) == 13, l
            cells = cells[1:]
            cells[11] = str(int(cells[11], 16))
            rows.append(cells)
        elif l.startswith('`GetReservedWords` returns'):
            words = None
        elif rows and words is None and re.match(r'^[A-Z_]+, ', l):
            words = [w.strip() for w in l.rstrip('.').split(',')]
            break
    assert len(rows) == 38, len(rows)
    with open(os.path.join(out, 'data_types.vec'), 'w', encoding='utf-8') as f:
        for r in rows:
            f.write('\t'.join(r) + '\n')
    with open(os.path.join(out, 'reserved_words.vec'), 'w', encoding='utf-8') as f:
        for w in words:
            f.write(w + '\n')


if __name__ == '__main__':
    main()
