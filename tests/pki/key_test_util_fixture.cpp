#include "key_test_util.h"

#include <stdexcept>

#include "foundation/stream.h"

namespace jvo::test {

std::unique_ptr<TAsymmetricKey> KeyFromBytes(const TBytes& data, const std::string& passphrase) {
  auto key = std::make_unique<TAsymmetricKey>();
  TBytesStream s(data);
  key->ImportFrom(s, Utf8ToString(passphrase));
  return key;
}

std::unique_ptr<TAsymmetricKey> KeyFromText(const std::string& text, const std::string& passphrase) {
  return KeyFromBytes(TBytes(text.begin(), text.end()), passphrase);
}

std::string ExportText(TAsymmetricKey& key, bool publicOnly, TScKeyFormat format, const std::string& passphrase,
                       TScSymmetricAlgorithm cipher, const std::string& comment) {
  TBytesStream s;
  key.ExportTo(s, publicOnly, Utf8ToString(passphrase), cipher, format, Utf8ToString(comment));
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

TScHashAlgorithm HashByName(const std::string& name) {
  if (name == "SHA-1") return haSHA1;
  if (name == "SHA-224") return haSHA2_224;
  if (name == "SHA-256") return haSHA2_256;
  if (name == "SHA-384") return haSHA2_384;
  if (name == "SHA-512") return haSHA2_512;
  throw std::runtime_error("hash " + name);
}

namespace {
bool ReadTlv(const TBytes& b, size_t& pos, size_t end, uint8_t tag, size_t& start, size_t& len) {
  if (pos + 2 > end || b[pos] != tag) return false;
  size_t l = b[pos + 1];
  size_t p = pos + 2;
  if (l & 0x80) {
    const size_t n = l & 0x7F;
    if (n == 0 || n > 2 || p + n > end || b[p] == 0) return false;
    l = 0;
    for (size_t i = 0; i < n; ++i) l = (l << 8) | b[p++];
    if (l < 0x80 || (n == 2 && l < 0x100)) return false;  // not minimal
  }
  if (l > end - p) return false;
  start = p;
  len = l;
  pos = p + l;
  return true;
}
}  // namespace

bool DerToRaw(const TBytes& der, size_t width, TBytes& raw) {
  size_t pos = 0, s, l;
  if (!ReadTlv(der, pos, der.size(), 0x30, s, l) || pos != der.size()) return false;
  size_t inner = s;
  raw.clear();
  for (int i = 0; i < 2; ++i) {
    size_t is, il;
    if (!ReadTlv(der, inner, s + l, 0x02, is, il) || il == 0) return false;
    if (der[is] & 0x80) return false;                                  // negative
    if (il > 1 && der[is] == 0 && !(der[is + 1] & 0x80)) return false;  // not minimal
    TBytes v(der.begin() + static_cast<std::ptrdiff_t>(is), der.begin() + static_cast<std::ptrdiff_t>(is + il));
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    if (v.size() > width) return false;
    raw.insert(raw.end(), width - v.size(), 0);
    raw.insert(raw.end(), v.begin(), v.end());
  }
  return inner == s + l;
}

TBytes RawToDer(const TBytes& raw) {
  TBytes body;
  for (int i = 0; i < 2; ++i) {
    TBytes v(raw.begin() + static_cast<std::ptrdiff_t>(i * raw.size() / 2),
             raw.begin() + static_cast<std::ptrdiff_t>((i + 1) * raw.size() / 2));
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    body.push_back(0x02);
    body.push_back(static_cast<uint8_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  }
  TBytes out = {0x30};
  if (body.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace jvo::test
