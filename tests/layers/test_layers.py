"""The layer check on this source tree, and on small trees that break it."""
import os
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import check_layers  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]

TABLE = """\
rtl:
foundation: rtl
transport: foundation
crypto: foundation
pki: crypto transport  # a comment
"""


def tree(files, table=TABLE):
    d = tempfile.TemporaryDirectory()
    root = pathlib.Path(d.name)
    (root / 'docs').mkdir()
    (root / 'docs' / 'layers.txt').write_text(table)
    for name, text in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return d


class LayerCheck(unittest.TestCase):
    def test_source_tree_follows_the_arrows(self):
        self.assertEqual(check_layers.check(ROOT), [])

    def test_includes_against_the_arrows_are_named(self):
        cases = [
            # (file, text, offending target or None)
            ('src/pki/a.cpp', '#include "transport/x.h"\n#include "rtl/y.h"\n', None),  # direct and reached
            ('src/pki/a.cpp', '#include <crypto/x.h>\n', None),
            ('src/pki/a.cpp', '#include "pki/other.h"\n#include <vector>\n', None),
            ('src/crypto/a.cpp', '#include "pki/x.h"\n', 'pki'),  # upwards
            ('src/crypto/deep/a.h', '  #  include "transport/x.h"\n', 'transport'),  # sideways, spaced, nested
            ('src/foundation/a.cpp', '// text\n#include "crypto/x.h"\n', 'crypto'),
        ]
        for name, text, bad in cases:
            with self.subTest(name=name, text=text), tree({name: text}) as d:
                problems = check_layers.check(d)
                if bad is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(name, problems[0])
                    self.assertIn('may not include %s/' % bad, problems[0])

    def test_unplaced_folder_fails(self):
        with tree({'src/newlib/a.cpp': '#include "rtl/x.h"\n'}) as d:
            self.assertEqual(check_layers.check(d), ['src/newlib: not placed in docs/layers.txt'])

    def test_bad_tables_are_refused(self):
        for table in ['rtl: foundation\nfoundation: rtl\n',  # cycle
                      'rtl: nowhere\n',  # unknown library
                      'rtl:\nrtl:\n',  # listed twice
                      'rtl foundation\n']:  # no colon
            with self.subTest(table=table), tree({'src/rtl/a.h': ''}, table) as d:
                with self.assertRaises(ValueError):
                    check_layers.check(d)


if __name__ == '__main__':
    unittest.main()
