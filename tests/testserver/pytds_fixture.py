"""A test case with one test server (no TLS) for its class and python3-tds
connections to it."""
import unittest

from raw_client_fixture import USER, PASSWORD  # (also puts the repository on sys.path)
from testserver import TestServer

try:
    import pytds
except ImportError:  # pragma: no cover
    pytds = None


class PytdsServerCase(unittest.TestCase):
    """One server for the class; connect() gives an autocommit connection,
    closed after the test."""

    @classmethod
    def setUpClass(cls):
        cls.srv = TestServer(encryption='not_supported').start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self):
        con = pytds.connect(server='127.0.0.1', port=self.srv.port, user=USER, password=PASSWORD, autocommit=True,
                            login_timeout=60, timeout=120)
        self.addCleanup(con.close)
        return con
