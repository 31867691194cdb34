#include "tls/hello_extensions.h"

#include "crypto/ct_utils.h"
#include "pki/asymmetric_key.h"
#include "pki/cipher_suites.h"
#include "tls/tls13_key_share.h"


namespace jvo {

namespace {

constexpr uint16_t kWireTypes[19] = {65535, 0, 1, 23, 35, 13, 5, 18, 16, 30032, 10, 11, 65281, 42, 43, 44, 50, 51, 49};

[[noreturn]] void Wrong() { RaiseScError(seWrongExtensionData); }

uint16_t Get16(const TBytes& d, int32_t p) {
  return static_cast<uint16_t>((d[static_cast<size_t>(p)] << 8) | d[static_cast<size_t>(p) + 1]);
}
void Put16(TBytes& d, uint32_t v) {
  d.push_back(static_cast<uint8_t>(v >> 8));
  d.push_back(static_cast<uint8_t>(v));
}
void Append(TBytes& d, const TBytes& s) { d.insert(d.end(), s.begin(), s.end()); }
TBytes Slice(const TBytes& d, int32_t p, int32_t n) {
  return TBytes(d.begin() + p, d.begin() + p + n);
}

// GroupByCode: the named-group index of a wire code, -1 when unknown.
int GroupByCode(uint16_t Code) {
  for (int i = 0; i < kNamedGroupCount; ++i)
    if (NamedGroupCode(i) == Code) return i;
  return -1;
}

std::string ToUtf8(const String& s) { return std::string(StringToUtf8(s)); }
String FromUtf8(std::string_view s) { return Utf8ToString(s); }

}  // namespace

uint16_t ExtensionWireType(TTlsExtensionKind Kind) { return kWireTypes[Kind]; }

const TTlsSignatureSchemeInfo& SignatureSchemeInfo(int Index) {
  struct TRow {
    TTlsSignatureScheme Scheme;
    TTlsSignatureSchemeInfo Info;
  };
  static constexpr TRow kRows[kSignatureSchemeCount] = {
      {ssRsaPkcs1Sha256, {haSHA2_256, aaRSA, psPKCS1}},
      {ssRsaPkcs1Sha384, {haSHA2_384, aaRSA, psPKCS1}},
      {ssRsaPkcs1Sha512, {haSHA2_512, aaRSA, psPKCS1}},
      {ssEcdsaSecp256r1Sha256, {haSHA2_256, aaEC, psNone}},
      {ssEcdsaSecp384r1Sha384, {haSHA2_384, aaEC, psNone}},
      {ssEcdsaSecp521r1Sha512, {haSHA2_512, aaEC, psNone}},
      {ssRsaPssRsaeSha256, {haSHA2_256, aaRSA, psPSS}},
      {ssRsaPssRsaeSha384, {haSHA2_384, aaRSA, psPSS}},
      {ssRsaPssRsaeSha512, {haSHA2_512, aaRSA, psPSS}},
      {ssRsaPssPssSha256, {haSHA2_256, aaRSA, psPSS}},
      {ssRsaPssPssSha384, {haSHA2_384, aaRSA, psPSS}},
      {ssRsaPssPssSha512, {haSHA2_512, aaRSA, psPSS}},
      {ssEd25519, {haNone, aaEC, psNone}},
      {ssRsaPkcs1Sha1, {haSHA1, aaRSA, psPKCS1}},
      {ssEcdsaSha1, {haSHA1, aaEC, psNone}},
  };
  static_assert([] {
    for (int i = 0; i < kSignatureSchemeCount; ++i)
      if (kRows[i].Scheme != i) return false;
    return true;
  }(), "a scheme row is not at its constant's index");
  if (Index < 0 || Index >= kSignatureSchemeCount) RaiseScError(seInvalidSignatureSchemeAlgorithm);
  return kRows[Index].Info;
}

TBytes TTlsHelloExtension::EncodeWithHeader() const {
  TBytes body = Encode();
  if (body.size() > 0xFFFF) RaiseScError(seInvalidInputArgs);
  TBytes out;
  out.reserve(body.size() + 4);
  Put16(out, GetType());
  Put16(out, static_cast<uint32_t>(body.size()));
  Append(out, body);
  return out;
}

void TTlsUnknownExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FData = Slice(Data, Offset, Length);
}

TBytes TTlsServerNameExtension::Encode() const {
  if (FServerNames.empty()) FServerNames.emplace_back();
  TBytes list;
  for (const String& name : FServerNames) {
    const std::string utf8 = ToUtf8(name);
    if (utf8.size() > 0xFFFF) RaiseScError(seInvalidInputArgs);
    list.push_back(0);
    Put16(list, static_cast<uint32_t>(utf8.size()));
    list.insert(list.end(), utf8.begin(), utf8.end());
  }
  if (list.size() > 0xFFFF) RaiseScError(seInvalidInputArgs);
  TBytes out;
  Put16(out, static_cast<uint32_t>(list.size()));
  Append(out, list);
  return out;
}

void TTlsServerNameExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FServerNames.clear();
  if (Length < 2) return;
  if (Get16(Data, Offset) + 2 != Length) Wrong();
  int32_t p = Offset + 2;
  const int32_t end = Offset + Length;
  while (end - p >= 3) {
    if (Data[static_cast<size_t>(p)] != 0) Wrong();
    const int32_t n = Get16(Data, p + 1);
    p += 3;
    if (n > end - p) Wrong();
    FServerNames.push_back(FromUtf8(std::string(Data.begin() + p, Data.begin() + p + n)));
    p += n;
  }
}

TBytes TTlsMaxFragmentLengthExtension::Encode() const {
  if (FMaxFragmentLength < mfl512 || FMaxFragmentLength > mfl4096) RaiseScError(seInvalidInputArgs);
  return TBytes{static_cast<uint8_t>(FMaxFragmentLength)};
}

void TTlsMaxFragmentLengthExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  if (Length != 1) Wrong();
  const uint8_t v = Data[static_cast<size_t>(Offset)];
  if (v < 1 || v > 4) Wrong();
  FMaxFragmentLength = static_cast<TTlsMaxFragmentLength>(v);
}

void TTlsExtendedMasterSecretExtension::Decode(const TBytes&, int32_t, int32_t Length) {
  if (Length != 0) Wrong();
}

void TTlsSessionTicketExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FTicket = Slice(Data, Offset, Length);
}

TBytes TTlsSignatureAlgorithmsExtension::Encode() const {
  TBytes out;
  Put16(out, static_cast<uint32_t>(2 * FSchemes.size()));
  for (uint8_t s : FSchemes) Put16(out, SignatureSchemeCode(s));
  return out;
}

void TTlsSignatureAlgorithmsExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FSchemes.clear();
  if (Length < 2) return;
  const int32_t n = Get16(Data, Offset);
  if (n + 2 != Length || (n & 1)) Wrong();
  for (int32_t p = Offset + 2; p < Offset + Length; p += 2) {
    const int s = TCipherSuites::ParseSignatureScheme(Data, p);
    if (s != kUnknownSignatureScheme) FSchemes.push_back(static_cast<uint8_t>(s));
  }
}

void TTlsSignatureAlgorithmsExtension::AddSchemeFor(TScHashAlgorithm Hash, TScAsymmetricAlgorithm Signature) {
  for (int i = 0; i < kSignatureSchemeCount; ++i)
    if (SignatureSchemeInfo(i).Hash == Hash && SignatureSchemeInfo(i).Signature == Signature) {
      FSchemes.push_back(static_cast<uint8_t>(i));
      return;
    }
  RaiseScError(seInvalidSignatureSchemeAlgorithm);
}

TBytes TTlsAlpnExtension::Encode() const {
  TBytes list;
  for (const String& name : FProtocolNames) {
    const std::string s = ToUtf8(name);
    if (s.size() > 255) RaiseScError(seInvalidInputArgs);
    list.push_back(static_cast<uint8_t>(s.size()));
    list.insert(list.end(), s.begin(), s.end());
  }
  TBytes out;
  Put16(out, static_cast<uint32_t>(list.size()));
  Append(out, list);
  return out;
}

void TTlsAlpnExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FProtocolNames.clear();
  if (Length <= 2) return;
  if (Get16(Data, Offset) + 2 != Length) Wrong();
  const int32_t n = Data[static_cast<size_t>(Offset) + 2];
  if (3 + n > Length) Wrong();
  FProtocolNames.push_back(FromUtf8(std::string(Data.begin() + Offset + 3, Data.begin() + Offset + 3 + n)));
}

TBytes TTlsSupportedGroupsExtension::Encode() const {
  TBytes out;
  Put16(out, static_cast<uint32_t>(2 * FGroups.size()));
  for (uint8_t g : FGroups) Put16(out, NamedGroupCode(g));
  return out;
}

void TTlsSupportedGroupsExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FCurves.clear();
  FGroups.clear();
  if (Length < 2) return;
  const int32_t n = Get16(Data, Offset);
  if (n + 2 != Length || (n & 1)) Wrong();
  for (int32_t p = Offset + 2; p < Offset + Length; p += 2) {
    const int g = GroupByCode(Get16(Data, p));
    if (g < 0) RaiseScError(seInvalidEllipticCurveName);
    AddGroup(static_cast<uint8_t>(g));
  }
}

