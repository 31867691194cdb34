#!/usr/bin/env python3
"""Parses SQL texts with sqlglot's T-SQL dialect.

Input (first argument): JSON lines {"sql": text, "literal": value or null}.
Each text must parse into exactly one statement; when "literal" is given, the
statement must hold that value as a string literal (so a bound name stayed
inside its literal). Prints "ok <count>" or one line per failure and exits 1.
"""
import json
import sys

import sqlglot
from sqlglot import exp


def literals(tree):
    out = []
    for node in tree.walk():
        node = node[0] if isinstance(node, tuple) else node
        if isinstance(node, exp.Literal) and node.is_string:
            out.append(node.this)
    return out


def main():
    failures = []
    count = 0
    with open(sys.argv[1], encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            rec = json.loads(line)
            count += 1
            try:
                trees = [t for t in sqlglot.parse(rec['sql'], read='tsql') if t is not None]
            except Exception as e:  # noqa: BLE001 - report any parser failure
                failures.append('%d: %s: %s' % (n, str(e).splitlines()[0], rec['sql'][:200]))
                continue
            if len(trees) != 1:
                failures.append('%d: %d statements: %s' % (n, len(trees), rec['sql'][:200]))
                continue
            want = rec.get('literal')
            if want is not None and want not in literals(trees[0]):
                failures.append('%d: literal %r not found in %s' % (n, want, rec['sql'][:300]))
    for f in failures:
        print(f)
    if failures:
        sys.exit(1)
    print('ok %d' % count)


if __name__ == '__main__':
    main()
