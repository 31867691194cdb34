// A scripted hostile server, in process: it answers the client's hello with
// records built byte by byte and misbehaves in one way per case. Each case
// must end in a clear error, after a bounded amount of input. The server's
// key and certificate come from openssl.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <functional>

#include "crypto/aes.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "hand_built_certificates.h"
#include "pki/algorithm_support.h"
#include "support/peers.h"
#include "support/process.h"
#include "tls/handshake_layer.h"
#include "tls/key_derivation.h"
#include "tls/tls_channel.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

enum class THostile {
  None,
  EarlyChangeCipherSpec,
  ApplicationDataInHandshake,
  ForgedFinished,
  BadPadding,
  DegenerateYs,
  ShortPrime,
  DheWithoutKeyExchange,
  OversizedRecord,
  ZeroLengthFlood,
  EmptyDataFlood,
  HelloRequest,
  FatalAlert,
  CompressedPoint,
  BadMac,
  HugePrime,       // a DHE prime of more than 10000 bits
  Prime1024,       // a DHE group below the 2048 bits required by default
  CurveNotOffered,  // ECDHE on secp224r1, which the client did not offer
  SmallCurve,      // ECDHE on secp160r1, offered, but below 224 bits
  HugeRsaKey,      // a certificate whose RSA modulus has 32768 bits
  CoalescedClose,  // no misbehaviour: Finished, data and close_notify in one segment
  Ssl3,  // no misbehaviour: the same exchange in SSL 3.0
  LongPadding,  // no misbehaviour: every CBC record padded as far as TLS allows
  DowngradeSentinel,  // a TLS 1.1 ServerHello whose random ends in DOWNGRD\x00
  UnofferedSuite,     // RSA_AES_256_CBC_SHA, which the client did not offer
  PssPssScheme,       // ECDHE signed with rsa_pss_pss_sha256 under an rsaEncryption key
  EcdsaScheme,        // ECDHE signed with an ECDSA scheme under an RSA key
  BadPssSignature,    // ECDHE with rsa_pss_rsae_sha256 and a signature that does not verify
  PssRsaeScheme,      // no misbehaviour: ECDHE signed with rsa_pss_rsae_sha256
  EmptyAroundData,    // no misbehaviour: empty records before, between and after the data
};

void Put16(TBytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put24(TBytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v);
}
TBytes Message(uint8_t Type, const TBytes& Body) {
  TBytes m{Type};
  Put24(m, Body.size());
  m.insert(m.end(), Body.begin(), Body.end());
  return m;
}
TBytes Record(uint8_t Type, const TBytes& Fragment, uint8_t Minor = 3) {
  TBytes r{Type, 3, Minor};
  Put16(r, Fragment.size());
  r.insert(r.end(), Fragment.begin(), Fragment.end());
  return r;
}
TBytes Cat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TServerKeys {
  TAsymmetricKey Key;
  TBytes CertificateDer;
};

const TServerKeys& Keys() {
  static TServerKeys* keys = [] {
    auto* k = new TServerKeys;
    const TTlsServerFiles& f = TlsServerFiles();
    k->Key.ImportFromFile(Utf8ToString(f.Key));
    RunShell("openssl x509 -in " + f.Cert + " -outform DER -out " + f.Dir + "/tls_server_cert.der");
    k->CertificateDer = ReadFile(f.Dir + "/tls_server_cert.der");
    return k;
  }();
  return *keys;
}

bool Dhe(THostile Mode) {
  return Mode == THostile::DegenerateYs || Mode == THostile::ShortPrime || Mode == THostile::DheWithoutKeyExchange ||
         Mode == THostile::HugePrime || Mode == THostile::Prime1024;
}
// SignedEcdhe: the cases whose ServerKeyExchange offers a real P-256 point
// and carries a signature scheme of the case.
bool SignedEcdhe(THostile Mode) {
  return Mode == THostile::PssPssScheme || Mode == THostile::EcdsaScheme || Mode == THostile::BadPssSignature ||
         Mode == THostile::PssRsaeScheme;
}
bool Ecdhe(THostile Mode) {
  return Mode == THostile::CompressedPoint || Mode == THostile::CurveNotOffered || Mode == THostile::SmallCurve ||
         SignedEcdhe(Mode);
}

TBytes FromHex(const std::string& Hex) {
  TBytes b;
  for (size_t i = 0; i + 1 < Hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(Hex.substr(i, 2), nullptr, 16)));
  return b;
}

