"""The server's protocol handling, seen byte by byte through a raw client."""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from jvo_peers import wait_for_line
from raw_client_fixture import (RawClient, ipv6_loopback, USER, PASSWORD, ROOT, packet, prelogin_payload, login7_payload,
                                all_headers, parse_prelogin, parse_tokens, names, find)
from testserver import TestServer, Fault


class ServerCase(unittest.TestCase):
    settings = {'encryption': 'not_supported'}

    def setUp(self):
        self.srv = TestServer(log_raw=True, **self.settings).start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.srv.stop()

    def client(self, host='127.0.0.1'):
        c = RawClient(self.srv.port, host)
        self.clients.append(c)
        return c

    def logged_in(self, **kw):
        c = self.client()
        toks = c.login(**kw)
        self.assertEqual(find(toks, 'DONE')[-1]['status'], 0, toks)
        return c

    def assert_listener_alive(self):
        c = self.logged_in()
        self.assertEqual(find(c.batch('SELECT 1'), 'ROW')[0]['values'], [1])


class LoginTest(ServerCase):
    def test_login_fields_are_parsed_and_answered(self):
        c = self.client()
        toks = c.login(app='my app', host='host-\u00e9', interface='ODBC', language='us_english',
                       database='testdb', packet_size=8192, type_flags=0x20)
        self.assertEqual(names(toks), ['ENVCHANGE', 'INFO', 'ENVCHANGE', 'ENVCHANGE', 'INFO', 'LOGINACK',
                                       'ENVCHANGE', 'DONE'])
        env = {f['type']: f['body'] for f in find(toks, 'ENVCHANGE')}
        self.assertEqual(env[1][1:1 + 12].decode('utf-16-le'), 'testdb')
        self.assertEqual(env[7], b'\x05\x09\x04\xd0\x00\x34\x00')
        self.assertEqual(env[4][1:9].decode('utf-16-le'), '8192')
        self.assertEqual(find(toks, 'LOGINACK')[0]['version'], 0x74000004)
        ev = self.srv.wait_event('login7')
        self.assertEqual((ev['username'], ev['appname'], ev['hostname'], ev['servername'], ev['cltintname'],
                          ev['language'], ev['database'], ev['packet_size'], ev['tds_version'], ev['client_pid'],
                          ev['client_timezone'], ev['client_lcid'], ev['client_id'], ev['read_only_intent']),
                         (USER, 'my app', 'host-\u00e9', 'srvC', 'ODBC', 'us_english', 'testdb', 8192, '0x74000004',
                          1234, -60, 0x409, '010203040506', True))
        self.assertTrue(ev['password_ok'])
        self.assertNotIn(PASSWORD.encode('utf-16-le').hex(), ev['raw'])
        # the negotiated size applies to the responses: a big result comes in 8192-byte packets
        c.send_message(1, all_headers() + ("SELECT N'%s' AS a, N'%s' AS b" % ('x' * 3000, 'y' * 3000))
                       .encode('utf-16-le'))
        payload, lengths = c.read_message()
        self.assertEqual(lengths, [8192, 8 + len(payload) - 8184])
        self.assertEqual(parse_tokens(payload)[1], ('ROW', {'values': ['x' * 3000, 'y' * 3000]}))

    def test_bad_logins_answer_18456_and_close(self):
        for kw, extra in [({'password': 'wrong'}, None), ({'user': 'nobody'}, None),
                          ({'database': 'nodb'}, 4060)]:
            with self.subTest(**kw):
                c = self.client()
                toks = c.login(**kw)
                errors = find(toks, 'ERROR')
                self.assertEqual((errors[-1]['number'], errors[-1]['class']), (18456, 14))
                if extra:
                    self.assertEqual(errors[0]['number'], extra)
                self.assertEqual(find(toks, 'DONE')[-1]['status'] & 0x02, 0x02)
                self.assertTrue(c.closed_by_server())
        self.assert_listener_alive()

    def test_login_needs_prelogin_first_and_version_7_1(self):
        # (first message, LOGIN7 version): a missing PRELOGIN or a version below 7.1 closes without an answer
        for prelogin, version in [(False, 0x74000004), (True, 0x01000000), (True, 0x70000000),
                                  (True, 0x08000000)]:
            with self.subTest(prelogin=prelogin, version=hex(version)):
                c = self.client()
                if prelogin:
                    c.send_message(18, prelogin_payload())
                    c.read_message()
                c.send_message(16, login7_payload(version=version))
                self.assertEqual(c.sock.recv(65536), b'')      # closed, nothing sent
        self.assertFalse(self.srv.events('login'))
        # 7.1 as its first clients wrote it is answered as 7.1
        toks = self.client().login(version=0x71000000)
        self.assertEqual(find(toks, 'LOGINACK')[0]['version'], 0x71000001)
        self.assert_listener_alive()

    def test_change_password_at_login(self):
        # a wrong current password changes nothing
        toks = self.client().login(password='wrong', new_password='Never#1')
        self.assertEqual(find(toks, 'ERROR')[-1]['number'], 18456)
        self.assertEqual(self.srv.config.accounts[USER], PASSWORD)
        # the current password with a new one: the login succeeds and the account takes the new one
        toks = self.client().login(new_password='N\u00e9w#Pass2')
        self.assertEqual(find(toks, 'DONE')[-1]['status'], 0, toks)
        ev = self.srv.events('login7')[-1]
        self.assertTrue(ev['change_password'])
        for secret in (PASSWORD, 'N\u00e9w#Pass2'):
            self.assertNotIn(secret.encode('utf-16-le').hex(), ev['raw'])
        self.assertEqual(self.srv.events('password_changed')[-1]['user'], USER)
        toks = self.client().login()
        self.assertEqual(find(toks, 'ERROR')[-1]['number'], 18456)
        toks = self.client().login(password='N\u00e9w#Pass2')
        self.assertEqual(find(toks, 'DONE')[-1]['status'], 0, toks)
        # a new-password field outside the message is a protocol error, the account stays
        payload = bytearray(login7_payload(password='N\u00e9w#Pass2', new_password='x'))
        struct.pack_into('<H', payload, 86, len(payload) + 10)
        c = self.client()
        c.send_message(18, prelogin_payload())
        c.read_message()
        c.send_message(16, bytes(payload))
        self.assertEqual(find(parse_tokens(c.read_message()[0]), 'ERROR')[0]['number'], 4002)
        self.assertEqual(self.srv.config.accounts[USER], 'N\u00e9w#Pass2')

    def test_protocol_version_is_the_lower_of_client_and_setting(self):
        for setting, client, want in [('7.4', 0x72090002, 0x72090002), ('7.2', 0x74000004, 0x72090002),
                                      ('7.3A', 0x74000004, 0x730A0003), ('7.1', 0x730B0003, 0x71000001)]:
            with self.subTest(setting=setting, client=hex(client)):
                with TestServer(encryption='not_supported', tds_version=setting) as srv:
                    c = RawClient(srv.port)
                    toks = c.login(version=client)
                    c.close()
                    self.assertEqual(find(toks, 'LOGINACK')[0]['version'], want)

    @unittest.skipUnless(ipv6_loopback(), 'no IPv6 loopback on this machine')
    def test_listens_on_both_loopback_addresses(self):
        c = self.client('::1')
        c.login()
        self.assertEqual(self.srv.events('connect')[-1]['peer'], '::1')
        listening = self.srv.events('listening')[0]['addresses']
        self.assertEqual(sorted(listening), ['127.0.0.1', '::1'])


