// Feeds arbitrary bytes to the TLS client as the server's answer to its
// ClientHello: record framing, handshake reassembly, ServerHello and its
// extensions, the certificate list and its key, ServerKeyExchange, alerts.
// The handshake may fail only with an exception of the library; it must
// never read outside what it was given, and it must end (the transport
// reports its end when the input is used up). The first byte chooses the
// size of the pieces the transport hands over (its low 7 bits) and whether
// the client offers to resume a session (its top bit), whose id and master
// secret are fixed so that an input can echo the id.
//
// TLS 1.3: when the next two bytes are 13 13 the client offers TLS 1.3 as
// well, and the rest is a list of chunks (kind, 2-byte length, bytes) that
// play the server:
//   0  raw bytes (a fuzzed ServerHello, HelloRetryRequest, any record);
//   1  a real ServerHello for the client's X25519 share, after which the
//      handshake keys exist on both sides;
//   2  one record protected with the server's handshake keys, whose first
//      byte is the inner content type and the rest the payload (handshake
//      payloads enter the server's transcript);
//   3  a correct server Finished over that transcript, protected; the
//      records of kind 2 after it use the server's application keys;
//   4  a HelloRetryRequest echoing the client's session id, for the group
//      of the chunk's first two bytes, with the rest as a cookie;
//   5  the server's Certificate and a correct CertificateVerify (a fixed
//      RSA key, rsa_pss_rsae_sha256), protected.
// So the encrypted server flight (EncryptedExtensions, Certificate,
// CertificateRequest, CertificateVerify, Finished and what may not come
// during the handshake) is reached with fuzzed contents, and so are the
// messages after the handshake (tickets, key updates, certificate requests
// of post-handshake authentication, which the client offers).
//
// TLS 1.2 after the key exchange: when the next two bytes are 12 12, a real
// server (RSA key transport, RSA_AES_128_CBC_SHA, secure renegotiation)
// completes the handshake, and the rest is a list of chunks (kind, 2-byte
// length, bytes): kind 0 raw bytes, kind 1 one record protected with the
// server's keys whose first byte is the content type and the rest the
// payload. So the record layer's CBC and MAC checks, alerts, renegotiation
// requests, tickets and data after the handshake meet fuzzed plaintext.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>

#include "crypto/aes.h"
#include "crypto/hmac.h"
#include "foundation/stream.h"
#include "pki/ec_curve.h"
#include "pki/x509_certificate.h"
#include "tls/handshake_layer.h"
#include "tls/key_derivation.h"
#include "tls/tls13_key_schedule.h"
#include "tls/tls13_key_share.h"
#include "tls/tls_channel.h"
// The TLS tests' offer; this target has no tests/ on its include path.
#include "../../tests/tls/tls_fixture_offer.h"

using namespace jvo;

