// A server that misbehaves on purpose, met through the exports: a relay
// between the test host and the loopback test server answers the batches a
// tag marks ("/*hostile:NAME*/") with bytes of its own, built here, and
// passes everything else on. Its answers: a failure carrying tens of
// thousands of messages (the time it takes grows with their number, what
// it keeps stays bounded and says what it dropped), tokens that only a
// login's answer carries, a connection reset in the middle of an answer
// (told from a close), and a large result whose memory goes back to the
// system once the connection is freed. Beside them, a procedure name of
// tens of thousands of parts on a thread with a small stack.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/sanitizers.h"

namespace jvo::test::hostile {
namespace {

using TBytes = std::vector<uint8_t>;

// ---- token bytes ----

void U8(TBytes& b, uint32_t v) { b.push_back(uint8_t(v)); }
void U16(TBytes& b, uint32_t v) {
  U8(b, v);
  U8(b, v >> 8);
}
void U32(TBytes& b, uint32_t v) {
  U16(b, v);
  U16(b, v >> 16);
}
void U64(TBytes& b, uint64_t v) {
  U32(b, uint32_t(v));
  U32(b, uint32_t(v >> 32));
}
void Units(TBytes& b, const std::u16string& s) {
  for (char16_t c : s) U16(b, c);
}
void USVarChar(TBytes& b, const std::u16string& s) {
  U16(b, uint32_t(s.size()));
  Units(b, s);
}
void BVarChar(TBytes& b, const std::u16string& s) {
  U8(b, uint32_t(s.size()));
  Units(b, s);
}
// WithLength: token id, 16-bit length, body.
TBytes WithLength(uint8_t token, const TBytes& body) {
  TBytes b{token};
  U16(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
TBytes& operator+=(TBytes& a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr uint8_t kError = 0xAA, kInfo = 0xAB;

// Message: an ERROR or INFO token (line numbers of 4 bytes, protocol 7.4).
TBytes Message(uint8_t token, int32_t number, uint8_t level, const std::u16string& text) {
  TBytes body;
  U32(body, uint32_t(number));
  U8(body, 1);  // state
  U8(body, level);
  USVarChar(body, text);
  BVarChar(body, u"HOSTILE");
  BVarChar(body, u"");
  U32(body, 1);  // line
  return WithLength(token, body);
}

// Done: a final DONE (status 0x10 when it counts rows).
TBytes Done(uint16_t status = 0, uint64_t count = 0) {
  TBytes b{0xFD};
  U16(b, status);
  U16(b, 0xC1);  // SELECT
  U64(b, count);
  return b;
}

TBytes LoginAck() {
  TBytes body;
  U8(body, 1);  // SQL interface
  for (uint8_t v : {0x74, 0x00, 0x00, 0x04}) U8(body, v);  // 7.4, high byte first
  BVarChar(body, u"HOSTILE");
  for (uint8_t v : {16, 0, 0, 1}) U8(body, v);
  return WithLength(0xAD, body);
}

// The answer to "USE master" in a batch: allowed in any answer.
TBytes DatabaseChange() {
  TBytes body;
  U8(body, 1);
  BVarChar(body, u"master");
  BVarChar(body, u"master");
  return WithLength(0xE3, body);
}

// Rows: a result of one nvarchar(100) column "v" and count rows of 100
// characters each.
TBytes Rows(int count) {
  TBytes b{0x81};
  U16(b, 1);
  U32(b, 0);          // user type
  U16(b, 0x0009);     // nullable, updatable unknown
  U8(b, 0xE7);        // NVARCHAR
  U16(b, 200);        // bytes
  for (uint8_t v : {0x09, 0x04, 0xD0, 0x00, 0x34}) U8(b, v);  // Latin1_General_CI_AS
  BVarChar(b, u"v");
  TBytes row{0xD1};
  U16(row, 200);
  Units(row, std::u16string(100, u'r'));
  b.reserve(b.size() + row.size() * size_t(count) + 13);
  for (int i = 0; i < count; ++i) b += row;
  b += Done(0x10, uint64_t(count));
  return b;
}

// ---- the relay ----

// TScript: what the relay does with a marked batch: answer Tokens as one
// message of 4,096-byte packets, or send only the first CutAfter bytes of
// those packets and then reset the connection (Reset) or close it.
struct TScript {
  TBytes Tokens;
  size_t CutAfter = SIZE_MAX;
  bool Reset = false;
};

class THostileRelay {
 public:
  explicit THostileRelay(int serverPort) : FServerPort(serverPort) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(FListen, 4) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~THostileRelay() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) ::close(FListen);
  }
  THostileRelay(const THostileRelay&) = delete;
  THostileRelay& operator=(const THostileRelay&) = delete;
  int Port() const { return FPort; }
  // Script: the answer to batches tagged "/*hostile:Name*/".
  // The answer's packets are made here, once: the relay then sends them
  // without a copy (the memory it takes is the test's before it starts).
  void Script(const std::string& name, const TScript& script) {
    TPlan plan{std::make_shared<const TBytes>(Packets(script.Tokens)), script.CutAfter, script.Reset};
    const std::lock_guard<std::mutex> lock(FLock);
    FScripts[name] = std::move(plan);
  }

 private:
  static bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  static TBytes Packets(const TBytes& tokens) {
    constexpr size_t kPayload = 4096 - 8;
    TBytes out;
    size_t at = 0;
    uint8_t id = 1;
    do {
      const size_t n = std::min(kPayload, tokens.size() - at);
      const bool last = at + n == tokens.size();
      out.insert(out.end(), {0x04, uint8_t(last ? 1 : 0), uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, 0, id++, 0});
      out.insert(out.end(), tokens.begin() + long(at), tokens.begin() + long(at + n));
      at += n;
    } while (at < tokens.size());
    return out;
  }
  struct TPlan {
    std::shared_ptr<const TBytes> Answer;
    size_t CutAfter = SIZE_MAX;
    bool Reset = false;
  };
  // Tagged: the plan of the script a batch's payload names, if any.
  bool Tagged(const TBytes& message, TPlan& script) {
    if (message.empty() || message[0] != 0x01) return false;
    std::u16string text;
    for (size_t at = 0; at + 8 <= message.size();) {
      const size_t length = (size_t(message[at + 2]) << 8) | message[at + 3];
      for (size_t i = at + 8; i + 1 < at + length && i + 1 < message.size(); i += 2)
        text += char16_t(message[i] | (message[i + 1] << 8));
      at += std::max<size_t>(length, 8);
    }
    const size_t tag = text.find(u"/*hostile:");
    if (tag == std::u16string::npos) return false;
    const size_t end = text.find(u"*/", tag);
    const std::u16string name16 = text.substr(tag + 10, end - tag - 10);
    const std::lock_guard<std::mutex> lock(FLock);
    const auto found = FScripts.find(std::string(name16.begin(), name16.end()));
    if (found == FScripts.end()) return false;
    script = found->second;
    return true;
  }
  // Relay: one client at a time, until it or the server closes.
  void Relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(FServerPort));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    TBytes pending;  // client bytes not yet a whole message
    std::vector<uint8_t> buf(1 << 16);
    bool open = true;
    while (open && !FStop) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
        open = n > 0 && SendAll(client, buf.data(), size_t(n));
      }
      if (!open || p[0].revents == 0) continue;
      const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      pending.insert(pending.end(), buf.begin(), buf.begin() + n);
      for (;;) {
        size_t end = 0;
        bool last = false;
        while (!last && end + 8 <= pending.size()) {
          const size_t length = (size_t(pending[end + 2]) << 8) | pending[end + 3];
          if (length < 8 || end + length > pending.size()) break;
          last = (pending[end + 1] & 0x01) != 0;
          end += length;
        }
        if (!last) break;
        const TBytes message(pending.begin(), pending.begin() + long(end));
        pending.erase(pending.begin(), pending.begin() + long(end));
        TPlan script;
        if (!Tagged(message, script)) {
          open = SendAll(server, message.data(), message.size());
          continue;
        }
        const TBytes& answer = *script.Answer;
        const size_t n = std::min(script.CutAfter, answer.size());
        open = SendAll(client, answer.data(), n);
        if (n < answer.size()) {
          if (script.Reset) {
            const linger l{1, 0};  // closed with a reset, not a FIN
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          }
          open = false;
          break;
        }
      }
    }
    ::close(server);
    ::close(client);
  }
  void Run() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept(FListen, nullptr, nullptr);
      if (client >= 0) Relay(client);
    }
  }

  int FServerPort;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::map<std::string, TPlan> FScripts;
  std::thread FThread;
};