class PreloginTest(ServerCase):
    def answer(self, srv, client_enc, instance=b''):
        c = RawClient(srv.port)
        try:
            c.send_message(18, prelogin_payload(client_enc, instance))
            return parse_prelogin(c.read_message()[0])
        finally:
            c.close()

    def test_encryption_answer_for_each_mode(self):
        # client offers: 0 off, 1 on, 2 not supported, 3 required
        table = {'off': [0, 1, 2, 1], 'on': [3, 1, 3, 1], 'required': [3, 3, 3, 3], 'not_supported': [2, 2, 2, 2]}
        for mode, answers in table.items():
            with TestServer(encryption=mode) as srv:
                for client, want in enumerate(answers):
                    with self.subTest(mode=mode, client=client):
                        self.assertEqual(self.answer(srv, client)[1], bytes([want]))

    def test_own_option_table_and_prelogin_faults(self):
        opts = [(0, bytes(6)), (3, b''), (1, b'\x03'), (7, b'')]
        with TestServer(encryption='off', prelogin_options=opts) as srv:
            self.assertEqual(self.answer(srv, 2), {0: bytes(6), 3: b'', 1: b'\x03', 7: b''})
        # without ENCRYPTION the server acts as 'not supported': a clear login works
        with TestServer(encryption='on', prelogin_options=[(0, bytes(6))]) as srv:
            c = RawClient(srv.port)
            self.assertEqual(find(c.login(), 'DONE')[-1]['status'], 0)
            c.close()
        with TestServer(encryption='not_supported') as srv:
            srv.add_fault(Fault('truncate', prelogin=True, at=7))
            c = RawClient(srv.port)
            c.send_message(18, prelogin_payload())
            self.assertEqual(len(c.read_message()[0]), 7)
            c.close()

    def test_version_and_instance(self):
        a = self.answer(self.srv, 2)
        self.assertEqual(a[0], bytes([16, 0, 0x03, 0xE8, 0, 0]))
        self.assertEqual(a[2], b'\x00')
        self.assertEqual(self.answer(self.srv, 2, b'MSSQLServer')[2], b'\x00')
        self.assertEqual(self.answer(self.srv, 2, b'OTHER')[2], b'\x01')
        ev = self.srv.events('prelogin')[-1]
        self.assertEqual((ev['options']['instance'], ev['encryption'], ev['mars']), ('OTHER', 2, 0))


