/*
 * Converts between protocol sets, single protocols and the version pairs sent on the wire, encodes
 * the compression choice, copies and prunes the state kept for resuming a session, and supplies
 * the finite-field Diffie-Hellman primes and generator. The version and compression functions keep
 * no state. The session part owns its tickets and their extensions, so its copies are deep. The
 * primes are put together once from shared hexadecimal pieces and then handed out by reference.
 */
#include "tls/tls_options.h"

#include <mutex>

#include "crypto/ct_utils.h"
#include "tls/hello_extensions.h"

namespace jvo {

// --- protocol versions ------------------------------------------------------

bool TTlsProtocolVersions::IsVersionEnabled(TTlsWireVersion Version, TScSSLProtocols Protocols) {
  // TLS 1.3 puts the 1.2 version in its hello and finds the real one through an extension, so 33
  // passes when either protocol is enabled. Code 34 falls to the default and gives false even with
  // tpTls13 in the set.
  switch (VersionCode(Version)) {
    case 30: return (Protocols & ProtocolBit(tpSsl30)) != 0;
    case 31: return (Protocols & ProtocolBit(tpTls10)) != 0;
    case 32: return (Protocols & ProtocolBit(tpTls11)) != 0;
    case 33: return (Protocols & (ProtocolBit(tpTls12) | ProtocolBit(tpTls13))) != 0;
    default: return false;
  }
}

// An unknown version is not refused here: it comes back as tpSsl30, just as code 30 does, so a
// caller that must tell them apart has to check the version itself.
TScSSLProtocol TTlsProtocolVersions::ToProtocol(TTlsWireVersion Version) {
  switch (VersionCode(Version)) {
    case 31: return tpTls10;
    case 32: return tpTls11;
    case 33: return tpTls12;
    case 34: return tpTls13;
    default: return tpSsl30;
  }
}

// Scans upwards, so the first bit found is the lowest. With TLS 1.0 and 1.2 enabled this gives
// tpTls10 and GetMaxProtocol tpTls12; the gap at 1.1 doesn't show in either result. An empty set
// gives tpTls13 from both.
TScSSLProtocol TTlsProtocolVersions::GetMinProtocol(TScSSLProtocols Protocols) {
  for (TScSSLProtocol p : {tpSsl30, tpTls10, tpTls11, tpTls12})
    if (Protocols & ProtocolBit(p)) return p;
  return tpTls13;
}

TScSSLProtocol TTlsProtocolVersions::GetMaxProtocol(TScSSLProtocols Protocols) {
  for (TScSSLProtocol p : {tpTls13, tpTls12, tpTls11, tpTls10, tpSsl30})
    if (Protocols & ProtocolBit(p)) return p;
  return tpTls13;
}

TTlsWireVersion TTlsProtocolVersions::GetHelloVersion(TScSSLProtocols Protocols) {
  // The hello version stops at {3, 3} even when TLS 1.3 is enabled, whereas WireVersionOf gives
  // {3, 4} for tpTls13. An empty set ends at {3, 0}.
  if (Protocols & (ProtocolBit(tpTls13) | ProtocolBit(tpTls12))) return {3, 3};
  if (Protocols & ProtocolBit(tpTls11)) return {3, 2};
  if (Protocols & ProtocolBit(tpTls10)) return {3, 1};
  return {3, 0};
}

TTlsWireVersion TTlsProtocolVersions::WireVersionOf(TScSSLProtocol Protocol) {
  switch (Protocol) {
    case tpTls10: return {3, 1};
    case tpTls11: return {3, 2};
    case tpTls12: return {3, 3};
    case tpTls13: return {3, 4};
    default: return {3, 0};
  }
}

// --- compression ------------------------------------------------------------

TTlsCompressionMode TTlsCompression::Decode(const TBytes& Data, int32_t Pos) {
  // The negative test comes first because the cast would turn a negative Pos into a huge index.
  // Empty Data is refused for every Pos.
  if (Pos < 0 || static_cast<size_t>(Pos) >= Data.size()) RaiseScError(seInvalidInputArgs);
  switch (Data[static_cast<size_t>(Pos)]) {
    case 0: return tcNone;
    case 1: return tcRequired;
    default: RaiseScError(seInvalidCompressionAlgorithm);
  }
}

// Any mode but tcNone lists both methods, with no compression first. Decode reads a single method,
// so at position 0 of that list it gives tcNone and at position 1 tcRequired.
TBytes TTlsCompression::Encode(TTlsCompressionMode Mode) {
  if (Mode == tcNone) return TBytes{0};
  return TBytes{0, 1};
}

// --- session state ----------------------------------------------------------

TTlsNewSessionTicket::TTlsNewSessionTicket() : FExtensions(std::make_unique<TTlsHelloExtensions>()) {}
// Defined here, where TTlsHelloExtensions is a complete type, as deleting it through the smart
// pointer requires.
TTlsNewSessionTicket::~TTlsNewSessionTicket() = default;

void TTlsNewSessionTicket::Assign(const TTlsNewSessionTicket& Source) {
  if (&Source == this) return;
  FTicket = Source.FTicket;
  FNonce = Source.FNonce;
  FLifetime = Source.FLifetime;
  FAgeAdd = Source.FAgeAdd;
  // Copies the contents into this ticket's own extensions object, so the two tickets share nothing
  // and either may be freed first.
  FExtensions->Assign(*Source.FExtensions);
}

// Turning resumption off discards the secret and the tickets at once; turning it on again later
// only sets the flag and brings neither back.
void TTlsSessionParameters::SetResumable(bool Value) {
  FIsResumable = Value;
  if (!Value) {
    FMasterSecret = {};  // the old block is wiped as it goes
    FTickets.clear();
  }
}

// Takes ownership of Ticket, which must not be null because Assign dereferences each stored one.
// FTicketsReceived also counts tickets that have since been dropped, so it can exceed the number
// held.
void TTlsSessionParameters::AddTicket(std::unique_ptr<TTlsNewSessionTicket> Ticket) {
  ++FTicketsReceived;
  // The list runs from oldest to newest, so a full one loses its front entry and stays at
  // MaxTickets.
  if (FTickets.size() >= MaxTickets) FTickets.erase(FTickets.begin());
  FTickets.push_back(std::move(Ticket));
}

void TTlsSessionParameters::Assign(const TTlsSessionParameters& Source) {
  // Without this test a self-assignment would clear FTickets below and then find nothing left to
  // copy.
  if (&Source == this) return;
  FIsResumable = Source.FIsResumable;
  FCipherSuite = Source.FCipherSuite;
  FCompression = Source.FCompression;
  FExtendedMasterSecret = Source.FExtendedMasterSecret;
  FProtocol = Source.FProtocol;
  FSessionId = Source.FSessionId;
  SetMasterSecret(Source.FMasterSecret);
  FTickets.clear();
  // Tickets are uniquely owned, so each is cloned. Keeping their order matters, since AddTicket
  // drops from the front. FTicketsReceived is not touched by this copy.
  for (const auto& t : Source.FTickets) {
    auto copy = std::make_unique<TTlsNewSessionTicket>();
    copy->Assign(*t);
    FTickets.push_back(std::move(copy));
  }
}

// --- finite-field groups ----------------------------------------------------

namespace {

// The index lists below refer to these pieces by position, so inserting or reordering one changes
// every prime that uses a later position.
constexpr const char16_t* kPieces[] = {
    u"FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1",
    u"D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9",
    u"7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD6561",
    u"2433F51F5F066ED0856365553DED1AF3B557135E7F57C935",
    u"984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE735",
    u"30ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB",
    u"B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB19",
    u"0B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61",
    u"9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD73",
    u"3BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA",
    u"886B423861285C97FFFFFFFFFFFFFFFF",
    u"886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C0238",
    u"61B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C",
    u"AEFE130985139270B4130C93BC437944F4FD4452E2D74DD3",
    u"64F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D",
    u"ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF",
    u"3C1B20EE3FD59D7C25E41D2B66C62E37FFFFFFFFFFFFFFFF",
    u"3C1B20EE3FD59D7C25E41D2B669E1EF16E6F52C3164DF4FB",
    u"7930E9E4E58857B6AC7D5F42D69F6D187763CF1D55034004",
    u"87F55BA57E31CC7A7135C886EFB4318AED6A1E012D9E6832",
    u"A907600A918130C46DC778F971AD0038092999A333CB8B7A",
    u"1A1DB93D7140003C2A4ECEA9F98D0ACC0A8291CDCEC97DCF",
    u"8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E655F6A",
    u"FFFFFFFFFFFFFFFF",
    u"8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E0DD902",
    u"0BFD64B645036C7A4E677D2C38532A3A23BA4442CAF53EA6",
    u"3BB454329B7624C8917BDD64B1C0FD4CB38E8C334C701C3A",
    u"CDAD0657FCCFEC719B1F5C3E4E46041F388147FB4CFDB477",
    u"A52471F7A9A96910B855322EDB6340D8A00EF092350511E3",
    u"0ABEC1FFF9E3A26E7FB29F8C183023C3587E38DA0077D9B4",
    u"763E4E4B94B2BBC194C6651E77CAF992EEAAC0232A281BF6",
    u"B3A739C1226116820AE8DB5847A67CBEF9C9091B462D538C",
    u"D72B03746AE77F5E62292C311562A846505DC82DB854338A",
    u"E49F5235C95B91178CCF2DD5CACEF403EC9D1810C6272B04",
    u"5B3B71F9DC6B80D63FDD4A8E9ADB1E6962A69526D43161C1",
    u"A41D570D7938DAD4A40E329CD0E40E65FFFFFFFFFFFFFFFF",
    u"A41D570D7938DAD4A40E329CCFF46AAA36AD004CF600C838",
    u"1E425A31D951AE64FDB23FCEC9509D43687FEB69EDD1CC5E",
    u"0B8CC3BDF64B10EF86B63142A3AB8829555B2F747C932665",
    u"CB2C0F1CC01BD70229388839D2AF05E454504AC78B758282",
    u"2846C0BA35C35F5C59160CC046FD8251541FC68C9C86B022",
    u"BB7099876A460E7451A8A93109703FEE1C217E6C3826E52C",
    u"51AA691E0E423CFC99E9E31650C1217B624816CDAD9A95F9",
    u"D5B8019488D9C0A0A1FE3075A577E23183F81D4A3F2FA457",
    u"1EFC8CE0BA8A4FE8B6855DFE72B0A66EDED2FBABFBE58A30",
    u"FAFABE1C5D71A87E2F741EF8C1FE86FEA6BBFDE530677F0D",
    u"97D11D49F7A8443D0822E506A9F4614E011E2A94838FF88C",
    u"D68C8BB7C5C6424CFFFFFFFFFFFFFFFF",
};
// Each list names the pieces of one prime in order, most significant first. Here ten pieces of 48
// hex digits and a last one of 32 make 512 digits, which is 2048 bits.
constexpr int kFfdhe2048[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// The primes share leading digits but end differently, so piece 10, the tail of the 2048-bit
// prime, gives way to piece 11 here. Sixteen pieces of 192 bits make 3072.
constexpr int kFfdhe3072[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16};
constexpr int kFfdhe4096[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23};
constexpr int kFfdhe6144[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
constexpr int kFfdhe8192[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47};

struct TFfdheGroups {
  TBigIntegerPtr Generator;
  TBigIntegerPtr Primes[5];
};

// N is deduced from the list, so lists of different lengths need no separate count. The ids are
// not range-checked and must be valid positions in kPieces.
template <size_t N>
TBigIntegerPtr PrimeOf(const int (&Ids)[N]) {
  String text;
  for (int id : Ids) text += kPieces[id];
  return std::make_unique<TBigInteger>(StringView(text), 16);
}

const TFfdheGroups& Groups() {
  // A function-local static is initialised once even if several threads arrive together, and is
  // only read afterwards.
  static const TFfdheGroups groups = [] {
    TFfdheGroups g;
    g.Generator = std::make_unique<TBigInteger>(2);
    // The slot order is the meaning of GetFfdheGroupPrime's Index: 0 is the 2048-bit prime and 4
    // the 8192-bit one.
    g.Primes[0] = PrimeOf(kFfdhe2048);
    g.Primes[1] = PrimeOf(kFfdhe3072);
    g.Primes[2] = PrimeOf(kFfdhe4096);
    g.Primes[3] = PrimeOf(kFfdhe6144);
    g.Primes[4] = PrimeOf(kFfdhe8192);
    return g;
  }();
  return groups;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gTlsOptionsAtLoad = (static_cast<void>(Groups()), true);
}  // namespace

}  // namespace

// The reference points into the shared groups, so the caller must not free it. An Index outside 0
// to 4 raises seInvalidInputArgs before the array is touched.
const TBigInteger& GetFfdheGroupPrime(int Index) {
  if (Index < 0 || Index > 4) RaiseScError(seInvalidInputArgs);
  return *Groups().Primes[Index];
}

// One generator, 2, serves all five primes.
const TBigInteger& GetFfdheGenerator() { return *Groups().Generator; }

}  // namespace jvo