// ---- the host's side ----

// Outcome: "ok" or "fail: message" of a statement on a new command (its
// rows read to the end).
std::string Outcome(TDriverSession& s, const std::u16string& sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
  std::string out = st == 0 ? "ok" : "fail: " + ErrorMessage(c);
  if (st == 0 && r != nullptr) {
    while ((st = s.H.DBXReader_Next(r)) == 0) {
    }
    if (st != DBX_END_OF_DATA) out = "fail: " + ErrorMessage(r);
  }
  if (r != nullptr) s.H.DBXBase_Close(r);
  s.H.DBXBase_Close(c);
  return out;
}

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
      EXPECT_EQ(s.H.DBXCommand_ExecuteImmediate(c, (u"SELECT 1 /*hostile:many" + Utf16(std::to_string(k)) + u"*/").c_str(), &r),
                DBX_FAILURE);
      took[k] = Seconds(start);
      const std::string text = ErrorMessage(c);
      const std::string dropped = "(" + std::to_string(counts[k] - 1000) + " more server messages of this response were not kept)\r\n";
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
      ASSERT_EQ(
          s.H.DBXBase_GetServerMessage(c, 999, &number, nullptr, nullptr, nullptr, nullptr, 0, last.Data(), 16, &length),
          DBX_SUCCESS);
      EXPECT_EQ(number, infos ? 50001 : 50000 + 999 % 7);
      EXPECT_EQ(std::u16string(last.Data()), infos ? u"note 999" : u"error 999");
      s.H.DBXBase_Close(c);
      EXPECT_EQ(Outcome(s, u"SELECT 2"), "ok");
    }
    EXPECT_LE(took[1], 30 * std::max(took[0], 0.02)) << took[0] << " s, then " << took[1] << " s";
    relay.Script("most", {failure(infos, 100000)});
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = Outcome(s, u"SELECT 1 /*hostile:most*/");
    EXPECT_LT(Seconds(start), 20.0);  // the command time-out: a hang guard
    const std::string dropped = "fail: (99000 more server messages of this response were not kept)\r\n";
    EXPECT_EQ(outcome.substr(0, dropped.size()), dropped);
    EXPECT_EQ(Outcome(s, u"SELECT 3"), "ok");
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
      const std::string outcome = Outcome(s, u"SELECT 1 /*hostile:token*/");
      if (k.Name == nullptr) {
        EXPECT_EQ(outcome, "ok");
        EXPECT_EQ(Outcome(s, u"SELECT 2"), "ok");
        continue;
      }
      const std::string refused = std::string("Protocol error: the server sent a ") + k.Name +
                                  " token, which only a login's answer carries; the connection has been closed";
      EXPECT_EQ(outcome, "fail: " + refused);
      EXPECT_EQ(Outcome(s, u"SELECT 2"),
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
      const std::string outcome = Outcome(s, u"SELECT 1 /*hostile:cut*/");
      if (reset) {
        EXPECT_NE(outcome.find("Connection reset by peer"), std::string::npos) << outcome;
      } else {
        EXPECT_EQ(outcome, "fail: Connection has been gracefully closed by server");
      }
    }
  }
}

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
#ifdef JVO_TEST_ASAN
  GTEST_SKIP() << "under the address sanitizer the record store takes its memory from the sanitizer's heap";
#endif
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  THostileRelay relay(srv.Port());
  ASSERT_GT(relay.Port(), 0);
  constexpr int kRows = 200000;
  relay.Script("rows", {Rows(kRows)});
  auto s = std::make_unique<TDriverSession>();
  ASSERT_EQ(s->Connect(relay.Port(), TProps{{u"FetchAll", u"True"}}), 0) << ErrorMessage(s->Connection);
  ASSERT_EQ(Outcome(*s, u"SELECT 1"), "ok");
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
  EXPECT_EQ(Outcome(s, u"SELECT 1"), "ok");
}

}  // namespace
}  // namespace jvo::test::hostile
