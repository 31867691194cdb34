// The test host's connection over the life of its link, through the exports
// only, judged by the loopback test server's event log and by values known
// in advance: a command after DBXConnection_Disconnect (the logins the
// server counted), command time-outs that fire at every point of a result
// (the attention the server saw, the requests that followed on the same
// session), a server message sent twice at every position of a session
// (through a relay that makes the copy), and the texts of calls after the
// link was closed by either side.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "loopback_relay.h"
#include "server_fixture.h"
#include "support/peers.h"

namespace jvo::test {
namespace {

using TSession = TDriverSession;

// Query: the ints in the first column of every row of a statement run on
// a new command of the session (a row whose column is not an int adds
// none; values null: the rows are not read); "" or "fail: message" with the
// message of the step that failed.
std::string Query(TSession& s, const std::u16string& sql, std::vector<int32_t>* values) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
  std::string failure = st != 0 ? "fail: " + ErrorMessage(c) : "";
  if (st == 0 && values != nullptr) {
    while ((st = s.H.DBXReader_Next(r)) == 0) {
      int32_t value = 0, isNull = 0;
      if (s.H.DBXRow_GetInt32(reinterpret_cast<DBXRow>(r), 0, &value, &isNull) == 0) values->push_back(value);
    }
    if (st != 10) failure = "fail: " + ErrorMessage(r);
  }
  if (r != nullptr) s.H.DBXBase_Close(r);
  s.H.DBXBase_Close(c);
  return failure;
}

// RunText: "ok", or "fail: message".
std::string RunText(TSession& s, const std::u16string& sql) {
  const std::string failure = Query(s, sql, nullptr);
  return failure.empty() ? "ok" : failure;
}

// ScalarText: the first row's int as decimal text, or "fail: message".
std::string ScalarText(TSession& s, const std::u16string& sql) {
  std::vector<int32_t> values;
  const std::string failure = Query(s, sql, &values);
  if (!failure.empty()) return failure;
  return values.empty() ? "no row" : std::to_string(values[0]);
}

// RowsText: "N rows, sum S" over the ints, or "fail: message".
std::string RowsText(TSession& s, const std::u16string& sql) {
  std::vector<int32_t> values;
  const std::string failure = Query(s, sql, &values);
  if (!failure.empty()) return failure;
  long long sum = 0;
  for (int32_t v : values) sum += v;
  return std::to_string(values.size()) + " rows, sum " + std::to_string(sum);
}

// Logins: the LOGIN7 records the server received.
size_t Logins(const THostServer& srv) { return srv.Events("login7").size(); }

// TDuplicatingProxy: a loopback relay between the driver and the test
// server that sends one of the server's messages twice. Messages are
// counted from 0 (the PRELOGIN answer) as the server's packets end them
// (status bit 0x01). The copy of message Position goes either right behind
// the original in the same write (Glued), or is held back and written in
// one piece with the front of the server's next message (Late), which the
// server only sends once the driver's next request has arrived: the copy
// then reaches the driver after that request went out, whatever the
// timing. Position -1 relays unchanged. Each message is passed on whole.
class TDuplicatingProxy {
 public:
  enum TMode { Glued, Late };
  TDuplicatingProxy(int serverPort, int position, TMode mode)
      : FPosition(position),
        FMode(mode),
        FRelay(serverPort, [this](int client, int server) { Relay(client, server); }) {}
  TDuplicatingProxy(const TDuplicatingProxy&) = delete;
  TDuplicatingProxy& operator=(const TDuplicatingProxy&) = delete;
  int Port() const { return FRelay.Port(); }
  // Messages: the server's messages passed on so far (copies not counted).
  int Messages() const { return FMessages.load(); }
  // CopySent: the copy went out.
  bool CopySent() const { return FCopySent.load(); }