TBytes TTlsEcPointFormatsExtension::Encode() const {
  TBytes out{0};
  for (uint8_t f = 0; f < 3; ++f)
    if (FFormats & (1u << f)) out.push_back(f);
  out[0] = static_cast<uint8_t>(out.size() - 1);
  return out;
}

void TTlsEcPointFormatsExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FFormats = 0;
  if (Length == 0) return;
  if (Data[static_cast<size_t>(Offset)] + 1 != Length) Wrong();
  for (int32_t p = Offset + 1; p < Offset + Length; ++p)
    if (Data[static_cast<size_t>(p)] < 3) FFormats |= static_cast<uint8_t>(1u << Data[static_cast<size_t>(p)]);
}

TBytes TTlsRenegotiationInfoExtension::Encode() const {
  if (!FRenegotiating) return TBytes{0};
  if (FClientVerifyData.size() > 255) RaiseScError(seInvalidInputArgs);
  TBytes out{static_cast<uint8_t>(FClientVerifyData.size())};
  Append(out, FClientVerifyData);
  return out;
}

void TTlsRenegotiationInfoExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  if (Length < 1 || Data[static_cast<size_t>(Offset)] + 1 != Length) RaiseScError(seInvalidMessage);
  FReceivedLength = Data[static_cast<size_t>(Offset)];
  const int32_t half = FReceivedLength / 2;
  FReceivedClientVerifyData = Slice(Data, Offset + 1, half);
  FReceivedServerVerifyData = Slice(Data, Offset + 1 + half, half);
}

void TTlsRenegotiationInfoExtension::SetClientVerifyData(const TBytes& Data, int32_t Offset, int32_t Count) {
  CheckRange(Data.size(), Offset, Count);
  FClientVerifyData = Slice(Data, Offset, Count);
  FReceivedClientVerifyData.clear();
}

void TTlsRenegotiationInfoExtension::SetServerVerifyData(const TBytes& Data, int32_t Offset, int32_t Count) {
  CheckRange(Data.size(), Offset, Count);
  FServerVerifyData = Slice(Data, Offset, Count);
  FReceivedServerVerifyData.clear();
}

void TTlsRenegotiationInfoExtension::Reset() {
  FClientVerifyData.clear();
  FServerVerifyData.clear();
  FReceivedClientVerifyData.clear();
  FReceivedServerVerifyData.clear();
}

void TTlsRenegotiationInfoExtension::CheckServerInfo(const TTlsRenegotiationInfoExtension& Server) {
  FReceivedClientVerifyData = Server.FReceivedClientVerifyData;
  FReceivedServerVerifyData = Server.FReceivedServerVerifyData;
  if (!FRenegotiating) {
    // RFC 5746 section 3.4: the first handshake's renegotiated_connection
    // is empty, not merely too short to hold verify data.
    if (Server.FReceivedLength != 0 || !FReceivedClientVerifyData.empty()) RaiseScError(seInvalidMessage);
    FSecureRenegotiation = true;
    return;
  }
  if (!FSecureRenegotiation) RaiseScError(seRenegotiationDenied);
  if (FReceivedClientVerifyData.empty()) RaiseScError(seInvalidMessage);
  if (!ConstantTimeEqual(FClientVerifyData, FReceivedClientVerifyData) ||
      !ConstantTimeEqual(FServerVerifyData, FReceivedServerVerifyData))
    RaiseScError(seInvalidRenegotiationInfo);
}

TBytes TTlsEarlyDataExtension::Encode() const {
  if (FMaxEarlyDataSize == 0) return {};
  const uint32_t v = FMaxEarlyDataSize;
  return TBytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)};
}

void TTlsEarlyDataExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  if (Length == 0) {
    FMaxEarlyDataSize = 0;
    return;
  }
  if (Length != 4) Wrong();
  const size_t p = static_cast<size_t>(Offset);
  FMaxEarlyDataSize = (uint32_t(Data[p]) << 24) | (uint32_t(Data[p + 1]) << 16) | (uint32_t(Data[p + 2]) << 8) |
                      Data[p + 3];
}

TBytes TTlsSupportedVersionsExtension::Encode() const {
  TBytes out{0};
  out.reserve(5);  // sized up front: growing the 1-byte list makes GCC 12 at -O3 warn falsely
  if (FProtocols & ProtocolBit(tpTls13)) out.insert(out.end(), {3, 4});
  if (FProtocols & ProtocolBit(tpTls12)) out.insert(out.end(), {3, 3});
  out[0] = static_cast<uint8_t>(out.size() - 1);
  return out;
}

void TTlsSupportedVersionsExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  if (Length != 2) Wrong();
  const uint8_t a = Data[static_cast<size_t>(Offset)], b = Data[static_cast<size_t>(Offset) + 1];
  // Only the final TLS 1.3 code: drafts are neither offered nor taken.
  if (a != 3 || b != 4) Wrong();
  FProtocols = ProtocolBit(tpTls13);
}

