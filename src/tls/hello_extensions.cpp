/*
 * Encodes and decodes the extensions of TLS hello messages, and keeps them in a list that refuses
 * duplicates. On the way in, the list's Decode walks the extension block, has CreateByType pick a
 * class from the kExtensions table, lets that object decode its own byte range and then adds it.
 * On the way out, Encode asks the items in list order for their body with type and length in front
 * and puts the total length before them. Decoders go through ExtensionBody, which bounds the
 * reader to one extension. Several encoders and decoders are not mirror images, because the
 * client's and the server's forms of an extension differ.
 */
#include "tls/hello_extensions.h"

#include "crypto/ct_utils.h"
#include "pki/asymmetric_key.h"
#include "pki/cipher_suites.h"
#include "transport/host_name_a_labels.h"
#include "tls/tls13_key_share.h"


namespace jvo {

namespace {

// Gives the table one plain function per class, with the base class pointer as its return type;
// std::make_unique itself returns a pointer to the derived class and would not match Create.
template <typename T>
std::unique_ptr<TTlsHelloExtension> Make() {
  return std::make_unique<T>();
}

// TExtensionRow: one extension this list knows: its kind, its number on the
// wire and the class that reads and writes it.
struct TExtensionRow {
  TTlsExtensionKind Kind;
  uint16_t Type;
  std::unique_ptr<TTlsHelloExtension> (*Create)();
};

// Numbers of the IANA TLS ExtensionType registry (RFC 6066, 6961, 6962,
// 7301, 7627, 8422, 5077, 5746, 8446; channel_id is the draft's).
constexpr TExtensionRow kExtensions[] = {
    {ekServerName, 0, &Make<TTlsServerNameExtension>},
    {ekMaxFragmentLength, 1, &Make<TTlsMaxFragmentLengthExtension>},
    {ekStatusRequest, 5, &Make<TTlsStatusRequestExtension>},
    {ekSupportedGroups, 10, &Make<TTlsSupportedGroupsExtension>},
    {ekEcPointFormats, 11, &Make<TTlsEcPointFormatsExtension>},
    {ekSignatureAlgorithms, 13, &Make<TTlsSignatureAlgorithmsExtension>},
    {ekAlpn, 16, &Make<TTlsAlpnExtension>},
    {ekSignedCertificateTimestamp, 18, &Make<TTlsSignedCertificateTimestampExtension>},
    {ekExtendedMasterSecret, 23, &Make<TTlsExtendedMasterSecretExtension>},
    {ekSessionTicket, 35, &Make<TTlsSessionTicketExtension>},
    {ekEarlyData, 42, &Make<TTlsEarlyDataExtension>},
    {ekSupportedVersions, 43, &Make<TTlsSupportedVersionsExtension>},
    {ekCookie, 44, &Make<TTlsCookieExtension>},
    {ekPostHandshakeAuth, 49, &Make<TTlsPostHandshakeAuthExtension>},
    {ekSignatureAlgorithmsCert, 50, &Make<TTlsSignatureAlgorithmsCertExtension>},
    {ekKeyShare, 51, &Make<TTlsKeyShareExtension>},
    {ekChannelId, 30032, &Make<TTlsChannelIdExtension>},
    {ekRenegotiationInfo, 65281, &Make<TTlsRenegotiationInfoExtension>},
};

// The number of an extension this list does not know.
constexpr uint16_t kUnknownExtensionType = 65535;

// Wrong is the failure ExtensionBody falls back on; InvalidMessage serves the outer extension
// block and renegotiation_info.
[[noreturn]] void Wrong() { RaiseScError(seWrongExtensionData); }
[[noreturn]] void InvalidMessage() { RaiseScError(seInvalidMessage); }

// Writes the high byte first and drops bits above the low 16: 0x10203 would go out as 02 03. Size
// checks against 0xFFFF before a call prevent a length from being cut this way.
void Put16(TBytes& d, uint32_t v) {
  d.push_back(static_cast<uint8_t>(v >> 8));
  d.push_back(static_cast<uint8_t>(v));
}
void Append(TBytes& d, const TBytes& s) { d.insert(d.end(), s.begin(), s.end()); }
// Does no range check of its own; both callers run CheckRange first.
TBytes Slice(const TBytes& d, int32_t p, int32_t n) {
  return TBytes(d.begin() + p, d.begin() + p + n);
}
TBytes Copy(std::span<const uint8_t> b) { return TBytes(b.begin(), b.end()); }

// GroupByCode: the named-group index of a wire code, -1 when unknown.
int GroupByCode(uint16_t Code) {
  for (int i = 0; i < kNamedGroupCount; ++i)
    if (NamedGroupCode(i) == Code) return i;
  return -1;
}

std::string ToUtf8(const String& s) { return std::string(StringToUtf8(s)); }
String FromUtf8(std::string_view s) { return Utf8ToString(s); }

}  // namespace

// The reverse of the lookup in CreateByType. A kind without a row, such as ekUnknown, gets 65535.
uint16_t ExtensionWireType(TTlsExtensionKind Kind) {
  for (const TExtensionRow& row : kExtensions)
    if (row.Kind == Kind) return row.Type;
  return kUnknownExtensionType;
}

// The returned reader sees the extension's own bytes and nothing after them, so a wrong inner
// length cannot reach into the next extension. It views Data rather than owning a copy, so Data
// must outlive it. Fail must not return, or subspan would run with the bad range.
TByteReader ExtensionBody(const TBytes& Data, int32_t Offset, int32_t Length, TByteReader::TFail Fail) {
  if (Fail == nullptr) Fail = &Wrong;
  if (Offset < 0 || Length < 0 || static_cast<int64_t>(Offset) + Length > static_cast<int64_t>(Data.size())) Fail();
  return TByteReader(std::span<const uint8_t>(Data).subspan(static_cast<size_t>(Offset), static_cast<size_t>(Length)),
                     Fail);
}

// The scheme constant is the row index, so the lookup is direct. The rsae and pss rows of one hash
// hold equal values: Info alone cannot tell these schemes apart. Ed25519 has haNone because the
// scheme hashes the message internally.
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
  // Runs at compile time, so a row inserted out of order stops the build instead of pairing a
  // scheme with another one's hash. A forgotten row is caught too, as the array's last row would
  // then be zero-filled.
  static_assert([] {
    for (int i = 0; i < kSignatureSchemeCount; ++i)
      if (kRows[i].Scheme != i) return false;
    return true;
  }(), "a scheme row is not at its constant's index");
  if (Index < 0 || Index >= kSignatureSchemeCount) RaiseScError(seInvalidSignatureSchemeAlgorithm);
  return kRows[Index].Info;
}