 private:
  static bool SendAll(int fd, const std::vector<uint8_t>& b) { return TLoopbackRelay::SendAll(fd, b.data(), b.size()); }
  // Relay: one client at a time, until it or the server closes.
  void Relay(int client, int server) {
    std::vector<uint8_t> pending;  // server bytes not yet a whole message
    std::vector<uint8_t> held;     // a copy held back (Late)
    uint8_t buf[65536];
    bool open = true;
    while (open && !FRelay.Stopping()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        open = n > 0 && SendAll(server, std::vector<uint8_t>(buf, buf + n));
      }
      if (open && p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.insert(pending.end(), buf, buf + n);
        // Whole messages out of pending.
        size_t at = 0;
        for (;;) {
          const size_t end = TLoopbackRelay::MessageEnd(pending, at);
          if (end == 0) break;
          std::vector<uint8_t> message(pending.begin() + long(at), pending.begin() + long(end));
          at = end;
          std::vector<uint8_t> out;
          if (!held.empty()) {
            out = held;
            held.clear();
            FCopySent = true;
          }
          out.insert(out.end(), message.begin(), message.end());
          if (FMessages.fetch_add(1) == FPosition) {
            if (FMode == Glued) {
              out.insert(out.end(), message.begin(), message.end());
              FCopySent = true;
            } else {
              held = message;
            }
          }
          if (!SendAll(client, out)) open = false;
        }
        pending.erase(pending.begin(), pending.begin() + long(at));
      }
    }
  }

  int FPosition;
  TMode FMode;
  std::atomic<int> FMessages{0};
  std::atomic<bool> FCopySent{false};
  TLoopbackRelay FRelay;  // last: stops before the state above goes
};

// TMidRequestCopyProxy: a loopback relay that, once the client's next
// request after Arm starts to arrive (its first packet, of several), sends
// the client a copy of the server's last whole message and holds the rest
// of the request back for a while: the copy then reaches the driver while
// it is still sending that request. The relay's socket takes little at a
// time; the driver's own send buffer is outgrown by the request's size.
class TMidRequestCopyProxy {
 public:
  explicit TMidRequestCopyProxy(int serverPort)
      : FRelay(serverPort, [this](int client, int server) { Relay(client, server); }) {
    FRelay.SetClientReceiveBuffer(4096);
  }
  int Port() const { return FRelay.Port(); }
  void Arm() { FArmed = true; }
  bool CopySent() const { return FCopySent.load(); }

 private:
  void Relay(int client, int server) {
    std::vector<uint8_t> fromServer, last, fromClient;
    uint8_t buf[65536];
    bool open = true;
    while (open && !FRelay.Stopping()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        open = TLoopbackRelay::SendAll(client, buf, size_t(n));
        fromServer.insert(fromServer.end(), buf, buf + n);
        size_t end;
        while ((end = TLoopbackRelay::MessageEnd(fromServer, 0)) != 0) {
          last.assign(fromServer.begin(), fromServer.begin() + long(end));
          fromServer.erase(fromServer.begin(), fromServer.begin() + long(end));
        }
      }
      if (open && p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        open = n > 0 && TLoopbackRelay::SendAll(server, buf, size_t(n));
        if (open && FArmed && !FCopySent) {
          fromClient.insert(fromClient.end(), buf, buf + n);
          // A first packet whole, and not the last of its message.
          if (fromClient.size() >= 8 && (fromClient[1] & 0x01) == 0 &&
              fromClient.size() >= ((size_t(fromClient[2]) << 8) | fromClient[3])) {
            open = TLoopbackRelay::SendAll(client, last.data(), last.size());
            FCopySent = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
          }
        }
      }
    }
  }

  std::atomic<bool> FArmed{false};
  std::atomic<bool> FCopySent{false};
  TLoopbackRelay FRelay;  // last: stops before the state above goes
};

// MaxSendBuffer: the most a TCP socket's send buffer may grow to (the
// third figure of /proc/sys/net/ipv4/tcp_wmem), 8 MB when it cannot be read.
int64_t MaxSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  int64_t least = 0, initial = 0, most = 0;
  return in >> least >> initial >> most && most > 0 ? most : int64_t(8) << 20;
}

