#!/usr/bin/python3
"""Test peers of the transport tests (loopback only).

  echo HOST [GREETING]   TCP echo server; sends GREETING first when given.
  udp                    UDP responder on 127.0.0.1: answers "ACK:"+data from
                         127.0.0.1; for data starting with "OTHER" it answers
                         from a second socket on 127.0.0.2 instead.
  monitor OUT [STALL [PORT]]
                         records each accepted monitor connection to OUT.<n>;
                         after STALL bytes (0: never) of a connection it stops
                         reading for 3 seconds (once); PORT 0 or absent picks
                         a free port.
  decode FILE            decodes a recorded monitor stream, one message per
                         line; exits 1 on malformed or trailing bytes.

Servers print "PORT <n>" first and run until terminated.
"""
import socket
import struct
import sys
import threading
import time


def serve_echo(host, greeting):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.bind((host, 0))
    srv.listen(16)
    print("PORT %d" % srv.getsockname()[1], flush=True)

    def handle(conn):
        with conn:
            if greeting:
                conn.sendall(greeting.encode())
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def serve_udp():
    main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    main.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.2", 0))
    print("PORT %d" % main.getsockname()[1], flush=True)
    while True:
        data, addr = main.recvfrom(65536)
        sender = other if data.startswith(b"OTHER") else main
        sender.sendto(b"ACK:" + data, addr)


def serve_monitor(out, stall, port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    srv.bind(("127.0.0.1", port))
    srv.listen(4)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    n = 0
    while True:
        conn, _ = srv.accept()
        n += 1
        stalled = False
        total = 0
        with conn, open("%s.%d" % (out, n), "wb") as f:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                f.write(data)
                f.flush()
                total += len(data)
                if stall and not stalled and total >= stall:
                    stalled = True
                    time.sleep(3)


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated at %d" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def uint(self):
        return struct.unpack(">I", self.take(4))[0]

    def str(self):
        n = self.int()
        if n < 0:
            raise ValueError("negative length")
        return self.take(n).decode("utf-8")


def decode(path):
    r = Reader(open(path, "rb").read())
    lines = []
    while r.pos < len(r.data):
        t = r.int()
        if t == 6:
            lines.append("6")
            continue
        pid, etype, desc = r.int(), r.int(), r.str()
        fields = [str(t), str(pid), str(etype), desc]
        if t == 1:
            pass
        elif t == 2:
            fields.append(r.str())
        elif t == 4:
            fields.append(str(r.int()))  # EventID
            r.uint()                     # StartTime
            fields += [str(r.int()), r.str(), str(r.int()), r.str(),
                       str(r.int()), r.str(), str(r.int()), r.str()]
            sql = r.str()
            fields.append(sql if len(sql) < 64 else "<sql %d>" % len(sql))
            for _ in range(r.int()):
                fields.append("(" + ",".join(r.str() for _ in range(4)) + ")")
            fields.append("[" + ",".join(r.str() for _ in range(r.int())) + "]")
        elif t == 5:
            fields.append(str(r.int()))  # EventID
            r.uint()                     # EndTime
            fields += [str(r.int()), r.str()]
            for _ in range(r.int()):
                fields.append("(" + ",".join(r.str() for _ in range(4)) + ")")
            fields.append(str(r.int()))
        else:
            raise ValueError("unknown message type %d" % t)
        lines.append("|".join(fields))
    print("\n".join(lines))


def main():
    mode = sys.argv[1]
    if mode == "echo":
        serve_echo(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")
    elif mode == "udp":
        serve_udp()
    elif mode == "monitor":
        serve_monitor(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0,
                      int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    elif mode == "decode":
        try:
            decode(sys.argv[2])
        except (ValueError, UnicodeDecodeError) as e:
            print("MALFORMED %s" % e)
            sys.exit(1)


if __name__ == "__main__":
    main()