// The base point of P-256 (SEC 2 section 2.4.2), uncompressed: the server's
// ECDHE share with the private key 1, so that the shared secret is the x
// coordinate of the client's share.
TBytes P256BasePoint() {
  return FromHex(
      "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
      "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
}

// OpenSslPssSign: an RSASSA-PSS signature (SHA-256, salt 32) of Data with the
// server's key, made by openssl.
TBytes OpenSslPssSign(const TBytes& Data) {
  const TTlsServerFiles& f = TlsServerFiles();
  const std::string in = f.Dir + "/ske_signed.bin", out = f.Dir + "/ske_signature.bin";
  WriteFile(in, Data);
  RunShell("openssl dgst -sha256 -sign " + f.Key + " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -out " +
           out + " " + in);
  return ReadFile(out);
}

// THostileServer: TLS 1.2 with RSA_AES_128_CBC_SHA (or a DHE suite for the
// key-exchange cases), driven by the client's writes.
class THostileServer {
 public:
  explicit THostileServer(THostile Mode) : FMode(Mode) {}

  void FromClient(const uint8_t* Data, int32_t Count) {
    FIn.insert(FIn.end(), Data, Data + Count);
    while (FIn.size() >= 5) {
      const size_t n = (FIn[3] << 8) | FIn[4];
      if (FIn.size() < 5 + n) break;
      const uint8_t type = FIn[0];
      TBytes fragment(FIn.begin() + 5, FIn.begin() + 5 + static_cast<std::ptrdiff_t>(n));
      FIn.erase(FIn.begin(), FIn.begin() + 5 + static_cast<std::ptrdiff_t>(n));
      OnRecord(type, fragment);
    }
  }

  int32_t ToClient(TBytes& Buffer, int32_t Offset, int32_t Count) {
    if (FOut.empty() && FFlood) {
      ++FFloodRecords;
      FOut = FFlood();
    }
    if (FOut.empty()) return 0;
    const int32_t n = std::min<int32_t>(Count, static_cast<int32_t>(FOut.size()));
    std::copy_n(FOut.begin(), n, Buffer.begin() + Offset);
    FOut.erase(FOut.begin(), FOut.begin() + n);
    return n;
  }

  int FloodRecords() const { return FFloodRecords; }
  // Alerts: the alert records the client sent in the clear.
  const std::vector<TBytes>& Alerts() const { return FAlerts; }

 private:
  void Send(const TBytes& b) { FOut.insert(FOut.end(), b.begin(), b.end()); }
  bool Ssl3() const { return FMode == THostile::Ssl3; }
  uint8_t Minor() const { return Ssl3() ? 0 : 3; }
  void Handshake(const TBytes& Body, uint8_t Type) {
    const TBytes m = Message(Type, Body);
    FTranscript = Cat(FTranscript, m);
    Send(Record(22, m, Minor()));
  }

  // ProtectSsl3: MAC of SSL 3.0, CBC chained from the key block's IV.
  TBytes ProtectSsl3(uint8_t Type, const TBytes& Payload) {
    TSsl3Mac mac(haSHA1, FServerMacKey);
    TBytes head(11);
    for (int i = 0; i < 8; ++i) head[static_cast<size_t>(i)] = static_cast<uint8_t>(FSequence >> (56 - 8 * i));
    head[8] = Type;
    head[9] = static_cast<uint8_t>(Payload.size() >> 8);
    head[10] = static_cast<uint8_t>(Payload.size());
    ++FSequence;
    TBytes plain = Cat(Payload, mac.ComputeHash(Cat(head, Payload)));
    const size_t pad = 15 - plain.size() % 16;
    plain.insert(plain.end(), pad, 0xA5);  // SSL 3.0 padding bytes are arbitrary
    plain.push_back(static_cast<uint8_t>(pad));
    FSsl3Cipher.EncodeBuffer(plain.data(), plain.data(), static_cast<int32_t>(plain.size()));
    return Record(Type, plain, 0);
  }

  TBytes Protect(uint8_t Type, const TBytes& Payload, bool BreakPadding = false) {
    if (Ssl3()) return ProtectSsl3(Type, Payload);
    THMAC mac(TAlgorithmSupport::CreateHash(haSHA1), FServerMacKey);
    TBytes head(13);
    for (int i = 0; i < 8; ++i) head[static_cast<size_t>(i)] = static_cast<uint8_t>(FSequence >> (56 - 8 * i));
    head[8] = Type;
    head[9] = 3;
    head[10] = 3;
    head[11] = static_cast<uint8_t>(Payload.size() >> 8);
    head[12] = static_cast<uint8_t>(Payload.size());
    ++FSequence;
    TBytes plain = Cat(Payload, mac.ComputeHash(Cat(head, Payload)));
    if (FMode == THostile::BadMac && Type == 22) plain[Payload.size()] ^= 1;
    size_t pad = 15 - plain.size() % 16;
    if (FMode == THostile::LongPadding)
      while (pad + 16 <= 255) pad += 16;  // the MAC then sits up to 256 bytes before the end
    plain.insert(plain.end(), pad + 1, static_cast<uint8_t>(pad));
    if (BreakPadding) plain[plain.size() - 2] ^= 0x55;
    TBytes iv(16);
    SystemRandomBytes(iv.data(), 16);
    TCipher_Rijndael aes;
    aes.SetMode(cmCBC);
    aes.SetKey(FServerKey);
    aes.SetIVValue(iv);
    aes.EncodeBuffer(plain.data(), plain.data(), static_cast<int32_t>(plain.size()));
    return Record(Type, Cat(iv, plain));
  }

  // UnprotectClient: the payload of a record the client protected (TLS 1.2,
  // AES-128-CBC with HMAC-SHA1); the padding and the MAC are dropped
  // unchecked (the client's own records).
  TBytes UnprotectClient(const TBytes& Fragment) {
    if (Fragment.size() < 32 || Fragment.size() % 16 != 0) return {};
    TCipher_Rijndael aes;
    aes.SetMode(cmCBC);
    aes.SetKey(FClientKey);
    aes.SetIVValue(TBytes(Fragment.begin(), Fragment.begin() + 16));
    TBytes plain(Fragment.begin() + 16, Fragment.end());
    aes.DecodeBuffer(plain.data(), plain.data(), static_cast<int32_t>(plain.size()));
    const size_t cut = size_t(plain.back()) + 1 + 20;
    if (cut > plain.size()) return {};
    plain.resize(plain.size() - cut);
    return plain;
  }

  void OnRecord(uint8_t Type, const TBytes& Fragment) {
    if (FClientEncrypting) {  // the client's Finished: answer it
      if (Type == 21 && !Ssl3()) FAlerts.push_back(UnprotectClient(Fragment));
      ServerFinish();
      return;
    }
    if (Type == 20) {
      FClientEncrypting = true;
      return;
    }
    if (Type == 21) FAlerts.push_back(Fragment);
    if (Type != 22) return;
    size_t p = 0;
    while (p + 4 <= Fragment.size()) {
      const size_t n = (Fragment[p + 1] << 16) | (Fragment[p + 2] << 8) | Fragment[p + 3];
      const TBytes m(Fragment.begin() + static_cast<std::ptrdiff_t>(p),
                     Fragment.begin() + static_cast<std::ptrdiff_t>(p + 4 + n));
      const uint8_t type = m[0];
      FTranscript = Cat(FTranscript, m);
      if (type == 1) ServerFlight(m);
      if (type == 16) KeyExchange(m);
      p += 4 + n;
    }
  }

  void ServerFlight(const TBytes& ClientHello) {
    FClientRandom.assign(ClientHello.begin() + 6, ClientHello.begin() + 38);
    FServerRandom.resize(32);
    SystemRandomBytes(FServerRandom.data(), 32);
    if (FMode == THostile::DowngradeSentinel)
      std::copy_n("DOWNGRD\0", 8, FServerRandom.begin() + 24);  // RFC 8446 section 4.1.3, below TLS 1.2
    TBytes hello{3, static_cast<uint8_t>(FMode == THostile::DowngradeSentinel ? 2 : Minor())};
    hello = Cat(hello, FServerRandom);
    hello.push_back(0);
    Put16(hello, Ecdhe(FMode)                          ? 0xC013
                 : Dhe(FMode)                          ? 0x0033
                 : FMode == THostile::UnofferedSuite ? 0x0035
                                                       : 0x002F);
    hello.push_back(0);
    // renegotiation_info, empty: the answer to the client's SCSV (RFC 5746
    // section 4.5 lets an SSL 3.0 server send it too).
    hello.insert(hello.end(), {0, 5, 0xFF, 0x01, 0, 1, 0});
    Handshake(hello, 2);
    if (FMode == THostile::EarlyChangeCipherSpec) {
      Send(Record(20, {1}));
      return;
    }
    if (FMode == THostile::ApplicationDataInHandshake) {
      Send(Record(23, {'h', 'i'}));
      return;
    }
    const TBytes certificate =
        FMode == THostile::HugeRsaKey ? HandBuiltCertificate(RsaKeyInfo(4096, 3)) : Keys().CertificateDer;
    TBytes certificates;
    Put24(certificates, certificate.size() + 3);
    Put24(certificates, certificate.size());
    certificates = Cat(certificates, certificate);
    Handshake(certificates, 11);
    if (Dhe(FMode) && FMode != THostile::DheWithoutKeyExchange) {
      TBytes p = GetFfdheGroupPrime(0).GetBytes();
      if (FMode == THostile::ShortPrime) p.resize(127);
      if (FMode == THostile::Prime1024) p.resize(128);
      if (FMode == THostile::HugePrime) p = Cat(TBytes(1000, 0xC3), Cat(p, p));  // 12096 bits
      p.back() |= 1;
      TBytes params;
      Put16(params, p.size());
      params = Cat(params, p);
      Put16(params, 1);
      params.push_back(2);
      TBytes ys = FMode == THostile::DegenerateYs ? GetFfdheGroupPrime(0).Minus(1)->GetBytes() : TBytes{5};
      Put16(params, ys.size());
      params = Cat(params, ys);
      params.insert(params.end(), {4, 1, 0, 1, 0});  // a signature that is never reached
      Handshake(params, 12);
    }
    if (FMode == THostile::CompressedPoint) {
      TBytes params{3, 0, 23, 33, 2};
      params.resize(4 + 33, 0x11);
      params.insert(params.end(), {4, 1, 0, 1, 0});
      Handshake(params, 12);
    }
    if (SignedEcdhe(FMode)) {
      TBytes params{3, 0, 23, 65};  // named_curve secp256r1, a 65-byte point
      params = Cat(params, P256BasePoint());
      const TBytes signed_ = Cat(Cat(FClientRandom, FServerRandom), params);
      TBytes signature;
      uint16_t scheme = 0x0804;  // rsa_pss_rsae_sha256
      if (FMode == THostile::PssPssScheme) scheme = 0x0809;
      if (FMode == THostile::EcdsaScheme) scheme = 0x0403;
      signature = OpenSslPssSign(signed_);
      if (FMode == THostile::BadPssSignature) signature[signature.size() / 2] ^= 0x40;
      Put16(params, scheme);
      Put16(params, signature.size());
      Handshake(Cat(params, signature), 12);
    }
    if (FMode == THostile::CurveNotOffered || FMode == THostile::SmallCurve) {
      // An uncompressed point of the curve's size (never decoded).
      const uint8_t size = FMode == THostile::SmallCurve ? 20 : 28;
      TBytes params{3, 0, static_cast<uint8_t>(FMode == THostile::SmallCurve ? 16 : 21),
                    static_cast<uint8_t>(2 * size + 1), 4};
      params.resize(4 + 2 * size + 1, 0x11);
      params.insert(params.end(), {4, 1, 0, 1, 0});
      Handshake(params, 12);
    }
    Handshake({}, 14);
  }

  void KeyExchange(const TBytes& Message) {
    TBytes preMaster;
    if (SignedEcdhe(FMode)) {
      // The client's point (a length byte, 04, x, y): its x is the secret.
      preMaster.assign(Message.begin() + 6, Message.begin() + 6 + 32);
    } else {
      const TBytes encrypted(Message.begin() + (Ssl3() ? 4 : 6), Message.end());
      TServerKeys& keys = const_cast<TServerKeys&>(Keys());
      preMaster = keys.Key.Decrypt(encrypted, psPKCS1Encryption);
    }
    if (Ssl3()) {
      const TBytes randoms = Cat(FClientRandom, FServerRandom);
      FMaster = PlainCopy(TSsl3KeyGenerator(preMaster, randoms, true).GetBytes(48));
      TSsl3KeyGenerator block(FMaster, randoms, false);
      block.GetBytes(20);
      FServerMacKey = PlainCopy(block.GetBytes(20));
      block.GetBytes(16);
      FServerKey = PlainCopy(block.GetBytes(16));
      block.GetBytes(16);
      FSsl3Cipher.SetMode(cmCBC);
      FSsl3Cipher.SetKey(FServerKey);
      FSsl3Cipher.SetIVValue(PlainCopy(block.GetBytes(16)));
      TSsl3HandshakeLayer layer(nullptr);
      layer.AppendTranscript(FTranscript.data(), static_cast<int32_t>(FTranscript.size()));
      layer.SetMasterSecret(FMaster);
      FTranscript = Cat(FTranscript, ::jvo::test::Message(20, layer.MakeClientFinished()));
      return;
    }
    FMaster = TTls12Prf(preMaster, "master secret", Cat(FClientRandom, FServerRandom), haSHA1).GetBytes(48);
    TTls12Prf block(FMaster, "key expansion", Cat(FServerRandom, FClientRandom), haSHA1);
    FClientMacKey = block.GetBytes(20);
    FServerMacKey = block.GetBytes(20);
    FClientKey = block.GetBytes(16);
    FServerKey = block.GetBytes(16);
    // The client's Finished enters the transcript as the client computes it.
    auto hash = TAlgorithmSupport::CreateHash(haSHA2_256);
    const TBytes clientFinished =
        TTls12Prf(FMaster, "client finished", hash->ComputeHash(FTranscript), haSHA1).GetBytes(12);
    FTranscript = Cat(FTranscript, ::jvo::test::Message(20, clientFinished));
  }

  void ServerFinish() {
    if (FFinished) return;
    FFinished = true;
    auto hash = TAlgorithmSupport::CreateHash(haSHA2_256);
    TBytes verify;
    if (Ssl3()) {
      TMD5SHA1CSP h;
      h.FProtocol = tpSsl30;
      h.SetMasterSecret(FMaster);
      h.TransformBlock(FTranscript.data(), static_cast<int32_t>(FTranscript.size()));
      const uint8_t sender[4] = {'S', 'R', 'V', 'R'};
      h.TransformFinalBlock(sender, 4);
      verify = h.Hash();
    } else {
      verify = TTls12Prf(FMaster, "server finished", hash->ComputeHash(FTranscript), haSHA1).GetBytes(12);
    }
    if (FMode == THostile::ForgedFinished) verify[0] ^= 1;
    Send(Record(20, {1}, Minor()));
    Send(Protect(22, Message(20, verify), FMode == THostile::BadPadding));
    switch (FMode) {
      case THostile::EmptyDataFlood:
        FFlood = [this] { return Protect(23, {}); };
        break;
      case THostile::HelloRequest:
        Send(Protect(22, Message(0, {})));
        break;
      case THostile::FatalAlert:
        Send(Protect(21, {2, 40}));
        break;
      case THostile::CoalescedClose:
        Send(Protect(23, {'o', 'k'}));
        Send(Protect(21, {1, 0}));
        break;
      case THostile::EmptyAroundData: {
        // As a TLS 1.0 CBC sender (0/n split) and more: empty records
        // before, between and after the two bytes, then the close, each
        // record in a read of its own after the handshake.
        auto records = std::make_shared<std::deque<TBytes>>();
        for (const TBytes& payload : {TBytes{}, TBytes{'o'}, TBytes{}, TBytes{}, TBytes{'k'}, TBytes{}})
          records->push_back(Protect(23, payload));
        records->push_back(Protect(21, {1, 0}));
        FFlood = [records] {
          if (records->empty()) return TBytes{};
          TBytes next = records->front();
          records->pop_front();
          return next;
        };
        break;
      }
      default:
        Send(Protect(23, {'o', 'k'}));
        break;
    }
  }

  THostile FMode;
  std::vector<TBytes> FAlerts;
  TBytes FIn, FOut, FTranscript, FClientRandom, FServerRandom, FMaster, FServerMacKey, FServerKey, FClientMacKey,
      FClientKey;
  uint64_t FSequence = 0;
  bool FClientEncrypting = false, FFinished = false;
  std::function<TBytes()> FFlood;
  int FFloodRecords = 0;
  TCipher_Rijndael FSsl3Cipher;

 public:
  void SetFlood(std::function<TBytes()> Flood) { FFlood = std::move(Flood); }
  // AppData: an application data record of the session (after the
  // handshake), its ciphertext's middle byte flipped when Tampered; Queue
  // puts bytes on the wire to the client.
  TBytes AppData(const TBytes& Payload, bool Tampered = false) {
    TBytes r = Protect(23, Payload);
    if (Tampered) r[r.size() / 2] ^= 1;
    return r;
  }
  void Queue(const TBytes& Bytes) { Send(Bytes); }
  TBytes CloseNotify() { return Protect(21, {1, 0}); }
  TBytes Alert(uint8_t Level, uint8_t Description) { return Protect(21, {Level, Description}); }
  // Unsent: the bytes queued that the client has not read yet.
  size_t Unsent() const { return FOut.size(); }
};

// Alert names of RFC 8446 section 6 and RFC 5246 section 7.2.
enum : uint8_t {
  kNoAlert = 0,  // close_notify is never fatal: here it means that none is sent
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kBadCertificate = 42,
  kIllegalParameter = 47,
  kDecodeError = 50,
  kDecryptError = 51,
  kInsufficientSecurity = 71,
  kNoRenegotiation = 100,
};

// Wire: the channel's transport is the scripted server.
void Wire(TTlsClientChannel& Channel, THostileServer& Server) {
  Channel.OnSend = TTlsSendEvent::Bind<&THostileServer::FromClient>(&Server);
  Channel.OnReceive = TTlsReceiveEvent::Bind<&THostileServer::ToClient>(&Server);
}

// TScriptedSession: a channel on the scripted server, offering one suite,
// counting its OnClose calls.
struct TScriptedSession {
  TScriptedSession(THostile Mode, uint8_t Suite) : Server(Mode) {
    Offer.Options->SetCipherSuites({Suite});
    Channel = std::make_unique<TTlsClientChannel>(std::move(Offer.Options));
    Wire(*Channel, Server);
    Channel->OnClose = TNotifyEvent::Bind<&TScriptedSession::Closed>(this);
  }
  void Closed(TObject*) { ++Closes; }

  THostileServer Server;
  TFixtureOptions Offer = FixtureOptions();  // its extension lists outlive the channel
  std::unique_ptr<TTlsClientChannel> Channel;
  int Closes = 0;
};

struct THostileCase {
  const char* Name;
  THostile Mode;
  TScErrorCode Code;
  uint8_t Alert;  // the fatal alert the client sends, as OpenSSL's client would
};

class TlsHostileServer : public ::testing::TestWithParam<THostileCase> {};

TEST_P(TlsHostileServer, EndsInAClearError) {
  JVO_REQUIRE_TOOL("openssl");
  const THostileCase& c = GetParam();
  THostileServer server(c.Mode);
  TFixtureOptions o = FixtureOptions();
  o.Options->SetCipherSuites({Dhe(c.Mode)     ? tcsDheRsaWithAes128CbcSha
                              : Ecdhe(c.Mode) ? tcsEcdheRsaWithAes128CbcSha
                                              : tcsRsaWithAes128CbcSha});
  if (c.Mode == THostile::SmallCurve) o.Client->Find<TTlsSupportedGroupsExtension>()->AddGroup(ngSecp160r1);
  TTlsClientChannel channel(std::move(o.Options));
  Wire(channel, server);
  if (c.Mode == THostile::OversizedRecord)
    server.SetFlood([] { return TBytes{22, 3, 3, 0x48, 0x01}; });  // 18433 bytes announced
  if (c.Mode == THostile::ZeroLengthFlood) server.SetFlood([] { return TBytes{22, 3, 3, 0, 0}; });
  try {
    channel.Connect();
    TBytes buffer(64);
    for (int i = 0; i < 1000; ++i) channel.Receive(buffer, 0, 64);
    ADD_FAILURE() << "no error";
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), c.Code) << StringToUtf8(e.Message());
  }
  EXPECT_LE(server.FloodRecords(), 40);
  // Every abort names its cause to the server in one fatal alert; the
  // server's own fatal alert is not answered.
  if (c.Alert == kNoAlert) {
    EXPECT_TRUE(server.Alerts().empty());
  } else {
    ASSERT_EQ(server.Alerts().size(), 1u);
    EXPECT_EQ(server.Alerts()[0], (TBytes{2, c.Alert}));
  }
}

