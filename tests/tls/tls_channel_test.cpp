// The channel, record loop and handshake driver with scripted server bytes
// (no keys involved): argument checks, record sizes, message reassembly,
// where messages may start, ChangeCipherSpec and alerts.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <deque>
#include <functional>
#include <thread>

#include "pki/cipher_suites.h"
#include "pki/x509_certificate.h"
#include "tls/handshake_layer.h"
#include "tls/record_layer.h"
#include "tls/tls_channel.h"
#include "foundation/socket_exception.h"
#include "tls_fixture_offer.h"

namespace jvo {
namespace {

TBytes Record(uint8_t Type, const TBytes& Fragment) {
  TBytes r{Type, 3, 3, static_cast<uint8_t>(Fragment.size() >> 8), static_cast<uint8_t>(Fragment.size())};
  // sized up front: growing a vector made from a few bytes makes GCC 12 at -O3 warn falsely of a copy past them
  r.reserve(r.size() + Fragment.size());
  r.insert(r.end(), Fragment.begin(), Fragment.end());
  return r;
}
TBytes Message(uint8_t Type, const TBytes& Body) {
  TBytes m{Type, static_cast<uint8_t>(Body.size() >> 16), static_cast<uint8_t>(Body.size() >> 8),
           static_cast<uint8_t>(Body.size())};
  // sized up front: growing a vector made from a few bytes makes GCC 12 at -O3 warn falsely of a copy past them
  m.reserve(m.size() + Body.size());
  m.insert(m.end(), Body.begin(), Body.end());
  return m;
}
TBytes Cat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// An empty renegotiation_info: the answer of a server with secure
// renegotiation to the SCSV.
const TBytes kSecureRenegotiation{0, 5, 0xFF, 0x01, 0, 1, 0};
TBytes ServerHello(uint16_t Suite = 0x002F, const TBytes& Extensions = kSecureRenegotiation,
                   TTlsWireVersion Version = {3, 3}, const TBytes& RandomTail = {}) {
  TBytes b{Version.Major, Version.Minor};
  // sized up front: growing a vector made from a few bytes makes GCC 12 at -O3 warn falsely of a copy past them
  b.reserve(64 + Extensions.size());
  b.resize(34, 7);
  std::copy(RandomTail.begin(), RandomTail.end(), b.end() - static_cast<std::ptrdiff_t>(RandomTail.size()));
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(Suite >> 8));
  b.push_back(static_cast<uint8_t>(Suite));
  b.push_back(0);
  b.insert(b.end(), Extensions.begin(), Extensions.end());
  return Message(2, b);
}

// TScripted: a channel whose transport is a list of byte chunks from the
// "server" and a record of what the client wrote.
struct TScripted {
  TTlsHelloExtensions Client, Server;
  std::unique_ptr<TTlsClientChannel> Channel;
  std::deque<TBytes> Replies;
  std::vector<TBytes> Sent;
  std::function<void(const uint8_t*, int32_t)> SendFn;
  std::function<int32_t(TBytes&, int32_t, int32_t)> ReceiveFn;