namespace {

int32_t Tls12Receive(const uint8_t* data, size_t size, size_t& pos, int32_t piece, TBytes& buffer, int32_t offset,
                     int32_t count) {
  const int32_t n = static_cast<int32_t>(
      std::min<size_t>({size - pos, static_cast<size_t>(count), static_cast<size_t>(piece)}));
  std::copy_n(data + pos, n, buffer.begin() + offset);
  pos += static_cast<size_t>(n);
  return n;
}

// The server's RSA 1024 key and its self-signed certificate (kind 5).
const char kServerKey[] = R"(-----BEGIN PRIVATE KEY-----
MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBAMCjZWN4K/fsW2+c
5HF1sT51SthFU3JizvRvZa9WH7NrNL4Gt+LVcNjjs6NcaYPdZJ3o9maIeMNGLJ0G
LxOG6SxuuGZAr4Uj8A/8eXJNFVEVhmMS8Ft0unHEfpM3fOD9uhLuclV31KkuMnSJ
0bTM6YBJQrsAUqLf1+2tfe+Y7xVlAgMBAAECgYA2Xeb/a6r9DXfAyEawvsaHGhNF
dktWvQwrcEUCdwv7VwZLmxnKqvJuQ9UvBaXB0XnUFytzRJDQi72Lk3M1z51+rlxn
L4f/fU5TFU4zGLjYCb0Qy7BU7XgRjZdgOyBs2oImI4jUWIZbKJHUsHAtQy0iX0u3
X9CQRngOgCVQ65kgAQJBAPyj0jTy/gVEi3hZ+EZUcRGCNyrBsRbeEYzCv6SpcKuV
gzOjo5TCp2Q3P1YgqAOLSUwtQqvM+ELMq0twSnZgUCECQQDDM0iWJ/I60ycDOCnD
tZIHRHf3ObrI3UZzZwo85JoGMrm6KEY98IQ9Zm3c0Ic0L6H//T1DlPILp8IMTE00
k+zFAkA1Oo7feRLsKTT5dntI1iG8fqMA7y5Qkxk/fwjBuLF0dVvfVWrxvNFn2/wM
OXUsyfv3gNG7QMRNzrGIg3As4L4BAkA775Q7HtreuxUAhQ8125uSBbD8RUqYAHFw
X9Qh7GNqwcqLYXBn9mD0ZW4YXiMVoAaTDpPwG1zSvVj047zVBxKtAkBD8f3lE/u6
57W6XIibenKByyb2uT3t4w7qfub7DdSvDuBlLcUwxQsvTs1u9P5gKDXb62VGMOxD
WN6e926Rz32h
-----END PRIVATE KEY-----)";
const char kServerCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIICCjCCAXOgAwIBAgIUAuZvVwVvZF7N6VLnvFSm0mWdD8cwDQYJKoZIhvcNAQEL
BQAwFjEUMBIGA1UEAwwLZnV6ei1zZXJ2ZXIwIBcNMjYxMjEzMDcxNjMwWhgPMjEy
NjExMTkwNzE2MzBaMBYxFDASBgNVBAMMC2Z1enotc2VydmVyMIGfMA0GCSqGSIb3
DQEBAQUAA4GNADCBiQKBgQDAo2VjeCv37FtvnORxdbE+dUrYRVNyYs70b2WvVh+z
azS+Brfi1XDY47OjXGmD3WSd6PZmiHjDRiydBi8ThuksbrhmQK+FI/AP/HlyTRVR
FYZjEvBbdLpxxH6TN3zg/boS7nJVd9SpLjJ0idG0zOmASUK7AFKi39ftrX3vmO8V
ZQIDAQABo1MwUTAdBgNVHQ4EFgQUy5RoZre2PGaSjM2OD5phoU7CmSYwHwYDVR0j
BBgwFoAUy5RoZre2PGaSjM2OD5phoU7CmSYwDwYDVR0TAQH/BAUwAwEB/zANBgkq
hkiG9w0BAQsFAAOBgQCsfvnTy50uw0JGDHPDBcSacD2YFfSxccHfXUuK042eKTuI
86qSrD6lsjYDc136byat1EqVVq16AubA00CrbIW4HNJXgys95rp8WR2RcoEr/Ots
2QjvezfYEfZgPsKxW+b4S1UKfqkGcRSq9k/ZkE4I/Qy9ok1o6h+Ep0yXXnnKGg==
-----END CERTIFICATE-----)";

struct TServerIdentity {
  TAsymmetricKey Key;
  TBytes Der;
  TServerIdentity() {
    TBytesStream key(TBytes(kServerKey, kServerKey + sizeof(kServerKey) - 1));
    Key.ImportFrom(key);
    TBytesStream cert(TBytes(kServerCertificate, kServerCertificate + sizeof(kServerCertificate) - 1));
    TScCertificate certificate;
    certificate.ImportFrom(cert);
    Der = certificate.GetRawData();
    TPssParameters pss;
    pss.HashAlgorithm = haSHA2_256;
    pss.MaskGenHashAlgorithm = haSHA2_256;
    pss.SaltLength = 32;
    Key.SetPssParameters(&pss);
  }
};