// A copy of an answer that arrives while the next request is still going
// out (a long batch of many packets) is caught before the request's last
// packet: the server answers nothing before that, so the bytes answer no
// request. The request never completes, and the link is closed.
TEST(ExportsLinkPeer, ACopyArrivingWhileARequestGoesOutIsCaught) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TMidRequestCopyProxy proxy(srv.Port());
  ASSERT_GT(proxy.Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(proxy.Port()), 0) << ErrorMessage(s.Connection);
  EXPECT_EQ(ScalarText(s, u"SELECT 11"), "11");
  proxy.Arm();
  // A batch larger than twice what the kernel can hold between the driver
  // and the relay (the driver's send buffer at its largest; the relay's is
  // small): the driver's last packet cannot go out before the relay has
  // read the first and sent the copy, however late a loaded machine runs
  // the relay.
  const int64_t bytes = std::max<int64_t>(int64_t(1) << 20, 2 * MaxSendBuffer() + (256 << 10));
  const std::u16string batch = u"SELECT 12 /*" + std::u16string(size_t(bytes / 2), u'x') + u"*/";
  const std::string stale =
      "fail: Protocol error: the server sent data that answers no request; the connection has been closed";
  EXPECT_EQ(ScalarText(s, batch), stale);
  EXPECT_TRUE(proxy.CopySent());
  EXPECT_EQ(ScalarText(s, u"SELECT 13"), "fail: The connection was closed by the client after an earlier failure: " +
                                              stale.substr(6));
}

// TStallingProxy: a loopback relay that, once armed, passes StallAfter
// bytes of the client's next request on and then reads nothing more from
// the client (the server's bytes still go on): a request longer than what
// the sockets between hold cannot be sent whole.
class TStallingProxy {
 public:
  TStallingProxy(int serverPort, size_t stallAfter)
      : FStallAfter(stallAfter), FRelay(serverPort, [this](int client, int server) { Relay(client, server); }) {
    FRelay.SetClientReceiveBuffer(4096);
  }
  int Port() const { return FRelay.Port(); }
  void Arm() { FArmed = true; }
  bool Stalled() const { return FStalled.load(); }
  // StalledAt: when the relay stopped reading.
  std::chrono::steady_clock::time_point StalledAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(FStalledAt.load()));
  }

 private:
  void Relay(int client, int server) {
    uint8_t buf[65536];
    size_t passed = 0;
    bool open = true;
    while (open && !FRelay.Stopping()) {
      pollfd p[2] = {{client, short(FStalled ? 0 : POLLIN), 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        open = n > 0 && TLoopbackRelay::SendAll(client, buf, size_t(n));
      }
      if (open && !FStalled && p[0].revents != 0) {
        const size_t room = FArmed ? std::min(sizeof buf, FStallAfter - passed) : sizeof buf;
        const ssize_t n = ::recv(client, buf, room, 0);
        open = n > 0 && TLoopbackRelay::SendAll(server, buf, size_t(n));
        if (open && FArmed && (passed += size_t(n)) >= FStallAfter) {
          FStalledAt = std::chrono::steady_clock::now().time_since_epoch().count();
          FStalled = true;
        }
      }
    }
  }

  const size_t FStallAfter;
  std::atomic<bool> FArmed{false};
  std::atomic<bool> FStalled{false};
  std::atomic<std::chrono::steady_clock::rep> FStalledAt{0};
  TLoopbackRelay FRelay;  // last: stops before the state above goes
};

// A request whose sending blocks (the server stopped reading it after
// 1 MB of a batch larger than every buffer between) ends at the command
// time-out: no attention can follow a request cut part-way, so none is
// waited for, and the link is closed with the time-out as its reason.
TEST(ExportsLinkPeer, ARequestWhoseSendBlocksEndsAtTheCommandTimeOut) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TStallingProxy proxy(srv.Port(), size_t(1) << 20);
  ASSERT_GT(proxy.Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(proxy.Port(), TProps{{u"Command Timeout", u"2"}}), 0) << ErrorMessage(s.Connection);
  EXPECT_EQ(ScalarText(s, u"SELECT 11"), "11");
  proxy.Arm();
  const int64_t bytes = 2 * MaxSendBuffer() + (int64_t(4) << 20);
  const std::u16string batch = u"SELECT 12 /*" + std::u16string(size_t(bytes / 2), u'x') + u"*/";
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = ScalarText(s, batch);
  const auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(answer, "fail: Query timeout expired after 2 seconds; the connection was closed");
  ASSERT_TRUE(proxy.Stalled());
  EXPECT_GE(std::chrono::duration<double>(end - start).count(), 1.9);
  // Measured from the stall (the making of the long request, slow on a
  // busy machine, comes before it): the rest of the limit and room, below
  // the limit and the attention's grace (2 + 5 s) that were waited before.
  const double afterStall = std::chrono::duration<double>(end - proxy.StalledAt()).count();
  EXPECT_LT(afterStall, 4.5);
  EXPECT_EQ(ScalarText(s, u"SELECT 13"),
            "fail: The connection was closed by the client after an earlier failure: Query timeout expired after 2 "
            "seconds");
}

