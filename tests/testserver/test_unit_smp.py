"""Multiple active result sets: the PRELOGIN answer and SMP, byte by byte."""
import struct
import time
import unittest

from raw_client_fixture import (RawClient, packet, prelogin_payload, login7_payload, all_headers, parse_prelogin,
                                parse_tokens, find)
from testserver import Fault, TestServer

HEADER = struct.Struct('<BBHLLL')
SYN, ACK, FIN, DATA = 1, 2, 4, 8


def smp(flags, sid, seq, window, payload=b'', length=None):
    return HEADER.pack(0x53, flags, sid, HEADER.size + len(payload) if length is None else length, seq,
                       window) + payload


class SmpClient(RawClient):
    """A raw client that logs in with MARS and then speaks SMP."""

    def mars_login(self, packet_size=4096):
        self.send_message(18, prelogin_payload(mars=1))
        self.prelogin_answer = parse_prelogin(self.read_message()[0])
        self.send_message(16, login7_payload(packet_size=packet_size))
        return parse_tokens(self.read_message()[0])

    def read_smp(self):
        flags_sid = HEADER.unpack(self.recv_exact(HEADER.size))
        _, flags, sid, length, seq, window = flags_sid
        return flags, sid, seq, window, self.recv_exact(length - HEADER.size)

    def pending(self, timeout):
        """True when the server sends something within timeout seconds."""
        if self.buf:
            return True
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except OSError:
            return False
        finally:
            self.sock.settimeout(10)
        self.buf += data
        return True

    def batch_packet(self, sql, descriptor=0):
        return packet(1, all_headers(descriptor) + sql.encode('utf-16-le'))


class MarsPreloginTest(unittest.TestCase):
    def test_mars_answer_follows_the_setting_and_the_client(self):
        for setting, asked, want in [(False, 1, 0), (True, 1, 1), (True, 0, 0)]:
            with self.subTest(setting=setting, asked=asked):
                with TestServer(encryption='not_supported', mars=setting) as srv:
                    c = RawClient(srv.port)
                    try:
                        c.send_message(18, prelogin_payload(mars=asked))
                        self.assertEqual(parse_prelogin(c.read_message()[0])[4], bytes([want]))
                        c.send_message(16, login7_payload())
                        c.read_message()
                        if not want:      # no SMP: plain requests go on working
                            self.assertEqual(find(c.batch('SELECT 7'), 'ROW')[0]['values'], [7])
                    finally:
                        c.close()
                    self.assertEqual(srv.events('prelogin_answer')[-1]['mars'], bool(want))


