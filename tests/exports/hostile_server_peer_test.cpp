// A server that misbehaves on purpose, met through the exports: a relay
// between the test host and the loopback test server answers the batches a
// tag marks ("/*hostile:NAME*/") with bytes of its own (hostile_relay.h), and
// passes everything else on. Its answers: a failure carrying tens of
// thousands of messages (the time it takes grows with their number, what
// it keeps stays bounded and says what it dropped), tokens that only a
// login's answer carries, a connection reset in the middle of an answer
// (told from a close), and a large result whose memory goes back to the
// system once the connection is freed. Beside them, a procedure name of
// tens of thousands of parts on a thread with a small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "host_fixture.h"
#include "hostile_relay.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/sanitizers.h"

namespace jvo::test::hostile {
namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// KeptMessages: the server messages the connection's last failure keeps.
int32_t KeptMessages(TDriverSession& s, DBXHandle handle) {
  int32_t n = 0;
  while (s.H.DBXBase_GetServerMessage(handle, n, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr) ==
         DBX_SUCCESS)
    ++n;
  return n;
}

// A failure with many messages: errors only, or one error and then
// informational messages (which the failure keeps in its place). What it
// keeps is bounded (1,000 messages here, the texts being short), the rest
// is counted at the head of the text, and the time grows with the count
// of messages: ten times as many take at most about thirty times as long.
// 100,000 errors (4.4 MB) end well within the command time-out, and the
// connection then runs the next statement.
TEST(ExportsHostileServer, ManyMessagesOfOneFailureAreBoundedAndLinear) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  THostileRelay relay(srv.Port());
  ASSERT_GT(relay.Port(), 0);
  auto failure = [](bool infos, int count) {
    TBytes b = Message(kError, 50000, 16, u"error 0");
    for (int i = 1; i < count; ++i)
      b += infos ? Message(kInfo, 50001, 0, u"note " + Utf16(std::to_string(i)))
                 : Message(kError, 50000 + i % 7, 16, u"error " + Utf16(std::to_string(i)));
    b += Done(0x02);  // error
    return b;
  };
  for (bool infos : {false, true}) {
    SCOPED_TRACE(infos ? "one error, then informational messages" : "errors");
    TDriverSession s;
    ASSERT_EQ(s.Connect(relay.Port(), TProps{{u"Command Timeout", u"20"}}), 0) << ErrorMessage(s.Connection);
    double took[2] = {};
    const int counts[2] = {5000, 50000};
    for (int k = 0; k < 2; ++k) {
      relay.Script("many" + std::to_string(k), {failure(infos, counts[k])});
      DBXCommand c = s.NewCommand();
      DBXReader r = nullptr;
      const auto start = std::chrono::steady_clock::now();
      const std::u16string sql = u"SELECT 1 /*hostile:many" + Utf16(std::to_string(k)) + u"*/";
      EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r), DBX_FAILURE);
      took[k] = Seconds(start);
      const std::string text = ErrorMessage(c);
      const std::string dropped =
          "(" + std::to_string(counts[k] - 1000) + " more server messages of this response were not kept)\r\n";
      EXPECT_EQ(text.substr(0, dropped.size()), dropped);
      // The kept errors, the latest first; the first one ends the text.
      if (!infos) {
        EXPECT_EQ(text.substr(dropped.size(), 11), "error 999\r\n");
      }
      EXPECT_EQ(text.substr(text.size() - 9), "\r\nerror 0");
      EXPECT_EQ(KeptMessages(s, c), 1000);
      int32_t number = 0;
      TGuarded last(16);
      int32_t length = 0;
      ASSERT_EQ(s.H.DBXBase_GetServerMessage(c, 999, &number, nullptr, nullptr, nullptr, nullptr, 0, last.Data(), 16,
                                             &length),
                DBX_SUCCESS);
      EXPECT_EQ(number, infos ? 50001 : 50000 + 999 % 7);
      EXPECT_EQ(std::u16string(last.Data()), infos ? u"note 999" : u"error 999");
      s.H.DBXBase_Close(c);
      EXPECT_EQ(RunOnNewCommand(s, u"SELECT 2"), "ok");
    }
    EXPECT_LE(took[1], 30 * std::max(took[0], 0.02)) << took[0] << " s, then " << took[1] << " s";
    relay.Script("most", {failure(infos, 100000)});
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = RunOnNewCommand(s, u"SELECT 1 /*hostile:most*/");
    EXPECT_LT(Seconds(start), 20.0);  // the command time-out: a hang guard
    const std::string dropped = "fail: (99000 more server messages of this response were not kept)\r\n";
    EXPECT_EQ(outcome.substr(0, dropped.size()), dropped);
    EXPECT_EQ(RunOnNewCommand(s, u"SELECT 3"), "ok");
  }
}

