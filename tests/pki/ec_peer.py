#!/usr/bin/env python3
"""Peer side of the elliptic-curve tests, on Python's cryptography.

Reads one job per line on stdin and writes one answer line per job:
  x25519 PRIV PEER        -> PUBLIC-OF-PRIV SHARED
  ed25519-sign SEED MSG   -> PUBLIC SIGNATURE
  ed25519-verify PUB MSG SIG -> 1 or 0
All values hexadecimal ("-" for an empty message).
"""
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == "x25519":
        k = x25519.X25519PrivateKey.from_private_bytes(unhex(f[1]))
        shared = k.exchange(x25519.X25519PublicKey.from_public_bytes(unhex(f[2])))
        print(k.public_key().public_bytes(*RAW).hex(), shared.hex())
    elif f[0] == "ed25519-sign":
        k = ed25519.Ed25519PrivateKey.from_private_bytes(unhex(f[1]))
        print(k.public_key().public_bytes(*RAW).hex(), k.sign(unhex(f[2])).hex())
    elif f[0] == "ed25519-verify":
        try:
            ed25519.Ed25519PublicKey.from_public_bytes(unhex(f[1])).verify(unhex(f[3]), unhex(f[2]))
            print(1)
        except InvalidSignature:
            print(0)
    else:
        print("?")