  explicit TScripted(std::vector<uint8_t> Suites = {7}, TTlsSessionParameters* Resume = nullptr) {
    auto o = std::make_unique<TTlsClientOptions>();
    ApplyClientOffer(test::FixtureOffer(), *o, Client, Server);
    o->SetCipherSuites(Suites);
    o->FSessionParameters = Resume;
    o->FTrustServerCertificate = true;
    Channel = std::make_unique<TTlsClientChannel>(std::move(o));
    SendFn = [this](const uint8_t* d, int32_t n) { Sent.emplace_back(d, d + n); };
    ReceiveFn = [this](TBytes& b, int32_t off, int32_t n) -> int32_t {
      if (Replies.empty()) return 0;
      TBytes& front = Replies.front();
      const int32_t k = std::min<int32_t>(n, static_cast<int32_t>(front.size()));
      std::copy_n(front.begin(), k, b.begin() + off);
      front.erase(front.begin(), front.begin() + k);
      if (front.empty()) Replies.pop_front();
      return k;
    };
    Channel->OnSend = TTlsSendEvent::FromCallable(&SendFn);
    Channel->OnReceive = TTlsReceiveEvent::FromCallable(&ReceiveFn);
  }
  // ConnectError: the code Connect ends with (seSuccess when it returned,
  // 255 for a socket error).
  int ConnectError() {
    try {
      Channel->Connect();
    } catch (const EScError& e) {
      return e.ErrorCode();
    } catch (const SocketException&) {
      return 255;
    }
    return seSuccess;
  }
};

TEST(TlsChannel, ConnectChecksBeforeSending) {
  struct TCase {
    bool NoReceive;
    TScSSLProtocols Protocols;
    bool NoSuites;
    TScErrorCode Code;
  };
  for (const TCase& c : {TCase{true, 4, false, seInvalidInputArgs}, TCase{false, 0, false, seNormalConnectionIsNotSupported},
                         TCase{false, 4, true, seInvalidCipherAlgorithm},
                         // TLS 1.3 alone, but no TLS 1.3 suite in the list
                         TCase{false, ProtocolBit(tpTls13), false, seInvalidCipherAlgorithm}}) {
    TScripted s;
    if (c.NoReceive) s.Channel->OnReceive = TTlsReceiveEvent();
    s.Channel->Options().FProtocols = c.Protocols;
    if (c.NoSuites) s.Channel->Options().FCipherSuites.clear();
    EXPECT_EQ(s.ConnectError(), c.Code);
    EXPECT_TRUE(s.Sent.empty());
  }
}

TEST(TlsChannel, ClientHelloOfTheLoginOffer) {
  TScripted s;
  EXPECT_EQ(s.ConnectError(), 255);  // no answer: the transport ends
  ASSERT_EQ(s.Sent.size(), 1u);
  const TBytes& r = s.Sent[0];
  // Record version of the lowest enabled protocol, hello version of the highest.
  EXPECT_EQ((TBytes{r[0], r[1], r[2]}), (TBytes{22, 3, 1}));
  EXPECT_EQ(r[5], 1);
  EXPECT_EQ((TBytes{r[9], r[10]}), (TBytes{3, 3}));
  EXPECT_EQ(r[43], 0);  // empty session id
  // one suite and the renegotiation SCSV
  EXPECT_EQ((TBytes(r.begin() + 44, r.begin() + 50)), (TBytes{0, 4, 0x00, 0x2F, 0x00, 0xFF}));
  EXPECT_EQ((TBytes{r[50], r[51]}), (TBytes{1, 0}));  // null compression only
  EXPECT_GT(r.size(), 52u);                           // extensions follow
}

TEST(TlsChannel, SendCutsRecords) {
  // Before any key the records go out as they are, which shows their sizes.
  for (auto [count, sizes] : {std::pair<int32_t, std::vector<size_t>>{40000, {16384, 16384, 7232}},
                              {16385, {16384, 1}}, {0, {0}}}) {
    TScripted s;
    const TBytes data(static_cast<size_t>(count), 0x55);
    s.Channel->Send(data.data(), 0, count);
    TBytes all;
    for (const TBytes& b : s.Sent) all = Cat(all, b);
    std::vector<size_t> got;
    for (size_t p = 0; p + 5 <= all.size(); p += 5 + ((all[p + 3] << 8) | all[p + 4])) {
      EXPECT_EQ(all[p], 23);
      got.push_back(static_cast<size_t>((all[p + 3] << 8) | all[p + 4]));
    }
    EXPECT_EQ(got, sizes) << count;
  }
}

struct TFlightCase {
  const char* Name;
  std::vector<TBytes> Replies;
  int Code;
};

TEST(TlsChannel, ServerFlightsThatAreRefused) {
  const TBytes hello = ServerHello();
  const TBytes certificate = Message(11, {0, 0, 0});
  const TFlightCase cases[] = {
      {"no certificates", {Record(22, Cat(hello, certificate))}, sePeerCertificateNotReceived},
      {"hello split over three records",
       {Record(22, TBytes(hello.begin(), hello.begin() + 3)), Record(22, TBytes(hello.begin() + 3, hello.begin() + 20)),
        Record(22, Cat(TBytes(hello.begin() + 20, hello.end()), certificate))},
       sePeerCertificateNotReceived},
      {"hello after pending bytes of another message",
       {Record(22, {11, 0}), Record(22, Cat({0, 3, 0, 0, 0}, hello))},
       seUnexpectedPacketType},
      {"second hello in one record", {Record(22, Cat(hello, hello))}, seUnexpectedPacketType},
      {"suite not offered", {Record(22, ServerHello(0x0035))}, seVerifyEncAlgFailed},
      {"version not enabled", {Record(22, [] {
         TBytes h = ServerHello();
         h[5] = 4;  // 3, 4
         return h;
       }())},
       seNotAgreeOnProtocol},
      {"ChangeCipherSpec of two bytes", {Record(22, hello), Record(20, {1, 1})}, seInvalidMessage},
      {"ChangeCipherSpec after certificate", {Record(22, hello), Record(20, {1})}, seUnexpectedPacketType},
      {"fatal alert", {Record(21, {2, 40})}, seFailureAlert},
      {"close_notify during the handshake", {Record(21, {1, 0})}, seConnectionClosed},
      {"alert of three bytes", {Record(21, {1, 0, 0})}, seInvalidMessage},
      {"record of 18433 bytes", {TBytes{22, 3, 3, 0x48, 0x01}}, seInvalidMessageLength},
      {"record of 0 bytes", {TBytes{22, 3, 3, 0, 0}}, seInvalidMessageLength},
      {"unknown content type", {Record(99, {1})}, seUnknownMessageType},
      // Refused on the header alone: the transport has nothing more, so a
      // channel that waited for the claimed length would see it end.
      {"bytes that are no record", {TBytes{0x41, 0x41, 0x41, 0x41, 0x41, 0x41}}, seUnknownMessageType},
      {"record version 2.0", {TBytes{22, 2, 0, 0, 5}}, seUnknownMessageType},
      {"application data during the handshake", {Record(23, {1})}, seErrorHandshakeProcedure},
      {"unknown message type", {Record(22, Cat(hello, Message(99, {})))}, seUnexpectedPacketType},
      {"deflate chosen", {Record(22, [] {
         TBytes h = ServerHello(0x002F, {});
         h.back() = 1;
         return h;
       }())},
       seVerifyCompressAlgFailed},
      {"hello too short", {Record(22, Message(2, TBytes(37, 3)))}, seInvalidMessage},
      {"session id above 32", {Record(22, [] {
         TBytes h = ServerHello();
         h[4 + 34] = 33;
         return h;
       }())},
       seInvalidMessage},
      {"unknown extension in the hello", {Record(22, Cat(ServerHello(), TBytes{}))}, 255},
      // RFC 5746: no renegotiation_info (and so no answer to the SCSV).
      {"no secure renegotiation", {Record(22, ServerHello(0x002F, {}))}, seRenegotiationDenied},
      {"bytes after the extensions", {Record(22, ServerHello(0x002F, Cat(kSecureRenegotiation, {0})))},
       seInvalidMessage},
      {"transport ends", {}, 255},
  };
  for (const TFlightCase& c : cases) {
    TScripted s;
    for (const TBytes& b : c.Replies) s.Replies.push_back(b);
    EXPECT_EQ(s.ConnectError(), c.Code) << c.Name;
  }
}

// Every message out of its place in the TLS 1.2 flow ends the handshake as
// an unexpected message, whatever its content.
TEST(TlsChannel, MessagesOutOfTheirPlace) {
  const TBytes hello = ServerHello();
  const TBytes certificate = Message(11, {0, 0, 0});
  struct TCase {
    const char* Name;
    TBytes Flight;
  };
  const TCase cases[] = {
      {"certificate before the hello", certificate},
      {"server key exchange after the hello", Cat(hello, Message(12, {0, 1, 1}))},
      {"server hello done after the hello", Cat(hello, Message(14, {}))},
      {"certificate request after the hello", Cat(hello, Message(13, {1, 1, 0, 0}))},
      {"finished without ChangeCipherSpec", Cat(hello, Message(20, TBytes(12)))},
      {"new session ticket of a full handshake", Cat(hello, Message(4, {0, 0, 0, 1, 0, 0}))},
      {"encrypted extensions in TLS 1.2", Cat(hello, Message(8, {0, 0}))},
      {"certificate verify in TLS 1.2", Cat(hello, Message(15, {4, 3, 0, 0}))},
      {"key update during the handshake", Cat(hello, Message(24, {0}))},
      {"client hello from the server", Message(1, TBytes(40))},
  };
  for (const TCase& c : cases) {
    TScripted s;
    s.Replies.push_back(Record(22, c.Flight));
    EXPECT_EQ(s.ConnectError(), seUnexpectedPacketType) << c.Name;
  }
}

TEST(TlsChannel, ServerHelloExtensionsMustHaveBeenOffered) {
  struct TCase {
    TBytes Extensions;
    int Code;
  };
  const TCase cases[] = {
      {{0, 4, 0x03, 0xE8, 0, 0}, seUnknownExtensionClass},           // type 1000
      {{0, 4, 0, 0, 0, 0}, seUnsupportedExtension},                  // server_name, not offered
      {{0, 6, 0, 13, 0, 2, 0, 0}, seUnsupportedExtension},           // signature_algorithms
      {{0, 5, 0xFF, 0x01, 0, 1, 0}, 255},                            // renegotiation_info answer to the SCSV
      {{0, 7, 0xFF, 0x01, 0, 3, 2, 5, 6}, seInvalidMessage},         // ... with verify data on a first handshake
      {{0, 6, 0xFF, 0x01, 0, 2, 1, 5}, seInvalidMessage},            // ... or one byte of it
      {{0, 8, 0, 23, 0, 0, 0, 23, 0, 0}, seExtensionClassDuplicated},  // extended_master_secret twice
  };
  for (const TCase& c : cases) {
    TScripted s;
    s.Replies.push_back(Record(22, ServerHello(0x002F, c.Extensions)));
    EXPECT_EQ(s.ConnectError(), c.Code);
  }
}

// RFC 8446 section 4.1.3: the sentinels in the server random's last eight
// bytes, against the versions the client had on.
TEST(TlsChannel, DowngradeSentinels) {
  const TScSSLProtocols T11 = ProtocolBit(tpTls11), T12 = ProtocolBit(tpTls12), T13 = ProtocolBit(tpTls13);
  const TBytes down0{'D', 'O', 'W', 'N', 'G', 'R', 'D', 0}, down1{'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
  struct TCase {
    const char* Name;
    TScSSLProtocols Protocols;
    TTlsWireVersion Version;
    TBytes Tail;
    int Code;  // 255: accepted (the transport then ends)
  };
  const TCase cases[] = {
      {"1.1-1.3, 1.2 with 01", T11 | T12 | T13, {3, 3}, down1, seIllegalRandomParameter},
      {"1.1-1.3, 1.1 with 01", T11 | T12 | T13, {3, 2}, down1, seIllegalRandomParameter},
      {"1.1-1.3, 1.1 with 00", T11 | T12 | T13, {3, 2}, down0, seIllegalRandomParameter},
      {"1.1 and 1.3, 1.1 with 00", T11 | T13, {3, 2}, down0, seIllegalRandomParameter},
      {"1.1 and 1.3, 1.1 with 01", T11 | T13, {3, 2}, down1, seIllegalRandomParameter},
      {"1.1-1.2, 1.1 with 00", T11 | T12, {3, 2}, down0, seIllegalRandomParameter},
      {"1.1-1.2, 1.1 with 01", T11 | T12, {3, 2}, down1, 255},
      {"1.1-1.2, 1.2 with 01", T11 | T12, {3, 3}, down1, 255},
      {"1.1-1.3, 1.1 plain", T11 | T12 | T13, {3, 2}, {}, 255},
  };
  for (const TCase& c : cases) {
    TScripted s({7, 37});
    s.Channel->Options().FProtocols = c.Protocols;
    s.Replies.push_back(Record(22, ServerHello(0x002F, kSecureRenegotiation, c.Version, c.Tail)));
    EXPECT_EQ(s.ConnectError(), c.Code) << c.Name;
  }
}

TEST(TlsChannel, FatalAlertIsNamed) {
  for (auto [code, name] : {std::pair<uint8_t, const char*>{40, "handshake_failure"}, {48, "unknown_ca"},
                            {116, "certificate_required"}, {200, "unknown alert"}}) {
    TScripted s;
    s.Replies.push_back(Record(21, {2, code}));
    try {
      s.Channel->Connect();
      ADD_FAILURE() << name;
    } catch (const EScError& e) {
      EXPECT_EQ(e.ErrorCode(), seFailureAlert);
      const std::string text = e.what();
      EXPECT_NE(text.find(name), std::string::npos) << text;
      EXPECT_NE(text.find("[" + std::to_string(code) + "]"), std::string::npos) << text;
    }
  }
}

// An offer as it goes into the ClientHello: the suites in the given order
// (then the SCSV when asked), server_name for a host name only (never an
// address literal) and without a trailing dot (RFC 6066 section 3), the
// extensions in their fixed order, a key share only when the offer lists
// one.
TEST(TlsChannel, OfferGoesIntoTheClientHello) {
  struct TCase {
    const char* Name;
    TTlsClientOffer Offer;
    std::vector<uint16_t> Extensions;  // types in order
    const char16_t* ServerName;        // the name server_name carries
  };
  TTlsClientOffer v4 = test::FixtureOffer(u"10.1.2.3"), v6 = test::FixtureOffer(u"fe80::1");
  v6.RenegotiationScsv = false;
  const TCase cases[] = {
      {"host name", test::FixtureOffer(u"db.example.org"), {0, 23, 10, 11, 13}, u"db.example.org"},
      {"fully qualified name", test::FixtureOffer(u"db.example.org."), {0, 23, 10, 11, 13}, u"db.example.org"},
      {"IPv4 literal", v4, {23, 10, 11, 13}, u""},
      {"IPv4 literal with a dot", test::FixtureOffer(u"10.1.2.3."), {23, 10, 11, 13}, u""},
      {"IPv6 literal, no SCSV", v6, {23, 10, 11, 13}, u""},
      {"no name", test::FixtureOffer(), {23, 10, 11, 13}, u""},
      {"default offer", DefaultClientOffer(u"db.example.org"), {0, 10, 51, 11, 13, 43}, u"db.example.org"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTlsHelloExtensions client, server;
    auto o = std::make_unique<TTlsClientOptions>();
    ApplyClientOffer(c.Offer, *o, client, server);
    TTlsClientChannel channel(std::move(o));
    std::vector<TBytes> sent;
    std::function<void(const uint8_t*, int32_t)> send = [&](const uint8_t* d, int32_t n) { sent.emplace_back(d, d + n); };
    std::function<int32_t(TBytes&, int32_t, int32_t)> receive = [](TBytes&, int32_t, int32_t) { return 0; };
    channel.OnSend = TTlsSendEvent::FromCallable(&send);
    channel.OnReceive = TTlsReceiveEvent::FromCallable(&receive);
    EXPECT_THROW(channel.Connect(), SocketException);
    ASSERT_EQ(sent.size(), 1u);
    const TBytes& r = sent[0];
    size_t p = 43 + 1 + r[43];
    const size_t suitesLength = static_cast<size_t>((r[p] << 8) | r[p + 1]);
    std::vector<uint16_t> suites, expected;
    for (size_t i = 0; i < suitesLength; i += 2) suites.push_back(static_cast<uint16_t>((r[p + 2 + i] << 8) | r[p + 3 + i]));
    for (uint8_t s : c.Offer.CipherSuites) expected.push_back(CipherSuiteCode(s));
    if (c.Offer.RenegotiationScsv) expected.push_back(0x00FF);
    EXPECT_EQ(suites, expected);
    p += 2 + suitesLength;
    p += 1 + r[p];
    std::vector<uint16_t> types;
    for (size_t q = p + 2; q + 4 <= r.size(); q += 4 + static_cast<size_t>((r[q + 2] << 8) | r[q + 3]))
      types.push_back(static_cast<uint16_t>((r[q] << 8) | r[q + 1]));
    EXPECT_EQ(types, c.Extensions);
    // The list decoder reads a key_share as a server sends it.
    if (!c.Offer.KeyShares.empty()) continue;
    TTlsHelloExtensions offered;
    offered.Decode(r, static_cast<int32_t>(p), static_cast<int32_t>(r.size() - p));
    if (auto* sni = offered.Find<TTlsServerNameExtension>()) {
      EXPECT_EQ(sni->FServerNames, std::vector<String>{c.ServerName});
    }
    auto* groups = offered.Find<TTlsSupportedGroupsExtension>();
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(groups->FGroups, c.Offer.Groups);
  }
}

// The TLS 1.2 ServerKeyExchange signature: only a scheme the client offered,
// and only one of the server key's kind. Each signature is valid for what
// the scheme code would make the key check.
TEST(TlsServerKeyExchange, SchemeMustBeOfferedAndFitTheKey) {
  TAsymmetricKey ecdsa, rsa;
  ecdsa.GenerateEC(7);  // secp256r1
  rsa.Generate(aaRSA, 1024);
  const TBytes params(40, 0x5C);  // signed alone: no randoms exist yet
  auto pss = [](TAsymmetricKey& Key, const TBytes& Data) {
    TPssParameters p;
    p.HashAlgorithm = p.MaskGenHashAlgorithm = haSHA2_256;
    p.SaltLength = 32;
    Key.SetPssParameters(&p);
    return Key.Sign(Data, haSHA2_256, psPSS);
  };
  struct TCase {
    const char* Name;
    TAsymmetricKey* Key;
    uint16_t Code;
    std::function<TBytes()> Sign;
    std::vector<uint8_t> Offered;  // empty: the fixture offer's list
    int Error;                     // seSuccess: verified
  };
  const TCase cases[] = {
      {"ecdsa_secp256r1_sha256", &ecdsa, 0x0403, [&] { return ecdsa.Sign(params, haSHA2_256); }, {}, seSuccess},
      // ed25519 code: an ECDSA key would check ECDSA over the first 32 bytes.
      {"ed25519 code, ECDSA key", &ecdsa, 0x0807,
       [&] { return ecdsa.SignHash(TBytes(params.begin(), params.begin() + 32), haNone); }, {},
       seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      {"rsa_pss_rsae_sha256", &rsa, 0x0804, [&] { return pss(rsa, params); }, {}, seSuccess},
      {"rsa_pss_rsae_sha256, not offered", &rsa, 0x0804, [&] { return pss(rsa, params); }, {0},
       seInvalidSignatureSchemeAlgorithm},
      {"ecdsa code, RSA key", &rsa, 0x0403, [&] { return rsa.Sign(params, haSHA2_256); }, {},
       seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      // RFC 8446 section 4.2.3: rsa_pss_pss is for RSASSA-PSS keys; this
      // signature is valid PSS, but the key is an rsaEncryption one.
      {"rsa_pss_pss_sha256, rsaEncryption key", &rsa, 0x0809, [&] { return pss(rsa, params); }, {},
       seCertificateNotCorrespondToRequiredSignatureAlgorithms},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTlsHelloExtensions client, server;
    TTlsClientOptions options;
    ApplyClientOffer(test::FixtureOffer(), options, client, server);
    options.FProtocols = ProtocolBit(tpTls12);
    if (!c.Offered.empty()) client.Find<TTlsSignatureAlgorithmsExtension>()->FSchemes = c.Offered;
    TRecordLayer records(&options);
    const TBytes signature = c.Sign();
    TBytes body = params;
    body.insert(body.end(), {static_cast<uint8_t>(c.Code >> 8), static_cast<uint8_t>(c.Code),
                             static_cast<uint8_t>(signature.size() >> 8), static_cast<uint8_t>(signature.size())});
    body.insert(body.end(), signature.begin(), signature.end());
    const THandshakeMessage message(HandshakeType::kServerKeyExchange, body);
    int error = seSuccess;
    try {
      records.HandshakeLayer()->VersionLayer()->VerifyServerKeyExchange(message, 40, *c.Key);
    } catch (const EScError& e) {
      error = e.ErrorCode();
    }
    EXPECT_EQ(error, c.Error);
  }
}

TEST(TlsChannel, ReceiveBeforeConnectRefusesUnprotectedData) {
  TScripted s;
  s.Replies.push_back(Record(23, {1, 2, 3}));
  TBytes buffer(4);
  EXPECT_THROW(s.Channel->Receive(buffer, 0, 4), EScError);
}

TEST(TlsChannel, CloseNotifyIsAnsweredOnce) {
  TScripted s;
  int closes = 0;
  auto onClose = [&closes](TObject*) { ++closes; };
  s.Channel->OnClose = TNotifyEvent::FromCallable(&onClose);
  // A warning other than close_notify is ignored; close_notify ends it.
  s.Replies.push_back(Cat(Record(21, {1, 10}), Record(21, {1, 0})));
  TBytes buffer(4);
  EXPECT_EQ(s.Channel->Receive(buffer, 0, 4), 0);  // the ignored warning
  EXPECT_EQ(s.Channel->Receive(buffer, 0, 4), 0);  // close_notify
  EXPECT_EQ(closes, 1);
  ASSERT_EQ(s.Sent.size(), 1u);
  EXPECT_EQ(s.Sent[0], Record(21, {1, 0}).size() == 7 ? (TBytes{21, 3, 1, 0, 2, 1, 0}) : TBytes{});
  // Closed for good: every later read is the end of the data, without
  // reading the transport (which would now report its end as an error).
  int receives = 0;
  s.ReceiveFn = [&receives](TBytes&, int32_t, int32_t) {
    ++receives;
    return 0;
  };
  EXPECT_EQ(s.Channel->Receive(buffer, 0, 4), 0);
  EXPECT_EQ(s.Channel->ReceiveData(buffer, 0, 4), 0);
  EXPECT_EQ(s.Channel->ReceiveData(buffer, 0, 4), 0);
  EXPECT_EQ(receives, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(s.Sent.size(), 1u);
}

// A transport whose send fails: the failure leaves the call that was
// sending (never a later time-out), and every later Send and Receive fails
// with it at once, without touching the transport again.
TEST(TlsChannel, SendFailureReachesTheCallerAndStays) {
  enum TWhere { wConnect, wSend, wReceiveAnswer };
  for (TWhere where : {wConnect, wSend, wReceiveAnswer}) {
    SCOPED_TRACE(static_cast<int>(where));
    TScripted s;
    int sends = 0, receives = 0;
    s.SendFn = [&sends](const uint8_t*, int32_t) {
      ++sends;
      throw SocketException(u"Connection reset by peer", 10054);
    };
    auto receive = s.ReceiveFn;
    s.ReceiveFn = [&receives, receive](TBytes& b, int32_t off, int32_t n) {
      ++receives;
      return receive(b, off, n);
    };
    // A server that would answer (so a swallowed failure shows as a
    // handshake going on), or that closes (so Receive must answer).
    s.Replies.push_back(where == wReceiveAnswer ? Record(21, {1, 0}) : Record(22, ServerHello()));
    const TBytes data{1, 2, 3};
    TBytes buffer(4);
    auto expectReset = [](const std::function<void()>& call) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const SocketException& e) {
        EXPECT_EQ(e.ErrorCode(), 10054);
      }
    };
    switch (where) {
      case wConnect: expectReset([&] { s.Channel->Connect(); }); break;
      case wSend: expectReset([&] { s.Channel->Send(data.data(), 0, 3); }); break;
      case wReceiveAnswer: expectReset([&] { s.Channel->Receive(buffer, 0, 4); }); break;
    }
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(receives > 0, where == wReceiveAnswer);
    const int received = receives;
    expectReset([&] { s.Channel->Send(data.data(), 0, 3); });
    expectReset([&] { s.Channel->Receive(buffer, 0, 4); });
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(receives, received);
  }
}

// The transport's end is a socket error whose text says where it came: in
// the handshake, and whether inside a record. (Its end between records
// after the handshake, without close_notify, is the https peer test's
// "cut" answer.)
TEST(TlsChannel, EndOfTransportSaysWhereItCame) {
  const struct {
    TBytes Sent;  // by the server before the end
    const char* Text;
  } cases[] = {
      {{}, "The server closed the connection during the TLS handshake"},
      {{22, 3, 3, 0, 10, 2, 0}, "The server closed the connection in the middle of a TLS record during the TLS handshake"},
      {{22, 3}, "The server closed the connection in the middle of a TLS record during the TLS handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TScripted s;
    if (!c.Sent.empty()) s.Replies.push_back(c.Sent);
    try {
      s.Channel->Connect();
      ADD_FAILURE() << "no error";
    } catch (const SocketException& e) {
      EXPECT_STREQ(e.what(), c.Text);
    }
  }
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

TEST(TlsChannel, DeflateIsRefusedEvenWhenAllowed) {
  TScripted s;
  s.Channel->Options().FCompression = tcAllowed;
  TBytes hello = ServerHello(0x002F, {});
  hello.back() = 1;
  s.Replies.push_back(Record(22, hello));
  EXPECT_EQ(s.ConnectError(), seCompressionNotSupported);
  // The offer lists deflate and null.
  const TBytes& r = s.Sent[0];
  EXPECT_EQ((TBytes{r[50], r[51], r[52]}), (TBytes{2, 0, 1}));
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

// The handshake's host-name rule is the certificate check's: a wildcard only
// as the whole left-most label, a trailing dot part of the name.
TEST(TlsHostNames, TheHandshakeMatchesAsTheCertificateCheck) {
  struct TCase {
    const char16_t* Host;
    const char16_t* Name;
    bool Match;
  };
  const TCase cases[] = {
      {u"a.b.c", u"*.b.c", true},          {u"A.B.C", u"*.b.C", true},           {u"b.c", u"*.b.c", false},
      {u"x.a.b.c", u"*.b.c", false},       {u"db1.corp.local", u"db?.corp.local", false},
      {u"db1.corp.local", u"db*.corp.local", false},                             {u"a.com", u"*.com", false},
      {u"db.corp.local", u"db.corp.local", true}, {u"db.corp.local", u"db.corp", false},
      {u"a.com.", u"a.com.", true},        {u"a.com.", u"a.com", false},         {u"a.com", u"a.com.", false},
      {u"x.a.com.", u"*.a.com", false},    {u"x.a.com.", u"*.a.com.", false},    {u"", u"", false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(THandshakeLayer::MatchHostName(c.Host, c.Name), c.Match)
        << StringToUtf8(c.Host) << " / " << StringToUtf8(c.Name);
    EXPECT_EQ(MatchDnsName(c.Host, c.Name), c.Match) << StringToUtf8(c.Host) << " / " << StringToUtf8(c.Name);
  }
}

// A session offered for resumption: what the hello carries, and the
// ServerHello answers that are refused.
TEST(TlsChannel, ResumptionOfferAndRefusedAnswers) {
  TTlsSessionParameters session;
  session.FIsResumable = true;
  session.FCipherSuite = 9;  // RSA_AES_128_CBC_SHA256, TLS 1.2 only
  session.FProtocol = tpTls12;
  session.FSessionId = TBytes(32, 0x11);
  session.SetMasterSecret(TBytes(48, 0x22));
  auto hello = [](const TBytes& Id, uint16_t Suite, const TBytes& Extensions) {
    TBytes b{3, 3};
    // sized up front: growing a vector made from a few bytes makes GCC 12 at -O3 warn falsely of a copy past them
    b.reserve(64 + Id.size() + Extensions.size());
    b.resize(34, 7);
    b.push_back(static_cast<uint8_t>(Id.size()));
    b.insert(b.end(), Id.begin(), Id.end());
    b.push_back(static_cast<uint8_t>(Suite >> 8));
    b.push_back(static_cast<uint8_t>(Suite));
    b.push_back(0);
    b.insert(b.end(), Extensions.begin(), Extensions.end());
    return Message(2, b);
  };
  const TBytes same = session.FSessionId, other(32, 0x33);
  const TBytes ems{0, 9, 0x00, 0x17, 0, 0, 0xFF, 0x01, 0, 1, 0};
  const TBytes certificate = Message(11, TBytes{0, 0, 0});
  struct TCase {
    const char* Name;
    TBytes Flight;
    int Code;
  } cases[] = {
      // The server resumes: no Certificate may follow.
      {"certificate after resuming", Cat(Record(22, hello(same, 0x003C, kSecureRenegotiation)), Record(22, certificate)),
       seUnexpectedPacketType},
      // The session had no extended master secret; the resumption may not add it.
      {"extended master secret changes", Record(22, hello(same, 0x003C, ems)), seWrongExtensionData},
      // The server starts a new session: its ChangeCipherSpec cannot come yet.
      {"refused, then an early ChangeCipherSpec", Cat(Record(22, hello(other, 0x003C, kSecureRenegotiation)), Record(20, TBytes{1})),
       seUnexpectedPacketType},
      {"another suite", Record(22, hello(same, 0x002F, kSecureRenegotiation)), seVerifyEncAlgFailed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScripted s({7, 9}, &session);
    s.Replies.push_back(c.Flight);
    EXPECT_EQ(s.ConnectError(), c.Code);
    ASSERT_FALSE(s.Sent.empty());
    const TBytes& r = s.Sent[0];
    // The session's version in record and hello, its id, its suite alone.
    EXPECT_EQ((TBytes{r[1], r[2], r[9], r[10]}), (TBytes{3, 3, 3, 3}));
    ASSERT_EQ(r[43], 32);
    EXPECT_EQ(TBytes(r.begin() + 44, r.begin() + 76), session.FSessionId);
    EXPECT_EQ((TBytes(r.begin() + 76, r.begin() + 82)), (TBytes{0, 4, 0x00, 0x3C, 0x00, 0xFF}));
  }
}

// Without a wait event of the transport the time-out is checked between the
// handshake's reads: a server that trickles its flight is cut off.
TEST(TlsChannel, TricklingServerEndsTheHandshakeWithoutAWaitEvent) {
  TScripted s;
  s.Channel->Options().FTimeout = 50;
  const TBytes flight = Record(22, ServerHello());
  size_t given = 0;
  s.ReceiveFn = [&](TBytes& b, int32_t off, int32_t) -> int32_t {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (given == flight.size()) return 0;
    b[static_cast<size_t>(off)] = flight[given++];
    return 1;
  };
  EXPECT_EQ(s.ConnectError(), seConnectionTimeout);
  EXPECT_LE(given, 3u);
}

}  // namespace
}  // namespace jvo
