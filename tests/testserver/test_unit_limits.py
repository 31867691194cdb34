"""Limits a client can run into: long expressions answer at once and as
SQL Server answers them, through python3-tds; a long request stops when its
client cancels it or leaves, and never keeps others from connecting.

A chain of thousands of + is not nested for SQL Server (it answers it); its
varchar result stops at 8000 bytes, nvarchar at 4000 characters, decimal
precision at 38. CASE expressions nest 10 deep (error 125 past that)."""
import time
import unittest
from decimal import Decimal

from jvo_peers import require_peer
from peer_fixture import USER, PASSWORD
from raw_client_fixture import RawClient, packet, all_headers, parse_tokens, find
from testserver import TestServer

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None

# pytds's type codes in cursor.description
INT, DECIMAL, VARCHAR, NVARCHAR, VARBINARY, FLOAT = 0x38, 0x6A, 0xA7, 0xE7, 0xA5, 0x3E

# Work that grows with the square of the terms takes minutes at 10,000 terms;
# linear work takes well under a second. The bound leaves room for a busy machine.
LONG_EXPRESSION_SECONDS = 60


@require_peer(pytds, 'python3-tds')
class LongExpressionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer().start()
        for sql in ['CREATE TABLE lim_t (i int, d decimal(10,2), s varchar(3), n nvarchar(3), b varbinary(2))',
                    "INSERT INTO lim_t VALUES (2, 1.25, 'ab', N'xy', 0x01)", 'CREATE TABLE lim_log (i int)']:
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
            ('SELECT ' + '+'.join(['d'] * 500) + ' FROM lim_t', (Decimal('625.00'),)),     # decimal columns
            ('SELECT ' + '-'.join(['d * 2'] * 40) + ' FROM lim_t', (Decimal('-95.00'),)),
            ('SELECT 99999999.99' + '+d' * 40 + ' FROM lim_t', (Decimal('100000049.99'),)),
            ('SELECT ' + '+'.join(['1'] * 3000) + ' FROM lim_t WHERE i = ' + '+'.join(['1'] * 2000), ()),
            ('SELECT i FROM lim_t WHERE i * 1000 = ' + '+'.join(['1'] * 2000), (2,)),
            ('SELECT i FROM lim_t WHERE ' + '+'.join(['i'] * 600) + ' = 1200 AND ' + '-'.join(['i'] * 600) + ' < 0',
             (2,)),          # the value of each side is checked against int once, not at every step
        ]
        with self.connect() as con:
            cur = con.cursor()
            for sql, row in cases:
                with self.subTest(sql=sql[:60]):
                    rows, _, _ = self.answer(cur, sql)
                    self.assertEqual(rows, [row] if row else [])

    def test_case_nests_ten_deep_and_no_deeper(self):
        def nested(n):
            sql = '1'
            for _ in range(n):
                sql = 'CASE WHEN i = 2 THEN %s ELSE 0 END' % sql
            return sql
        with self.connect() as con:
            cur = con.cursor()
            rows, _, _ = self.answer(cur, 'SELECT %s, %s FROM lim_t' % (nested(10), nested(10)))
            self.assertEqual(rows, [(1, 1)])
            rows, _, _ = self.answer(cur, 'SELECT ' + '(' * 60 + 'i' + ')' * 60 + ' FROM lim_t')
            self.assertEqual(rows, [(2,)])
            # one level more is a compile error: nothing of the batch runs
            with self.assertRaises(pytds.Error) as cm:
                cur.execute('INSERT INTO lim_log VALUES (1)\nSELECT %s FROM lim_t' % nested(11))
            self.assertEqual((cm.exception.number, cm.exception.line), (125, 2))
            self.assertEqual(str(cm.exception).split('\n')[0], 'Case expressions may only be nested to level 10.')
            rows, _, _ = self.answer(cur, 'SELECT COUNT(*) FROM lim_log')
            self.assertEqual(rows, [(0,)])

    def test_long_inputs_take_time_in_proportion(self):
        # (input, statement of size n, its answer); ten times the input may take about ten times the work,
        # never the hundred times of work that grows with the square of it. The work is the CPU time of the
        # server's threads (the process's less this client thread's), which other processes on a busy
        # machine do not lengthen as they do the wall time; the shorter run's time has a floor so that a
        # quick answer does not make the bound tight. A round runs the two sizes one after the other; the
        # least time of each size over up to three rounds is judged, so a round that a neighbour's cache
        # traffic or a page fault slowed is passed over, while work that grows with the square of the input
        # exceeds the bound in every round.
        cases = [
            ('IN list of texts', lambda n: "SELECT 1 WHERE 'x' IN (%s)" % ','.join("'%d'" % k for k in range(n)),
             1000, lambda n: []),
            ('IN list of texts, one matching', lambda n: "SELECT 2 WHERE 'x' IN (%s, 'X')"
             % ','.join("'%d'" % k for k in range(n)), 1000, lambda n: [(2,)]),
            ('nested parentheses', lambda n: 'SELECT ' + '(' * n + '1' + ')' * n, 1000, None),
            ('text literal', lambda n: "SELECT LEN('%s')" % ('a' * n), 100000, lambda n: [(n,)]),
            ("text literal with ''", lambda n: "SELECT LEN(N'%s')" % ("a''" * (n // 3)), 100000,
             lambda n: [(n // 3 * 2,)]),
        ]

        def server_seconds():
            return time.process_time() - time.thread_time()

        with self.connect() as con:
            cur = con.cursor()
            for name, sql, n, answer in cases:
                with self.subTest(input=name):
                    statements = [(size, sql(size)) for size in (n, 10 * n)]
                    least = [float('inf')] * 2
                    for _ in range(3):
                        for k, (size, statement) in enumerate(statements):
                            started = server_seconds()
                            try:
                                rows, _, _ = self.answer(cur, statement)
                            except pytds.Error as e:
                                rows = e.number       # SQL Server too stops at some depth (191)
                            least[k] = min(least[k], server_seconds() - started)
                            self.assertEqual(rows, answer(size) if answer else 191)
                        bound = 30 * max(least[0], 0.1)
                        if least[1] < bound:
                            break
                    self.assertLess(least[1], bound, least)

    def test_nested_calls_and_long_case_answer_or_are_refused_at_once(self):
        # (shape, statement of size n, n, the answer at n); at 10n the shape is past the server's bound and
        # refused by name, at once and before anything of the batch runs
        def nested(call, inner, close):
            return lambda n: 'SELECT ' + call * n + inner + close * n + ' FROM lim_t'
        whens = lambda n: 'SELECT CASE i %s ELSE -1 END FROM lim_t' % ' '.join(
            'WHEN %d THEN %d' % (k, k * 10) for k in range(n))
        searched = lambda n: 'SELECT CASE %s END FROM lim_t' % ' '.join(
            "WHEN s = '%d' THEN %d" % (k, k) for k in range(n))
        calls = 'The test server does not support function calls nested more than 30 deep.'
        many = 'The test server does not support CASE expressions of more than 1000 WHEN clauses.'
        cases = [
            ('LEFT', nested('LEFT(', 's', ', 2)'), 30, [('ab',)], calls),
            ('ABS', nested('ABS(', 'i', ')'), 30, [(2,)], calls),
            ('CAST', nested('CAST(', 'i', ' AS int)'), 30, [(2,)], calls),
            ('ISNULL', nested('ISNULL(', 'i', ', 0)'), 30, [(2,)], calls),
            ('simple CASE', whens, 1000, [(20,)], many),
            ('searched CASE', searched, 1000, [(None,)], many),
        ]
        with self.connect() as con:
            cur = con.cursor()
            for name, sql, n, answer, refusal in cases:
                with self.subTest(shape=name):
                    rows, _, seconds = self.answer(cur, sql(n))
                    self.assertEqual(rows, answer)
                    self.assertLess(seconds, LONG_EXPRESSION_SECONDS)
                    started = time.monotonic()
                    with self.assertRaises(pytds.Error) as cm:
                        cur.execute('INSERT INTO lim_log VALUES (1)\n' + sql(10 * n))
                    self.assertLess(time.monotonic() - started, LONG_EXPRESSION_SECONDS)
                    self.assertEqual((cm.exception.number, str(cm.exception).split('\n')[0], cm.exception.line),
                                     (40000, refusal, 2))
                    rows, _, _ = self.answer(cur, 'SELECT COUNT(*) FROM lim_log')
                    self.assertEqual(rows, [(0,)])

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


# How long a cancelled or abandoned request may go on, and how long a new
# client may wait for its answer, on a busy machine; the requests below take
# minutes (SQLite joins) or tens of seconds (a long expression) when nothing stops them.
STOP_SECONDS = 30


class LongRequestTest(unittest.TestCase):
    # 10^12 rows to count: SQLite works at it until it is interrupted
    JOIN = 'SELECT COUNT(*) FROM big a, big b, big c, big d'
    # typed and computed in Python, step by step: seconds of work at this length
    EXPRESSION = 'SELECT ' + '+'.join(['1.5'] * 200000)

    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(encryption='not_supported').start()
        for sql in ['CREATE TABLE ten (i int)', 'INSERT INTO ten VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)',
                    'CREATE TABLE big (i int)', 'INSERT INTO big SELECT a.i FROM ten a, ten b, ten c',
                    'CREATE TABLE sink (i int)']:
            cls.srv.define_procedure(sql)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def client(self):
        c = RawClient(self.srv.port, timeout=60)
        self.addCleanup(c.close)
        self.assertEqual(find(c.login(), 'DONE')[-1]['status'], 0)
        return c

    def start(self, c, sql):
        """Sends sql and returns once the server works at it (its batch event is logged)."""
        mark = '-- %s %d\n' % (self.id(), len(self.srv.events('batch')))
        c.send_message(1, all_headers() + (mark + sql).encode('utf-16-le'))
        self.assertIsNotNone(self.srv.wait_event('batch', 60, lambda e: e['text'].startswith(mark)))

    def cancel(self, c):
        """Sends an attention; returns the seconds until its acknowledgement (DONE with the ATTN bit)."""
        sent = time.monotonic()
        c.send(packet(6, b''))
        while not any(d['status'] & 0x20 for d in find(parse_tokens(c.read_message()[0]), 'DONE')):
            pass
        return time.monotonic() - sent

    def test_an_attention_stops_the_work_of_a_request(self):
        c = self.client()
        for sql in (self.JOIN, self.EXPRESSION, 'INSERT INTO sink SELECT a.i FROM big a, big b, big c'):
            with self.subTest(sql=sql[:50]):
                self.start(c, sql)
                self.assertLess(self.cancel(c), STOP_SECONDS)
                # the connection goes on; the cancelled INSERT left no row
                self.assertEqual(find(c.batch('SELECT COUNT(*) FROM sink'), 'ROW')[0]['values'], [0])
        c.batch('INSERT INTO sink VALUES (1)')
        self.assertEqual(find(c.batch('SELECT COUNT(*) FROM sink'), 'ROW')[0]['values'], [1])
        c.batch('DELETE FROM sink')

    def test_a_request_whose_client_left_stops(self):
        for sql in (self.JOIN, self.EXPRESSION):
            with self.subTest(sql=sql[:50]):
                c = RawClient(self.srv.port, timeout=60)
                c.login()
                self.start(c, sql)
                conn = self.srv.events('batch')[-1]['conn']
                left = time.monotonic()
                c.close()
                self.assertIsNotNone(self.srv.wait_event('disconnect', 60, lambda e: e['conn'] == conn))
                self.assertLess(time.monotonic() - left, STOP_SECONDS)

    def test_a_new_client_is_served_while_a_request_works(self):
        busy = self.client()
        for sql in (self.JOIN, self.EXPRESSION):
            with self.subTest(sql=sql[:50]):
                self.start(busy, sql)
                started = time.monotonic()
                other = self.client()
                self.assertEqual(find(other.batch('SELECT 7'), 'ROW')[0]['values'], [7])
                self.assertLess(time.monotonic() - started, STOP_SECONDS)
                other.close()
                self.cancel(busy)


if __name__ == '__main__':
    unittest.main()
