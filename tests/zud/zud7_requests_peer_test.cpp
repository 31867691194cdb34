// The ZUD 7 login and requests against independent peers: the loopback test
// server (testserver/, Python) answers the driver's own PRELOGIN, LOGIN7,
// SQL batches, sp_executesql, RPCs by name and by procedure id, and
// transaction manager requests in protocol 7.1 and 7.4; tshark (Wireshark's
// TDS dissector) then decodes every byte the driver sent, with no malformed
// or expert warnings. A missing peer fails the test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/cr_error.h"
#include "login_fixture.h"
#include "support/scratch.h"
#include "transport/cr_vio_tcp.h"
#include "zud/collations.h"
#include "zud/mssql_errors.h"
#include "zud/zud7_login.h"
#include "zud/zud_fixture.h"
#include "support/process.h"
#include "support/peers.h"

namespace jvo {
namespace {

// TRecordingVio: a TCP transport that keeps every byte written.
class TRecordingVio : public TCRVio {
 public:
  // The port comes from the test server started for the run, and the transport is held to IPv4
  // loopback.
  explicit TRecordingVio(int Port) : FInner(u"127.0.0.1", Port, ivIPv4) {}
  void Connect() override { FInner.Connect(); }
  void Close() override { FInner.Close(); }
  bool GetConnected() override { return FInner.GetConnected(); }
  int32_t GetTimeout() override { return FInner.GetTimeout(); }
  void SetTimeout(int32_t v) override { FInner.SetTimeout(v); }
  int32_t GetReceiveTimeout() override { return FInner.GetReceiveTimeout(); }
  void SetReceiveTimeout(int32_t v) override { FInner.SetReceiveTimeout(v); }
  bool WaitForData(int32_t ms) override { return FInner.WaitForData(ms); }
  int32_t ReadNoWait(uint8_t* b, int32_t o, int32_t n) override { return FInner.ReadNoWait(b, o, n); }
  int32_t WriteNoWait(const uint8_t* b, int32_t o, int32_t n) override {
    const int32_t w = FInner.WriteNoWait(b, o, n);
    // Records what the socket took, not what was offered: if 60 of 100 bytes go out, 60 are kept,
    // and the other 40 are added when the caller writes them again. Recording n bytes would put
    // duplicates into the capture.
    if (w > 0) Written.push_back(std::string(reinterpret_cast<const char*>(b + o), size_t(w)));
    return w;
  }
  int32_t Read(uint8_t* b, int32_t o, int32_t n) override { return FInner.Read(b, o, n); }
  int32_t Write(const uint8_t* b, int32_t o, int32_t n) override {
    const int32_t w = FInner.Write(b, o, n);
    if (w > 0) Written.push_back(std::string(reinterpret_cast<const char*>(b + o), size_t(w)));
    return w;
  }
  // One entry per successful write, in order and from PRELOGIN on, so the capture built from it
  // holds the login as well as the requests.
  std::vector<std::string> Written;

 private:
  TCRVioTcp FInner;
};

// TIntParams: int parameters P1.. with the given values.
class TIntParams : public TTDS7ParamWriter {
 public:
  explicit TIntParams(std::vector<int32_t> Values) : FValues(std::move(Values)) {}
  int32_t ParamCount() override { return int32_t(FValues.size()); }
  std::vector<String> ParamNames() override {
    std::vector<String> names;
    // Names count from 1 while the values count from 0, so FValues[0] belongs to P1.
    for (size_t i = 0; i < FValues.size(); ++i) names.push_back(u"P" + IntToStr(int64_t(i + 1)));
    return names;
  }
  // Writes the declaration text as an NVARCHAR parameter of its own. Two values give "@P1 int,@P2
  // int", 15 characters, so both length words hold 30, because they count bytes.
  void WriteParamDeclarations(TTDS7CommandContext& C, const std::vector<String>& Names) override {
    String text;
    for (const String& n : Names) text += (text.empty() ? u"@" : u",@") + n + u" int";
    TTDSPacketWriter* w = C.GetWriter();
    // The two zeros are an empty parameter name and a status without flags, meaning passed by
    // value.
    w->WriteByte(0);
    w->WriteByte(0);
    w->WriteByte(0xE7);  // NVARCHAR
    w->WriteWord(uint16_t(text.size() * 2));
    w->WriteBytes(ClientCollation().Bytes.data(), 5);
    w->WriteWord(uint16_t(text.size() * 2));
    w->WriteWideChars(text);
    // The declaration stands ahead of the user's values as a parameter, so it is added to the
    // context's count of leading ones.
    ++C.LeadingParamCount;
  }
  // Writes the values from First up to First + Count, so the range must lie within FValues.
  // Without Named the name is empty and its length byte is 0.
  void WriteUserParams(TTDS7CommandContext& C, const std::vector<String>& Names, int32_t First, int32_t Count,
                       bool Named) override {
    TTDSPacketWriter* w = C.GetWriter();
    for (int32_t i = First; i < First + Count; ++i) {
      const String name = Named ? u"@" + Names[size_t(i)] : String();
      w->WriteByte(uint8_t(name.size()));
      w->WriteWideChars(name);
      w->WriteByte(0);
      // 0x26 is the nullable integer type; the two bytes after it are its maximum size and the
      // size of this value, both 4.
      w->WriteByte(0x26);
      w->WriteByte(4);
      w->WriteByte(4);
      // The cast keeps the bit pattern, so negative values go out in two's complement.
      w->WriteLongWord(uint32_t(FValues[size_t(i)]));
    }
  }