const THostileCase kHostileCases[] = {
    {"EarlyChangeCipherSpec", THostile::EarlyChangeCipherSpec, seUnexpectedPacketType, kUnexpectedMessage},
    {"ApplicationDataInHandshake", THostile::ApplicationDataInHandshake, seErrorHandshakeProcedure,
     kUnexpectedMessage},
    {"ForgedFinished", THostile::ForgedFinished, seHashVerificationNotCorrespond, kDecryptError},
    {"BadPadding", THostile::BadPadding, seCorruptMessage, kBadRecordMac},
    {"BadMac", THostile::BadMac, seCorruptMessage, kBadRecordMac},
    {"DegenerateYs", THostile::DegenerateYs, seIllegalKeyShareParameters, kIllegalParameter},
    {"ShortPrime", THostile::ShortPrime, seErrorDiffieHelmanKeyLength, kInsufficientSecurity},
    {"DheWithoutKeyExchange", THostile::DheWithoutKeyExchange, seUnexpectedPacketType, kUnexpectedMessage},
    {"OversizedRecord", THostile::OversizedRecord, seInvalidMessageLength, kRecordOverflow},
    {"ZeroLengthFlood", THostile::ZeroLengthFlood, seInvalidMessageLength, kDecodeError},
    {"EmptyDataFlood", THostile::EmptyDataFlood, seInvalidMessage, kUnexpectedMessage},
    {"HelloRequest", THostile::HelloRequest, seInternalError, kNoRenegotiation},
    {"FatalAlert", THostile::FatalAlert, seFailureAlert, kNoAlert},
    {"CompressedPoint", THostile::CompressedPoint, seInvalidMessage, kDecodeError},
    {"HugePrime", THostile::HugePrime, seErrorDiffieHelmanKeyLength, kInsufficientSecurity},
    {"Prime1024", THostile::Prime1024, seErrorDiffieHelmanKeyLength, kInsufficientSecurity},
    {"CurveNotOffered", THostile::CurveNotOffered, seInvalidEllipticCurveName, kIllegalParameter},
    {"SmallCurve", THostile::SmallCurve, seInvalidEllipticCurveName, kInsufficientSecurity},
    {"HugeRsaKey", THostile::HugeRsaKey, seErrorPublicKeyLength, kBadCertificate},
    {"DowngradeSentinel", THostile::DowngradeSentinel, seIllegalRandomParameter, kIllegalParameter},
    {"UnofferedSuite", THostile::UnofferedSuite, seVerifyEncAlgFailed, kIllegalParameter},
    {"PssPssScheme", THostile::PssPssScheme, seCertificateNotCorrespondToRequiredSignatureAlgorithms,
     kIllegalParameter},
    {"EcdsaScheme", THostile::EcdsaScheme, seCertificateNotCorrespondToRequiredSignatureAlgorithms,
     kIllegalParameter},
    {"BadPssSignature", THostile::BadPssSignature, seHashVerificationNotCorrespond, kDecryptError},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsHostileServer, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<THostileCase>& i) { return std::string(i.param.Name); });