// A command executed on a disconnected connection logs in again with the
// connection's settings, as the header says; an explicit disconnect is not
// followed by a login of its own, and a login that fails is the execute's
// status and message.
TEST(ExportsLinkPeer, ACommandAfterDisconnectLogsInAgainOnlyWhenItRuns) {
  JVO_REQUIRE_PYTHON();
  auto srv = std::make_unique<THostServer>();
  ASSERT_GT(srv->Port(), 0);
  TSession s;
  ASSERT_EQ(s.Connect(srv->Port()), 0) << ErrorMessage(s.Connection);
  EXPECT_EQ(ScalarText(s, u"SELECT 1"), "1");
  DBXCommand before = s.NewCommand();
  ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
  EXPECT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);  // a second one does nothing
  EXPECT_EQ(Logins(*srv), 1u);
  // A command made before the disconnect, then one made after it.
  DBXReader r = nullptr;
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(before, u"SELECT 2", &r), 0) << ErrorMessage(before);
  EXPECT_EQ(s.H.DBXReader_Next(r), 0);
  EXPECT_EQ(s.H.DBXBase_Close(r), 0);
  EXPECT_EQ(Logins(*srv), 2u);
  EXPECT_EQ(ScalarText(s, u"SELECT 3"), "3");
  EXPECT_EQ(Logins(*srv), 2u);
  const auto logins = srv->Events("login7");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(JsonString(logins[1], "username"), "sa");
  EXPECT_EQ(JsonString(logins[1], "database"), "master");
  // Only an execute logs in again: a transaction and a prepare say that
  // the connection is closed.
  ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
  DBXTransaction tx = nullptr;
  EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), DBX_FAILURE);
  EXPECT_EQ(ErrorMessage(s.Connection), "One of the connections in the transaction is not active");
  EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, tx), DBX_FAILURE);  // never begun: nothing to commit
  EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, tx), 0);
  EXPECT_EQ(Logins(*srv), 2u);
  // A reader left open by a disconnect gives what had arrived, or fails;
  // it does not log in.
  DBXCommand open = s.NewCommand();
  ASSERT_EQ(s.H.DBXCommand_ExecuteImmediate(open, u"SELECT 8 UNION ALL SELECT 9", &r), 0) << ErrorMessage(open);
  EXPECT_EQ(Logins(*srv), 3u);
  ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
  DBXStatus st = 0;
  for (int rows = 0; rows < 3 && st == 0; ++rows) st = s.H.DBXReader_Next(r);
  EXPECT_TRUE(st == 10 || st == DBX_FAILURE) << st;
  EXPECT_EQ(s.H.DBXBase_Close(r), 0);
  EXPECT_EQ(s.H.DBXBase_Close(open), 0);
  EXPECT_EQ(Logins(*srv), 3u);
  // With the server gone the login fails: the execute says so.
  ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
  srv.reset();
  EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(before, u"SELECT 4", &r), DBX_FAILURE);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(ErrorMessage(before).rfind("Cannot connect to server on host '127.0.0.1':", 0), 0u) << ErrorMessage(before);
  EXPECT_EQ(s.H.DBXBase_Close(before), 0);
}

// TOpenReader: a connection with FetchAll False (over MARS when asked) to a
// server of its own, and a reader of a 200-row result of 1,000-byte rows
// (more than the first packets hold) that has read its first row;
// Transaction, when asked, was begun before the reader's command.
struct TOpenReader {
  explicit TOpenReader(bool mars)
      : Mars(mars), Server(mars ? std::vector<std::string>{"--mars"} : std::vector<std::string>{}) {}
  void Open(bool transaction) {
    ASSERT_GT(Server.Port(), 0);
    TProps props{{u"FetchAll", u"False"}};
    if (Mars) props.Add(u"Custom String", u"MultipleActiveResultSets=True");
    ASSERT_EQ(S.Connect(Server.Port(), props), 0) << ErrorMessage(S.Connection);
    ASSERT_EQ(S.Run(u"CREATE TABLE wide (c char(1000))"), 0);
    ASSERT_EQ(S.Run(u"INSERT INTO wide SELECT TOP 200 'x' FROM sys.all_objects a, sys.all_objects b"), 0);
    if (transaction) {
      ASSERT_EQ(S.H.DBXConnection_BeginTransaction(S.Connection, &Transaction, xilREADCOMMITTED), 0)
          << ErrorMessage(S.Connection);
    }
    Command = S.NewCommand();
    ASSERT_EQ(S.H.DBXCommand_ExecuteImmediate(Command, u"SELECT c FROM wide", &Reader), 0) << ErrorMessage(Command);
    ASSERT_EQ(S.H.DBXReader_Next(Reader), 0);
  }
  // ReadRest: Next until it stops; its last status.
  DBXStatus ReadRest() {
    DBXStatus st = 0;
    for (int rows = 0; rows < 300 && st == 0; ++rows) st = S.H.DBXReader_Next(Reader);
    return st;
  }
  bool Mars;
  THostServer Server;
  TSession S;
  DBXTransaction Transaction = nullptr;
  DBXCommand Command = nullptr;
  DBXReader Reader = nullptr;
};