class MalformedInputTest(ServerCase):
    def test_bad_messages_end_cleanly_and_the_listener_stays(self):
        good_login = login7_payload()
        cases = {
            'packet length below header': struct.pack('>BBHHBB', 18, 1, 4, 0, 1, 0),
            'prelogin option past the end': packet(18, b'\x00\x00\x20\x00\x06\xff'),
            'login7 length lies': packet(18, prelogin_payload()) + packet(16, good_login[:-4]),
            'login7 field outside': packet(18, prelogin_payload()) + packet(
                16, good_login[:36] + struct.pack('<HH', 60000, 5) + good_login[40:]),
            'login7 too short': packet(18, prelogin_payload()) + packet(16, b'\x10\x00\x00\x00'),
            'unknown first packet': packet(99, b'abc'),
            'wrong packet type inside a message': packet(18, b'\x00', status=0) + packet(1, b'x'),
        }
        for name, data in cases.items():
            with self.subTest(name):
                before = len(self.srv.events('protocol_error'))
                c = self.client()
                c.send(data)
                self.assertTrue(c.closed_by_server())
                deadline = time.time() + 60
                while len(self.srv.events('protocol_error')) == before and time.time() < deadline:
                    time.sleep(0.02)
                self.assertGreater(len(self.srv.events('protocol_error')), before)
        self.assertEqual(self.srv.events('internal_error'), [])
        self.assert_listener_alive()

    def test_bad_requests_after_login(self):
        cases = {
            'odd batch length': (1, all_headers() + b'S\x00E'),
            'all headers too long': (1, struct.pack('<L', 999) + b'x' * 10),
            'rpc param truncated': (3, all_headers() + struct.pack('<HH', 0xFFFF, 10) + b'\x00\x00' +
                                    b'\x00\x00\xe7\x40\x1f'),
            'rpc decimal precision 60': (3, all_headers() + struct.pack('<HH', 0xFFFF, 10) + b'\x00\x00' +
                                         b'\x00\x00\x6a\x11\x3c\x00'),
            'tm name truncated': (14, all_headers() + struct.pack('<HB', 5, 0) + b'\x09a'),
            'unexpected login7': (16, login7_payload()),
        }
        for name, (ptype, payload) in cases.items():
            with self.subTest(name):
                c = self.logged_in()
                c.send_message(ptype, payload)
                toks = parse_tokens(c.read_message()[0])
                self.assertEqual(find(toks, 'ERROR')[0]['number'], 4002)
                self.assertTrue(c.closed_by_server())
        self.assertEqual(self.srv.events('internal_error'), [])
        self.assert_listener_alive()

    def test_mutated_messages_never_break_the_server(self):
        import random
        rnd = random.Random(1234)

        def mutate(data):
            data = bytearray(data)
            for _ in range(rnd.randint(1, 4)):
                op = rnd.randrange(3)
                if op == 0 and data:
                    data[rnd.randrange(len(data))] = rnd.randrange(256)
                elif op == 1 and data:
                    del data[rnd.randrange(len(data)):]
                else:
                    data.insert(rnd.randrange(len(data) + 1), rnd.randrange(256))
            return bytes(data)

        nv = lambda t: (b'\xe7\x40\x1f\x09\x04\xd0\x00\x34' + struct.pack('<H', len(t) * 2) +
                        t.encode('utf-16-le'))
        rpc = (all_headers() + struct.pack('<HHH', 0xFFFF, 10, 0) + b'\x00\x00' + nv('SELECT @a') +
               b'\x00\x00' + nv('@a int') + b'\x00\x00\x26\x04\x04' + struct.pack('<l', 5))
        tm = all_headers() + struct.pack('<HB', 5, 2) + b'\x04t\x00x\x00'
        for i in range(120):
            c = self.client()
            try:
                kind = i % 4
                if kind == 0:
                    c.send_message(18, mutate(prelogin_payload()))
                elif kind == 1:
                    c.send_message(18, prelogin_payload())
                    c.read_message()
                    c.send_message(16, mutate(login7_payload()))
                else:
                    c.login()
                    c.send_message(3 if kind == 2 else 14, mutate(rpc if kind == 2 else tm))
                c.sock.settimeout(2)
                c.read_message()
            except (EOFError, ConnectionError, socket.timeout, struct.error):
                pass
            finally:
                c.close()
                self.clients.remove(c)
        self.assertEqual([e['message'] for e in self.srv.events('internal_error')], [])
        self.assert_listener_alive()

    def test_client_vanishing_mid_message_frees_its_thread(self):
        c = self.client()
        c.send(packet(18, prelogin_payload(), status=0))   # no end of message, then gone
        c.close()
        self.assertIsNotNone(self.srv.wait_event('disconnect'))
        deadline = time.time() + 60
        while self.srv._threads and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(self.srv._threads), 0)


