// TAsymmetricKey: recognition of key files, export, fingerprints and the
// dispatch of the key operations to the RSA/DSA arithmetic.
#include "pki/asymmetric_key.h"
#include "pki/storage_coding.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "crypto/ct_utils.h"
#include "foundation/file_io.h"
#include "pki/algorithm_support.h"
#include "pki/key_formats.h"
#include "pki/packet_io.h"

namespace jvo {

using namespace keys;

namespace {

// 0x100000 is 1,048,576 bytes. Stream and file imports read at most this much, so longer input is
// cut at the limit and the rest stays unread, with no error raised for the length itself.
constexpr int64_t kMaxKeyFileBytes = 0x100000;

[[noreturn]] void RaiseNothingToRead() {
  throw EScError(String(u"Key is broken: Stream.Position = Stream.Size"), seBrokenKey);
}

// Two absent values count as equal, and an absent one differs from a present one. Equals relies on
// this when both keys lack the same component.
bool SameValue(const TBigIntegerPtr& a, const TBigIntegerPtr& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

// A continued line keeps its backslash within the width: with width 64, a text of 100 characters
// gives 63 characters plus the backslash, then the remaining 37. Text of exactly the width stays
// on one line, and empty text gives a bare newline. With continuation the width must be at least
// 2, or take becomes 0 and the loop stops advancing; ExportTo passes 64 or 70.
std::string Wrap(const std::string& text, size_t width, bool continuation) {
  std::string out;
  size_t pos = 0;
  while (text.size() - pos > width) {
    const size_t take = continuation ? width - 1 : width;
    out += text.substr(pos, take);
    if (continuation) out += '\\';
    out += '\n';
    pos += take;
  }
  out += text.substr(pos);
  out += '\n';
  return out;
}

}  // namespace

TAsymmetricKey::TAsymmetricKey(TStorageItemList* List) : TStorageItem(List) {}

TAsymmetricKey::~TAsymmetricKey() { ClearData(); }

void TAsymmetricKey::RaiseBrokenKey() { RaiseScError(seBrokenKey); }

namespace {

// RaiseIfOpenSshTypeUnsupported: an "openssh-key-v1" body whose public key
// names a type the reader does not take (ssh-dss, sk-*, ...) is named, not
// called broken. A body that cannot be read this far is left to the reader.
void RaiseIfOpenSshTypeUnsupported(const TBytes& Body) {
  static const char kMagic[] = "openssh-key-v1";  // with its NUL: 15 bytes
  if (Body.size() < sizeof(kMagic) || !std::equal(kMagic, kMagic + sizeof(kMagic), Body.begin())) return;
  std::string type;
  try {
    const TBytes rest(Body.begin() + sizeof(kMagic), Body.end());
    TPacketReader r(rest);  // the reader keeps a reference
    for (int i = 0; i < 3; ++i) r.ReadString();  // cipher, KDF, KDF options
    // The reader gets to judge a body that holds a number of keys other than one.
    if (r.ReadUInt32() != 1) return;
    const TBytes publicBlob = r.ReadString();
    TPacketReader blob(publicBlob);
    const TBytes name = blob.ReadString();
    type.assign(name.begin(), name.end());
  } catch (const Exception&) {
    return;
  }
  // These types go on to the real reader. rfind with start 0 can match just at the front, so it
  // serves as a prefix test for the ecdsa-sha2- family.
  if (type == "ssh-rsa" || type == "ssh-ed25519" || type.rfind("ecdsa-sha2-", 0) == 0) return;
  // The name comes from the file and is about to go into an error message, so it must be 1 to 64
  // printable ASCII characters without spaces. Otherwise the reader decides what to report.
  if (type.empty() || type.size() > 64 ||
      !std::all_of(type.begin(), type.end(), [](char c) { return c > 32 && c < 127; }))
    return;
  // Thrown outside the try block above, whose handler would otherwise swallow it.
  throw EScError(u"Unsupported key algorithm: " + AsciiToString(type), seUnknownAlgorithm);
}

}  // namespace

// The gate between parsed numbers and a usable key: sizes and ranges are checked first, and
// MarkReady runs at the very end, so a refusal throws while the key is still not ready. EC keys
// have no checks here and pass straight to MarkReady.
void TAsymmetricKey::SetKeyReady() {
  auto refuse = [](const String& Text) { throw EScError(Text, seErrorPublicKeyLength); };
  if (FAlgorithm == aaRSA && FRSAData.PubMod) {
    const TBigInteger& n = *FRSAData.PubMod;
    const int32_t bits = n.BitCount();
    if (bits > kMaxRsaModulusBits) refuse(u"The RSA modulus is longer than 16384 bits");
    if (FRSAData.PubExp) {
      const TBigInteger& e = *FRSAData.PubExp;
      // The exponent limit applies to moduli above the small-modulus bound. The common exponent
      // 65537 has 17 bits and passes at either size.
      if (bits > kMaxRsaSmallModulusBits && e.BitCount() > kMaxRsaLargeExponentBits)
        refuse(u"The RSA public exponent is longer than 64 bits");
      // An exponent at or above the modulus is no RSA key, and its length
      // is the length of every check made with it.
      if (e.IsNegativeOrZero() || e.GreaterOrEqual(n)) refuse(u"The RSA public exponent is not below the modulus");
    }
  } else if (FAlgorithm == aaDSA && FDSAData.P) {
    const TBigInteger& p = *FDSAData.P;
    if (p.BitCount() > kMaxDsaPrimeBits) refuse(u"The DSA prime is longer than 10000 bits");
    // FIPS 186-4 4.2 knows a q of 160, 224 or 256 bits; its length is the
    // length of the exponents of every signature and check.
    if (FDSAData.Q) {
      const int32_t qBits = FDSAData.Q->BitCount();
      if (qBits != 160 && qBits != 224 && qBits != 256)
        refuse(u"The DSA subprime has " + IntToStr(qBits) + u" bits; 160, 224 or 256 are accepted");
    }
    // The generator and the public value are residues modulo p.
    for (const TBigIntegerPtr* v : {&FDSAData.G, &FDSAData.Y})
      if (*v && ((*v)->IsNegativeOrZero() || (*v)->GreaterOrEqual(p)))
        refuse(u"A DSA key value is not below its prime");
  }
  MarkReady();
}

// A key that belongs to a list gets one attempt to become ready through SetReady(true); a key
// without a list must be ready already. Operations call this before they look at the algorithm or
// the private part, because IsPrivate answers false for a key that is not ready.
void TAsymmetricKey::CheckReady() {
  if (!FReady && FList != nullptr) SetReady(true);
  if (!FReady) throw EScError::CreateCode(seObjNotReady, String(ClassType()->Name));
}

// Drops the key material but leaves FAlgorithm, FECData.CurveId and FReady as they were.
// AssignData overwrites those three itself after calling this.
void TAsymmetricKey::ClearData() {
  FDSAData = TDSAData();
  FRSAData = TRSAData();
  FECData.Curve.reset();
  FECData.PublicPoint.reset();
  FECData.PrivateKey.reset();
}

// Makes a deep copy, so the two keys share no numbers, curve or point. The class check comes
// before ClearData, so a null source or one of another class throws and leaves this key as it was.
void TAsymmetricKey::AssignData(const TStorageItem* Source) {
  const auto* src = dynamic_cast<const TAsymmetricKey*>(Source);
  if (src == nullptr)
    throw EScError::CreateCode(seInvalidObjectClass, String(u"TAsymmetricKey"),
                               String(Source ? Source->ClassType()->Name : u"nil"));
  ClearData();
  FAlgorithm = src->FAlgorithm;
  const TDSAData& d = src->FDSAData;
  // The values are matched to the struct fields by position, here and for RSA below. Reordering
  // the fields of TDSAData or TRSAData without changing these lists would silently swap key
  // components of the same type.
  FDSAData = TDSAData{Copy(d.X), Copy(d.G), Copy(d.P), Copy(d.Q), Copy(d.Y)};
  const TRSAData& r = src->FRSAData;
  FRSAData = TRSAData{Copy(r.D), Copy(r.P), Copy(r.Q), Copy(r.U), Copy(r.DP), Copy(r.DQ), Copy(r.PubExp), Copy(r.PubMod)};
  FECData.CurveId = src->FECData.CurveId;
  // The concrete class has to be picked before Assign can fill it. Curve25519 and binary curves
  // are tested by class, and whatever is left becomes a prime-field curve, so a further curve
  // class needs its own branch here.
  if (const auto* curve = dynamic_cast<const TEllipticCurve*>(src->FECData.Curve.get())) {
    std::unique_ptr<TEllipticCurve> copy;
    if (IsClassByName(curve, TCurve25519::ClassInfo()))
      copy = std::make_unique<TCurve25519>();
    else if (IsClassByName(curve, TBinaryFieldCurve::ClassInfo()))
      copy = std::make_unique<TBinaryFieldCurve>();
    else
      copy = std::make_unique<TPrimeFieldCurve>();
    copy->Assign(curve);
    FECData.Curve = std::move(copy);
  }
  if (const auto* p = dynamic_cast<const TEcPoint*>(src->FECData.PublicPoint.get())) {
    std::unique_ptr<TEcPoint> copy;
    // Same pattern as for the curve: the 25519 point has its own class, and other points are
    // copied as projective ones.
    if (dynamic_cast<const TEc25519Point*>(p))
      copy = std::make_unique<TEc25519Point>();
    else
      copy = std::make_unique<TEcProjectivePoint>();
    copy->Assign(p);
    FECData.PublicPoint = std::move(copy);
  }
  // The private value is held either as a 32-byte field or as a big integer. If it is neither, or
  // absent, PrivateKey stays null after ClearData and the copy is a public key.
  if (const auto* f = dynamic_cast<const T32BytesField*>(src->FECData.PrivateKey.get()))
    FECData.PrivateKey = std::make_unique<T32BytesField>(f->GetBytes());
  else if (const auto* d = dynamic_cast<const TBigInteger*>(src->FECData.PrivateKey.get()))
    FECData.PrivateKey = std::make_unique<TBigInteger>(*d);
  // Readiness is copied as it stands; the size checks of SetKeyReady are not run again.
  FReady = src->FReady;
}

// Unlike CheckReady, this makes no attempt to get a listed key ready and just answers false.
// Callers that need a true answer call CheckReady first, as SignHash and Decrypt do.
bool TAsymmetricKey::IsPrivate() const {
  if (!FReady) return false;
  switch (FAlgorithm) {
    case aaDSA:
      return FDSAData.X != nullptr;
    case aaRSA:
      return FRSAData.D != nullptr;
    case aaEC:
      return FECData.PrivateKey != nullptr;
  }
  return false;
}

// Gives 0 for a key that is not ready or lacks its modulus or prime. RSA and DSA sizes are rounded
// up to a whole byte: a modulus of 2047 bits gives (2047 + 7) / 8 * 8 = 2048. EC sizes are not
// rounded, so a binary curve of degree 233 reports 233.
int32_t TAsymmetricKey::BitCount() const {
  if (!FReady) return 0;
  if (FAlgorithm == aaEC) {
    // A binary curve's reduction polynomial has one bit more than its degree.
    const TEllipticCurve& curve = EcCurve(*this);
    return curve.GetBitSize() - (IsClassByName(&curve, TBinaryFieldCurve::ClassInfo()) ? 1 : 0);
  }
  const TBigIntegerPtr& v = FAlgorithm == aaRSA ? FRSAData.PubMod : FDSAData.P;
  return v ? (v->BitCount() + 7) / 8 * 8 : 0;
}

// --- generation -------------------------------------------------------------

void TAsymmetricKey::Generate(TScAsymmetricAlgorithm Algorithm, int32_t BitCount, IScRandomPtr Random) {
  // EC keys need a curve id instead of a length, hence the separate GenerateEC. Both argument
  // checks run before Clear, so a bad call leaves the present key untouched.
  if (Algorithm != aaDSA && Algorithm != aaRSA) RaiseScError(seUseGenerateECMethod);
  // 1024 and 2048 pass; 1000 leaves a remainder of 104 and is refused.
  if (BitCount <= 0 || BitCount % 128 != 0) RaiseScError(seBitCountMultiple);
  {
    TCriticalSectionLock guard(FLock);
    Clear();
    try {
      if (Algorithm == aaRSA)
        GenerateRSAKey(*this, BitCount, Random);
      else
        GenerateDSAKey(*this, BitCount, Random);
    } catch (...) {
      // A failure halfway must not leave some of the new numbers behind. The old key is already
      // gone by then, so the object ends up empty.
      Clear();
      throw;
    }
  }
  // Reached after the lock block has closed and just on success; an exception above skips it, so a
  // failed generation is not saved.
  SaveChanges();
}

// The curve fills local variables first and they are moved into the key once the pair is complete.
// MarkReady is called directly because the checks in SetKeyReady concern RSA and DSA numbers.
// Locking, clearing on failure and saving follow the same order as in Generate.
void TAsymmetricKey::GenerateEC(uint8_t CurveId, IScRandomPtr Random) {
  if (CurveId >= kCurveCount) RaiseScError(seUnknownEllipticCurveId);
  {
    TCriticalSectionLock guard(FLock);
    Clear();
    try {
      FAlgorithm = aaEC;
      FECData.CurveId = CurveId;
      auto curve = CreateCurve(CurveId);
      std::unique_ptr<TObject> priv;
      std::unique_ptr<TEcPoint> pub;
      curve->GenerateKeyPair(Random, priv, pub);
      FECData.Curve = std::move(curve);
      FECData.PrivateKey = std::move(priv);
      FECData.PublicPoint = std::move(pub);
      MarkReady();
    } catch (...) {
      Clear();
      throw;
    }
  }
  SaveChanges();
}

// --- import -----------------------------------------------------------------

void TAsymmetricKey::ImportFrom(TStream& Stream, const String& Passphrase) {
  String comment;
  ImportFrom(Stream, Passphrase, comment);
}

// Reads from the stream's current position to its end: at position 100 of 300 bytes, 200 bytes are
// taken. The key is cleared before the stream is looked at, so an exhausted stream still leaves it
// empty.
void TAsymmetricKey::ImportFrom(TStream& Stream, const String& Passphrase, String& Comment) {
  Comment.clear();
  {
    // The lock covers just the clearing. It is released before the stream is read, and ImportBytes
    // takes it again for the parsing.
    TCriticalSectionLock guard(FLock);
    Clear();
  }
  const int64_t pos = Stream.GetPosition(), size = Stream.GetSize();
  if (pos >= size) RaiseNothingToRead();
  TSecureBytes raw(static_cast<size_t>(std::min(size - pos, kMaxKeyFileBytes)));
  Stream.ReadBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  ImportBytes(raw, Passphrase, Comment);
}

// Common end of the stream and file imports. It clears the key again because the lock was free
// while the input was being read, parses under the lock, and saves after releasing it. An error
// from a reader clears the key and is passed on.
void TAsymmetricKey::ImportBytes(std::span<const uint8_t> Raw, const String& Passphrase, String& Comment) {
  {
    TCriticalSectionLock guard(FLock);
    Clear();
    try {
      ImportLocked(Raw, Passphrase, Comment);
    } catch (...) {
      Clear();
      throw;
    }
    // A reader can return without an exception and still not have made the key ready, for example
    // when no binary form fits. That outcome becomes the broken-key error here.
    if (!FReady) RaiseBrokenKey();
  }
  SaveChanges();
}

void TAsymmetricKey::ImportFromFile(const String& FileName, const String& Passphrase) {
  String comment;
  ImportFromFile(FileName, Passphrase, comment);
}

void TAsymmetricKey::ImportFromFile(const String& FileName, const String& Passphrase, String& Comment) {
  Comment.clear();
  {
    TCriticalSectionLock guard(FLock);
    Clear();
  }
  // The file goes straight into a self-wiping buffer (no stream buffer of
  // the library keeps a piece of it), and no more than the limit is read.
  const int fd = OpenFileCloexec(StringToUtf8(FileName), O_RDONLY);
  if (fd < 0) throw Exception(u"Cannot open file \"" + FileName + u"\"");
  TSecureBytes data;
  // The result is kept and tested after the descriptor is closed, so a read error does not leave
  // the file open.
  const bool read = ReadUpTo(fd, size_t(kMaxKeyFileBytes), data);
  CloseNoCancel(fd);
  if (!read) throw Exception(u"Cannot read file \"" + FileName + u"\"");
  if (data.empty()) RaiseNothingToRead();
  ImportBytes(data, Passphrase, Comment);
}

namespace {

// One key file being read: the key (cleared, its lock held), the file's lines
// from its armour on, and the label of the format whose first line matched.
struct TKeyText {
  TAsymmetricKey& Key;
  // Not const, because a reader may erase lines it has finished with, as the EC PARAMETERS reader
  // does.
  TSecureLines& Lines;
  // A view into the copy of the first line held by ImportLocked, so it stays valid when a reader
  // erases entries of Lines.
  std::string_view First;
  // The whole input before the search for an armour line; the binary reader works from this and
  // not from Lines.
  std::span<const uint8_t> Raw;
  const String& Passphrase;
  std::string& Comment;
  // Set once a table entry has matched. It is still null when ReadBinary runs, so that path must
  // not build an END line from it.
  const char* Label = nullptr;