// A reader that was still reading when the host disconnected says that the
// client closed the connection, never that the server did; with and
// without MARS.
TEST(ExportsLinkPeer, AReaderAfterDisconnectSaysTheClientClosedTheConnection) {
  JVO_REQUIRE_PYTHON();
  for (bool mars : {false, true}) {
    SCOPED_TRACE(mars ? "MARS" : "no MARS");
    TOpenReader o(mars);
    ASSERT_NO_FATAL_FAILURE(o.Open(false));
    ASSERT_EQ(o.S.H.DBXConnection_Disconnect(o.S.Connection), 0);
    EXPECT_EQ(o.ReadRest(), DBX_FAILURE);
    const std::string text = ErrorMessage(o.Reader);
    EXPECT_NE(text.find("closed by the client"), std::string::npos) << text;
    EXPECT_EQ(text.find("by server"), std::string::npos) << text;
    EXPECT_EQ(o.S.H.DBXBase_Close(o.Command), 0);
  }
}

// What the header says of a transaction beside a reader with rows to come:
// without MARS the rollback and a second command fail with their texts and
// the transaction goes on; with MARS both run.
TEST(ExportsLinkPeer, ATransactionBesideAnOpenReaderWithAndWithoutMars) {
  JVO_REQUIRE_PYTHON();
  for (bool mars : {false, true}) {
    SCOPED_TRACE(mars ? "MARS" : "no MARS");
    TOpenReader o(mars);
    ASSERT_NO_FATAL_FAILURE(o.Open(true));
    TSession& s = o.S;
    DBXCommand second = s.NewCommand();
    DBXReader r2 = nullptr;
    const DBXStatus run = s.H.DBXCommand_ExecuteImmediate(second, u"SELECT 1", &r2);
    if (mars) {
      EXPECT_EQ(run, 0) << ErrorMessage(second);
    } else {
      EXPECT_EQ(run, DBX_FAILURE);
      EXPECT_EQ(ErrorMessage(second), "Cannot create new connection because in manual or distributed transaction mode");
    }
    EXPECT_EQ(s.H.DBXBase_Close(second), 0);
    if (!mars) {
      EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, o.Transaction), DBX_FAILURE);
      EXPECT_EQ(ErrorMessage(s.Connection), "Connection is busy with results for another command");
      EXPECT_EQ(o.ReadRest(), 10);
    }
    EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, o.Transaction), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(s.H.DBXBase_Close(o.Command), 0);
  }
}