class RequestTest(ServerCase):
    def test_batch_tokens_counts_and_log(self):
        c = self.logged_in()
        toks = c.batch("CREATE TABLE t (a int NULL, b nvarchar(10) NULL)\n"
                       "INSERT INTO t VALUES (1, N'x'), (NULL, NULL)\nSELECT a, b FROM t\nPRINT 'done'")
        self.assertEqual(names(toks), ['DONE', 'DONE', 'COLMETADATA', 'ROW', 'NBCROW', 'DONE', 'INFO', 'DONE'])
        dones = find(toks, 'DONE')
        self.assertEqual([(d['status'], d['cmd'], d['count']) for d in dones],
                         [(0x01, 0, 0), (0x11, 0xC3, 2), (0x11, 0xC1, 2), (0x00, 0, 0)])
        self.assertEqual(find(toks, 'NBCROW')[0]['values'], [None, None])
        ev = self.srv.events('batch')[-1]
        self.assertTrue(ev['text'].startswith('CREATE TABLE t'))
        self.assertEqual(ev['headers'], {'transaction_descriptor': 0, 'outstanding_requests': 1})

    def test_statements_of_a_procedure_a_batch_runs_end_with_doneinproc(self):
        # SQL Server ends each statement executed within a stored procedure with DONEINPROC and the
        # procedure with DONEPROC (MS-TDS 2.2.7.7, 2.2.7.8), also when a batch's EXEC runs it; the
        # batch's own statements end with DONE.
        c = self.logged_in()
        c.batch('CREATE TABLE dip_t (a int NULL)')
        c.batch('CREATE PROCEDURE dip @a int AS BEGIN INSERT INTO dip_t VALUES (@a); SELECT a FROM dip_t END')
        toks = c.batch('EXEC dip 7\nSELECT 1')
        self.assertEqual(names(toks), ['DONEINPROC', 'COLMETADATA', 'ROW', 'DONEINPROC', 'RETURNSTATUS', 'DONEPROC',
                                       'COLMETADATA', 'ROW', 'DONE'])
        self.assertEqual([(d['status'], d['cmd'], d['count']) for d in find(toks, 'DONEINPROC')],
                         [(0x11, 0xC3, 1), (0x11, 0xC1, 1)])
        toks = c.batch("EXEC sp_executesql N'INSERT INTO dip_t VALUES (8)'")
        self.assertEqual(names(toks)[0], 'DONEINPROC')

    def test_event_log_is_bounded(self):
        with TestServer(encryption='not_supported', event_limit=5, event_value_limit=100) as srv:
            c = RawClient(srv.port)
            try:
                c.login()
                for k in range(8):
                    c.batch('SELECT %d' % k)
                c.batch("SELECT N'%s'" % ('x' * 500))
            finally:
                c.close()
            events = srv.events()
            self.assertEqual(len(events), 5)
            batch = srv.events('batch')[-1]
            self.assertEqual(len(batch['text']), 100)
            self.assertTrue(batch['cut'])
            self.assertNotIn('raw', batch)      # raw bytes only with log_raw

    def test_fmtonly_sends_descriptions_only(self):
        c = self.logged_in()
        c.batch('CREATE TABLE f (a int NOT NULL, b nvarchar(5) NULL)')
        toks = c.batch("SET FMTONLY ON INSERT INTO f VALUES (1, N'x') SELECT a, b FROM f SET FMTONLY OFF")
        # each statement ends with its DONE, the SETs as well; the INSERT does not run
        self.assertEqual(names(toks), ['DONE', 'DONE', 'COLMETADATA', 'DONE', 'DONE'])
        self.assertEqual(find(toks, 'COLMETADATA')[0], {'names': ['a', 'b'], 'codes': [0x38, 0xE7],
                                                         'flags': [0x08, 0x09]})
        c.batch('CREATE TABLE fi (id int IDENTITY PRIMARY KEY, v int NULL)')
        meta = find(c.batch('SELECT * FROM fi'), 'COLMETADATA')[0]
        self.assertEqual((meta['codes'], meta['flags']), ([0x38, 0x26], [0x10, 0x09]))
        self.assertEqual(find(c.batch('SELECT COUNT(*) FROM f'), 'ROW')[0]['values'], [0])

    def test_row_format_setting(self):
        for fmt, want in [('row', ['ROW', 'ROW']), ('nbcrow', ['NBCROW', 'NBCROW'])]:
            with TestServer(encryption='not_supported', row_format=fmt) as srv:
                c = RawClient(srv.port)
                c.login()
                toks = c.batch('SELECT 1 AS a UNION ALL SELECT NULL')
                c.close()
                self.assertEqual([n for n in names(toks) if n.endswith('ROW')], want)

    def test_errors_messages_and_batch_abort(self):
        c = self.logged_in()
        toks = c.batch("RAISERROR('note %s', 10, 3, 'x')\nRAISERROR('bad', 16, 4)\nSELECT 1\n"
                       "SELECT * FROM missing\nSELECT 2")
        info = find(toks, 'INFO')[0]
        self.assertEqual((info['number'], info['class'], info['state'], info['text'], info['line']),
                         (50000, 10, 3, 'note x', 1))
        errs = find(toks, 'ERROR')
        self.assertEqual([(e['number'], e['class'], e['state'], e['line']) for e in errs],
                         [(50000, 16, 4, 2), (208, 16, 1, 4)])
        self.assertEqual(errs[0]['server'], 'LOOPBACK')
        # RAISERROR goes on with the batch; an unknown table ends it
        self.assertEqual([r['values'] for r in find(toks, 'ROW')], [[1]])
        self.assertEqual(find(toks, 'DONE')[-1]['status'] & 0x02, 0x02)

    def test_use_and_transactions_in_sql(self):
        c = self.logged_in()
        toks = c.batch('USE testdb')
        self.assertEqual(find(toks, 'ENVCHANGE')[0]['type'], 1)
        toks = c.batch('BEGIN TRAN; SELECT @@TRANCOUNT')
        env = find(toks, 'ENVCHANGE')[0]
        self.assertEqual(env['type'], 8)
        desc = struct.unpack('<q', env['body'][1:9])[0]
        self.assertEqual(find(toks, 'ROW')[0]['values'], [1])
        self.assertEqual(find(toks, 'DONE')[-1]['status'] & 0x04, 0x04)     # in transaction
        # a request with a stale descriptor is refused while the transaction runs
        toks = c.batch('SELECT 1', descriptor=0)
        self.assertEqual(find(toks, 'ERROR')[0]['number'], 3989)
        toks = c.batch('COMMIT', descriptor=desc)
        self.assertEqual(find(toks, 'ENVCHANGE')[0]['type'], 9)

    def test_rpc_executesql_with_output_and_prepared_handles(self):
        c = self.logged_in()

        def nvarchar(text):
            raw = text.encode('utf-16-le')
            return b'\xe7' + struct.pack('<H', 8000) + b'\x09\x04\xd0\x00\x34' + struct.pack('<H', len(raw)) + raw

        def intn(value, output=False, name=''):
            nm = bytes([len(name)]) + name.encode('utf-16-le')
            v = b'\x00' if value is None else b'\x04' + struct.pack('<l', value)
            return nm + bytes([1 if output else 0]) + b'\x26\x04' + v

        def rpc(procid, *params):
            return all_headers() + struct.pack('<HHH', 0xFFFF, procid, 0) + b''.join(params)

        c.send_message(3, rpc(10, b'\x00\x00' + nvarchar('SELECT @o = @i + 1'),
                              b'\x00\x00' + nvarchar('@i int, @o int OUTPUT'), intn(41), intn(None, True)))
        toks = parse_tokens(c.read_message()[0])
        self.assertEqual(names(toks), ['DONEINPROC', 'RETURNSTATUS', 'RETURNVALUE', 'DONEPROC'])
        self.assertEqual(find(toks, 'RETURNVALUE')[0], {'ordinal': 3, 'name': '@o', 'status': 1, 'value': 42})
        ev = self.srv.events('rpc')[-1]
        self.assertEqual((ev['name'], [p['type'] for p in ev['params']], ev['params'][2]['type_info']),
                         ('sp_executesql', ['nvarchar(4000)', 'nvarchar(4000)', 'int', 'int'], '2604'))

        def ntext(text):    # statement and declarations as NTEXT with a LONG length, no text pointer
            raw = text.encode('utf-16-le')
            return (b'\x00\x00\x63' + struct.pack('<l', 0x7FFFFFFE) + b'\x09\x04\xd0\x00\x34' +
                    struct.pack('<l', len(raw)) + raw)

        c.send_message(3, rpc(10, ntext('SELECT @p1 * 3 AS v'), ntext('@p1 INT'), intn(5)))
        self.assertEqual(find(parse_tokens(c.read_message()[0]), 'ROW')[0]['values'], [15])
        # prepare, execute twice, unprepare
        c.send_message(3, rpc(11, intn(None, True, '@h'), b'\x00\x00' + nvarchar('@a int'),
                              b'\x00\x00' + nvarchar('SELECT @a * 2 AS v'), intn(1)))
        toks = parse_tokens(c.read_message()[0])
        handle = find(toks, 'RETURNVALUE')[0]
        self.assertEqual((handle['ordinal'], handle['name']), (0, '@h'))
        for arg in (5, 6):
            c.send_message(3, rpc(12, intn(handle['value']), intn(arg)))
            toks = parse_tokens(c.read_message()[0])
            self.assertEqual(find(toks, 'ROW')[0]['values'], [arg * 2])
        c.send_message(3, rpc(15, intn(handle['value'])))
        parse_tokens(c.read_message()[0])
        c.send_message(3, rpc(12, intn(handle['value']), intn(1)))
        self.assertEqual(find(parse_tokens(c.read_message()[0]), 'ERROR')[0]['number'], 8179)

    def test_transaction_manager_requests(self):
        c = self.logged_in()

        def tm(req, payload, desc=0):
            c.send_message(14, all_headers(desc) + struct.pack('<H', req) + payload)
            return parse_tokens(c.read_message()[0])

        def name(text):
            raw = text.encode('utf-16-le')
            return bytes([len(raw)]) + raw

        toks = tm(5, b'\x02' + name('t1'))
        begin = find(toks, 'ENVCHANGE')[0]
        self.assertEqual((begin['type'], begin['body'][0]), (8, 8))
        desc = struct.unpack('<q', begin['body'][1:9])[0]
        self.assertEqual(names(tm(9, name('s1'), desc)), ['DONE'])
        self.assertEqual(names(tm(8, name('s1') + b'\x00', desc)), ['DONE'])       # to the savepoint
        toks = tm(7, name('') + b'\x01\x00' + name('t2'), desc)                    # commit and begin again
        self.assertEqual([e['type'] for e in find(toks, 'ENVCHANGE')], [9, 8])
        new_desc = struct.unpack('<q', find(toks, 'ENVCHANGE')[1]['body'][1:9])[0]
        self.assertNotEqual(new_desc, desc)
        toks = tm(8, name('') + b'\x00', new_desc)
        self.assertEqual(find(toks, 'ENVCHANGE')[0]['type'], 10)
        self.assertEqual(find(tm(7, name('') + b'\x00'), 'ERROR')[0]['number'], 3902)
        self.assertEqual([e['request'] for e in self.srv.events('tm')], [5, 9, 8, 7, 8, 7])

    def test_ignored_message_runs_nothing(self):
        c = self.logged_in()
        c.send(packet(1, all_headers() + 'CREATE TABLE ign (a int)'.encode('utf-16-le'), status=0))
        c.send(packet(1, b'', status=0x03))
        self.assertEqual(names(parse_tokens(c.read_message()[0])), ['DONE'])
        self.assertEqual(self.srv.events('ignored')[0]['packet_type'], 1)
        self.assertEqual(find(c.batch('SELECT OBJECT_ID(\'ign\')'), 'NBCROW')[0]['values'], [None])

    def test_reset_connection_bit(self):
        c = self.logged_in()
        c.batch('USE testdb; BEGIN TRAN; SET NOCOUNT ON; CREATE TABLE rs (a int)')
        # reset and keep nothing: the table made inside the transaction is gone
        c.send(packet(1, all_headers(1) + 'SELECT @@TRANCOUNT, DB_NAME()'.encode('utf-16-le'), status=0x09))
        toks = parse_tokens(c.read_message()[0])
        self.assertEqual([e['type'] for e in find(toks, 'ENVCHANGE')], [10, 1, 18])
        self.assertEqual(find(toks, 'ROW')[0]['values'], [0, 'master'])
        self.assertEqual(find(toks, 'DONE')[-1]['count'], 1)       # NOCOUNT is off again
        self.assertEqual(find(c.batch("SELECT OBJECT_ID('rs')"), 'NBCROW')[0]['values'], [None])

    def test_attention_stops_a_running_request(self):
        c = self.logged_in()
        c.send_message(1, all_headers() + "WAITFOR DELAY '00:02:00'".encode('utf-16-le'))
        time.sleep(0.2)
        start = time.time()
        c.send(packet(6, b''))
        # the cancelled response ends, then the acknowledgement comes as a message of its own
        self.assertEqual(find(parse_tokens(c.read_message()[0]), 'DONE')[-1]['status'], 0)
        toks = parse_tokens(c.read_message()[0])
        self.assertLess(time.time() - start, 60)   # far below the two minutes of the WAITFOR
        self.assertEqual(find(toks, 'DONE'), [{'status': 0x20, 'cmd': 0, 'count': 0}])
        # an attention that arrives after the answer still gets its DONE
        c.batch('SELECT 1')
        c.send(packet(6, b''))
        self.assertEqual(find(parse_tokens(c.read_message()[0]), 'DONE')[0]['status'], 0x20)
        self.assertEqual(find(c.batch('SELECT 3'), 'ROW')[0]['values'], [3])


    def test_attention_while_rows_stream_ends_at_a_token_boundary(self):
        c = self.logged_in()
        c.batch('CREATE TABLE ten (a int NOT NULL); INSERT INTO ten VALUES (0), (1), (2), (3), (4), (5), (6), (7), '
                '(8), (9)')
        # rows of 6 KB in 4 KB packets: every packet boundary cuts a row; 60 MB in all, more than the
        # loopback's socket buffers hold, so the server is still sending when the attention comes
        for wait in (0.0, 0.05):
            c.send_message(1, all_headers() + ("SELECT x.a, N'%s' AS b FROM ten x, ten y, ten z, ten w" % ('r' * 3000))
                           .encode('utf-16-le'))
            first = c.read_packet()
            time.sleep(wait)
            c.send(packet(6, b''))
            rest = c.read_message()[0] if not first[1] & 1 else b''
            toks = parse_tokens(first[3] + rest)       # whole tokens only, else this fails
            self.assertEqual(names(toks)[0], 'COLMETADATA')
            self.assertLess(len(find(toks, 'ROW')), 10000)
            self.assertTrue(all(r['values'][1] == 'r' * 3000 for r in find(toks, 'ROW')))
            self.assertEqual(names(toks)[-1], 'DONE')
            self.assertEqual(find(parse_tokens(c.read_message()[0]), 'DONE'), [{'status': 0x20, 'cmd': 0, 'count': 0}])
            self.assertEqual(find(c.batch('SELECT 3'), 'ROW')[0]['values'], [3])