  // PemBody: the base64 body of the PEM block opened by the first line,
  // ended by Label's END line (decrypted when it carries encryption headers).
  TBytes PemBody(const char* EndLabel, bool Encrypted) const {
    // The END label is a parameter because it can differ from Label: a file that opens with EC
    // PARAMETERS goes on to a block with another label.
    return Encrypted ? ReadPemBodyEncrypted(Lines, Passphrase, PemEnd(EndLabel), Comment)
                     : ReadPemBody(Lines, PemEnd(EndLabel), Comment);
  }
};

void ReadPuttyFile(TKeyText& in) { ReadPuttyKey(in.Key, in.Lines, in.Passphrase, in.Comment); }

// Only version 2 is read; name the version rather than call it broken.
[[noreturn]] void RefusePuttyVersion(TKeyText& in) {
  const std::string_view l = in.First;
  const size_t colon = l.find(':');
  // The matched prefix is 20 characters long and holds no colon, so the version starts at index
  // 20. For "PuTTY-User-Key-File-3: ssh-rsa" the colon is at 21, which leaves one character, "3".
  // Without a colon the rest of the line is taken.
  std::string version(Trim(l.substr(20, colon == std::string_view::npos ? std::string_view::npos : colon - 20)));
  // The text comes from the file, so what goes into the message is cut to 8 characters.
  if (version.size() > 8) version.resize(8);
  throw EScError(u"PuTTY key file version " + AsciiToString(version) + u" is not supported", seUnknownAlgorithm);
}

void ReadOpenSshPublicLine(TKeyText& in) {
  TBytes blob = ReadOpenSshLine(in.First, in.Comment);
  ReadSshPublicBlob(in.Key, blob);
}

template <TScAsymmetricAlgorithm Algorithm>
void ReadRsaDsaPrivatePem(TKeyText& in) {
  // The flag true lets the block carry encryption headers, in which case the passphrase is used.
  // The decoded key is handed to TWipe before it is parsed, so it is covered even when the parser
  // throws.
  TBytes der = in.PemBody(in.Label, true);
  TWipe w(der);
  ReadRsaDsaDer(in.Key, der, Algorithm, false);
}

template <TScAsymmetricAlgorithm Algorithm>
void ReadRsaDsaPublicPem(TKeyText& in) {
  // Public blocks are read without encryption headers, and there is nothing secret in the result
  // to wipe.
  ReadRsaDsaDer(in.Key, in.PemBody(in.Label, false), Algorithm, true);
}

void ReadEcPrivatePem(TKeyText& in) {
  TBytes der = in.PemBody(in.Label, true);
  TWipe w(der);
  // No EC PARAMETERS block came before this one, so the parameters are passed as an empty array.
  ReadEcPrivateKey(in.Key, der, TBytes());
}

// An EC PARAMETERS block followed by the EC PRIVATE KEY block that uses them.
void ReadEcParametersThenPrivatePem(TKeyText& in) {
  // Has to run while the parameter block still stands at the front of the lines, because the block
  // is erased below.
  const TBytes params = ReadPemBody(in.Lines, PemEnd(in.Label), in.Comment);
  TSecureLines& lines = in.Lines;
  auto endLine = std::find_if(lines.begin(), lines.end(),
                              [&](const TSecureText& s) { return Trim(s) == PemEnd(in.Label); });
  if (endLine == lines.end()) TAsymmetricKey::RaiseBrokenKey();
  // Removes everything up to and including the END line, so the private block becomes the front of
  // the lines, where ReadPemBodyEncrypted will look for it. Blank lines between the two blocks are
  // dropped next.
  lines.erase(lines.begin(), endLine + 1);
  while (!lines.empty() && Trim(lines.front()).empty()) lines.erase(lines.begin());
  if (lines.empty() || Trim(lines.front()) != PemBegin("EC PRIVATE KEY")) TAsymmetricKey::RaiseBrokenKey();
  // The label is spelled out because in.Label still says EC PARAMETERS.
  TBytes der = in.PemBody("EC PRIVATE KEY", true);
  TWipe w(der);
  ReadEcPrivateKey(in.Key, der, params);
}

void ReadOpenSshPrivatePem(TKeyText& in) {
  TBytes body = in.PemBody(in.Label, false);
  TWipe w(body);
  // Runs before the real reader so that a key type it does not take is reported by name.
  RaiseIfOpenSshTypeUnsupported(body);
  ReadOpenSshPrivateKey(in.Key, body, in.Passphrase);
}

// SubjectPublicKeyInfo, with the bare RSA and DSA public structures that
// some tools write under the same label.
void ReadPublicKeyPem(TKeyText& in) {
  TBytes der = in.PemBody(in.Label, false);
  // The attempts go from the standard structure to the bare ones, and each later one runs just if
  // the key is still not ready. Exceptions are not caught here, so one thrown by an attempt ends
  // the import.
  ReadKeyInfo(in.Key, der, true);
  if (!in.Key.Ready()) ReadRsaDsaDer(in.Key, der, aaRSA, true);
  if (!in.Key.Ready()) ReadRsaDsaDer(in.Key, der, aaDSA, true);
  if (!in.Key.Ready()) {
    // Once the earlier attempts have failed, an algorithm recognised as unsupported is reported as
    // such. An empty result means there is nothing to name, and the EC reader gets the last try.
    const String unsupported = UnsupportedKeyInfoOid(der);
    if (!unsupported.empty()) RaiseUnsupportedKeyAlgorithm(unsupported);
    // Removes whatever the earlier attempts may have left in the key before the EC reader fills
    // it.
    in.Key.Clear();
    ReadEcPublicInfo(in.Key, der);
  }
}

void ReadPrivateKeyInfoPem(TKeyText& in) {
  TBytes der = in.PemBody(in.Label, false);
  TWipe w(der);
  ReadPrivateKeyInfo(in.Key, der);
}

void ReadEncryptedPrivateKeyInfoPem(TKeyText& in) {
  ReadEncryptedPrivateKeyInfo(in.Key, in.PemBody(in.Label, false), in.Passphrase);
}

void ReadSsh2PrivateFile(TKeyText& in) {
  // Read as a plain armoured body, since encryption in this format lies inside the body; that is
  // why the passphrase goes to ReadSsh2PrivateKey and not to the PEM step.
  TBytes body = ReadPemBody(in.Lines, Rfc4716End(in.Label), in.Comment);
  TWipe w(body);
  ReadSsh2PrivateKey(in.Key, body, in.Passphrase);
}

void ReadSsh2PublicFile(TKeyText& in) {
  ReadSshPublicBlob(in.Key, ReadPemBody(in.Lines, Rfc4716End(in.Label), in.Comment));
}

// No text armour: a bare DER structure, then a bare PrivateKeyInfo, then a
// stored blob of a key storage (read with the storage's default cipher).
void ReadBinary(TKeyText& in) {
  TBytes der(in.Raw.begin(), in.Raw.end());
  TWipe wipeDer(der);
  TScAsymmetricAlgorithm alg;
  bool publicOnly;
  try {
    // alg and publicOnly have no initial values and are read just when SniffDer returns true.
    if (SniffDer(der, alg, publicOnly)) ReadRsaDsaDer(in.Key, der, alg, publicOnly);
  } catch (const Exception&) {
    // At this stage an exception means that the guess about the format was wrong. It is dropped,
    // and the key is cleared so that the next attempt starts empty.
    in.Key.Clear();
  }
  if (!in.Key.Ready()) {
    try {
      ReadPrivateKeyInfo(in.Key, der);
    } catch (const Exception&) {
      in.Key.Clear();
    }
  }
  // The last attempt, and its errors do reach the caller: the tag has already shown a stored blob,
  // so a failure here says something about that blob. If the tag does not fit either, the key
  // simply stays not ready and ImportBytes raises the error.
  if (!in.Key.Ready() && IsStoredBlobTag(der)) {
    TBytesStream blob(der);
    try {
      ReadStorageObject(blob, in.Key, saTripleDES_cbc, in.Passphrase);
    } catch (...) {
      // The stream's bytes are wiped separately from der, here on failure and below on success.
      // The handler takes any exception type because it rethrows and just needs the wipe to
      // happen.
      SecureZero(const_cast<uint8_t*>(blob.Bytes().data()), blob.Bytes().size());
      throw;
    }
    SecureZero(const_cast<uint8_t*>(blob.Bytes().data()), blob.Bytes().size());
  }
}

// How a format shows itself in the file's first line: a prefix (any case),
// or the exact BEGIN line of a PEM or RFC 4716 block with the given label.
enum class TFirstLine { kPrefix, kPemBegin, kRfc4716Begin };

struct TKeyFileFormat {
  TFirstLine Kind;
  // For the two BEGIN kinds this is also the label from which the reader builds the matching END
  // line.
  const char* Text;
  void (*Read)(TKeyText&);
};

// Tried in order; the first whose first line matches reads the file. The
// PuTTY version 2 entry stands before the one that refuses other versions.
constexpr TKeyFileFormat kKeyFileFormats[] = {
    {TFirstLine::kPrefix, "PuTTY-User-Key-File-2", ReadPuttyFile},
    {TFirstLine::kPrefix, "PuTTY-User-Key-File-", RefusePuttyVersion},
    {TFirstLine::kPrefix, "ssh-rsa", ReadOpenSshPublicLine},
    {TFirstLine::kPrefix, "ssh-dss", ReadOpenSshPublicLine},
    {TFirstLine::kPrefix, "ecdsa", ReadOpenSshPublicLine},
    {TFirstLine::kPrefix, "ssh-ed25519", ReadOpenSshPublicLine},
    {TFirstLine::kPrefix, "curve25519-sha256", ReadOpenSshPublicLine},
    {TFirstLine::kPemBegin, "RSA PRIVATE KEY", ReadRsaDsaPrivatePem<aaRSA>},
    {TFirstLine::kPemBegin, "RSA PUBLIC KEY", ReadRsaDsaPublicPem<aaRSA>},
    {TFirstLine::kPemBegin, "DSA PRIVATE KEY", ReadRsaDsaPrivatePem<aaDSA>},
    {TFirstLine::kPemBegin, "DSA PUBLIC KEY", ReadRsaDsaPublicPem<aaDSA>},
    {TFirstLine::kPemBegin, "EC PRIVATE KEY", ReadEcPrivatePem},
    {TFirstLine::kPemBegin, "EC PARAMETERS", ReadEcParametersThenPrivatePem},
    {TFirstLine::kPemBegin, "OPENSSH PRIVATE KEY", ReadOpenSshPrivatePem},
    {TFirstLine::kPemBegin, "PUBLIC KEY", ReadPublicKeyPem},
    {TFirstLine::kPemBegin, "PRIVATE KEY", ReadPrivateKeyInfoPem},
    {TFirstLine::kPemBegin, "ENCRYPTED PRIVATE KEY", ReadEncryptedPrivateKeyInfoPem},
    {TFirstLine::kRfc4716Begin, "SSH2 ENCRYPTED PRIVATE KEY", ReadSsh2PrivateFile},
    {TFirstLine::kRfc4716Begin, "SSH2 PUBLIC KEY", ReadSsh2PublicFile},
};

// Prefixes suit formats whose first line goes on with data, so "ecdsa" matches a line starting
// with "ecdsa-sha2-nistp256". BEGIN lines must match in full, which keeps "PRIVATE KEY" from
// taking an "RSA PRIVATE KEY" file whatever the table order.
bool OpensWith(const TKeyFileFormat& Format, std::string_view FirstLine) {
  switch (Format.Kind) {
    case TFirstLine::kPrefix:
      return StartsWithNoCase(FirstLine, Format.Text);
    case TFirstLine::kPemBegin:
      return FirstLine == PemBegin(Format.Text);
    case TFirstLine::kRfc4716Begin:
      return FirstLine == Rfc4716Begin(Format.Text);
  }
  return false;
}

}  // namespace

void TAsymmetricKey::ImportLocked(std::span<const uint8_t> Raw, const String& Passphrase, String& Comment) {
  // The text is only looked at in place; its lines are the one copy.
  std::string_view text(reinterpret_cast<const char*>(Raw.data()), Raw.size());
  // Text before the armour is skipped. The five-dash PEM form is looked for first, then the
  // four-dash RFC 4716 form, which has a space before BEGIN. If neither occurs, the text is kept
  // from its first byte, so a one-line public key or a PuTTY file must start right there.
  size_t i = text.find("-----BEGIN ");
  if (i == std::string_view::npos) i = text.find("---- BEGIN ");
  if (i != std::string_view::npos) text.remove_prefix(i);
  TSecureLines lines = SplitLines(text);
  // A copy of the first line: a reader may drop lines from the front.
  const TSecureText first = lines.empty() ? TSecureText() : lines[0];
  std::string comment;
  TKeyText in{*this, lines, first, Raw, Passphrase, comment};
  const auto format = std::find_if(std::begin(kKeyFileFormats), std::end(kKeyFileFormats),
                                   [&](const TKeyFileFormat& f) { return OpensWith(f, in.First); });
  if (format != std::end(kKeyFileFormats)) {
    // Set before the reader is called, because the PEM and RFC 4716 readers derive their END line
    // from it.
    in.Label = format->Text;
    format->Read(in);
  } else {
    ReadBinary(in);
  }
  // Reached just when the reader returned normally; after an exception the caller's Comment keeps
  // the empty value the import started with.
  Comment = AsciiToString(comment);
}

// --- export -----------------------------------------------------------------

void TAsymmetricKey::ExportToFile(const String& FileName, bool PublicKeyOnly, const String& Passphrase,
                                  TScSymmetricAlgorithm Cipher, TScKeyFormat KeyFormat, const String& Comment) {
  // The export is built in memory first, so a refused combination of options or a failing writer
  // throws before the file is touched.
  TBytesStream s;
  ExportTo(s, PublicKeyOnly, Passphrase, Cipher, KeyFormat, Comment);
  const TFileIoResult r = WriteWholeFile(StringToUtf8(FileName), s.Bytes().data(), s.Bytes().size());
  if (r == TFileIoResult::CannotOpen) throw Exception(u"Cannot create file \"" + FileName + u"\"");
  if (r != TFileIoResult::Ok) throw Exception(u"Stream write error");
}

void TAsymmetricKey::ExportTo(TStream& Stream, bool PublicKeyOnly, const String& Passphrase,
                              TScSymmetricAlgorithm Cipher, TScKeyFormat KeyFormat, const String& Comment) {
  // The argument checks come before any output. A public-only export takes the default, IETF or
  // PEM format and no passphrase; anything else needs the private part. IsPrivate can be trusted
  // to answer here because the key is known to be ready.
  if (!FReady) RaiseScError(seKeyNotReady);
  if (PublicKeyOnly) {
    if (KeyFormat != kfDefault && KeyFormat != kfIETF && KeyFormat != kfPEM)
      RaiseScError(seNotCompatibleFormatWithPublicKeyOnly);
    if (!Passphrase.empty()) RaiseScError(seNotCompatibleFormatWithPassphrase);
  } else if (!IsPrivate()) {
    RaiseScError(seKeyNotPrivate);
  }
  // These two formats write the private key unencrypted, so a passphrase is refused rather than
  // silently ignored. kfPKCS8Encrypted is the form that uses one.
  if (!Passphrase.empty() && (KeyFormat == kfPKCS8Der || KeyFormat == kfPKCS8))
    RaiseScError(seNotCompatibleFormatWithPassphrase);
  // A comment is accepted for public-only exports and for the IETF format; other private exports
  // refuse it.
  if (!Comment.empty() && KeyFormat != kfIETF && !PublicKeyOnly) RaiseScError(seNotCompatibleFormatWithComment);
  const std::string comment = TextOf(PassphraseAscii(Comment));
  const char* label = FAlgorithm == aaRSA ? "RSA" : FAlgorithm == aaDSA ? "DSA" : "EC";
  std::string out;
  TBytes body;
  // Bound to body before the switch fills it, so it covers whichever branch writes the key.
  TWipe wipeBody(body);
  std::string begin, end, header;
  size_t width = 64;
  bool writeComment = !comment.empty();
  switch (KeyFormat) {
    case kfDefault:
    case kfPEM:
      // The one place where kfDefault and kfPEM part: a public key in the default format becomes a
      // single OpenSSH line. For a private key both give the same PEM block.
      if (PublicKeyOnly && KeyFormat == kfDefault) {
        out = WriteOpenSshLine(*this, comment);
        break;
      }
      body = WriteRsaDsaDer(*this, PublicKeyOnly);
      if (FAlgorithm == aaEC && (PublicKeyOnly || IsCurve25519Key(*this))) {
        // EC public keys travel as SubjectPublicKeyInfo; a Curve25519-family
        // private key has no SEC 1 form and is written as PKCS#8.
        if (!PublicKeyOnly) {
          if (!Passphrase.empty()) RaiseScError(seNotCompatibleFormatWithECKey);
          // The buffer is about to be replaced, and wipeBody sees just the final contents, so the
          // old bytes are zeroed first.
          SecureZero(body);
          body = WritePrivateKeyInfo(*this);
        }
        label = "";
      }
      // The space is added just when there is a label: "RSA" gives "RSA PRIVATE KEY", while an
      // empty label gives "PRIVATE KEY".
      begin = PemBegin(std::string(label) + (*label ? " " : "") + (PublicKeyOnly ? "PUBLIC KEY" : "PRIVATE KEY"));
      end = PemEnd(std::string(label) + (*label ? " " : "") + (PublicKeyOnly ? "PUBLIC KEY" : "PRIVATE KEY"));
      // Has to come before the base64 step below, since it works on body and returns the header
      // lines that go in front of it.
      if (!PublicKeyOnly && !Passphrase.empty()) header = WritePemEncryption(Passphrase, Cipher, body);
      break;
    case kfPKCS8Der:
      body = WritePrivateKeyInfo(*this);
      // Raw DER goes out as it is. begin stays empty, which makes the armour step below skip it.
      out = TextOf(body);
      break;
    case kfPKCS8:
      body = WritePrivateKeyInfo(*this);
      begin = PemBegin("PRIVATE KEY");
      end = PemEnd("PRIVATE KEY");
      break;
    case kfPKCS8Encrypted:
      body = WriteEncryptedPrivateKeyInfo(*this, Passphrase, Cipher);
      begin = PemBegin("ENCRYPTED PRIVATE KEY");
      end = PemEnd("ENCRYPTED PRIVATE KEY");
      break;
    case kfIETF:
      if (PublicKeyOnly) {
        body = GetSSHPublicBlob();
        begin = Rfc4716Begin("SSH2 PUBLIC KEY");
        end = Rfc4716End("SSH2 PUBLIC KEY");
      } else {
        // An encrypted private key in this format is written with triple DES in CBC mode, so
        // another cipher is refused. Without a passphrase the Cipher argument has no effect and is
        // not checked.
        if (!Passphrase.empty() && Cipher != saTripleDES_cbc) RaiseScError(seCipherNotSupported);
        body = WriteSsh2PrivateKey(*this, Passphrase);
        begin = Rfc4716Begin("SSH2 ENCRYPTED PRIVATE KEY");
        end = Rfc4716End("SSH2 ENCRYPTED PRIVATE KEY");
        width = 70;
      }
      break;
    default:
      RaiseScError(seInvalidInputArgs);
  }
  // An empty begin marks the forms that are already complete in out: the OpenSSH line and raw DER.
  if (!begin.empty()) {
    out = begin + "\n" + header;
    // A long comment is folded with backslashes, while the base64 body is broken with plain
    // newlines. Encryption headers and a comment do not occur together, because private PEM
    // exports refuse a comment.
    if (writeComment) out += Wrap("Comment: " + comment, width, true);
    out += Wrap(Base64Encode(body), width, false);
    out += end + "\n";
  }
  Stream.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
  // out may hold a complete copy of the private key, which the wipe of body does not reach.
  SecureZero(out.data(), out.size());
}

// --- fingerprints and comparison ---------------------------------------------

TBytes TAsymmetricKey::GetSSHPublicBlob() const { return keys::GetSSHPublicBlob(*this); }

// The hash is taken over the SSH public blob, so a private key and its public half have the same
// fingerprint.
void TAsymmetricKey::GetFingerprint(TScHashAlgorithm HashAlgorithm, TBytes& Fingerprint) {
  CheckReady();
  Fingerprint = HashOf(HashAlgorithm, GetSSHPublicBlob());
}

void TAsymmetricKey::GetFingerprintText(TScHashAlgorithm HashAlgorithm, String& Text) {
  TBytes fp;
  GetFingerprint(HashAlgorithm, fp);
  static const char16_t kHex[] = u"0123456789abcdef";
  Text.clear();
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i > 0) Text += u':';
    // The high half of the byte comes first, so the bytes 0x0A 0xFF give "0a:ff". The separator
    // precedes every byte but the first, which leaves no colon at the end.
    Text += kHex[fp[i] >> 4];
    Text += kHex[fp[i] & 15];
  }
}

