// Server address forms and the SQL Browser lookup against an in-process UDP
// responder that answers with what a test scripts: good answers, several
// instances, broken answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rtl/exception.h"
#include "zud/mssql_connector.h"
#include "zud/zud_login_info.h"

namespace jvo {
namespace {

TEST(MSConnector, ServerAddressForms) {
  struct Case {
    const char16_t* Text;
    int32_t Port;
    const char16_t* Host;
    int32_t PortAfter;
  };
  const Case cases[] = {
      {u"srv", 0, u"srv", 0},
      {u"srv,1450", 0, u"srv", 1450},
      {u"tcp:srv,1450", 0, u"srv", 1450},
      {u"TCP:srv.example.com, 1450", 7, u"srv.example.com", 1450},
      {u"my-host.local", 0, u"my-host.local", 0},
      // An IPv4 literal with a port connects to that port.
      {u"10.1.2.3,1450", 0, u"10.1.2.3", 1450},
      {u" 127.0.0.1 , 2000 ", 0, u"127.0.0.1", 2000},
      {u"tcp:10.1.2.3,1450", 0, u"10.1.2.3", 1450},
      {u"10.1.2.3", 5, u"10.1.2.3", 5},
      // Texts that start with a digit, "(" or ".": the host is what comes
      // before the comma (a host name may start with a digit).
      {u"10.1.2.300,1450", 0, u"10.1.2.300", 1450},
      {u"1x.a.com,1450", 0, u"1x.a.com", 1450},
      {u"1x.a.com", 3, u"1x.a.com", 3},
      {u"(local)", 0, u"(local)", 0},
      {u"(local),1450", 0, u"(local)", 1450},
      {u"., 1450", 0, u".", 1450},
      {u".", 0, u".", 0},
      // An empty host (the transport's localhost) with a port.
      {u"tcp:,1450", 0, u"", 1450},
      {u"tcp:", 7, u"", 7},
      // A port that is not a number leaves the port as it was.
      {u"srv,abc", 9, u"srv", 9},
      // An IPv6 address, bare or in brackets, is the host without them.
      {u"::1,1450", 0, u"::1", 1450},
      {u"::1", 7, u"::1", 7},
      {u"[::1],1450", 0, u"::1", 1450},
      {u" [ ::1 ] , 1450 ", 0, u"::1", 1450},
      {u"[::1]", 7, u"::1", 7},
      {u"tcp:[fe80::1],1450", 0, u"fe80::1", 1450},
      {u"TCP:2001:db8::5,1450", 0, u"2001:db8::5", 1450},
      {u"fe80::1", 0, u"fe80::1", 0},
      {u" tcp : [::1] , 1450", 0, u"::1", 1450},
      {u"::ffff:10.1.2.3,1450", 0, u"::ffff:10.1.2.3", 1450},
      // Colons in no IPv6 address: the other forms read them.
      {u" tcp : , 1450", 0, u"", 1450},
      {u"tcp:srv,1450", 0, u"srv", 1450},
  };
  for (const Case& c : cases) {
    String host = c.Text;
    int32_t port = c.Port;
    ParseServerAddress(host, port);
    EXPECT_EQ(host, c.Host) << StringToUtf8(c.Text);
    EXPECT_EQ(port, c.PortAfter) << StringToUtf8(c.Text);
  }
  for (const char16_t* bad : {u"srv,70000", u"10.1.2.3,0", u"10.1.2.3,99999999999999", u"(local),70000", u"[::1",
                              u"[::1]:1450", u"[::1]x", u"[::1],70000", u"::1,0"}) {
    String host = bad;
    int32_t port = 0;
    EXPECT_THROW(ParseServerAddress(host, port), Exception) << StringToUtf8(bad);
  }
}

TEST(MSConnector, InstancePort) {
  struct Case {
    const char16_t* Text;
    const char16_t* Instance;
    int32_t Port;
  };
  const Case cases[] = {
      {u"inst,1500", u"inst", 1500}, {u"inst", u"inst", 77}, {u"inst,x", u"inst", 0}, {u"inst,70000", u"inst", 0}};
  for (const Case& c : cases) {
    String inst = c.Text;
    int32_t port = 77;
    ParseInstancePort(inst, port);
    EXPECT_EQ(inst, c.Instance);
    EXPECT_EQ(port, c.Port) << StringToUtf8(c.Text);
  }
}

std::string Answer(const std::string& records) {
  std::string a;
  a.push_back('\x05');
  a.push_back(static_cast<char>(records.size() & 0xFF));
  a.push_back(static_cast<char>(records.size() >> 8));
  return a + records;
}

std::string Record(const std::string& inst, const std::string& port) {
  return "ServerName;H;InstanceName;" + inst + ";IsClustered;No;Version;16.0.1000.0;tcp;" + port + ";;";
}

int32_t Parse(const std::string& a, const String& inst, bool* has = nullptr) {
  bool h = false;
  const int32_t r = ParseBrowserAnswer(reinterpret_cast<const uint8_t*>(a.data()), int32_t(a.size()), inst, h);
  if (has != nullptr) *has = h;
  return r;
}

TEST(MSConnector, BrowserAnswers) {
  const std::string two = Answer(Record("MSSQLSERVER", "1433") + Record("SQLEXPRESS", "50123"));
  EXPECT_EQ(Parse(two, u"sqlexpress"), 50123);
  EXPECT_EQ(Parse(two, u"MSSQLSERVER"), 1433);
  bool has = false;
  EXPECT_EQ(Parse(two, u"OTHER", &has), 0);
  EXPECT_TRUE(has);
  EXPECT_EQ(Parse(Answer("nothing here"), u"X", &has), 0);
  EXPECT_FALSE(has);
  // The instance text is compared whole: "inst,1433" names no record.
  EXPECT_EQ(Parse(Answer(Record("inst", "1500")), u"inst,1433"), 0);
  // A record without TCP, or too short, is passed over.
  EXPECT_EQ(Parse(Answer("ServerName;H;InstanceName;A;IsClustered;No;Version;1;np;\\\\pipe;;" + Record("A", "7")),
                  u"A"),
            7);
  EXPECT_EQ(Parse(Answer("ServerName;H;InstanceName;A;tcp"), u"A"), 0);
  // Broken answers are errors.
  for (const std::string& bad :
       {std::string(), std::string("\x05\x00", 2), Answer(Record("A", "0")), Answer(Record("A", "65536")),
        Answer(Record("A", "x1")), Answer(Record("A", ""))})
    EXPECT_THROW(Parse(bad, u"A"), Exception) << bad;
}

// TResponder: a UDP socket on 127.0.0.1 answering each request with the
// next scripted datagram (an empty one: no answer).
class TResponder {
 public:
  explicit TResponder(std::vector<std::string> answers) : FAnswers(std::move(answers)) {
    FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TResponder() {
    FStop = true;
    FThread.join();
    close(FFd);
  }
  int Port() const { return FPort; }
  int Requests() const { return FRequests; }

 private:
  void Run() {
    size_t next = 0;
    while (!FStop) {
      pollfd p{FFd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[64];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(FFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 1 || buf[0] != 3) continue;
      ++FRequests;
      if (next < FAnswers.size() && !FAnswers[next].empty())
        sendto(FFd, FAnswers[next].data(), FAnswers[next].size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      ++next;
    }
  }
  std::vector<std::string> FAnswers;
  int FFd = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FRequests{0};
  std::thread FThread;
};

TEST(MSConnector, BrowserLookupOverUdp) {
  {
    // An answer without records is asked again; the first with records
    // decides.
    TResponder r({Answer("no records"), Answer(Record("MSSQLSERVER", "1433") + Record("INST", "4000"))});
    EXPECT_EQ(FindServerInstancePort(u"127.0.0.1", u"inst", ivIPv4, r.Port()), 4000);
    EXPECT_EQ(r.Requests(), 2);
  }
  {
    TResponder r({Answer(Record("INST", "4000"))});
    EXPECT_EQ(FindServerInstancePort(u"127.0.0.1", u"OTHER", ivIPv4, r.Port()), 0);
    EXPECT_EQ(r.Requests(), 1);
  }
  {
    // No instance: the default one.
    TResponder r({Answer(Record("MSSQLSERVER", "1999"))});
    EXPECT_EQ(FindServerInstancePort(u"127.0.0.1", u"", ivIPv4, r.Port()), 1999);
  }
  {
    // Silence: port 0 after the one-second wait, and the default port.
    TResponder r({});
    EXPECT_EQ(FindServerInstancePort(u"127.0.0.1", u"INST", ivIPv4, r.Port()), 0);
    const TServerAddress a = ResolveServerAddress(u"127.0.0.1", 0, u"INST", ivIPv4, r.Port());
    EXPECT_EQ(a.Port, 1433);
    EXPECT_EQ(a.HostName, u"127.0.0.1");
    EXPECT_EQ(a.InstanceName, u"INST");
  }
  {
    TResponder r({std::string("\x05\x01", 2)});
    EXPECT_THROW(FindServerInstancePort(u"127.0.0.1", u"INST", ivIPv4, r.Port()), Exception);
  }
  {
    TResponder r({Answer(Record("INST", "123456"))});
    EXPECT_THROW(FindServerInstancePort(u"127.0.0.1", u"INST", ivIPv4, r.Port()), Exception);
  }
}

TEST(MSConnector, ResolveServerAddress) {
  TResponder r({Answer(Record("INST", "4000")), Answer(Record("INST", "4000")), Answer(Record("INST", "4000"))});
  struct Case {
    const char16_t* Host;
    int32_t Port;
    const char16_t* Instance;
    const char16_t* HostAfter;
    int32_t PortAfter;
    const char16_t* InstanceAfter;
  };
  const Case cases[] = {
      {u"(LOCAL)", 0, u"", u"localhost", 1433, u""},
      {u".", 0, u"", u"localhost", 1433, u""},
      {u"(local),1450", 0, u"", u"localhost", 1450, u""},
      // The empty host the transport connects to localhost is named so.
      {u"", 0, u"", u"localhost", 1433, u""},
      {u"tcp:", 0, u"", u"localhost", 1433, u""},
      {u"tcp:,1450", 0, u"", u"localhost", 1450, u""},
      {u"tcp:srv,1450", 0, u"", u"srv", 1450, u""},
      // An instance with its own port asks no Browser.
      {u"127.0.0.1", 0, u"inst,1500", u"127.0.0.1", 1500, u"inst"},
      // A port set by the caller: no lookup.
      {u"127.0.0.1", 1500, u"INST", u"127.0.0.1", 1500, u"INST"},
      // Lookups (two requests in the script).
      {u"127.0.0.1", 0, u"INST", u"127.0.0.1", 4000, u"INST"},
      {u"127.0.0.1", 1433, u"inst", u"127.0.0.1", 4000, u"inst"},
      // An empty host asks the SQL Browser of localhost, where it connects.
      {u"", 0, u"INST", u"localhost", 4000, u"INST"},
  };
  for (const Case& c : cases) {
    const TServerAddress a = ResolveServerAddress(c.Host, c.Port, c.Instance, ivIPv4, r.Port());
    EXPECT_EQ(a.HostName, c.HostAfter) << StringToUtf8(c.Host);
    EXPECT_EQ(a.Port, c.PortAfter) << StringToUtf8(c.Host) << " " << StringToUtf8(c.Instance);
    EXPECT_EQ(a.InstanceName, c.InstanceAfter);
    EXPECT_EQ(a.IPVersion, ivIPv4);
  }
  EXPECT_EQ(r.Requests(), 3);
  // An IPv6 address is reached over IPv6 unless IPBoth was asked for; a
  // name or an IPv4 address keeps the version asked for.
  const struct {
    const char16_t* Host;
    TIPVersion Asked, Used;
  } versions[] = {{u"::1,1450", ivIPv4, ivIPv6},      {u"[::1]", ivIPv4, ivIPv6},   {u"[::1]", ivIPv6, ivIPv6},
                  {u"::1", ivIPBoth, ivIPBoth},        {u"127.0.0.1", ivIPv6, ivIPv6}, {u"srv,1450", ivIPv4, ivIPv4},
                  {u"tcp:[fe80::1],1450", ivIPv4, ivIPv6}};
  for (const auto& v : versions) {
    const TServerAddress a = ResolveServerAddress(v.Host, 0, u"", v.Asked, r.Port());
    EXPECT_EQ(a.IPVersion, v.Used) << StringToUtf8(v.Host);
  }
}

}  // namespace
}  // namespace jvo


namespace jvo {
namespace {

TEST(MSConnector, LoginInfoWipesItsPassword) {
  TTDSLoginInfo info;
  info.Password = u"secret-password";
  const char16_t* storage = info.Password.data();
  const size_t n = info.Password.size();
  info.WipePassword();
  EXPECT_TRUE(info.Password.empty());
  // The same buffer (no reallocation on clear) holds no trace of it.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(storage[i], 0) << i;
}

}  // namespace
}  // namespace jvo
