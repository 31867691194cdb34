// Helpers of the key tests: loading keys from text, building keys from
// published numbers, and the strict DER form of DSA signatures.
#pragma once

#include <string>

#include "pki/asymmetric_key.h"
#include "pki/sc_algorithms.h"

namespace jvo::test {

// KeyFromText: imports a key file's text (throws what the import throws).
std::unique_ptr<TAsymmetricKey> KeyFromText(const std::string& text, const std::string& passphrase = "");
std::unique_ptr<TAsymmetricKey> KeyFromBytes(const TBytes& data, const std::string& passphrase = "");
// ExportText: the key written in a format, as text.
std::string ExportText(TAsymmetricKey& key, bool publicOnly, TScKeyFormat format, const std::string& passphrase = "",
                       TScSymmetricAlgorithm cipher = saTripleDES_cbc, const std::string& comment = "");
inline TBytes Ascii(const std::string& s) { return TBytes(s.begin(), s.end()); }
// HashByName: "SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512".
TScHashAlgorithm HashByName(const std::string& name);
// DerToRaw: r || s, each width bytes, from a strict DER SEQUENCE of two
// positive minimal INTEGERs; false for any other encoding.
bool DerToRaw(const TBytes& der, size_t width, TBytes& raw);
TBytes RawToDer(const TBytes& raw);
// ScCode: the EScError code thrown by f, or -1 when f returns.
template <class F>
int ScCode(F&& f) {
  try {
    f();
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return -1;
}

}  // namespace jvo::test