// A key that cannot be made ready raises an error instead of comparing as different; a null
// argument gives false. Private parts are compared just when both keys have one, so a private key
// equals its own public key.
bool TAsymmetricKey::Equals(TAsymmetricKey* Other) {
  CheckReady();
  if (Other == nullptr) return false;
  Other->CheckReady();
  if (FAlgorithm != Other->FAlgorithm) return false;
  const bool bothPrivate = IsPrivate() && Other->IsPrivate();
  switch (FAlgorithm) {
    case aaDSA: {
      const TDSAData &a = FDSAData, &b = Other->FDSAData;
      if (!SameValue(a.G, b.G) || !SameValue(a.P, b.P) || !SameValue(a.Q, b.Q) || !SameValue(a.Y, b.Y)) return false;
      return !bothPrivate || SameValue(a.X, b.X);
    }
    case aaRSA: {
      const TRSAData &a = FRSAData, &b = Other->FRSAData;
      if (!SameValue(a.PubExp, b.PubExp) || !SameValue(a.PubMod, b.PubMod)) return false;
      return !bothPrivate ||
             (SameValue(a.D, b.D) && SameValue(a.P, b.P) && SameValue(a.Q, b.Q) && SameValue(a.U, b.U));
    }
    case aaEC: {
      const TECData &a = FECData, &b = Other->FECData;
      auto* ca = dynamic_cast<const TEllipticCurve*>(a.Curve.get());
      auto* pa = dynamic_cast<const TEcPoint*>(a.PublicPoint.get());
      auto* pb = dynamic_cast<const TEcPoint*>(b.PublicPoint.get());
      if (!ca || !pa || !pb || !ca->Equals(dynamic_cast<const TEllipticCurve*>(b.Curve.get())) || !pa->Equals(pb))
        return false;
      if (!bothPrivate) return true;
      // The private values are compared as bytes, and both temporary copies are put under TWipe
      // before the comparison.
      TBytes va = EcPrivateValue(*this), vb = EcPrivateValue(*Other);
      TWipe wa(va), wb(vb);
      return va == vb;
    }
  }
  return false;
}

