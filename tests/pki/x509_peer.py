#!/usr/bin/python3
"""Certificate, CRL and chain fixtures for the X.509 peer tests.

Usage: x509_peer.py certs|crl|chains|hosts|server|server-rsa|names|random-constraints OUTDIR

Writes the fixtures into OUTDIR (made with Python's cryptography and the
openssl command line) and prints what those tools report about them, one
record per line, tab separated, for the C++ test to compare field by field.
"""
import concurrent.futures
import datetime
import ipaddress
import os
import random
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
DAY = datetime.timedelta(days=1)


def out(*fields):
    print("\t".join(str(f) for f in fields))


def name(cn, org=None):
    attrs = []
    if org:
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, org))
    attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attrs)


def rdns_text(n):
    return "; ".join(", ".join("%s=%s" % (a.oid.dotted_string, a.value) for a in rdn) for rdn in n.rdns)


def epoch(obj, attr):
    """The UTC time attr of obj as seconds (newer cryptography has *_utc)."""
    v = getattr(obj, attr + "_utc", None)
    if v is None:
        v = getattr(obj, attr).replace(tzinfo=datetime.timezone.utc)
    return int(v.timestamp())


def serial_hex(v):
    return v.to_bytes((v.bit_length() + 8) // 8, "big").hex().upper()


def write(path, cert, pem=False):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM if pem else serialization.Encoding.DER))


class PemFile:
    """A certificate openssl wrote that cryptography does not read (an
    object identifier past its bounds); written out as it is."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.pem = f.read()

    def public_bytes(self, encoding):
        assert encoding == serialization.Encoding.PEM
        return self.pem


class DerCert:
    """A certificate built here byte by byte (cryptography refuses to make
    or read it: an extension carried twice); written out as it is."""

    def __init__(self, der):
        self.der = der

    def public_bytes(self, encoding):
        if encoding == serialization.Encoding.DER:
            return self.der
        import base64
        b64 = base64.b64encode(self.der).decode()
        return ("-----BEGIN CERTIFICATE-----\n" + "\n".join(b64[i:i + 64] for i in range(0, len(b64), 64))
                + "\n-----END CERTIFICATE-----\n").encode()


def der_tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + length + content


def der_children(der):
    """The raw elements inside the one constructed element der."""
    def header(at):
        n = der[at + 1]
        if n < 0x80:
            return at + 2, n
        k = n & 0x7F
        return at + 2 + k, int.from_bytes(der[at + 2:at + 2 + k], "big")
    start, n = header(0)
    kids, at = [], start
    while at < start + n:
        body, m = header(at)
        kids.append(der[at:body + m])
        at = body + m
    return kids


def with_oid_renamed(cert, signer, renames):
    """cert with the extension OIDs of renames (placeholder -> real OID, both
    dotted, of one encoded length) replaced in its to-be-signed part, signed
    again by signer (so an extension can be carried twice)."""
    tbs, alg, _ = der_children(cert.public_bytes(serialization.Encoding.DER))
    for old, new in renames:
        o, n = oid_der(old), oid_der(new)
        assert len(o) == len(n) and tbs.count(o) == 1
        tbs = tbs.replace(o, n)
    return resigned(tbs, alg, signer)


def as_version1(cert, signer):
    """cert with its version field taken out (version 1, whatever
    extensions it carries), signed again by signer."""
    tbs, alg, _ = der_children(cert.public_bytes(serialization.Encoding.DER))
    fields = der_children(tbs)
    assert fields[0][0] == 0xA0
    return resigned(der_tlv(0x30, b"".join(fields[1:])), alg, signer)


def resigned(tbs, alg, signer):
    """The certificate of the to-be-signed bytes tbs under the algorithm
    element alg, signed by signer (RSA or EC, SHA-256)."""
    from cryptography.hazmat.primitives.asymmetric import padding
    if isinstance(signer, rsa.RSAPrivateKey):
        sig = signer.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
    else:
        sig = signer.sign(tbs, ec.ECDSA(hashes.SHA256()))
    return DerCert(der_tlv(0x30, tbs + alg + der_tlv(0x03, b"\0" + sig)))


TBS_ISSUER, TBS_SUBJECT = 3, 5  # positions in a v3 certificate's to-be-signed part


def with_names(cert, signer, names):
    """cert with the Name elements of names ({TBS_ISSUER or TBS_SUBJECT:
    the element's bytes, written here in any form}) in its to-be-signed
    part, signed again by signer."""
    tbs, alg, _ = der_children(cert.public_bytes(serialization.Encoding.DER))
    kids = der_children(tbs)
    for at, der in names.items():
        kids[at] = der
    return resigned(der_tlv(0x30, b"".join(kids)), alg, signer)


def tlv_as(tag, content, form):
    """One element in a length form of its own: "der", "long" (a long form
    one byte longer than needed) or "indefinite" (ended by 00 00)."""
    if form == "indefinite":
        return bytes([tag, 0x80]) + content + b"\0\0"
    if form == "long":
        n = len(content)
        b = n.to_bytes((n.bit_length() + 7) // 8 + 1, "big")
        return bytes([tag, 0x80 | len(b)]) + b + content
    return der_tlv(tag, content)


def oid_der(oid):
    arcs = [int(a) for a in oid.split(".")]
    body = bytes([40 * arcs[0] + arcs[1]])
    for a in arcs[2:]:
        grp = [a & 0x7F]
        a >>= 7
        while a:
            grp.append(0x80 | (a & 0x7F))
            a >>= 7
        body += bytes(reversed(grp))
    return der_tlv(0x06, body)


def name_der(rdns, form="der"):
    """A Name written by hand: rdns is a list of RDNs (an empty one too),
    each a list of (dotted type, value tag, value bytes) in the order
    written (a repeat and any order allowed; a tag of None: the bytes are
    the whole value element, written here in any form); form the length
    form of the Name, its RDNs and their attributes."""
    return tlv_as(0x30, b"".join(
        tlv_as(0x31, b"".join(tlv_as(0x30, oid_der(t) + (v if tag is None else der_tlv(tag, v)), form)
                              for t, tag, v in rdn), form)
        for rdn in rdns), form)


def chunks(tag, *parts, indefinite=False):
    """A string of the universal tag written constructed: the parts (bytes,
    or elements already written) as primitive chunks of the same tag."""
    body = b"".join(p if isinstance(p, Raw) else der_tlv(tag, p) for p in parts)
    return bytes([tag | 0x20, 0x80]) + body + b"\0\0" if indefinite else der_tlv(tag | 0x20, body)


class Raw(bytes):
    """An element already written (a chunk of chunks)."""


def nested(tag, levels, value):
    """A string of the universal tag in chunks levels deep below it: each
    constructed level holds the next one, the last the value's chunk."""
    element = der_tlv(tag, value)
    for _ in range(levels + 1):
        element = der_tlv(tag | 0x20, element)
    return element


def name_rdns(n):
    """The attributes of a cryptography Name, for name_der."""
    return [[(a.oid.dotted_string, a._type.value, a.value.encode("utf-8" if a._type.value == 0x0C else "latin-1"))
             for a in rdn] for rdn in n.rdns]


def key_pem(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def build(subject, issuer, pub, signer, serial=None, nb=None, na=None, exts=(), hash_=hashes.SHA256()):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(pub)
         .serial_number(serial or x509.random_serial_number())
         .not_valid_before(nb or NOW - DAY).not_valid_after(na or NOW + 30 * DAY))
    for ext, crit in exts:
        b = b.add_extension(ext, critical=crit)
    if isinstance(signer, ed25519.Ed25519PrivateKey):
        return b.sign(signer, None)
    return b.sign(signer, hash_)


KU = dict(digital_signature=False, content_commitment=False, key_encipherment=False, data_encipherment=False,
          key_agreement=False, key_cert_sign=False, crl_sign=False, encipher_only=False, decipher_only=False)


def ku(**kw):
    d = dict(KU)
    d.update(kw)
    return x509.KeyUsage(**d)


def ski(pub):
    return x509.SubjectKeyIdentifier.from_public_key(pub)


def aki(pub):
    return x509.AuthorityKeyIdentifier.from_issuer_public_key(pub)


def report_cert(path, cert):
    der = cert.public_bytes(serialization.Encoding.DER)
    out("cert", os.path.basename(path))
    out("serial", serial_hex(cert.serial_number))
    out("version", 1 if cert.version == x509.Version.v1 else 3)
    out("notbefore", epoch(cert, "not_valid_before"))
    out("notafter", epoch(cert, "not_valid_after"))
    out("subject", rdns_text(cert.subject))
    out("issuer", rdns_text(cert.issuer))
    out("sigalg", cert.signature_algorithm_oid.dotted_string)
    h = hashes.Hash(hashes.SHA1())
    h.update(der)
    out("sha1", ":".join("%02x" % b for b in h.finalize()))
    if cert.version == x509.Version.v1:
        return
    for e in cert.extensions:
        v = e.value
        text = ""
        if isinstance(v, x509.BasicConstraints):
            text = "Subject Type=%s; Path Length Constraint=%s" % (
                "CA" if v.ca else "End Entity", "None" if v.path_length is None else v.path_length)
        elif isinstance(v, x509.KeyUsage):
            names = [("Digital Signature", v.digital_signature), ("Non-Repudiation", v.content_commitment),
                     ("Key Encipherment", v.key_encipherment), ("Data Encipherment", v.data_encipherment),
                     ("Key Agreement", v.key_agreement), ("Certificate Signing", v.key_cert_sign),
                     ("CRL Signing", v.crl_sign)]
            if v.key_agreement:
                names += [("Encipher Only", v.encipher_only), ("Decipher Only", v.decipher_only)]
            text = ", ".join(n for n, on in names if on)
        elif isinstance(v, x509.ExtendedKeyUsage):
            text = " ".join(o.dotted_string for o in v)
        elif isinstance(v, x509.SubjectKeyIdentifier):
            text = v.digest.hex()
        elif isinstance(v, x509.AuthorityKeyIdentifier):
            text = "KeyID=" + v.key_identifier.hex()
        elif isinstance(v, x509.SubjectAlternativeName):
            parts = []
            for g in v:
                if isinstance(g, x509.DNSName):
                    parts.append("DNSName=" + g.value)
                elif isinstance(g, x509.IPAddress):
                    parts.append("IPAddress=" + " ".join("%02x" % b for b in g.value.packed))
                elif isinstance(g, x509.RFC822Name):
                    parts.append("Rfc822Name=" + g.value)
                elif isinstance(g, x509.UniformResourceIdentifier):
                    parts.append("URL=" + g.value)
                elif isinstance(g, x509.DirectoryName):
                    parts.append("Directory Address: " + rdns_text(g.value))
            text = "; ".join(parts)
        elif isinstance(v, x509.CRLDistributionPoints):
            text = " ".join(g.value for p in v for g in (p.full_name or []))
        elif isinstance(v, x509.AuthorityInformationAccess):
            text = " ".join(d.access_method.dotted_string + "=" + d.access_location.value for d in v)
        elif isinstance(v, x509.CertificatePolicies):
            text = " ".join(p.policy_identifier.dotted_string for p in v)
        out("ext", e.oid.dotted_string, 1 if e.critical else 0, text)


def certs(d):
    ca_key = rsa.generate_private_key(65537, 1024)
    ca_name = name("Fixture CA", "Fixture Org")
    ca = build(ca_name, ca_name, ca_key.public_key(), ca_key, exts=[
        (x509.BasicConstraints(ca=True, path_length=1), True),
        (ku(digital_signature=True, key_cert_sign=True, crl_sign=True), True),
        (ski(ca_key.public_key()), False)])
    items = [("rsa1024_ca.der", ca, ca_key, None)]
    k2048 = rsa.generate_private_key(65537, 2048)
    leaf_exts = [
        (x509.BasicConstraints(ca=False, path_length=None), False),
        (ku(digital_signature=True, key_encipherment=True), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH]), False),
        (x509.SubjectAlternativeName([x509.DNSName("server01.example"), x509.DNSName("*.web.example"),
                                      x509.IPAddress(ipaddress.ip_address("10.0.0.1")),
                                      x509.IPAddress(ipaddress.ip_address("2001:db8::1")),
                                      x509.RFC822Name("ops@example.org"),
                                      x509.UniformResourceIdentifier("https://example.org/x")]), False),
        (ski(k2048.public_key()), False),
        (aki(ca_key.public_key()), False),
        (x509.CRLDistributionPoints([x509.DistributionPoint(
            [x509.UniformResourceIdentifier("http://crl.example/ca.crl")], None, None, None)]), False),
        (x509.AuthorityInformationAccess([x509.AccessDescription(
            x509.oid.AuthorityInformationAccessOID.OCSP, x509.UniformResourceIdentifier("http://ocsp.example"))]),
         False),
        (x509.CertificatePolicies([x509.PolicyInformation(x509.ObjectIdentifier("2.5.29.32.0"),
                                                          ["https://cps.example"])]), False),
    ]
    items.append(("rsa2048_leaf.der", build(name("server01.example", "Fixture Org"), ca_name, k2048.public_key(),
                                            ca_key, serial=0x00FF01, exts=leaf_exts), k2048, "rsa1024_ca.der"))
    # RSASSA-PSS (SHA-256, salt 32) from openssl: older cryptography cannot sign it.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    os.path.join(d, "pss.key"), "-subj", "/CN=pss.example", "-sha256", "-sigopt",
                    "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-days", "5", "-outform", "DER",
                    "-out", os.path.join(d, "rsapss.der")], check=True, capture_output=True)
    openssl_made = [("rsapss.der", "rsapss.der")]
    for label, curve, h in (("ec256", ec.SECP256R1(), hashes.SHA256()), ("ec384", ec.SECP384R1(), hashes.SHA384())):
        k = ec.generate_private_key(curve)
        items.append((label + ".der", build(name(label + ".example"), name(label + ".example"), k.public_key(), k,
                                            hash_=h, exts=[(ski(k.public_key()), False)]), k, label + ".der"))
    ked = ed25519.Ed25519PrivateKey.generate()
    items.append(("ed25519.der", build(name("ed.example"), name("ed.example"), ked.public_key(), ked),
                  ked, "ed25519.der"))
    kdsa = dsa.generate_private_key(2048)
    items.append(("dsa.der", build(name("dsa.example"), name("dsa.example"), kdsa.public_key(), kdsa),
                  kdsa, "dsa.der"))
    # An EC leaf signed by the RSA CA: the issuer's key checks it.
    kec = ec.generate_private_key(ec.SECP256R1())
    items.append(("ec_by_rsa.der", build(name("mixed.example"), ca_name, kec.public_key(), ca_key,
                                         exts=[(x509.SubjectAlternativeName([x509.DirectoryName(ca_name)]), True)]),
                  kec, "rsa1024_ca.der"))
    for file, cert, _, issuer in items:
        write(os.path.join(d, file), cert)
        report_cert(file, cert)
        out("issuedby", issuer or file)
    # A version-1 certificate and a TRUSTED CERTIFICATE PEM, from openssl.
    key_pem(os.path.join(d, "v1.key"), rsa.generate_private_key(65537, 2048))
    subprocess.run(["openssl", "req", "-new", "-key", os.path.join(d, "v1.key"), "-subj", "/CN=v1.example",
                    "-out", os.path.join(d, "v1.csr")], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", os.path.join(d, "v1.csr"), "-signkey",
                    os.path.join(d, "v1.key"), "-days", "5", "-outform", "DER", "-out", os.path.join(d, "v1.der")],
                   check=True, capture_output=True)
    openssl_made.append(("v1.der", "v1.der"))
    for file, issuer in openssl_made:
        report_cert(file, x509.load_der_x509_certificate(open(os.path.join(d, file), "rb").read()))
        out("issuedby", issuer)
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", os.path.join(d, "rsa2048_leaf.der"), "-addtrust",
                    "serverAuth", "-trustout", "-out", os.path.join(d, "trusted.pem")], check=True,
                   capture_output=True)
    # Malformed and critical variants: the raw values below are put in place of
    # a well-formed extension value.
    bad = {
        "2.5.29.19": b"\x04\x00",            # basicConstraints: not a SEQUENCE
        "2.5.29.15": b"\x30\x00",            # keyUsage: not a BIT STRING
        "2.5.29.37": b"\x30\x03\x02\x01\x01",  # extKeyUsage: an INTEGER for an OID
        "2.5.29.17": b"\x30\x03\x89\x01\x00",  # subjectAltName: tag [9] is no GeneralName
        "2.5.29.14": b"\x02\x01\x01",        # subjectKeyIdentifier: INTEGER
        "2.5.29.35": b"\x04\x00",            # authorityKeyIdentifier: not a SEQUENCE
        "2.5.29.31": b"\x30\x02\x05\x00",     # crlDistributionPoints: NULL point
        "2.5.29.32": b"\x30\x05\x30\x03\x02\x01\x00",  # certificatePolicies: INTEGER id
        "1.3.6.1.5.5.7.1.1": b"\x30\x02\x30\x00",  # authorityInfoAccess: empty description
        "2.5.29.19 long": b"\x30\x06\x01\x01\xff\x02\x01\xff",  # basicConstraints: negative path length
    }
    for oid, raw in bad.items():
        o = oid.split()[0]
        c = build(name("bad.example"), ca_name, k2048.public_key(), ca_key,
                  exts=[(x509.UnrecognizedExtension(x509.ObjectIdentifier(o), raw), True)])
        f = "bad_" + oid.replace(" ", "_") + ".der"
        write(os.path.join(d, f), c)
        out("bad", f, o)


