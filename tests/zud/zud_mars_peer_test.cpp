// Multiple active result sets against independent peers: the loopback test
// server (testserver/, Python, --mars) agrees to MARS and speaks SMP after
// the login; two ZUD 7 command contexts on one link each send a batch and
// read their rows alternately, each on its own session. The server's event
// log (--log-smp) shows every SMP packet both ways: SYN per session, DATA
// numbered 1, 2, ... per session and direction, never past the window the
// other side announced, and the client's ACKs opening its window as rows are
// read. tshark (Wireshark's SMP and TDS dissectors) decodes the captured
// bytes of both directions. The same runs with TLS for the whole session
// (SMP inside TLS). A missing peer fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/cr_error.h"
#include "login_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "transport/cr_vio_tcp.h"
#include "zud/mssql_errors.h"
#include "zud/zud7_login.h"
#include "zud/zud_fixture.h"
#include "zud/zud_tls_channel.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

using test::JsonNumber;
using test::JsonString;

// TWire: every byte a transport sent and received, in order, as runs of one
// direction (consecutive bytes of one direction joined). It outlives the
// transport.
class TWire {
 public:
  void Keep(bool Sent, const uint8_t* p, int32_t n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> g(FMutex);
    if (FRuns.empty() || FRuns.back().first != Sent) FRuns.emplace_back(Sent, std::string());
    FRuns.back().second.append(reinterpret_cast<const char*>(p), size_t(n));
  }
  std::vector<std::pair<bool, std::string>> Runs() {
    std::lock_guard<std::mutex> g(FMutex);
    return FRuns;
  }

 private:
  std::mutex FMutex;
  std::vector<std::pair<bool, std::string>> FRuns;
};

// TWireVio: a TCP transport that keeps its bytes in a TWire.
class TWireVio : public TCRVioTcp {
 public:
  TWireVio(int Port, std::shared_ptr<TWire> Wire) : TCRVioTcp(u"127.0.0.1", Port, ivIPv4), FWire(std::move(Wire)) {}
  ~TWireVio() override { DestroyTransport(); }
  int32_t ReadNoWait(uint8_t* b, int32_t o, int32_t n) override {
    const int32_t r = TCRVioTcp::ReadNoWait(b, o, n);
    FWire->Keep(false, b + o, r);
    return r;
  }
  int32_t WriteNoWait(const uint8_t* b, int32_t o, int32_t n) override {
    const int32_t w = TCRVioTcp::WriteNoWait(b, o, n);
    FWire->Keep(true, b + o, w);
    return w;
  }

 private:
  std::shared_ptr<TWire> FWire;
};

// TSmpEvent: one smp_packet event of the server.
struct TSmpEvent {
  bool In;  // sent by the client
  std::string Flags;
  long long Sid, Seq, Window, Length;
};

// MarsArgs: the test server's arguments for MARS with every SMP packet
// logged, then Args.
std::vector<std::string> MarsArgs(std::vector<std::string> Args = {}) {
  Args.insert(Args.begin(), {"--mars", "--log-smp"});
  return Args;
}

// SmpPackets: the SMP packets the server logged, oldest first.
std::vector<TSmpEvent> SmpPackets(const test::TPeerServer& Srv) {
  std::vector<TSmpEvent> out;
  for (const std::string& e : Srv.Events("smp_packet"))
    out.push_back({JsonString(e, "dir") == "in", JsonString(e, "flags"), JsonNumber(e, "sid"), JsonNumber(e, "seq"),
                   JsonNumber(e, "window"), JsonNumber(e, "length")});
  return out;
}

// TMarsLink: a ZUD 7 link logged in with MARS.
struct TMarsLink {
  TMarsLink(int Port, bool Encrypt, bool Mars = true) {
    // Sends are bounded as well as reads: a link that stops moving fails
    // the test instead of holding it until the runner's own time-out.
    auto vio = std::make_unique<TWireVio>(Port, Wire);
    vio->SetSendTimeout(20);
    Link.SetTransport(std::move(vio));
    Link.SetTimeout(20);
    Link.SetReceiveTimeout(20);
    Link.ClientInterfaceName = u"ODBC";
    test::TLinkLogin login;
    login.AppName = u"mars peer test";
    login.Encrypt = Encrypt;
    login.Mars = Mars;
    login.TrustServerCertificate = true;
    test::LoginLink(Link, login);
  }
  std::shared_ptr<TWire> Wire = std::make_shared<TWire>();
  TTDS7Connection Link;
};