// --- operations -------------------------------------------------------------

namespace {
// Ed25519 signs the message itself; it carries its own hash.
bool SignsMessage(const TAsymmetricKey& Key) {
  // The curve pointer is tested before IsCurve25519Key is called, so an EC key without a curve
  // answers false.
  return Key.Algorithm() == aaEC && Key.EC().Curve && IsCurve25519Key(Key);
}
}  // namespace

TBytes TAsymmetricKey::Sign(const TBytes& Data, TScHashAlgorithm HashAlgorithm, TScPaddingScheme Padding) {
  // For these keys the parameter named Digest receives the whole message. Hashing it here first
  // would give a signature over different data.
  if (SignsMessage(*this)) return SignHash(Data, HashAlgorithm, Padding);
  // haNone means that Data is already what should be signed. Otherwise the hash is computed here,
  // and its id is still passed on because RsaSign takes it.
  return SignHash(HashAlgorithm == haNone ? Data : HashOf(HashAlgorithm, Data), HashAlgorithm, Padding);
}

TBytes TAsymmetricKey::SignHash(const TBytes& Digest, TScHashAlgorithm HashAlgorithm, TScPaddingScheme Padding) {
  // This has to come before IsPrivate, which would report a listed key that is not ready yet as
  // having no private part.
  CheckReady();
  if (!IsPrivate()) RaiseScError(seCannotSignData);
  TCriticalSectionLock guard(FLock);
  switch (FAlgorithm) {
    case aaDSA:
      return DsaSign(*this, Digest);
    case aaRSA:
      return RsaSign(*this, Digest, HashAlgorithm, Padding);
    case aaEC:
      break;
  }
  // The EC case leaves the switch and ends here; hash id and padding play no part for DSA and EC.
  // The static_cast depends on PublicPoint holding a TEcPoint, which is what GenerateEC and
  // AssignData store.
  return EcCurve(*this).SignHash(Digest, FECData.PrivateKey.get(),
                                 static_cast<const TEcPoint*>(FECData.PublicPoint.get()));
}

