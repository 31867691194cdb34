// The packet layer against independent peers: tshark (Wireshark's TDS
// dissector) decodes the request packets the writer and WriteTdsPackets
// produce, and the loopback test server (testserver/, Python) answers a
// PRELOGIN request with each of its faults, over TCP, with and without the
// receive thread. A missing peer fails the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/cr_error.h"
#include "login_fixture.h"
#include "zud/zud_fixture.h"
#include "zud/zud_packet_reader.h"
#include "zud/zud_receive_controller.h"
#include "support/process.h"
#include "support/peers.h"

namespace jvo {
namespace {

using test::TLinkFixture;
using test::TPeerServer;
using test::TPcap;

// RunCapture: a shell command's standard output (and its exit status).
// ---- tshark ----------------------------------------------------------------

void AllHeaders(TTDSPacketWriter& w) {
  w.WriteLongWord(22);  // total length
  w.WriteLongWord(18);  // this header
  w.WriteWord(2);       // transaction descriptor
  w.WriteInt64(0);
  w.WriteLongWord(1);  // outstanding requests
}

TEST(TsharkPeer, DecodesTheRequestPacketsWithoutMalformedWarnings) {
  ASSERT_TRUE(test::CommandSucceeds("tshark --version")) << "tshark is missing (scripts/apt/zud.txt)";
  TLinkFixture f;
  f.Link->SetPacketSize(512);
  TTDS7PacketWriter w;
  struct Msg {
    uint8_t type;
    std::function<void()> build;
  } msgs[] = {
      {TDS_PACKET_PRELOGIN,
       [&] {
         // VERSION, ENCRYPTION, terminator; offsets big-endian from the payload start.
         const uint8_t table[] = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF};
         w.WriteBytes(table, sizeof table);
         const uint8_t data[] = {0x10, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x02};
         w.WriteBytes(data, sizeof data);
       }},
      {TDS_PACKET_SQL_BATCH,
       [&] {
         AllHeaders(w);
         w.WriteWideChars(u"SELECT 1");
       }},
      {TDS_PACKET_SQL_BATCH,
       [&] {  // several packets
         AllHeaders(w);
         w.WriteWideChars(u"SELECT '" + String(1500, u'x') + u"'");
       }},
      {TDS_PACKET_RPC,
       [&] {
         AllHeaders(w);
         w.WriteWord(0xFFFF);  // procedure id follows
         w.WriteWord(10);      // sp_executesql
         w.WriteWord(0);       // option flags
         w.WriteBVarWideString(u"");
         w.WriteByte(0);     // status
         w.WriteByte(0xE7);  // NVARCHAR
         w.WriteWord(8000);
         const uint8_t collation[] = {0x09, 0x04, 0xD0, 0x00, 0x34};
         w.WriteBytes(collation, 5);
         w.WriteUSVarWideString(u"SELECT 2");
       }},
      {TDS_PACKET_ATTENTION, [] {}},
  };
  std::vector<std::tuple<int, int, int, int>> expected;  // type, status, length, id
  size_t written = 0;
  for (const Msg& m : msgs) {
    w.ResetPositions();
    w.Reserve(8);
    m.build();
    WriteTdsPackets(f.Link.get(), m.type, 0, &w);
    const std::string wire = f.Vio->Written();
    for (size_t pos = written; pos < wire.size();) {
      const int length = (uint8_t(wire[pos + 2]) << 8) | uint8_t(wire[pos + 3]);
      expected.emplace_back(uint8_t(wire[pos]), uint8_t(wire[pos + 1]), length, uint8_t(wire[pos + 6]));
      pos += size_t(length);
    }
    written = wire.size();
  }
  ASSERT_GT(expected.size(), 6u);
  // One TCP segment per packet.
  TPcap pcap;
  const std::string wire = f.Vio->Written();
  for (size_t pos = 0; pos < wire.size();) {
    const size_t length = size_t((uint8_t(wire[pos + 2]) << 8) | uint8_t(wire[pos + 3]));
    pcap.Data(wire.substr(pos, length));
    pos += length;
  }
  const std::string dir = std::filesystem::temp_directory_path() / ("jvo-zud-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/requests.pcap";
  {
    std::ofstream out(file, std::ios::binary);
    out << pcap.Bytes();
  }
  int status = 0;
  const std::string fields = test::RunCommand("tshark -n -r " + file +
                                            " -d tcp.port==1433,tds -o \"tds.protocol_type:TDS 7.4\" -Y tds -T fields -e tds.type -e tds.status"
                                            " -e tds.length -e tds.packet_number -E separator=, 2>&1",
                                        &status);
  EXPECT_EQ(status, 0) << fields;
  std::vector<std::tuple<int, int, int, int>> decoded;
  std::istringstream lines(fields);
  std::string line;
  while (std::getline(lines, line)) {
    int t, s, l, id;
    if (std::sscanf(line.c_str(), "%i,%i,%i,%i", &t, &s, &l, &id) == 4) decoded.emplace_back(t, s, l, id);
  }
  EXPECT_EQ(decoded, expected) << fields;
  const std::string verbose =
      test::RunCommand("tshark -n -r " + file + " -d tcp.port==1433,tds -o \"tds.protocol_type:TDS 7.4\" -V 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;
  // The texts come out whole: the one-packet batch, the batch reassembled
  // from its packets, and the RPC parameter.
  EXPECT_NE(verbose.find("sp_executesql"), std::string::npos);
  const std::string queries = test::RunCommand("tshark -n -r " + file +
                                             " -d tcp.port==1433,tds -o \"tds.protocol_type:TDS 7.4\""
                                             " -Y tds.query -T fields -e tds.query 2>/dev/null",
                                         &status);
  EXPECT_EQ(queries, "SELECT 1\nSELECT '" + std::string(1500, 'x') + "'\n");
  std::filesystem::remove_all(dir);
}

// ---- the test server -------------------------------------------------------

struct TServerLink {
  explicit TServerLink(int port) {
    Link = std::make_unique<TTDSConnection>();
    Link->CreateTransport(u"127.0.0.1", port, ivIPv4);
    Link->SetReceiveTimeout(2);
    Link->Connect(false, test::RaiseLinkErrors());
    Context = std::make_unique<TTDSCommandContext>(Link.get());
  }
  ~TServerLink() {
    Context.reset();
    Link.reset();
  }
  // SendPrelogin: VERSION, ENCRYPTION (not supported), INSTOPT, THREADID,
  // MARS.
  void SendPrelogin() {
    TTDSPacketWriter* w = Context->GetWriter();
    w->ResetPositions();
    w->Reserve(8);
    const uint8_t table[] = {0x00, 0x00, 0x1A, 0x00, 0x06, 0x01, 0x00, 0x20, 0x00, 0x01, 0x02, 0x00, 0x21,
                             0x00, 0x01, 0x03, 0x00, 0x22, 0x00, 0x04, 0x04, 0x00, 0x26, 0x00, 0x01, 0xFF};
    w->WriteBytes(table, sizeof table);
    const uint8_t data[] = {0x10, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    w->WriteBytes(data, sizeof data);
    Context->GetReader()->Clear();
    Context->SendPacket(TDS_PACKET_PRELOGIN, 0);
  }
  // ReadAnswer: n bytes of the answer; with the thread, the first byte is
  // read on the caller's thread and the rest ahead by the receive thread.
  std::string ReadAnswer(size_t n, bool thread) {
    TTDSPacketReader* r = Context->GetReader();
    std::string s(n, '\0');
    if (n == 0) return s;
    r->ReadBytes(s.data(), 1);
    if (thread && !Context->GetResponseComplete()) Link->GetReceiveController()->StartReceive(r);
    r->ReadBytes(s.data() + 1, int64_t(n - 1));
    return s;
  }

  std::unique_ptr<TTDSConnection> Link;
  std::unique_ptr<TTDSCommandContext> Context;
};

using test::Message;

TEST(TestServerPeer, FaultsEndInTheSameBytesOrInClearErrors) {
  ASSERT_TRUE(test::CommandSucceeds("/usr/bin/python3 --version")) << "python3 is missing (scripts/apt/testserver.txt)";
  std::string answer;
  {
    TPeerServer srv;
    ASSERT_GT(srv.Port(), 0) << "the test server did not start";
    TServerLink c(srv.Port());
    c.SendPrelogin();
    c.Context->GetReader()->ReceiveAll();
    const int64_t n = c.Context->GetReader()->GetReceivedSize();
    ASSERT_GT(n, 20);
    answer = c.ReadAnswer(size_t(n), false);
    EXPECT_EQ(uint8_t(answer.back()), 0x00);  // MARS off ends the data
    EXPECT_EQ(c.Context->LastReceivedType.load(), TDS_PACKET_REPLY);
  }
  struct Case {
    const char* fault;
    bool thread;
    const char* error;  // nullptr: the same bytes as without the fault
  } cases[] = {
      {"kind=tiny,size=1,prelogin=1", false, nullptr},
      {"kind=tiny,size=1,prelogin=1", true, nullptr},
      {"kind=tiny,size=3,prelogin=1,delay=0.01", true, nullptr},
      {"kind=split,offsets=1+3+9+20,delay=0.03,prelogin=1", false, nullptr},
      {"kind=pause,delay=0.2,prelogin=1", false, nullptr},
      {"kind=close,at=0,prelogin=1", false, "Connection has been gracefully closed by server"},
      {"kind=close,at=12,prelogin=1", false, "Connection has been gracefully closed by server"},
      {"kind=truncate,at=10,prelogin=1", false, "Read past the end of the server response"},
      {"kind=lie,delta=40000,prelogin=1", false, "Packet size exceeds max packet length"},
      {"kind=lie,delta=-4,prelogin=1", false, "Read past the end of the server response"},
      // The length promises 100 bytes that never come: the receive timeout
      // (2 s) ends the wait.
      {"kind=lie,delta=100,prelogin=1", false, "timeout"},
  };
  const int baseline = test::BaselineThreads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TPeerServer srv({"--fault", c.fault});
    ASSERT_GT(srv.Port(), 0) << "the test server did not start";
    const auto start = std::chrono::steady_clock::now();
    {
      TServerLink link(srv.Port());
      link.SendPrelogin();
      std::string got;
      const std::string msg = Message([&] { got = link.ReadAnswer(answer.size(), c.thread); });
      if (c.error == nullptr) {
        EXPECT_EQ(msg, "no error");
        EXPECT_EQ(got, answer);
        EXPECT_TRUE(link.Context->GetResponseComplete());
      } else if (std::string(c.error) == "timeout") {
        EXPECT_NE(msg, "no error");
        EXPECT_TRUE(link.Link->GetResponseReceived());
      } else {
        EXPECT_EQ(msg, c.error);
      }
      // Nothing waits after a failure.
      if (c.error != nullptr) {
        EXPECT_TRUE(link.Link->IsConnectionFree());
        EXPECT_NE(Message([&] { link.Context->GetReader()->ReadByte(); }), "no error");
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 60.0);  // a hang guard with room for a busy machine
    EXPECT_EQ(test::WaitForThreads(baseline), baseline);  // no receive thread left behind
  }
}

}  // namespace
}  // namespace jvo