// Puts type and body length, 2 bytes each, before what Encode returns. Type 43 with a 5-byte body
// starts 00 2B 00 05; an empty body still gets its 4 header bytes.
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

// The body is kept as raw bytes without any reading of its content, in a copy that does not depend
// on Data.
void TTlsUnknownExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FData = Copy(ExtensionBody(Data, Offset, Length).Rest());
}

TBytes TTlsServerNameExtension::Encode() const {
  // With no name set, one empty name is added first, so the list has at least one entry. The added
  // name stays in the field after the call.
  if (FServerNames.empty()) FServerNames.emplace_back();
  TBytes list;
  for (const String& name : FServerNames) {
    // RFC 6066 section 3: "The hostname is represented as a byte string
    // using ASCII encoding": a label outside ASCII goes out as its A-label.
    const std::string utf8 = ToUtf8(HostNameToALabels(name));
    if (utf8.size() > 0xFFFF) RaiseScError(seInvalidInputArgs);
    // Name type 0 is host_name. A 3-byte name makes a 6-byte entry (type, 2 length bytes, name),
    // so the list length is 6 and the whole body 8 bytes.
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
  if (Length < 2) return;  // a server's acknowledgement is empty
  TByteReader body = ExtensionBody(Data, Offset, Length);
  TByteReader list = body.Prefixed16();
  body.ExpectEnd();
  // host_name entries; fewer than 3 bytes left over are ignored.
  while (list.Remaining() >= 3) {
    // Another name type fails the whole extension, since the layout of its entry is not known and
    // the loop could not step over it.
    if (list.U8() != 0) Wrong();
    const auto name = list.Prefixed16().Rest();
    FServerNames.push_back(FromUtf8(std::string(name.begin(), name.end())));
  }
}

// The enum value is itself the wire code, 1 for mfl512 up to 4 for mfl4096; a value outside that
// range is refused rather than sent.
TBytes TTlsMaxFragmentLengthExtension::Encode() const {
  if (FMaxFragmentLength < mfl512 || FMaxFragmentLength > mfl4096) RaiseScError(seInvalidInputArgs);
  return TBytes{static_cast<uint8_t>(FMaxFragmentLength)};
}

void TTlsMaxFragmentLengthExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  TByteReader body = ExtensionBody(Data, Offset, Length);
  const uint8_t v = body.U8();
  body.ExpectEnd();
  if (v < 1 || v > 4) Wrong();
  FMaxFragmentLength = static_cast<TTlsMaxFragmentLength>(v);
}

