/*
 * Builds the client's key_share list, parses the server's answer and combines the two into the raw
 * shared secret. Keys are made lazily: AddGroup records only a group, and Encode has Generate fill
 * in the key pair before writing the public half. The server's answer is decoded into a separate
 * object, which SharedSecret takes together with the index of our share. Encode must therefore run
 * before SharedSecret, on the same object, or there is no private value to use.
 */
#include "tls/tls13_key_share.h"

#include <algorithm>

#include "crypto/ct_utils.h"
#include "crypto/random.h"
#include "pki/cipher_suites.h"
#include "tls/tls_options.h"

namespace jvo {

namespace {

[[noreturn]] void Wrong() { RaiseScError(seWrongExtensionData); }

// Gives the group's index, or -1 for a code not in the table, which Decode turns into an error.
int GroupByCode(uint16_t Code) {
  for (int i = 0; i < kNamedGroupCount; ++i)
    if (NamedGroupCode(i) == Code) return i;
  return -1;
}

// PrimeOf: the prime of a finite-field group (GetFfdheGroupPrime counts
// them from ffdhe2048 in the order of their constants).
const TBigInteger& PrimeOf(uint8_t Group) { return GetFfdheGroupPrime(Group - ngFfdhe2048); }

size_t PrimeBytes(uint8_t Group) { return static_cast<size_t>(PrimeOf(Group).BitCount() / 8); }

}  // namespace

// Only groups are copied, so encoding the copy generates fresh keys and sends different shares
// from the source's.
TTlsKeyShareExtension::TTlsKeyShareExtension(const TTlsKeyShareExtension& Source) : TTlsHelloExtension() {
  for (const TShare& s : Source.FShares) AddGroup(s.Group);
}

TTlsKeyShareExtension::~TTlsKeyShareExtension() { Clear(); }

void TTlsKeyShareExtension::AddGroup(uint8_t Group) {
  if (Group >= kNamedGroupCount) RaiseScError(seInvalidInputArgs);
  TShare s;
  s.Group = Group;
  FShares.push_back(std::move(s));
}

void TTlsKeyShareExtension::Clear() {
  // The curve scalars and big integers wipe themselves when freed.
  FShares.clear();
}

const TTlsKeyShareExtension::TShare& TTlsKeyShareExtension::At(int Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(u"List index out of bounds (" + IntToStr(Index) + u")");
  return FShares[static_cast<size_t>(Index)];
}

bool TTlsKeyShareExtension::HasShare(int Index) const {
  const TShare& s = At(Index);
  return s.Public != nullptr || s.DhPublic != nullptr;
}

// Does nothing when the private value already exists, which keeps repeated encodings identical.
void TTlsKeyShareExtension::Generate(TShare& Share) const {
  if (IsFfdheGroup(Share.Group)) {
    if (Share.DhPrivate) return;
    const TBigInteger& p = PrimeOf(Share.Group);
    // Half as many bits as the prime: for ffdhe2048, 2048 / 16 gives a 128-byte exponent.
    TBytes x(static_cast<size_t>(p.BitCount() / 16));
    SystemRandomBytes(x.data(), x.size());
    x[0] |= 0x80;  // the exponent keeps its full length
    Share.DhPrivate = std::make_unique<TBigInteger>(x);
    SecureZero(x);
    Share.DhPublic = GetFfdheGenerator().ModPowSecret(*Share.DhPrivate, p);
    return;
  }
  if (Share.Private) return;
  Share.Curve = CreateCurve(Share.Group);
  Share.Curve->GenerateKeyPair(nullptr, Share.Private, Share.Public);
}

// Although const, this stores new keys in the mutable FShares, so concurrent calls on one object
// need outside locking.
TBytes TTlsKeyShareExtension::Encode() const {
  TBytes list;
  for (TShare& s : FShares) {
    Generate(s);
    // The finite-field value is written at the prime's full length (256 bytes for ffdhe2048), the
    // length Decode also demands.
    const TBytes share = IsFfdheGroup(s.Group) ? s.DhPublic->GetBytes(static_cast<int32_t>(PrimeBytes(s.Group)))
                                               : s.Curve->EncodePoint(s.Public.get());
    const uint16_t code = NamedGroupCode(s.Group);
    const size_t at = list.size();
    // Each entry is a two-byte group code, a two-byte length and the share: a 32-byte X25519 share
    // takes 36 bytes, and alone gives a 38-byte result with the list's own length.
    list.resize(at + 4 + share.size());
    list[at] = static_cast<uint8_t>(code >> 8);
    list[at + 1] = static_cast<uint8_t>(code);
    list[at + 2] = static_cast<uint8_t>(share.size() >> 8);
    list[at + 3] = static_cast<uint8_t>(share.size());
    std::copy(share.begin(), share.end(), list.begin() + static_cast<std::ptrdiff_t>(at + 4));
  }
  if (list.size() > 0xFFFF) RaiseScError(seInvalidInputArgs);
  TBytes out(list.size() + 2);
  out[0] = static_cast<uint8_t>(list.size() >> 8);
  out[1] = static_cast<uint8_t>(list.size());
  std::copy(list.begin(), list.end(), out.begin() + 2);
  return out;
}

// Existing shares, private keys included, are dropped first. Empty input leaves no share at all,
// which SharedSecret refuses.
void TTlsKeyShareExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  Clear();
  if (Length == 0) return;
  TByteReader body = ExtensionBody(Data, Offset, Length);
  const int group = GroupByCode(body.U16());
  if (group < 0) RaiseScError(seInvalidEllipticCurveName);
  AddGroup(static_cast<uint8_t>(group));
  if (body.Empty()) return;  // a HelloRetryRequest names the group alone
  TByteReader exchange = body.Prefixed16();
  body.ExpectEnd();
  const TBytes share = exchange.Copy(exchange.Remaining());
  const int32_t n = static_cast<int32_t>(share.size());
  TShare& s = FShares.back();
  if (IsFfdheGroup(s.Group)) {
    if (share.size() != PrimeBytes(s.Group)) Wrong();
    auto y = std::make_unique<TBigInteger>(share);
    // 1 < Y < p-1 (RFC 7919 section 5.1): 0, 1 and p-1 would make the
    // shared secret one of three known values.
    const TBigIntegerPtr top = PrimeOf(s.Group).Minus(1);
    // A bit count below 2 means 0 or 1; the comparison rejects p-1 and everything above it.
    if (y->BitCount() < 2 || y->GreaterOrEqual(*top)) Wrong();
    s.DhPublic = std::move(y);
    return;
  }
  s.Curve = CreateCurve(s.Group);
  // X25519 shares are exactly 32 bytes; a Weierstrass share must be an
  // uncompressed point of the curve (the curve checks it).
  try {
    s.Public = s.Curve->DecodePoint(share, 0, n);
  } catch (const EScError&) {
    // Any decoding error of the curve is reported under the one code for a bad share.
    RaiseScError(seIllegalKeyShareParameters);
  }
}