TServerIdentity& Identity() {
  static TServerIdentity identity;
  return identity;
}

// TScriptedServer: what the servers of the TLS 1.3 and 1.2 modes share: the
// client's records, split and handed to OnRecord; the bytes for the client,
// refilled chunk by chunk from the input after its first three bytes.
class TScriptedServer {
 public:
  TScriptedServer(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  virtual ~TScriptedServer() = default;

  void FromClient(const uint8_t* Data, int32_t Count) {
    FIn.insert(FIn.end(), Data, Data + Count);
    while (FIn.size() >= 5) {
      const size_t n = (FIn[3] << 8) | FIn[4];
      if (FIn.size() < 5 + n) break;
      const uint8_t type = FIn[0];
      const TBytes fragment(FIn.begin() + 5, FIn.begin() + 5 + static_cast<std::ptrdiff_t>(n));
      FIn.erase(FIn.begin(), FIn.begin() + 5 + static_cast<std::ptrdiff_t>(n));
      OnRecord(type, fragment);
    }
  }

  int32_t ToClient(TBytes& Buffer, int32_t Offset, int32_t Count, int32_t Piece) {
    while (FOut.empty() && ReadyForChunks() && NextChunk()) {
    }
    if (FOut.empty()) return 0;
    const int32_t n = std::min({Count, Piece, static_cast<int32_t>(FOut.size())});
    std::copy_n(FOut.begin(), n, Buffer.begin() + Offset);
    FOut.erase(FOut.begin(), FOut.begin() + n);
    return n;
  }

 protected:
  virtual void OnRecord(uint8_t Type, const TBytes& Fragment) = 0;
  virtual bool ReadyForChunks() const { return true; }
  virtual void OnChunk(uint8_t Kind, const TBytes& Chunk) = 0;

  static TBytes Message(uint8_t Type, const TBytes& Body) {
    TBytes m{Type, static_cast<uint8_t>(Body.size() >> 16), static_cast<uint8_t>(Body.size() >> 8),
             static_cast<uint8_t>(Body.size())};
    m.insert(m.end(), Body.begin(), Body.end());
    return m;
  }
  void Record(uint8_t Type, const TBytes& Fragment) {
    FOut.insert(FOut.end(), {Type, 3, 3, static_cast<uint8_t>(Fragment.size() >> 8), static_cast<uint8_t>(Fragment.size())});
    FOut.insert(FOut.end(), Fragment.begin(), Fragment.end());
  }

  std::deque<uint8_t> FOut;

 private:
  bool NextChunk() {
    if (FSize - FPos < 3) return false;
    const uint8_t kind = FData[FPos];
    const size_t n = std::min<size_t>((FData[FPos + 1] << 8) | FData[FPos + 2], FSize - FPos - 3);
    const TBytes chunk(FData + FPos + 3, FData + FPos + 3 + n);
    FPos += 3 + n;
    OnChunk(kind, chunk);
    return true;
  }

  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 3;
  std::deque<uint8_t> FIn;
};

// TServer13: the server half of the TLS 1.3 mode.
class TServer13 : public TScriptedServer {
 public:
  using TScriptedServer::TScriptedServer;

 private:
  void OnRecord(uint8_t Type, const TBytes& Fragment) override {
    if (Type == 22 && Fragment.size() >= 4 && Fragment[0] == 1) FHello = Fragment;
  }

  void OnChunk(uint8_t Kind, const TBytes& chunk) override {
    switch (Kind % 6) {
      case 0: FOut.insert(FOut.end(), chunk.begin(), chunk.end()); break;
      case 1: ServerHello(); break;
      case 2:
        if (!chunk.empty()) Protect(chunk[0], TBytes(chunk.begin() + 1, chunk.end()));
        break;
      case 3: Finished(); break;
      case 4: HelloRetry(chunk); break;
      default: CertificateAndVerify(); break;
    }
  }

