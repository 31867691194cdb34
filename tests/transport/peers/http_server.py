#!/usr/bin/python3
"""HTTP/1.1 test server on 127.0.0.1 (Python's http.server) for the HTTP
client tests. Prints "PORT <n>" first; appends "<client port> <method> <path>"
to LOG for every request. Routes:
  GET  /hello            200 "hello world"
  POST /echo             200 with the request body (Content-Length)
  PUT  /upload           the same for a chunked request body
  GET  /trailer          chunked body "chunked body!" with trailer X-Checksum: 13
  GET  /dir/redirect     302 to the relative "hello?from=redirect"
  GET  /dir/hello        200 "redirected"
  GET  /retry            503 with Retry-After: 1 the first time, then 200 "recovered"
  GET  /missing          404 "no such thing"
  GET  /hostile/header   200 with a 100 000-byte header line
  GET  /hostile/chunk    chunked body whose first chunk size is -5
  GET  /hostile/long     Content-Length: 5 followed by 10 bytes
"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
retry_seen = set()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with open(LOG, "a") as f:
            f.write("%d %s %s\n" % (self.client_address[1], self.command, self.path))

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_chunked(self):
        data = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b""):
                    pass
                return data
            data += self.rfile.read(size)
            self.rfile.read(2)

    def do_GET(self):
        self.record()
        p = self.path
        if p == "/hello":
            self.send_body(200, b"hello world")
        elif p == "/trailer":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Checksum")
            self.end_headers()
            self.wfile.write(b"7\r\nchunked\r\n6\r\n body!\r\n0\r\nX-Checksum: 13\r\n\r\n")
        elif p == "/dir/redirect":
            self.send_body(302, b"", [("Location", "hello?from=redirect")])
        elif p.startswith("/dir/hello"):
            self.send_body(200, b"redirected")
        elif p == "/retry":
            if self.client_address[0] not in retry_seen:
                retry_seen.add(self.client_address[0])
                self.send_body(503, b"busy", [("Retry-After", "1")])
            else:
                self.send_body(200, b"recovered")
        elif p == "/missing":
            self.send_body(404, b"no such thing")
        elif p == "/hostile/header":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Huge: " + b"h" * 100000 + b"\r\nContent-Length: 0\r\n\r\n")
            self.close_connection = True
        elif p == "/hostile/chunk":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabcde\r\n0\r\n\r\n")
            self.close_connection = True
        elif p == "/hostile/long":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789")
        else:
            self.send_body(404, b"unknown route")

    def do_POST(self):
        self.record()
        data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_body(200, data)

    def do_PUT(self):
        self.record()
        if self.headers.get("Transfer-Encoding", "") == "chunked":
            data = self.read_chunked()
        else:
            data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_body(200, data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
