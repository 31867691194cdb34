#include "login_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/cr_error.h"
#include "zud/zud_packet_writer.h"

namespace jvo::test {

TLoopbackServer::TLoopbackServer(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv{"/usr/bin/python3", "-m", "testserver", "--encryption", "not_supported"};
  argv.insert(argv.end(), args.begin(), args.end());
  FPid = fork();
  if (FPid == 0) {
    dup2(fds[1], 1);
    setenv("PYTHONPATH", JVO_SOURCE_DIR, 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  close(fds[1]);
  FOut = fds[0];
  std::string line;
  char c;
  pollfd p{FOut, POLLIN, 0};
  while (poll(&p, 1, 20000) > 0 && read(FOut, &c, 1) == 1 && c != '\n') line += c;
  if (line.rfind("port=", 0) == 0) FPort = std::atoi(line.c_str() + 5);
  FBanner = line;
}

TLoopbackServer::~TLoopbackServer() {
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    int st;
    waitpid(FPid, &st, 0);
  }
  if (FOut >= 0) close(FOut);
}

namespace {

void RaiseLinkError(int32_t code, const String& msg, TObject*) { throw ECRError(code, msg); }

// ReadMessage: the payload of one whole server message.
std::string ReadMessage(TTDSCommandContext& c) {
  std::string out;
  bool last = false;
  while (!last) {
    int32_t len = 0;
    c.ReadPacketHeader(len, last);
    std::string part(size_t(len), '\0');
    if (len > 0) c.ReadPacketData(reinterpret_cast<uint8_t*>(part.data()), len, last);
    out += part;
  }
  return out;
}

void Put16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
std::string Utf16(const std::string& ascii) {
  std::string s;
  for (char ch : ascii) {
    s += ch;
    s += '\0';
  }
  return s;
}

}  // namespace

TLoginSession::TLoginSession(int port, uint32_t tdsVersion, const std::string& user, const std::string& password) {
  Link = std::make_unique<TTDSConnection>();
  Link->CreateTransport(u"127.0.0.1", port, ivIPv4);
  Link->SetReceiveTimeout(10);
  static auto handler = &RaiseLinkError;
  Link->Connect(false, TTDSLinkErrorEvent::FromCallable(&handler));
  Link->SetTdsVersion(tdsVersion);
  Context = std::make_unique<TTDSCommandContext>(Link.get());
  TTDSPacketWriter* w = Context->GetWriter();

  // PRELOGIN: VERSION, ENCRYPTION (not supported), TERMINATOR.
  w->ResetPositions();
  w->Reserve(8);
  const uint8_t prelogin[] = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF,
                              0x10, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x02};
  w->WriteBytes(prelogin, sizeof prelogin);
  Context->GetReader()->Clear();
  Context->SendPacket(TDS_PACKET_PRELOGIN, 0);
  ReadMessage(*Context);

  // LOGIN7: the fixed part, the offset table, then the variable data.
  const std::string host = Utf16("peer-test"), usr = Utf16(user), app = Utf16("zud peer test"),
                    srv = Utf16("127.0.0.1"), lib = Utf16("zud"), db = Utf16("master");
  std::string pwd = Utf16(password);
  for (char& ch : pwd) {
    const uint8_t b = uint8_t(ch);
    ch = char(uint8_t(((b << 4) | (b >> 4)) & 0xFF) ^ 0xA5);
  }
  constexpr uint16_t kFixed = 94;
  std::string var, table;
  auto field = [&](const std::string& data) {
    Put16(table, uint16_t(kFixed + var.size()));
    Put16(table, uint16_t(data.size() / 2));
    var += data;
  };
  field(host);
  field(usr);
  field(pwd);
  field(app);
  field(srv);
  field("");  // extension
  field(lib);
  field("");  // language
  field(db);
  table += std::string(6, '\0');  // client id
  field("");                      // SSPI
  field("");                      // attach file
  field("");                      // change password
  Put32(table, 0);                // long SSPI
  std::string msg;
  Put32(msg, uint32_t(kFixed + var.size()));
  Put32(msg, tdsVersion);
  Put32(msg, 4096);
  Put32(msg, 0x07000000);
  Put32(msg, uint32_t(getpid()));
  Put32(msg, 0);
  msg += char(0xE0);  // USE DB, INIT DB FATAL, SET LANG ON
  msg += char(0x03);  // INIT LANG FATAL, ODBC
  msg += char(0x00);
  msg += char(0x00);
  Put32(msg, 0);
  Put32(msg, 0x0409);
  msg += table;
  msg += var;
  for (char& ch : pwd) ch = 0;
  w->ResetPositions();
  w->Reserve(8);
  w->WriteBytes(msg.data(), int64_t(msg.size()));
  for (char& ch : msg) ch = 0;
  Context->GetReader()->Clear();
  Context->SendPacket(TDS_PACKET_LOGIN7, 0);
  Context->ProcessUntilComplete();
  if (!Link->LoginAcknowledged) throw ECRError(0, u"login refused");
  Link->SetLoginComplete(true);
}

TLoginSession::~TLoginSession() {
  Context.reset();
  Link.reset();
}

void TLoginSession::Batch(const String& sql) {
  TTDSPacketWriter* w = Context->GetWriter();
  w->ResetPositions();
  w->Reserve(8);
  if (Link->GetTdsVersion() >= 0x72000000) {
    // ALL_HEADERS: the transaction descriptor header (no transaction).
    const uint8_t headers[] = {0x16, 0, 0, 0, 0x12, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    w->WriteBytes(headers, sizeof headers);
  }
  w->WriteWideChars(sql);
  Context->SendPacket(TDS_PACKET_SQL_BATCH, 0);
  Context->BeginResponse();
}

}  // namespace jvo::test