// A command time-out wherever it fires in a result (before the first row,
// between two rows, inside a row, inside a long value) cancels the request:
// the server sees the attention, and the next statement runs on the same
// session without a new login. The server paces its packets (2 s apart,
// with the attention seen in the pauses) and the time-out is 1 s, so it
// fires while the second packet is awaited, after the first one's payload
// of 4,088 bytes: a COLMETADATA of 20 bytes, then 113-byte rows of char(110)
// (36 fill it exactly), 103-byte rows of char(100) (row 40 is cut after 51
// bytes) or one long value of 20,000 bytes.
TEST(ExportsLinkPeer, ATimeOutAnywhereInAResultCancelsAndKeepsTheLink) {
  JVO_REQUIRE_PYTHON();
  const struct {
    const char* Where;
    const char16_t* Table;  // created and filled first (null: none)
    const char16_t* Select;
  } cases[] = {
      {"before the first row", nullptr, u"WAITFOR DELAY '00:00:04'; SELECT 1"},
      {"between two rows", u"c char(110)", u"SELECT c FROM t"},
      {"inside a row", u"c char(100)", u"SELECT c FROM t"},
      {"inside a long value", u"c varchar(max)", u"SELECT c FROM t"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Where);
    THostServer srv({"--fault", "kind=slow,delay=2,match=FROM t"});
    ASSERT_GT(srv.Port(), 0);
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), TProps{{u"Command Timeout", u"1"}}), 0) << ErrorMessage(s.Connection);
    if (k.Table != nullptr) {
      ASSERT_EQ(s.Run((u"CREATE TABLE t (" + std::u16string(k.Table) + u")").c_str()), 0);
      const bool isLong = std::u16string(k.Table).find(u"max") != std::u16string::npos;
      if (isLong) {
        ASSERT_EQ(s.Run((u"INSERT INTO t VALUES ('" + std::u16string(20000, u'x') + u"')").c_str()), 0);
      } else {
        std::u16string insert = u"INSERT INTO t VALUES ('r0')";
        for (int i = 1; i < 100; ++i) insert += u", ('r" + Utf16(std::to_string(i)) + u"')";
        ASSERT_EQ(s.Run(insert.c_str()), 0);
      }
    }
    std::vector<int32_t> rows;
    EXPECT_EQ(Query(s, k.Select, &rows), "fail: Query timeout expired after 1 second; the command was canceled");
    EXPECT_EQ(ScalarText(s, u"SELECT 5"), "5");
    EXPECT_EQ(srv.Events("attention").size(), 1u);
    EXPECT_EQ(Logins(srv), 1u);
    EXPECT_EQ(srv.BatchTexts().back(), "SELECT 5");
  }
}

// A message the server sent twice, at every position of a session's
// requests (a batch, a statement with rows over several packets, a
// transaction's begin and commit) and in both orders (the copy right behind
// the original, or arriving only after the next request went out): each
// step gives its true result or fails; the first failure says that the
// server sent data that answers no request, and every later step says the
// client closed the link after it. Each case runs three times: the outcome
// does not depend on timing.
TEST(ExportsLinkPeer, AMessageTheServerSentTwiceIsAlwaysCaught) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  int run = 0;
  // Script: the steps on a new connection through the relay; a table of its
  // own for every run.
  auto script = [&](TSession& s) {
    const std::u16string t = u"t" + Utf16(std::to_string(++run));
    std::vector<std::string> out;
    out.push_back(ScalarText(s, u"SELECT 11"));
    out.push_back(RunText(s, u"CREATE TABLE " + t + u" (a int)"));
    DBXTransaction tx = nullptr;
    const DBXStatus begun = s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED);
    out.push_back(begun == 0 ? "ok" : "fail: " + ErrorMessage(s.Connection));
    std::u16string insert = u"INSERT INTO " + t + u" VALUES (1)";
    for (int i = 2; i <= 1200; ++i) insert += u", (" + Utf16(std::to_string(i)) + u")";
    out.push_back(RunText(s, insert));
    // A transaction that did not begin has nothing to end (its handle is
    // freed by a rollback; one that cannot end is freed with its connection).
    if (begun == 0) {
      out.push_back(s.H.DBXConnection_Commit(s.Connection, tx) == 0 ? "ok" : "fail: " + ErrorMessage(s.Connection));
    } else {
      EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, tx), 0);
      out.push_back("not begun");
    }
    out.push_back(RowsText(s, u"SELECT a FROM " + t));
    out.push_back(ScalarText(s, u"SELECT 12"));
    return out;
  };
  const std::vector<std::string> expected = {"11", "ok", "ok", "ok", "ok", "1200 rows, sum 720600", "12"};
  const std::string stale =
      "fail: Protocol error: the server sent data that answers no request; the connection has been closed";
  const std::string closed =
      "fail: The connection was closed by the client after an earlier failure: Protocol error: the server sent "
      "data that answers no request; the connection has been closed";
  // A clean run: the messages of the login and of the whole script.
  int atConnect = 0, total = 0;
  {
    TDuplicatingProxy proxy(srv.Port(), -1, TDuplicatingProxy::Glued);
    ASSERT_GT(proxy.Port(), 0);
    TSession s;
    ASSERT_EQ(s.Connect(proxy.Port()), 0) << ErrorMessage(s.Connection);
    atConnect = proxy.Messages();
    EXPECT_EQ(script(s), expected);
    total = proxy.Messages();
  }
  ASSERT_GT(total, atConnect + 6);
  for (const auto mode : {TDuplicatingProxy::Glued, TDuplicatingProxy::Late}) {
    // A late copy needs a message after it.
    const int end = mode == TDuplicatingProxy::Late ? total - 1 : total;
    for (int position = atConnect; position < end; ++position) {
      for (int repeat = 0; repeat < 3; ++repeat) {
        SCOPED_TRACE((mode == TDuplicatingProxy::Glued ? "glued copy of message " : "late copy of message ") +
                     std::to_string(position) + ", run " + std::to_string(repeat));
        TDuplicatingProxy proxy(srv.Port(), position, mode);
        TSession s;
        ASSERT_EQ(s.Connect(proxy.Port()), 0) << ErrorMessage(s.Connection);
        const std::vector<std::string> got = script(s);
        EXPECT_TRUE(proxy.CopySent());
        size_t first = 0;
        while (first < got.size() && got[first] == expected[first]) ++first;
        ASSERT_LT(first, got.size()) << "the copy went unnoticed";
        EXPECT_EQ(got[first], stale) << "step " << first;
        for (size_t i = first + 1; i < got.size(); ++i) {
          if (got[i] == "not begun" && i == 4) continue;  // the rollback of a transaction that never began
          EXPECT_EQ(got[i], closed) << "step " << i;
        }
      }
    }
  }
}

