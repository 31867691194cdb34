// PuTTY private key files, version 2 ("PuTTY-User-Key-File-2"): RSA, DSA,
// ECDSA on the NIST curves and Ed25519. The Private-MAC line is checked
// before any private value is used, so a wrong passphrase or an altered file
// is reported instead of yielding a key.
#include <algorithm>
#include <cstdlib>

#include "crypto/ct_utils.h"
#include "pki/algorithm_support.h"
#include "pki/key_formats.h"
#include "pki/packet_io.h"

namespace jvo::keys {

namespace {

[[noreturn]] void RaiseMac() {
  throw EScError(String(u"Key is broken: wrong passphrase or damaged key file (MAC mismatch)"), seBrokenKey);
}

// Appends the length as four big-endian bytes and then the bytes themselves, so 300 bytes go out
// behind 00 00 01 2C. The MAC is computed over this framing.
void PutString(TBytes& out, const TBytes& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
  out.insert(out.end(), s.begin(), s.end());
}

TBigIntegerPtr ReadMp(TPacketReader& r) {
  TBytes b = r.ReadString();
  TWipe w(b);
  // An SSH mpint is two's complement, so a set top bit means a negative number; a positive 0x80
  // has to be stored as 00 80.
  if (!b.empty() && (b[0] & 0x80)) TAsymmetricKey::RaiseBrokenKey();
  return BigOf(b);
}

}  // namespace

// Works in passes: collect the header values, load the public half into Key, decrypt the private
// blob, verify the MAC, then read the private numbers. ReadSshPublicBlob already marks Key ready,
// so the private branches do not do it again.
void ReadPuttyKey(TAsymmetricKey& Key, const TSecureLines& Lines, const String& Passphrase, std::string& Comment) {
  std::string algorithm, encryption, mac;
  TSecureText publicText, privateText;
  Comment.clear();
  for (size_t i = 0; i < Lines.size(); ++i) {
    const std::string_view line = Trim(Lines[i]);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The split is at the first colon, so a comment that itself contains colons is kept whole.
    const std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "PuTTY-User-Key-File-2")) {
      if (value != "ssh-dss" && value != "ssh-rsa" && value != "ssh-ed25519" && !StartsWithNoCase(value, "ecdsa"))
        throw EScError::CreateFmt(u"Unknown algorithm %s", seUnknownAlgorithm, AsciiToString(std::string(value)));
      algorithm = value;
    } else if (EqualsNoCase(name, "Encryption")) {
      encryption = value;
    } else if (EqualsNoCase(name, "Comment")) {
      Comment = value;
    } else if (EqualsNoCase(name, "Private-MAC")) {
      mac = value;
    } else if (EqualsNoCase(name, "Public-Lines") || EqualsNoCase(name, "Private-Lines")) {
      char* end = nullptr;
      const std::string count(value);
      const long n = std::strtol(count.c_str(), &end, 10);
      // With i = 5 and 10 lines in all, 4 lines remain and a count of 5 is refused. This bound
      // keeps the ++i in the loop below inside Lines.
      if (value.empty() || *end != 0 || n < 1 || static_cast<size_t>(n) > Lines.size() - i - 1)
        TAsymmetricKey::RaiseBrokenKey();
      TSecureText& text = EqualsNoCase(name, "Public-Lines") ? publicText : privateText;
      // Moves the outer index along, so the base64 lines are not examined as headers and the scan
      // resumes at the line after the block.
      for (long k = 0; k < n; ++k) text += Lines[++i];
    }
  }
  if (algorithm.empty() || publicText.empty()) TAsymmetricKey::RaiseBrokenKey();
  const TBytes publicBlob = Base64Decode(publicText);
  ReadSshPublicBlob(Key, publicBlob);
  if (!Key.Ready()) TAsymmetricKey::RaiseBrokenKey();
  // A file with a public section alone ends here, leaving Key with its public half.
  if (privateText.empty()) return;

  TBytes priv = Base64Decode(privateText);
  TWipe wipePriv(priv);
  // Any value other than "none" counts as encrypted, and so does a missing Encryption line.
  const bool encrypted = !EqualsNoCase(encryption, "none");
  TBytes pass = PassphraseAscii(Passphrase);
  TWipe wipePass(pass);
  if (encrypted) {
    if (Passphrase.empty()) throw EScError(String(u"Password not specified"), seInternalError);
    const TScSymmetricAlgorithm cipher = TAlgorithmSupport::CipherFromSshName(AsciiToString(encryption));
    TBytes key;
    TWipe wipeKey(key);
    // The key is SHA-1(counter || passphrase) for counters 0 and 1, the counter being four
    // big-endian bytes. That gives 40 bytes, cut below to the cipher's key size, for example 32
    // for AES-256.
    for (uint8_t counter = 0; counter < 2; ++counter) {
      // Sized up front: growing a 4-byte list makes GCC 12 at -O3 warn falsely of a copy past it.
      TBytes in(4 + pass.size(), 0);
      in[3] = counter;
      std::copy(pass.begin(), pass.end(), in.begin() + 4);
      TBytes h = HashOf(haSHA1, in);
      SecureZero(in);
      key.insert(key.end(), h.begin(), h.end());
      SecureZero(h);
    }
    key.resize(static_cast<size_t>(TAlgorithmSupport::GetCipherKeySize(cipher)));
    // Decrypts priv in place with an all-zero IV. This has to precede the MAC step, which covers
    // the plaintext of the private blob.
    CipherRun(cipher, key, TBytes(static_cast<size_t>(TAlgorithmSupport::GetCipherBlockSize(cipher)), 0), priv,
              false);
  }
  // PuTTY's MAC (sshpubk.c, version 2): HMAC-SHA1 keyed with
  // SHA-1("putty-private-key-file-mac-key" || passphrase) over the strings
  // algorithm, encryption, comment, public blob and private blob.
  {
    TBytes macKeyInput = BytesOf("putty-private-key-file-mac-key");
    // For an unencrypted file the MAC key is the hash of the constant alone, so a passphrase
    // passed in needlessly does not affect the result.
    if (encrypted) macKeyInput.insert(macKeyInput.end(), pass.begin(), pass.end());
    TBytes macKey = HashOf(haSHA1, macKeyInput);
    TWipe wipeMacKey(macKey);
    SecureZero(macKeyInput);
    TBytes data;
    TWipe wipeData(data);
    PutString(data, BytesOf(algorithm));
    PutString(data, BytesOf(encryption));
    PutString(data, BytesOf(Comment));
    PutString(data, publicBlob);
    PutString(data, priv);
    const TBytes digest = TAlgorithmSupport::CreateHMAC(hmacSHA1, macKey)->ComputeHash(data);
    static const char kHex[] = "0123456789abcdef";
    std::string expected;
    for (uint8_t b : digest) {
      expected += kHex[b >> 4];
      expected += kHex[b & 15];
    }
    std::string given = mac;
    for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Both sides are lowercase hex by now. The length test comes first so that the comparison
    // stays within both strings; a missing Private-MAC line gives length 0 against 40 and fails
    // here.
    if (given.size() != expected.size() || !ConstantTimeEqual(given.data(), expected.data(), given.size())) RaiseMac();
  }

  TPacketReader r(priv);
  if (Key.Algorithm() == aaRSA) {
    TRSAData& d = Key.RSA();
    // The blob holds just these four numbers, in this order; modulus and exponent were already set
    // from the public blob.
    d.D = ReadMp(r);
    d.P = ReadMp(r);
    d.Q = ReadMp(r);
    d.U = ReadMp(r);
    FixRSACRTValues(Key);
  } else if (Key.Algorithm() == aaDSA) {
    Key.DSA().X = ReadMp(r);
  } else if (IsCurve25519Key(Key)) {
    // The EdDSA private integer, little-endian: 32 bytes from current
    // puttygen, its minimal length from older releases (a seed whose last
    // byte is 0 comes shorter).
    TBytes seedBytes = r.ReadString();
    TWipe wipeSeed(seedBytes);
    if (seedBytes.empty() || seedBytes.size() > 32) TAsymmetricKey::RaiseBrokenKey();
    // Zeros are appended at the end because that is the high end of a little-endian number: a
    // 31-byte value gets one zero byte and keeps its meaning.
    seedBytes.resize(32, 0);
    auto seed = std::make_unique<T32BytesField>(seedBytes);
    auto point = DeriveCurve25519PublicKey(static_cast<TCurve25519&>(EcCurve(Key)), *seed);
    if (!Key.EC().PublicPoint || !point->Equals(static_cast<const TEcPoint*>(Key.EC().PublicPoint.get())))
      TAsymmetricKey::RaiseBrokenKey();
    Key.EC().PrivateKey = std::move(seed);
  } else {
    auto& curve = static_cast<TWeierstrassCurve&>(EcCurve(Key));
    auto d = ReadMp(r);
    // The range check comes before the multiplication, so a scalar the curve does not accept is
    // not used to derive a point.
    if (!curve.IsPrivateScalar(*d)) TAsymmetricKey::RaiseBrokenKey();
    // The public point of the file must belong to the private value.
    auto point = curve.MultiplyPoint(curve.FG.get(), d.get());
    if (!Key.EC().PublicPoint || !point->Equals(static_cast<const TEcPoint*>(Key.EC().PublicPoint.get())))
      TAsymmetricKey::RaiseBrokenKey();
    Key.EC().PrivateKey = std::move(d);
  }
}

}  // namespace jvo::keys