// The same server without misbehaviour: the script itself is right; in SSL
// 3.0 it is the only server this client meets in that version.
class TlsHostileServerBaseline : public ::testing::TestWithParam<THostile> {};

TEST_P(TlsHostileServerBaseline, CompletesAndDelivers) {
  JVO_REQUIRE_TOOL("openssl");
  THostileServer server(GetParam());
  TFixtureOptions o = FixtureOptions();
  o.Options->SetCipherSuites({Ecdhe(GetParam()) ? tcsEcdheRsaWithAes128CbcSha : tcsRsaWithAes128CbcSha});
  if (GetParam() == THostile::Ssl3) o.Options->FProtocols = ProtocolBit(tpSsl30);
  TTlsClientChannel channel(std::move(o.Options));
  Wire(channel, server);
  channel.Connect();
  TBytes buffer(8);
  int32_t n = 0;
  while (n == 0) n = channel.Receive(buffer, 0, 8);
  EXPECT_EQ(TBytes(buffer.begin(), buffer.begin() + n), (TBytes{'o', 'k'}));
  EXPECT_EQ(channel.Protocol(), GetParam() == THostile::Ssl3 ? tpSsl30 : tpTls12);
}

// The server's Finished, its data and its close_notify in one read: the
// handshake completes, the data arrives, the next read sees the close.
TEST(TlsHostileServerClose, FinishedDataAndCloseInOneSegment) {
  JVO_REQUIRE_TOOL("openssl");
  TScriptedSession s(THostile::CoalescedClose, tcsRsaWithAes128CbcSha);
  s.Channel->Connect();
  TBytes buffer(8);
  ASSERT_EQ(s.Channel->Receive(buffer, 0, 8), 2);
  EXPECT_EQ(TBytes(buffer.begin(), buffer.begin() + 2), (TBytes{'o', 'k'}));
  EXPECT_EQ(s.Closes, 0);
  EXPECT_EQ(s.Channel->Receive(buffer, 0, 8), 0);
  EXPECT_EQ(s.Closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsHostileServerBaseline,
                         ::testing::Values(THostile::None, THostile::Ssl3, THostile::LongPadding,
                                           THostile::PssRsaeScheme),
                         [](const ::testing::TestParamInfo<THostile>& i) {
                           return std::string(i.param == THostile::Ssl3             ? "Ssl30"
                                              : i.param == THostile::LongPadding   ? "Tls12LongPadding"
                                              : i.param == THostile::PssRsaeScheme ? "Tls12EcdheRsaPssRsae"
                                                                                   : "Tls12");
                         });

// Records without application data before, between and after the data
// (OpenSSL's TLS 1.0 CBC senders put one before each real record): a read
// of the stream reads past them and returns 0 only at the close_notify; a
// single record read still says 0 for an empty record. A flood of them
// ends a read of the stream after a bounded number, with unexpected_message
// as OpenSSL's limit (MAX_EMPTY_RECORDS, 32) does.
TEST(TlsHostileServerEmptyRecords, ReadPastAndBounded) {
  JVO_REQUIRE_TOOL("openssl");
  for (THostile mode : {THostile::EmptyAroundData, THostile::EmptyDataFlood}) {
    SCOPED_TRACE(mode == THostile::EmptyAroundData ? "around the data" : "flood");
    TScriptedSession s(mode, tcsRsaWithAes128CbcSha);
    s.Channel->Connect();
    TBytes buffer(8);
    if (mode == THostile::EmptyAroundData) {
      EXPECT_EQ(s.Channel->Receive(buffer, 0, 8), 0);  // the first empty record
      std::string got;
      for (int32_t n; (n = s.Channel->ReceiveData(buffer, 0, 8)) > 0;) got.append(buffer.begin(), buffer.begin() + n);
      EXPECT_EQ(got, "ok");
      EXPECT_EQ(s.Closes, 1);
      EXPECT_EQ(s.Server.Alerts(), (std::vector<TBytes>{{1, 0}}));  // the close answered
      continue;
    }
    std::string error = "no error";
    try {
      s.Channel->ReceiveData(buffer, 0, 8);
    } catch (const EScError& e) {
      error = StringToUtf8(e.Message());
    }
    EXPECT_EQ(error, "More than 32 records in a row carried no data");
    EXPECT_LE(s.Server.FloodRecords(), 40);
    EXPECT_EQ(s.Server.Alerts(), (std::vector<TBytes>{{2, kUnexpectedMessage}}));
  }
}

// PatternBytes: n bytes that follow their position and a seed.
TBytes PatternBytes(size_t n, uint8_t Seed) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + Seed);
  return b;
}

