"""Limits a client can run into: long expressions answer at once and as
SQL Server answers them, through python3-tds.

A chain of thousands of + is not nested for SQL Server (it answers it); its
varchar result stops at 8000 bytes, nvarchar at 4000 characters, decimal
precision at 38."""
import time
import unittest
from decimal import Decimal

from jvo_peers import require_peer
from peer_fixture import USER, PASSWORD
from testserver import TestServer

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None

# pytds's type codes in cursor.description
INT, DECIMAL, VARCHAR, NVARCHAR, VARBINARY, FLOAT = 0x38, 0x6A, 0xA7, 0xE7, 0xA5, 0x3E

# Work that grows with the square of the terms takes minutes at 10,000 terms;
# linear work takes well under a second. The bound leaves room for a busy machine.
LONG_EXPRESSION_SECONDS = 8


@require_peer(pytds, 'python3-tds')
class LongExpressionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer().start()
        for sql in ['CREATE TABLE lim_t (i int, d decimal(10,2), s varchar(3), n nvarchar(3), b varbinary(2))',
                    "INSERT INTO lim_t VALUES (2, 1.25, 'ab', N'xy', 0x01)"]:
            cls.srv.define_procedure(sql)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self):
        return pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD, timeout=60,
                             login_timeout=60, autocommit=True)

    def answer(self, cur, sql):
        started = time.monotonic()
        cur.execute(sql)
        rows = cur.fetchall()
        return rows, [c[1] for c in cur.description], time.monotonic() - started

    def test_long_chains_of_plus_answer_at_once(self):
        cases = [
            # term, terms, value, type code
            ('1', lambda n: n, INT),
            ("'a'", lambda n: 'a' * min(n, 8000), VARCHAR),
            ("N'\u00e9'", lambda n: '\u00e9' * min(n, 4000), NVARCHAR),
            ('1.5', lambda n: Decimal(3 * n) / 2, DECIMAL),
            ('@v', lambda n: 2 * n, INT),
        ]
        with self.connect() as con:
            cur = con.cursor()
            for n in (600, 2000, 5000, 10000):
                for term, value, code in cases:
                    with self.subTest(term=term, terms=n):
                        sql = 'SELECT ' + '+'.join([term] * n)
                        if term == '@v':
                            sql = 'DECLARE @v int = 2; ' + sql
                        rows, codes, seconds = self.answer(cur, sql)
                        self.assertEqual(rows, [(value(n),)])
                        self.assertEqual(codes, [code])
                        self.assertLess(seconds, LONG_EXPRESSION_SECONDS)

    def test_chains_keep_the_order_and_types_of_their_steps(self):
        # (statement, row); each step is typed as SQL Server types it, from the left
        cases = [
            ('SELECT ' + '-'.join(['1.25'] * 50), (Decimal('-60.00'),)),
            ('SELECT ' + '+'.join(['0.1'] * 1000), (Decimal('100.0'),)),
            ('SELECT ' + '*'.join(['1'] * 3000), (1,)),
            ('SELECT 2147483647' + '+1-1' * 600, (2147483647,)),
            ('SELECT ' + '+'.join(["'1'"] + ['1'] * 2000), (2001,)),      # the text becomes an int at once
            ('SELECT ' + '+'.join(['1.5'] * 40) + '+1e0', (61.0,)),      # float from the last step on
            ('SELECT 1.0/3' + '+1' * 300, (Decimal('300.333333'),)),
            ('SELECT ' + '+'.join(['0x01'] * 300), (b'\x01' * 300,)),
            ('SELECT 1 + CASE WHEN 1 = 1 THEN 2 ELSE 3 END + 4', (7,)),
            ('SELECT ' + '+'.join(['i'] * 600) + ' FROM lim_t', (1200,)),
            ('SELECT ' + '+'.join(['s'] * 600) + ' FROM lim_t', ('ab' * 600,)),
            ('SELECT LEN(' + '+'.join(['n'] * 600) + ') FROM lim_t', (1200,)),
            ('SELECT ' + '+'.join(['1'] * 3000) + ' FROM lim_t WHERE i = ' + '+'.join(['1'] * 2000), ()),
            ('SELECT i FROM lim_t WHERE i * 1000 = ' + '+'.join(['1'] * 2000), (2,)),
        ]
        with self.connect() as con:
            cur = con.cursor()
            for sql, row in cases:
                with self.subTest(sql=sql[:60]):
                    rows, _, _ = self.answer(cur, sql)
                    self.assertEqual(rows, [row] if row else [])

    def test_errors_inside_a_long_chain_come_from_their_step(self):
        with self.connect() as con:
            cur = con.cursor()
            for sql, number in [('SELECT 1/0' + '+1' * 3000, 8134),
                                ('SELECT ' + '+'.join(['1'] * 3000) + "+'x'", 245)]:
                with self.subTest(sql=sql[:40]):
                    with self.assertRaises(pytds.Error) as cm:
                        self.answer(cur, sql)
                    self.assertEqual(cm.exception.number, number)
            rows, _, _ = self.answer(cur, 'SELECT 1')     # the connection goes on
            self.assertEqual(rows, [(1,)])


if __name__ == '__main__':
    unittest.main()