// The extension is a bare flag: its presence is the message, and a body with even one byte is
// refused.
void TTlsExtendedMasterSecretExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  ExtensionBody(Data, Offset, Length).ExpectEnd();
}

// The ticket has no inner length prefix: the entire body is the ticket, and an empty body gives an
// empty one.
void TTlsSessionTicketExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FTicket = Copy(ExtensionBody(Data, Offset, Length).Rest());
}

// FSchemes holds scheme indexes, which become wire codes only here. Two schemes give a list length
// of 4 and a body of 6 bytes.
TBytes TTlsSignatureAlgorithmsExtension::Encode() const {
  TBytes out;
  Put16(out, static_cast<uint32_t>(2 * FSchemes.size()));
  for (uint8_t s : FSchemes) Put16(out, SignatureSchemeCode(s));
  return out;
}

void TTlsSignatureAlgorithmsExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  FSchemes.clear();
  if (Length < 2) return;
  TByteReader body = ExtensionBody(Data, Offset, Length);
  TByteReader list = body.Prefixed16();
  body.ExpectEnd();
  // With an even length established, Bytes(2) in the loop cannot run short.
  if (list.Remaining() % 2 != 0) Wrong();
  // Schemes this client does not know are left out.
  while (!list.Empty()) {
    // ParseSignatureScheme takes an array and an offset, so the two bytes are copied into an array
    // of their own. The unknown marker is tested before the result is narrowed to a byte.
    const int s = TCipherSuites::ParseSignatureScheme(Copy(list.Bytes(2)), 0);
    if (s != kUnknownSignatureScheme) FSchemes.push_back(static_cast<uint8_t>(s));
  }
}

// Takes the first row that matches; padding plays no part. For haSHA2_256 with aaRSA that is
// ssRsaPkcs1Sha256, since the PSS rows come later in the table. A repeated call adds the scheme
// again.
void TTlsSignatureAlgorithmsExtension::AddSchemeFor(TScHashAlgorithm Hash, TScAsymmetricAlgorithm Signature) {
  for (int i = 0; i < kSignatureSchemeCount; ++i)
    if (SignatureSchemeInfo(i).Hash == Hash && SignatureSchemeInfo(i).Signature == Signature) {
      FSchemes.push_back(static_cast<uint8_t>(i));
      return;
    }
  RaiseScError(seInvalidSignatureSchemeAlgorithm);
}

// The protocol names go out in the order of FProtocolNames, each after a 1-byte length. "h2" and
// "http/1.1" take 3 and 9 bytes, so the list length is 12 and the body 14 bytes.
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
  // A body of 2 bytes or fewer has no room for a name after the list length, and leaves
  // FProtocolNames empty.
  if (Length <= 2) return;
  TByteReader body = ExtensionBody(Data, Offset, Length);
  TByteReader list = body.Prefixed16();
  body.ExpectEnd();
  // A server names the one protocol it chose (RFC 7301 section 3.1).
  const auto name = list.Prefixed8().Rest();
  FProtocolNames.push_back(FromUtf8(std::string(name.begin(), name.end())));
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
  TByteReader body = ExtensionBody(Data, Offset, Length);
  TByteReader list = body.Prefixed16();
  body.ExpectEnd();
  if (list.Remaining() % 2 != 0) Wrong();
  while (!list.Empty()) {
    const int g = GroupByCode(list.U16());
    // A group without a known index fails the decoding, unlike an unknown signature scheme, which
    // is skipped. The test must precede the cast, which would turn -1 into 255.
    if (g < 0) RaiseScError(seInvalidEllipticCurveName);
    AddGroup(static_cast<uint8_t>(g));
  }
}