// Records of every size class (one byte, a full 16384-byte record, sizes
// around a TDS packet, an empty one) read through transports that cut the
// wire anywhere and reads of every size: the bytes that come out are the
// stream the server sent, whole and in order, and the close ends it.
TEST(TlsHostileServerStream, AnyCutOfTheWireAndOfTheReadsGivesTheSameBytes) {
  JVO_REQUIRE_TOOL("openssl");
  const std::vector<size_t> sizes = {1, 16384, 4095, 4096, 17, 0, 8000, 2};
  for (const int32_t piece : {1, 5, 4101, 1 << 20}) {
    for (const int32_t readSize : {1, 8, 4096, 20000}) {
      SCOPED_TRACE("wire pieces of " + std::to_string(piece) + ", reads of " + std::to_string(readSize));
      TScriptedSession s(THostile::None, tcsRsaWithAes128CbcSha);
      std::function<int32_t(TBytes&, int32_t, int32_t)> cut = [&](TBytes& b, int32_t o, int32_t n) {
        return s.Server.ToClient(b, o, std::min(n, piece));
      };
      s.Channel->OnReceive = TTlsReceiveEvent::FromCallable(&cut);
      s.Channel->Connect();
      TBytes expected{'o', 'k'};  // the server's own data after its Finished
      for (size_t i = 0; i < sizes.size(); ++i) {
        const TBytes payload = PatternBytes(sizes[i], static_cast<uint8_t>(i));
        s.Server.Queue(s.Server.AppData(payload));
        expected.insert(expected.end(), payload.begin(), payload.end());
      }
      s.Server.Queue(s.Server.CloseNotify());
      TBytes buffer(static_cast<size_t>(readSize)), got;
      for (int32_t n; (n = s.Channel->ReceiveData(buffer, 0, readSize)) > 0;) {
        ASSERT_LE(n, readSize);
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      }
      EXPECT_EQ(got, expected);
      EXPECT_EQ(s.Closes, 1);
    }
  }
}

