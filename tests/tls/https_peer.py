#!/usr/bin/python3
"""https servers for the HTTP client's peer tests (Python's http.server over
the ssl module, OpenSSL underneath).

Usage:
  https_peer.py bodies CERT KEY
      Two servers, one capped at TLS 1.2 and one at TLS 1.3; prints
      "TLSv1_2 PORT" and "TLSv1_3 PORT", then "ready". Routes (N a size in
      bytes, the body pattern(N)):
        /length/N   Content-Length
        /chunked/N  chunks of 10000 bytes at most, then the last chunk
        /chunkcut/N the same chunks without the last one, then close_notify
        /close/N    HTTP/1.0 without a length, ended by close_notify
        /cut/N      HTTP/1.0 without a length, ended by the TCP close alone
        /stall      nothing at all until the client goes
        /stall/N    Content-Length N + 1, N bytes, then nothing until the
                    client goes
  https_peer.py chains DIR CASE...
      One server per case of x509_peer.py's server-rsa table, presenting
      DIR/srv_CASE_chain.pem with DIR/srv_CASE.key (security level 0, so the
      weak cases go out as they are); prints "CASE PORT" each, then "ready".
      Every GET is answered with the case name.

The servers run until the process is ended.
"""
import http.server
import ssl
import sys
import threading

PATTERN = bytes((i * 131 + 7) & 0xFF for i in range(256))


def pattern(n):
    return (PATTERN * (n // 256 + 1))[:n]


class Quiet(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that refused the certificate or gave up


class Bodies(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_raw(self, data):
        self.connection.sendall(data)

    def wait_for_client_to_go(self):
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        route = parts[0]
        n = int(parts[1]) if len(parts) > 1 else 0
        body = pattern(n)
        self.close_connection = True
        if route == "length":
            self.send_raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n + body)
        elif route in ("chunked", "chunkcut"):
            out = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"]
            for at in range(0, n, 10000):
                piece = body[at:at + 10000]
                out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
            if route == "chunked":
                out.append(b"0\r\n\r\n")
            self.send_raw(b"".join(out))
            if route == "chunkcut":
                try:
                    self.connection.unwrap()
                except OSError:
                    pass
        elif route in ("close", "cut"):
            self.send_raw(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body)
            if route == "close":
                try:
                    self.connection.unwrap()  # close_notify, and the client's answer
                except OSError:
                    pass
            # "cut": the handler returns and the server closes the socket,
            # which the ssl module does without close_notify.
        elif route == "stall":
            if len(parts) > 1:
                self.send_raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (n + 1) + body)
            self.wait_for_client_to_go()
        else:
            self.send_raw(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def bodies(cert, key):
    for version in ("TLSv1_2", "TLSv1_3"):
        s = Quiet(("127.0.0.1", 0), Bodies)
        c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        c.maximum_version = getattr(ssl.TLSVersion, version)
        c.load_cert_chain(cert, key)
        s.socket = c.wrap_socket(s.socket, server_side=True)
        serve(s)
        print(version, s.server_address[1], flush=True)


def chains(d, cases):
    for case in cases:
        class Named(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            name = case.encode()

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                                        % len(self.name) + self.name)
                self.close_connection = True

        s = Quiet(("127.0.0.1", 0), Named)
        c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        c.set_ciphers("DEFAULT:@SECLEVEL=0")
        c.load_cert_chain("%s/srv_%s_chain.pem" % (d, case), "%s/srv_%s.key" % (d, case))
        s.socket = c.wrap_socket(s.socket, server_side=True)
        serve(s)
        print(case, s.server_address[1], flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "bodies":
        bodies(sys.argv[2], sys.argv[3])
    else:
        chains(sys.argv[2], sys.argv[3:])
    print("ready", flush=True)
    threading.Event().wait()
