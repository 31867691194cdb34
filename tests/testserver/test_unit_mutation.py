"""Mutated table-valued parameters, bulk-load messages, cursor calls and SMP
packets: the server answers or closes the connection, but never fails
inside (no internal_error) and the listener stays."""
import random
import socket
import struct
import unittest

from raw_client_fixture import RawClient, find
from test_unit_smp import SmpClient, smp, SYN, DATA
from test_unit_tvp import tvp_param, int_col, nvarchar_col, int_value, nvarchar_value, executesql
from test_unit_bulk import bulk_message, int_column
from test_unit_cursor import rpc, intn, nvarchar
from testserver import TestServer


class MutationTest(unittest.TestCase):
    def test_mutated_inputs_never_break_the_server(self):
        rnd = random.Random(4321)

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

        tvp = executesql('SELECT COUNT(*) AS n FROM @t', '@t Pairs READONLY',
                         tvp_param('@t', 'dbo', 'Pairs', [int_col(), nvarchar_col()],
                                   [int_value(1) + nvarchar_value('a'), int_value(2) + nvarchar_value(None)],
                                   b'\x10' + struct.pack('<HHB', 1, 1, 4)))
        bulk = bulk_message([int_column('k', 0x0008), int_column('v')],
                            [[int_value(1), int_value(None)]], b'\xd2\x02' + int_value(3))
        cursor = rpc(2, intn(None, True), nvarchar('SELECT k FROM b'), intn(0x1, True), intn(0x4, True),
                     intn(None, True))
        with TestServer(encryption='not_supported', mars=True) as srv:
            srv.define_procedure('CREATE TYPE dbo.Pairs AS TABLE (k int NOT NULL, v nvarchar(50) NULL)')
            srv.define_procedure('CREATE TABLE b (id int IDENTITY(1,1) NOT NULL, k int NOT NULL, v int NULL)')
            for i in range(120):
                kind = i % 4
                c = SmpClient(srv.port) if kind == 3 else RawClient(srv.port)
                try:
                    if kind == 3:
                        c.mars_login()
                        frames = smp(SYN, 0, 0, 4) + smp(DATA, 0, 1, 4, c.batch_packet('SELECT 1 AS a'))
                        c.send(mutate(frames))
                        c.sock.settimeout(0.5)
                        c.read_smp()
                        continue
                    c.login()
                    if kind == 0:
                        c.send_message(3, mutate(tvp))
                    elif kind == 1:
                        c.batch('INSERT BULK b (k int, v int)')
                        c.send_message(7, mutate(bulk))
                    else:
                        c.send_message(3, mutate(cursor))
                    c.sock.settimeout(0.5)
                    c.read_message()
                except (EOFError, ConnectionError, socket.timeout, struct.error):
                    pass
                finally:
                    c.close()
            self.assertEqual([e['message'] for e in srv.events('internal_error')], [])
            c = RawClient(srv.port)
            try:
                c.login()
                self.assertGreaterEqual(find(c.batch('SELECT COUNT(*) AS n FROM b'), 'ROW')[0]['values'][0], 0)
            finally:
                c.close()


if __name__ == '__main__':
    unittest.main()