 private:
  std::vector<int32_t> FValues;
};

// TSession: a driver link logged in to the test server, with a request
// context on it.
struct TSession {
  // The order matters: transport, timeout and version are set before LoginLink, as the login
  // already uses them, and the context is created on a link that is logged in.
  TSession(int Port, uint32_t Version) {
    auto vio = std::make_unique<TRecordingVio>(Port);
    Vio = vio.get();
    Link.SetTransport(std::move(vio));
    Link.SetTimeout(10);
    Link.SetTdsVersion(Version);
    Link.ClientInterfaceName = u"ODBC";
    test::TLinkLogin login;
    login.AppName = u"requests peer test";
    test::LoginLink(Link, login);
    Context = std::make_unique<TTDS7CommandContext>(&Link);
  }
  // Rows: the first column of every row of the response, as text.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    std::vector<TTDSColumnValue> row;
    // Takes the rows at hand first and processes further tokens only when there is none. The loop
    // ends when the response is complete and the reader has nothing unread, so it also drains a
    // response whose rows nobody needs.
    while (true) {
      if (Context->FetchRow(row)) {
        out.push_back(test::Show(OutputValueToVariant(Context->Columns[0], row[0], true), false));
        continue;
      }
      if (Context->GetResponseComplete() && !Context->GetReader()->HasUnreadData()) break;
      Context->ProcessTokens();
    }
    return out;
  }

