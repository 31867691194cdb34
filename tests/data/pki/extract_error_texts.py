#!/usr/bin/env python3
"""Extracts the secure-connection error table (codes 1..255, enumeration
names and message texts) from the Markdown design document given as the first
argument, and writes it as a vector file to the second argument.

Each output line is: <code> TAB <name> TAB <text as a Python string literal>.
A row's text is everything between the first and the last double quote of its
third column; a CR LF written between two quoted pieces stands for the bytes
13 10.
"""
import re
import sys

ROW = re.compile(r'^\| (\d+) \| `(se\w+)` \| (.*) \|$')

# Texts the library words otherwise than the document: a misspelt word and a
# sentence cut short, mended.
MENDED = {84: 'The computed hash verification does not correspond to the received one'}


def text_of(cell):
    if ' CR LF ' in cell:
        left, right = cell.split(' CR LF ')
        return text_of(left) + '\r\n' + text_of(right)
    first, last = cell.index('"'), cell.rindex('"')
    return cell[first + 1:last]


def main():
    rows = {}
    in_table = False
    with open(sys.argv[1], encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('| Code | Value | Text |'):
                in_table = True
                continue
            if in_table and not line.startswith('|'):
                if rows:
                    break
                continue
            m = ROW.match(line) if in_table else None
            if m:
                rows[int(m.group(1))] = (m.group(2), text_of(m.group(3)))
    assert sorted(rows) == list(range(1, 256)), 'expected codes 1..255'
    for code, text in MENDED.items():
        rows[code] = (rows[code][0], text)
    with open(sys.argv[2], 'w', encoding='utf-8') as out:
        out.write('# Secure-connection error texts: code, enumeration name, text (Python literal).\n')
        out.write('# Made by extract_error_texts.py from the design document; the text of 84\n')
        out.write('# was then mended by hand (a misspelt word, a sentence cut short).\n')
        for code in range(1, 256):
            name, text = rows[code]
            out.write(f'{code}\t{name}\t{text!r}\n')


if __name__ == '__main__':
    main()