bool TAsymmetricKey::VerifySign(const TBytes& Data, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                                TScPaddingScheme Padding) {
  // Must make the same choice between message and digest as Sign, or signatures made there would
  // not verify here.
  if (SignsMessage(*this)) return VerifyHashSign(Data, Signature, HashAlgorithm, Padding);
  return VerifyHashSign(HashAlgorithm == haNone ? Data : HashOf(HashAlgorithm, Data), Signature, HashAlgorithm,
                        Padding);
}

bool TAsymmetricKey::VerifyHashSign(const TBytes& Digest, const TBytes& Signature, TScHashAlgorithm HashAlgorithm,
                                    TScPaddingScheme Padding) {
  // The key must be ready, but no private part is asked for, so a public key is enough.
  CheckReady();
  TCriticalSectionLock guard(FLock);
  switch (FAlgorithm) {
    case aaDSA:
      return DsaVerify(*this, Digest, Signature);
    case aaRSA:
      return RsaVerify(*this, Digest, Signature, HashAlgorithm, Padding);
    case aaEC:
      break;
  }
  return EcCurve(*this).VerifyHashSign(Digest, Signature, static_cast<const TEcPoint*>(FECData.PublicPoint.get()));
}

namespace {
// Shared by Encrypt and Decrypt, which are RSA operations here. The algorithm is tested before the
// padding, so a DSA or EC key gets the error about the key even when the padding is wrong as well.
void CheckCryptPadding(TScAsymmetricAlgorithm Algorithm, TScPaddingScheme Padding) {
  if (Algorithm == aaDSA) RaiseScError(seDSACannotEncrypt);
  if (Algorithm == aaEC) RaiseScError(seECCannotEncrypt);
  if (Padding != psPKCS1Encryption && Padding != psOAEP && Padding != psNone) RaiseScError(seImproperPaddingMode);
}
}  // namespace

