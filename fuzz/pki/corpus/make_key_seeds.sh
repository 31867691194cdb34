#!/bin/sh
# Seeds of key_file_fuzz and ssh_key_fuzz, made by openssl, ssh-keygen and
# puttygen with small keys (passphrase "pw"; the first byte of a seed is the
# target's selector byte).
set -e
here=$(cd "$(dirname "$0")" && pwd)
t=$(mktemp -d)
cd "$t"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out rsa.pem 2>/dev/null
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 -out p.pem 2>/dev/null
openssl genpkey -paramfile p.pem -out dsa.pem
openssl rsa -in rsa.pem -traditional -out pkcs1.pem 2>/dev/null
openssl rsa -in rsa.pem -traditional -aes-128-cbc -passout pass:pw -out legacy.pem 2>/dev/null
openssl rsa -in rsa.pem -pubout -out spki.pem 2>/dev/null
openssl rsa -in rsa.pem -traditional -outform DER -out pkcs1.der 2>/dev/null
openssl pkcs8 -topk8 -in rsa.pem -v2 aes-128-cbc -passout pass:pw -out p8.pem
openssl dsa -in dsa.pem -out dsa_trad.pem 2>/dev/null
openssl rsa -in rsa.pem -outform MSBLOB -out rsa.blob 2>/dev/null
ssh-keygen -q -t rsa -b 1024 -N pw -a 1 -C seed -f ssh
ssh-keygen -e -f ssh.pub > ssh.ietf
puttygen pkcs1.pem -O private -o k.ppk --ppk-param version=2 -C seed
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
openssl ec -in ec.pem -out ec_sec1.pem 2>/dev/null
openssl ec -in ec.pem -aes128 -passout pass:pw -out ec_legacy.pem 2>/dev/null
openssl ec -in ec.pem -pubout -out ec_spki.pem 2>/dev/null
openssl ecparam -name prime256v1 -genkey -out ec_with_params.pem
openssl ecparam -name sect163k1 -param_enc explicit -genkey -noout -out ec_explicit.pem
openssl genpkey -algorithm X25519 -out x25519.pem
openssl pkey -in x25519.pem -pubout -out x25519_spki.pem
openssl genpkey -algorithm ED25519 -out ed25519.pem
openssl pkcs8 -topk8 -in ed25519.pem -v2 aes-128-cbc -passout pass:pw -out ed25519_p8.pem
ssh-keygen -q -t ecdsa -b 256 -N pw -a 1 -C seed -f ssh_ecdsa
ssh-keygen -q -t ed25519 -N '' -C seed -f ssh_ed25519
puttygen ssh_ed25519 -O private -o k_ed25519.ppk --ppk-param version=2 -C seed
puttygen ec_sec1.pem -O private -o k_ecdsa.ppk --ppk-param version=2 -C seed
k="$here/key_file_fuzz"
s="$here/ssh_key_fuzz"
for f in pkcs1.pem legacy.pem spki.pem pkcs1.der p8.pem dsa_trad.pem ssh ssh.pub ssh.ietf k.ppk \
  ec.pem ec_sec1.pem ec_legacy.pem ec_spki.pem ec_with_params.pem ec_explicit.pem x25519.pem x25519_spki.pem \
  ed25519.pem ed25519_p8.pem ssh_ecdsa ssh_ecdsa.pub ssh_ed25519 ssh_ed25519.pub; do
  { printf '\001'; cat "$f"; } > "$k/$f"
done
# ssh_key_fuzz: 0 public blob, 9 openssh body with passphrase, 3 PuTTY lines, 4 CryptoAPI blob.
{ printf '\000'; awk '{print $2}' ssh.pub | base64 -d; } > "$s/public_blob"
{ printf '\011'; grep -v -- ----- ssh | base64 -d; } > "$s/openssh_body"
{ printf '\000'; awk '{print $2}' ssh_ecdsa.pub | base64 -d; } > "$s/public_blob_ecdsa"
{ printf '\000'; awk '{print $2}' ssh_ed25519.pub | base64 -d; } > "$s/public_blob_ed25519"
{ printf '\011'; grep -v -- ----- ssh_ecdsa | base64 -d; } > "$s/openssh_body_ecdsa"
{ printf '\011'; grep -v -- ----- ssh_ed25519 | base64 -d; } > "$s/openssh_body_ed25519"
# Far more bcrypt rounds than the target allows (refused before the work).
ssh-keygen -q -t ed25519 -N pw -a 126 -C seed -f ssh_126_rounds
{ printf '\011'; grep -v -- ----- ssh_126_rounds | base64 -d; } > "$s/openssh_body_126_rounds"
{ printf '\003'; cat k.ppk; } > "$s/putty"
{ printf '\003'; cat k_ed25519.ppk; } > "$s/putty_ed25519"
{ printf '\003'; cat k_ecdsa.ppk; } > "$s/putty_ecdsa"
{ printf '\004'; cat rsa.blob; } > "$s/cryptoapi"
rm -rf "$t"