  // ServerHello: answers the last ClientHello's X25519 share.
  void ServerHello() {
    if (FHello.size() < 39 || FLayer) return;
    const size_t sid = FHello[38];
    if (FHello.size() < 39 + sid) return;
    TBytes peer;
    // Find the X25519 share: the key_share extension is searched for its
    // group code followed by the length 32.
    for (size_t i = 39 + sid; i + 4 + 32 <= FHello.size(); ++i)
      if (FHello[i] == 0 && FHello[i + 1] == 29 && FHello[i + 2] == 0 && FHello[i + 3] == 32) {
        peer.assign(FHello.begin() + static_cast<std::ptrdiff_t>(i + 4), FHello.begin() + static_cast<std::ptrdiff_t>(i + 36));
        break;
      }
    if (peer.empty()) return;
    TCurve25519 curve;
    T32BytesField priv(TBytes(32, 0x5A));
    const auto mine = DeriveCurve25519PublicKey(curve, priv);
    TBytes shared;
    try {
      shared = curve.EncodePoint(curve.MultiplyPoint(curve.DecodePoint(peer, 0, 32).get(), &priv).get());
    } catch (const Exception&) {
      return;
    }
    TBytes body{3, 3};
    body.resize(2 + 32, 0x42);
    body.push_back(static_cast<uint8_t>(sid));
    body.insert(body.end(), FHello.begin() + 39, FHello.begin() + 39 + static_cast<std::ptrdiff_t>(sid));
    body.insert(body.end(), {0x13, 0x01, 0x00, 0x00, 46, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x24,
                             0x00, 0x1D, 0x00, 0x20});
    const TBytes pub = curve.EncodePoint(mine.get());
    body.insert(body.end(), pub.begin(), pub.end());
    const TBytes message = Message(2, body);
    Record(22, message);
    FLayer = std::make_unique<TTls13HandshakeLayer>(nullptr, haSHA2_256);
    FLayer->AppendTranscript(FHello.data(), static_cast<int32_t>(FHello.size()));
    FLayer->AppendTranscript(message.data(), static_cast<int32_t>(message.size()));
    FLayer->DeriveHandshakeSecrets(shared);
    FServerSecret = PlainCopy(FLayer->ServerHandshakeTrafficSecret());
    auto keys = FLayer->DeriveKeys(CipherDefinition(tcsAes128GcmSha256));
    FCipher = std::move(keys->FServerCipher);
    FIV = keys->FServerIV;
  }

  void HelloRetry(const TBytes& Chunk) {
    if (FHello.size() < 39 || Chunk.size() < 2) return;
    static const uint8_t kRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                        0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                        0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    const size_t sid = FHello[38];
    if (FHello.size() < 39 + sid) return;
    TBytes body{3, 3};
    body.insert(body.end(), kRandom, kRandom + 32);
    body.push_back(static_cast<uint8_t>(sid));
    body.insert(body.end(), FHello.begin() + 39, FHello.begin() + 39 + static_cast<std::ptrdiff_t>(sid));
    const size_t cookie = Chunk.size() - 2;
    const size_t extensions = 6 + 6 + (cookie > 0 ? 6 + cookie : 0);
    body.insert(body.end(), {0x13, 0x01, 0x00, static_cast<uint8_t>(extensions >> 8), static_cast<uint8_t>(extensions),
                             0x00, 0x2B, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x02, Chunk[0], Chunk[1]});
    if (cookie > 0) {
      body.insert(body.end(), {0x00, 0x2C, static_cast<uint8_t>((cookie + 2) >> 8), static_cast<uint8_t>(cookie + 2),
                               static_cast<uint8_t>(cookie >> 8), static_cast<uint8_t>(cookie)});
      body.insert(body.end(), Chunk.begin() + 2, Chunk.end());
    }
    const TBytes message = Message(2, body);
    Record(22, message);
  }

