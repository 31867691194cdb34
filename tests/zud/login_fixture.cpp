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

namespace {

void RaiseLinkError(int32_t code, const String& msg, TObject*) { throw ECRError(code, msg); }
void RaiseServerErrors(const std::vector<TTDSServerMessage>& m, TObject*, TTDSCommandContext*) {
  throw MakeServerError(m);
}

}  // namespace

void LoginLink(TTDS7Connection& Link, const TLinkLogin& Login) {
  TTDSLoginInfo info;
  info.UserName = Login.UserName;
  info.Password = Login.Password;
  info.AppName = Login.AppName;
  info.HostName = u"127.0.0.1";
  info.Database = u"master";
  info.TrustServerCertificate = Login.TrustServerCertificate;
  info.MultipleActiveResultSets = Login.Mars;
  // FromCallable gets the address of this pointer, so it is static to stay valid after the
  // function returns.
  static auto serverErrors = &RaiseServerErrors;
  Link.Login(info, Login.Encrypt, RaiseLinkErrors(), TTDSServerMessagesEvent::FromCallable(&serverErrors),
             TTDSInfoMessageEvent());
}

TTDSLinkErrorEvent RaiseLinkErrors() {
  static auto linkError = &RaiseLinkError;
  return TTDSLinkErrorEvent::FromCallable(&linkError);
}

TLoginSession::TLoginSession(int port, uint32_t tdsVersion, const std::string& user, const std::string& password) {
  auto link = std::make_unique<TTDS7Connection>();
  link->CreateTransport(u"127.0.0.1", port, ivIPv4);
  link->SetReceiveTimeout(10);
  link->SetTdsVersion(tdsVersion);
  link->ClientInterfaceName = u"zud";
  TLinkLogin login;
  login.UserName = Utf8ToString(user);
  login.Password = Utf8ToString(password);
  LoginLink(*link, login);
  Link = std::move(link);
  Context = std::make_unique<TTDSCommandContext>(Link.get());
}

TLoginSession::~TLoginSession() {
  // The context was built on the raw link pointer, so it goes first.
  Context.reset();
  Link.reset();
}

void TLoginSession::Batch(const String& sql) {
  TTDSPacketWriter* w = Context->GetWriter();
  w->ResetPositions();
  // Leaves room for the 8-byte TDS packet header ahead of the payload.
  w->Reserve(8);
  if (Link->GetTdsVersion() >= 0x72000000) {
    // ALL_HEADERS: the transaction descriptor header (no transaction).
    const uint8_t headers[] = {0x16, 0, 0, 0, 0x12, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    // The leading 0x16 is 22, the size of the whole array; 0x12 is 18, what remains after that
    // first length.
    w->WriteBytes(headers, sizeof headers);
  }
  w->WriteWideChars(sql);
  Context->SendPacket(TDS_PACKET_SQL_BATCH, 0);
  Context->BeginResponse();
}

}  // namespace jvo::test
