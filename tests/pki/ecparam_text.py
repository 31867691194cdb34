#!/usr/bin/env python3
"""Reads `openssl ecparam -param_enc explicit -text -noout` for each curve
name given on the command line and prints one line per curve:
  name p a b gx gy n
as upper-case hexadecimal without leading zeros (p is the prime or the
reduction polynomial)."""
import re
import subprocess
import sys


def fields(name):
    text = subprocess.run(['openssl', 'ecparam', '-name', name, '-param_enc', 'explicit', '-text', '-noout'],
                          check=True, capture_output=True, text=True).stdout
    values, key = {}, None
    for line in text.splitlines():
        m = re.match(r'^(Prime|Polynomial|A|B|Generator \(uncompressed\)|Order|Cofactor|Seed):\s*(.*)$', line)
        if m:
            key = m.group(1).split(' ')[0]
            rest = m.group(2).strip()
            if rest and '(0x' in rest:
                values[key] = rest[rest.index('(0x') + 3:-1]
                key = None
            else:
                values[key] = rest.replace(':', '')
        elif key and line.startswith('    '):
            values[key] += line.strip().replace(':', '')
        else:
            key = None
    p = values.get('Prime') or values['Polynomial']
    g = values['Generator']
    assert g[:2] == '04'
    g = g[2:]
    half = len(g) // 2

    def norm(h):
        return format(int(h, 16), 'X')

    return [norm(p), norm(values['A']), norm(values['B']), norm(g[:half]), norm(g[half:]), norm(values['Order'])]


for n in sys.argv[1:]:
    print(n, ' '.join(fields(n)))