  void Protect(uint8_t Type, const TBytes& Payload) {
    if (!FCipher) return;
    if (Type == 22) FLayer->AppendTranscript(Payload.data(), static_cast<int32_t>(Payload.size()));
    TBytes inner = Payload;
    inner.push_back(Type);
    if (inner.size() > 16385) inner.resize(16385);
    const size_t length = inner.size() + 16;
    TBytes record{23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    uint8_t nonce[12];
    std::memcpy(nonce, FIV.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(FSequence >> (56 - 8 * i));
    ++FSequence;
    FCipher->SetIV(nonce, 12);
    FCipher->SetAAD(record);
    FCipher->EncodeBuffer(inner.data(), inner.data(), static_cast<int32_t>(inner.size()));
    const TBytes tag = FCipher->GetTag();
    record.insert(record.end(), inner.begin(), inner.end());
    record.insert(record.end(), tag.begin(), tag.end());
    FOut.insert(FOut.end(), record.begin(), record.end());
  }

  void Finished() {
    if (!FLayer || FApplication) return;
    const TSecureBytes key = FLayer->HkdfExpandLabel(FServerSecret, "finished", TBytes(), 32);
    THMAC hmac(TAlgorithmSupport::CreateHash(haSHA2_256), key);
    Protect(22, Message(20, hmac.ComputeHash(FLayer->GetSessionHash())));
    // From here on the server writes with its application keys.
    FLayer->DeriveApplicationSecrets();
    auto keys = FLayer->DeriveKeys(CipherDefinition(tcsAes128GcmSha256));
    FCipher = std::move(keys->FServerCipher);
    FIV = keys->FServerIV;
    FSequence = 0;
    FApplication = true;
  }

  void CertificateAndVerify() {
    if (!FLayer || FApplication) return;
    TServerIdentity& identity = Identity();
    const TBytes& der = identity.Der;
    TBytes body{0, 0, static_cast<uint8_t>((der.size() + 5) >> 8), static_cast<uint8_t>(der.size() + 5), 0,
                static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
    body.insert(body.end(), der.begin(), der.end());
    body.insert(body.end(), {0, 0});
    Protect(22, Message(11, body));
    // 64 spaces, the context string with its zero byte, the transcript hash.
    static const char kContext[] = "TLS 1.3, server CertificateVerify";
    const TBytes hash = FLayer->GetSessionHash();
    TBytes content(64 + sizeof(kContext) + hash.size(), 0x20);
    std::memcpy(content.data() + 64, kContext, sizeof(kContext));
    std::memcpy(content.data() + 64 + sizeof(kContext), hash.data(), hash.size());
    const TBytes signature = identity.Key.Sign(content, haSHA2_256, psPSS);
    TBytes verify{0x08, 0x04, static_cast<uint8_t>(signature.size() >> 8), static_cast<uint8_t>(signature.size())};
    verify.insert(verify.end(), signature.begin(), signature.end());
    Protect(22, Message(15, verify));
  }

  TBytes FHello, FServerSecret, FIV;
  std::unique_ptr<TTls13HandshakeLayer> FLayer;
  std::unique_ptr<TSymmetricAlgorithm> FCipher;
  uint64_t FSequence = 0;
  bool FApplication = false;
};

// TServer12: the server half of the TLS 1.2 mode.
class TServer12 : public TScriptedServer {
 public:
  using TScriptedServer::TScriptedServer;

 private:
  void OnRecord(uint8_t Type, const TBytes& Fragment) override {
    if (Type == 20) FClientEncrypting = true;
    else if (Type == 22 && FClientEncrypting) Finish();
    else if (Type == 22) Handshake(Fragment);
  }
  bool ReadyForChunks() const override { return FFinished; }
  void OnChunk(uint8_t Kind, const TBytes& Chunk) override {
    if (Kind % 2 == 0)
      FOut.insert(FOut.end(), Chunk.begin(), Chunk.end());
    else if (!Chunk.empty())
      Protect(Chunk[0], TBytes(Chunk.begin() + 1, Chunk.end()));
  }
  static TBytes Cat(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  void SendHandshake(uint8_t Type, const TBytes& Body) {
    const TBytes m = Message(Type, Body);
    FTranscript = Cat(FTranscript, m);
    Record(22, m);
  }

  void Handshake(const TBytes& Fragment) {
    size_t p = 0;
    while (p + 4 <= Fragment.size()) {
      const size_t n = (Fragment[p + 1] << 16) | (Fragment[p + 2] << 8) | Fragment[p + 3];
      if (p + 4 + n > Fragment.size()) return;
      const TBytes m(Fragment.begin() + static_cast<std::ptrdiff_t>(p),
                     Fragment.begin() + static_cast<std::ptrdiff_t>(p + 4 + n));
      FTranscript = Cat(FTranscript, m);
      if (m[0] == 1 && m.size() >= 38) Hello(m);
      if (m[0] == 16 && m.size() > 6) KeyExchange(m);
      p += 4 + n;
    }
  }

  void Hello(const TBytes& ClientHello) {
    FClientRandom.assign(ClientHello.begin() + 6, ClientHello.begin() + 38);
    FServerRandom.assign(32, 0x42);
    TBytes hello{3, 3};
    hello = Cat(hello, FServerRandom);
    hello.insert(hello.end(), {0, 0x00, 0x2F, 0, 0, 5, 0xFF, 0x01, 0, 1, 0});
    SendHandshake(2, hello);
    const TBytes& der = Identity().Der;
    TBytes list{0, static_cast<uint8_t>((der.size() + 3) >> 8), static_cast<uint8_t>(der.size() + 3), 0,
                static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
    SendHandshake(11, Cat(list, der));
    SendHandshake(14, {});
  }

  void KeyExchange(const TBytes& Message) {
    TBytes preMaster;
    try {
      preMaster = Identity().Key.Decrypt(TBytes(Message.begin() + 6, Message.end()), psPKCS1Encryption);
    } catch (const Exception&) {
      return;
    }
    FMaster = TTls12Prf(preMaster, "master secret", Cat(FClientRandom, FServerRandom), haSHA1).GetBytes(48);
    TTls12Prf block(FMaster, "key expansion", Cat(FServerRandom, FClientRandom), haSHA1);
    block.GetBytes(20);
    FMacKey = block.GetBytes(20);
    block.GetBytes(16);
    FKey = block.GetBytes(16);
    // The client's Finished enters the transcript as the client computes it.
    auto hash = TAlgorithmSupport::CreateHash(haSHA2_256);
    const TBytes finished = TTls12Prf(FMaster, "client finished", hash->ComputeHash(FTranscript), haSHA1).GetBytes(12);
    FTranscript = Cat(FTranscript, TScriptedServer::Message(20, finished));
  }

  void Finish() {
    if (FFinished || FMaster.empty()) return;
    FFinished = true;
    auto hash = TAlgorithmSupport::CreateHash(haSHA2_256);
    const TBytes verify = TTls12Prf(FMaster, "server finished", hash->ComputeHash(FTranscript), haSHA1).GetBytes(12);
    Record(20, {1});
    Protect(22, Message(20, verify));
  }

  void Protect(uint8_t Type, TBytes Payload) {
    if (Payload.size() > 16384) Payload.resize(16384);
    THMAC mac(TAlgorithmSupport::CreateHash(haSHA1), FMacKey);
    TBytes head(13);
    for (int i = 0; i < 8; ++i) head[static_cast<size_t>(i)] = static_cast<uint8_t>(FSequence >> (56 - 8 * i));
    head[8] = Type;
    head[9] = 3;
    head[10] = 3;
    head[11] = static_cast<uint8_t>(Payload.size() >> 8);
    head[12] = static_cast<uint8_t>(Payload.size());
    ++FSequence;
    TBytes plain = Cat(Payload, mac.ComputeHash(Cat(head, Payload)));
    const size_t pad = 15 - plain.size() % 16;
    plain.insert(plain.end(), pad + 1, static_cast<uint8_t>(pad));
    const TBytes iv(16, 0x24);
    TCipher_Rijndael aes;
    aes.SetMode(cmCBC);
    aes.SetKey(FKey);
    aes.SetIVValue(iv);
    aes.EncodeBuffer(plain.data(), plain.data(), static_cast<int32_t>(plain.size()));
    Record(Type, Cat(iv, plain));
  }

  TBytes FTranscript, FClientRandom, FServerRandom, FMaster, FMacKey, FKey;
  uint64_t FSequence = 0;
  bool FClientEncrypting = false, FFinished = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t piece = 1 + (data[0] & 0x7F);
  const bool tls13 = size >= 3 && data[1] == 0x13 && data[2] == 0x13;
  const bool tls12 = size >= 3 && data[1] == 0x12 && data[2] == 0x12;
  size_t pos = 1;
  TTlsHelloExtensions client, server;
  auto options = std::make_unique<TTlsClientOptions>();
  ApplyClientOffer(test::FixtureOffer(), *options, client, server);
  options->SetCipherSuites({8, 7, 10, 9, 6, 16, 15, 18, 17, 14, 11, 12, 19, 20});
  options->FTrustServerCertificate = true;
  // The server's key is RSA 1024 (quick to make): a minimum above it would
  // end every flight at the Certificate.
  options->FMinRsaKeySize = 1024;
  client.Add(std::make_unique<TTlsSessionTicketExtension>());
  // No certificate to offer: the request is parsed and an empty list sent.
  auto request = [](const TDistinguishedNameList&, TScCertificate*&, TAsymmetricKey*&) {};
  options->FOnCertificateRequest = TTlsCertificateRequestEvent::FromCallable(&request);
  TTlsSessionParameters session;
  if (data[0] & 0x80) {
    session.FIsResumable = true;
    session.FCipherSuite = 7;
    session.FProtocol = tpTls12;
    session.FSessionId = TBytes(32, 0x5A);
    session.SetMasterSecret(TBytes(48, 0xA5));
    options->FSessionParameters = &session;
  }
  if (tls13) {
    options->FProtocols |= ProtocolBit(tpTls13);
    options->SetCipherSuites({37, 38, 7, 27});
    client.Find<TTlsSupportedGroupsExtension>()->AddGroup(26);  // ffdhe2048 beside the offer's curves
    auto share = std::make_unique<TTlsKeyShareExtension>();
    share->AddGroup(25);
    client.Add(std::move(share));
    client.Add(std::make_unique<TTlsPostHandshakeAuthExtension>());
  }
  if (tls12) {
    options->FProtocols = ProtocolBit(tpTls12);
    options->SetCipherSuites({7});
  }
  TServer13 server13(data, size);
  TServer12 server12(data, size);
  TTlsClientChannel channel(std::move(options));
  auto send = [&](const uint8_t* d, int32_t n) {
    if (tls13) server13.FromClient(d, n);
    if (tls12) server12.FromClient(d, n);
  };
  auto receive = [&](TBytes& buffer, int32_t offset, int32_t count) -> int32_t {
    if (tls13) return server13.ToClient(buffer, offset, count, piece);
    if (tls12) return server12.ToClient(buffer, offset, count, piece);
    return Tls12Receive(data, size, pos, piece, buffer, offset, count);
  };
  channel.OnSend = TTlsSendEvent::FromCallable(&send);
  channel.OnReceive = TTlsReceiveEvent::FromCallable(&receive);
  try {
    channel.Connect();
    TBytes buffer(256);
    // As the login reads: past records without data, until the close.
    while (channel.ReceiveData(buffer, 0, 256) > 0) {
    }
  } catch (const Exception&) {
  }
  return 0;
}
