"""A base for tests that run each statement after an INSERT into a marker
table in the same batch, through python3-tds: the marker table tells whether
anything of the batch ran (an error found when the batch compiles, and a
refusal, leave it as it was; a run-time error leaves the INSERT done).

A test class lists the statements that define its tables in SETUP (the
marker table `mark` among them) and checks tables of cases with check()."""
from raw_client_fixture import USER, PASSWORD
from testserver import TestServer

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None

RAN, COMPILED_OUT = True, False       # whether the INSERT before the statement stays done


def refused(what):
    """The expected answer to a construct the server refuses by name before anything of the batch runs."""
    return 40000, 'The test server does not support %s.' % what, COMPILED_OUT


class MarkedBatches:
    """Mixed in before unittest.TestCase; SETUP: the statements run once, before the class's tests."""

    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(encryption='not_supported').start()
        for sql in cls.SETUP:
            cls.srv.define_procedure(sql)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def setUp(self):
        self.con = pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD,
                                 autocommit=True, login_timeout=60, timeout=60)
        self.cur = self.con.cursor()

    def tearDown(self):
        self.con.close()

    def marks(self):
        self.cur.execute('SELECT COUNT(*) FROM mark')
        return self.cur.fetchone()[0]

    def last_rows(self, sql):
        """The rows of the batch's last result set; raises the batch's error."""
        self.cur.execute(sql)
        rows = None
        while True:
            if self.cur.description:
                rows = self.cur.fetchall()
            if not self.cur.nextset():
                return rows

    def check(self, cases):
        """cases: (statement, expected): a list of rows, or (error number, first words of the message, RAN or
        COMPILED_OUT)."""
        for sql, want in cases:
            with self.subTest(sql=sql[:200]):
                before = self.marks()
                batch = 'INSERT INTO mark VALUES (1)\n' + sql
                if isinstance(want, list):
                    self.assertEqual(self.last_rows(batch), want)
                    self.assertEqual(self.marks(), before + 1)
                    continue
                number, text, ran = want
                with self.assertRaises(pytds.Error) as cm:
                    self.last_rows(batch)
                self.assertEqual(cm.exception.number, number, str(cm.exception))
                self.assertTrue(str(cm.exception).startswith(text), str(cm.exception))
                self.assertEqual(self.marks(), before + (1 if ran else 0))