// Tokens that only a login's answer carries (LOGINACK, FEATUREEXTACK,
// SSPI, FEDAUTHINFO), in the answer of a batch: the statement fails with a
// protocol error that names the token, and the connection is closed (the
// next statement says so). A database change in the same place is an
// ordinary answer: the control.
TEST(ExportsHostileServer, ALoginTokenInTheAnswerOfABatchIsRefused) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  THostileRelay relay(srv.Port());
  ASSERT_GT(relay.Port(), 0);
  TBytes sspi = WithLength(0xED, TBytes{1, 2, 3, 4});
  TBytes fedAuth{0xEE};
  U32(fedAuth, 4);
  U32(fedAuth, 0);  // no information
  const struct {
    const char* Name;
    TBytes Token;
  } cases[] = {
      {"LOGINACK", LoginAck()},
      {"FEATUREEXTACK", TBytes{0xAE, 0xFF}},
      {"SSPI", sspi},
      {"FEDAUTHINFO", fedAuth},
      {nullptr, DatabaseChange()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name != nullptr ? k.Name : "ENVCHANGE");
    for (const char16_t* fetchAll : {u"True", u"False"}) {
      SCOPED_TRACE(fetchAll[0] == u'T' ? "FetchAll=True" : "FetchAll=False");
      TDriverSession s;
      ASSERT_EQ(s.Connect(relay.Port(), TProps{{u"FetchAll", fetchAll}}), 0) << ErrorMessage(s.Connection);
      TBytes answer = k.Token;
      answer += Done();
      relay.Script("token", {answer});
      const std::string outcome = RunOnNewCommand(s, u"SELECT 1 /*hostile:token*/");
      if (k.Name == nullptr) {
        EXPECT_EQ(outcome, "ok");
        EXPECT_EQ(RunOnNewCommand(s, u"SELECT 2"), "ok");
        continue;
      }
      const std::string refused = std::string("Protocol error: the server sent a ") + k.Name +
                                  " token, which only a login's answer carries; the connection has been closed";
      EXPECT_EQ(outcome, "fail: " + refused);
      EXPECT_EQ(RunOnNewCommand(s, u"SELECT 2"),
                "fail: The connection was closed by the client after an earlier failure: " + refused);
    }
  }
}

// A connection reset in the middle of an answer, after part of a packet
// came, says that the connection was reset, every time; a close at the same
// place says that the server closed it.
TEST(ExportsHostileServer, AResetIsToldFromAClose) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  THostileRelay relay(srv.Port());
  ASSERT_GT(relay.Port(), 0);
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    TScript cut{Rows(100), 8 + 1000, reset};
    relay.Script("cut", cut);
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(run);
      TDriverSession s;
      ASSERT_EQ(s.Connect(relay.Port(), TProps{{u"FetchAll", u"False"}}), 0) << ErrorMessage(s.Connection);
      const std::string outcome = RunOnNewCommand(s, u"SELECT 1 /*hostile:cut*/");
      if (reset) {
        EXPECT_NE(outcome.find("Connection reset by peer"), std::string::npos) << outcome;
      } else {
        EXPECT_EQ(outcome, "fail: Connection has been gracefully closed by server");
      }
    }
  }
}

// A long value whose total has its top bit set: it is a length beyond what
// the type allows, not "no data", so the bytes after it are never read as
// tokens (here a second row and a DONE that would make the answer look
// whole): the statement fails with the reason and the link is closed, for
// the reader of the rows and for the pass-over of a closing command alike.
TEST(ExportsHostileServer, ALongValueTotalWithItsTopBitSetIsALength) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  THostileRelay relay(srv.Port());
  ASSERT_GT(relay.Port(), 0);
  TBytes answer{0x81};
  U16(answer, 1);
  U32(answer, 0);       // user type
  U16(answer, 0x0009);  // nullable
  U8(answer, 0xE7);     // NVARCHAR(MAX)
  U16(answer, 0xFFFF);
  for (uint8_t v : {0x09, 0x04, 0xD0, 0x00, 0x34}) U8(answer, v);
  BVarChar(answer, u"v");
  U8(answer, 0xD1);
  U64(answer, 0x8000000000000000ULL);
  // What a reader that took the total for "no data" would read on as
  // tokens: a forged second row and the final DONE.
  U8(answer, 0xD1);
  U64(answer, 4);
  U32(answer, 4);
  Units(answer, u"xy");
  U32(answer, 0);
  answer += Done(0x10, 2);
  relay.Script("plp", {answer});
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE(fetchAll[0] == u'T' ? "FetchAll=True" : "FetchAll=False");
    TDriverSession s;
    ASSERT_EQ(s.Connect(relay.Port(), TProps{{u"FetchAll", fetchAll}}), 0) << ErrorMessage(s.Connection);
    const std::string outcome = RunOnNewCommand(s, u"SELECT 1 /*hostile:plp*/");
    EXPECT_NE(outcome.find("fail: "), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("Data length 9223372036854775808 exceeds MaxInt"), std::string::npos) << outcome;
    const std::string next = RunOnNewCommand(s, u"SELECT 2");
    EXPECT_NE(next.find("closed by the client after an earlier failure"), std::string::npos) << next;
  }
}