class FaultTest(ServerCase):
    QUERY = "SELECT N'0123456789' AS a UNION ALL SELECT N'abcdefghij'"

    def reference(self):
        c = self.logged_in()
        c.send_message(1, all_headers() + self.QUERY.encode('utf-16-le'))
        payload, lengths = c.read_message()
        return payload

    def faulted(self, **kw):
        self.srv.add_fault(Fault(match='UNION', **kw))
        c = self.logged_in()
        c.send_message(1, all_headers() + self.QUERY.encode('utf-16-le'))
        return c

    def test_packet_shape_faults(self):
        ref = self.reference()
        c = self.faulted(kind='tiny', size=3)
        payload, lengths = c.read_message()
        self.assertEqual(payload, ref)
        self.assertEqual(set(lengths[:-1]), {11})
        c = self.faulted(kind='split', offsets=[3, 9, 40], delay=0.01)
        self.assertEqual(c.read_message()[0], ref)
        c = self.faulted(kind='pause', delay=0.01)
        self.assertEqual(c.read_message()[0], ref)
        # the fault was used once per add_fault; the next request is normal
        c.send_message(1, all_headers() + self.QUERY.encode('utf-16-le'))
        self.assertEqual(c.read_message()[0], ref)
        self.assertEqual([e['fault'] for e in self.srv.events('fault')], ['tiny', 'split', 'pause'])

    def test_slow_fault_paces_packets_and_still_sees_an_attention(self):
        self.srv.add_fault(Fault('slow', match='ten z', delay=0.02))
        c = self.logged_in()
        c.batch('CREATE TABLE ten (a int NOT NULL); INSERT INTO ten VALUES (0), (1), (2), (3), (4), (5), (6), (7), '
                '(8), (9)')
        c.send_message(1, all_headers() + ("SELECT x.a, N'%s' AS b FROM ten x, ten y, ten z" % ('r' * 300))
                       .encode('utf-16-le'))
        start = time.monotonic()
        for _ in range(6):
            c.read_packet()
        self.assertGreaterEqual(time.monotonic() - start, 5 * 0.02)
        c.send(packet(6, b''))
        rest = b''
        while True:
            p = c.read_packet()
            rest += p[3]
            if p[1] & 1:
                break
        # far fewer than the 1,000 rows of 600-byte values: the attention stopped it
        self.assertLess(len(rest), 100 * 4096)
        self.assertEqual(find(parse_tokens(c.read_message()[0]), 'DONE'), [{'status': 0x20, 'cmd': 0, 'count': 0}])
        self.assertEqual([e['fault'] for e in self.srv.events('fault')], ['slow'])
        self.assertEqual(find(c.batch('SELECT 3'), 'ROW')[0]['values'], [3])

    def test_broken_stream_faults(self):
        ref = self.reference()
        c = self.faulted(kind='truncate', at=20)
        self.assertEqual(c.read_message()[0], ref[:20])
        c = self.faulted(kind='unknown_token', at=0, token=0x5A)
        self.assertEqual(c.read_message()[0], b'\x5a' + ref)
        c = self.faulted(kind='lie', delta=-5)
        head = c.recv_exact(8)
        self.assertEqual(struct.unpack('>H', head[2:4])[0], 8 + len(ref) - 5)
        c = self.faulted(kind='close', at=10)
        got = b''
        while True:
            data = c.sock.recv(100)
            if not data:
                break
            got += data
        self.assertEqual(len(got), 10)
        self.assert_listener_alive()

    def test_flood_fault_sends_packets_without_an_end_until_its_hold(self):
        ref = self.reference()
        shapes = {'open': None, 'info': 0xAB, 'envchange': 0xE3}
        for record, token in shapes.items():
            with self.subTest(record=record):
                c = self.faulted(kind='flood', record=record, at=3, hold=0.5, size=10 if record == 'open' else None)
                ptype, status, length, first = c.read_packet()
                self.assertEqual((ptype, status, first), (4, 0, ref[:3]))
                stream = b''
                for _ in range(50):
                    ptype, status, length, payload = c.read_packet()
                    self.assertEqual((ptype, status), (4, 0))        # the message never ends
                    stream += payload
                if token is None:
                    self.assertEqual(stream, bytes(10 * 50))
                else:
                    self.assertEqual(stream[0], token)
                    self.assertEqual(names(parse_tokens(stream[:struct.unpack('<H', stream[1:3])[0] + 3])), [
                        'INFO' if token == 0xAB else 'ENVCHANGE'])
                self.assertTrue(c.closed_by_server())              # after the hold
        self.assert_listener_alive()
        # empty messages: 8-byte packets that do end one
        with TestServer(encryption='not_supported') as srv:
            srv.add_fault(Fault('flood', prelogin=True, record='empty', hold=0.5))
            c = RawClient(srv.port)
            c.send_message(18, prelogin_payload())
            for _ in range(20):
                self.assertEqual(c.read_message(), (b'', [8]))
            c.close()

    def test_duplicate_and_transaction_manager_match(self):
        ref = self.reference()
        c = self.faulted(kind='duplicate')
        self.assertEqual(c.read_message()[0], ref)
        self.assertEqual(c.read_message()[0], ref)
        # a transaction-manager request is matched by its request name
        self.srv.add_fault(Fault('truncate', match='TM COMMIT', at=0))
        c = self.logged_in()
        begin = struct.pack('<HBB', 5, 0, 0)
        c.send_message(14, all_headers() + begin)
        self.assertNotEqual(c.read_message()[0], b'')       # BEGIN is not picked
        c.send_message(14, all_headers() + struct.pack('<HB', 7, 0) + b'\x00')
        self.assertEqual(c.read_message()[0], b'')

    def test_columns_fault_replaces_the_answer_with_a_wide_result(self):
        for size, name in ((3, 'x'), (0xFFFE, '')):
            c = self.faulted(kind='columns', size=size, name=name)
            tokens = parse_tokens(c.read_message()[0])
            self.assertEqual([t for t, _ in tokens], ['COLMETADATA', 'ROW', 'DONE'])
            meta = find(tokens, 'COLMETADATA')[0]
            self.assertEqual(meta['names'], [name] * size)
            self.assertEqual(set(meta['codes']), {0x38})
            self.assertEqual(find(tokens, 'ROW')[0]['values'], [0] * size)
            self.assertEqual(find(tokens, 'DONE'), [{'status': 0x10, 'cmd': 0xC1, 'count': 1}])
        for size in (0, 0xFFFF):
            with self.assertRaises(ValueError):
                Fault('columns', size=size)

    def test_login_fault_by_application_name(self):
        self.srv.add_fault(Fault('close', login=True, app='victim', at=0))
        c = self.client()
        c.send_message(18, prelogin_payload())
        c.read_message()
        c.send_message(16, login7_payload(app='victim'))
        with self.assertRaises(EOFError):
            c.read_message()
        self.logged_in(app='other')


