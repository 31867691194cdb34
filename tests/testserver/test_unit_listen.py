"""Where the command-line server listens: --host names an IPv4 address (::1
is served beside it) or an IPv6 address (served alone); an address it cannot
listen on ends the start with a message and exit status 2, never a traceback."""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

from jvo_peers import wait_for_line
from raw_client_fixture import ROOT, RawClient, find, ipv6_loopback


class HostOptionTest(unittest.TestCase):
    def run_server(self, *args):
        """Starts python3 -m testserver; returns (process, printed line of ports)."""
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        p = subprocess.Popen([sys.executable, '-m', 'testserver', '--encryption', 'not_supported'] + list(args),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=ROOT), cwd=d.name)

        def end():
            p.terminate()
            p.communicate(timeout=120)
        self.addCleanup(end)
        return p, wait_for_line(p, 'port=', 'the test server')

    def refused(self, *args):
        """Runs python3 -m testserver with args, which must not start: returns its error output."""
        p = subprocess.run([sys.executable, '-m', 'testserver'] + list(args), capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=ROOT), timeout=60)
        self.assertEqual((p.returncode, p.stdout), (2, ''), p.stderr)
        self.assertNotIn('Traceback', p.stderr)
        return p.stderr

    def test_an_ipv6_address_is_served_alone(self):
        if not ipv6_loopback():
            self.assertIn('cannot listen on ::1', self.refused('--host', '::1'))
            return
        _, line = self.run_server('--host', '::1', '--browser-port', '0')
        ports = dict(x.split('=') for x in line.split())
        port, browser = int(ports['port']), int(ports['browser'])
        c = RawClient(port, '::1', timeout=120)
        self.addCleanup(c.close)
        self.assertEqual(find(c.login(), 'DONE')[-1]['status'], 0)
        self.assertEqual(find(c.batch('SELECT 1'), 'ROW')[0]['values'], [1])
        # the Browser answers on the same address: CLNT_UCAST_EX, then SVR_RESP
        u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.settimeout(30)
        u.sendto(b'\x03', ('::1', browser))
        answer = u.recv(65535)
        self.assertEqual(answer[0], 0x05)
        self.assertIn(b'tcp;%d;' % port, answer)

    def test_an_address_it_cannot_listen_on_is_refused_with_a_message(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(('127.0.0.1', 0))
        taken.listen(1)
        cases = [
            (['--host', '192.0.2.1'], 'cannot listen on 192.0.2.1'),             # a documentation address
            (['--host', 'no-such-host.invalid'], 'cannot listen on no-such-host.invalid'),
            (['--port', str(taken.getsockname()[1])], 'cannot listen on 127.0.0.1'),
        ]
        if ipv6_loopback():
            taken6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            self.addCleanup(taken6.close)
            taken6.bind(('::1', 0))
            taken6.listen(1)
            cases.append((['--host', '::1', '--port', str(taken6.getsockname()[1])], 'cannot listen on ::1'))
        for args, said in cases:
            with self.subTest(args=args):
                self.assertIn(said, self.refused(*args))


if __name__ == '__main__':
    unittest.main()