// Built only without the address sanitizer: under it the record store takes
// its memory from the sanitizer's heap, which keeps freed memory in
// quarantine rather than giving it back, so the resident size says nothing.
#ifndef JVO_TEST_ASAN

// ResidentKiB: the process's resident size now (VmRSS).
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The memory of a large buffered result (200,000 rows) stays with the
// driver for the next result while the connection is open, and goes back
// to the system when the last connection is freed, without another call.
TEST(ExportsHostileServer, TheMemoryOfALargeResultGoesBackWithTheLastConnection) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  THostileRelay relay(srv.Port());
  ASSERT_GT(relay.Port(), 0);
  constexpr int kRows = 200000;
  relay.Script("rows", {Rows(kRows)});
  auto s = std::make_unique<TDriverSession>();
  ASSERT_EQ(s->Connect(relay.Port(), TProps{{u"FetchAll", u"True"}}), 0) << ErrorMessage(s->Connection);
  ASSERT_EQ(RunOnNewCommand(*s, u"SELECT 1"), "ok");
  const long before = ResidentKiB();
  DBXCommand c = s->NewCommand();
  DBXReader r = nullptr;
  ASSERT_EQ(s->H.DBXCommand_ExecuteImmediate(c, u"SELECT v FROM t /*hostile:rows*/", &r), 0) << ErrorMessage(c);
  int rows = 0;
  while (s->H.DBXReader_Next(r) == 0) ++rows;
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(s->H.DBXBase_Close(r), 0);
  EXPECT_EQ(s->H.DBXBase_Close(c), 0);
  const long kept = ResidentKiB() - before;
  // 200,000 records of 100 characters each: the pool keeps them (the
  // measure below is only meaningful when it does).
  EXPECT_GT(kept, 10 * 1024) << "KiB kept after the reader closed";
  EXPECT_EQ(s->H.DBXBase_Close(s->Connection), 0);
  s->Connection = nullptr;
  const long left = ResidentKiB() - before;
  EXPECT_LT(left, kept / 4) << "KiB left after the connection was freed, " << kept << " KiB before";
  s.reset();
}

#endif  // JVO_TEST_ASAN

// A procedure name of 30,000 dot-separated parts, prepared and run on a
// thread of 512 KiB of stack (as threads of many hosts have): the call
// fails with the server's message, the process goes on.
TEST(ExportsHostileServer, AProcedureNameOfManyPartsOnASmallStack) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  std::u16string name = u"p";
  for (int i = 1; i < 30000; ++i) name += u".p";
  struct TCall {
    TDriverSession* S;
    const std::u16string* Name;
    std::string Outcome;
  } call{&s, &name, ""};
  auto body = [](void* arg) -> void* {
    auto* k = static_cast<TCall*>(arg);
    DBXCommand c = k->S->NewCommand(u"Dbx.StoredProcedure");
    DBXStatus st = k->S->H.DBXCommand_Prepare(c, k->Name->c_str(), 0);
    DBXReader r = nullptr;
    if (st == 0) st = k->S->H.DBXCommand_Execute(c, &r);
    k->Outcome = st == 0 ? "ok" : "fail: " + ErrorMessage(c);
    if (r != nullptr) k->S->H.DBXBase_Close(r);
    k->S->H.DBXBase_Close(c);
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#ifndef JVO_TEST_ASAN
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
#endif
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &call), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(call.Outcome.substr(0, 6), "fail: ") << call.Outcome.substr(0, 200);
  EXPECT_EQ(RunOnNewCommand(s, u"SELECT 1"), "ok");
}

}  // namespace
}  // namespace jvo::test::hostile
