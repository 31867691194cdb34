// Imports arbitrary bytes as a key file: every armour (PEM, legacy PEM
// encryption, PKCS#8, OpenSSH, SSH2, PuTTY) and the bare DER forms. An
// import may fail only with EScError (or the plain exceptions of the big
// integers and Base64 on malformed values); it must never read outside its
// input. The first byte chooses whether a passphrase is given, so the
// decryption paths run too. A key that imports is exported again and must
// read back equal.
#include <cstddef>
#include <cstdint>

#include "foundation/stream.h"
#include "pki/asymmetric_key.h"
#include "kdf_limits.h"

using namespace jvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const String pass = (data[0] & 1) ? String(u"pw") : String();
  TBytesStream s(TBytes(data + 1, data + size));
  TAsymmetricKey key;
  try {
    key.ImportFrom(s, pass);
  } catch (const Exception&) {
    return 0;
  }
  TBytesStream out;
  key.ExportTo(out, !key.IsPrivate(), String(), saTripleDES_cbc, key.IsPrivate() ? kfPKCS8 : kfPEM);
  out.SetPosition(0);
  TAsymmetricKey again;
  again.ImportFrom(out);
  if (!again.Equals(&key)) __builtin_trap();
  return 0;
}
