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
k="$here/key_file_fuzz"
s="$here/ssh_key_fuzz"
for f in pkcs1.pem legacy.pem spki.pem pkcs1.der p8.pem dsa_trad.pem ssh ssh.pub ssh.ietf k.ppk; do
  { printf '\001'; cat "$f"; } > "$k/$f"
done
# ssh_key_fuzz: 0 public blob, 9 openssh body with passphrase, 3 PuTTY lines, 4 CryptoAPI blob.
{ printf '\000'; awk '{print $2}' ssh.pub | base64 -d; } > "$s/public_blob"
{ printf '\011'; grep -v -- ----- ssh | base64 -d; } > "$s/openssh_body"
{ printf '\003'; cat k.ppk; } > "$s/putty"
{ printf '\004'; cat rsa.blob; } > "$s/cryptoapi"
rm -rf "$t"
