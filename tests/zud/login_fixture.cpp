#include "login_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/cr_error.h"
#include "zud/mssql_errors.h"
#include "zud/zud7_login.h"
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
void RaiseServerErrors(const std::vector<TTDSServerMessage>& m, TObject*, TTDSCommandContext*) {
  throw MakeServerError(m);
}

}  // namespace

TLoginSession::TLoginSession(int port, uint32_t tdsVersion, const std::string& user, const std::string& password) {
  auto link = std::make_unique<TTDS7Connection>();
  link->CreateTransport(u"127.0.0.1", port, ivIPv4);
  link->SetReceiveTimeout(10);
  link->SetTdsVersion(tdsVersion);
  link->ClientInterfaceName = u"zud";
  TTDSLoginInfo info;
  info.UserName = Utf8ToString(user);
  info.Password = Utf8ToString(password);
  info.AppName = u"zud peer test";
  info.HostName = u"127.0.0.1";
  info.Database = u"master";
  static auto linkError = &RaiseLinkError;
  static auto serverErrors = &RaiseServerErrors;
  link->Login(info, false, TTDSLinkErrorEvent::FromCallable(&linkError),
              TTDSServerMessagesEvent::FromCallable(&serverErrors), TTDSInfoMessageEvent());
  Link = std::move(link);
  Context = std::make_unique<TTDSCommandContext>(Link.get());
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
