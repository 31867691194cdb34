#!/usr/bin/env python3
"""Interop peer of the RSA/DSA tests, using Python's cryptography.

make DIR:  writes rsa.pem and dsa.pem (PKCS#8) and prints JSON with
           signatures and ciphertexts made here.
check DIR: reads DIR/ours.json (signatures and ciphertexts made by the
           library) and prints one "name ok" or "name FAIL ..." line each.
"""
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, padding, rsa

MSG = b"interop message"
SECRET = b"secret for the key transport"
HASHES = {"SHA-1": hashes.SHA1, "SHA-256": hashes.SHA256, "SHA-384": hashes.SHA384, "SHA-512": hashes.SHA512}


def schemes():
    for h in HASHES:
        yield "pkcs1-" + h, h
        yield "pss-" + h, h


def rsa_pad(name, h):
    if name.startswith("pss"):
        return padding.PSS(mgf=padding.MGF1(HASHES[h]()), salt_length=HASHES[h]().digest_size)
    return padding.PKCS1v15()


def oaep(h):
    return padding.OAEP(mgf=padding.MGF1(HASHES[h]()), algorithm=HASHES[h](), label=None)


def load(d, name):
    with open(f"{d}/{name}", "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def make(d):
    r = rsa.generate_private_key(65537, 2048)
    k = dsa.generate_private_key(2048)
    for name, key in (("rsa.pem", r), ("dsa.pem", k)):
        with open(f"{d}/{name}", "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    out = {}
    for name, h in schemes():
        out[name] = r.sign(MSG, rsa_pad(name, h), HASHES[h]()).hex()
    for h in ("SHA-1", "SHA-256"):
        out["oaep-" + h] = r.public_key().encrypt(SECRET, oaep(h)).hex()
        out["dsa-" + h] = k.sign(MSG, HASHES[h]()).hex()
    out["pkcs1-encrypt"] = r.public_key().encrypt(SECRET, padding.PKCS1v15()).hex()
    print(json.dumps(out))


def check(d):
    r, k = load(d, "rsa.pem"), load(d, "dsa.pem")
    with open(f"{d}/ours.json") as f:
        ours = json.load(f)
    for name, value in sorted(ours.items()):
        data = bytes.fromhex(value)
        try:
            if name.startswith("oaep-"):
                ok = r.decrypt(data, oaep(name[5:])) == SECRET
            elif name == "pkcs1-encrypt":
                ok = r.decrypt(data, padding.PKCS1v15()) == SECRET
            elif name.startswith("dsa-"):
                k.public_key().verify(data, MSG, HASHES[name[4:]]())
                ok = True
            else:
                h = name.split("-", 1)[1]
                r.public_key().verify(data, MSG, rsa_pad(name, h), HASHES[h]())
                ok = True
            print(name, "ok" if ok else "FAIL wrong result")
        except Exception as e:  # noqa: BLE001 - the test reports the failure
            print(name, "FAIL", type(e).__name__, e)


if __name__ == "__main__":
    {"make": make, "check": check}[sys.argv[1]](sys.argv[2])