// TReading: one context's result set read a row at a time.
struct TReading {
  explicit TReading(TTDS7Connection& Link) : C(&Link) {}
  void Send(const String& Sql) {
    C.SQL = Sql;
    C.SendSQLBatch();
  }
  // Next: the next row (its columns as text: ints in decimal, texts as
  // UTF-8); false at the end of the response.
  bool Next(std::vector<std::string>& Row) {
    std::vector<TTDSColumnValue> values;
    while (true) {
      if (C.FetchRow(values)) {
        Row.clear();
        for (size_t i = 0; i < values.size(); ++i)
          Row.push_back(values[i].IsNull ? "NULL"
                                         : test::Show(OutputValueToVariant(C.Columns[i], values[i], true), false));
        return true;
      }
      if (C.GetResponseComplete() && !C.GetReader()->HasUnreadData()) return false;
      C.ProcessTokens();
    }
  }
  std::vector<std::vector<std::string>> Rest() {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> row;
    while (Next(row)) out.push_back(row);
    return out;
  }
  TTDS7CommandContext C;
};

const std::string kFill(150, 'm');

// Fill: a table of n rows (i, s) whose s is 150 characters.
void Fill(TTDS7Connection& Link, int n) {
  TReading setup(Link);
  setup.Send(u"CREATE TABLE mars_rows (i int NOT NULL, s nvarchar(200))");
  setup.Rest();
  String values;
  for (int i = 0; i < n; ++i)
    values += (i ? u", (" : u"(") + IntToStr(int64_t(i)) + u", N'" + Utf8ToString(kFill) + u"')";
  setup.Send(u"INSERT INTO mars_rows VALUES " + values);
  setup.Rest();
}

// CheckFlowControl: per session and direction, DATA numbers 1, 2, ... and
// none beyond the window that the other side announced last; windows never
// go down. Answers the number of client ACKs seen.
int CheckFlowControl(const std::vector<TSmpEvent>& Events) {
  std::map<std::pair<long long, bool>, long long> lastData, window;
  int acks = 0;
  for (const TSmpEvent& e : Events) {
    SCOPED_TRACE(std::string(e.In ? "in " : "out ") + e.Flags + " sid " + std::to_string(e.Sid) + " seq " +
                 std::to_string(e.Seq) + " window " + std::to_string(e.Window));
    const auto self = std::make_pair(e.Sid, e.In), other = std::make_pair(e.Sid, !e.In);
    if (e.Flags == "syn") {
      EXPECT_TRUE(e.In);
      EXPECT_EQ(e.Seq, 0);
      EXPECT_EQ(e.Length, 16);
      lastData[self] = 0;
      window[other] = e.Window;
      if (!window.count(self)) window[self] = 4;
      continue;
    }
    if (window.count(other)) {
      EXPECT_GE(e.Window, window[other]);  // never lowered
    }
    window[other] = e.Window;
    if (e.Flags == "data") {
      EXPECT_EQ(e.Seq, lastData[self] + 1);
      EXPECT_LE(e.Seq, window[self]) << "DATA beyond the peer's window";
      EXPECT_GT(e.Length, 16 + 8);
      lastData[self] = e.Seq;
    } else {
      EXPECT_EQ(e.Length, 16);
      EXPECT_EQ(e.Seq, lastData[self]) << "a control packet carries the last DATA number";
      if (e.In && e.Flags == "ack") ++acks;
    }
  }
  return acks;
}