// Bit f of FFormats stands for format f, and the first byte is a placeholder until the count is
// known. Bits 0 and 2 set give 02 00 02.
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
  TByteReader body = ExtensionBody(Data, Offset, Length);
  TByteReader list = body.Prefixed8();
  body.ExpectEnd();
  // Formats past the three of RFC 8422 section 5.1.2 are left out.
  while (!list.Empty()) {
    const uint8_t f = list.U8();
    // Besides leaving out unknown formats, the bound keeps the shift within the byte-wide set.
    if (f < 3) FFormats |= static_cast<uint8_t>(1u << f);
  }
}

TBytes TTlsRenegotiationInfoExtension::Encode() const {
  // In a first handshake the body is a single 0, the length of an empty renegotiated_connection.
  // When renegotiating, only the client's verify data is sent; the server's is kept for
  // CheckServerInfo.
  if (!FRenegotiating) return TBytes{0};
  if (FClientVerifyData.size() > 255) RaiseScError(seInvalidInputArgs);
  TBytes out{static_cast<uint8_t>(FClientVerifyData.size())};
  Append(out, FClientVerifyData);
  return out;
}

void TTlsRenegotiationInfoExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  TByteReader body = ExtensionBody(Data, Offset, Length, &InvalidMessage);
  TByteReader info = body.Prefixed8();
  body.ExpectEnd();
  // renegotiated_connection: the client's verify data, then the server's.
  FReceivedLength = static_cast<int32_t>(info.Remaining());
  // 24 received bytes split into 12 and 12. A single byte gives two empty halves, which is why
  // FReceivedLength records the full length for CheckServerInfo.
  const size_t half = info.Remaining() / 2;
  FReceivedClientVerifyData = info.Copy(half);
  FReceivedServerVerifyData = info.Copy(half);
}

// Stores the client's verify data for the next renegotiation to send and compare. The received
// copy belonged to the value being replaced, so it is dropped.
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

// Empties the four arrays only; FRenegotiating, FSecureRenegotiation and FReceivedLength keep
// their values.
void TTlsRenegotiationInfoExtension::Reset() {
  FClientVerifyData.clear();
  FServerVerifyData.clear();
  FReceivedClientVerifyData.clear();
  FReceivedServerVerifyData.clear();
}

// Called on the client's own extension with the decoded one of the server. A first handshake must
// pass here before a renegotiation can, because it sets the FSecureRenegotiation flag that the
// later call demands.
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
  // Two empty arrays would compare equal below if no verify data had been stored, so an empty
  // reply is refused beforehand.
  if (FReceivedClientVerifyData.empty()) RaiseScError(seInvalidMessage);
  // Both halves must match what this side stored. The constant-time comparison does not reveal
  // through its duration where the first difference lies.
  if (!ConstantTimeEqual(FClientVerifyData, FReceivedClientVerifyData) ||
      !ConstantTimeEqual(FServerVerifyData, FReceivedServerVerifyData))
    RaiseScError(seInvalidRenegotiationInfo);
}

TBytes TTlsEarlyDataExtension::Encode() const {
  // A size of 0 stands for the empty form of the extension. Any other value takes 4 bytes, high
  // byte first: 16384 becomes 00 00 40 00.
  if (FMaxEarlyDataSize == 0) return {};
  const uint32_t v = FMaxEarlyDataSize;
  return TBytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)};
}

void TTlsEarlyDataExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  TByteReader body = ExtensionBody(Data, Offset, Length);
  // Empty in EncryptedExtensions, max_early_data_size in a ticket.
  FMaxEarlyDataSize = body.Empty() ? 0 : body.U32();
  body.ExpectEnd();
}

// Writes the client's form, a 1-byte length and then the versions, newest first since the order
// states preference. TLS 1.3 and 1.2 together give 04 03 04 03 03.
TBytes TTlsSupportedVersionsExtension::Encode() const {
  TBytes out{0};
  out.reserve(5);  // sized up front: growing the 1-byte list makes GCC 12 at -O3 warn falsely
  if (FProtocols & ProtocolBit(tpTls13)) out.insert(out.end(), {3, 4});
  if (FProtocols & ProtocolBit(tpTls12)) out.insert(out.end(), {3, 3});
  out[0] = static_cast<uint8_t>(out.size() - 1);
  return out;
}

