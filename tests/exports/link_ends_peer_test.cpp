// What a call is told when the server's end of the link goes in the middle
// of an answer, in the clear and over TLS: a reset names the reset, a close
// says that the server closed the connection, and the calls after it get
// that same first failure rather than the error of a write into a dead
// socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_relay.h"
#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"

namespace jvo::test::link_ends {
namespace {

// Outcome: "ok" after reading every row of a statement, or "fail: message"
// of the first call that failed.
std::string Outcome(TDriverSession& s, const char16_t* sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  std::string out = "ok";
  if (s.H.DBXCommand_ExecuteImmediate(c, sql, &r) != 0) {
    out = "fail: " + ErrorMessage(c);
  } else if (r != nullptr) {
    DBXStatus st;
    while ((st = s.H.DBXReader_Next(r)) == 0) {
    }
    if (st != DBX_END_OF_DATA) out = "fail: " + ErrorMessage(r);
    s.H.DBXBase_Close(r);
  }
  s.H.DBXBase_Close(c);
  return out;
}

// The server's end goes inside the first packet of an answer or among its
// later rows, read whole at the execute (FetchAll=True) or row by row: the
// failing call names a reset as a reset (over TLS too) and a close as the
// server's, and the two statements after it get that same text.
void CheckLinkEnds(bool tls) {
  JVO_REQUIRE_PYTHON();
  THostServer srv({"--encryption", tls ? "on" : "not_supported"});
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TProps encrypt =
      tls ? TProps{{u"Custom String", u"Encrypt=True;TrustServerCertificate=True"}} : TProps{};
  ASSERT_TRUE(MakePaddedTable(srv.Port(), encrypt, u"big", 1000, 60));
  for (const bool reset : {true, false}) {
    for (const size_t at : {size_t(1), size_t(20000)}) {
      for (const char16_t* fetchAll : {u"True", u"False"}) {
        SCOPED_TRACE(std::string(reset ? "reset" : "close") + " after " + std::to_string(at) + " bytes, FetchAll=" +
                     (fetchAll[0] == u'T' ? "True" : "False"));
        TFaultRelay relay(srv.Port());
        ASSERT_GT(relay.Port(), 0);
        TDriverSession s;
        TProps props = encrypt;
        props.Add(u"FetchAll", fetchAll);
        ASSERT_EQ(s.Connect(relay.Port(), props), 0) << ErrorMessage(s.Connection);
        relay.Arm(TFaultRelay::Cut(at, reset));
        const std::string first = Outcome(s, u"SELECT pad FROM big");
        if (reset) {
          EXPECT_NE(first.find("Connection reset by peer"), std::string::npos) << first;
        } else if (tls) {
          EXPECT_EQ(first.rfind("fail: Socket error on reading: The server closed the connection", 0), 0u) << first;
        } else {
          EXPECT_EQ(first, "fail: Connection has been gracefully closed by server");
        }
        EXPECT_EQ(Outcome(s, u"SELECT 1"), first);
        EXPECT_EQ(Outcome(s, u"SELECT 2"), first);
      }
    }
  }
}

TEST(LinkEndsPeer, InTheClear) { CheckLinkEnds(false); }
TEST(LinkEndsPeer, OverTls) { CheckLinkEnds(true); }

}  // namespace
}  // namespace jvo::test::link_ends