TEST(ZUDMarsPeer, TwoResultSetsReadInterleavedOnTwoSessions) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_TOOL("tshark");
  RegisterTdsTlsClient();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS for the session" : "no TLS");
    test::TPeerServer srv(MarsArgs(tls ? std::vector<std::string>{"--encryption", "on"} : std::vector<std::string>{}));
    ASSERT_GT(srv.Port(), 0);
    TMarsLink m(srv.Port(), tls);
    EXPECT_TRUE(m.Link.IsMultipleActiveResultSets());
    EXPECT_EQ(m.Link.GetTlsState(), tls ? 1 : 0);
    // 300 rows of about 320 bytes: about 24 packets of 4096 bytes, far more
    // than the first window of 4.
    Fill(m.Link, 300);

    TReading a(m.Link), b(m.Link);
    a.Send(u"SELECT i, s FROM mars_rows ORDER BY i");
    b.Send(u"SELECT i FROM mars_rows WHERE i >= 100 ORDER BY i DESC");
    // The set-up context's session was free again: a takes it, b a new one.
    EXPECT_EQ(a.C.MarsSessionId(), 0);
    EXPECT_EQ(b.C.MarsSessionId(), 1);
    EXPECT_EQ(m.Link.MarsSessionCount(), 2);
    std::vector<std::string> ra, rb;
    int na = 0, nb = 0;
    bool moreA = true, moreB = true;
    while (moreA || moreB) {
      // two rows of a, then one of b
      for (int k = 0; k < 2 && moreA; ++k) {
        moreA = a.Next(ra);
        if (!moreA) break;
        ASSERT_EQ(ra, (std::vector<std::string>{std::to_string(na), kFill}));
        ++na;
      }
      if (moreB && (moreB = b.Next(rb))) {
        ASSERT_EQ(rb, std::vector<std::string>{std::to_string(299 - nb)});
        ++nb;
      }
    }
    EXPECT_EQ(na, 300);
    EXPECT_EQ(nb, 200);

    // A second round on the same sessions, the other way round.
    b.Send(u"SELECT COUNT(*) FROM mars_rows");
    a.Send(u"SELECT MAX(i) FROM mars_rows");
    EXPECT_EQ(a.Rest(), std::vector<std::vector<std::string>>{{"299"}});
    EXPECT_EQ(b.Rest(), std::vector<std::vector<std::string>>{{"300"}});
    EXPECT_EQ(m.Link.MarsSessionCount(), 2);
    m.Link.Close();  // FIN on both sessions; the transport goes
    EXPECT_FALSE(m.Link.IsMultipleActiveResultSets());

    // The server's view: SYN for sessions 0 and 1, numbered DATA within the
    // windows, client ACKs as the rows were read, then FIN.
    std::vector<TSmpEvent> ev;
    for (int i = 0; i < 50 && (ev = SmpPackets(srv), std::count_if(ev.begin(), ev.end(), [](const TSmpEvent& e) {
                                                         return e.Flags == "fin";
                                                       }) < 2);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<long long> syns;
    for (const TSmpEvent& e : ev)
      if (e.Flags == "syn") syns.push_back(e.Sid);
    EXPECT_EQ(syns, (std::vector<long long>{0, 1}));
    const int acks = CheckFlowControl(ev);
    EXPECT_GE(acks, 5) << "the client opens its window while it reads";
    // Session 1's answer went out while session 0 still had packets queued
    // behind the client's window.
    long long firstOut1 = -1, lastOut0 = -1;
    for (size_t i = 0; i < ev.size(); ++i) {
      if (ev[i].In || ev[i].Flags != "data") continue;
      if (ev[i].Sid == 1 && firstOut1 < 0) firstOut1 = (long long)i;
      if (ev[i].Sid == 0 && firstOut1 < 0) lastOut0 = (long long)i;
    }
    long long out0 = 0;
    for (const TSmpEvent& e : ev)
      if (!e.In && e.Flags == "data" && e.Sid == 0) ++out0;
    EXPECT_GT(out0, 10);
    EXPECT_GE(firstOut1, 0);
    long long out0BeforeB = 0;
    for (long long i = 0; i < firstOut1; ++i)
      if (!ev[size_t(i)].In && ev[size_t(i)].Flags == "data" && ev[size_t(i)].Sid == 0) ++out0BeforeB;
    EXPECT_LT(out0BeforeB, out0 - 5) << "session 0's rows were not interleaved with session 1's";
    (void)lastOut0;
    EXPECT_TRUE(srv.Events("protocol_error").empty());

    if (tls) continue;
    // tshark decodes both directions: SMP headers, and TDS inside the DATA.
    test::TScratchDir dir("marspcap");
    const std::string file = dir.Path("mars.pcap");
    test::TPcap pcap;
    for (const auto& [sent, bytes] : m.Wire->Runs()) {
      // one TCP segment per 8 KB
      for (size_t at = 0; at < bytes.size(); at += 8192)
        sent ? pcap.Data(bytes.substr(at, 8192)) : pcap.ServerData(bytes.substr(at, 8192));
    }
    {
      std::ofstream out(file, std::ios::binary);
      out << pcap.Bytes();
    }
    const std::string tshark = "tshark -n -r " + file + " -d tcp.port==1433,tds -o \"tds.protocol_type:TDS 7.4\" ";
    int status = 0;
    const std::string verbose = test::RunCommand(tshark + "-V 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose.substr(0, 20000);
    EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos);
    const std::string smp = test::RunCommand(
        tshark + "-Y smp -T fields -E separator=, -E aggregator=+ -e tcp.srcport -e smp.flags -e smp.sid -e smp.seqnum "
                 "-e smp.wndw 2>/dev/null",
        &status);
    // Lines of "port,flags+..,sid+..,seq+..,window+..": count what the
    // client sent and what the server sent, per kind.
    std::map<std::string, int> kinds;
    std::vector<std::string> clientData1;
    size_t at = 0;
    while (at < smp.size()) {
      const size_t end = smp.find('\n', at);
      const std::string line = smp.substr(at, end - at);
      at = end == std::string::npos ? smp.size() : end + 1;
      std::vector<std::vector<std::string>> cols;
      size_t c = 0;
      while (c <= line.size()) {
        const size_t e = std::min(line.find(',', c), line.size());
        std::vector<std::string> items;
        const std::string col = line.substr(c, e - c);
        size_t p = 0;
        while (p <= col.size()) {
          const size_t q = std::min(col.find('+', p), col.size());
          items.push_back(col.substr(p, q - p));
          p = q + 1;
        }
        cols.push_back(items);
        c = e + 1;
      }
      if (cols.size() < 5) continue;
      const std::string from = cols[0][0] == "50000" ? "client " : "server ";
      for (size_t i = 0; i < cols[1].size(); ++i) {
        kinds[from + cols[1][i]]++;
        if (from == "client " && cols[1][i] == "0x08" && i < cols[2].size() && cols[2][i] == "1")
          clientData1.push_back(cols[3][i]);
      }
    }
    EXPECT_EQ(kinds["client 0x01"], 2) << smp;  // SYN of sessions 0 and 1
    EXPECT_EQ(kinds["client 0x04"], 2) << smp;  // FIN of both
    EXPECT_GE(kinds["client 0x02"], 5) << smp;  // window updates
    EXPECT_GT(kinds["server 0x08"], 20) << smp;
    EXPECT_EQ(clientData1, (std::vector<std::string>{"0x00000001", "0x00000002"})) << smp;
    // The batches inside the DATA packets.
    const std::string queries =
        test::RunCommand(tshark + "-Y tds.query -T fields -e smp.sid -e tds.query 2>/dev/null", &status);
    EXPECT_NE(queries.find("SELECT i, s FROM mars_rows ORDER BY i"), std::string::npos) << queries;
    EXPECT_NE(queries.find("SELECT i FROM mars_rows WHERE i >= 100 ORDER BY i DESC"), std::string::npos) << queries;
  }
}

