// The SSH, PuTTY and CryptoAPI readers on arbitrary bytes: the SSH public
// blob, the openssh-key-v1 body, the SSH2 private blob, PuTTY key lines and
// CryptoAPI blobs. The first byte picks the reader and whether a passphrase
// is given. Failures must be EScError (or the plain exceptions of malformed
// numbers); no read may leave the input.
#include <cstddef>
#include <cstdint>

#include "pki/key_formats.h"
#include "kdf_limits.h"

using namespace jvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const TBytes body(data + 1, data + size);
  const String pass = (data[0] & 8) ? String(u"pw") : String();
  TAsymmetricKey key;
  try {
    switch ((data[0] & 7) % 5) {
      case 0:
        keys::ReadSshPublicBlob(key, body);
        break;
      case 1:
        keys::ReadOpenSshPrivateKey(key, body, pass);
        break;
      case 2:
        keys::ReadSsh2PrivateKey(key, body, pass);
        break;
      case 3: {
        std::string comment;
        keys::ReadPuttyKey(key, keys::SplitLines(keys::TextOf(body)), pass, comment);
        break;
      }
      default:
        keys::ReadCryptoApiBlob(key, body);
        break;
    }
  } catch (const Exception&) {
    return 0;
  }
  if (key.Ready()) (void)key.GetSSHPublicBlob();
  return 0;
}
