// Helpers shared by the key arithmetic and the key file formats.
#include <algorithm>
#include <atomic>
#include <cctype>

#include "crypto/ct_utils.h"
#include "foundation/base64.h"
#include "pki/algorithm_support.h"
#include "pki/key_formats.h"

namespace jvo::keys {

// Runs on every way out of the scope, including an exception, so the guarded buffer is zeroed even
// when a later call throws.
TWipe::~TWipe() { SecureZero(FB); }

namespace {

// Both start from the defaults of a fresh TKdfLimits, so the limits hold before SetKdfLimits is
// first called.
std::atomic<uint32_t> gMaxBcryptRounds{TKdfLimits().MaxBcryptRounds};
std::atomic<int64_t> gMaxPbkdfIterations{TKdfLimits().MaxPbkdfIterations};

}  // namespace

// Each limit is read atomically but the pair is not: a call that overlaps SetKdfLimits can return
// one old and one new value.
TKdfLimits KdfLimits() {
  TKdfLimits l;
  l.MaxBcryptRounds = gMaxBcryptRounds.load(std::memory_order_relaxed);
  l.MaxPbkdfIterations = gMaxPbkdfIterations.load(std::memory_order_relaxed);
  return l;
}

void SetKdfLimits(const TKdfLimits& Limits) {
  gMaxBcryptRounds.store(Limits.MaxBcryptRounds, std::memory_order_relaxed);
  gMaxPbkdfIterations.store(Limits.MaxPbkdfIterations, std::memory_order_relaxed);
}

TBytes HashOf(TScHashAlgorithm Algorithm, const TBytes& Data) {
  auto h = TAlgorithmSupport::CreateHash(Algorithm);
  return h->ComputeHash(Data);
}

// The intermediate UTF-8 string is wiped here; wiping the returned bytes is left to the caller.
TBytes PassphraseUtf8(const String& Passphrase) {
  UTF8String s = StringToUtf8(Passphrase);
  TBytes out(s.begin(), s.end());
  SecureZero(s.data(), s.size());
  return out;
}

// Works per UTF-16 unit, so a surrogate pair becomes two '?'. The reserve keeps push_back from
// reallocating and leaving partial copies of the passphrase in freed memory.
TBytes PassphraseAscii(const String& Passphrase) {
  TBytes out;
  out.reserve(Passphrase.size());
  for (char16_t c : Passphrase) out.push_back(c < 0x100 ? static_cast<uint8_t>(c) : uint8_t('?'));
  return out;
}

TBytes BytesOf(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string TextOf(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Returns a view into the same characters, valid only as long as they are. Without the unsigned
// casts, bytes from 0x80 up would be negative where char is signed and would be trimmed as blanks.
std::string_view Trim(std::string_view s) {
  size_t a = 0, e = s.size();
  while (a < e && static_cast<unsigned char>(s[a]) <= ' ') ++a;
  while (e > a && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(a, e - a);
}

// std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
// first.
static char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

// Empty lines are kept but a final line end adds none: "a\r\n\nb\n" gives "a", "" and "b".
TSecureLines SplitLines(std::string_view text) {
  TSecureLines lines;
  size_t i = 0, start = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // Steps onto the LF of a CRLF pair, so the increment below passes both and they end one
      // line, not two.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// The guard wipes the local copy of the text even if Decode throws; the decoded bytes are the
// caller's to wipe.
TBytes Base64Decode(std::string_view text) {
  TBytes in(text.begin(), text.end());
  TWipe wipeIn(in);
  return TBase64::Decode(in);
}
std::string Base64Encode(const TBytes& data) { return TextOf(TBase64::Encode(data)); }

// No bytes count as zero, without handing an empty array to the byte constructor.
TBigIntegerPtr BigOf(const TBytes& bytes) {
  if (bytes.empty()) return std::make_unique<TBigInteger>(int64_t(0));
  return std::make_unique<TBigInteger>(bytes);
}

// Turns just the malformed-data error into false, so a caller can try another template; other
// errors still propagate.
bool ParseDer(TASN1Codec& Codec, int Template, const TBytes& Data) {
  try {
    return Codec.Parse(Template, Data);
  } catch (const EScError& e) {
    if (e.ErrorCode() != seWrongDataFormat) throw;
    return false;
  }
}

TBigIntegerPtr BigElement(TASN1Codec& c, const char16_t* name) {
  return BigOf(c.GetElement(name)->GetAsIntegerBytes());
}

TBigIntegerPtr PositiveElement(TASN1Codec& c, const char16_t* name) {
  TASN1Element* e = c.GetElement(name);
  // The sign is the top bit of the first content byte (X.690 8.3.3).
  const TBytes der = e->GetEncodedData();
  // With the bytes 02 82 01 01 00, the length byte 0x82 announces two more, so the header is 2 + 2
  // = 4 bytes and der[4] is the sign byte.
  const size_t header = der.size() >= 2 && (der[1] & 0x80) ? 2u + (der[1] & 0x7Fu) : 2u;
  // The size test also rejects an integer without content and keeps der[header] inside the array.
  if (der.size() <= header || (der[header] & 0x80) != 0) TAsymmetricKey::RaiseBrokenKey();
  return BigOf(e->GetAsIntegerBytes());
}

void SetInt(TASN1Codec& c, const char16_t* name, const TBigIntegerPtr& v) {
  if (!v) TAsymmetricKey::RaiseBrokenKey();
  c.GetElement(name)->SetAsIntegerBytes(v->GetBytes());
}

TBigIntegerPtr Copy(const TBigIntegerPtr& v) { return v ? std::make_unique<TBigInteger>(*v) : nullptr; }

TBytes RandomBytes(size_t count) {
  IScRandomPtr r = GlobalRandom();
  if (!r) throw Exception(u"Internal Error");
  TBytes out(count);
  if (count > 0) r->Random(out.data(), static_cast<int32_t>(count));
  return out;
}

void CipherRun(TScSymmetricAlgorithm Cipher, const TBytes& Key, const TBytes& IV, TBytes& Data, bool Encrypt) {
  auto c = TAlgorithmSupport::CreateCipher(Cipher, Key, IV);
  // Checked before the empty return; empty data passes, as zero is a multiple of the block size.
  if (c->Mode() == cmCBC && Data.size() % static_cast<size_t>(c->BlockSize()) != 0) TAsymmetricKey::RaiseBrokenKey();
  if (Data.empty()) return;
  if (Encrypt)
    c->EncodeBuffer(Data.data(), Data.data(), static_cast<int32_t>(Data.size()));
  else
    c->DecodeBuffer(Data.data(), Data.data(), static_cast<int32_t>(Data.size()));
}

// Between 1 and Block bytes are added: with Block 16, 13 bytes get three 03 and 16 bytes get
// sixteen 10 (hex). Block must be from 1 to 255 for the count to fit a byte.
void PadToBlock(TBytes& Data, size_t Block) {
  const size_t pad = Block - Data.size() % Block;
  Data.insert(Data.end(), pad, static_cast<uint8_t>(pad));
}

// Undoes PadToBlock. Data is left unchanged when the result is false.
bool StripPadding(TBytes& Data, size_t Block) {
  if (Data.empty() || Data.size() % Block != 0) return false;
  const size_t pad = Data.back();
  if (pad == 0 || pad > Block) return false;
  for (size_t i = 0; i < pad; ++i)
    if (Data[Data.size() - 1 - i] != pad) return false;
  // Erasing only shortens the array, so the dropped bytes are zeroed while they are still in
  // reach.
  SecureZero(Data.data() + Data.size() - pad, pad);
  Data.erase(Data.end() - static_cast<std::ptrdiff_t>(pad), Data.end());
  return true;
}

}  // namespace jvo::keys