TSecureBytes TTlsKeyShareExtension::SharedSecret(int Index, const TTlsKeyShareExtension& Server) const {
  const TShare& mine = At(Index);
  // Exactly one server share is accepted, and its group must be the one at our index.
  if (Server.Count() != 1) RaiseScError(seIllegalKeyShareParameters);
  const TShare& theirs = Server.At(0);
  if (theirs.Group != mine.Group) RaiseScError(seIllegalKeyShareParameters);
  if (IsFfdheGroup(mine.Group)) {
    if (!mine.DhPrivate || !theirs.DhPublic) RaiseScError(seIllegalKeyShareParameters);
    const TBigInteger& p = PrimeOf(mine.Group);
    // Padding to the prime's length keeps leading zero bytes, which the key schedule needs for
    // both sides to derive the same secrets.
    return SecureFrom(
        theirs.DhPublic->ModPowSecret(*mine.DhPrivate, p)->GetBytes(static_cast<int32_t>(PrimeBytes(mine.Group))));
  }
  if (!mine.Private || !mine.Curve || !theirs.Public) RaiseScError(seIllegalKeyShareParameters);
  std::unique_ptr<TEcPoint> shared;
  try {
    // X25519 refuses an all-zero result (a small-order share).
    shared = mine.Curve->MultiplyPoint(theirs.Public.get(), mine.Private.get());
  } catch (const EScError&) {
    RaiseScError(seIllegalKeyShareParameters);
  }
  TSecureBytes encoded = SecureFrom(mine.Curve->EncodePoint(shared.get()));
  if (dynamic_cast<TEc25519Point*>(shared.get()) != nullptr) {
    // ORing all bytes together leaves zero only if every byte is zero, without stopping early at
    // the first nonzero one.
    uint8_t any = 0;
    for (uint8_t b : encoded) any |= b;
    if (any == 0) RaiseScError(seIllegalKeyShareParameters);
    return encoded;
  }
  const size_t size = static_cast<size_t>(mine.Curve->FSize);
  // The encoding is one prefix byte, then X and Y of equal size: with a size of 32 it has 65
  // bytes, and bytes 1 to 32 are returned as the secret.
  if (encoded.size() != 2 * size + 1) RaiseScError(seIllegalKeyShareParameters);
  return TSecureBytes(encoded.begin() + 1, encoded.begin() + 1 + static_cast<std::ptrdiff_t>(size));
}

}  // namespace jvo