class SmpTest(unittest.TestCase):
    def setUp(self):
        self.srv = TestServer(encryption='not_supported', mars=True, log_raw=True).start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.srv.stop()

    def client(self, packet_size=4096):
        c = SmpClient(self.srv.port)
        self.clients.append(c)
        toks = c.mars_login(packet_size)
        self.assertEqual(find(toks, 'DONE')[-1]['status'], 0, toks)
        self.assertEqual(c.prelogin_answer[4], b'\x01')
        return c

    def test_two_sessions_interleave_within_their_windows(self):
        self.srv.define_procedure('CREATE TABLE long_text (a nvarchar(4000))')
        self.srv.define_procedure("INSERT INTO long_text VALUES (N'%s')" % ('x' * 2800))
        c = self.client(packet_size=512)
        c.send(smp(SYN, 0, 0, 4) + smp(SYN, 5, 0, 4))
        # a result of about 12 packets on session 0
        c.send(smp(DATA, 0, 1, 4, c.batch_packet('SELECT a FROM long_text')))
        got, windows = [], []
        while len(got) < 4:
            flags, sid, seq, window, payload = c.read_smp()
            windows.append(window)
            if flags == DATA:
                self.assertEqual((sid, seq), (0, len(got) + 1))
                got.append(payload)
            else:
                self.assertEqual((flags, sid, seq), (ACK, 0, 0))
        # the fifth packet waits for the client's window...
        self.assertFalse(c.pending(0.3))
        # ...while session 5 is answered in full
        c.send(smp(DATA, 5, 1, 4, c.batch_packet('SELECT 42 AS b')))
        other = b''
        while True:
            flags, sid, seq, window, payload = c.read_smp()
            if flags == DATA:
                self.assertEqual((sid, seq), (5, 1))
                other = payload
                break
        self.assertEqual(other[1] & 1, 1)          # one whole TDS message
        self.assertEqual(find(parse_tokens(other[8:]), 'ROW')[0]['values'], [42])
        # opening the window of session 0 lets the rest come, in order
        c.send(smp(ACK, 0, 1, 100))
        while True:
            flags, sid, seq, window, payload = c.read_smp()
            self.assertEqual((flags, sid, seq), (DATA, 0, len(got) + 1))
            windows.append(window)
            got.append(payload)
            if payload[1] & 1:
                break
        self.assertGreater(len(got), 8)
        self.assertEqual(windows, sorted(windows))   # the server never lowers its window
        message = b''.join(p[8:] for p in got)
        self.assertEqual(find(parse_tokens(message), 'ROW')[0]['values'], ['x' * 2800])
        # the client's FIN is answered with a FIN carrying the last DATA number sent
        c.send(smp(FIN, 5, 1, 4))
        while True:
            flags, sid, seq, window, payload = c.read_smp()
            if flags == FIN:
                self.assertEqual((sid, seq), (5, 1))
                break
        # the closed id can be opened again; the other session goes on
        c.send(smp(SYN, 5, 0, 4) + smp(DATA, 5, 1, 4, c.batch_packet('SELECT 5 AS c')))
        flags, sid, seq, window, payload = c.read_smp()
        while flags != DATA:
            flags, sid, seq, window, payload = c.read_smp()
        self.assertEqual((sid, seq), (5, 1))
        self.assertEqual([e['event'] for e in self.srv.events('smp')], ['syn', 'syn', 'fin', 'syn'])
        self.assertFalse(self.srv.events('protocol_error'))

    def test_close_fault_sends_data_packets_of_the_negotiated_size(self):
        # kind=close,at=N with N past a packet: the bytes before the close
        # leave in DATA packets of at most a packet each, as every answer does.
        self.srv.define_procedure('CREATE TABLE long_close (a nvarchar(4000))')
        self.srv.define_procedure("INSERT INTO long_close VALUES (N'%s')" % ('y' * 3000))
        self.srv.add_fault(Fault('close', at=2000, match='long_close'))
        c = self.client(packet_size=512)
        c.send(smp(SYN, 0, 0, 100))
        c.send(smp(DATA, 0, 1, 100, c.batch_packet('SELECT a FROM long_close')))
        sent = b''
        lengths = []
        try:
            while True:
                flags, sid, seq, window, payload = c.read_smp()
                if flags == FIN:
                    break
                if flags == DATA:
                    lengths.append(len(payload))
                    sent += payload
        except (EOFError, OSError):
            pass
        self.assertEqual(len(sent), 2000)
        self.assertTrue(lengths)
        self.assertLessEqual(max(lengths), 512, lengths)

    def test_every_packet_is_an_event_with_log_smp(self):
        self.srv.stop()
        self.srv = TestServer(encryption='not_supported', mars=True, log_smp=True).start()
        c = self.client()
        c.send(smp(SYN, 3, 0, 4) + smp(DATA, 3, 1, 4, c.batch_packet('SELECT 1 AS a')))
        while c.read_smp()[0] != DATA:
            pass
        c.send(smp(FIN, 3, 1, 6))
        while c.read_smp()[0] != FIN:
            pass
        ev = [(e['dir'], e['flags'], e['sid'], e['seq'], e['window']) for e in self.srv.events('smp_packet')]
        self.assertEqual(ev[:2], [('in', 'syn', 3, 0, 4), ('in', 'data', 3, 1, 4)])
        self.assertIn(('out', 'data', 3, 1, 5), ev)      # the server took packet 1: its window is 5
        self.assertEqual(ev[-2:], [('in', 'fin', 3, 1, 6), ('out', 'fin', 3, 1, 5)])
        self.assertTrue(all(e['length'] == 16 for e in self.srv.events('smp_packet') if e['flags'] != 'data'))

    def test_sessions_share_the_transaction(self):
        self.srv.define_procedure('CREATE TABLE shared (a int)')
        c = self.client()
        c.send(smp(SYN, 0, 0, 4) + smp(SYN, 1, 0, 4))

        def ask(sid, seq, sql, descriptor=0):
            c.send(smp(DATA, sid, seq, 4, c.batch_packet(sql, descriptor)))
            while True:
                flags, got_sid, _, _, payload = c.read_smp()
                if flags == DATA:
                    self.assertEqual(got_sid, sid)
                    return parse_tokens(payload[8:])

        begun = ask(0, 1, 'BEGIN TRAN; INSERT INTO shared VALUES (1)')
        descriptor = struct.unpack('<q', [e['body'] for e in find(begun, 'ENVCHANGE') if e['type'] == 8][0][1:9])[0]
        # the other session must name the connection's transaction (3989 otherwise) and sees its rows
        self.assertEqual(find(ask(1, 1, 'SELECT 1 AS x'), 'ERROR')[0]['number'], 3989)
        self.assertEqual(find(ask(1, 2, 'SELECT COUNT(*) AS n, @@TRANCOUNT AS t FROM shared', descriptor),
                              'ROW')[0]['values'], [1, 1])
        ask(1, 3, 'ROLLBACK', descriptor)
        self.assertEqual(find(ask(0, 2, 'SELECT COUNT(*) AS n FROM shared'), 'ROW')[0]['values'], [0])

    def test_broken_smp_ends_the_connection(self):
        batch = SmpClient.batch_packet(None, 'SELECT 1')
        cases = [
            ('unknown session', smp(DATA, 9, 1, 4, batch), 'unknown session 9'),
            ('sequence out of order', smp(SYN, 0, 0, 4) + smp(DATA, 0, 2, 4, batch), 'sequence number 2'),
            ('lowered window', smp(SYN, 0, 0, 4) + smp(ACK, 0, 0, 3), 'lowered its window'),
            ('oversized length', smp(SYN, 0, 0, 4) + smp(DATA, 0, 1, 4, length=16 + 70000), 'length 70016'),
            ('length below the header', smp(SYN, 0, 0, 4) + smp(DATA, 0, 1, 4, length=15), 'length 15'),
            ('SYN of an open session', smp(SYN, 3, 0, 4) + smp(SYN, 3, 0, 4), 'that is open'),
            ('ACK with a wrong number', smp(SYN, 0, 0, 4) + smp(ACK, 0, 7, 4), 'sequence number 7'),
            ('two flags', smp(SYN, 0, 0, 4) + smp(SYN | ACK, 0, 0, 4), 'FLAGS 0x03'),
            ('bad SMID', b'\x54' + smp(SYN, 0, 0, 4)[1:], 'SMID 0x54'),
            ('TDS instead of SMP', batch, 'SMID 0x01'),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                c = self.client()
                c.send(data)
                self.assertTrue(c.closed_by_server())
                self.assertIn(message, self.srv.wait_event('protocol_error', 60)['message'])
                self.srv.clear_events()

    def test_data_beyond_the_window_ends_the_connection(self):
        c = self.client()
        c.send(smp(SYN, 0, 0, 4) + smp(SYN, 1, 0, 4))
        # session 0 is busy for twenty seconds (room for a machine loaded
        # well past its cores: the test ends at the error, not the wait):
        # session 1's request waits, its packets are not taken
        c.send(smp(DATA, 0, 1, 4, c.batch_packet("WAITFOR DELAY '00:00:20'")))
        c.send(smp(DATA, 1, 1, 4, c.batch_packet('SELECT 1')))
        while True:       # the server took packet 1 of session 1: its window is now 5
            flags, sid, seq, window, _ = c.read_smp()
            if (flags, sid) == (ACK, 1):
                self.assertEqual(window, 5)
                break
        c.send(b''.join(smp(DATA, 1, n, 5, c.batch_packet('SELECT %d' % n)) for n in range(2, 7)))
        self.assertIn('sequence number 6 (expected 6, window 5)',
                      self.srv.wait_event('protocol_error', 60)['message'])

    def test_attention_on_one_session(self):
        c = self.client()
        c.send(smp(SYN, 0, 0, 4) + smp(SYN, 1, 0, 4))
        c.send(smp(DATA, 0, 1, 4, c.batch_packet("WAITFOR DELAY '00:02:00'")))
        time.sleep(0.2)
        started = time.monotonic()
        c.send(smp(DATA, 0, 2, 4, packet(6, b'')))
        answers = []
        while len(answers) < 2:
            flags, sid, seq, window, payload = c.read_smp()
            if flags == DATA:
                self.assertEqual(sid, 0)
                answers.append(find(parse_tokens(payload[8:]), 'DONE')[-1]['status'])
        self.assertLess(time.monotonic() - started, 60)   # far below the two minutes of the WAITFOR
        self.assertEqual(answers, [0, 0x20])       # the cut answer, then the acknowledgement
        c.send(smp(DATA, 1, 1, 4, c.batch_packet('SELECT 8 AS x')))
        flags, sid, seq, window, payload = c.read_smp()
        while flags != DATA:
            flags, sid, seq, window, payload = c.read_smp()
        self.assertEqual((sid, find(parse_tokens(payload[8:]), 'ROW')[0]['values']), (1, [8]))
        self.assertEqual(self.srv.events('attention')[0]['sid'], 0)

    def test_listener_survives(self):
        c = self.client()
        c.send(b'garbage that is no SMP header')
        self.assertTrue(c.closed_by_server())
        c = self.client()
        c.send(smp(SYN, 0, 0, 4) + smp(DATA, 0, 1, 4, c.batch_packet('SELECT 3 AS x')))
        time.sleep(0.05)
        flags, sid, seq, window, payload = c.read_smp()
        while flags != DATA:
            flags, sid, seq, window, payload = c.read_smp()
        self.assertEqual(find(parse_tokens(payload[8:]), 'ROW')[0]['values'], [3])


if __name__ == '__main__':
    unittest.main()
