"""TLS inside PRELOGIN packets, driven by Python's ssl module as the client."""
import shutil
import ssl
import struct
import tempfile
import unittest

from raw_client_fixture import RawClient, prelogin_payload, login7_payload, packet, parse_prelogin, parse_tokens, find
from testserver import Fault, TestServer, make_ca_chain, make_dh_params


class TlsClient(RawClient):
    """Runs the handshake in PRELOGIN packets, then TLS records on the socket."""

    def tls_login(self, ctx, client_encryption=1, hostname=None):
        """Logs in; self.flight_messages: the payloads of the server's
        handshake messages, in order."""
        self.send_message(18, prelogin_payload(client_encryption))
        self.answer = parse_prelogin(self.read_message()[0])[1][0]
        self.inb, self.outb = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inb, self.outb, server_hostname=hostname)
        self.flight_messages = []
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                # A flight may come in several messages: one is read at a
                # time, and only the client's own records are sent.
                out = self.outb.read()
                if out:
                    self.send_message(18, out)
                self.flight_messages.append(self.read_message()[0])
                self.inb.write(self.flight_messages[-1])
        self.tls.write(packet(16, login7_payload()))
        self.send(self.outb.read())
        if self.answer == 0:          # login-only: the answer comes in clear
            return parse_tokens(self.read_message()[0])
        return parse_tokens(self.tls_message())

    def tls_message(self):
        data = b''
        while True:
            while len(data) < 8 or len(data) < struct.unpack('>H', data[2:4])[0]:
                try:
                    data += self.tls.read(65536)
                except ssl.SSLWantReadError:
                    self.inb.write(self.sock.recv(65536))
            length = struct.unpack('>H', data[2:4])[0]
            if data[1] & 1:
                return data[8:length]
            raise AssertionError('test client expects one-packet answers')


def client_ctx(protocol=None, ciphers=None, cafile=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if cafile:
        ctx.load_verify_locations(cafile)
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if protocol:
        ctx.minimum_version = ctx.maximum_version = protocol
    if ciphers:
        ctx.set_ciphers(ciphers + ':@SECLEVEL=0')
    return ctx


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='tls-')
        cls.root, cls.chain, cls.key = make_ca_chain(cls.tmp)
        cls.dh = make_dh_params(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_versions_and_cipher_suites(self):
        cases = [(ssl.TLSVersion.TLSv1, 'AES128-SHA', 'TLSv1'),
                 (ssl.TLSVersion.TLSv1_1, 'AES256-SHA', 'TLSv1.1'),
                 (ssl.TLSVersion.TLSv1_2, 'AES256-SHA256', 'TLSv1.2'),
                 (ssl.TLSVersion.TLSv1_2, 'DHE-RSA-AES128-SHA256', 'TLSv1.2'),
                 (ssl.TLSVersion.TLSv1, 'DHE-RSA-AES256-SHA', 'TLSv1')]
        with TestServer(encryption='on', certfile=self.chain, keyfile=self.key, dhparams=self.dh) as srv:
            for version, cipher, name in cases:
                with self.subTest(cipher=cipher, version=name):
                    c = TlsClient(srv.port)
                    try:
                        toks = c.tls_login(client_ctx(version, cipher))
                    finally:
                        c.close()
                    self.assertEqual(find(toks, 'DONE')[-1]['status'], 0)
                    ev = srv.events('tls')[-1]
                    self.assertEqual((ev['version'], ev['cipher']), (name, cipher))

    def test_chain_verifies_against_the_root(self):
        with TestServer(encryption='required', certfile=self.chain, keyfile=self.key) as srv:
            c = TlsClient(srv.port)
            toks = c.tls_login(client_ctx(cafile=self.root), hostname='localhost')
            c.close()
            self.assertEqual(find(toks, 'LOGINACK')[0]['version'], 0x74000004)
            c = TlsClient(srv.port)
            with self.assertRaises(ssl.SSLCertVerificationError):
                c.tls_login(client_ctx(cafile=self.root), hostname='otherhost')
            c.close()

    def test_login_only_encryption_drops_tls_after_login7(self):
        with TestServer(encryption='off', certfile=self.chain, keyfile=self.key) as srv:
            c = TlsClient(srv.port)
            toks = c.tls_login(client_ctx(), client_encryption=0)
            self.assertEqual(c.answer, 0)
            self.assertEqual(find(toks, 'DONE')[-1]['status'], 0)
            self.assertEqual(find(c.batch('SELECT 7'), 'ROW')[0]['values'], [7])    # clear from here on
            c.close()
            self.assertEqual(srv.events('tls')[0]['login_only'], True)

    def test_flight_fault_cuts_each_flight_over_prelogin_messages(self):
        def record_ends(data):
            ends, at = [], 0
            while at + 5 <= len(data):
                at += 5 + struct.unpack('>H', data[at + 3:at + 5])[0]
                ends.append(at)
            return ends

        for size in (None, 7):
            with self.subTest(size=size):
                with TestServer(encryption='required', certfile=self.chain, keyfile=self.key,
                                tls_max='TLSv1_2') as srv:
                    srv.add_fault(Fault('flight', size=size))
                    c = TlsClient(srv.port)
                    toks = c.tls_login(client_ctx())
                    messages = c.flight_messages
                    c.close()
                    self.assertEqual(find(toks, 'DONE')[-1]['status'], 0)
                    self.assertEqual([e['fault'] for e in srv.events('fault')], ['flight'])
                    stream = b''.join(messages)
                    self.assertEqual(record_ends(stream)[-1], len(stream))
                    if size is None:    # one whole record per message
                        self.assertEqual([len(m) for m in messages],
                                         [b - a for a, b in zip([0] + record_ends(stream), record_ends(stream))])
                    else:               # cut anywhere, the last of each flight shorter
                        self.assertGreater(len(messages), 20)
                        self.assertTrue(all(0 < len(m) <= size for m in messages))
                        self.assertTrue(any(e % size not in (0, 5 % size) for e in record_ends(stream)))
                    # the next connection's flights come whole again
                    c = TlsClient(srv.port)
                    c.tls_login(client_ctx())
                    c.close()
                    self.assertEqual(len(c.flight_messages), 2)

    def test_handshake_failure_is_logged_and_the_listener_stays(self):
        with TestServer(encryption='on', certfile=self.chain, keyfile=self.key, tls_min='TLSv1_2') as srv:
            c = TlsClient(srv.port)
            with self.assertRaises((ssl.SSLError, EOFError, ConnectionError)):
                c.tls_login(client_ctx(ssl.TLSVersion.TLSv1))
            c.close()
            self.assertIsNotNone(srv.wait_event('tls_failed'))
            c = TlsClient(srv.port)
            toks = c.tls_login(client_ctx(ssl.TLSVersion.TLSv1_2))
            c.close()
            self.assertEqual(find(toks, 'DONE')[-1]['status'], 0)


if __name__ == '__main__':
    unittest.main()
