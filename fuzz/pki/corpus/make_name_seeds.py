#!/usr/bin/python3
"""Seeds of x509_fuzz for the name readings of the constraint check, made
with python3-cryptography and the byte-level helpers of
tests/pki/x509_peer.py. Each is its own CA (a nameConstraints extension)
over itself:

names_canonical_bits.der  O = BIT STRING 03 02 01 FF under an excluded
                          O = BIT STRING 03 02 01 FE (equal once the unused
                          bit is cleared), O = SEQUENCE in a long length form
names_nul_ip_email.der    a mailbox with a NUL in its local part, an IP name
                          of 5 octets, a mailbox without '@' and common names
                          with NULs, under e-mail bases "x@evil.com" and
                          "@evil.com" and an IP base of 9 octets
names_empty_subject.der   an empty subject and issuer beside a critical
                          subjectAltName, under an excluded DNS base

Usage: make_name_seeds.py [OUTDIR] (default: the x509_fuzz corpus)."""
import datetime
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests", "pki"))
from x509_peer import (TBS_ISSUER, TBS_SUBJECT, build, der_tlv, ec, name, name_der,  # noqa: E402
                       serialization, with_names, with_oid_renamed, x509)

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "x509_fuzz")
key = ec.generate_private_key(ec.SECP256R1())
o, cn = "2.5.4.10", "2.5.4.3"


def seed(file, subject_rdns, san, permitted=(), excluded=(), san_critical=False):
    def subtrees(tag, bases):
        return der_tlv(tag, b"".join(der_tlv(0x30, b) for b in bases)) if bases else b""
    nc = der_tlv(0x30, subtrees(0xA0, permitted) + subtrees(0xA1, excluded))
    exts = [(x509.BasicConstraints(ca=True, path_length=None), True),
            (x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.30"), nc), True)]
    renames = [("1.2.3.30", "2.5.29.30")]
    if san:
        exts.append((x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.17"), der_tlv(0x30, b"".join(san))),
                     san_critical))
        renames.append(("1.2.3.17", "2.5.29.17"))
    c = with_oid_renamed(build(name("seed"), name("seed"), key.public_key(), key, nb=datetime.datetime(2020, 1, 1),
                               na=datetime.datetime(2049, 1, 1), exts=exts), key, renames)
    subject = name_der(subject_rdns)
    c = with_names(c, key, {TBS_SUBJECT: subject, TBS_ISSUER: subject})
    with open(os.path.join(out, file), "wb") as f:
        f.write(c.public_bytes(serialization.Encoding.DER))


def mail(v):
    return der_tlv(0x81, v)


seed("names_canonical_bits.der", [[(o, None, b"\x03\x02\x01\xff")], [(o, None, b"\x30\x81\x03\x02\x01\x05")],
                                  [(cn, 0x0C, b"seed")]], [],
     excluded=[der_tlv(0xA4, name_der([[(o, None, b"\x03\x02\x01\xfe")]]))])
seed("names_nul_ip_email.der", [[(cn, 0x0C, b"www.evil.com\0")], [(cn, 0x1E, "a\0b".encode("utf-16-be"))]],
     [mail(b"\0@evil.com"), der_tlv(0x87, bytes(5)), mail(b"xevil.com")],
     excluded=[mail(b"x@evil.com"), mail(b"@evil.com"), der_tlv(0x87, bytes(9))])
seed("names_empty_subject.der", [], [der_tlv(0x82, b"www.evil.com")], excluded=[der_tlv(0x82, b"evil.com")],
     san_critical=True)
