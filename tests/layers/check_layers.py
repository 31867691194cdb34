#!/usr/bin/env python3
"""Checks that every file under src/<lib>/ includes only headers of <lib> and
of the libraries its layer may use (docs/layers.txt, closed over the arrows).

Usage: check_layers.py <source root>; exits 1 and names each offending
include, or each folder of src/ that the table does not place.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([A-Za-z0-9_]+)/', re.MULTILINE)
SOURCE_SUFFIXES = {'.h', '.hpp', '.cpp', '.cc', '.c', '.inc'}


def read_table(path):
    """The direct arrows: {library: set of libraries it may use}."""
    arrows = {}
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        name, sep, rest = line.partition(':')
        if not sep or not name.strip() or name.strip() in arrows:
            raise ValueError(f'{path}:{number}: expected "<library>: <libraries>" once per library')
        arrows[name.strip()] = set(rest.split())
    for name, uses in arrows.items():
        unknown = uses - arrows.keys()
        if unknown:
            raise ValueError(f'{path}: {name} uses unlisted {sorted(unknown)}')
    return arrows


def allowed_sets(arrows):
    """Every library with itself and all it reaches; a cycle is an error."""
    done, visiting = {}, set()

    def reach(name):
        if name in done:
            return done[name]
        if name in visiting:
            raise ValueError(f'the layer table has a cycle through {name}')
        visiting.add(name)
        result = {name}
        for used in arrows[name]:
            result |= reach(used)
        visiting.discard(name)
        done[name] = result
        return result

    for name in arrows:
        reach(name)
    return done


def check(root):
    """The list of problems found under root (empty when the arrows hold)."""
    root = pathlib.Path(root)
    arrows = read_table(root / 'docs' / 'layers.txt')
    allowed = allowed_sets(arrows)
    problems = []
    for folder in sorted(p for p in (root / 'src').iterdir() if p.is_dir()):
        lib = folder.name
        if lib not in allowed:
            problems.append(f'src/{lib}: not placed in docs/layers.txt')
            continue
        for path in sorted(folder.rglob('*')):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(errors='replace')
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if target in arrows and target not in allowed[lib]:
                    line = text.count('\n', 0, match.start()) + 1
                    problems.append(f'{path.relative_to(root)}:{line}: {lib} may not include {target}/ '
                                    f'(allowed: {", ".join(sorted(allowed[lib]))})')
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    print('layers: %s' % ('%d wrong include(s)' % len(problems) if problems else 'every include follows the arrows'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