// The transaction of one session is the connection's: the other session's
// requests name it in their ALL_HEADERS and see its rows.
TEST(ZUDMarsPeer, SessionsShareTheTransactionThroughTheirHeaders) {
  JVO_REQUIRE_PYTHON();
  test::TPeerServer srv(MarsArgs());
  ASSERT_GT(srv.Port(), 0);
  TMarsLink m(srv.Port(), false);
  Fill(m.Link, 100);
  TReading a(m.Link), b(m.Link);
  a.Send(u"CREATE TABLE shared (x int)");
  a.Rest();
  // a's result stays open on its session while b begins a transaction on
  // another one.
  a.Send(u"SELECT i, s FROM mars_rows");
  std::vector<std::string> row;
  ASSERT_TRUE(a.Next(row));
  b.Send(u"BEGIN TRANSACTION; INSERT INTO shared VALUES (1)");
  EXPECT_NE(a.C.MarsSessionId(), b.C.MarsSessionId());
  EXPECT_TRUE(b.Rest().empty());
  const uint64_t descriptor = m.Link.CurrentTransactionDescriptor();
  EXPECT_NE(descriptor, 0u);
  EXPECT_EQ(a.Rest().size(), 99u);
  // a's next request carries the transaction in its ALL_HEADERS: it sees
  // the row (a request naming no transaction would get error 3989).
  a.Send(u"SELECT COUNT(*), @@TRANCOUNT FROM shared");
  EXPECT_EQ(a.Rest(), (std::vector<std::vector<std::string>>{{"1", "1"}}));
  a.Send(u"ROLLBACK");
  a.Rest();
  EXPECT_EQ(m.Link.CurrentTransactionDescriptor(), 0u);
  b.Send(u"SELECT COUNT(*) FROM shared");
  EXPECT_EQ(b.Rest(), std::vector<std::vector<std::string>>{{"0"}});
  EXPECT_TRUE(srv.Events("protocol_error").empty());
}

// A server that does not agree to MARS: the login fails before LOGIN7.
TEST(ZUDMarsPeer, ServerWithoutMarsRefusesTheLogin) {
  JVO_REQUIRE_PYTHON();
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  EXPECT_EQ(test::Message([&] { TMarsLink m(srv.Port(), false); }),
            "The server does not support multiple active result sets");
  // Without MARS asked for, the same server logs in.
  TMarsLink plain(srv.Port(), false, false);
  EXPECT_FALSE(plain.Link.IsMultipleActiveResultSets());
}

}  // namespace
}  // namespace jvo