TBytes TAsymmetricKey::Encrypt(const TBytes& Data, TScPaddingScheme Padding) {
  CheckReady();
  CheckCryptPadding(FAlgorithm, Padding);
  TCriticalSectionLock guard(FLock);
  // The padding builds the block first, and the public operation is then applied to that block.
  return RsaPublicOperation(*this, RsaEncryptPad(*this, Data, Padding));
}

TBytes TAsymmetricKey::Decrypt(const TBytes& Data, TScPaddingScheme Padding) {
  CheckReady();
  CheckCryptPadding(FAlgorithm, Padding);
  if (!IsPrivate()) RaiseScError(seCannotDecryptData);
  TCriticalSectionLock guard(FLock);
  // An RSA ciphertext is exactly as long as the modulus: 256 bytes for a 2048-bit key. Shorter or
  // longer input is refused before the private operation.
  if (Data.size() != static_cast<size_t>(GetModulusSize(*this)))
    throw EScError::CreateCode(seErrorEncryptingData, String(u"Invalid message length"));
  TBytes block = RsaPrivateOperation(*this, Data);
  // block holds the decrypted data with its padding, so it is put under TWipe before the
  // unpadding, which may throw.
  TWipe w(block);
  return RsaDecryptUnpad(*this, block, Padding);
}