// The texts of later calls tell who closed the link: after a time-out
// that the server did not acknowledge within the grace, or a transaction
// request (begin, commit, rollback) whose answer did not come within the
// connection time-out, the client closed it, and says so; after the server cut the link during a commit, the
// rollback says that the server closed it, not that it sent data that
// answers no request.
TEST(ExportsLinkPeer, LaterCallsSayWhoClosedTheLink) {
  JVO_REQUIRE_PYTHON();
  {
    SCOPED_TRACE("time-out without acknowledgement");
    THostServer srv({"--fault", "kind=split,offsets=1,delay=8,match=SELECT 42"});
    ASSERT_GT(srv.Port(), 0);
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), TProps{{u"Command Timeout", u"1"}}), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(ScalarText(s, u"SELECT 42"), "fail: Query timeout expired after 1 second; the connection was closed");
    const std::string later =
        "fail: The connection was closed by the client after an earlier failure: Query timeout expired after 1 "
        "second";
    EXPECT_EQ(ScalarText(s, u"SELECT 5"), later);
    EXPECT_EQ(RunText(s, u"SELECT 6"), later);
    DBXTransaction tx = nullptr;
    EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), DBX_FAILURE);
    EXPECT_EQ("fail: " + ErrorMessage(s.Connection), later);
    EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, tx), 0);
  }
  for (const char* request : {"TM BEGIN", "TM COMMIT", "TM ROLLBACK"}) {
    // A transaction request whose answer does not come within the
    // connection time-out: the client closes the link and says so later.
    SCOPED_TRACE(std::string("time-out of ") + request);
    THostServer srv({"--fault", std::string("kind=split,offsets=1,delay=4,match=") + request});
    ASSERT_GT(srv.Port(), 0);
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port(), TProps{{u"Connection Timeout", u"2"}}), 0) << ErrorMessage(s.Connection);
    DBXTransaction tx = nullptr;
    const bool begin = std::string(request) == "TM BEGIN";
    if (begin) {
      EXPECT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), DBX_FAILURE);
    } else {
      ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
          << ErrorMessage(s.Connection);
      const bool commit = std::string(request) == "TM COMMIT";
      EXPECT_EQ(commit ? s.H.DBXConnection_Commit(s.Connection, tx) : s.H.DBXConnection_Rollback(s.Connection, tx),
                DBX_FAILURE);
    }
    EXPECT_NE(ErrorMessage(s.Connection).find("timeout expired"), std::string::npos) << ErrorMessage(s.Connection);
    const std::string later =
        "fail: The connection was closed by the client after an earlier failure: Query timeout expired after 2 "
        "seconds";
    EXPECT_EQ(ScalarText(s, u"SELECT 5"), later);
    EXPECT_EQ(RunText(s, u"SELECT 6"), later);
  }
  {
    SCOPED_TRACE("cut during a commit");
    THostServer srv({"--fault", "kind=close,at=4,match=TM COMMIT"});
    ASSERT_GT(srv.Port(), 0);
    TSession s;
    ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
    DBXTransaction tx = nullptr;
    ASSERT_EQ(s.H.DBXConnection_BeginTransaction(s.Connection, &tx, xilREADCOMMITTED), 0)
        << ErrorMessage(s.Connection);
    EXPECT_EQ(RunText(s, u"SELECT 1"), "ok");
    EXPECT_EQ(s.H.DBXConnection_Commit(s.Connection, tx), DBX_FAILURE);
    EXPECT_EQ(ErrorMessage(s.Connection), "Connection has been gracefully closed by server");
    // The server may have committed before the cut: the rollback does not
    // claim the work undone, and ends the transaction.
    EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, tx), DBX_FAILURE);
    EXPECT_EQ(ErrorMessage(s.Connection),
              "The connection failed while the transaction's commit was sent: whether the server committed its work "
              "is not known; nothing was rolled back");
    EXPECT_EQ(s.H.DBXConnection_Rollback(s.Connection, tx), 0);
    EXPECT_EQ(srv.Events("tm").size(), 2u);  // the begin and the commit
  }
}