class BrowserTest(unittest.TestCase):
    def test_instance_lookup_over_udp(self):
        with TestServer(encryption='not_supported', instance='INST1', browser_port=0,
                        browser_instances={'Second': 40001, 'THIRD': 40002}) as srv:
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.settimeout(5)
            try:
                def ask(data):
                    u.sendto(data, ('127.0.0.1', srv.browser.port))
                    return u.recv(65535)

                answer = ask(b'\x03')
                self.assertEqual(answer[0], 0x05)
                self.assertEqual(struct.unpack('<H', answer[1:3])[0], len(answer) - 3)
                self.assertEqual(ask(b'\x02'), answer)       # the broadcast form lists the same
                records = answer[3:].decode('latin-1').split('ServerName;')[1:]
                listed = [(f[1], f[3], f[8], f[9], f[10:]) for f in
                          (('ServerName;' + r).split(';') for r in records)]
                self.assertEqual(listed, [('LOOPBACK', n, 'tcp', str(p), ['', '']) for n, p in
                                          [('MSSQLSERVER', srv.port), ('INST1', srv.port), ('Second', 40001),
                                           ('THIRD', 40002)]])
                for name, want in [(b'inst1', ';INST1;tcp;%d;;' % srv.port), (b'SECOND', ';Second;tcp;40001;;'),
                                   (b'third', ';THIRD;tcp;40002;;')]:
                    one = ask(b'\x04' + name + b'\x00')[3:].decode('latin-1')
                    self.assertEqual(one.count('ServerName'), 1)
                    self.assertIn(want.replace(';tcp', ';IsClustered;No;Version;16.0.1000.0;tcp'), one)
                self.assertEqual(ask(b'\x0f\x01INST1\x00'), struct.pack('<BHBH', 5, 6, 1, srv.port))
                self.assertEqual(ask(b'\x0f\x01third\x00'), struct.pack('<BHBH', 5, 6, 1, 40002))
                u.sendto(b'\x04nosuch\x00', ('127.0.0.1', srv.browser.port))
                with self.assertRaises(socket.timeout):
                    u.settimeout(0.3)
                    u.recv(100)
            finally:
                u.close()
            self.assertEqual([e['answered'] for e in srv.events('browser')], [True] * 7 + [False])