// Reads the server's form, one bare version of 2 bytes without a length. The list that Encode
// writes would therefore be refused here.
void TTlsSupportedVersionsExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  TByteReader body = ExtensionBody(Data, Offset, Length);
  const uint8_t major = body.U8(), minor = body.U8();
  body.ExpectEnd();
  // Only the final TLS 1.3 code: drafts are neither offered nor taken.
  if (major != 3 || minor != 4) Wrong();
  // Replaces the whole set, so the versions offered before are no longer in this object.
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
  TByteReader body = ExtensionBody(Data, Offset, Length);
  // The 2-byte length is stripped here and put back by Encode, so a cookie is returned to the
  // server byte for byte.
  FCookie = Copy(body.Prefixed16().Rest());
  body.ExpectEnd();
}

void TTlsPostHandshakeAuthExtension::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  ExtensionBody(Data, Offset, Length).ExpectEnd();
}

// --- the list ---------------------------------------------------------------

void TTlsHelloExtensions::Add(std::unique_ptr<TTlsHelloExtension> Extension) {
  // The list takes ownership, and an extension refused as a duplicate is destroyed with the
  // argument. Extensions of kind ekUnknown share that one kind, so they are compared by wire
  // number: 100 and 200 can stand side by side, a second 100 cannot.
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
  // Without this test, assigning a list to itself would clear the items before they could be
  // cloned.
  if (&Source == this) return;
  FItems.clear();
  for (const auto& e : Source.FItems) Add(e->Clone());
}

TBytes TTlsHelloExtensions::Encode() const {
  // An empty list produces no bytes at all, not even a length of 0, so the extension block is
  // absent from the message.
  if (FItems.empty()) return {};
  TBytes body;
  for (const auto& e : FItems) Append(body, e->EncodeWithHeader());
  if (body.size() > 0xFFFF) RaiseScError(seInvalidInputArgs);
  TBytes out;
  Put16(out, static_cast<uint32_t>(body.size()));
  Append(out, body);
  return out;
}

// Returns an object that still has to be decoded. A number without a row is not an error: it is
// carried in FType.
std::unique_ptr<TTlsHelloExtension> TTlsHelloExtensions::CreateByType(uint16_t Type) {
  for (const TExtensionRow& row : kExtensions)
    if (row.Type == Type) return row.Create();
  auto u = std::make_unique<TTlsUnknownExtension>();
  u->FType = Type;
  return u;
}

void TTlsHelloExtensions::Decode(const TBytes& Data, int32_t Offset, int32_t Length) {
  // The block fills the body exactly: nothing may follow it.
  TByteReader block = ExtensionBody(Data, Offset, Length, &InvalidMessage);
  TByteReader list = block.Prefixed16();
  block.ExpectEnd();
  // Entries that run past the block are wrong extension data; fewer than
  // four bytes left over are ignored.
  TByteReader entries(list.Rest(), &Wrong);
  const int32_t start = Offset + 2;
  while (entries.Remaining() >= 4) {
    const uint16_t type = entries.U16();
    // Must be computed before Prefixed16 moves the position past the body. With Offset 40, start
    // is 42; after the first type is read the position is 2, so the body lies at 42 + 2 + 2 = 46,
    // behind the type at 42 and the length at 44.
    const int32_t at = start + static_cast<int32_t>(entries.Position()) + 2;
    const int32_t n = static_cast<int32_t>(entries.Prefixed16().Remaining());
    auto e = CreateByType(type);
    // Decoding comes before Add, so an extension with a bad body does not enter the list. Those
    // added earlier remain when a later one fails.
    e->Decode(Data, at, n);
    Add(std::move(e));
  }
}

// The pointer is borrowed: the list still owns the object, and Assign to this list destroys it.
// The result is null when the kind is absent, so callers must test it.
TTlsHelloExtension* TTlsHelloExtensions::FindByKind(TTlsExtensionKind Kind) const {
  for (const auto& e : FItems)
    if (e->GetKind() == Kind) return e.get();
  return nullptr;
}

}  // namespace jvo
