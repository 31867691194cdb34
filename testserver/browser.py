"""The SQL Server Browser answers on UDP (MC-SQLR): instance name -> TCP port.

Requests: CLNT_BCAST_EX (0x02) and CLNT_UCAST_EX (0x03) list every instance,
CLNT_UCAST_INST (0x04 + name + 0) one instance (no answer when unknown),
CLNT_UCAST_DAC (0x0F, 0x01, name + 0) the dedicated admin port (here the
same TCP port). Several instances on other ports (other servers) can be
listed besides this server's own. Anything else is logged and ignored, as the protocol asks."""
import select
import socket
import struct
import threading


class Browser:
    def __init__(self, server, port):
        self.server = server
        self.requested_port = port
        self.socks = []
        self.port = None
        self.thread = None

    def instances(self):
        """{upper-case name: (record, TCP port)} in the order they are listed: this
        server's own instances, then the others it was told about."""
        c = self.server.config
        ports = [('MSSQLSERVER', self.server.port)] + ([(c.instance, self.server.port)] if c.instance else [])
        ports += [(name, int(port)) for name, port in (c.browser_instances or {}).items()]
        version = '%d.%d.%d.0' % tuple(c.program_version)
        return {n.upper(): ('ServerName;%s;InstanceName;%s;IsClustered;No;Version;%s;tcp;%d;;'
                            % (c.server_name, n, version, port), port) for n, port in ports}

    def start(self):
        host = self.server.config.host4
        if ':' in host:                     # an IPv6 address: that one alone, as the listener
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                s6.bind((host, self.requested_port))
            except OSError:
                s6.close()
                raise
            self.port = s6.getsockname()[1]
            self.socks = [s6]
            self.thread = threading.Thread(target=self._loop, name='testserver-browser', daemon=True)
            self.thread.start()
            return
        s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s4.bind((host, self.requested_port))
        self.port = s4.getsockname()[1]
        self.socks = [s4]
        try:
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s6.bind(('::1', self.port))
            self.socks.append(s6)
        except OSError:
            pass
        self.thread = threading.Thread(target=self._loop, name='testserver-browser', daemon=True)
        self.thread.start()

    def stop(self):
        for s in self.socks:
            s.close()
        if self.thread:
            self.thread.join(5)

    def _loop(self):
        while not self.server._stop.is_set():
            try:
                ready, _, _ = select.select(self.socks, [], [], 0.2)
            except (OSError, ValueError):
                return
            for s in ready:
                try:
                    data, addr = s.recvfrom(65535)
                except OSError:
                    continue
                answer = self.answer(data)
                self.server.log_event(0, 'browser', request=data.hex(), peer=addr[0], answered=answer is not None)
                if answer is not None:
                    try:
                        s.sendto(answer, addr)
                    except OSError:
                        pass

    def answer(self, data):
        if not data:
            return None
        insts = self.instances()
        kind = data[0]
        if kind in (0x02, 0x03) and len(data) == 1:
            text = ''.join(record for record, _ in insts.values()).encode('latin-1')
        elif kind == 0x04 and 1 < len(data) <= 34:
            name = data[1:].split(b'\0', 1)[0].decode('latin-1', 'replace').upper()
            if name not in insts:
                return None
            text = insts[name][0].encode('latin-1')
        elif kind == 0x0F and len(data) >= 3 and data[1] == 0x01:
            name = data[2:].split(b'\0', 1)[0].decode('latin-1', 'replace').upper()
            if name not in insts:
                return None
            return struct.pack('<BHBH', 0x05, 6, 0x01, insts[name][1])
        else:
            return None
        return struct.pack('<BH', 0x05, len(text)) + text
