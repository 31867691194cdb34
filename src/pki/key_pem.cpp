// PEM armour and legacy PEM encryption (RFC 1421 headers with OpenSSL's
// EVP_BytesToKey derivation).
#include <algorithm>

#include "crypto/ct_utils.h"
#include "pki/algorithm_support.h"
#include "pki/key_formats.h"

namespace jvo::keys {

namespace {

// One row per cipher the legacy PEM code takes. Reading looks a row up by the DEK-Info name and
// writing by the cipher, so a new row serves both directions.
struct TPemCipher {
  const char* Name;
  TScSymmetricAlgorithm Cipher;
};
const TPemCipher kPemCiphers[] = {
    {"DES-EDE3-CBC", saTripleDES_cbc}, {"AES-128-CBC", saAES128_cbc}, {"AES-192-CBC", saAES192_cbc},
    {"AES-256-CBC", saAES256_cbc},     {"AES-128-CTR", saAES128_ctr}, {"AES-192-CTR", saAES192_ctr},
    {"AES-256-CTR", saAES256_ctr},
};

// Relies on the enum's order: the CBC ciphers of the table must lie at or before saCast128_cbc and
// the CTR ones after it.
bool IsCbc(TScSymmetricAlgorithm c) { return c <= saCast128_cbc; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

std::string PemBegin(const std::string& Label) { return "-----BEGIN " + Label + "-----"; }
std::string PemEnd(const std::string& Label) { return "-----END " + Label + "-----"; }
std::string Rfc4716Begin(const std::string& Label) { return "---- BEGIN " + Label + " ----"; }
std::string Rfc4716End(const std::string& Label) { return "---- END " + Label + " ----"; }

TBytes ReadPemBody(const TSecureLines& Lines, const std::string& EndLine, std::string& Comment) {
  TSecureText body;
  for (size_t i = 1; i < Lines.size(); ++i) {
    const std::string_view trimmed = Trim(Lines[i]);
    if (StartsWithNoCase(trimmed, EndLine)) return Base64Decode(body);
    // A colon is not in the base64 alphabet, so it marks a header line, Proc-Type and DEK-Info
    // included.
    if (trimmed.find(':') != std::string_view::npos) {
      // A header line, with its continuation lines.
      TSecureText line(trimmed);
      // A trailing backslash joins the next line: "ab\" and "cd" become "abcd". Advancing i here
      // keeps the continuation from being read again as base64.
      while (!line.empty() && line.back() == '\\' && i + 1 < Lines.size()) {
        line.pop_back();
        line += Trim(Lines[++i]);
      }
      if (StartsWithNoCase(line, "Comment:")) {
        Comment = Trim(std::string_view(line).substr(8));
        // RFC 4716 3.3.2: a quoted header value.
        if (Comment.size() >= 2 && Comment.front() == '"' && Comment.back() == '"')
          Comment = Comment.substr(1, Comment.size() - 2);
      }
      continue;
    }
    body += trimmed;
  }
  TAsymmetricKey::RaiseBrokenKey();
}

TBytes ReadPemBodyEncrypted(const TSecureLines& Lines, const String& Passphrase, const std::string& EndLine,
                            std::string& Comment) {
  // The size test comes first because Lines[1] and Lines[2] are read below. A body without the
  // Proc-Type line is read as plain PEM and the passphrase is not used.
  if (Lines.size() < 4 || Lines[1].compare(0, 22, "Proc-Type: 4,ENCRYPTED") != 0)
    return ReadPemBody(Lines, EndLine, Comment);
  std::string name;
  TBytes iv;
  if (Lines[2].compare(0, 10, "DEK-Info: ") == 0) {
    const size_t comma = Lines[2].find(',', 10);
    if (comma == TSecureText::npos) TAsymmetricKey::RaiseBrokenKey();
    // The name runs from offset 10 to the comma: "DEK-Info: AES-128-CBC,..." has its comma at 21,
    // giving 11 characters.
    name = std::string_view(Lines[2]).substr(10, comma - 10);
    const std::string_view hex = Trim(std::string_view(Lines[2]).substr(comma + 1));
    if (hex.size() % 2 != 0) TAsymmetricKey::RaiseBrokenKey();
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) TAsymmetricKey::RaiseBrokenKey();
      iv.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
  }
  const TPemCipher* c = nullptr;
  for (const auto& row : kPemCiphers)
    if (name == row.Name) c = &row;
  // Without a DEK-Info line the name is still empty, matches no row and ends here too.
  if (c == nullptr) RaiseScError(seCipherNotSupported);
  // The IV doubles as the salt of the key derivation, so its length is settled before DeriveKey
  // runs.
  if (iv.size() != static_cast<size_t>(TAlgorithmSupport::GetCipherBlockSize(c->Cipher)))
    TAsymmetricKey::RaiseBrokenKey();
  if (Passphrase.empty()) throw EScError(String(u"Password not specified"), seInternalError);
  TBytes pass = PassphraseUtf8(Passphrase);
  TWipe wipePass(pass);
  TBytes key = DeriveKey(haMD5, pass, iv, static_cast<size_t>(TAlgorithmSupport::GetCipherKeySize(c->Cipher)), 1,
                         false);
  TWipe wipeKey(key);
  TBytes body = ReadPemBody(Lines, EndLine, Comment);
  CipherRun(c->Cipher, key, iv, body, false);
  // A CBC body carries PKCS#7 padding; a wrong passphrase almost always
  // leaves a tail that is not one, which is reported as such.
  if (IsCbc(c->Cipher) && !StripPadding(body, iv.size())) {
    SecureZero(body);
    throw EScError(String(u"Key is broken: wrong passphrase or damaged key file"), seBrokenKey);
  }
  return body;
}

std::string WritePemEncryption(const String& Passphrase, TScSymmetricAlgorithm Cipher, TBytes& Body) {
  const TPemCipher* c = nullptr;
  for (const auto& row : kPemCiphers)
    if (row.Cipher == Cipher) c = &row;
  // Raised before Body is padded or encrypted, so the caller's data is unchanged for a cipher
  // without a PEM name.
  if (c == nullptr) RaiseScError(seCipherNotSupported);
  const size_t block = static_cast<size_t>(TAlgorithmSupport::GetCipherBlockSize(Cipher));
  if (IsCbc(Cipher)) PadToBlock(Body, block);
  // The IV must exist before the key, since it also salts the derivation.
  TBytes iv = RandomBytes(block);
  std::string header = "Proc-Type: 4,ENCRYPTED\nDEK-Info: " + std::string(c->Name) + ",";
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : iv) {
    header += kHex[b >> 4];
    header += kHex[b & 15];
  }
  header += "\n\n";
  TBytes pass = PassphraseUtf8(Passphrase);
  TWipe wipePass(pass);
  TBytes key = DeriveKey(haMD5, pass, iv, static_cast<size_t>(TAlgorithmSupport::GetCipherKeySize(Cipher)), 1, false);
  TWipe wipeKey(key);
  CipherRun(Cipher, key, iv, Body, true);
  return header;
}

// Each round hashes the previous digest together with passphrase and salt, and the digests are
// strung together until KeyLength is reached. A 24-byte key from MD5 takes two rounds (32 bytes),
// of which the last 8 are dropped.
TBytes DeriveKey(TScHashAlgorithm Hash, const TBytes& Passphrase, const TBytes& Salt, size_t KeyLength,
                 int Iterations, bool DataFirst) {
  TBytes d = Passphrase;
  TWipe wipeD(d);
  // At most 8 salt bytes count, so only the first half of a 16-byte AES IV enters the key.
  d.insert(d.end(), Salt.begin(), Salt.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(8, Salt.size())));
  TBytes out, t;
  TWipe wipeT(t);
  while (out.size() < KeyLength) {
    TBytes input;
    if (out.empty())
      input = d;
    else if (DataFirst) {
      input = d;
      input.insert(input.end(), t.begin(), t.end());
    } else {
      input = t;
      input.insert(input.end(), d.begin(), d.end());
    }
    // Further iterations hash the digest alone; a count below 1 still hashes once.
    for (int i = 0; i < std::max(1, Iterations); ++i) {
      TBytes next = HashOf(Hash, input);
      SecureZero(input);
      input = std::move(next);
    }
    SecureZero(t);
    t = input;
    out.insert(out.end(), t.begin(), t.end());
    SecureZero(input);
  }
  // The surplus is wiped before the resize, which would leave those bytes in the buffer.
  SecureZero(out.data() + KeyLength, out.size() - KeyLength);
  out.resize(KeyLength);
  return out;
}

}  // namespace jvo::keys