// --- TKeyHelper -------------------------------------------------------------

void TKeyHelper::SetRsaComponents(TAsymmetricKey& Key, TRSAData Values) {
  Key.Clear();
  Key.RSA() = std::move(Values);
  Key.SetAlgorithm(aaRSA);
  Key.SetKeyReady();
}

// Follows the order of ImportBytes: parse under the lock, clear the key if the reader throws, and
// save after the lock is released.
void TKeyHelper::ImportSSHBlob(TAsymmetricKey& Key, const TBytes& Blob) {
  {
    TCriticalSectionLock guard(Key.Lock());
    Key.Clear();
    try {
      ReadSshPublicBlob(Key, Blob);
    } catch (...) {
      Key.Clear();
      throw;
    }
  }
  Key.SaveChanges();
}

TBytes TKeyHelper::GetSSHBlob(TAsymmetricKey& Key) {
  Key.CheckReady();
  return Key.GetSSHPublicBlob();
}

// Kind picks the structure: 0 a bare RSA or DSA one, 1 a PrivateKeyInfo, 2 a key info, 3 a
// CryptoAPI blob. Algorithm matters just for 0, and PublicOnly for 0 and 2. Unlike ImportSSHBlob,
// this does not call SaveChanges.
void TKeyHelper::ImportDER(TAsymmetricKey& Key, const TBytes& Data, int Kind, TScAsymmetricAlgorithm Algorithm,
                           bool PublicOnly) {
  TCriticalSectionLock guard(Key.Lock());
  Key.Clear();
  try {
    switch (Kind) {
      case 0:
        ReadRsaDsaDer(Key, Data, Algorithm, PublicOnly);
        break;
      case 1:
        ReadPrivateKeyInfo(Key, Data);
        break;
      case 2:
        ReadKeyInfo(Key, Data, PublicOnly);
        break;
      case 3:
        ReadCryptoApiBlob(Key, Data);
        break;
      default:
        // Raised inside the try block, so an unknown Kind also leaves the key cleared.
        RaiseScError(seWrongDataFormat);
    }
  } catch (...) {
    Key.Clear();
    throw;
  }
  // Catches readers that return normally without having made the key ready.
  if (!Key.Ready()) TAsymmetricKey::RaiseBrokenKey();
}

TBytes TKeyHelper::ExportDER(TAsymmetricKey& Key) {
  if (!Key.Ready()) RaiseScError(seKeyNotReady);
  // The private structure is written when the key has a private part, the public one otherwise.
  return WriteRsaDsaDer(Key, !Key.IsPrivate());
}

// Does the same work as ImportDER with Kind 3, including the final readiness check and the absence
// of SaveChanges.
void TKeyHelper::ImportCryptoAPIBlob(TAsymmetricKey& Key, const TBytes& Blob) {
  TCriticalSectionLock guard(Key.Lock());
  Key.Clear();
  try {
    ReadCryptoApiBlob(Key, Blob);
  } catch (...) {
    Key.Clear();
    throw;
  }
  if (!Key.Ready()) TAsymmetricKey::RaiseBrokenKey();
}

}  // namespace jvo