// After the handshake the transport is read one record at a time (its
// header, then exactly its rest), and only once the data before it has
// been taken: a tampered record behind good data costs none of that data,
// stays on the wire meanwhile, and none of its own bytes comes out. Its
// error (and the bad_record_mac alert) comes with the read that reaches it.
TEST(TlsHostileServerStream, TamperedRecordBehindDataFailsWhenReached) {
  JVO_REQUIRE_TOOL("openssl");
  TScriptedSession s(THostile::None, tcsRsaWithAes128CbcSha);
  s.Channel->Connect();
  TBytes buffer(64);
  ASSERT_EQ(s.Channel->ReceiveData(buffer, 0, 64), 2);  // the server's "ok"
  const TBytes good = PatternBytes(300, 9);
  const TBytes first = s.Server.AppData(good);  // the sequence numbers in this order
  const TBytes tampered = s.Server.AppData(PatternBytes(100, 1), true);
  s.Server.Queue(Cat(first, tampered));
  TBytes got;
  ASSERT_EQ(s.Channel->ReceiveData(buffer, 0, 64), 64);
  got.insert(got.end(), buffer.begin(), buffer.end());
  EXPECT_EQ(s.Channel->GetAvailable(), 300 - 64);
  while (got.size() < good.size()) {
    const int32_t n = s.Channel->ReceiveData(buffer, 0, 64);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
  }
  EXPECT_EQ(got, good);
  EXPECT_EQ(s.Channel->GetAvailable(), 0);
  EXPECT_EQ(s.Server.Unsent(), tampered.size()) << "the tampered record is not read before it is needed";
  TScErrorCode code = seSuccess;
  try {
    s.Channel->ReceiveData(buffer, 0, 64);
  } catch (const EScError& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, seCorruptMessage);
  EXPECT_EQ(s.Server.Alerts(), (std::vector<TBytes>{{2, kBadRecordMac}}));
}

