// ZUD 7 request payloads over a scripted transport: ALL_HEADERS by version
// and with query notifications, transaction manager requests with the
// running transaction's descriptor, RPC headers by version, and the checks
// that stop a request before anything is sent.
#include <gtest/gtest.h>

#include "zud/collations.h"
#include "zud/zud7_command_context.h"
#include "zud/zud_fixture.h"

namespace jvo {
namespace {

using test::FromHex;
using test::Hex;
using test::Message;
using test::TScriptVio;

// DONE in 7.2+ form, as the answer of every request here.
std::string Done() { return test::Packets(FromHex("FD 00 00 00 00 00 00 00 00 00 00 00 00"), 4096); }

struct TRequestFixture {
  explicit TRequestFixture(uint32_t Version, int Responses = 1) {
    std::vector<std::string> script;
    // One DONE for each request that a test means to have answered; no login is scripted, because
    // the fixture sets the version on the link directly.
    for (int i = 0; i < Responses; ++i) script.push_back(Done());
    auto vio = std::make_unique<TScriptVio>(script);
    Vio = vio.get();
    Link.SetTransport(std::move(vio));
    Link.SetTdsVersion(Version);
    Context = std::make_unique<TTDS7CommandContext>(&Link);
  }
  // Payload: the payload of the first message sent (header dropped).
  std::string Payload() { return Vio->Written().substr(8); }