def run(args, cwd):
    subprocess.run(args, check=True, capture_output=True, cwd=cwd)


def crl(d):
    cnf = os.path.join(d, "ca.cnf")
    with open(cnf, "w") as f:
        f.write("""[ca]
default_ca = CA_default
[CA_default]
dir = %s
database = $dir/index.txt
crlnumber = $dir/crlnumber
new_certs_dir = $dir
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
default_crl_days = 7
crl_extensions = crl_ext
policy = policy_any
[policy_any]
commonName = supplied
[crl_ext]
authorityKeyIdentifier = keyid:always
issuerAltName = URI:http://ca.example/
""" % d)
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "crlnumber"), "w") as f:
        f.write("1000\n")
    ca_key = ec.generate_private_key(ec.SECP256R1())
    key_pem(os.path.join(d, "ca.key"), ca_key)
    ca_name = name("CRL Fixture CA")
    ca = build(ca_name, ca_name, ca_key.public_key(), ca_key, exts=[
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (ku(key_cert_sign=True, crl_sign=True), True), (ski(ca_key.public_key()), False)])
    write(os.path.join(d, "ca.pem"), ca, pem=True)
    reasons = ["keyCompromise", "CACompromise", "certificateHold", "superseded", "removeFromCRL", None]
    for i, reason in enumerate(reasons):
        k = ec.generate_private_key(ec.SECP256R1())
        c = build(name("revoked%d.example" % i), ca_name, k.public_key(), ca_key, serial=0x0A1B + i)
        p = os.path.join(d, "r%d.pem" % i)
        write(p, c, pem=True)
        args = ["openssl", "ca", "-config", cnf, "-revoke", p]
        if reason == "keyCompromise":
            args += ["-crl_compromise", "20240102030405Z"]
        elif reason:
            args += ["-crl_reason", reason]
        run(args, d)
    run(["openssl", "ca", "-config", cnf, "-gencrl", "-out", os.path.join(d, "list.pem")], d)
    run(["openssl", "crl", "-in", os.path.join(d, "list.pem"), "-outform", "DER", "-out",
         os.path.join(d, "list.der")], d)
    l = x509.load_der_x509_crl(open(os.path.join(d, "list.der"), "rb").read())
    out("issuer", rdns_text(l.issuer))
    out("thisupdate", epoch(l, "last_update"))
    out("nextupdate", epoch(l, "next_update"))
    out("sigalg", l.signature_algorithm_oid.dotted_string)
    for e in l.extensions:
        v = e.value
        if isinstance(v, x509.CRLNumber):
            out("crlnumber", serial_hex(v.crl_number))
        elif isinstance(v, x509.AuthorityKeyIdentifier):
            out("akid", v.key_identifier.hex())
        elif isinstance(v, x509.IssuerAlternativeName):
            out("ian", "; ".join("URL=" + g.value for g in v))
    # An indirect list: the serial of r0.pem first under another issuer
    # (superseded), then under its own issuer (affiliation changed).
    other = x509.DirectoryName(name("Other CA"))
    own = x509.DirectoryName(ca_name)
    ind = (x509.CertificateRevocationListBuilder().issuer_name(ca_name).last_update(NOW - DAY)
           .next_update(NOW + DAY)
           .add_extension(x509.IssuingDistributionPoint(None, None, False, False, None, True, False), True))
    for issuer, reason in ((other, x509.ReasonFlags.superseded), (own, x509.ReasonFlags.affiliation_changed)):
        ind = ind.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(0x0A1B).revocation_date(NOW - DAY)
            .add_extension(x509.CertificateIssuer([issuer]), True).add_extension(x509.CRLReason(reason), False)
            .build())
    with open(os.path.join(d, "indirect.der"), "wb") as f:
        f.write(ind.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
    for r in l:
        reason = ""
        inval = ""
        for e in r.extensions:
            if isinstance(e.value, x509.CRLReason):
                reason = e.value.reason.name
            elif isinstance(e.value, x509.InvalidityDate):
                inval = epoch(e.value, "invalidity_date")
        out("entry", serial_hex(r.serial_number), epoch(r, "revocation_date"), reason or "-",
            inval or "-")


def chains(d):
    def ca_exts(k, pathlen=None, ca=True, usage=None):
        return [(x509.BasicConstraints(ca=ca, path_length=pathlen), True),
                (usage or ku(key_cert_sign=True, crl_sign=True), True), (ski(k.public_key()), False)]

    root_key = rsa.generate_private_key(65537, 2048)
    root_name = name("Matrix Root")
    root = build(root_name, root_name, root_key.public_key(), root_key, exts=ca_exts(root_key))
    root0 = build(root_name, root_name, root_key.public_key(), root_key, exts=ca_exts(root_key, pathlen=0))
    int_key = ec.generate_private_key(ec.SECP256R1())
    int_rsa_key = rsa.generate_private_key(65537, 2048)
    int_name = name("Matrix Intermediate")
    crl_dp = (x509.CRLDistributionPoints([x509.DistributionPoint(
        [x509.UniformResourceIdentifier("http://crl.matrix/int.crl")], None, None, None)]), False)

    def intermediate(**kw):
        return build(int_name, root_name, int_key.public_key(), root_key, exts=ca_exts(int_key, **kw))

    leaf_key = ec.generate_private_key(ec.SECP256R1())

    def leaf(signer=int_key, nb=None, na=None, exts=(), h=hashes.SHA256(), serial=None):
        return build(name("leaf.matrix"), int_name, leaf_key.public_key(), signer, nb=nb, na=na, exts=list(exts),
                     hash_=h, serial=serial)

    good_int = intermediate()
    cases = {
        "good": ([leaf(), good_int], root, None),
        "int_not_ca": ([leaf(), intermediate(ca=False)], root, None),
        "int_no_certsign": ([leaf(), intermediate(usage=ku(digital_signature=True))], root, None),
        "leaf_expired": ([leaf(nb=NOW - 30 * DAY, na=NOW - 2 * DAY), good_int], root, None),
        "leaf_not_yet_valid": ([leaf(nb=NOW + 2 * DAY, na=NOW + 30 * DAY), good_int], root, None),
        "wrong_issuer": ([leaf(signer=ec.generate_private_key(ec.SECP256R1())), good_int], root, None),
        "pathlen_exceeded": ([leaf(), good_int], root0, None),
        "unknown_critical": ([leaf(exts=[(x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.4.5"),
                                                                     b"\x05\x00"), True)]), good_int], root, None),
    }
    # SHA-1 signature by an RSA intermediate.
    rsa_int = build(int_name, root_name, int_rsa_key.public_key(), root_key, exts=ca_exts(int_rsa_key))
    # cryptography refuses to sign with SHA-1; openssl still does.
    key_pem(os.path.join(d, "int_rsa.key"), int_rsa_key)
    key_pem(os.path.join(d, "leaf.key"), leaf_key)
    write(os.path.join(d, "int_rsa.pem"), rsa_int, pem=True)
    run(["openssl", "req", "-new", "-key", "leaf.key", "-subj", "/CN=leaf.matrix", "-out", "leaf.csr"], d)
    run(["openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "int_rsa.pem", "-CAkey", "int_rsa.key", "-sha1",
         "-set_serial", "77", "-days", "5", "-out", "sha1_leaf.pem"], d)
    sha1_leaf = x509.load_pem_x509_certificate(open(os.path.join(d, "sha1_leaf.pem"), "rb").read())
    cases["sha1_leaf"] = ([sha1_leaf, rsa_int], root, None)
    cases["sha256_by_rsa"] = ([build(name("leaf.matrix"), int_name, leaf_key.public_key(), int_rsa_key),
                               rsa_int], root, None)
    self_leaf = build(name("self.matrix"), name("self.matrix"), leaf_key.public_key(), leaf_key)
    cases["self_signed_leaf"] = ([self_leaf], root, None)
    other_root_key = rsa.generate_private_key(65537, 2048)
    other_root = build(root_name, root_name, other_root_key.public_key(), other_root_key,
                       exts=ca_exts(other_root_key))
    cases["untrusted_root"] = ([leaf(), good_int, root], other_root, None)
    # Revocation through a CRL signed by the intermediate.
    revoked_leaf = leaf(exts=[crl_dp], serial=4242)
    kept_leaf = leaf(exts=[crl_dp], serial=4243)
    crl_b = (x509.CertificateRevocationListBuilder().issuer_name(int_name).last_update(NOW - DAY)
             .next_update(NOW + 7 * DAY)
             .add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(4242).revocation_date(NOW - DAY)
                                      .add_extension(x509.CRLReason(x509.ReasonFlags.key_compromise), False)
                                      .build()))
    crl_b = crl_b.add_revoked_certificate(
        x509.RevokedCertificateBuilder().serial_number(4244).revocation_date(NOW - DAY)
        .add_extension(x509.CRLReason(x509.ReasonFlags.remove_from_crl), False).build())
    crl_obj = crl_b.sign(int_key, hashes.SHA256())
    with open(os.path.join(d, "int.crl.pem"), "wb") as f:
        f.write(crl_obj.public_bytes(serialization.Encoding.PEM))
    cases["revoked"] = ([revoked_leaf, good_int], root, "int.crl.pem")
    cases["not_revoked"] = ([kept_leaf, good_int], root, "int.crl.pem")
    cases["removed_from_crl"] = ([leaf(exts=[crl_dp], serial=4244), good_int], root, "int.crl.pem")

    for case, (chain, anchor, crlfile) in sorted(cases.items()):
        files = []
        for i, c in enumerate(chain):
            f = "%s_%d.pem" % (case, i)
            write(os.path.join(d, f), c, pem=True)
            files.append(f)
        af = case + "_anchor.pem"
        write(os.path.join(d, af), anchor, pem=True)
        args = ["openssl", "verify", "-auth_level", "1", "-CAfile", af]
        if len(files) > 1:
            with open(os.path.join(d, case + "_untrusted.pem"), "wb") as u:
                for f in files[1:]:
                    u.write(open(os.path.join(d, f), "rb").read())
            args += ["-untrusted", case + "_untrusted.pem"]
        if crlfile:
            args += ["-crl_check", "-CRLfile", crlfile]
        args.append(files[0])
        r = subprocess.run(args, capture_output=True, cwd=d)
        out("case", case, "pass" if r.returncode == 0 else "fail", ",".join(files), af, crlfile or "-")


