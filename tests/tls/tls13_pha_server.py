"""A TLS 1.3 server (Python's ssl module) that asks for the client's
certificate after the handshake (post-handshake authentication).

Usage: tls13_pha_server.py PORT optional|required KEY_PEM CERT_PEM CA_PEM

It accepts one connection on 127.0.0.1:PORT and serves lines the client
sends through the connection:
  "auth"  asks for a certificate (verify_client_post_handshake) and answers
          "requested"; the request goes out before that answer;
  "who"   answers "subject CN" with the common name of the client's
          verified certificate, or "none";
  "bye"   ends the connection.
A client certificate must chain to CA_PEM. In mode "required" a client
that sends none is refused (the server's read fails and it closes). It
prints "listening" once the socket is open, then one line per event on its
standard output: "requested", "subject CN", "none", "error TEXT".
"""

import os
import select
import socket
import ssl
import sys


def subject(peer):
    for rdn in (peer or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


def serve(conn):
    reader = conn.makefile("rb")
    while True:
        line = reader.readline()
        if not line:
            return
        command = line.strip().decode()
        if command == "auth":
            conn.verify_client_post_handshake()
            print("requested", flush=True)
            conn.sendall(b"requested\n")
        elif command == "who":
            name = subject(conn.getpeercert())
            answer = "subject " + name if name else "none"
            print(answer, flush=True)
            conn.sendall(answer.encode() + b"\n")
        elif command == "bye":
            return
        else:
            conn.sendall(b"unknown\n")


def main():
    port, mode, key, cert, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert, key)
    context.load_verify_locations(ca)
    context.verify_mode = ssl.CERT_REQUIRED if mode == "required" else ssl.CERT_OPTIONAL
    # With post-handshake authentication the handshake itself asks for
    # nothing; verify_client_post_handshake does.
    context.post_handshake_auth = True
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    print("listening", flush=True)
    listener.settimeout(30)
    raw, _ = listener.accept()
    raw.settimeout(30)
    conn = None
    try:
        conn = context.wrap_socket(raw, server_side=True)
        serve(conn)
    except (OSError, ssl.SSLError) as e:
        print("error " + str(e).replace("\n", " "), flush=True)
        # The alert is out; what the client sent after its answer is read
        # before closing, so that no reset overtakes the alert.
        if conn:
            drain(conn.fileno())
    finally:
        (conn or raw).close()


def drain(fd):
    try:
        while fd >= 0 and select.select([fd], [], [], 5)[0]:
            if not os.read(fd, 65536):
                return
    except (OSError, ValueError):
        return


if __name__ == "__main__":
    main()
