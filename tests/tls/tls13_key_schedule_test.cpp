// The TLS 1.3 key schedule against RFC 8448 (simple 1-RTT handshake), and
// the checks of the layer and the key shares on what a server sends.
#include <gtest/gtest.h>

#include "crypto/bigint.h"
#include "pki/ec_curve.h"
#include "pki/sc_error.h"
#include "tls/tls13_key_schedule.h"
#include "tls/tls13_key_share.h"
#include "tls/tls_options.h"
#include "tls_peer_fixture.h"

namespace jvo {
namespace {

using test::Hex;

// Reads two digits per byte, so "0102" gives 01 02 and an empty string gives no bytes. An odd last
// digit is dropped, since the loop needs i + 1 inside the string, and a pair that starts with no
// hex digit makes std::stoi throw.
TBytes FromHex(const std::string& h) {
  TBytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Turns the outcome of a call into a value a test can compare: the code of an EScError, or
// seSuccess when nothing is thrown. Exceptions of other types pass through and fail the test.
TScErrorCode CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

// RFC 8448 section 3.
const char* kEarly = "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a";
// Derive-Secret of the early secret with the label "derived" over the hash of no messages; the
// schedule uses it as the salt of the next extract.
const char* kDerived = "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba";
const char* kClientPrivate = "49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005";
const char* kClientPublic = "99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c";
const char* kServerPublic = "c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f";
const char* kShared = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
const char* kHandshake = "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac";
// The traffic secrets serve below as inputs to the label expansion. They are not compared with the
// layer's own, which depend on the transcript.
const char* kServerHsTraffic = "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";
const char* kClientHsTraffic = "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21";
const char* kMaster = "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919";
const char* kServerApTraffic = "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";

TEST(Tls13KeySchedule, Rfc8448SimpleHandshake) {
  TTls13HandshakeLayer layer(nullptr, haSHA2_256);
  // Without a pre-shared key both the salt and the input of the first extract are zeros of the
  // hash's length, 32 bytes for SHA-256.
  const TBytes zeros(32, 0);
  const TSecureBytes early = layer.HkdfExtract(zeros, zeros);
  EXPECT_EQ(Hex(early), kEarly);
  const TSecureBytes derived = layer.DeriveSecret(early, "derived", layer.GetEmptyHash());
  EXPECT_EQ(Hex(derived), kDerived);
  // The X25519 exchange of the RFC's key shares.
  TCurve25519 curve;
  T32BytesField priv(FromHex(kClientPrivate));
  const auto mine = DeriveCurve25519PublicKey(curve, priv);
  EXPECT_EQ(Hex(curve.EncodePoint(mine.get())), kClientPublic);
  const TBytes serverShare = FromHex(kServerPublic);
  // The client's private scalar times the server's public point; the RFC's shared secret must come
  // out.
  const auto shared = curve.MultiplyPoint(curve.DecodePoint(serverShare, 0, 32).get(), &priv);
  EXPECT_EQ(Hex(curve.EncodePoint(shared.get())), kShared);
  // Through the layer: the handshake secret does not depend on the
  // transcript, the master secret depends on the handshake secret alone.
  const TBytes transcript = FromHex("0100000403030000");
  // A made-up message, type 01, length 000004 and four body bytes, not the RFC's ClientHello. The
  // two secrets compared below must match the RFC all the same.
  layer.AppendTranscript(transcript.data(), static_cast<int32_t>(transcript.size()));
  layer.DeriveHandshakeSecrets(FromHex(kShared));
  EXPECT_EQ(Hex(layer.HandshakeSecret()), kHandshake);
  // Needs the handshake secret of the call before. It consumes that secret, which is why
  // HandshakeSecret() is read above and is expected empty afterwards.
  layer.DeriveApplicationSecrets();
  EXPECT_EQ(Hex(layer.MasterSecret()), kMaster);
  EXPECT_TRUE(layer.HandshakeSecret().empty());
  // Traffic keys, IVs and the finished key of the RFC's secrets.
  const TBytes none;
  // Taken from the RFC because this layer's transcript differs. HkdfExpandLabel works on the
  // secret it is given, so the layer's own state does not matter here.
  const TBytes shs = FromHex(kServerHsTraffic), chs = FromHex(kClientHsTraffic), sap = FromHex(kServerApTraffic);
  EXPECT_EQ(Hex(layer.HkdfExpandLabel(shs, "key", none, 16)), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(Hex(layer.HkdfExpandLabel(shs, "iv", none, 12)), "5d313eb2671276ee13000b30");
  EXPECT_EQ(Hex(layer.HkdfExpandLabel(chs, "key", none, 16)), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(Hex(layer.HkdfExpandLabel(chs, "iv", none, 12)), "5bd3c71b836e0b76bb73265f");
  // The finished key is as long as the hash, 32 bytes, unlike the 16-byte AES-128 key and the
  // 12-byte IV.
  EXPECT_EQ(Hex(layer.HkdfExpandLabel(shs, "finished", none, 32)),
            "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8");
  EXPECT_EQ(Hex(layer.HkdfExpandLabel(sap, "key", none, 16)), "9f02283b6c9c07efc26bb9f2ac92e356");
  EXPECT_EQ(Hex(layer.HkdfExpandLabel(sap, "iv", none, 12)), "cf782b88dd83549aadf1e984");
}

TEST(Tls13KeySchedule, KeysFromSecretsAndSecretsWipedAfterUse) {
  for (TScHashAlgorithm hash : {haSHA2_256, haSHA2_384}) {
    const int32_t n = hash == haSHA2_384 ? 48 : 32;
    // Indices of the cipher suite table: 37 is TLS_AES_128_GCM_SHA256, 38 is
    // TLS_AES_256_GCM_SHA384. The suite's hash has to match the layer's.
    const int suite = hash == haSHA2_384 ? 38 : 37;
    TTls13HandshakeLayer layer(nullptr, hash);
    const TBytes transcript = FromHex("0100000403030000");
    layer.AppendTranscript(transcript.data(), static_cast<int32_t>(transcript.size()));
    layer.DeriveHandshakeSecrets(TBytes(32, 7));
    EXPECT_EQ(layer.ClientWriteSecret().size(), static_cast<size_t>(n));
    // Copied before DeriveKeys, which empties the write secrets; the IV check below still needs
    // the value.
    const TSecureBytes serverSecret = layer.ServerWriteSecret();
    auto keys = layer.DeriveKeys(CipherDefinition(suite));
    ASSERT_TRUE(keys->FClientCipher && keys->FServerCipher);
    EXPECT_EQ(Hex(keys->FServerIV), Hex(layer.HkdfExpandLabel(serverSecret, "iv", TBytes(), 12)));
    // The write secrets have served; the handshake traffic secrets stay
    // until the Finished messages.
    EXPECT_TRUE(layer.ClientWriteSecret().empty());
    EXPECT_TRUE(layer.ServerWriteSecret().empty());
    EXPECT_FALSE(layer.ServerHandshakeTrafficSecret().empty());
    layer.DeriveApplicationSecrets();
    EXPECT_EQ(layer.MasterSecret().size(), static_cast<size_t>(n));
    // Now the client's first application traffic secret. It is copied here because the next
    // DeriveKeys wipes it from the layer.
    const TSecureBytes client0 = layer.ClientWriteSecret();
    // Three updates chain "traffic upd" from the first application secret.
    TSecureBytes expected = client0;
    // Called for its effect alone: both write secrets are used up, so the DeriveKeys calls in the
    // loop find only the client secret that an update puts back.
    layer.DeriveKeys(CipherDefinition(suite));
    for (int i = 0; i < 3; ++i) {
      // Chained from the test's own value, not read back from the layer. DeriveKeys empties the
      // write secret in each round, so an update that started from that emptied secret would show
      // up here.
      expected = layer.HkdfExpandLabel(expected, "traffic upd", TBytes(), n);
      layer.UpdateClientTrafficSecret();
      // Has to come before the DeriveKeys below, which wipes the secret being compared.
      EXPECT_EQ(Hex(layer.ClientWriteSecret()), Hex(expected)) << i;
      auto update = layer.DeriveKeys(CipherDefinition(suite));
      // A client update renews one direction only, so there is no server cipher to install and the
      // receiving side keeps its keys.
      EXPECT_TRUE(update->FClientCipher && !update->FServerCipher);
      EXPECT_EQ(update->FClientIV.size(), 12u);
    }
  }
}

TEST(Tls13KeySchedule, FinishedAndTranscriptRestart) {
  TTls13HandshakeLayer layer(nullptr, haSHA2_256);
  const TBytes hello = FromHex("010000020303");
  layer.AppendTranscript(hello.data(), static_cast<int32_t>(hello.size()));
  // Taken before the restart, which replaces the messages this hash covers.
  const TBytes helloHash = layer.GetSessionHash();
  layer.RestartTranscript();
  // The restart leaves one synthetic message_hash message: type fe, length 000020 and the 32-byte
  // hash, so 4 + 32 = 36 bytes.
  ASSERT_EQ(layer.TranscriptLength(), 36);
  EXPECT_EQ(Hex(TBytes(layer.Transcript().begin(), layer.Transcript().begin() + 4)), "fe000020");
  EXPECT_EQ(Hex(TBytes(layer.Transcript().begin() + 4, layer.Transcript().begin() + 36)), Hex(helloHash));
  layer.DeriveHandshakeSecrets(TBytes(32, 1));
  // Builds the server's verify data independently of CheckServerFinished: an HMAC over the
  // transcript hash, keyed with the expansion of the server's handshake traffic secret.
  const TSecureBytes finishedKey = layer.HkdfExpandLabel(layer.ServerHandshakeTrafficSecret(), "finished", TBytes(), 32);
  THMAC hmac(TAlgorithmSupport::CreateHash(haSHA2_256), finishedKey);
  const TBytes good = hmac.ComputeHash(layer.GetSessionHash());
  {
    TTls13HandshakeLayer copy(nullptr, haSHA2_256);
    copy.CopyFrom(layer);
    // The same shared secret over the same transcript gives the same finished key, so each copy
    // can be checked against the value computed above while the original layer stays unused for
    // the success case.
    copy.DeriveHandshakeSecrets(TBytes(32, 1));
    // The right bytes, one short. A wrong length is a malformed message and has its own code,
    // apart from a value that does not match.
    EXPECT_EQ(CodeOf([&] { copy.CheckServerFinished(good, 0, 31); }), seInvalidMessage);
  }
  {
    TTls13HandshakeLayer copy(nullptr, haSHA2_256);
    copy.CopyFrom(layer);
    copy.DeriveHandshakeSecrets(TBytes(32, 1));
    TBytes bad = good;
    // One bit in the last byte: a comparison that stopped early would let this pass.
    bad[31] ^= 1;
    EXPECT_EQ(CodeOf([&] { copy.CheckServerFinished(bad, 0, 32); }), seHashVerificationNotCorrespond);
  }
  // Runs last on the original layer, because success wipes the server's handshake traffic secret,
  // as the next line expects.
  EXPECT_EQ(CodeOf([&] { layer.CheckServerFinished(good, 0, 32); }), seSuccess);
  EXPECT_TRUE(layer.ServerHandshakeTrafficSecret().empty());
  // The label goes out with the prefix "tls13 " behind a one-byte length: 6 + 250 = 256, one more
  // than fits. The empty label below is refused as well.
  EXPECT_EQ(CodeOf([&] { layer.HkdfExpandLabel(good, std::string(250, 'a').c_str(), TBytes(), 32); }),
            seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { layer.HkdfExpandLabel(good, "", TBytes(), 32); }), seInvalidInputArgs);
}

TEST(Tls13KeySchedule, NewSessionTicketBounds) {
  TTls13HandshakeLayer layer(nullptr, haSHA2_256);
  TTlsSessionParameters session;
  auto message = [](const TBytes& body) { return THandshakeMessage(HandshakeType::kNewSessionTicket, body); };
  // lifetime, age add, nonce length 40 (past the end)
  const TBytes pastEnd = FromHex("0000001000000001280102000000");
  EXPECT_EQ(CodeOf([&] { layer.ProcessNewSessionTicket(message(pastEnd), session); }), seInvalidMessage);
  // Nine bytes: lifetime, age add and a nonce length of 0. The body ends where the ticket's
  // two-byte length should start.
  EXPECT_EQ(CodeOf([&] { layer.ProcessNewSessionTicket(message(FromHex("000000100000000100")), session); }),
            seInvalidMessage);
  // nonce 01 02, ticket aa bb cc, no extensions
  const TBytes good = FromHex("00000010000000010201020003aabbcc0000");
  EXPECT_EQ(CodeOf([&] { layer.ProcessNewSessionTicket(message(good), session); }), seSuccess);
  ASSERT_EQ(session.FTickets.size(), 1u);
  EXPECT_EQ(Hex(session.FTickets[0]->FTicket), "aabbcc");
  EXPECT_EQ(Hex(session.FTickets[0]->FNonce), "0102");
  // No secrets were derived on this layer, and storing a ticket must not put one into the session.
  EXPECT_TRUE(session.FMasterSecret.empty());
}

// A server's key_share as it arrives: group code, share length, share.
TBytes ServerShare(uint16_t Group, const TBytes& Share) {
  // Big-endian fields: group 0x0100 with 255 bytes starts 01 00 00 ff. The length field holds at
  // most 65535, and larger shares would be cut to its low 16 bits.
  TBytes b{static_cast<uint8_t>(Group >> 8), static_cast<uint8_t>(Group), static_cast<uint8_t>(Share.size() >> 8),
           static_cast<uint8_t>(Share.size())};
  // sized up front: growing a vector made from a few bytes makes GCC 12 at -O3 warn falsely of a copy past them
  b.reserve(b.size() + Share.size());
  b.insert(b.end(), Share.begin(), Share.end());
  return b;
}

TEST(Tls13KeyShare, ServerSharesAreChecked) {
  const TBigInteger& p = GetFfdheGroupPrime(0);
  // Length and leading 04 are those of an uncompressed P-256 point, 1 + 32 + 32 bytes, so only the
  // curve equation can reject it.
  TBytes pointOffCurve(65, 0x11);
  pointOffCurve[0] = 4;
  struct TCase {
    const char* Name;
    TBytes Body;
    TScErrorCode Code;
  };
  // The ffdhe2048 values probe both ends of the range 1 < Y < p - 1. GetBytes(256) pads even Y = 1
  // to full size, so the range check and not the length check has to catch it. In "length beyond
  // the body" the share claims 40 bytes and two follow.
  const TCase cases[] = {
      {"ffdhe2048 share of 255 bytes", ServerShare(0x0100, TBytes(255, 5)), seWrongExtensionData},
      {"ffdhe2048 Y = 1", ServerShare(0x0100, TBigInteger(1).GetBytes(256)), seWrongExtensionData},
      {"ffdhe2048 Y = p - 1", ServerShare(0x0100, p.Minus(1)->GetBytes(256)), seWrongExtensionData},
      {"ffdhe2048 Y = p", ServerShare(0x0100, p.GetBytes(256)), seWrongExtensionData},
      {"ffdhe2048 Y = p - 2", ServerShare(0x0100, p.Minus(2)->GetBytes(256)), seSuccess},
      {"P-256 point off the curve", ServerShare(23, pointOffCurve), seIllegalKeyShareParameters},
      {"P-256 compressed point", ServerShare(23, TBytes(33, 2)), seIllegalKeyShareParameters},
      {"X25519 share of 31 bytes", ServerShare(29, TBytes(31, 9)), seIllegalKeyShareParameters},
      {"unknown group", ServerShare(0x9999, TBytes(32, 9)), seInvalidEllipticCurveName},
      {"length beyond the body", TBytes{0, 29, 0, 40, 1, 2}, seWrongExtensionData},
      {"one byte", TBytes{0}, seWrongExtensionData},
  };
  for (const TCase& c : cases) {
    // A new extension for each case, so nothing decoded earlier can affect the result.
    TTlsKeyShareExtension e;
    EXPECT_EQ(CodeOf([&] { e.Decode(c.Body, 0, static_cast<int32_t>(c.Body.size())); }), c.Code) << c.Name;
  }
  // A HelloRetryRequest names the group alone.
  TTlsKeyShareExtension retry;
  retry.Decode(TBytes{0, 23}, 0, 2);
  ASSERT_EQ(retry.Count(), 1);
  // The wire code 23 is mapped to the table index 7, the number AddGroup takes for P-256.
  EXPECT_EQ(retry.GetGroup(0), 7);
  EXPECT_FALSE(retry.HasShare(0));
}

TEST(Tls13KeyShare, SharedSecretsAndSmallOrderShares) {
  TTlsKeyShareExtension client;
  // Order matters: SharedSecret takes the position in this list, so 0 is X25519, 1 is P-256 and 2
  // is ffdhe2048.
  client.AddGroup(25);
  client.AddGroup(7);
  client.AddFfdheGroup(0);
  // Encoding must not make new keys once shares exist, or the private keys would no longer belong
  // to the shares already sent to the peer.
  const TBytes encoded = client.Encode();
  // The same shares again when encoded a second time.
  EXPECT_EQ(Hex(client.Encode()), Hex(encoded));
  // The all-zero X25519 share (a point of small order) gives an all-zero
  // result, which is refused.
  TTlsKeyShareExtension zero;
  const TBytes z = ServerShare(29, TBytes(32, 0));
  zero.Decode(z, 0, static_cast<int32_t>(z.size()));
  EXPECT_EQ(CodeOf([&] { client.SharedSecret(0, zero); }), seIllegalKeyShareParameters);
  // A share for a group other than ours.
  EXPECT_EQ(CodeOf([&] { client.SharedSecret(1, zero); }), seIllegalKeyShareParameters);
  // Two clients agree through their own encodings (X25519, P-256, ffdhe2048).
  TTlsKeyShareExtension peer;
  peer.AddGroup(25);
  peer.AddGroup(7);
  peer.AddFfdheGroup(0);
  const TBytes peerEncoded = peer.Encode();
  // Skips the two-byte total length that opens a client's list. A server's key_share has no such
  // length, so each entry can then be decoded alone as if a server had sent it.
  size_t pos = 2, mine = 2;
  for (int i = 0; i < 3; ++i) {
    // The share's length sits after the two-byte group code. An X25519 entry takes 4 + 32 = 36
    // bytes, so the P-256 entry starts at 38.
    const size_t n = (static_cast<size_t>(peerEncoded[pos + 2]) << 8) | peerEncoded[pos + 3];
    const size_t m = (static_cast<size_t>(encoded[mine + 2]) << 8) | encoded[mine + 3];
    TTlsKeyShareExtension fromPeer, fromClient;
    fromPeer.Decode(peerEncoded, static_cast<int32_t>(pos), static_cast<int32_t>(4 + n));
    fromClient.Decode(encoded, static_cast<int32_t>(mine), static_cast<int32_t>(4 + m));
    const TSecureBytes a = client.SharedSecret(i, fromPeer), b = peer.SharedSecret(i, fromClient);
    EXPECT_EQ(Hex(a), Hex(b)) << i;
    // X25519 and P-256 give 32 bytes, the latter the x coordinate. The ffdhe2048 secret has the
    // full 256 bytes of the prime, leading zeros included, or the two sides could derive different
    // keys.
    EXPECT_EQ(a.size(), i == 0 ? 32u : i == 1 ? 32u : 256u);
    pos += 4 + n;
    mine += 4 + m;
  }
  // A copy carries the groups, not the keys.
  auto copy = client.Clone();
  EXPECT_NE(Hex(copy->Encode()), Hex(encoded));
}

// CertificateVerify with a P-256 key: only offered schemes, never PKCS#1
// v1.5, the scheme must fit the key's curve, the server's context string.
TEST(Tls13KeySchedule, CertificateVerifyChecks) {
  TAsymmetricKey key;
  key.GenerateEC(7);
  TTls13HandshakeLayer layer(nullptr, haSHA2_256);
  const TBytes transcript = FromHex("0b000000");
  layer.AppendTranscript(transcript.data(), static_cast<int32_t>(transcript.size()));
  // Signs what TLS 1.3 prescribes: 64 spaces, the context string, a zero byte and the transcript
  // hash. With the 33-character server string that is 64 + 33 + 1 + 32 = 130 bytes, the hash
  // starting at 98.
  auto sign = [&](const char* Context) {
    const std::string text(Context);
    // The hash of the transcript as it stands now; appending to the layer after signing would make
    // the "good" signature fail.
    const TBytes h = layer.GetSessionHash();
    TBytes content(64 + text.size() + 1 + h.size(), 0x20);
    std::copy(text.begin(), text.end(), content.begin() + 64);
    content[64 + text.size()] = 0;
    std::copy(h.begin(), h.end(), content.begin() + 65 + static_cast<std::ptrdiff_t>(text.size()));
    return key.Sign(content, haSHA2_256, psPKCS1);
  };
  auto message = [](uint16_t Scheme, const TBytes& Signature) {
    TBytes b{static_cast<uint8_t>(Scheme >> 8), static_cast<uint8_t>(Scheme), static_cast<uint8_t>(Signature.size() >> 8),
             static_cast<uint8_t>(Signature.size())};
    b.insert(b.end(), Signature.begin(), Signature.end());
    return THandshakeMessage(HandshakeType::kCertificateVerify, b);
  };
  const TBytes good = sign("TLS 1.3, server CertificateVerify");
  const TBytes clientContext = sign("TLS 1.3, client CertificateVerify");
  // Indices of the scheme table, not wire codes: 3 is ECDSA with P-256, 6 RSA-PSS with SHA-256, 12
  // Ed25519 and 0 PKCS#1 v1.5 with SHA-256.
  const std::vector<uint8_t> offered{3, 6, 12, 0};
  struct TCase {
    const char* Name;
    uint16_t Scheme;
    TBytes Signature;
    std::vector<uint8_t> Offered;
    TScErrorCode Code;
  };
  // A scheme has to be offered first and then fit the key, each with its own error. The P-384 case
  // therefore offers index 4, so that it gets past the first check and fails on the curve.
  const TCase cases[] = {
      {"good", 0x0403, good, offered, seSuccess},
      {"client's context string", 0x0403, clientContext, offered, seHashVerificationNotCorrespond},
      {"scheme not offered", 0x0403, good, {6, 12}, seInvalidSignatureSchemeAlgorithm},
      {"PKCS#1 v1.5 even when offered", 0x0401, good, offered, seInvalidSignatureSchemeAlgorithm},
      {"ed25519 with a P-256 key", 0x0807, good, offered, seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      {"P-384 scheme with a P-256 key", 0x0503, good, {4}, seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      {"RSA-PSS with an EC key", 0x0804, good, offered, seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      {"unknown scheme", 0x1234, good, offered, seInvalidSignatureSchemeAlgorithm},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(CodeOf([&] { layer.VerifyCertificateVerify(message(c.Scheme, c.Signature), &key, c.Offered); }), c.Code)
        << c.Name;
  // Bodies cut short or too long: a signature length beyond the body, an
  // empty signature, a byte after the signature, only part of the code.
  const THandshakeMessage goodMessage = message(0x0403, good);
  // The signature inside is still the valid one, so only a strict check of the body's length can
  // refuse this message.
  TBytes withTail(goodMessage.Body().begin(), goodMessage.Body().end());
  withTail.push_back(0);
  for (const TBytes& body : {TBytes{4, 3, 0, 9, 1}, TBytes{4, 3, 0, 0}, withTail, TBytes{4}}) {
    const THandshakeMessage bad(HandshakeType::kCertificateVerify, body);
    EXPECT_EQ(CodeOf([&] { layer.VerifyCertificateVerify(bad, &key, offered); }), seInvalidMessage) << Hex(body);
  }
}

TEST(Tls13KeySchedule, CertificateRequestBounds) {
  struct TCase {
    const char* Name;
    const char* Body;
    TScErrorCode Code;
  };
  // context length, context, extensions block (signature_algorithms with
  // ecdsa_secp256r1_sha256 is 000d 0004 0002 0403).
  const TCase cases[] = {
      {"context and signature_algorithms", "0201020008000d000400020403", seSuccess},
      {"empty body", "", seInvalidMessage},
      {"context past the end", "05010203", seInvalidMessage},
      {"no extensions block", "020102", seInvalidMessage},
      {"block shorter than its length", "0201020009000d000400020403", seInvalidMessage},
      {"a byte after the block", "0201020008000d00040002040300", seInvalidMessage},
      {"no signature_algorithms", "00000400170000", seInvalidMessage},
  };
  // In the failing cases one length is wrong or a part is absent. For example, the block that
  // announces 0009 is followed by eight bytes, and the last case has a well-formed block without
  // signature_algorithms, which TLS 1.3 requires in this message.
  for (const TCase& c : cases) {
    // A layer of its own for each case, so a context parsed earlier cannot stand in for one that
    // failed to parse.
    TTls13HandshakeLayer layer(nullptr, haSHA2_256);
    const THandshakeMessage message(HandshakeType::kCertificateRequest, FromHex(c.Body));
    EXPECT_EQ(CodeOf([&] { layer.ParseCertificateRequest(message); }), c.Code) << c.Name;
    if (c.Code == seSuccess) {
      // The client has to repeat this context in its Certificate message, so it is kept without
      // its length byte: 02 0102 gives 0102.
      EXPECT_EQ(Hex(layer.CertificateRequestContext()), "0102");
    }
  }
}

}  // namespace
}  // namespace jvo