  // Declared ahead of Context, which points to it and so has to be destroyed first.
  TTDSConnection Link;
  TScriptVio* Vio;
  std::unique_ptr<TTDS7CommandContext> Context;
};

// The first length covers the whole block: 4 + 18 = 22 (16) with the transaction header alone. A
// notification adds 4 + 2 bytes of length and type and 2 + 2 for each text, 14 in all, which makes
// 36 (24); a time-out other than 0 adds 4 more, which makes 40 (28).
TEST(ZUD7Requests, AllHeadersByVersionAndNotifications) {
  const struct {
    uint32_t Version;
    bool Notify;
    int32_t Timeout;
    const char* Headers;  // hex before the SQL text "X"
  } cases[] = {
      {0x71000001, false, 0, ""},
      {0x72090002, false, 0, "16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00"},
      // A one-character message and service, no time-out: 22 + 14.
      {0x74000004, true, 0,
       "24 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00 "
       "0E 00 00 00 01 00 02 00 6D 00 02 00 73 00"},
      {0x74000004, true, 9,
       "28 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00 "
       "12 00 00 00 01 00 02 00 6D 00 02 00 73 00 09 00 00 00"},
  };
  for (const auto& c : cases) {
    TRequestFixture f(c.Version);
    f.Context->QueryNotification = c.Notify;
    // The texts are set even when Notify is false, so those rows also show that the flag alone
    // decides whether the header is written.
    f.Context->NotificationMessage = u"m";
    f.Context->NotificationService = u"s";
    f.Context->NotificationTimeout = c.Timeout;
    f.Context->SQL = u"X";
    f.Context->SendSQLBatch();
    EXPECT_EQ(uint8_t(f.Vio->Written()[0]), TDS_PACKET_SQL_BATCH);
    EXPECT_EQ(Hex(f.Payload()), std::string(c.Headers) + (*c.Headers ? " " : "") + "58 00");
  }
  TRequestFixture f(0x74000004);
  f.Context->SQL.clear();
  EXPECT_EQ(Message([&] { f.Context->SendSQLBatch(); }), "Command text was not set for the command object");
  EXPECT_EQ(f.Vio->Written(), "");
}

// After the shared start come the 8-byte descriptor, low byte first, a count of 1 and the request
// type: 5 begin, 7 commit, 8 rollback, 9 save. A begin then has the isolation byte; a name is
// preceded by its length in bytes, so "s1" has 04. Commit and rollback close with a zero flag
// byte, and save does not.
TEST(ZUD7Requests, TransactionManagerPayloads) {
  const std::string headers = "16 00 00 00 12 00 00 00 02 00 ";
  const struct {
    TTDSTransactionRequest Request;
    TCRIsolationLevel Isolation;
    const char16_t* Name;
    uint64_t Descriptor;
    const char* Hex;
  } cases[] = {
      {trBegin, ilIsolated, u"", 0, "00 00 00 00 00 00 00 00 01 00 00 00 05 00 04 00"},
      {trBegin, ilSnapshot, u"t", 0, "00 00 00 00 00 00 00 00 01 00 00 00 05 00 05 02 74 00"},
      {trBegin, ilReadUnCommitted, u"", 0, "00 00 00 00 00 00 00 00 01 00 00 00 05 00 01 00"},
      {trCommit, ilReadCommitted, u"", 0x0102030405060708ull,
       "08 07 06 05 04 03 02 01 01 00 00 00 07 00 00 00"},
      {trRollback, ilReadCommitted, u"s1", 7, "07 00 00 00 00 00 00 00 01 00 00 00 08 00 04 73 00 31 00 00"},
      {trSave, ilReadCommitted, u"s1", 7, "07 00 00 00 00 00 00 00 01 00 00 00 09 00 04 73 00 31 00"},
  };
  for (const auto& c : cases) {
    TRequestFixture f(0x74000004);
    auto holder = std::make_shared<TTDS7TransactionHolder>();
    holder->Descriptor = c.Descriptor;
    f.Link.SetTransactionHolder(holder);
    TTDS7CommandContext tm;
    tm.SendTransactionRequest(&f.Link, c.Request, c.Isolation, c.Name);
    EXPECT_EQ(uint8_t(f.Vio->Written()[0]), TDS_PACKET_TM_REQUEST);
    EXPECT_EQ(Hex(f.Payload()), headers + c.Hex);
  }
  // Refusals before anything is written.
  TRequestFixture f(0x74000004);
  TTDS7CommandContext tm;
  // The name length is one byte and counts bytes: 127 characters make 254, while 128 would make
  // 256 and no longer fit.
  EXPECT_EQ(Message([&] { tm.SendTransactionRequest(&f.Link, trSave, ilReadCommitted, String(128, u'x')); }),
            "Transaction name is too long: 128 characters (at most 127)");
  EXPECT_EQ(Message([&] { tm.SendTransactionRequest(&f.Link, trBegin, ilCustom, String()); }),
            "Unsupported transaction isolation level");
  // Set only now, so that the two refusals above were tested on an idle link.
  f.Link.SetResponseReceived(false);  // another command's results are still coming
  EXPECT_EQ(Message([&] { tm.SendTransactionRequest(&f.Link, trCommit, ilReadCommitted, String()); }),
            "Connection is busy with results for another command");
  // All three refusals used this link, so one check at the end covers them together.
  EXPECT_EQ(f.Vio->Written(), "");
}

TEST(ZUD7Requests, HolderRegistrationAndDescriptorAnnouncements) {
  TTDSConnection link;
  auto first = std::make_shared<TTDS7TransactionHolder>();
  auto second = std::make_shared<TTDS7TransactionHolder>();
  // With no holder registered, the link keeps the descriptor itself.
  link.SetTransactionDescriptor(5);
  EXPECT_EQ(link.CurrentTransactionDescriptor(), 5u);
  link.SetTransactionHolder(first);
  link.SetTransactionHolder(second);  // never replaces the first
  EXPECT_EQ(link.GetTransactionHolder(), first);
  // With a holder registered, the new value goes to the holder, and the link's own 5 stays as it
  // was; it shows again once the holder is removed below.
  link.SetTransactionDescriptor(9);
  EXPECT_EQ(first->Descriptor, 9u);
  EXPECT_EQ(link.CurrentTransactionDescriptor(), 9u);
  link.SetTransactionHolder(nullptr);
  EXPECT_EQ(link.CurrentTransactionDescriptor(), 5u);
  // A holder whose transaction is gone stays valid for the link.
  link.SetTransactionHolder(second);
  second.reset();
  link.SetTransactionDescriptor(3);
  EXPECT_EQ(link.CurrentTransactionDescriptor(), 3u);
}

// The 7.1 payload has no ALL_HEADERS in front: FFFF, the id 15, option flags, a name of 0x1D = 29
// characters, status 1 for by reference, then a 4-byte integer holding 2A = 42.
TEST(ZUD7Requests, RpcProcedureByVersion) {
  const struct {
    uint32_t Version;
    const char* Hex;
  } cases[] = {
      // 7.1: 0xFFFF and the id; the handle parameter named, by reference.
      {0x71000001,
       "FF FF 0F 00 00 00 1D 52 00 65 00 73 00 65 00 72 00 76 00 65 00 64 00 50 00 61 00 72 00 61 00 6D 00 4E 00 "
       "61 00 6D 00 65 00 5F 00 53 00 74 00 61 00 74 00 65 00 6D 00 65 00 6E 00 74 00 49 00 44 00 01 26 04 04 2A 00 "
       "00 00"},
  };
  for (const auto& c : cases) {
    TRequestFixture f(c.Version);
    int32_t handle = 42;
    f.Context->SendRPCByProcId(15, handle);
    EXPECT_EQ(Hex(f.Payload()), c.Hex);
    // After id 15 the context no longer holds a handle, and -1 marks that.
    EXPECT_EQ(f.Context->PreparedHandle, -1);
    EXPECT_FALSE(f.Context->ExpectHandle);
  }
  TRequestFixture f(0x74000004);
  // A call by name has the name length in characters where a call by id has FFFF, then the name
  // and the option flags.
  f.Context->SendRPC(u"p");
  EXPECT_EQ(Hex(f.Payload()),
            "16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00 01 00 70 00 00 00");
  // A statement without parameters is prepared with an empty declaration.
  TRequestFixture g(0x74000004);
  g.Context->SQL = u"S";
  int32_t handle = 0;
  g.Context->SendRPCByProcId(11, handle);
  // Skips 95 bytes: the 22 of ALL_HEADERS, FFFF and the id, the flags, the handle's name with its
  // length byte, then its status, type, two size bytes and value. What is left is an empty
  // declaration with a maximum size of 2 and a length of 0, the text "S", and the integer 1.
  EXPECT_EQ(Hex(g.Payload().substr(22 + 4 + 2 + 1 + 29 * 2 + 1 + 1 + 2 + 4)),
            "00 00 E7 02 00 " + Hex(std::string(reinterpret_cast<const char*>(ClientCollation().Bytes.data()), 5)) +
                " 00 00 00 00 E7 02 00 " +
                Hex(std::string(reinterpret_cast<const char*>(ClientCollation().Bytes.data()), 5)) +
                " 02 00 53 00 00 00 26 04 04 01 00 00 00");
  // The scripted answer is a bare DONE that returns no handle, and the flag is still down
  // afterwards.
  EXPECT_FALSE(g.Context->ExpectHandle);
}

}  // namespace
}  // namespace jvo