def hosts(d):
    k = ec.generate_private_key(ec.SECP256R1())

    def make(f, cn, sans):
        exts = [(x509.SubjectAlternativeName(sans), False)] if sans else []
        write(os.path.join(d, f), build(name(cn), name("Host CA"), k.public_key(), k, exts=exts))
        out("cert", f)

    make("wild.der", "ignored.example", [x509.DNSName("*.example.com"), x509.DNSName("www.Example.org"),
                                         x509.DNSName("xn--bcher-kva.example"),
                                         x509.IPAddress(ipaddress.ip_address("10.0.0.1")),
                                         x509.IPAddress(ipaddress.ip_address("2001:db8::1"))])
    make("cn_only.der", "cn.example.net", None)
    make("ip_and_cn.der", "ipcn.example", [x509.IPAddress(ipaddress.ip_address("192.168.1.2"))])
    make("bad_wild.der", "x", [x509.DNSName("*.com"), x509.DNSName("w*.example.net"),
                               x509.DNSName("*.*.example.io")])
    make("dots.der", "x", [x509.DNSName("a.com."), x509.DNSName("*.b.com"), x509.DNSName("*.c.com.")])
    # Wildcards whose fixed labels are no host-name labels (X509_check_host
    # compares them as written), beside two that are.
    make("star_labels.der", "x", [x509.DNSName(n) for n in ("*.a_b.com", "*.-a.com", "*.a-.com", "*..a.com",
                                                             "*.b-c.com", "*.d.e-f.com")])


