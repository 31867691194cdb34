// Arbitrary bytes read as a stored object: the stored-blob decoder with and
// without a password, then ReadStorageObject into each kind of item, as the
// file storage reads its files (a key: stored blobs with key packets, or the
// key import for anything else; a user named "u"; a certificate; a
// revocation list), the key-packet reader and the user-record decoder.
// Failures must be exceptions of the runtime's family; no read may leave
// the input.
#include <cstddef>
#include <cstdint>

#include "pki/storage_coding.h"
#include "pki/x509_certificate.h"
#include "pki/x509_crl.h"

using namespace jvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const TBytes body(data + 1, data + size);
  const String pass = (data[0] & 1) ? String(u"pw") : String();
  const TScSymmetricAlgorithm alg = (data[0] & 2) ? saAES128_cbc : saTripleDES_cbc;
  try {
    DecodeStoredBlob(body, alg, pass);
  } catch (const Exception&) {
  }
  try {
    TBytesStream in(body);
    TAsymmetricKey key;
    ReadStorageObject(in, key, alg, pass);
  } catch (const Exception&) {
  }
  try {
    TBytesStream in(body);
    TStorageUser user;
    user.SetName(u"u");
    ReadStorageObject(in, user, alg, pass);
  } catch (const Exception&) {
  }
  try {
    TBytesStream in(body);
    TScCertificate cert;
    ReadStorageObject(in, cert, alg, pass);
  } catch (const Exception&) {
  }
  try {
    TBytesStream in(body);
    TCertificateRevocationList crl;
    ReadStorageObject(in, crl, alg, pass);
  } catch (const Exception&) {
  }
  try {
    TAsymmetricKey key;
    ImportKeyPacket(key, body, true);
  } catch (const Exception&) {
  }
  try {
    TStorageUser user;
    user.SetName(u"u");
    DecodeUser(user, body);
  } catch (const Exception&) {
  }
  return 0;
}
