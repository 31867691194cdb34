#!/bin/sh
# Makes the keys, certificates and revocation lists that the ASN.1 codec is
# checked with, using the openssl command line only. Usage:
#   make_asn1_vectors.sh <output folder>
# Every file is DER. The peer tests run this into a scratch folder; the seed
# corpus of the ASN.1 fuzz target holds one run of it.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
q() { "$@" >/dev/null 2>&1; }

# RSA: PKCS#1 private and public, SPKI, PKCS#8 plain and encrypted (PBES2
# with PBKDF2 and HMAC-SHA1, the parameters without a PRF field).
q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem
q openssl rsa -in rsa.pem -traditional -outform DER -out rsa_pkcs1.der
q openssl rsa -in rsa.pem -RSAPublicKey_out -outform DER -out rsa_pub_pkcs1.der
q openssl pkey -in rsa.pem -pubout -outform DER -out rsa_spki.der
q openssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out rsa_pkcs8.der
q openssl pkcs8 -topk8 -in rsa.pem -v2 aes-256-cbc -v2prf hmacWithSHA1 -passout pass:secret -outform DER -out rsa_pkcs8_enc.der

# EC: SEC 1 with a named curve and with explicit parameters (prime and binary
# field), SPKI, PKCS#8.
q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
q openssl ec -in ec.pem -outform DER -out ec_sec1.der
q openssl ec -in ec.pem -param_enc explicit -outform DER -out ec_sec1_explicit.der
q openssl pkey -in ec.pem -pubout -outform DER -out ec_spki.der
q openssl pkcs8 -topk8 -nocrypt -in ec.pem -outform DER -out ec_pkcs8.der
q openssl ecparam -name prime256v1 -param_enc explicit -outform DER -out ec_params_prime.der
q openssl ecparam -name sect163k1 -param_enc explicit -outform DER -out ec_params_binary.der
q openssl ecparam -name secp384r1 -outform DER -out ec_params_named.der

# DSA: private key, parameters, SPKI.
q openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsaparam.pem
q openssl genpkey -paramfile dsaparam.pem -out dsa.pem
q openssl dsa -in dsa.pem -outform DER -out dsa_private.der
q openssl pkey -in dsaparam.pem -outform DER -out dsa_params.der 2>/dev/null || q openssl dsaparam -in dsaparam.pem -outform DER -out dsa_params.der
q openssl pkey -in dsa.pem -pubout -outform DER -out dsa_spki.der

# Ed25519 PKCS#8.
q openssl genpkey -algorithm ED25519 -outform DER -out ed25519_pkcs8.der

# Certificates: v3 with extensions, v1 without, ECDSA, RSA-PSS.
cat > ext.cnf <<'CNF'
[v3]
basicConstraints = critical, CA:TRUE, pathlen:2
keyUsage = critical, digitalSignature, keyCertSign, cRLSign
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:db.example.test, DNS:*.example.test, IP:127.0.0.1, email:dba@example.test, URI:http://example.test/x
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:http://example.test/ca.crl
certificatePolicies = 1.2.3.4.5, 2.5.29.32.0
authorityInfoAccess = OCSP;URI:http://ocsp.example.test
CNF
q openssl req -new -key rsa.pem -subj "/C=DE/ST=Berlin/L=Mitte/O=Example Org/OU=Unit/CN=db.example.test/emailAddress=dba@example.test" -out req.pem
q openssl x509 -req -in req.pem -key rsa.pem -days 30 -set_serial 0x0123456789ABCDEF01 -extfile ext.cnf -extensions v3 -outform DER -out cert_v3.der
q openssl x509 -req -in req.pem -key rsa.pem -days 30 -set_serial 7 -outform DER -out cert_v1.der
q openssl req -x509 -new -key ec.pem -subj "/CN=ec.example.test" -days 3650 -sha384 -outform DER -out cert_ec.der
q openssl req -x509 -new -key rsa.pem -subj "/CN=pss.example.test" -days 5 -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -outform DER -out cert_pss.der

# A revocation list with two revoked certificates, one with a reason.
mkdir -p ca
: > ca/index.txt
echo 01 > ca/crlnumber
cat > ca.cnf <<'CNF'
[ca]
default_ca = c
[c]
database = ca/index.txt
crlnumber = ca/crlnumber
default_md = sha256
default_crl_days = 7
crl_extensions = crlext
[crlext]
authorityKeyIdentifier = keyid:always
CNF
q openssl x509 -in cert_v3.der -inform DER -out cert_v3.pem
q openssl x509 -in cert_v1.der -inform DER -out cert_v1.pem
q openssl ca -config ca.cnf -keyfile rsa.pem -cert cert_v3.pem -revoke cert_v1.pem -crl_reason keyCompromise
q openssl req -x509 -new -key rsa.pem -subj "/CN=other" -days 1 -set_serial 99 -out other.pem
q openssl ca -config ca.cnf -keyfile rsa.pem -cert cert_v3.pem -revoke other.pem
q openssl ca -config ca.cnf -keyfile rsa.pem -cert cert_v3.pem -gencrl -out crl.pem
q openssl crl -in crl.pem -outform DER -out crl.der

# CMS: signed data with the signer's certificate, and enveloped data for it.
echo "message" > msg.txt
q openssl cms -sign -in msg.txt -signer cert_v3.pem -inkey rsa.pem -outform DER -nodetach -out cms_signed.der
q openssl cms -encrypt -in msg.txt -recip cert_v3.pem -aes256 -outform DER -out cms_enveloped.der
rm -rf ca ca.cnf ext.cnf req.pem msg.txt ./*.pem