  // Link is declared before Context, so it is destroyed after it; the context holds a pointer to
  // the link.
  TTDS7Connection Link;
  TRecordingVio* Vio;
  std::unique_ptr<TTDS7CommandContext> Context;
};

TEST(ZUD7RequestsPeer, RequestsAnsweredByTheServerAndDecodedByTshark) {
  ASSERT_TRUE(test::CommandSucceeds("/usr/bin/python3 --version")) << "python3 is missing (scripts/apt/testserver.txt)";
  ASSERT_TRUE(test::CommandSucceeds("tshark --version")) << "tshark is missing (scripts/apt/zud.txt)";
  for (const auto& [version, tds] : {std::pair<uint32_t, const char*>{0x71000001, "TDS 7.1"},
                                     std::pair<uint32_t, const char*>{0x74000004, "TDS 7.4"}}) {
    SCOPED_TRACE(tds);
    // Each version gets a new server, with p1 already created for the call by name below.
    test::TPeerServer srv({"--procedure", "CREATE PROCEDURE p1 AS SELECT 7 AS x"});
    ASSERT_GT(srv.Port(), 0);
    TSession s(srv.Port(), version);
    EXPECT_EQ(s.Link.GetTdsVersion(), version);
    TTDS7CommandContext& c = *s.Context;

    c.SQL = u"SELECT 1 AS one";
    c.SendSQLBatch();
    EXPECT_EQ(s.Rows(), std::vector<std::string>{"1"});

    // With a parameter writer set, the same SendSQLBatch goes out as an RPC to procedure id 10
    // (sp_executesql), as the tshark check of the ids further down shows. 42 + 5 gives the
    // expected 47.
    TIntParams params({42, 5});
    c.ParamWriter = &params;
    c.SQL = u"SELECT ? + ? AS v";
    c.SendSQLBatch();
    EXPECT_EQ(s.Rows(), std::vector<std::string>{"47"});
    // Cleared so that the call of p1 carries no parameters; the context has only a plain pointer
    // to the writer.
    c.ParamWriter = nullptr;

    c.SendRPC(u"p1");
    EXPECT_EQ(s.Rows(), std::vector<std::string>{"7"});

    TIntParams one({9});
    c.ParamWriter = &one;
    c.SQL = u"SELECT ? * 2 AS v";
    int32_t handle = 0;
    // Id 11 prepares the statement and fills handle, 12 executes it with the value 9, giving 18,
    // and 15 releases it.
    c.SendRPCByProcId(11, handle);
    EXPECT_GT(handle, 0);
    // Called for its draining: the response has to be read to its end before the next request can
    // use the connection.
    s.Rows();
    c.SendRPCByProcId(12, handle);
    EXPECT_EQ(s.Rows(), std::vector<std::string>{"18"});
    c.SendRPCByProcId(15, handle);
    s.Rows();
    c.ParamWriter = nullptr;

    // Transaction manager requests are tried from 7.2 on. The begin stores the server's descriptor
    // in the link, the batch then runs inside that transaction and sees a count of 1, and the
    // commit sets the descriptor back to 0.
    if (version >= 0x72090002) {
      TTDS7CommandContext tm;
      tm.SendTransactionRequest(&s.Link, trBegin, ilIsolated, u"tx");
      EXPECT_NE(s.Link.CurrentTransactionDescriptor(), 0u);
      c.SQL = u"SELECT @@TRANCOUNT";
      c.SendSQLBatch();
      EXPECT_EQ(s.Rows(), std::vector<std::string>{"1"});
      tm.SendTransactionRequest(&s.Link, trCommit, ilReadCommitted, String());
      EXPECT_EQ(s.Link.CurrentTransactionDescriptor(), 0u);
    }

    test::TScratchDir dir("zud7pcap");
    const std::string file = dir.Path("requests.pcap");
    test::TPcap pcap;
    for (const std::string& w : s.Vio->Written) pcap.Data(w);
    {
      // The inner block closes the stream, so the whole capture is on disk before tshark opens it.
      std::ofstream out(file, std::ios::binary);
      out << pcap.Bytes();
    }
    // Port 1433 is forced to the TDS dissector and the protocol version is given, so decoding does
    // not hang on what tshark would detect.
    const std::string tshark =
        "tshark -n -r " + file + " -d tcp.port==1433,tds -o \"tds.protocol_type:" + tds + "\" ";
    int status = 0;
    const std::string verbose = test::RunCommand(tshark + "-V 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;
    // Turns a list of names parted by blanks into -e options: "a b" becomes " -e a -e b". Columns
    // are parted by a comma and repeated values of one field by a plus. Error output is dropped,
    // since the results are compared exactly.
    auto fields = [&](const std::string& filter, const std::string& names) {
      std::string f;
      std::string::size_type a = 0;
      std::string list;
      while (a < names.size()) {
        const auto b = names.find(' ', a);
        list += " -e " + names.substr(a, b == std::string::npos ? std::string::npos : b - a);
        if (b == std::string::npos) break;
        a = b + 1;
      }
      return test::RunCommand(tshark + "-Y " + filter + " -T fields -E separator=, -E aggregator=+" + list + " 2>/dev/null",
                        &status);
    };
    // The option tokens are joined by plus signs, with 255 for the end of the table; token 4 is
    // MARS, which is left out below 7.2. The 0 after the comma is the encryption value sent.
    EXPECT_EQ(fields("tds.prelogin", "tds.prelogin.option.token tds.prelogin.option.encryption"),
              version >= 0x72090002 ? "0+1+2+3+4+255,0\n" : "0+1+2+3+255,0\n");
    EXPECT_EQ(fields("tds.login", "tds.login.username tds.login.appname tds.login.servname tds.7login.databasename"),
              "");  // the 4.2/5.0 login fields are not ours
    EXPECT_NE(verbose.find("Database name: master"), std::string::npos);
    EXPECT_NE(verbose.find("Username: sa"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("Library name: ODBC"), std::string::npos);
    EXPECT_NE(verbose.find("App name: requests peer test"), std::string::npos);
    // tshark undoes the password's obfuscation: the bytes were right.
    EXPECT_NE(verbose.find("Password: Loopback#1"), std::string::npos);
    // The query with parameters is missing here because it travelled as an RPC.
    EXPECT_EQ(fields("tds.query", "tds.query"),
              version >= 0x72090002 ? "SELECT 1 AS one\nSELECT @@TRANCOUNT\n" : "SELECT 1 AS one\n");
    // One line per RPC, in the order sent: a call by id leaves the name column empty, and the call
    // of p1 leaves the id column empty.
    EXPECT_EQ(fields("tds.rpc", "tds.rpc.proc_id tds.rpc.name"), "10,\n,p1\n11,\n12,\n15,\n");
    if (version >= 0x72090002) {
      const std::string tm = fields("tds.transmgr", "tds.all_headers.header.trans_descr");
      EXPECT_EQ(std::count(tm.begin(), tm.end(), '\n'), 2) << tm;
      EXPECT_EQ(tm.substr(0, 2), "0\n") << tm;  // begin: outside any transaction
    }
  }
}

}  // namespace
}  // namespace jvo
