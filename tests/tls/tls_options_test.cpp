// Protocol sets, compression methods, session state, the RFC 7919 groups
// and the hello extensions.
#include <gtest/gtest.h>

#include "crypto/bigint.h"
#include "tls/hello_extensions.h"
#include "tls/tls_options.h"

namespace jvo {
namespace {

// Exercises protocol sets, session state and hello extensions on small byte arrays written out by
// hand, with no connection involved. The one-bit constants here are joined with | into the
// protocol sets. For extension lists, Block adds the length prefix and DecodeError turns a thrown
// EScError into its code, so that tables can name success and failure alike. Tests of single
// extensions skip both helpers and hand a bare body to Decode.
constexpr TScSSLProtocols S30 = ProtocolBit(tpSsl30), T10 = ProtocolBit(tpTls10), T11 = ProtocolBit(tpTls11),
                          T12 = ProtocolBit(tpTls12), T13 = ProtocolBit(tpTls13);

TEST(TlsProtocolVersions, SetFunctions) {
  struct TCase {
    TScSSLProtocols Set;
    TScSSLProtocol Min, Max;
    TTlsWireVersion Hello;
  };
  // The hello version stops at {3, 3} even when TLS 1.3 is the maximum, since TLS 1.3 keeps the
  // TLS 1.2 number in that field. A set with a gap, such as T12 | S30, reports its two ends. The
  // empty set has defined results too: tpTls13 for both ends and {3, 0} for the hello.
  const TCase cases[] = {
      {T12 | S30, tpSsl30, tpTls12, {3, 3}}, {T12 | T13, tpTls12, tpTls13, {3, 3}}, {0, tpTls13, tpTls13, {3, 0}},
      {T13, tpTls13, tpTls13, {3, 3}},       {T10 | T11, tpTls10, tpTls11, {3, 2}}, {S30, tpSsl30, tpSsl30, {3, 0}},
      {T10 | T11 | T12 | S30, tpSsl30, tpTls12, {3, 3}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Set));
    EXPECT_EQ(TTlsProtocolVersions::GetMinProtocol(c.Set), c.Min);
    EXPECT_EQ(TTlsProtocolVersions::GetMaxProtocol(c.Set), c.Max);
    EXPECT_EQ(TTlsProtocolVersions::GetHelloVersion(c.Set), c.Hello);
  }
}

TEST(TlsProtocolVersions, ReceivedVersions) {
  // A TLS 1.3 peer also sends {3, 3} in the version field, so it must pass with T13 alone; {3, 4}
  // does not belong there and is refused even with every protocol enabled.
  EXPECT_TRUE(TTlsProtocolVersions::IsVersionEnabled({3, 3}, T13));
  EXPECT_FALSE(TTlsProtocolVersions::IsVersionEnabled({3, 4}, T10 | T11 | T12 | T13 | S30));
  EXPECT_TRUE(TTlsProtocolVersions::IsVersionEnabled({3, 0}, S30));
  EXPECT_FALSE(TTlsProtocolVersions::IsVersionEnabled({3, 1}, T11 | T12));
  EXPECT_EQ(TTlsProtocolVersions::ToProtocol({3, 0}), tpSsl30);
  // Major version 2 is mapped to tpSsl30 rather than rejected.
  EXPECT_EQ(TTlsProtocolVersions::ToProtocol({2, 0}), tpSsl30);
  EXPECT_EQ(TTlsProtocolVersions::ToProtocol({3, 2}), tpTls11);
}

TEST(TlsCompression, EncodeAndDecode) {
  EXPECT_EQ(TTlsCompression::Encode(tcNone), TBytes{0});
  EXPECT_EQ(TTlsCompression::Encode(tcAllowed), (TBytes{0, 1}));
  // The wire form is the same as for tcAllowed: the null method 0 is still listed, so the bytes
  // alone do not tell the two settings apart.
  EXPECT_EQ(TTlsCompression::Encode(tcRequired), (TBytes{0, 1}));
  EXPECT_EQ(TTlsCompression::Decode({0}, 0), tcNone);
  // The second argument is the index of the byte to read: the 9 before it is not a known method
  // and must be ignored.
  EXPECT_EQ(TTlsCompression::Decode({9, 1}, 1), tcRequired);
  struct TBad {
    TBytes Data;
    int32_t Pos;
    TScErrorCode Code;
  };
  // An unknown method has its own error code. A position equal to the size, any position in empty
  // data and a negative one all end in seInvalidInputArgs before a byte is read.
  for (const TBad& b : {TBad{{2}, 0, seInvalidCompressionAlgorithm}, TBad{{0}, 1, seInvalidInputArgs},
                        TBad{{}, 0, seInvalidInputArgs}, TBad{{0}, -1, seInvalidInputArgs}}) {
    try {
      TTlsCompression::Decode(b.Data, b.Pos);
      ADD_FAILURE() << "no error";
    } catch (const EScError& e) {
      EXPECT_EQ(e.ErrorCode(), b.Code);
    }
  }
}

TEST(TlsSessionParameters, NotResumableWipesSecretsButKeepsId) {
  TTlsSessionParameters s;
  s.SetSessionId({1, 2, 3});
  s.SetMasterSecret(TBytes(48, 0xAB));
  s.FTickets.push_back(std::make_unique<TTlsNewSessionTicket>());
  s.SetResumable(true);
  // Switching the flag on leaves the secret in place, so the loss checked below comes from
  // switching it off.
  EXPECT_EQ(s.FMasterSecret.size(), 48u);
  s.SetResumable(false);
  EXPECT_TRUE(s.FMasterSecret.empty());
  EXPECT_TRUE(s.FTickets.empty());
  EXPECT_EQ(s.FSessionId, (TBytes{1, 2, 3}));
}

TEST(TlsClientOptions, AssignSharesTheExtensionLists) {
  // Declared before the options, which hold only their addresses, so the lists outlive both.
  TTlsHelloExtensions client, server;
  TTlsClientOptions a;
  a.FClientHelloExtensions = &client;
  a.FServerHelloExtensions = &server;
  a.SetCipherSuites({7, 8});
  TTlsClientOptions b;
  b.Assign(a);
  client.Add(std::make_unique<TTlsExtendedMasterSecretExtension>());
  // The extension was added after Assign and still shows up through b: the pointer was copied, not
  // the list.
  EXPECT_EQ(b.FClientHelloExtensions->Count(), 1);
  a.FCipherSuites[0] = 9;
  // The cipher suites, by contrast, are b's own copy, and a later change in a does not reach them.
  EXPECT_EQ(b.FCipherSuites[0], 7);
}

TEST(FfdheGroups, PrimesHaveTheirShape) {
  const int bits[] = {2048, 3072, 4096, 6144, 8192};
  for (int i = 0; i < 5; ++i) {
    const TBigInteger& p = GetFfdheGroupPrime(i);
    EXPECT_EQ(p.BitCount(), bits[i]);
    const TBytes b = p.GetBytes();
    // RFC 7919 primes have their highest and lowest 64 bits set, so 8 bytes of 0xFF are expected
    // at each end. A leading zero byte from GetBytes would fail here as well.
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(b[static_cast<size_t>(k)], 0xFF) << i;
      EXPECT_EQ(b[b.size() - 1 - static_cast<size_t>(k)], 0xFF) << i;
    }
  }
  // The generator is 2, binary 10, hence two bits.
  EXPECT_EQ(GetFfdheGenerator().BitCount(), 2);
  // Valid indexes run from 0 to 4; both neighbours of that range must throw.
  EXPECT_THROW(GetFfdheGroupPrime(5), EScError);
  EXPECT_THROW(GetFfdheGroupPrime(-1), EScError);
}

