// SSH key representations: the public-key blob (RFC 4253 section 6.6), the
// one-line OpenSSH public key, the "openssh-key-v1" private key file with
// bcrypt_pbkdf, and the SSH2 private key blob of RFC 4716-armoured files.
#include <algorithm>

#include "crypto/blowfish.h"
#include "crypto/ct_utils.h"
#include "pki/algorithm_support.h"
#include "pki/key_formats.h"
#include "pki/packet_io.h"

namespace jvo::keys {

namespace {

constexpr TScECName kSshCurve25519 = 25;

// The first word of an SSH2 private key blob. ReadSsh2PrivateKey compares against it and
// WriteSsh2PrivateKey emits it, so the two must keep sharing this constant; the same holds for the
// type strings below, which are matched exactly.
constexpr uint32_t kSsh2Magic = 0x3F6FF9EB;
const char kSsh2Rsa[] = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
const char kSsh2Dsa[] = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";
[[noreturn]] void RaiseFormat() { RaiseScError(seWrongDataFormat); }

TBigIntegerPtr ReadMp(TPacketReader& r) {
  TBytes b = r.ReadString();
  // The reader is used for private numbers too, so the raw bytes are wiped once the integer has
  // been built.
  TWipe w(b);
  if (!b.empty() && (b[0] & 0x80)) TAsymmetricKey::RaiseBrokenKey();  // negative mpint
  return BigOf(b);
}

std::string ReadText(TPacketReader& r) { return TextOf(r.ReadString()); }

void WriteText(TPacketWriter& w, const std::string& s) { w.WriteString(BytesOf(s)); }

void WriteMp(TPacketWriter& w, const TBigIntegerPtr& v) {
  // A number that was not loaded is a null pointer. Raising here stops a key without its private
  // values from being written as a private key.
  if (!v) TAsymmetricKey::RaiseBrokenKey();
  w.WriteBigInteger(*v);
}

// BcryptHash: the core of bcrypt_pbkdf (OpenBSD lib/libutil/bcrypt_pbkdf.c).
TBytes BcryptHash(const TBytes& sha2pass, const TBytes& sha2salt) {
  static const char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  TCipher_BlowfishLE bf;
  bf.SetMode(cmECB);
  bf.InitEx(sha2pass, sha2salt);
  // After the salted setup the cipher is rekeyed 64 times with the salt and then the password
  // hash. Swapping the two calls would change every derived key.
  for (int i = 0; i < 64; ++i) {
    bf.InitEx(sha2salt);
    bf.InitEx(sha2pass);
  }
  // The constant is read as big-endian words; the cipher takes little-endian
  // words, so each word's bytes are reversed.
  TBytes data(32);
  // Within each group of four the index runs backwards: i = 0 takes character 3 and i = 5 takes
  // character 6, so "Oxyc" becomes "cyxO".
  for (int i = 0; i < 32; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(kMagic[(i & ~3) + 3 - (i & 3)]);
  for (int i = 0; i < 64; ++i) bf.EncodeBuffer(data.data(), data.data(), 32);
  return data;
}

}  // namespace

// Fills the key from 32-byte blocks, spreading each block over the whole output instead of laying
// the blocks end to end. The caller has to wipe the returned key.
TBytes BcryptPbkdf(const TBytes& Passphrase, const TBytes& Salt, uint32_t Rounds, size_t Length) {
  // The cap of 1024 keeps stride at 32 or less, and amt is then at most 32 as well, so out[i]
  // below stays inside one block.
  if (Rounds < 1 || Length == 0 || Length > 1024 || Salt.empty()) RaiseFormat();
  // For 48 bytes, stride is 79 / 32 = 2 and amt is 49 / 2 = 24: block 1 fills bytes 0, 2, ... 46
  // and block 2 fills bytes 1, 3, ... 47.
  const size_t stride = (Length + 31) / 32;
  const size_t amt = (Length + stride - 1) / stride;
  TBytes key(Length);
  TBytes sha2pass = HashOf(haSHA2_512, Passphrase);
  TWipe wipePass(sha2pass);
  size_t remaining = Length;
  for (uint32_t count = 1; remaining > 0; ++count) {
    TBytes countsalt = Salt;
    // The block number, starting at 1, is appended to the salt as four big-endian bytes, which
    // makes each block differ.
    for (int i = 0; i < 4; ++i) countsalt.push_back(static_cast<uint8_t>(count >> (24 - 8 * i)));
    TBytes sha2salt = HashOf(haSHA2_512, countsalt);
    TBytes tmp = BcryptHash(sha2pass, sha2salt);
    TBytes out = tmp;
    // Round 1 is done above, so Rounds = 1 skips this loop. Each further round uses the hash of
    // the previous output as its salt and is XORed into the block.
    for (uint32_t r = 1; r < Rounds; ++r) {
      sha2salt = HashOf(haSHA2_512, tmp);
      SecureZero(tmp);
      tmp = BcryptHash(sha2pass, sha2salt);
      for (size_t j = 0; j < out.size(); ++j) out[j] ^= tmp[j];
    }
    SecureZero(tmp);
    size_t i = 0;
    for (; i < std::min(amt, remaining); ++i) {
      const size_t dest = i * stride + (count - 1);
      // Reached when the length does not divide evenly. For 97 bytes, stride is 4 and amt 25;
      // block 2 would put its byte 24 at 24 * 4 + 1 = 97, so it stops after 24 bytes.
      if (dest >= Length) break;
      key[dest] = out[i];
    }
    SecureZero(out);
    // Subtracts the bytes really stored, not amt, so that a block cut short leaves the rest to
    // later blocks.
    remaining -= i;
  }
  return key;
}

// The name at the front of the blob selects the layout. Unlike the DER readers, this raises on an
// unknown type instead of returning with the key not ready.
void ReadSshPublicBlob(TAsymmetricKey& Key, const TBytes& Blob) {
  TPacketReader r(Blob);
  const std::string name = ReadText(r);
  // The two rsa-sha2 names are signature algorithms over the same key, so they share the layout of
  // "ssh-rsa": exponent first, then modulus.
  if (name == "ssh-rsa" || name == "rsa-sha2-256" || name == "rsa-sha2-512") {
    Key.SetAlgorithm(aaRSA);
    TRSAData& d = Key.RSA();
    d = TRSAData();
    d.PubExp = ReadMp(r);
    d.PubMod = ReadMp(r);
    if (d.PubMod->IsNegativeOrZero() || d.PubExp->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
  } else if (name == "ssh-dss") {
    Key.SetAlgorithm(aaDSA);
    TDSAData& d = Key.DSA();
    d = TDSAData();
    d.P = ReadMp(r);
    d.Q = ReadMp(r);
    d.G = ReadMp(r);
    d.Y = ReadMp(r);
    if (d.P->IsNegativeOrZero() || d.Q->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
  } else if (name == "ssh-ed25519") {
    SetEcNamedCurve(Key, kSshCurve25519, ckEd25519);
    const TBytes value = r.ReadString();
    if (value.size() != 32) TAsymmetricKey::RaiseBrokenKey();
    SetEcPublicValue(Key, value);
  } else if (name.rfind("ecdsa-sha2-", 0) == 0) {
    const std::string curveName = ReadText(r);
    // The prefix "ecdsa-sha2-" is 11 characters long. What follows, such as "nistp256", must equal
    // the curve name stored as the next string.
    if (name.substr(11) != curveName) TAsymmetricKey::RaiseBrokenKey();
    SetEcNamedCurve(Key, TCipherSuites::CurveBySshName(AsciiToString(curveName)));
    SetEcPublicValue(Key, r.ReadString());
  } else {
    RaiseScError(seInvalidPublicKeyAlgorithm);
  }
  // Bytes left after the last field mean the blob is not what its name claims, so it is refused
  // before the key is marked ready.
  if (r.GetRestCount() != 0) TAsymmetricKey::RaiseBrokenKey();
  Key.SetKeyReady();
}

// Writes the fields in the order ReadSshPublicBlob reads them. RSA keys go out as "ssh-rsa", even
// if they were read under an rsa-sha2 name.
TBytes GetSSHPublicBlob(const TAsymmetricKey& Key) {
  TPacketWriter w;
  if (Key.Algorithm() == aaRSA) {
    WriteText(w, "ssh-rsa");
    WriteMp(w, Key.RSA().PubExp);
    WriteMp(w, Key.RSA().PubMod);
  } else if (Key.Algorithm() == aaDSA) {
    WriteText(w, "ssh-dss");
    WriteMp(w, Key.DSA().P);
    WriteMp(w, Key.DSA().Q);
    WriteMp(w, Key.DSA().G);
    WriteMp(w, Key.DSA().Y);
  } else {
    const TECData& ec = Key.EC();
    if (IsCurve25519Key(Key)) {
      // An X25519 key shares the curve class but is for key agreement and has no SSH public key
      // type here, so it is refused.
      if (static_cast<const TCurve25519&>(EcCurve(Key)).FKind != ckEd25519)
        RaiseScError(seNotCompatibleFormatWithECKey);
      WriteText(w, "ssh-ed25519");
    } else {
      // The blob identifies a curve by name alone, so a curve given by explicit parameters, or one
      // without an SSH name, cannot be expressed.
      if (!EcCurve(Key).FIsNamed) RaiseScError(seNotCompatibleFormatWithECKey);
      const std::string curveName = StringToUtf8(TCipherSuites::CurveSshName(ec.CurveId));
      if (curveName.empty()) RaiseScError(seNotCompatibleFormatWithECKey);
      WriteText(w, "ecdsa-sha2-" + curveName);
      WriteText(w, curveName);
    }
    w.WriteString(EcPublicValue(Key));
  }
  return w.ToBytes();
}

// In "type AAAA my key" the spaces are at 4 and 9, so four characters from position 5 are decoded
// and "my key" is the comment. The leading type word is not checked; the name inside the blob
// decides.
TBytes ReadOpenSshLine(std::string_view Line, std::string& Comment) {
  const size_t b1 = Line.find(' ');
  if (b1 == std::string_view::npos) TAsymmetricKey::RaiseBrokenKey();
  const size_t b2 = Line.find(' ', b1 + 1);
  Comment = b2 == std::string_view::npos ? std::string() : std::string(Line.substr(b2 + 1));
  return Base64Decode(Line.substr(b1 + 1, b2 == std::string_view::npos ? std::string_view::npos : b2 - b1 - 1));
}

std::string WriteOpenSshLine(const TAsymmetricKey& Key, const std::string& Comment) {
  const TBytes blob = GetSSHPublicBlob(Key);
  TPacketReader r(blob);
  // The leading word is read back from the blob, so the two cannot disagree.
  const std::string name = ReadText(r);
  return name + " " + Base64Encode(blob) + " " + Comment + "\n";
}

void ReadOpenSshPrivateKey(TAsymmetricKey& Key, const TBytes& Data, const String& Passphrase) {
  static const char kAuthMagic[] = "openssh-key-v1";
  // The magic is 14 characters plus its terminating zero, which is part of the format, hence 15.
  // The size test must come first, as std::equal reads 15 bytes of Data.
  if (Data.size() < 15 || !std::equal(kAuthMagic, kAuthMagic + 15, Data.begin())) RaiseFormat();
  TBytes rest(Data.begin() + 15, Data.end());
  TPacketReader r(rest);
  try {
    const std::string cipherName = ReadText(r), kdfName = ReadText(r);
    const TBytes kdfOptions = r.ReadString();
    // Just one key per file is supported; any other count is a format error.
    if (r.ReadUInt32() != 1) RaiseFormat();
    r.ReadString();  // public key blob: the private section repeats it
    TBytes priv = r.ReadString();
    TWipe wipePriv(priv);
    if (EqualsNoCase(kdfName, "bcrypt")) {
      if (Passphrase.empty()) throw EScError(String(u"Password not specified"), seInternalError);
      TPacketReader o(kdfOptions);
      const TBytes salt = o.ReadString();
      const uint32_t rounds = o.ReadUInt32();
      // A hostile file must not make an import run for minutes (KdfLimits).
      if (rounds > KdfLimits().MaxBcryptRounds) RaiseFormat();
      const TScSymmetricAlgorithm cipher = TAlgorithmSupport::CipherFromSshName(AsciiToString(cipherName));
      const size_t keyLen = static_cast<size_t>(TAlgorithmSupport::GetCipherKeySize(cipher));
      const size_t ivLen = static_cast<size_t>(TAlgorithmSupport::GetCipherBlockSize(cipher));
      TBytes pass = PassphraseUtf8(Passphrase);
      TWipe wipePass(pass);
      // The published layout: the key, then the IV, of the named cipher
      // (32 + 16 bytes for the default aes256-ctr).
      TBytes kiv = BcryptPbkdf(pass, salt, rounds, keyLen + ivLen);
      TWipe wipeKiv(kiv);
      TBytes key(kiv.begin(), kiv.begin() + static_cast<std::ptrdiff_t>(keyLen));
      TWipe wipeKey(key);
      TBytes iv(kiv.begin() + static_cast<std::ptrdiff_t>(keyLen), kiv.end());
      // The section is padded to whole cipher blocks, so another length means damage and is
      // refused before decryption.
      if (priv.size() % ivLen != 0) RaiseFormat();
      CipherRun(cipher, key, iv, priv, false);
    } else if (!EqualsNoCase(kdfName, "none")) {
      throw EScError(String(u"Unsupported key encryption"), seInternalError);
    }
    TPacketReader p(priv);
    const uint32_t check1 = p.ReadUInt32(), check2 = p.ReadUInt32();
    // The writer stores the same random word twice. A wrong passphrase decrypts them to unrelated
    // values, which agree by chance about once in 2^32.
    if (check1 != check2)
      throw EScError(String(u"Wrong data format: wrong passphrase or damaged key file"), seWrongDataFormat);
    const std::string type = ReadText(p);
    if (type == "ssh-rsa") {
      Key.SetAlgorithm(aaRSA);
      TRSAData& d = Key.RSA();
      // Here the modulus comes before the exponent, the reverse of the public blob, and U comes
      // before P and Q.
      d.PubMod = ReadMp(p);
      d.PubExp = ReadMp(p);
      d.D = ReadMp(p);
      d.U = ReadMp(p);
      d.P = ReadMp(p);
      d.Q = ReadMp(p);
      FixRSACRTValues(Key);
    } else if (type == "ssh-ed25519") {
      const TBytes pub = p.ReadString();
      TBytes both = p.ReadString();
      TWipe wipeBoth(both);
      // The private string is the 32-byte seed followed by a second copy of the 32-byte public
      // key. The sizes must be checked before the comparisons below, which read 32 bytes at both
      // places.
      if (pub.size() != 32 || both.size() != 64) RaiseFormat();
      SetEcNamedCurve(Key, kSshCurve25519, ckEd25519);
      auto seed = std::make_unique<T32BytesField>(both);
      auto& curve = static_cast<TCurve25519&>(EcCurve(Key));
      auto point = DeriveCurve25519PublicKey(curve, *seed);
      // The stored public half must belong to the seed.
      if (!std::equal(pub.begin(), pub.end(), point->FValue) ||
          !std::equal(pub.begin(), pub.end(), both.begin() + 32))
        TAsymmetricKey::RaiseBrokenKey();
      Key.EC().PublicPoint = std::move(point);
      Key.EC().PrivateKey = std::move(seed);
    } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
      const std::string curveName = ReadText(p);
      if (type.substr(11) != curveName) RaiseFormat();
      SetEcNamedCurve(Key, TCipherSuites::CurveBySshName(AsciiToString(curveName)));
      const TBytes pub = p.ReadString();
      auto d = ReadMp(p);
      auto& curve = static_cast<TWeierstrassCurve&>(EcCurve(Key));
      if (!curve.IsPrivateScalar(*d)) TAsymmetricKey::RaiseBrokenKey();
      auto point = curve.MultiplyPoint(curve.FG.get(), d.get());
      // Compares encoded bytes, so the stored point need not be decoded; the point kept in Key is
      // the one computed from the scalar.
      if (curve.EncodePoint(point.get()) != pub) TAsymmetricKey::RaiseBrokenKey();
      Key.EC().PublicPoint = std::move(point);
      Key.EC().PrivateKey = std::move(d);
    } else {
      RaiseFormat();
    }
  } catch (const EScError& e) {
    // A read past the end means a truncated or garbled file, so it is reported as a format error;
    // other errors pass through unchanged.
    if (e.ErrorCode() == seUnexpectedEOP) RaiseFormat();
    throw;
  }
  Key.SetKeyReady();
}

// Returns without marking the key ready when the magic, key type or cipher is not one it handles,
// and raises when such a file turns out to be damaged or the passphrase is wrong.
void ReadSsh2PrivateKey(TAsymmetricKey& Key, const TBytes& Data, const String& Passphrase) {
  TBitCountPacketReader r(Data);
  if (r.ReadUInt32() != kSsh2Magic) return;
  // Skips the total length, which WriteSsh2PrivateKey puts after the magic.
  r.ReadUInt32();
  const std::string type = ReadText(r), cipher = ReadText(r);
  const bool rsa = type == kSsh2Rsa;
  if (!rsa && type != kSsh2Dsa) return;
  TBytes blob = r.ReadString();
  TWipe wipeBlob(blob);
  if (cipher == "3des-cbc") {
    if (Passphrase.empty()) throw EScError(String(u"Password not specified"), seInternalError);
    TBytes pass = PassphraseUtf8(Passphrase);
    TWipe wipePass(pass);
    // The arguments must match the call in WriteSsh2PrivateKey: 24 bytes is the size of a
    // three-key 3DES key.
    TBytes key = DeriveKey(haMD5, pass, TBytes(), 24, 1, true);
    TWipe wipeKey(key);
    CipherRun(saTripleDES_cbc, key, TBytes(8, 0), blob, false);
  } else if (cipher != "none") {
    return;
  }
  TBitCountPacketReader k(blob);
  const uint32_t len = k.ReadUInt32();
  // A wrong passphrase turns this word into noise, usually far too large. Smaller values are
  // accepted because padding may follow: 101 payload bytes make 105 with the length word and 112
  // after padding.
  if (len > blob.size() - 4) throw EScError(String(u"Key is broken: wrong passphrase or damaged key file"), seBrokenKey);
  if (rsa) {
    Key.SetAlgorithm(aaRSA);
    TRSAData& d = Key.RSA();
    d.PubExp = k.ReadBigInteger();
    d.D = k.ReadBigInteger();
    d.PubMod = k.ReadBigInteger();
    d.U = k.ReadBigInteger();
    d.Q = k.ReadBigInteger();
    d.P = k.ReadBigInteger();
    FixRSACRTValues(Key);
  } else {
    Key.SetAlgorithm(aaDSA);
    k.ReadUInt32();
    TDSAData& d = Key.DSA();
    // G comes before Q in this format, unlike the DER and SSH public layouts.
    d.P = k.ReadBigInteger();
    d.G = k.ReadBigInteger();
    d.Q = k.ReadBigInteger();
    d.Y = k.ReadBigInteger();
    d.X = k.ReadBigInteger();
    if (d.P->IsNegativeOrZero() || d.Q->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
    // Besides checking the key pair, this detects a wrong passphrase that happened to give a
    // plausible length. X is the exponent, hence the ModPowSecret variant.
    if (d.G->ModPowSecret(*d.X, *d.P)->NotEqual(*d.Y))
      throw EScError(String(u"Key is broken: wrong passphrase or damaged key file"), seBrokenKey);
  }
  Key.SetKeyReady();
}

TBytes WriteSsh2PrivateKey(const TAsymmetricKey& Key, const String& Passphrase) {
  if (Key.Algorithm() == aaEC) RaiseScError(seNotCompatibleFormatWithECKey);
  TBitCountPacketWriter b;
  // Reserves the length word, which is filled in once the size of the numbers is known.
  b.WriteInt32(0);
  if (Key.Algorithm() == aaRSA) {
    const TRSAData& d = Key.RSA();
    // U here is the inverse of the fifth value (Q) modulo the sixth (P).
    for (const TBigIntegerPtr* v : {&d.PubExp, &d.D, &d.PubMod, &d.U, &d.Q, &d.P}) WriteMp(b, *v);
  } else {
    const TDSAData& d = Key.DSA();
    b.WriteInt32(0);
    for (const TBigIntegerPtr* v : {&d.P, &d.G, &d.Q, &d.Y, &d.X}) WriteMp(b, *v);
  }
  TBytes blob = b.ToBytes();
  TWipe wipeBlob(blob);
  const uint32_t len = static_cast<uint32_t>(blob.size() - 4);
  // Set before padding, so the length covers the numbers alone, and before encryption, since the
  // word is part of the encrypted data.
  for (int i = 0; i < 4; ++i) blob[static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (24 - 8 * i));
  if (!Passphrase.empty()) {
    const size_t r = blob.size() % 8;
    // Pads to the 8-byte block of 3DES with bytes that hold the pad count: 21 bytes get three
    // bytes of value 3, while a multiple of 8 gets none.
    if (r != 0) blob.insert(blob.end(), 8 - r, static_cast<uint8_t>(8 - r));
    TBytes pass = PassphraseUtf8(Passphrase);
    TWipe wipePass(pass);
    TBytes key = DeriveKey(haMD5, pass, TBytes(), 24, 1, true);
    TWipe wipeKey(key);
    CipherRun(saTripleDES_cbc, key, TBytes(8, 0), blob, true);
  }
  TPacketWriter w;
  w.WriteInt32(static_cast<int32_t>(kSsh2Magic));
  w.WriteInt32(0);
  WriteText(w, Key.Algorithm() == aaRSA ? kSsh2Rsa : kSsh2Dsa);
  WriteText(w, Passphrase.empty() ? "none" : "3des-cbc");
  w.WriteString(blob);
  TBytes out = w.ToBytes();
  const uint32_t total = static_cast<uint32_t>(out.size());
  // Overwrites the zero word behind the magic with the size of the whole output, magic and this
  // word included.
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(total >> (24 - 8 * i));
  return out;
}

}  // namespace jvo::keys
