"""Records of the server's own making inside a TLS 1.2 session (AES-GCM).

Python's ssl module writes only what OpenSSL makes of the data: no empty
record, no warning alert at a chosen place. For the 'tls' fault the server
keeps its key log (SSLContext.keylog_filename); with the master secret and
both randoms the outbound records are opened and sealed again under the
server's write key (RFC 5246 6.3 key block, RFC 5288 nonces), and records
the fault asks for are put between them, every later record renumbered.
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CT_ALERT, CT_APPLICATION_DATA = 21, 23


def prf(secret, label, seed, length, hash_name):
    """The TLS 1.2 PRF (RFC 5246 section 5)."""
    digest = getattr(hashlib, hash_name)
    seed = label + seed
    out, a = b'', seed
    while len(out) < length:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:length]


def hello_random(records):
    """The random of the first ClientHello or ServerHello in raw records."""
    if len(records) < 11 + 32 or records[0] != 22 or records[5] not in (1, 2):
        return None
    return bytes(records[11:43])


class RecordRewriter:
    """Re-seals the server's outbound records; inject() adds records of its own."""

    def __init__(self, master, client_random, server_random, cipher_name, next_sequence):
        key_len = 32 if 'AES256' in cipher_name else 16
        hash_name = 'sha384' if cipher_name.endswith('SHA384') else 'sha256'
        block = prf(master, b'key expansion', server_random + client_random, 2 * key_len + 8, hash_name)
        self.key = AESGCM(block[key_len:2 * key_len])
        self.salt = block[2 * key_len + 4:2 * key_len + 8]
        self.seq_in = self.seq_out = next_sequence
        self.pending = b''

    def _aad(self, seq, kind, length):
        return struct.pack('>QBBBH', seq, kind, 3, 3, length)

    def seal(self, kind, plaintext):
        explicit = struct.pack('>Q', self.seq_out)
        body = explicit + self.key.encrypt(self.salt + explicit, plaintext, self._aad(self.seq_out, kind, len(plaintext)))
        self.seq_out += 1
        return struct.pack('>BBBH', kind, 3, 3, len(body)) + body

    def rewrite(self, data):
        """The outbound bytes, each whole record opened and sealed again."""
        self.pending += data
        out = b''
        while len(self.pending) >= 5:
            kind, length = self.pending[0], struct.unpack('>H', self.pending[3:5])[0]
            if len(self.pending) < 5 + length:
                break
            body, self.pending = self.pending[5:5 + length], self.pending[5 + length:]
            explicit, sealed = body[:8], body[8:]
            plaintext = self.key.decrypt(self.salt + explicit, sealed, self._aad(self.seq_in, kind, len(sealed) - 16))
            self.seq_in += 1
            out += self.seal(kind, plaintext)
        return out


def count_records(data, state):
    """Counts the whole records in a stream cut anywhere (state: [count, carry])."""
    buf = state[1] + data
    while len(buf) >= 5:
        length = struct.unpack('>H', buf[3:5])[0]
        if len(buf) < 5 + length:
            break
        buf = buf[5 + length:]
        state[0] += 1
    state[1] = buf