TBytes TTlsCookieExtension::Encode() const {
  if (FCookie.size() > 0xFFFF) RaiseScError(seInvalidInputArgs);
  TBytes out;
  Put16(out, static_cast<uint32_t>(FCookie.size()));
  Append(out, FCookie);
  return out;
}

void TTlsCookieExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  if (Length < 2 || Get16(Data, Offset) + 2 != Length) Wrong();
  FCookie = Slice(Data, Offset + 2, Length - 2);
}

void TTlsPostHandshakeAuthExtension::Decode(const TBytes&, int32_t, int32_t Length) {
  if (Length != 0) Wrong();
}

// --- the list ---------------------------------------------------------------

void TTlsHelloExtensions::Add(std::unique_ptr<TTlsHelloExtension> Extension) {
  if (!Extension) RaiseScError(seInvalidInputArgs);
  for (const auto& e : FItems) {
    const bool duplicate = Extension->GetKind() != ekUnknown ? e->GetKind() == Extension->GetKind()
                                                              : e->GetType() == Extension->GetType();
    if (duplicate)
      throw EScError::CreateCode(seExtensionClassDuplicated, String(Extension->ClassName()));
  }
  FItems.push_back(std::move(Extension));
}

void TTlsHelloExtensions::Assign(const TTlsHelloExtensions& Source) {
  if (&Source == this) return;
  FItems.clear();
  for (const auto& e : Source.FItems) Add(e->Clone());
}

TBytes TTlsHelloExtensions::Encode() const {
  if (FItems.empty()) return {};
  TBytes body;
  for (const auto& e : FItems) Append(body, e->EncodeWithHeader());
  if (body.size() > 0xFFFF) RaiseScError(seInvalidInputArgs);
  TBytes out;
  Put16(out, static_cast<uint32_t>(body.size()));
  Append(out, body);
  return out;
}

std::unique_ptr<TTlsHelloExtension> TTlsHelloExtensions::CreateByType(uint16_t Type) {
  switch (Type) {
    case 0: return std::make_unique<TTlsServerNameExtension>();
    case 1: return std::make_unique<TTlsMaxFragmentLengthExtension>();
    case 23: return std::make_unique<TTlsExtendedMasterSecretExtension>();
    case 35: return std::make_unique<TTlsSessionTicketExtension>();
    case 13: return std::make_unique<TTlsSignatureAlgorithmsExtension>();
    case 5: return std::make_unique<TTlsStatusRequestExtension>();
    case 18: return std::make_unique<TTlsSignedCertificateTimestampExtension>();
    case 16: return std::make_unique<TTlsAlpnExtension>();
    case 30032: return std::make_unique<TTlsChannelIdExtension>();
    case 10: return std::make_unique<TTlsSupportedGroupsExtension>();
    case 11: return std::make_unique<TTlsEcPointFormatsExtension>();
    case 65281: return std::make_unique<TTlsRenegotiationInfoExtension>();
    case 42: return std::make_unique<TTlsEarlyDataExtension>();
    case 43: return std::make_unique<TTlsSupportedVersionsExtension>();
    case 44: return std::make_unique<TTlsCookieExtension>();
    case 50: return std::make_unique<TTlsSignatureAlgorithmsCertExtension>();
    case 49: return std::make_unique<TTlsPostHandshakeAuthExtension>();
    case 51: return std::make_unique<TTlsKeyShareExtension>();
    default: {
      auto u = std::make_unique<TTlsUnknownExtension>();
      u->FType = Type;
      return u;
    }
  }
}

void TTlsHelloExtensions::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  if (Offset < 0 || Length < 2 || static_cast<int64_t>(Offset) + Length > static_cast<int64_t>(Data.size()))
    RaiseScError(seInvalidMessage);
  int32_t total = Get16(Data, Offset);
  // The block fills the body exactly: nothing may follow it.
  if (total + 2 != Length) RaiseScError(seInvalidMessage);
  int32_t p = Offset + 2;
  while (total >= 4) {
    const uint16_t type = Get16(Data, p);
    const int32_t n = Get16(Data, p + 2);
    total -= n + 4;
    if (total < 0) Wrong();
    auto e = CreateByType(type);
    e->Decode(Data, p + 4, n);
    Add(std::move(e));
    p += 4 + n;
  }
}

TTlsHelloExtension* TTlsHelloExtensions::FindByKind(TTlsExtensionKind Kind) const {
  for (const auto& e : FItems)
    if (e->GetKind() == Kind) return e.get();
  return nullptr;
}

}  // namespace jvo