// --- hello extensions -------------------------------------------------------

TBytes Block(const TBytes& Extensions) {
  TBytes b(Extensions.size() + 2);
  // The length goes first, high byte first, and does not count itself: 8 bytes of extensions start
  // with 0, 8. Two bytes can hold at most 65535.
  b[0] = static_cast<uint8_t>(Extensions.size() >> 8);
  b[1] = static_cast<uint8_t>(Extensions.size());
  std::copy(Extensions.begin(), Extensions.end(), b.begin() + 2);
  return b;
}

// Pass a list to look at what was decoded; without one a temporary is used. Only EScError is
// turned into a code, so any other exception still fails the test.
TScErrorCode DecodeError(const TBytes& Data, TTlsHelloExtensions* List = nullptr) {
  TTlsHelloExtensions local;
  TTlsHelloExtensions& l = List ? *List : local;
  try {
    l.Decode(Data, 0, static_cast<int32_t>(Data.size()));
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

TEST(TlsHelloExtensions, ListEncodingAndDuplicates) {
  TTlsHelloExtensions l;
  EXPECT_TRUE(l.Encode().empty());
  // total 3: too short for one extension, nothing decoded, no error
  EXPECT_EQ(DecodeError({0, 3, 0, 23, 0}, &l), seSuccess);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(DecodeError(Block({0, 23, 0, 0, 0, 23, 0, 0})), seExtensionClassDuplicated);
  // Types 0x03E8 (1000) and 0x03E9 (1001) have no class of their own. They are kept as unknown
  // extensions with their type and body, here one empty and one holding the byte 7.
  EXPECT_EQ(DecodeError(Block({0x03, 0xE8, 0, 0, 0x03, 0xE9, 0, 1, 7}), &l), seSuccess);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.Item(1)->GetType(), 1001);
  EXPECT_EQ(l.Item(1)->Encode(), TBytes{7});
  TTlsHelloExtensions names;
  names.Add(std::make_unique<TTlsServerNameExtension>());
  auto unknown0 = std::make_unique<TTlsUnknownExtension>();
  // Type 0 is server_name, so Add must find duplicates by type number and not by class.
  unknown0->FType = 0;
  EXPECT_THROW(names.Add(std::move(unknown0)), EScError);
  // an extension whose body runs past the block
  EXPECT_EQ(DecodeError(Block({0, 23, 0, 5, 0})), seWrongExtensionData);
  // a block longer than the bytes given, or shorter: bytes after the block
  EXPECT_EQ(DecodeError({0, 9, 0, 23, 0, 0}), seInvalidMessage);
  EXPECT_EQ(DecodeError({0, 4, 0, 23, 0, 0, 0x55}), seInvalidMessage);
  // A block length of zero does not excuse the two bytes that follow it.
  EXPECT_EQ(DecodeError({0, 0, 0, 0}), seInvalidMessage);
}

TEST(TlsHelloExtensions, BodiesOfTheKinds) {
  TTlsServerNameExtension sn;
  // With no name set, the body still carries one entry: list length 3, name type 0, name length 0.
  EXPECT_EQ(sn.Encode(), (TBytes{0, 3, 0, 0, 0}));
  EXPECT_EQ(sn.FServerNames.size(), 1u);
  sn.FServerNames = {u"db.example"};
  TTlsServerNameExtension sn2;
  const TBytes e = sn.Encode();
  sn2.Decode(e, 0, static_cast<int32_t>(e.size()));
  EXPECT_EQ(sn2.FServerNames, std::vector<String>{u"db.example"});

  TTlsSignatureAlgorithmsExtension sa;
  const TBytes codes{0, 6, 0x04, 0x01, 0x12, 0x34, 0x08, 0x04};
  sa.Decode(codes, 0, static_cast<int32_t>(codes.size()));
  // The list holds three codes, but only 0x0401 and 0x0804 are known, stored as 0 and 6. The
  // unknown 0x1234 is skipped without an error, so a peer may offer newer schemes.
  EXPECT_EQ(sa.FSchemes, (std::vector<uint8_t>{0, 6}));

  TTlsSupportedGroupsExtension sg;
  const TBytes groups{0, 4, 0, 23, 0x7F, 0x7F};
  // The inner length 4 fits the body, so the refusal is about the codes: unlike the signature list
  // above, this one does not skip what it does not know.
  EXPECT_THROW(sg.Decode(groups, 0, 6), EScError);

  TTlsSupportedVersionsExtension sv;
  sv.FProtocols = T12 | T13;
  // The first byte counts the bytes that follow, two per version, and the newest version comes
  // first.
  EXPECT_EQ(sv.Encode(), (TBytes{4, 3, 4, 3, 3}));  // no draft code
  TTlsSupportedVersionsExtension chosen;
  EXPECT_THROW(chosen.Decode({0x7F, 0x1C}, 0, 2), EScError);
  // A server's choice is a bare two-byte version with no length in front, the other form this
  // extension takes.
  chosen.Decode({3, 4}, 0, 2);
  EXPECT_EQ(chosen.FProtocols, T13);
  sv.FProtocols = T10;
  // TLS 1.0 is not announced through this extension, which leaves a list of length zero.
  EXPECT_EQ(sv.Encode(), TBytes{0});

  TTlsRenegotiationInfoExtension ri;
  TBytes body(25, 0);
  body[0] = 24;
  // Each byte holds its own index, so the split is visible: the 24 bytes of verify data divide
  // into 1 to 12 for the client and 13 to 24 for the server.
  for (size_t i = 1; i < 25; ++i) body[i] = static_cast<uint8_t>(i);
  ri.Decode(body, 0, 25);
  EXPECT_EQ(ri.FReceivedClientVerifyData.size(), 12u);
  EXPECT_EQ(ri.FReceivedServerVerifyData[0], 13);
  // The length byte still promises 24 bytes, but only 23 are within the given count.
  EXPECT_THROW(ri.Decode(body, 0, 24), EScError);

  TTlsExtendedMasterSecretExtension ems;
  EXPECT_THROW(ems.Decode({1}, 0, 1), EScError);
}

// Each decoder of a server's extension body meets a body cut short, one with
// a byte too many and one whose inner length runs past it: each ends in its
// error (the decoders read through a checked reader, so none reads past the
// body), and the well-formed neighbours are taken.
TEST(TlsHelloExtensions, MalformedBodiesOfEveryDecoder) {
  // Body is the extension's content alone; type and length are put in front in the loop. Those
  // outer lengths are correct for every row, so an error comes from the body's decoder and not
  // from the framing. Note that renegotiation_info reports seInvalidMessage where the others
  // report seWrongExtensionData.
  const struct {
    const char* Name;
    uint16_t Type;
    TBytes Body;
    TScErrorCode Error;
  } cases[] = {
      {"server_name, name past the list", 0, {0, 5, 0, 0, 9, 'a', 'b'}, seWrongExtensionData},
      {"server_name, not a host name", 0, {0, 4, 1, 0, 1, 'a'}, seWrongExtensionData},
      {"server_name, acknowledgement", 0, {}, seSuccess},
      {"max_fragment_length, empty", 1, {}, seWrongExtensionData},
      {"max_fragment_length, a byte too many", 1, {1, 2}, seWrongExtensionData},
      {"supported_groups, odd list", 10, {0, 3, 0, 23, 0}, seWrongExtensionData},
      {"supported_groups, list past the body", 10, {0, 4, 0, 23}, seWrongExtensionData},
      {"ec_point_formats, list past the body", 11, {2, 0}, seWrongExtensionData},
      {"ec_point_formats, a byte too many", 11, {1, 0, 0}, seWrongExtensionData},
      {"ec_point_formats", 11, {1, 0}, seSuccess},
      {"signature_algorithms, odd list", 13, {0, 3, 4, 1, 5}, seWrongExtensionData},
      {"signature_algorithms, list past the body", 13, {0, 4, 4, 1}, seWrongExtensionData},
      {"alpn, name past the list", 16, {0, 3, 5, 'h', '2'}, seWrongExtensionData},
      {"alpn, list past the body", 16, {0, 9, 2, 'h', '2'}, seWrongExtensionData},
      {"alpn", 16, {0, 3, 2, 'h', '2'}, seSuccess},
      {"extended_master_secret, not empty", 23, {0}, seWrongExtensionData},
      {"early_data, cut short", 42, {0, 0, 1}, seWrongExtensionData},
      {"early_data, a byte too many", 42, {0, 0, 0, 1, 0}, seWrongExtensionData},
      {"supported_versions, cut short", 43, {3}, seWrongExtensionData},
      {"supported_versions, a byte too many", 43, {3, 4, 0}, seWrongExtensionData},
      {"cookie, past the body", 44, {0, 3, 1, 2}, seWrongExtensionData},
      {"cookie, a byte too many", 44, {0, 1, 1, 2}, seWrongExtensionData},
      {"post_handshake_auth, not empty", 49, {0}, seWrongExtensionData},
      {"key_share, cut short", 51, {0}, seWrongExtensionData},
      {"key_share, a group and a stray byte", 51, {0, 0x17, 0}, seWrongExtensionData},
      {"key_share, share past the body", 51, {0, 0x1D, 0, 32, 1}, seWrongExtensionData},
      {"key_share, the group of a HelloRetryRequest", 51, {0, 0x17}, seSuccess},
      {"renegotiation_info, empty", 65281, {}, seInvalidMessage},
      {"renegotiation_info, a byte too many", 65281, {1, 5, 6}, seInvalidMessage},
      {"renegotiation_info", 65281, {0}, seSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both fields go high byte first: type 65281 becomes 0xFF, 0x01.
    TBytes entry{static_cast<uint8_t>(c.Type >> 8), static_cast<uint8_t>(c.Type),
                 static_cast<uint8_t>(c.Body.size() >> 8), static_cast<uint8_t>(c.Body.size())};
    entry.insert(entry.end(), c.Body.begin(), c.Body.end());
    TTlsHelloExtensions list;
    EXPECT_EQ(DecodeError(Block(entry), &list), c.Error);
    if (c.Error == seSuccess) {
      ASSERT_EQ(list.Count(), 1);
      EXPECT_EQ(list.Item(0)->GetType(), c.Type);
      // An unknown extension would also return the right type number, so the kind is what shows
      // that a dedicated class took the body.
      EXPECT_NE(list.Item(0)->GetKind(), ekUnknown);
    }
  }
}

TEST(TlsHelloExtensions, RenegotiationCheck) {
  TTlsRenegotiationInfoExtension client, server;
  client.CheckServerInfo(server);  // an empty answer to the first hello
  EXPECT_TRUE(client.FSecureRenegotiation);
  // This object is not renegotiating, so verify data from the server has nothing to match and must
  // be refused.
  server.FReceivedClientVerifyData = {1};
  TTlsRenegotiationInfoExtension fresh;
  EXPECT_THROW(fresh.CheckServerInfo(server), EScError);
  // A first handshake takes only an empty renegotiated_connection: a body
  // of one byte holds no verify data but is not empty either.
  for (const TBytes& body : {TBytes{1, 0x55}, TBytes{2, 1, 2}}) {
    TTlsRenegotiationInfoExtension received, first;
    received.Decode(body, 0, static_cast<int32_t>(body.size()));
    EXPECT_THROW(first.CheckServerInfo(received), EScError) << body.size();
  }
  client.FRenegotiating = true;
  client.SetClientVerifyData({1, 2}, 0, 2);
  client.SetServerVerifyData({3, 4}, 0, 2);
  server.FReceivedClientVerifyData = {1, 2};
  // The client half matches and the server half differs only in its last byte, 5 against the
  // stored 4, so the check has to compare both halves in full.
  server.FReceivedServerVerifyData = {3, 5};
  try {
    client.CheckServerInfo(server);
    ADD_FAILURE();
  } catch (const EScError& e) {
    EXPECT_EQ(e.ErrorCode(), seInvalidRenegotiationInfo);
  }
}

}  // namespace
}  // namespace jvo