def server(d, rsa_keys=False):
    """Server chains for the TLS check, each judged by `openssl verify -purpose
    sslserver -verify_hostname` at security level 2 (what a current client
    enforces). Record: case, pass|fail, received files in the order sent,
    anchor files (srv_CASE_anchor.pem holds them all: the trust file), host
    name, key use (sig|rsa).

    rsa_keys (mode server-rsa, for a TLS server with RSA suites): RSA keys
    throughout and the host localhost; each case also gets the file
    srv_CASE_chain.pem (the certificates in the order sent) and srv_CASE.key."""
    root_key = rsa.generate_private_key(65537, 2048)
    root_name = name("Server Root")
    int_key = rsa.generate_private_key(65537, 2048) if rsa_keys else ec.generate_private_key(ec.SECP256R1())
    int_name = name("Server Intermediate")
    leaf_key = rsa.generate_private_key(65537, 2048) if rsa_keys else ec.generate_private_key(ec.SECP256R1())
    host = "localhost" if rsa_keys else "server.test"
    eku_oid = x509.oid.ExtendedKeyUsageOID

    def ca_exts(k, more=()):
        return [(x509.BasicConstraints(ca=True, path_length=None), True),
                (ku(key_cert_sign=True, crl_sign=True), True), (ski(k.public_key()), False)] + list(more)

    root = build(root_name, root_name, root_key.public_key(), root_key, exts=ca_exts(root_key))

    def intermediate(key=int_key, more=(), nm=int_name, signer=root_key, issuer=root_name):
        return build(nm, issuer, key.public_key(), signer, exts=ca_exts(key, more))

    good_int = intermediate()

    leaf_usage = ku(digital_signature=True, key_encipherment=True) if rsa_keys else ku(digital_signature=True)

    def leaf(signer=int_key, sans=(host,), usage=leaf_usage, eku=None, subject=None,
             key=leaf_key, nb=None, na=None, issuer=int_name, ips=(), more=()):
        names = [x509.DNSName(n) for n in sans] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ips]
        exts = [(x509.SubjectAlternativeName(names), False)] if names else []
        if usage is not None:
            exts.append((usage, True))
        if eku is not None:
            exts.append((x509.ExtendedKeyUsage(eku), False))
        exts += list(more)
        return build(subject or name(host), issuer, key.public_key(), signer, nb=nb, na=na, exts=exts)

    def nc(permitted=None, excluded=None):
        return x509.NameConstraints(permitted_subtrees=permitted, excluded_subtrees=excluded)

    def constrained(c, critical=True):
        return intermediate(more=[(c, critical)])

    cases = {
        "good": ([leaf(), good_int], root, host, "sig"),
        "good_rsa_transport": ([leaf(usage=ku(key_encipherment=True)), good_int], root, host, "rsa"),
        "good_eku_server": ([leaf(eku=[eku_oid.SERVER_AUTH, eku_oid.CLIENT_AUTH]), good_int], root, host, "sig"),
        "order_leaf_root_int": ([leaf(), root, good_int], root, host, "sig"),
        "missing_intermediate": ([leaf()], root, host, "sig"),
        "bad_signature": ([leaf(signer=ec.generate_private_key(ec.SECP256R1())), good_int], root, host, "sig"),
        "expired": ([leaf(nb=NOW - 30 * DAY, na=NOW - DAY), good_int], root, host, "sig"),
        "wrong_host": ([leaf(sans=("other.test",)), good_int], root, host, "sig"),
        "ku_certsign_only": ([leaf(usage=ku(key_cert_sign=True)), good_int], root, host, "sig"),
        "ku_encipherment_signing": ([leaf(usage=ku(key_encipherment=True)), good_int], root, host, "sig"),
        "eku_client_only": ([leaf(eku=[eku_oid.CLIENT_AUTH]), good_int], root, host, "sig"),
        "eku_code_signing": ([leaf(eku=[eku_oid.CODE_SIGNING]), good_int], root, host, "sig"),
        "int_eku_client_only": ([leaf(), intermediate(more=[(x509.ExtendedKeyUsage([eku_oid.CLIENT_AUTH]), False)])],
                                root, host, "sig"),
        "nc_dns_outside_noncritical": ([leaf(), constrained(nc(permitted=[x509.DNSName("allowed.test")]), False)],
                                       root, host, "sig"),
        "nc_dns_inside_critical": ([leaf(sans=("www.allowed.test",)), constrained(
            nc(permitted=[x509.DNSName("allowed.test")]))], root, "www.allowed.test", "sig"),
        "nc_dns_excluded": ([leaf(), constrained(nc(excluded=[x509.DNSName("server.test")]))], root, host, "sig"),
        "nc_cn_outside": ([leaf(sans=()), constrained(nc(permitted=[x509.DNSName("allowed.test")]))],
                          root, host, "sig"),
        "nc_ip_outside": ([leaf(ips=("192.168.1.1",)), constrained(
            nc(permitted=[x509.IPAddress(ipaddress.ip_network("10.0.0.0/8")), x509.DNSName("server.test")]))],
                          root, host, "sig"),
        "nc_ip_inside": ([leaf(ips=("10.1.2.3",)), constrained(
            nc(permitted=[x509.IPAddress(ipaddress.ip_network("10.0.0.0/8")), x509.DNSName("server.test")]))],
                         root, host, "sig"),
        "nc_directory_outside": ([leaf(subject=name(host, "Other")), constrained(
            nc(permitted=[x509.DirectoryName(x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Allowed")]))]))],
                                 root, host, "sig"),
        "nc_directory_inside": ([leaf(subject=name(host, "Allowed")), constrained(
            nc(permitted=[x509.DirectoryName(x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Allowed")]))]))],
                                root, host, "sig"),
    }
    # A self-issued server certificate: untrusted, unless it is the anchor.
    self_leaf = build(name(host), name(host), leaf_key.public_key(), leaf_key,
                      exts=[(x509.SubjectAlternativeName([x509.DNSName(host)]), False)])
    cases["self_issued"] = ([self_leaf], root, host, "sig")
    cases["self_issued_anchor"] = ([self_leaf], self_leaf, host, "sig")
    # Key sizes: an RSA-1024 intermediate and an RSA-1024 server key.
    small_key = rsa.generate_private_key(65537, 1024)
    cases["int_rsa1024"] = ([leaf(signer=small_key), intermediate(key=small_key)], root, host, "sig")
    cases["leaf_rsa1024"] = ([leaf(key=small_key), good_int], root, host, "sig")
    # Ed25519 signatures carry no separate hash and are not weak.
    ed_key = ed25519.Ed25519PrivateKey.generate()
    ed_name = name("Server Ed25519 Intermediate")
    cases["ed25519_int"] = ([leaf(signer=ed_key, issuer=ed_name), intermediate(key=ed_key, nm=ed_name)],
                            root, host, "sig")
    # ECDSA with SHA-1, signed by openssl (cryptography refuses SHA-1).
    key_pem(os.path.join(d, "srv_int.key"), int_key)
    key_pem(os.path.join(d, "srv_leaf.key"), leaf_key)
    write(os.path.join(d, "srv_int.pem"), good_int, pem=True)
    with open(os.path.join(d, "srv_ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:%s\nkeyUsage=critical,digitalSignature%s\n"
                % (host, ",keyEncipherment" if rsa_keys else ""))
    run(["openssl", "req", "-new", "-key", "srv_leaf.key", "-subj", "/CN=" + host, "-out", "srv_leaf.csr"], d)
    run(["openssl", "x509", "-req", "-in", "srv_leaf.csr", "-CA", "srv_int.pem", "-CAkey", "srv_int.key", "-sha1",
         "-set_serial", "78", "-days", "5", "-extfile", "srv_ext.cnf", "-out", "srv_sha1.pem"], d)
    sha1_leaf = x509.load_pem_x509_certificate(open(os.path.join(d, "srv_sha1.pem"), "rb").read())
    cases["ecdsa_sha1"] = ([sha1_leaf, good_int], root, host, "sig")
    # Object identifiers past the reader's bounds, in a non-critical
    # extension (openssl reads them): 1031 content bytes, and an arc of 2^141
    # (21 base-128 groups).
    for case, oid, serial in (("oid_too_long", "1.2." + ".".join(["1"] * 1030), "80"),
                              ("oid_arc_too_long", "1.2.3.%d" % 2 ** 141, "81")):
        with open(os.path.join(d, "srv_%s.cnf" % case), "w") as f:
            f.write("subjectAltName=DNS:%s\nkeyUsage=critical,digitalSignature%s\n%s=ASN1:NULL\n"
                    % (host, ",keyEncipherment" if rsa_keys else "", oid))
        run(["openssl", "x509", "-req", "-in", "srv_leaf.csr", "-CA", "srv_int.pem", "-CAkey", "srv_int.key",
             "-set_serial", serial, "-days", "5", "-extfile", "srv_%s.cnf" % case, "-out", "srv_%s.pem" % case], d)
        cases[case] = ([PemFile(os.path.join(d, "srv_%s.pem" % case)), good_int], root, host, "sig")

    # Root roll-over: the new root R2 also cross-signed by the old root R1.
    # The path must stop at whichever of the two is trusted, whatever else
    # the server sends and in whatever order.
    r1_key, r2_key = rsa.generate_private_key(65537, 2048), rsa.generate_private_key(65537, 2048)
    r1_name, r2_name, int2_name = name("Server Root R1"), name("Server Root R2"), name("Server Intermediate 2")
    r1 = build(r1_name, r1_name, r1_key.public_key(), r1_key, exts=ca_exts(r1_key))
    r2 = build(r2_name, r2_name, r2_key.public_key(), r2_key, exts=ca_exts(r2_key))
    r2_cross = build(r2_name, r1_name, r2_key.public_key(), r1_key,
                     exts=ca_exts(r2_key, [(aki(r1_key.public_key()), False)]))
    int2 = build(int2_name, r2_name, int_key.public_key(), r2_key,
                 exts=ca_exts(int_key, [(aki(r2_key.public_key()), False)]))
    # Identifiers tell the decoy (same name, another key) from the issuer,
    # as they do for openssl.
    leaf2 = build(name(host), int2_name, leaf_key.public_key(), int_key,
                  exts=[(x509.SubjectAlternativeName([x509.DNSName(host)]), False), (leaf_usage, True),
                        (aki(int_key.public_key()), False)])
    decoy_key = ec.generate_private_key(ec.SECP256R1())
    decoy_int = build(int2_name, r2_name, decoy_key.public_key(), r2_key, exts=ca_exts(decoy_key))
    other_name = name("Unrelated CA")
    other_ca = build(other_name, other_name, decoy_key.public_key(), decoy_key, exts=ca_exts(decoy_key))
    sent = [leaf2, int2, r2_cross]
    cases["cross_r2_trusted"] = (sent, [r2], host, "sig")
    cases["cross_r1_trusted"] = (sent, [r1], host, "sig")
    cases["cross_both_trusted"] = (sent, [r1, r2], host, "sig")
    cases["cross_and_r2_r2_trusted"] = (sent + [r2], [r2], host, "sig")
    cases["cross_and_r2_r1_trusted"] = (sent + [r2], [r1], host, "sig")
    cases["cross_and_r2_other_trusted"] = (sent + [r2], [root], host, "sig")
    cases["cross_unordered_decoys"] = ([leaf2, other_ca, decoy_int, r2_cross, r2, int2], [r1], host, "sig")
    # Certificates that carry the issuer's name (and often its key) but not
    # a usable link: an expired cross-sign, an expired copy of an
    # intermediate or of a root, a CA of the same name with another key.
    # Each comes before the good link; the path must back up to that one.
    expired = dict(nb=NOW - 400 * DAY, na=NOW - DAY)
    bridge_key = rsa.generate_private_key(65537, 2048)
    bridge_name, int3_name = name("Server Bridge CA"), name("Server Intermediate 3")
    bridge_by_r1 = build(bridge_name, r1_name, bridge_key.public_key(), r1_key,
                         exts=ca_exts(bridge_key, [(aki(r1_key.public_key()), False)]), **expired)
    bridge_by_r2 = build(bridge_name, r2_name, bridge_key.public_key(), r2_key,
                         exts=ca_exts(bridge_key, [(aki(r2_key.public_key()), False)]))
    int3 = build(int3_name, bridge_name, int_key.public_key(), bridge_key,
                 exts=ca_exts(int_key, [(aki(bridge_key.public_key()), False)]))
    leaf3 = build(name(host), int3_name, leaf_key.public_key(), int_key,
                  exts=[(x509.SubjectAlternativeName([x509.DNSName(host)]), False), (leaf_usage, True),
                        (aki(int_key.public_key()), False)])
    cases["bridge_expired_cross_first"] = ([leaf3, int3, bridge_by_r1, bridge_by_r2], [r1, r2], host, "sig")
    cases["bridge_expired_cross_mixed"] = ([leaf3, bridge_by_r1, int3, bridge_by_r2], [r1, r2], host, "sig")
    cases["bridge_only_expired_cross"] = ([leaf3, int3, bridge_by_r1, bridge_by_r2], [r1], host, "sig")
    old_int = build(int_name, root_name, int_key.public_key(), root_key, exts=ca_exts(int_key), **expired)
    cases["int_expired_copy_first"] = ([leaf(), old_int, good_int], root, host, "sig")
    cases["root_expired_copy_first"] = ([leaf(), good_int], [
        build(root_name, root_name, root_key.public_key(), root_key, exts=ca_exts(root_key), **expired), root],
                                        host, "sig")
    # The decoy's key is of the other kind than the real intermediate's.
    other_kind = ec.generate_private_key(ec.SECP256R1()) if rsa_keys else rsa.generate_private_key(65537, 2048)
    leaf_aki = build(name(host), int_name, leaf_key.public_key(), int_key,
                     exts=[(x509.SubjectAlternativeName([x509.DNSName(host)]), False), (leaf_usage, True),
                           (aki(int_key.public_key()), False)])
    cases["int_name_only_decoy_first"] = ([leaf_aki, intermediate(key=other_kind), good_int], root, host, "sig")
    cases["int_name_only_decoy_alone"] = ([leaf_aki, intermediate(key=other_kind)], root, host, "sig")
    # The intermediate after 32 certificates that belong to no path: openssl
    # reads on; the client looks at 32 and says so.
    filler_name = name("Unrelated Filler Root")
    fillers = [build(name("Unrelated Filler %d" % i), filler_name, int_key.public_key(), int_key,
                     exts=ca_exts(int_key)) for i in range(32)]
    cases["past_the_cap"] = ([leaf()] + fillers + [good_int], root, host, "sig")
    # The same behind 32 expired copies of the intermediate: the client
    # judges the copies and names the cap.
    copies = [build(int_name, root_name, int_key.public_key(), root_key, serial=1000 + i, exts=ca_exts(int_key),
                    **expired) for i in range(32)]
    cases["int_behind_expired_copies_past_cap"] = ([leaf()] + copies + [good_int], root, host, "sig")
    # Two CAs that certify each other, ten copies of the pair, then the
    # certificate of one of them from the root: 22 certificates, every
    # order of the copies a path that leads nowhere.
    x_key = rsa.generate_private_key(65537, 2048) if rsa_keys else ec.generate_private_key(ec.SECP256R1())
    y_key = rsa.generate_private_key(65537, 2048) if rsa_keys else ec.generate_private_key(ec.SECP256R1())
    x_name, y_name = name("Cross Pair X"), name("Cross Pair Y")
    pair = []
    for i in range(10):
        pair.append(build(x_name, y_name, x_key.public_key(), y_key, serial=2000 + i, exts=ca_exts(x_key)))
        pair.append(build(y_name, x_name, y_key.public_key(), x_key, serial=3000 + i, exts=ca_exts(y_key)))
    x_by_root = build(x_name, root_name, x_key.public_key(), root_key, exts=ca_exts(x_key))
    cases["cross_pair_copies"] = ([leaf(signer=x_key, issuer=x_name)] + pair + [x_by_root], root, host, "sig")
    # A trust file of 70 roots of one name, the real one last.
    same_name_roots = []
    for i in range(69):
        k = ec.generate_private_key(ec.SECP256R1())
        same_name_roots.append(build(root_name, root_name, k.public_key(), k, serial=4000 + i, exts=ca_exts(k)))
    cases["trust_many_roots_same_name"] = ([leaf(), good_int], same_name_roots + [root], host, "sig")
    # Version 1 certificates (no extensions), made by openssl: a v1 root is
    # an anchor; a v1 intermediate is no CA.
    for f, k in (("v1_root.key", r1_key), ("v1_int.key", int_key), ("srv_root.key", root_key)):
        key_pem(os.path.join(d, f), k)
    write(os.path.join(d, "srv_root.pem"), root, pem=True)
    run(["openssl", "req", "-new", "-key", "v1_root.key", "-subj", "/CN=Server V1 Root", "-out", "v1_root.csr"], d)
    run(["openssl", "x509", "-req", "-in", "v1_root.csr", "-signkey", "v1_root.key", "-days", "5",
         "-out", "v1_root.pem"], d)
    run(["openssl", "req", "-new", "-key", "v1_int.key", "-subj", "/CN=Server V1 Intermediate", "-out",
         "v1_int.csr"], d)
    run(["openssl", "x509", "-req", "-in", "v1_int.csr", "-CA", "srv_root.pem", "-CAkey", "srv_root.key",
         "-set_serial", "79", "-days", "5", "-out", "v1_int.pem"], d)
    v1_root = x509.load_pem_x509_certificate(open(os.path.join(d, "v1_root.pem"), "rb").read())
    v1_int = x509.load_pem_x509_certificate(open(os.path.join(d, "v1_int.pem"), "rb").read())
    assert v1_root.version == x509.Version.v1 and v1_int.version == x509.Version.v1
    under_v1 = build(int_name, v1_root.subject, int_key.public_key(), r1_key, exts=ca_exts(int_key))
    cases["v1_root_anchor"] = ([leaf(), under_v1], [v1_root], host, "sig")
    cases["v1_intermediate"] = ([leaf(issuer=v1_int.subject), v1_int], [root], host, "sig")

    # What openssl's purpose and signature checks refuse beside the rest: a
    # Netscape certificate type on the server's certificate without the SSL
    # server bit (on a CA it is not looked at when basicConstraints says
    # cA), a signature BIT STRING with unused bits, an EC key written with
    # the explicit parameters of P-256 (on the server's certificate or a
    # CA's).
    def ns_type(*bits):
        v = 0
        for b in bits:
            v |= 0x80 >> b
        unused = 7 - max(bits) if bits else 0
        return x509.UnrecognizedExtension(x509.ObjectIdentifier("2.16.840.1.113730.1.1"),
                                          der_tlv(0x03, bytes([unused, v]) if bits else b"\0"))
    cases["ns_type_client_only"] = ([leaf(more=[(ns_type(0), False)]), good_int], root, host, "sig")
    cases["ns_type_server"] = ([leaf(more=[(ns_type(1), False)]), good_int], root, host, "sig")
    cases["ns_type_server_critical"] = ([leaf(more=[(ns_type(0, 1), True)]), good_int], root, host, "sig")
    cases["ns_type_empty"] = ([leaf(more=[(ns_type(), False)]), good_int], root, host, "sig")
    cases["int_ns_type_no_ssl_ca"] = ([leaf(), intermediate(more=[(ns_type(1), False)])], root, host, "sig")
    tbs, alg, sig = der_children(leaf().public_bytes(serialization.Encoding.DER))
    sig_bits = der_children(der_tlv(0x30, sig))[0]
    body = sig_bits[2 + (sig_bits[1] & 0x7F if sig_bits[1] & 0x80 else 0):]
    cases["sig_unused_bits"] = ([DerCert(der_tlv(0x30, tbs + alg + der_tlv(0x03, b"\x01" + body[1:]))), good_int],
                                root, host, "sig")
    ec_key = ec.generate_private_key(ec.SECP256R1())
    key_pem(os.path.join(d, "srv_explicit.key"), ec_key)
    run(["openssl", "ec", "-in", "srv_explicit.key", "-param_enc", "explicit", "-pubout", "-out",
         "srv_explicit_pub.pem"], d)
    run(["openssl", "req", "-new", "-key", "srv_explicit.key", "-subj", "/CN=" + host, "-out", "srv_explicit.csr"], d)
    with open(os.path.join(d, "srv_explicit_ca.cnf"), "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    run(["openssl", "x509", "-req", "-in", "srv_explicit.csr", "-force_pubkey", "srv_explicit_pub.pem", "-CA",
         "srv_int.pem", "-CAkey", "srv_int.key", "-set_serial", "82", "-days", "5", "-extfile", "srv_ext.cnf",
         "-out", "srv_explicit_leaf.pem"], d)
    run(["openssl", "x509", "-req", "-in", "srv_explicit.csr", "-force_pubkey", "srv_explicit_pub.pem", "-CA",
         "srv_root.pem", "-CAkey", "srv_root.key", "-set_serial", "83", "-days", "5", "-subj",
         "/CN=Server Explicit Intermediate", "-extfile", "srv_explicit_ca.cnf", "-out", "srv_explicit_int.pem"], d)
    explicit_int = PemFile(os.path.join(d, "srv_explicit_int.pem"))
    cases["leaf_ec_explicit_p256"] = ([PemFile(os.path.join(d, "srv_explicit_leaf.pem")), good_int], root, host, "sig")
    cases["int_ec_explicit_p256"] = ([leaf(signer=ec_key, issuer=name("Server Explicit Intermediate")), explicit_int],
                                     root, host, "sig")
    # URI name constraints, compared on the URI's host as openssl's nc_uri
    # does; a registeredID constraint, which neither side compares, on a
    # certificate that carries one (openssl: unsupported name constraint
    # type) and on one that does not.
    def uri_leaf(*uris, rid=None):
        names = [x509.DNSName(host)] + [x509.UniformResourceIdentifier(u) for u in uris]
        if rid:
            names.append(x509.RegisteredID(x509.ObjectIdentifier(rid)))
        return leaf(sans=(), more=[(x509.SubjectAlternativeName(names), False)])
    uri = x509.UniformResourceIdentifier
    for case, sent, permitted, excluded in (
            ("nc_uri_inside", uri_leaf("https://server.test/x"), [uri("server.test")], None),
            ("nc_uri_inside_case_port", uri_leaf("HTTPS://Server.TEST:8443/x"), [uri("server.test")], None),
            ("nc_uri_outside", uri_leaf("https://other.test/"), [uri("server.test")], None),
            ("nc_uri_leading_dot", uri_leaf("https://www.server.test/"), [uri(".server.test")], None),
            ("nc_uri_leading_dot_self", uri_leaf("https://server.test/"), [uri(".server.test")], None),
            ("nc_uri_excluded", uri_leaf("http://server.test:8080/"), None, [uri("server.test")]),
            ("nc_uri_excluded_other", uri_leaf("http://other.test/"), None, [uri("server.test")]),
            ("nc_uri_no_authority", uri_leaf("urn:example:server"), [uri("server.test")], None),
            ("nc_uri_none_in_leaf", leaf(), [uri("server.test")], None),
            ("nc_rid_in_leaf", uri_leaf(rid="1.2.3.4"), [x509.RegisteredID(x509.ObjectIdentifier("1.2.3.4"))],
             None),
            ("nc_rid_excluded_in_leaf", uri_leaf(rid="1.2.3.4"), None,
             [x509.RegisteredID(x509.ObjectIdentifier("1.2.3.5"))]),
            ("nc_rid_none_in_leaf", leaf(), [x509.RegisteredID(x509.ObjectIdentifier("1.2.3.4"))], None)):
        cases[case] = ([sent, constrained(nc(permitted=permitted, excluded=excluded))], root, host, "sig")

    # What real chains carry and openssl accepts: CAs with an RSASSA-PSS key
    # (RFC 4055; made by openssl: one without restrictions, one restricted to
    # SHA-256 and a salt of 32, a root of that kind), a leaf signed with
    # PKCS #1 v1.5 by such a key (which it may not make: openssl refuses
    # it), a critical policyConstraints extension (openssl's default
    # verification does not check policies), a version 1 root sent by the
    # server too or issuing the server's certificate itself.
    with open(os.path.join(d, "srv_pss_ca.cnf"), "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier=hash\n")
    pss_opts = {"srv_pss.key": [], "srv_pss_restricted.key": ["-pkeyopt", "rsa_pss_keygen_md:sha256", "-pkeyopt",
                                                              "rsa_pss_keygen_mgf1_md:sha256", "-pkeyopt",
                                                              "rsa_pss_keygen_saltlen:32"],
                "srv_pss_root.key": []}
    for f, opts in pss_opts.items():
        run(["openssl", "genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"] + opts + ["-out", f], d)
    run(["openssl", "req", "-x509", "-new", "-key", "srv_pss_root.key", "-subj", "/CN=Server PSS Root", "-days", "5",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-out", "srv_pss_root.pem"], d)
    for f, subject, ca, serial in (("srv_pss", "/CN=Server PSS Intermediate", "srv_root", "84"),
                                   ("srv_pss_restricted", "/CN=Server PSS Restricted", "srv_root", "85"),
                                   ("srv_int", "/CN=Server Intermediate", "srv_pss_root", "86")):
        run(["openssl", "req", "-new", "-key", f + ".key", "-subj", subject, "-out", f + ".csr"], d)
        run(["openssl", "x509", "-req", "-in", f + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-set_serial",
             serial, "-days", "5", "-extfile", "srv_pss_ca.cnf", "-out", f + "_by_" + ca + ".pem"], d)
    for f, serial in (("srv_pss", "87"), ("srv_pss_restricted", "88")):
        run(["openssl", "x509", "-req", "-in", "srv_leaf.csr", "-CA", f + "_by_srv_root.pem", "-CAkey", f + ".key",
             "-set_serial", serial, "-days", "5", "-extfile", "srv_ext.cnf", "-out", f + "_leaf.pem"], d)
    pem = lambda f: PemFile(os.path.join(d, f))
    cases["pss_int"] = ([pem("srv_pss_leaf.pem"), pem("srv_pss_by_srv_root.pem")], root, host, "sig")
    cases["pss_int_restricted"] = ([pem("srv_pss_restricted_leaf.pem"), pem("srv_pss_restricted_by_srv_root.pem")],
                                   root, host, "sig")
    cases["pss_root"] = ([leaf(), pem("srv_int_by_srv_pss_root.pem")], pem("srv_pss_root.pem"), host, "sig")
    pss_key = serialization.load_pem_private_key(open(os.path.join(d, "srv_pss.key"), "rb").read(), None)
    cases["pss_int_pkcs1_leaf"] = ([leaf(signer=pss_key, issuer=name("Server PSS Intermediate")),
                                    pem("srv_pss_by_srv_root.pem")], root, host, "sig")
    for case, pc in (("int_policy_constraints_critical", x509.PolicyConstraints(0, None)),
                     ("int_inhibit_mapping_critical", x509.PolicyConstraints(None, 0))):
        cases[case] = ([leaf(), intermediate(more=[(pc, True)])], root, host, "sig")
    run(["openssl", "x509", "-req", "-in", "srv_leaf.csr", "-CA", "v1_root.pem", "-CAkey", "v1_root.key",
         "-set_serial", "89", "-days", "5", "-extfile", "srv_ext.cnf", "-out", "srv_by_v1_root.pem"], d)
    cases["v1_root_sent_too"] = ([leaf(), under_v1, v1_root], [v1_root], host, "sig")
    cases["v1_root_issues_server"] = ([pem("srv_by_v1_root.pem")], [v1_root], host, "sig")
    cases["v1_root_issues_server_sent_too"] = ([pem("srv_by_v1_root.pem"), v1_root], [v1_root], host, "sig")
    # A root of the trust file without basicConstraints is a CA for openssl
    # when it is version 1 and self-signed, whatever extensions it carries,
    # or when it has a keyUsage (with keyCertSign); a version 3 one with
    # neither is not.
    def bare_root(exts):
        return build(root_name, root_name, root_key.public_key(), root_key, exts=exts)
    cases["v1_root_with_extensions"] = ([leaf(), good_int], as_version1(bare_root([(ski(root_key.public_key()),
                                                                                  False)]), root_key), host, "sig")
    cases["v1_root_ku_no_cert_sign"] = ([leaf(), good_int], as_version1(bare_root([(ku(digital_signature=True),
                                                                                  True)]), root_key), host, "sig")
    cases["root_ku_no_basic_constraints"] = ([leaf(), good_int], bare_root([(ku(key_cert_sign=True), True)]), host,
                                             "sig")
    cases["root_no_extensions_v3"] = ([leaf(), good_int], bare_root([]), host, "sig")
    cases["root_ski_only_v3"] = ([leaf(), good_int], bare_root([(ski(root_key.public_key()), False)]), host, "sig")

    # The anchor is held to the rules of every other certificate of the path
    # (openssl checks them at the root's depth): its extended key usage, in
    # the trust file, sent by the server too, or on an intermediate that is
    # the anchor (openssl -partial_chain), and its key size.
    def root_with(more=(), key=root_key):
        return build(root_name, root_name, key.public_key(), key, exts=ca_exts(key, more))

    def eku_ext(*oids):
        return [(x509.ExtendedKeyUsage(list(oids)), False)]

    root_client = root_with(eku_ext(eku_oid.CLIENT_AUTH))
    cases["anchor_eku_client_only"] = ([leaf(), good_int], root_client, host, "sig")
    cases["anchor_eku_any_only"] = ([leaf(), good_int], root_with(eku_ext(eku_oid.ANY_EXTENDED_KEY_USAGE)), host,
                                    "sig")
    cases["anchor_eku_server"] = ([leaf(), good_int], root_with(eku_ext(eku_oid.SERVER_AUTH)), host, "sig")
    cases["sent_root_eku_client_only"] = ([leaf(), good_int, root_client], root_client, host, "sig")
    partial = ["-partial_chain"]
    cases["int_anchor"] = ([leaf()], good_int, host, "sig", partial)
    cases["int_anchor_eku_client_only"] = ([leaf()], intermediate(more=eku_ext(eku_oid.CLIENT_AUTH)), host, "sig",
                                           partial)
    client_leaf = leaf(eku=[eku_oid.CLIENT_AUTH])
    cases["leaf_anchor_eku_client_only"] = ([client_leaf], client_leaf, host, "sig", partial)
    for case, key in (("anchor_rsa1024", rsa.generate_private_key(65537, 1024)),
                      ("anchor_ec_p192", ec.generate_private_key(ec.SECP192R1())),
                      ("anchor_ec_p224", ec.generate_private_key(ec.SECP224R1()))):
        cases[case] = ([leaf(), intermediate(signer=key)], root_with(key=key), host, "sig")
    # Name constraints compared as openssl compares them: as written, a
    # trailing dot a character like any other.
    for case, permitted, excluded in (("nc_dns_permitted_root_dot", ".", None),
                                      ("nc_dns_permitted_trailing_dot", "test.", None),
                                      ("nc_dns_permitted_own_trailing_dot", host + ".", None),
                                      ("nc_dns_excluded_trailing_dot", None, host + "."),
                                      ("nc_dns_permitted_leading_dot_parent", ".test", None),
                                      ("nc_dns_permitted_leading_dot_self", "." + host, None),
                                      ("nc_dns_permitted_suffix_not_label", "rver.test", None)):
        cases[case] = ([leaf(), constrained(nc(permitted=permitted and [x509.DNSName(permitted)],
                                               excluded=excluded and [x509.DNSName(excluded)]))], root, host, "sig")
    # Names compared in their canonical form (RFC 5280 7.1, as openssl's
    # X509_NAME_cmp): an intermediate that names the root in another string
    # type, case or spacing than the root's own subject is still issued by
    # it; a directory-name constraint holds whatever the spelling of the
    # name it meets, and a multi-valued RDN is a set.
    ptype = x509.name._ASN1Type.PrintableString

    def cn(text, type_=None):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text, **({"_type": type_} if type_ else {}))])

    for case, spelled in (("issuer_printable_anchor_utf8", cn("Server Root", ptype)),
                          ("issuer_case_differs", cn("SERVER root")),
                          ("issuer_blanks_differ", cn("  Server \t  Root ")),
                          ("issuer_other_name", cn("Server Roots"))):
        cases[case] = ([leaf(), intermediate(issuer=spelled)], root, host, "sig")

    def org_and_host(org, type_=None):
        return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, org, **({"_type": type_} if type_ else {})),
                          x509.NameAttribute(NameOID.COMMON_NAME, host)])

    evil = nc(excluded=[x509.DirectoryName(x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "EVIL")]))])
    for case, subject in (("nc_dir_excluded_lower", org_and_host("evil")),
                          ("nc_dir_excluded_printable", org_and_host("Evil", ptype)),
                          ("nc_dir_excluded_blanks", org_and_host("  EVIL ")),
                          ("nc_dir_excluded_other", org_and_host("EVIL CORP"))):
        cases[case] = ([leaf(subject=subject), constrained(evil)], root, host, "sig")
    o, ou, cn_oid = NameOID.ORGANIZATION_NAME.dotted_string, NameOID.ORGANIZATIONAL_UNIT_NAME.dotted_string, \
        NameOID.COMMON_NAME.dotted_string
    good_sales = nc(permitted=[x509.DirectoryName(x509.Name([x509.RelativeDistinguishedName([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Good"),
        x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "Sales")])]))])
    for case, rdn in (("nc_dir_permitted_set_repeated", [(o, 0x0C, b"Good"), (o, 0x0C, b"Good")]),
                      ("nc_dir_permitted_set_reordered", [(ou, 0x13, b"sales"), (o, 0x0C, b"GOOD")]),
                      ("nc_dir_permitted_set_smaller", [(o, 0x0C, b"Good")])):
        subject = name_der([rdn, [(cn_oid, 0x0C, host.encode())]])
        cases[case] = ([with_names(leaf(), int_key, {TBS_SUBJECT: subject}), constrained(good_sales)], root, host,
                       "sig")

    # Names read as openssl reads them, or refused: a constructed string is
    # its chunks joined (under any constraint, in the subject, a
    # subjectAltName directoryName, an e-mail address, a CA's subject, the
    # anchor's), an empty RDN is dropped, a universal tag no string type
    # has keeps its tag, a UniversalString is UCS-4BE; a value openssl
    # does not load (another string type, broken bytes, another class,
    # chunks nested too deep) fails every constraint of its form. An
    # SmtpUTF8Mailbox is compared with rfc822Name constraints, a URI
    # without a host fails every URI constraint (error 53), and the unused
    # bits of a Netscape certificate type are no bits.
    email_oid = "1.2.840.113549.1.9.1"
    cn_host = (cn_oid, 0x0C, host.encode())

    def with_subject(rdns, c=None, **kw):
        return with_names(c or leaf(**kw), int_key, {TBS_SUBJECT: name_der(rdns)})

    def evil_as(value_element):
        return [[(o, None, value_element)], [cn_host]]

    unloadable = []  # cases openssl cannot load (no TLS server presents them)
    for case, element in (("utf8", chunks(0x0C, b"EV", b"IL")),
                          ("one_chunk", chunks(0x0C, b"EVIL")),
                          ("printable", chunks(0x13, b"Ev", b"il")),
                          ("teletex", chunks(0x14, b"E", b"VIL")),
                          ("ia5", chunks(0x16, b"ev", b"il")),
                          ("bmp", chunks(0x1E, "EV".encode("utf-16-be"), "IL".encode("utf-16-be"))),
                          ("nested_indefinite", chunks(0x0C, b"E", Raw(chunks(0x0C, b"V", b"I", indefinite=True)),
                                                       b"L")),
                          # five levels of chunks below the string, as deep as openssl reads
                          # five levels of chunks below the string, as deep as openssl reads
                          ("nested_5", nested(0x0C, 5, b"EVIL")),
                          ):
        cases["nc_dir_excluded_constructed_" + case] = ([with_subject(evil_as(element)), constrained(evil)], root,
                                                        host, "sig")
    # Beyond: six levels (openssl cannot load it), refused here unread.
    cases["nc_dir_excluded_constructed_nested_6"] = ([with_subject(evil_as(nested(0x0C, 6, b"EVIL"))),
                                                      constrained(evil)], root, host, "sig")
    unloadable.append("nc_dir_excluded_constructed_nested_6")
    # A subjectAltName directoryName (under a placeholder identifier,
    # renamed: cryptography writes no such value itself).
    def san_leaf(*general_names):
        value = der_tlv(0x30, der_tlv(0x82, host.encode()) + b"".join(general_names))
        return with_oid_renamed(leaf(sans=(), more=[(x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.17"),
                                                                                 value), False)]),
                                int_key, [("1.2.3.17", "2.5.29.17")])
    cases["nc_dir_excluded_san_constructed"] = ([san_leaf(der_tlv(0xA4, name_der([[(o, None, chunks(0x0C, b"EV",
                                                                                                     b"IL"))]]))),
                                                 constrained(evil)], root, host, "sig")
    cases["nc_dir_excluded_san_empty_rdn"] = ([san_leaf(der_tlv(0xA4, name_der([[], [(o, 0x0C, b"EVIL")]]))),
                                               constrained(evil)], root, host, "sig")
    no_evil_mail = nc(excluded=[x509.RFC822Name("evil.com")])
    cases["nc_email_excluded_constructed"] = ([with_subject([[(email_oid, None, chunks(0x16, b"x@ev", b"il.com"))],
                                                             [cn_host]]), constrained(no_evil_mail)], root, host,
                                              "sig")
    good = nc(permitted=[x509.DirectoryName(x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Good")]))])
    cases["nc_dir_permitted_constructed"] = ([with_subject([[(o, None, chunks(0x13, b"Go", b"od"))], [cn_host]]),
                                              constrained(good)], root, host, "sig")
    # The issuer a leaf names, the anchor's own subject, in chunks.
    int_chunks = name_der([[(cn_oid, None, chunks(0x0C, b"Server ", b"Intermediate"))]])
    cases["issuer_constructed"] = ([with_names(leaf(), int_key, {TBS_ISSUER: int_chunks}), good_int], root, host,
                                   "sig")
    root_chunks = name_der([[(cn_oid, None, chunks(0x0C, b"Server", b" Root"))]])
    cases["anchor_subject_constructed"] = ([leaf(), good_int], with_names(root, root_key, {
        TBS_ISSUER: root_chunks, TBS_SUBJECT: root_chunks}), host, "sig")
    # A universal tag no string type has keeps it (openssl loads it): it is
    # no O=Good.
    for case, tag in (("object_descriptor", 0x07), ("real", 0x09), ("relative_oid", 0x0D)):
        cases["nc_dir_permitted_tag_" + case] = ([with_subject([[(o, tag, b"Good")], [cn_host]]),
                                                  constrained(good)], root, host, "sig")
    # What openssl cannot load: refused under the constraint, permitted or
    # excluded.
    cases["nc_dir_permitted_tag_context"] = ([with_subject([[(o, 0x80, b"Good")], [cn_host]]), constrained(good)],
                                             root, host, "sig")
    unloadable.append("nc_dir_permitted_tag_context")
    for case, tag, value in (("general", 0x1B, b"EVIL"), ("graphic", 0x19, b"EVIL"), ("videotex", 0x15, b"EVIL"),
                             ("octet", 0x04, b"EVIL"), ("visible", 0x1A, b"EVIL"),
                             ("utf8_overlong", 0x0C, b"EV\xc1\x89L"), ("bmp_odd", 0x1E, b"\0E\0V\0I\0")):
        cases["nc_dir_excluded_" + case] = ([with_subject([[(o, tag, value)], [cn_host]]), constrained(evil)], root,
                                            host, "sig")
        unloadable.append("nc_dir_excluded_" + case)
    # Empty RDNs dropped: in the subject, in a CA's subject (the excluded
    # name's CA issuing on), in the issuer a leaf names.
    cases["nc_dir_excluded_empty_rdn"] = ([with_subject([[], [(o, 0x0C, b"EVIL")], [cn_host]]), constrained(evil)],
                                          root, host, "sig")
    sub_key = rsa.generate_private_key(65537, 2048) if rsa_keys else ec.generate_private_key(ec.SECP256R1())
    evil_name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "EVIL")])
    sub_ca = with_names(build(evil_name, int_name, sub_key.public_key(), int_key, exts=ca_exts(sub_key)), int_key,
                        {TBS_SUBJECT: name_der([[], [(o, 0x0C, b"EVIL")]])})
    cases["nc_dir_excluded_int_empty_rdn"] = ([leaf(signer=sub_key, issuer=evil_name), sub_ca, constrained(evil)],
                                              root, host, "sig")
    int_empty = name_der([[], [(cn_oid, 0x0C, b"Server Intermediate")], []])
    cases["issuer_empty_rdn"] = ([with_names(leaf(), int_key, {TBS_ISSUER: int_empty}), good_int], root, host, "sig")
    # SmtpUTF8Mailbox against rfc822Name constraints; URIs without a host.
    def mailbox_leaf(mailbox):
        value = x509.OtherName(x509.ObjectIdentifier("1.3.6.1.5.5.7.8.9"), der_tlv(0x0C, mailbox.encode()))
        return leaf(sans=(), more=[(x509.SubjectAlternativeName([x509.DNSName(host), value]), False)])
    good_mail = nc(permitted=[x509.RFC822Name("good.com")])
    for case, mailbox, c in (("nc_email_excluded_smtputf8", "x@evil.com", no_evil_mail),
                             ("nc_email_excluded_smtputf8_unicode", "\u00fc@Evil.com", no_evil_mail),
                             ("nc_email_permitted_smtputf8_outside", "x@evil.com", good_mail),
                             ("nc_email_permitted_smtputf8_unicode_outside", "\u00fc@evil.com", good_mail),
                             ("nc_email_permitted_smtputf8_inside", "\u00fc@good.com", good_mail)):
        cases[case] = ([mailbox_leaf(mailbox), constrained(c)], root, host, "sig")
    # A base of that other name's type is no rfc822Name base (openssl
    # compares the mailbox with none of the kind): an SmtpUTF8Mailbox and
    # an e-mail address under it pass.
    smtp_base = x509.OtherName(x509.ObjectIdentifier("1.3.6.1.5.5.7.8.9"), der_tlv(0x0C, b"evil.com"))
    cases["nc_email_smtputf8_othername_base"] = ([mailbox_leaf("x@evil.com"),
                                                  constrained(nc(excluded=[smtp_base]))], root, host, "sig")
    for case, u in (("nc_uri_excluded_no_host_mailto", "mailto:x@evil.com"), ("nc_uri_excluded_no_host_file",
                                                                             "file:///")):
        cases[case] = ([uri_leaf(u), constrained(nc(excluded=[uri("evil.com")]))], root, host, "sig")
    # Under any constraints: a subject e-mail address that is no IA5String
    # (error 53), a common name of no string type where it would be read
    # as a host name (no DNS names).
    cases["nc_email_subject_utf8"] = ([with_subject([[(email_oid, 0x0C, b"x@good.com")], [cn_host]]),
                                       constrained(evil)], root, host, "sig")
    cases["nc_cn_not_string"] = ([with_subject([[(cn_oid, 0x09, host.encode())]], sans=()),
                                  constrained(evil)], root, host, "sig")
    cases["ns_type_unused_bits"] = ([leaf(more=[(x509.UnrecognizedExtension(x509.ObjectIdentifier(
        "2.16.840.1.113730.1.1"), bytes.fromhex("03020740")), False)]), good_int], root, host, "sig")
    # A common name (no subjectAltName) in UCS-4BE is the host; one in
    # UTF-16LE (openssl cannot load it) is not; in chunks under a DNS
    # constraint, it is judged.
    cases["cn_universal_host"] = ([leaf(sans=(), subject=x509.Name([x509.NameAttribute(
        NameOID.COMMON_NAME, host, _type=x509.name._ASN1Type.UniversalString)]))], root, host, "sig")
    cases["cn_universal_host"][0].append(good_int)
    cases["cn_universal_utf16le"] = ([with_subject([[(cn_oid, 0x1C, host.encode("utf-16-le"))]], sans=()),
                                      good_int], root, host, "sig")
    unloadable.append("cn_universal_utf16le")
    cases["nc_cn_constructed_outside"] = ([with_subject([[(cn_oid, None, chunks(0x0C, host[:3].encode(),
                                                                                 host[3:].encode()))]], sans=()),
                                           constrained(nc(permitted=[x509.DNSName("allowed.test")]))], root, host,
                                          "sig")

    # Name constraints given as written here (forms cryptography will not
    # write: a base that is no address, a local part with a NUL, ...).
    def subtrees(tag, bases):
        return der_tlv(tag, b"".join(der_tlv(0x30, b) for b in bases)) if bases else b""

    def constrained_raw(permitted=(), excluded=()):
        value = der_tlv(0x30, subtrees(0xA0, permitted) + subtrees(0xA1, excluded))
        return with_oid_renamed(intermediate(more=[(x509.UnrecognizedExtension(
            x509.ObjectIdentifier("1.2.3.30"), value), True)]), root_key, [("1.2.3.30", "2.5.29.30")])

    mail, dns_name, address, directory = (lambda v: der_tlv(0x81, v)), (lambda v: der_tlv(0x82, v)), \
        (lambda v: der_tlv(0x87, v)), (lambda rdns: der_tlv(0xA4, name_der(rdns)))
    no_evil_dns, only_good_dns = nc(excluded=[x509.DNSName("evil.com")]), nc(permitted=[x509.DNSName("good.com")])
    # A common name with a NUL, judged by DNS constraints as openssl reads
    # it: NULs at the end dropped, one inside invalid under any constraint
    # (the host met by an address, or by a first common name).
    loopback_leaf = dict(sans=(), ips=("127.0.0.1",))
    for case, value, c, kw in (
            ("nc_cn_nul_trailing_utf8", der_tlv(0x0C, b"www.evil.com\0"), no_evil_dns, loopback_leaf),
            ("nc_cn_nul_trailing_bmp", der_tlv(0x1E, "www.evil.com\0".encode("utf-16-be")), only_good_dns,
             loopback_leaf),
            ("nc_cn_nul_inside", der_tlv(0x0C, b"www.good.com\0x"), only_good_dns, loopback_leaf),
            ("nc_cn_nul_only", der_tlv(0x0C, b"\0"), no_evil_dns, loopback_leaf)):
        cases[case] = ([with_subject([[(cn_oid, None, value)]], **kw), constrained(c)], root, "127.0.0.1", "sig")
    for case, value in (("nc_cn_nul_trailing_after_host", b"www.evil.com\0\0"),
                        # no host name to openssl (cn2dnsid): not judged
                        ("nc_cn_star_after_host", b"*.evil.com"), ("nc_cn_hyphen_label_after_host", b"a-.evil.com")):
        cases[case] = ([with_subject([[cn_host], [(cn_oid, 0x0C, value)]], sans=()), constrained(no_evil_dns)],
                       root, host, "sig")
    # E-mail constraints as RFC 5280 4.2.1.10 reads a base ("@host" every
    # mailbox at the host, a local part compared with case) and as openssl
    # compares: an address without '@', or a NUL in a local part compared,
    # is invalid.
    for case, names, permitted, excluded in (
            ("nc_email_excluded_at_host", [b"x@evil.com"], (), [b"@evil.com"]),
            ("nc_email_excluded_at_host_other", [b"x@good.com"], (), [b"@evil.com"]),
            ("nc_email_permitted_at_host", [b"x@Good.com"], [b"@good.com"], ()),
            ("nc_email_permitted_local_case", [b"admin@good.com"], [b"Admin@good.com"], ()),
            ("nc_email_permitted_local_same", [b"Admin@GOOD.com"], [b"Admin@good.com"], ()),
            ("nc_email_excluded_local_case", [b"admin@evil.com"], (), [b"Admin@evil.com"]),
            ("nc_email_excluded_no_at", [b"xevil.com"], (), [b"evil.com"]),
            ("nc_email_excluded_nul_local", [b"\0@evil.com"], (), [b"x@evil.com"]),
            ("nc_email_permitted_nul_local_after_match", [b"\0@good.com"], [b"good.com", b"x@good.com"], ()),
            ("nc_email_permitted_nul_local_before_match", [b"\0@good.com"], [b"x@good.com", b"good.com"], ()),
            ("nc_email_excluded_dot_host_itself", [b"x@evil.com"], (), [b".evil.com"])):
        cases[case] = ([san_leaf(*[mail(n) for n in names]), constrained_raw([mail(b) for b in permitted],
                                                                              [mail(b) for b in excluded])],
                       root, host, "sig")
    cases["nc_email_subject_no_at"] = ([with_subject([[(email_oid, 0x16, b"evil.com")], [cn_host]]),
                                        constrained_raw(excluded=[mail(b"evil.com")])], root, host, "sig")
    # IP names and bases of other lengths than an address's (4, 16) and a
    # network's (8, 32) are invalid; an address and a network of the other
    # family do not meet.
    ten = bytes([10, 0, 0, 0, 255, 0, 0, 0])
    for case, names, base in (("nc_ip_name_5_bytes", [bytes(5)], ten), ("nc_ip_name_0_bytes", [b""], ten),
                              ("nc_ip_base_9_bytes", [bytes([10, 1, 2, 3])], bytes(9)),
                              ("nc_ip_base_4_bytes", [bytes([10, 1, 2, 3])], bytes(4)),
                              ("nc_ip_base_other_family", [bytes([10, 1, 2, 3])], bytes(32))):
        cases[case] = ([san_leaf(*[address(n) for n in names]), constrained_raw(excluded=[address(base)])], root,
                       host, "sig")
    # Directory names holding a BIT STRING or a SEQUENCE, compared as
    # openssl's canonical name holds them: the count of unused bits kept and
    # those bits cleared; a SEQUENCE's own header in its length form.
    bits = lambda v: [[(o, None, v)]]
    for case, value, permitted, excluded in (
            ("nc_dir_excluded_bit_unused_bits", b"\x03\x02\x01\xff", (), b"\x03\x02\x01\xfe"),
            ("nc_dir_excluded_bit_in_chunks", b"\x23\x04\x03\x02\x01\xff", (), b"\x03\x02\x01\xfe"),
            ("nc_dir_permitted_bit_count_differs", b"\x03\x02\x01\xfe", b"\x03\x02\x00\xfe", ()),
            ("nc_dir_excluded_seq_same", b"\x30\x03\x02\x01\x05", (), b"\x30\x03\x02\x01\x05"),
            ("nc_dir_excluded_seq_long_form", b"\x30\x81\x03\x02\x01\x05", (), b"\x30\x03\x02\x01\x05"),
            ("nc_dir_permitted_seq_long_form", b"\x30\x81\x03\x02\x01\x05", b"\x30\x03\x02\x01\x05", ())):
        cases[case] = ([with_subject(bits(value) + [[cn_host]]),
                        constrained_raw(permitted and [directory(bits(permitted))],
                                        excluded and [directory(bits(excluded))])], root, host, "sig")
    # Host names matched as openssl matches them (no subjectAltName): the
    # common names in order, an empty one passed over, one that cannot be
    # read as characters ending the match.
    for case, value in (("cn_object_descriptor_then_host", b"\x07\x01x"), ("cn_bit_string_then_host",
                                                                           b"\x03\x02\x00x"),
                        ("cn_sequence_then_host", b"\x30\x00"), ("cn_empty_object_descriptor_then_host", b"\x07\x00"),
                        ("cn_empty_bit_string_then_host", b"\x03\x01\x00")):
        cases[case] = ([with_subject([[(cn_oid, None, value)], [cn_host]], sans=()), good_int], root, host, "sig")
    # An empty subject beside a critical subjectAltName (RFC 5280 4.1.2.6):
    # judged as any other, under a CA's constraint, one further up, a
    # client-only purpose, and past a first path that fails to a second.
    def empty_leaf(signer=int_key, issuer=int_name, **kw):
        c = leaf(signer=signer, issuer=issuer, sans=(), more=[(x509.SubjectAlternativeName([x509.DNSName(host)]),
                                                               True)], **kw)
        return with_names(c, signer, {TBS_SUBJECT: name_der([])})
    no_host = nc(excluded=[x509.DNSName(host)])
    sub_name = name("Server Sub CA")
    sub_of_int = build(sub_name, int_name, sub_key.public_key(), int_key, exts=ca_exts(sub_key))
    cases["empty_subject"] = ([empty_leaf(), good_int], root, host, "sig")
    cases["empty_subject_nc_excluded"] = ([empty_leaf(), constrained(no_host)], root, host, "sig")
    cases["empty_subject_nc_above_sub_ca"] = ([empty_leaf(sub_key, sub_name), sub_of_int, constrained(no_host)],
                                              root, host, "sig")
    cases["empty_subject_eku_client"] = ([empty_leaf(eku=[eku_oid.CLIENT_AUTH]), good_int], root, host, "sig")
    cases["empty_subject_second_path"] = ([empty_leaf(), constrained(no_host), good_int], root, host, "sig")

    # Names in other length forms than DER's (a long form longer than
    # needed, an indefinite length), which the certificate reader and
    # openssl take: in the issuer of a server certificate the root issued,
    # and in the subject (and issuer) of the root in the trust file.
    for form in ("long", "indefinite"):
        root_form = name_der(name_rdns(root_name), form)
        cases["ber_leaf_issuer_" + form] = ([with_names(leaf(signer=root_key, issuer=root_name), root_key,
                                                        {TBS_ISSUER: root_form})], root, host, "sig")
        cases["ber_anchor_subject_" + form] = ([leaf(signer=root_key, issuer=root_name)], with_names(
            root, root_key, {TBS_ISSUER: root_form, TBS_SUBJECT: root_form}), host, "sig")

    # An extension carried twice (RFC 5280 4.2; openssl refuses the
    # certificate): a second subjectAltName with another name, a second
    # extendedKeyUsage with another purpose. (Not in the table of TLS
    # servers: OpenSSL will not present such a certificate.)
    second_san = der_tlv(0x30, der_tlv(0x82, b"other.test"))
    client_auth = der_tlv(0x30, der_tlv(0x06, bytes([0x2B, 6, 1, 5, 5, 7, 3, 2])))
    cases["leaf_san_twice"] = ([with_oid_renamed(leaf(more=[(x509.UnrecognizedExtension(
        x509.ObjectIdentifier("1.2.3.17"), second_san), False)]), int_key, [("1.2.3.17", "2.5.29.17")]), good_int],
                               root, host, "sig")
    # The same rebuilt without a repeat (the second copy under an unknown
    # identifier, not critical): the bytes built here verify.
    cases["leaf_rebuilt_once"] = ([with_oid_renamed(leaf(more=[(x509.UnrecognizedExtension(
        x509.ObjectIdentifier("1.2.3.17"), second_san), False)]), int_key, [("1.2.3.17", "1.2.3.18")]), good_int],
                                  root, host, "sig")
    cases["leaf_eku_twice"] = ([with_oid_renamed(leaf(eku=[eku_oid.SERVER_AUTH], more=[(x509.UnrecognizedExtension(
        x509.ObjectIdentifier("1.2.3.37"), client_auth), False)]), int_key, [("1.2.3.37", "2.5.29.37")]), good_int],
                               root, host, "sig")
    cases["int_eku_twice"] = ([leaf(), with_oid_renamed(intermediate(more=eku_ext(eku_oid.SERVER_AUTH) + [(
        x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.37"), client_auth), False)]), root_key,
        [("1.2.3.37", "2.5.29.37")])], root, host, "sig")

    if rsa_keys:
        for case in ["leaf_san_twice", "leaf_eku_twice", "int_eku_twice"] + unloadable:
            del cases[case]
        # Name constraints on names a login reaches on this machine: the DNS
        # name localhost and the address 127.0.0.1.
        loopback = [x509.IPAddress(ipaddress.ip_network("127.0.0.0/8"))]
        cases["nc_dns_inside_localhost"] = ([leaf(), constrained(nc(permitted=[x509.DNSName(host)]))],
                                            root, host, "sig")
        cases["nc_dns_excluded_localhost"] = ([leaf(), constrained(nc(excluded=[x509.DNSName(host)]))],
                                              root, host, "sig")
        cases["nc_ip_inside_loopback"] = ([leaf(sans=(), ips=("127.0.0.1",)), constrained(nc(permitted=loopback))],
                                          root, "127.0.0.1", "sig")

    keys = {"leaf_rsa1024": small_key, "leaf_ec_explicit_p256": ec_key}
    for case, (chain, anchor, hostname, use, *more_args) in sorted(cases.items()):
        files = []
        for i, c in enumerate(chain):
            f = "srv_%s_%d.pem" % (case, i)
            write(os.path.join(d, f), c, pem=True)
            files.append(f)
        if rsa_keys:
            with open(os.path.join(d, "srv_%s_chain.pem" % case), "wb") as o:
                for f in files:
                    o.write(open(os.path.join(d, f), "rb").read())
            key_pem(os.path.join(d, "srv_%s.key" % case), keys.get(case, leaf_key))
        # Each anchor in a file of its own, and all of them in the trust file.
        anchors = anchor if isinstance(anchor, list) else [anchor]
        anchor_files = []
        af = "srv_%s_anchor.pem" % case
        with open(os.path.join(d, af), "wb") as trust:
            for i, a in enumerate(anchors):
                anchor_files.append("srv_%s_trust_%d.pem" % (case, i))
                write(os.path.join(d, anchor_files[-1]), a, pem=True)
                trust.write(a.public_bytes(serialization.Encoding.PEM))
        named = ["-verify_ip" if hostname[:1].isdigit() else "-verify_hostname", hostname]
        args = (["openssl", "verify", "-auth_level", "2", "-purpose", "sslserver"] + named + ["-CAfile", af]
                + (more_args[0] if more_args else []))
        if len(files) > 1:
            with open(os.path.join(d, "srv_%s_untrusted.pem" % case), "wb") as u:
                for f in files[1:]:
                    u.write(open(os.path.join(d, f), "rb").read())
            args += ["-untrusted", "srv_%s_untrusted.pem" % case]
        args.append(files[0])
        r = subprocess.run(args, capture_output=True, cwd=d)
        out("case", case, "pass" if r.returncode == 0 else "fail", ",".join(files), ",".join(anchor_files),
            hostname, use)


def names(d):
    """Certificates whose subjects spell names in every way the canonical
    comparison meets, each written by hand. Record: name, label, file, the
    subject's hash by `openssl x509 -subject_hash` (a digest of openssl's
    canonical encoding of the name: equal exactly when X509_NAME_cmp finds
    the names equal), or "-" where openssl refuses the certificate."""
    key = ec.generate_private_key(ec.SECP256R1())
    base = build(name("Names"), name("Names"), key.public_key(), key)
    o, ou, cn = "2.5.4.10", "2.5.4.11", "2.5.4.3"
    utf8, printable, teletex, ia5, visible, bmp, universal, numeric, general = (
        0x0C, 0x13, 0x14, 0x16, 0x1A, 0x1E, 0x1C, 0x12, 0x1B)
    table = {
        # One attribute in each string type, case and spacing.
        "utf8_EVIL": [[(o, utf8, b"EVIL")]],
        "utf8_evil": [[(o, utf8, b"evil")]],
        "printable_Evil": [[(o, printable, b"Evil")]],
        "teletex_EvIl": [[(o, teletex, b"EvIl")]],
        "ia5_evil": [[(o, ia5, b"evil")]],
        "visible_EVIL": [[(o, visible, b"EVIL")]],
        "bmp_EVIL": [[(o, bmp, "EVIL".encode("utf-16-be"))]],
        "universal_eViL": [[(o, universal, "eViL".encode("utf-32-be"))]],
        "utf8_blanks_around": [[(o, utf8, b" \t EVIL \r\n\x0b\x0c")]],
        "numeric_evil": [[(o, numeric, b"evil")]],
        "general_evil": [[(o, general, b"evil")]],
        "cn_evil": [[(cn, utf8, b"evil")]],
        "utf8_e_vil": [[(o, utf8, b"e vil")]],
        # Inner blanks: a run is one space; a no-break space is no blank.
        "utf8_a_b_c": [[(o, utf8, b"a b c")]],
        "utf8_runs": [[(o, utf8, b"a  \t b\n\nc")]],
        "printable_A_B_C": [[(o, printable, b"A B  C ")]],
        "utf8_nbsp": [[(o, utf8, "a\u00a0b c".encode())]],
        # Characters past ASCII: a one-byte string is Latin-1; only ASCII
        # letters are folded.
        "utf8_e_acute": [[(o, utf8, "caf\u00e9".encode())]],
        "teletex_e_acute": [[(o, teletex, b"CAF\xe9")]],
        "bmp_e_acute": [[(o, bmp, "Caf\u00e9".encode("utf-16-be"))]],
        "utf8_E_acute": [[(o, utf8, "caf\u00c9".encode())]],
        "utf8_empty": [[(o, utf8, b"")]],
        "printable_blanks_only": [[(o, printable, b"   ")]],
        # Several RDNs, in order.
        "two_rdns": [[(o, utf8, b"Good")], [(cn, utf8, b"x")]],
        "two_rdns_spelled": [[(o, printable, b" good")], [(cn, utf8, b"X ")]],
        "two_rdns_reversed": [[(cn, utf8, b"x")], [(o, utf8, b"Good")]],
        # A multi-valued RDN is a set: order and spelling aside, the same
        # attributes as often.
        "set_good_sales": [[(o, utf8, b"Good"), (ou, utf8, b"Sales")]],
        "set_sales_good": [[(ou, printable, b"SALES"), (o, utf8, b"good")]],
        "set_good_good": [[(o, utf8, b"Good"), (o, utf8, b"Good")]],
        "set_good": [[(o, utf8, b"Good")]],
        "set_good_sales_sales": [[(o, utf8, b"Good"), (ou, utf8, b"Sales"), (ou, utf8, b"Sales")]],
        # Other length forms than DER's, which openssl reads too.
        "long_two_rdns": ([[(o, utf8, b"Good")], [(cn, utf8, b"x")]], "long"),
        "indefinite_set_sales_good": ([[(ou, printable, b"SALES"), (o, utf8, b"good")]], "indefinite"),
        # Constructed strings are their chunks joined (in chunks of chunks,
        # indefinite lengths too, five levels deep at most); empty RDNs are
        # dropped; a universal tag no string type has keeps its tag.
        "constructed_utf8_EVIL": [[(o, None, chunks(utf8, b"EV", b"IL"))]],
        "constructed_bmp_evil": [[(o, None, chunks(bmp, "ev".encode("utf-16-be"), "il".encode("utf-16-be")))]],
        "constructed_printable_blanks": [[(o, None, chunks(printable, b" EV", b"IL ", indefinite=True))]],
        "constructed_universal_Evil": [[(o, None, chunks(universal, "Ev".encode("utf-32-be"),
                                                         Raw(chunks(universal, "il".encode("utf-32-be")))))]],
        "constructed_nested_5": [[(o, None, nested(utf8, 5, b"evil"))]],
        "constructed_nested_6": [[(o, None, nested(utf8, 6, b"evil"))]],
        "constructed_chunk_tags_mixed": [[(o, None, chunks(utf8, Raw(der_tlv(0x04, b"EV")), b"IL"))]],
        "empty_rdns_two_rdns": [[], [(o, utf8, b"Good")], [], [(cn, utf8, b"x")], []],
        "empty_rdns_only": [[], []],
        "no_rdns": [],
        "real_Good": [[(o, 0x09, b"Good")]],
        "object_descriptor_Good": [[(o, 0x07, b"Good")]],
        "relative_oid_good": [[(o, 0x0D, b"good")]],
        "context_Good": [[(o, 0x80, b"Good")]],
        # Strings that are not what their type says: openssl will not read
        # them.
        "utf8_broken": [[(o, utf8, b"ev\xffil")]],
        "utf8_overlong": [[(o, utf8, b"\xc1\x81")]],
        "bmp_odd": [[(o, bmp, b"\x00e\x00")]],
        "bmp_surrogate": [[(o, bmp, b"\xd8\x00")]],
    }
    # BIT STRING and SEQUENCE values as openssl's canonical name holds them
    # (the count of unused bits kept, those bits cleared; a SEQUENCE's own
    # header in its length form), and empty values in a long form (which
    # openssl cannot load).
    table.update({
        "bit_1_fe": [[(o, 0x03, b"\x01\xfe")]],
        "bit_1_ff": [[(o, 0x03, b"\x01\xff")]],
        "bit_0_fe": [[(o, 0x03, b"\x00\xfe")]],
        "bit_chunks_1_ff": [[(o, None, chunks(0x03, b"\x01\xff"))]],
        "bit_no_octet_5": [[(o, 0x03, b"\x05")]],
        "bit_no_octet_0": [[(o, 0x03, b"\x00")]],
        "bit_count_8": [[(o, 0x03, b"\x08\xff")]],
        "seq_der": [[(o, None, b"\x30\x03\x02\x01\x05")]],
        "seq_long": [[(o, None, b"\x30\x81\x03\x02\x01\x05")]],
        "seq_indefinite": [[(o, None, b"\x30\x80\x02\x01\x05\x00\x00")]],
        "utf8_empty_long": [[(o, None, b"\x0c\x81\x00")]],
    })
    # Random spellings from a small space (so that many are equal): BIT
    # STRINGs of counts 0 to 8 over a few octets, primitive or in chunks of
    # BIT STRING or OCTET STRING tags; SEQUENCEs of a few contents; strings;
    # each in DER, long or (constructed) indefinite length forms.
    rnd = random.Random(int(os.environ.get("JVO_NAMES_SEED", "142")))

    def spelled(tag, content):
        constructed = tag & 0x20
        return tlv_as(tag, content, rnd.choice(("der", "long", "indefinite") if constructed else ("der", "long")))

    def random_value():
        kind = rnd.randrange(3)
        if kind == 0:
            body = bytes([rnd.choice((0, 0, 1, 3, 7, 8))]) + rnd.choice((b"", b"\xfe", b"\xff", b"\xf0", b"\xab\xfe",
                                                                        b"\xab\xff"))
            if rnd.random() < 0.1:
                body = b""
            if rnd.random() < 0.6 or not body:
                return spelled(0x03, body)
            cut = rnd.randrange(1, len(body) + 1)
            parts = [body[:cut], body[cut:]] if cut < len(body) else [body]
            return spelled(0x23, b"".join(spelled(rnd.choice((0x03, 0x04)), p) for p in parts))
        if kind == 1:
            inner = rnd.choice((b"", b"\x02\x01\x05", b"\x05\x00", b"\x02\x01\x05\x05\x00"))
            if rnd.random() < 0.2:
                inner = tlv_as(0x30, inner, "indefinite")
            return spelled(0x30, inner)
        text = rnd.choice((b"", b"ab", b"AB", b" ab"))
        return spelled(rnd.choice((0x0C, 0x13)), text)

    for i in range(int(os.environ.get("JVO_NAMES_RANDOM", "600"))):
        rdns = [[(o, None, random_value())]]
        if rnd.random() < 0.3:
            rdns.append([(cn, 0x0C, b"x")])
        table["random_%03d" % i] = rdns
    # The hashes from one openssl process: `openssl rehash` links each
    # certificate it loads under its subject hash (what `x509
    # -subject_hash` prints) and passes over those it cannot load.
    hashed = os.path.join(d, "hashed")
    os.makedirs(hashed, exist_ok=True)
    for label in sorted(table):
        rdns, form = table[label] if isinstance(table[label], tuple) else (table[label], "der")
        cert = with_names(base, key, {TBS_SUBJECT: name_der(rdns, form)})
        write(os.path.join(d, "name_%s.pem" % label), cert, pem=True)
        write(os.path.join(hashed, "name_%s.pem" % label), cert, pem=True)
    subprocess.run(["openssl", "rehash", hashed], capture_output=True, check=False)
    hashes_of = {}
    for link in os.listdir(hashed):
        if os.path.islink(os.path.join(hashed, link)):
            hashes_of[os.readlink(os.path.join(hashed, link))] = link.split(".")[0]
    for label in sorted(table):
        f = "name_%s.pem" % label
        out("name", label, f, hashes_of.get(f, "-"))


def random_constraints(d):
    """Random chains (root, a sub-CA with name constraints or none, a leaf)
    over the name forms whose reading openssl's nc_email, nc_ip and
    cn2dnsid decide, and the common names a host match meets: mailboxes
    and e-mail bases with and without '@', local parts of either case or
    with a NUL, IP names and bases of every length, common names of every
    type with NULs, '*' and stray dots. Each judged by `openssl verify
    -auth_level 2 -purpose sslserver -verify_hostname` (or -verify_ip).
    Record: case, label, pass|fail, received files, anchor file, host, sig.
    JVO_CONSTRAINTS_SEED and JVO_CONSTRAINTS_RANDOM choose others."""
    rnd = random.Random(int(os.environ.get("JVO_CONSTRAINTS_SEED", "142")))
    count = int(os.environ.get("JVO_CONSTRAINTS_RANDOM", "200"))
    root_key, int_key, leaf_key = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
    root_name, int_name = name("Random Root"), name("Random Intermediate")

    def ca_exts(k, more=()):
        return [(x509.BasicConstraints(ca=True, path_length=None), True),
                (ku(key_cert_sign=True, crl_sign=True), True), (ski(k.public_key()), False)] + list(more)
    root = build(root_name, root_name, root_key.public_key(), root_key, exts=ca_exts(root_key))
    write(os.path.join(d, "rnd_anchor.pem"), root, pem=True)
    plain_int = build(int_name, root_name, int_key.public_key(), root_key, exts=ca_exts(int_key))

    def constrained(permitted, excluded):
        body = b"".join(der_tlv(tag, b"".join(der_tlv(0x30, g) for g in bases))
                        for tag, bases in ((0xA0, permitted), (0xA1, excluded)) if bases)
        c = build(int_name, root_name, int_key.public_key(), root_key, exts=ca_exts(int_key, [(
            x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.30"), der_tlv(0x30, body)), True)]))
        return with_oid_renamed(c, root_key, [("1.2.3.30", "2.5.29.30")])

    def leaf(rdns, sans):
        exts = [(ku(digital_signature=True), True)]
        if sans:
            exts.append((x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.17"), der_tlv(0x30, b"".join(sans))),
                         False))
        c = build(name("placeholder"), int_name, leaf_key.public_key(), int_key, exts=exts)
        if sans:
            c = with_oid_renamed(c, int_key, [("1.2.3.17", "2.5.29.17")])
        return with_names(c, int_key, {TBS_SUBJECT: name_der(rdns)})

    mail, dns, ip = (lambda v: der_tlv(0x81, v)), (lambda v: der_tlv(0x82, v)), (lambda v: der_tlv(0x87, v))
    local_parts = [b"x", b"X", b"admin", b"Admin", b"\0", b"", b"a@b"]
    hosts = [b"evil.com", b"EVIL.com", b"a.evil.com", b"good.com", b"", b".evil.com", b"evil.com\0"]
    addresses = [bytes([10, 1, 2, 3]), bytes(16), bytes(5), b"", bytes([127, 0, 0, 1])]
    networks = [bytes([10, 0, 0, 0, 255, 0, 0, 0]), bytes([127, 0, 0, 0, 255, 0, 0, 0]), bytes(32), bytes(9), bytes(4)]
    texts = [b"localhost", b"www.evil.com", b"www.evil.com\0", b"www\0.evil.com", b"\0", b"", b"*.evil.com",
             b"a-.evil.com", b"a_b.evil.com", b"LOCALHOST", b"x.good.com", b"localhost\0", b"-a.evil.com",
             b"a..evil.com", b"evil.com."]

    def mailbox():
        if rnd.random() < 0.1:
            return rnd.choice(hosts)
        return rnd.choice(local_parts) + b"@" + rnd.choice(hosts)

    def mail_base():
        r = rnd.random()
        return rnd.choice(hosts) if r < 0.3 else (b"" if r < 0.5 else rnd.choice(local_parts)) + b"@" + \
            rnd.choice(hosts)

    def common_name():
        t, k = rnd.choice(texts), rnd.choice((0, 1, 2, 3, 4, 4, 5, 5, 5))
        return [der_tlv(0x1E, t.decode().encode("utf-16-be")), der_tlv(0x07, t), der_tlv(0x03, b"\0" + t),
                der_tlv(0x30, der_tlv(0x0C, t) if t else b""), der_tlv(0x13, t.translate(None, b"\0*_")),
                der_tlv(0x0C, t)][k]

    some = lambda make, most: [make() for _ in range(rnd.randrange(0, most + 1))]
    jobs = []
    for i in range(count):
        label = "rnd_%03d" % i
        rdns = [[("2.5.4.3", None, common_name())] for _ in range(rnd.randrange(1, 4))]
        if rnd.random() < 0.3:
            rdns.insert(0, [("1.2.840.113549.1.9.1", 0x16, mailbox())])
        sans = some(lambda: mail(mailbox()), 2) + some(lambda: ip(rnd.choice(addresses)), 1)
        host = "127.0.0.1" if rnd.random() < 0.3 else "localhost"
        if rnd.random() < 0.7:  # the host among them, most often
            sans.insert(rnd.randrange(len(sans) + 1), dns(b"localhost") if host == "localhost" else
                        ip(bytes([127, 0, 0, 1])))
        bases = lambda: some(lambda: mail(mail_base()), 2) + some(lambda: ip(rnd.choice(networks)), 1) + \
            some(lambda: dns(rnd.choice((b"evil.com", b"good.com", b"localhost", b".evil.com"))), 1)
        permitted, excluded = bases(), bases()
        ca = plain_int if rnd.random() < 0.15 or not (permitted or excluded) else constrained(permitted, excluded)
        files = ["%s_0.pem" % label, "%s_1.pem" % label]
        write(os.path.join(d, files[0]), leaf(rdns, sans), pem=True)
        write(os.path.join(d, files[1]), ca, pem=True)
        jobs.append((label, files, host))

    def judge(job):
        label, files, host = job
        r = subprocess.run(["openssl", "verify", "-auth_level", "2", "-purpose", "sslserver",
                            "-verify_ip" if host[0].isdigit() else "-verify_hostname", host, "-CAfile",
                            "rnd_anchor.pem", "-untrusted", files[1], files[0]], capture_output=True, cwd=d)
        return "pass" if r.returncode == 0 else "fail"
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for (label, files, host), verdict in zip(jobs, pool.map(judge, jobs)):
            out("case", label, verdict, ",".join(files), "rnd_anchor.pem", host, "sig")


if __name__ == "__main__":
    {"certs": certs, "crl": crl, "chains": chains, "hosts": hosts, "server": server, "names": names,
     "random-constraints": random_constraints,
     "server-rsa": lambda d: server(d, rsa_keys=True)}[sys.argv[1]](sys.argv[2])