// A login that ran out of the connection time-out (the server stalled the
// login's answer or the set-up batch's answer) leaves nothing behind on the
// connection handle: the next login, however the host asks for it (an
// execute, Connect again, Disconnect and Connect), meets a server that
// answers at once and succeeds. The server stalls one answer of each
// case's connections only (by application name), for 6 s: well past the
// 2 s limit.
TEST(ExportsLinkPeer, AHandleWhoseLoginTimedOutLogsInAgain) {
  JVO_REQUIRE_PYTHON();
  enum TRetry { Execute, Connect, DisconnectConnect };
  const struct {
    const char* Name;
    const char* Stall;  // the fault's choice of answer
    TRetry Retry;
  } cases[] = {
      {"login answer, execute", "login=1", Execute},
      {"login answer, Connect", "login=1", Connect},
      {"login answer, Disconnect and Connect", "login=1", DisconnectConnect},
      {"set-up batch, execute", "match=SET NO_BROWSETABLE", Execute},
      {"set-up batch, Connect", "match=SET NO_BROWSETABLE", Connect},
      {"set-up batch, Disconnect and Connect", "match=SET NO_BROWSETABLE", DisconnectConnect},
  };
  std::vector<std::string> args;
  for (size_t k = 0; k < std::size(cases); ++k) {
    args.push_back("--fault");
    args.push_back(std::string("kind=split,offsets=4,delay=6,count=1,") + cases[k].Stall + ",app=retry" +
                   std::to_string(k));
  }
  THostServer srv(args);
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].Name);
    TSession s;
    const TProps props{{u"Connection Timeout", u"2"},
                       {u"Custom String", u"Application Name=retry" + Utf16(std::to_string(k))}};
    ASSERT_EQ(s.Connect(srv.Port(), props), DBX_FAILURE);
    EXPECT_EQ(ErrorMessage(s.Connection), "Login timeout expired");
    switch (cases[k].Retry) {
      case Execute:
        break;
      case DisconnectConnect:
        EXPECT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0);
        [[fallthrough]];
      case Connect:
        ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
        break;
    }
    EXPECT_EQ(ScalarText(s, u"SELECT 5"), "5");
    EXPECT_EQ(ScalarText(s, u"SELECT 6"), "6");
  }
}

// Without a user name the connection asks for the integrated login, which
// this platform does not offer: the connect fails before the network, with
// the refusal in plain words.
TEST(ExportsLinkPeer, TheIntegratedLoginIsRefusedInPlainWords) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TSession s;
  TProps props{{u"HostName", u"127.0.0.1"},
               {u"Database", u"master"},
               {u"Server Port", Utf16(std::to_string(srv.Port()))}};
  EXPECT_EQ(s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values()), DBX_FAILURE);
  EXPECT_EQ(ErrorMessage(s.Connection), "Windows Authentication is not supported under non Windows environment");
  EXPECT_TRUE(srv.Events("prelogin").empty());
  EXPECT_EQ(Logins(srv), 0u);
}

}  // namespace
}  // namespace jvo::test