// StreamVerdict: what a read of the stream makes of what the server queued
// after the handshake: the data up to the close, "closed" for a close
// before any, or "failed: " and the error's text.
std::string StreamVerdict(TScriptedSession& S) {
  std::string got;
  TBytes buffer(64);
  try {
    for (int32_t n; (n = S.Channel->ReceiveData(buffer, 0, 64)) > 0;) got.append(buffer.begin(), buffer.begin() + n);
  } catch (const Exception& e) {
    return "failed: " + StringToUtf8(e.Message());
  }
  return got.empty() ? "closed" : got;
}

// Records after a TLS 1.2 handshake: 32 empty records in a row pass and the
// 33rd fails, as OpenSSL's MAX_EMPTY_RECORDS (and the TLS 1.3 test) has
// it; alerts as RFC 5246 section 7.2 has them: a warning other than
// close_notify is passed over, a fatal alert (close_notify too) ends the
// session, and a level that is neither (0, 3, 255) is refused with
// illegal_parameter, as OpenSSL refuses it ("unknown alert type").
TEST(TlsHostileServerRecordsAfter, EmptyRecordsAndAlertLevels) {
  JVO_REQUIRE_TOOL("openssl");
  const struct {
    const char* Name;
    std::vector<std::pair<uint8_t, uint8_t>> Alerts;  // level, description; none: empty records
    int Empty;
    const char* Verdict;
    std::vector<TBytes> Sent;  // alert records the client sent, beyond its answer to the close
  } cases[] = {
      {"32 empty", {}, 32, "okok", {{1, 0}}},
      {"33 empty", {}, 33, "failed: More than 32 records in a row carried no data", {{2, kUnexpectedMessage}}},
      {"warning", {{1, 10}}, 0, "okok", {{1, 0}}},
      {"fatal close_notify", {{2, 0}}, 0, "failed: The other side has sent a failure alert: [0] close_notify", {}},
      {"level 0", {{0, 0}}, 0, "failed: The server sent an alert of unknown level 0 ([0] close_notify)",
       {{2, kIllegalParameter}}},
      {"level 3", {{3, 0}}, 0, "failed: The server sent an alert of unknown level 3 ([0] close_notify)",
       {{2, kIllegalParameter}}},
      {"level 255", {{255, 40}}, 0, "failed: The server sent an alert of unknown level 255 ([40] handshake_failure)",
       {{2, kIllegalParameter}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedSession s(THostile::None, tcsRsaWithAes128CbcSha);
    s.Channel->Connect();
    for (int i = 0; i < c.Empty; ++i) s.Server.Queue(s.Server.AppData({}));
    for (const auto& [level, description] : c.Alerts) s.Server.Queue(s.Server.Alert(level, description));
    s.Server.Queue(s.Server.AppData({'o', 'k'}));
    s.Server.Queue(s.Server.CloseNotify());
    EXPECT_EQ(StreamVerdict(s), c.Verdict);  // the first "ok" came with the server's Finished
    EXPECT_EQ(s.Server.Alerts(), c.Sent);
  }
}

// After the session has ended (a record refused, the server's fatal
// alert, its close_notify), with more records behind the end: every later
// call gives that end at once, without reading the transport again (the
// bytes behind a refused record are never read as a record header); after
// the close, a Send raises instead of sending behind the client's own
// close_notify.
TEST(TlsHostileServerRecordsAfter, AnEndedSessionGivesItsEndToEveryLaterCall) {
  JVO_REQUIRE_TOOL("openssl");
  enum TEnd { eTampered, eFatalAlert, eClose };
  for (TEnd end : {eTampered, eFatalAlert, eClose}) {
    SCOPED_TRACE(static_cast<int>(end));
    TScriptedSession s(THostile::None, tcsRsaWithAes128CbcSha);
    s.Channel->Connect();
    TBytes buffer(64);
    ASSERT_EQ(s.Channel->ReceiveData(buffer, 0, 64), 2);  // the server's "ok"
    const TBytes ender = end == eTampered     ? s.Server.AppData({'n', 'o'}, true)
                         : end == eFatalAlert ? s.Server.Alert(2, 20)
                                              : s.Server.CloseNotify();
    s.Server.Queue(Cat(ender, s.Server.AppData({'l', 'a', 't', 'e'})));
    const std::string first = StreamVerdict(s);
    const size_t unsent = s.Server.Unsent();
    const size_t sent = s.Server.Alerts().size();
    EXPECT_EQ(first, end == eTampered     ? "failed: Protocol error: message is corrupt"
                     : end == eFatalAlert ? "failed: The other side has sent a failure alert: [20] bad_record_mac"
                                          : "closed");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(StreamVerdict(s), first);
      try {
        s.Channel->Receive(buffer, 0, 64);
        EXPECT_EQ(end, eClose);
      } catch (const EScError& e) {
        EXPECT_EQ("failed: " + StringToUtf8(e.Message()), first);
      }
      try {
        s.Channel->Send(buffer.data(), 0, 4);
        ADD_FAILURE() << "sent";
      } catch (const EScError& e) {
        EXPECT_EQ(StringToUtf8(e.Message()), end == eClose ? std::string("The server closed the TLS session (close_notify)")
                                                           : first.substr(8));
      }
      EXPECT_TRUE(s.Channel->Ended());
    }
    EXPECT_EQ(s.Server.Unsent(), unsent) << "the transport is not read after the end";
    EXPECT_EQ(s.Server.Alerts().size(), sent) << "nothing is sent after the end";
  }
}

}  // namespace
}  // namespace jvo::test
