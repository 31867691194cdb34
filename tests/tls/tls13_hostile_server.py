"""A scripted TLS 1.3 server that misbehaves in one way per mode.

Usage: tls13_hostile_server.py PORT MODE KEY_PEM CERT_PEM

It accepts one connection on 127.0.0.1:PORT, reads the client's hello and
answers with records built byte by byte (X25519, TLS_AES_128_GCM_SHA256,
an RSA certificate). Mode "good" completes the handshake and sends "ok";
"pha_after_key_update" checks the client's answers to two post-handshake
certificate requests and sends "ok" when they are right; every other mode
breaks one rule of RFC 8446. It prints "listening" once
the socket is open.
"""

import hashlib
import hmac
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HRR_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")


def h(data):
    return hashlib.sha256(data).digest()


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand_label(secret, label, context, length):
    full = b"tls13 " + label.encode()
    info = struct.pack(">HB", length, len(full)) + full + bytes([len(context)]) + context
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def derive(secret, label, transcript):
    return expand_label(secret, label, h(transcript), 32)


def message(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


def record(kind, fragment, minor=3):
    return bytes([kind, 3, minor]) + struct.pack(">H", len(fragment)) + fragment


def extension(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


class Protection:
    def __init__(self, secret):
        self.key = AESGCM(expand_label(secret, "key", b"", 16))
        self.iv = expand_label(secret, "iv", b"", 12)
        self.sequence = 0

    def protect(self, kind, payload, padding=0):
        nonce = bytes(a ^ b for a, b in zip(self.iv, self.sequence.to_bytes(12, "big")))
        self.sequence += 1
        inner = payload + bytes([kind]) + bytes(padding)
        header = bytes([23, 3, 3]) + struct.pack(">H", len(inner) + 16)
        return header + self.key.encrypt(nonce, inner, header)


class Unprotection:
    """The client's records under one of its traffic secrets."""

    def __init__(self, secret):
        self.key = AESGCM(expand_label(secret, "key", b"", 16))
        self.iv = expand_label(secret, "iv", b"", 12)
        self.sequence = 0

    def open(self, rec):
        nonce = bytes(a ^ b for a, b in zip(self.iv, self.sequence.to_bytes(12, "big")))
        self.sequence += 1
        inner = self.key.decrypt(nonce, rec[5:], rec[:5]).rstrip(b"\x00")
        return inner[-1], inner[:-1]


def certificate_request(context):
    schemes = extension(13, struct.pack(">HH", 2, 0x0804))
    return message(13, bytes([len(context)]) + context + struct.pack(">H", len(schemes)) + schemes)


class Client:
    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def record(self):
        while True:
            if len(self.buffer) >= 5:
                n = struct.unpack(">H", self.buffer[3:5])[0]
                if len(self.buffer) >= 5 + n:
                    r = self.buffer[:5 + n]
                    self.buffer = self.buffer[5 + n:]
                    return r
            data = self.conn.recv(65536)
            if not data:
                return None
            self.buffer += data

    def messages(self, inbound, count):
        """The next count handshake messages of the client, protected."""
        data, out = b"", []
        while len(out) < count:
            r = self.record()
            if r is None:
                return None
            if r[0] != 23:
                continue
            kind, payload = inbound.open(r)
            if kind != 22:
                continue
            data += payload
            while len(data) >= 4 and len(data) >= 4 + int.from_bytes(data[1:4], "big"):
                n = 4 + int.from_bytes(data[1:4], "big")
                out.append(data[:n])
                data = data[n:]
        return out

    def hello(self):
        """The next ClientHello message (skipping a ChangeCipherSpec)."""
        while True:
            r = self.record()
            if r is None:
                return None
            if r[0] == 22:
                return r[5:]


def parse_hello(msg):
    body = msg[4:]
    random = body[2:34]
    sid_len = body[34]
    sid = body[35:35 + sid_len]
    p = 35 + sid_len
    suites_len = struct.unpack(">H", body[p:p + 2])[0]
    p += 2 + suites_len
    p += 1 + body[p]
    ext_end = p + 2 + struct.unpack(">H", body[p:p + 2])[0]
    p += 2
    shares = {}
    while p < ext_end:
        kind, n = struct.unpack(">HH", body[p:p + 4])
        data = body[p + 4:p + 4 + n]
        if kind == 51:
            q = 2
            while q < len(data):
                group, m = struct.unpack(">HH", data[q:q + 4])
                shares[group] = data[q + 4:q + 4 + m]
                q += 4 + m
        p += 4 + n
    return random, sid, shares


def hello_parts(msg):
    """The fixed fields and each extension of a ClientHello, by key."""
    body = msg[4:]
    sid_len = body[34]
    p = 35 + sid_len
    suites_len = struct.unpack(">H", body[p:p + 2])[0]
    parts = [("head", body[:p + 2 + suites_len + 1 + body[p + 2 + suites_len]])]
    p += 2 + suites_len
    p += 1 + body[p]
    ext_end = p + 2 + struct.unpack(">H", body[p:p + 2])[0]
    p += 2
    while p < ext_end:
        kind, n = struct.unpack(">HH", body[p:p + 4])
        parts.append((kind, body[p + 4:p + 4 + n]))
        p += 4 + n
    return parts


def server_hello(random, sid, extensions, suite=0x1301, version=b"\x03\x03"):
    body = version + random + bytes([len(sid)]) + sid + struct.pack(">H", suite) + b"\x00"
    ext = b"".join(extensions)
    return message(2, body + struct.pack(">H", len(ext)) + ext)


def hello_retry(sid, group):
    return server_hello(HRR_RANDOM, sid, [extension(43, b"\x03\x04"), extension(51, struct.pack(">H", group))])


def run(conn, mode, key_pem, cert_pem):
    client = Client(conn)
    hello = client.hello()
    random_c, sid, shares = parse_hello(hello)
    server_random = bytes(range(32))
    versions = extension(43, b"\x03\x04")

    if mode in ("downgrade_sentinel_01", "downgrade_sentinel_00"):
        # A TLS 1.2 answer whose random carries an RFC 8446 sentinel.
        tail = b"DOWNGRD\x01" if mode == "downgrade_sentinel_01" else b"DOWNGRD\x00"
        sh = server_hello(server_random[:24] + tail, sid, [], suite=0x002F)
        conn.sendall(record(22, sh))
        client.record()
        return
    if mode == "retry_compare":
        # The second ClientHello may change only key_share (one share for
        # the group asked for) and add the cookie (RFC 8446 section 4.1.2).
        # Alert 40 when it kept to that, 47 when it did not (not 90,
        # user_canceled, which a TLS 1.3 client passes over).
        retry = server_hello(HRR_RANDOM, sid, [extension(43, b"\x03\x04"), extension(51, b"\x00\x17"),
                                               extension(44, b"\x00\x05crumb")])
        conn.sendall(record(22, retry))
        second = client.hello()
        first_parts, second_parts = hello_parts(hello), hello_parts(second)
        expected = dict(first_parts)
        expected[51] = None
        expected[44] = b"\x00\x05crumb"
        got = dict(second_parts)
        share = got.pop(51, b"")
        expected.pop(51)
        ok = got == expected and share[:6] == b"\x00\x45\x00\x17\x00\x41" and len(share) == 2 + 4 + 65
        conn.sendall(record(21, b"\x02" + bytes([40 if ok else 47])))
        client.record()
        return
    if mode in ("second_retry", "retry_unoffered_group", "retry_shared_group"):
        group = {"second_retry": 0x0017, "retry_unoffered_group": 0x0019, "retry_shared_group": 0x001D}[mode]
        conn.sendall(record(22, hello_retry(sid, group)))
        if mode != "second_retry":
            client.record()
            return
        client.hello()
        conn.sendall(record(22, hello_retry(sid, 0x0018)))
        client.record()
        return
    if mode == "share_unoffered_group":
        # A valid P-384 share: the client sent X25519 alone.
        share = ec.generate_private_key(ec.SECP384R1()).public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        sh = server_hello(server_random, sid, [versions, extension(51, struct.pack(">HH", 0x0018, 97) + share)])
        conn.sendall(record(22, sh))
        client.record()
        return

    ephemeral = X25519PrivateKey.generate()
    public = ephemeral.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(shares[0x001D]))
    sh = server_hello(server_random, sid, [versions, extension(51, struct.pack(">HH", 0x001D, 32) + public)])
    transcript = hello + sh
    zeros = bytes(32)
    early = hkdf_extract(zeros, zeros)
    handshake = hkdf_extract(derive(early, "derived", b""), shared)
    client_hs = derive(handshake, "c hs traffic", transcript)
    server_hs = derive(handshake, "s hs traffic", transcript)
    out = Protection(server_hs)

    ee = message(8, b"\x00\x00")
    if mode == "plaintext_after_hello":
        # EncryptedExtensions in the clear, in the ServerHello's record.
        conn.sendall(record(22, sh + ee))
        client.record()
        return
    conn.sendall(record(22, sh))
    transcript += ee
    cert_der = x509.load_pem_x509_certificate(cert_pem).public_bytes(serialization.Encoding.DER)
    entry = len(cert_der).to_bytes(3, "big") + cert_der + b"\x00\x00"
    cert = message(11, b"\x00" + len(entry).to_bytes(3, "big") + entry)
    transcript += cert
    key = serialization.load_pem_private_key(key_pem, None)
    context = b"TLS 1.3, client CertificateVerify" if mode == "verify_client_context" else \
        b"TLS 1.3, server CertificateVerify"
    content = b"\x20" * 64 + context + b"\x00" + h(transcript)
    if mode == "verify_pkcs1":
        scheme, signature = 0x0401, key.sign(content, padding.PKCS1v15(), hashes.SHA256())
    else:
        scheme = 0x0804
        signature = key.sign(content, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    if mode == "verify_flipped":
        signature = signature[:-1] + bytes([signature[-1] ^ 1])
    verify = message(15, struct.pack(">HH", scheme, len(signature)) + signature)
    transcript += verify
    finished_key = expand_label(server_hs, "finished", b"", 32)
    finished = message(20, hmac.new(finished_key, h(transcript), hashlib.sha256).digest())
    transcript += finished
    flight = [ee, cert, verify, finished]
    if mode == "skip_verify":
        flight = [ee, cert, finished]
    # Messages of the TLS 1.2 flow where TLS 1.3 has CertificateVerify.
    if mode == "tls12_key_exchange":
        flight = [ee, cert, message(12, b"\x03\x00\x1d\x20" + bytes(32))]
    if mode == "tls12_hello_done":
        flight = [ee, cert, message(14, b"")]
    conn.sendall(b"".join(out.protect(22, m) for m in flight))
    if client.record() is None:
        return
    master = hkdf_extract(derive(handshake, "derived", b""), zeros)
    server_ap = derive(master, "s ap traffic", transcript)
    app = Protection(server_ap)
    if mode in ("pha_unoffered", "pha_empty_context"):
        # A post-handshake CertificateRequest the client did not offer to
        # answer, or one without the context that names it.
        context = b"" if mode == "pha_empty_context" else b"\x07"
        conn.sendall(app.protect(22, certificate_request(context)))
        client.record()
        return
    if mode == "pha_after_key_update":
        # The client moves to its next traffic secret (a KeyUpdate asking for
        # one), then answers two requests in a row; each answer must finish
        # the handshake's transcript and its own request with the Finished
        # key of the client's secret in force (RFC 8446 section 4.4). "ok"
        # when both do, alert 51 otherwise.
        client_finished = message(20, hmac.new(expand_label(client_hs, "finished", b"", 32), h(transcript),
                                               hashlib.sha256).digest())
        base = transcript + client_finished
        client_ap = derive(master, "c ap traffic", transcript)
        inbound = Unprotection(client_ap)
        conn.sendall(app.protect(22, message(24, b"\x01")))
        app = Protection(expand_label(server_ap, "traffic upd", b"", 32))
        answer = client.messages(inbound, 1)
        if answer != [message(24, b"\x00")]:
            return
        client_ap = expand_label(client_ap, "traffic upd", b"", 32)
        inbound = Unprotection(client_ap)
        finished_key = expand_label(client_ap, "finished", b"", 32)
        ok = True
        for context in (b"\x01", b"\x02\x02"):
            request = certificate_request(context)
            conn.sendall(app.protect(22, request))
            answer = client.messages(inbound, 2)
            if answer is None:
                return
            empty = message(11, bytes([len(context)]) + context + b"\x00\x00\x00")
            expected = hmac.new(finished_key, h(base + request + empty), hashlib.sha256).digest()
            ok = ok and answer == [empty, message(20, expected)]
        conn.sendall(app.protect(23, b"ok") if ok else app.protect(21, b"\x02\x33"))
        client.record()
        return
    if mode == "key_update_flood":
        # Key updates without end, each asking for an answer.
        secret = server_ap
        try:
            for _ in range(200):
                conn.sendall(app.protect(22, message(24, b"\x01")))
                secret = expand_label(secret, "traffic upd", b"", 32)
                app = Protection(secret)
        except OSError:
            pass
        # Read what the client answers until it goes: a server that left
        # early would make the client's answers fail to send, which is not
        # the error this case is about.
        try:
            while client.record() is not None:
                pass
        except OSError:
            pass
        return
    if mode in ("padded_to_limit", "padded_past_limit"):
        # RFC 8446 5.4: the inner plaintext, padding included, holds at most
        # 2^14 + 1 bytes. Full data and 100 zeros of padding go past it
        # (16485 bytes, the ciphertext still under 2^14 + 256); one less
        # byte of data with one zero fills it exactly.
        if mode == "padded_past_limit":
            conn.sendall(app.protect(23, b"x" * 16384, padding=100))
        else:
            conn.sendall(app.protect(23, b"x" * 16383, padding=1) + app.protect(23, b"ok"))
        client.record()
        return
    if mode.startswith("after="):
        # Records after the handshake, then "ok" and a close_notify: "ticket"
        # session tickets (KIND*N*SIZE: N tickets of SIZE bytes), "empty"
        # empty application data, "alert.L.D" alerts of level L and
        # description D; several kinds joined by "+".
        for part in mode[len("after="):].split("+"):
            kind, count, size = (part.split("*") + ["1", "32"])[:3]
            for _ in range(int(count)):
                if kind == "ticket":
                    body = struct.pack(">IIB", 7200, 0, 1) + b"\x00" + struct.pack(">H", int(size)) + bytes(int(size))
                    rec = app.protect(22, message(4, body + b"\x00\x00"))
                elif kind == "empty":
                    rec = app.protect(23, b"")
                else:
                    _, level, description = kind.split(".")
                    rec = app.protect(21, bytes([int(level), int(description)]))
                conn.sendall(rec)
        conn.sendall(app.protect(23, b"ok") + app.protect(21, b"\x01\x00"))
        client.record()
        return
    conn.sendall(app.protect(23, b"ok"))
    client.record()


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    key_pem = open(sys.argv[3], "rb").read()
    cert_pem = open(sys.argv[4], "rb").read()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    print("listening", flush=True)
    listener.settimeout(30)
    conn, _ = listener.accept()
    conn.settimeout(30)
    try:
        run(conn, mode, key_pem, cert_pem)
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


if __name__ == "__main__":
    main()