class CommandLineTest(unittest.TestCase):
    def test_starts_prints_port_and_logs_json(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, 'events.jsonl')
            env = dict(os.environ, PYTHONPATH=ROOT)
            p = subprocess.Popen([sys.executable, '-m', 'testserver', '--encryption', 'not_supported',
                                  '--account', 'u1:p1', '--log', log, '--database', 'extra', '--fault', 'kind=tiny,size=2,match=PING',
                                  '--procedure', 'CREATE PROCEDURE ping AS RETURN 5', '--edition', 'SQL Azure'],
                                 stdout=subprocess.PIPE, text=True, env=env, cwd=d)
            try:
                line = wait_for_line(p, 'port=', 'the test server')
                self.assertRegex(line, r'^port=\d+$')
                c = RawClient(int(line.split('=')[1]))
                toks = c.login(user='u1', password='p1', database='extra')
                self.assertEqual(find(toks, 'DONE')[-1]['status'], 0)
                toks = c.batch('EXEC ping')
                self.assertEqual(find(toks, 'RETURNSTATUS')[0]['value'], 5)
                toks = c.batch("SELECT CAST(SERVERPROPERTY('EDITION') AS NVARCHAR(128))")
                self.assertEqual(find(toks, 'ROW')[0]['values'], ['SQL Azure'])
                c.close()
            finally:
                p.terminate()
                p.wait(10)
            events = [json.loads(l) for l in open(log)]
            kinds = [e['kind'] for e in events]
            for k in ('listening', 'prelogin', 'login7', 'login', 'batch', 'fault'):
                self.assertIn(k, kinds)
            self.assertEqual(p.returncode, 0)

    def test_unusable_tls_files_are_refused_at_start(self):
        with tempfile.TemporaryDirectory() as d:
            empty = os.path.join(d, 'empty.pem')
            open(empty, 'w').close()
            missing = os.path.join(d, 'missing.pem')
            for args, said in [(['--cert', missing], '--cert %s: no such file' % missing),
                               (['--cert', empty, '--key', missing], '--key %s: no such file' % missing),
                               (['--cert', empty, '--key', empty], 'cannot be loaded'),
                               (['--dhparams', missing], '--dhparams %s: no such file' % missing)]:
                with self.subTest(args=args):
                    p = subprocess.run([sys.executable, '-m', 'testserver'] + args, capture_output=True, text=True,
                                       env=dict(os.environ, PYTHONPATH=ROOT), cwd=d, timeout=120)
                    self.assertEqual((p.returncode, p.stdout), (2, ''))
                    self.assertIn(said, p.stderr)


if __name__ == '__main__':
    unittest.main()
