"""Command line: python3 -m testserver [options]; prints 'port=N' once listening."""
import argparse
import faulthandler
import signal
import sys
import time

from .server import TestServer, Fault


def main(argv=None):
    p = argparse.ArgumentParser(prog='python3 -m testserver')
    p.add_argument('--port', type=int, default=0, help='port on 127.0.0.1 and ::1 (0: ephemeral)')
    p.add_argument('--encryption', default='off', choices=['off', 'on', 'required', 'not_supported'])
    p.add_argument('--tds', default='7.4', choices=['7.1', '7.2', '7.3A', '7.3B', '7.4'])
    p.add_argument('--account', action='append', default=[], metavar='USER:PASSWORD',
                   help='replaces the default account; may repeat')
    p.add_argument('--cert'), p.add_argument('--key'), p.add_argument('--dhparams')
    p.add_argument('--tls-min', default='TLSv1'), p.add_argument('--tls-max', default='TLSv1_2')
    p.add_argument('--ciphers')
    p.add_argument('--row-format', default='auto', choices=['auto', 'row', 'nbcrow'])
    p.add_argument('--plp-chunk', type=int, default=4000)
    p.add_argument('--long-text-size', type=int, default=0, metavar='N',
                   help='varchar(max) and nvarchar(max) travel as a varchar/nvarchar of N bytes (1..65534), not PLP: '
                        'as a TDS server other than SQL Server may describe long text (a client test); 0: off')
    p.add_argument('--fault', action='append', default=[], metavar='FAULT',
                   help="e.g. 'kind=tiny,size=1,match=SELECT' or 'kind=close,at=20,login=1'")
    p.add_argument('--browser-port', type=int, help='answer SQL Server Browser requests on this UDP port '
                   '(1434 is the standard one; 0: ephemeral)')
    p.add_argument('--instance', default='', help='named instance that PRELOGIN and the Browser know')
    p.add_argument('--browser-instance', action='append', default=[], metavar='NAME:PORT',
                   help='another instance (on another port) that the Browser lists; may repeat')
    p.add_argument('--mars', action='store_true', help='agree to MARS when a client asks (then SMP after login)')
    p.add_argument('--host', default='127.0.0.1',
                   help='address of the listener and the Browser: an IPv4 address (then ::1 as well, where the '
                        'machine has it) or an IPv6 address (that one alone)')
    p.add_argument('--database', action='append', default=[], metavar='NAME',
                   help='a database name accepted by LOGIN7 and USE besides master, tempdb and testdb')
    p.add_argument('--server-name', default='LOOPBACK', help='server name in messages and the Browser')
    p.add_argument('--collation', help="the server's collation (default SQL_Latin1_General_CP1_CI_AS): the login's "
                   'and that of text without its own, e.g. Cyrillic_General_CI_AS')
    p.add_argument('--edition', default='Developer Edition (64-bit)',
                   help="SERVERPROPERTY('EDITION'), e.g. 'SQL Azure' for a client's cloud branches")
    p.add_argument('--prelogin-option', action='append', metavar='TOKEN:HEX',
                   help='replaces the PRELOGIN answer with these options, in order; may repeat')
    p.add_argument('--log', help='append every event as a JSON line to this file')
    p.add_argument('--log-raw', action='store_true', help='events carry the raw bytes of each message')
    p.add_argument('--log-smp', action='store_true', help='an smp_packet event for every SMP packet, both ways')
    p.add_argument('--event-limit', type=int, default=10000, help='events kept in memory (0: no limit)')
    p.add_argument('--lock-timeout', type=float, default=30.0,
                   help='seconds a writer waits for another session\'s transaction before error 1222')
    p.add_argument('--db', help='SQLite file (default: a temporary file)')
    p.add_argument('--procedure', action='append', default=[], metavar='SQL',
                   help='a CREATE PROCEDURE text to run at start')
    a = p.parse_args(argv)
    settings = dict(port=a.port, encryption=a.encryption, tds_version=a.tds, certfile=a.cert, keyfile=a.key,
                    dhparams=a.dhparams, tls_min=a.tls_min, tls_max=a.tls_max, row_format=a.row_format,
                    plp_chunk=a.plp_chunk, long_text_size=a.long_text_size, log_path=a.log, db_path=a.db, browser_port=a.browser_port,
                    instance=a.instance, server_name=a.server_name, edition=a.edition, log_raw=a.log_raw, log_smp=a.log_smp, event_limit=a.event_limit,
                    lock_timeout=a.lock_timeout, host4=a.host, mars=a.mars,
                    browser_instances={n: int(pt) for n, _, pt in (x.rpartition(':') for x in a.browser_instance)},
                    databases=['master', 'tempdb', 'testdb'] + a.database)
    if a.prelogin_option is not None:
        settings['prelogin_options'] = [(int(t, 0), bytes.fromhex(h)) for t, _, h in
                                        (x.partition(':') for x in a.prelogin_option)]
    if a.ciphers:
        settings['ciphers'] = a.ciphers
    if a.account:
        settings['accounts'] = dict(x.split(':', 1) for x in a.account)
    if a.collation:
        from .collations import set_server_collation
        set_server_collation(a.collation)
    srv = TestServer(**settings)
    for f in a.fault:
        srv.add_fault(Fault.parse(f))
    for sql in a.procedure:
        srv.define_procedure(sql)
    try:
        srv.start()
    except ValueError as e:
        print('testserver: %s' % e, file=sys.stderr)
        return 2
    except OSError as e:
        where = 'TCP port %d' % a.port + (', UDP port %d' % a.browser_port if a.browser_port is not None else '')
        print('testserver: cannot listen on %s (%s): %s' % (a.host, where, e.strerror or e), file=sys.stderr)
        return 2
    print('port=%d' % srv.port + (' browser=%d' % srv.browser.port if srv.browser else ''), flush=True)
    # SIGUSR1 writes every thread's stack to stderr (a hung test's server).
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    # The handler only notes the signal: it runs on the main thread between
    # two bytecodes, and an Event.set() there deadlocks when the signal comes
    # while the main thread holds that Event's own lock inside wait().
    stopping = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda signum, _frame: stopping.append(signum))
    try:
        while not stopping:
            time.sleep(0.2)
    finally:
        srv.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main())
