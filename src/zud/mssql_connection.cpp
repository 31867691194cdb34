/*
 * Opens, uses and closes a session with a SQL Server over a TDS 7 link. The connection object
 * holds the settings and makes a connector for its own login; the connector copies them into login
 * data, drives the link, and turns link errors and server messages into exceptions or info events
 * through its owner's hooks. After the login a set-up batch brings the session to the configured
 * options, and only then does the login clock stop. Several connections can share one connector,
 * and only the one that made it closes the link. Replaced connectors are kept for a while, because
 * an error hook may log in again while the old link is still in use.
 */
#include "zud/mssql_connection.h"
#include "zud/zud_record_set.h"

#include <cerrno>
#include <cstdlib>

#include "rtl/format.h"
#include "zud/mssql_connector.h"
#include "zud/mssql_parser.h"
#include "zud/mssql_sql_generator.h"
#include "zud/mssql_sql_info.h"
#include "zud/zud7_transaction.h"
#include "zud/zud_tls_channel.h"
#include "zud/zud_values.h"

namespace jvo {

namespace {

constexpr const char16_t* kUnit = u"SqlServer\\Source\\MSSQLConnection";
// Upper limit for the packet size asked for at login: in CreateTransport an option of 32767
// becomes 16384, while 4096 stays 4096.
constexpr int32_t kMaxPacketSize = 16384;

// An unset variable gives an empty string; getenv returns null for it, which must not reach the
// conversion.
String EnvironmentText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? String() : Utf8ToString(v);
}

}  // namespace

// ---- TTDSConnector ----

TTDSConnector::TTDSConnector(TCRConnection* Owner) : TCRConnector(Owner) {}

// The link is moved out first, so that Link is already null if tearing the link down calls back
// into this connector; DoLinkError, TimeoutMessage and DoServerMessages test for that. The
// password is wiped here as well, for a connector that was made but never logged in.
TTDSConnector::~TTDSConnector() {
  std::unique_ptr<TTDS7Connection> link = std::move(Link);
  link.reset();
  LoginInfo.WipePassword();
}

// Gives a new heap copy of the error. A TDS error keeps its type and, through Assign, its details;
// any other exception is reduced to a plain Exception with the same message, so a handler that
// looks for another type won't find it in the copy.
Exception* TTDSConnector::CloneException(const Exception& E) {
  if (const auto* tds = dynamic_cast<const ETDSError*>(&E)) {
    auto* copy = new ETDSError(0, tds->Message());
    copy->Assign(*tds);
    return copy;
  }
  return new Exception(E.Message());
}

// TTDS7Connector extends this step and calls it first. The server-info handler has to be bound
// before Login, since the login is what brings the server's name and version.
void TTDSConnector::CreateTransport() {
  Link->CreateTransport(LoginInfo.HostName, LoginInfo.Port, GetIPVersion());
  Link->OnServerInfo = TTDSServerInfoEvent::Bind<&TTDSConnector::DoServerInfo>(this);
}

// The guard wipes the password from LoginInfo on leaving, whether the login succeeded or threw. A
// second Connect on the same connector therefore needs LoginInfo.Password filled again, as
// TTDS7Connector::SetDatabase does.
void TTDSConnector::Connect() {
  struct TWipe {
    TTDSLoginInfo& I;
    ~TWipe() { I.WipePassword(); }
  } wipe{LoginInfo};
  if (Link->GetTransport() == nullptr) CreateTransport();
  Link->Login(LoginInfo, GetEncrypt(), TTDSLinkErrorEvent::Bind<&TTDSConnector::DoLinkError>(this),
              TTDSServerMessagesEvent::Bind<&TTDSConnector::DoServerMessages>(this),
              TTDSInfoMessageEvent::Bind<&TTDSConnector::DoInfoMessage>(this));
}

void TTDSConnector::Disconnect() {
  // A borrowed connector belongs to the connection that lent it: its link
  // stays open for the lender.
  if (FOwner->FNativeConnection && Link) Link->Close();
}

// The high byte is the major version and the low four bits are the minor one: 0x0704 gives 7 and
// 4, so "7.4".
String TTDSConnector::GetClientVersion() {
  const uint16_t word = Link->GetProtocolVersion();
  return IntToStr(word >> 8) + u"." + IntToStr(word & 0x0F);
}

int32_t TTDSConnector::GetClientMajorVersion() { return Link->GetProtocolVersion() >> 8; }

// Does not return normally: the owner's error hook may clear fail, but RaiseAfterHook throws
// either way. Code placed after a call to this method runs for no error, which DoLinkError and
// DoServerMessages rely on.
void TTDSConnector::RaiseThroughOwner(const ETDSError& E) {
  bool fail = true;
  if (FOwner->FOnError) FOwner->DoError(E, fail);
  RaiseAfterHook(E, fail);
}

// Ends in a throw on each path. An error the hook has dealt with (Fail is false) becomes an EAbort
// with an empty text, so the interrupted call still unwinds but has nothing to report.
void TTDSConnector::RaiseAfterHook(const ETDSError& E, bool Fail) {
  if (!Fail) throw EAbort(String());
  // The error hook logged in again: whichever call meets the error (an
  // execute, a fetch, the move to the next result, a close), its message
  // says that what follows runs on another session.
  if (String text = E.Message(); FOwner->FReconnected && AddReconnectedNotice(text)) {
    // E is const and may still be held by the caller, so the notice goes into a copy; the other
    // details of the error travel with it.
    ETDSError noticed(E);
    noticed.SetMessage(text);
    throw noticed;
  }
  throw E;
}

void TTDSConnector::DoLinkError(int32_t Code, const String& Message, TObject*) {
  // A read or write that ran out of the login's or the request's time
  // limit says so rather than giving the socket's text.
  const bool expired = Link != nullptr && Link->ClockExpired();
  // A time-out replaces both text and code: the caller sees EAGAIN whatever the socket reported.
  // TMSSQLConnection::Connect looks for this code to recognise a login that ran out of time.
  ETDSError e(0, expired ? TimeoutMessage() : Message);
  e.LinkErrorCode = expired ? EAGAIN : Code;
  // A code of 0 is no failure and goes to the info event below; with another code this call throws
  // and that event is not reached.
  if (Code != 0) RaiseThroughOwner(e);
  if (FOwner->FOnInfoMessage) FOwner->FOnInfoMessage(e);
}

// The same expired clock means two things: while the login clock runs it was the login that took
// too long, afterwards the request.
String TTDSConnector::TimeoutMessage() const {
  return Link != nullptr && Link->InLoginClock() ? String(kLoginTimeoutExpired) : String(kQueryTimeoutExpired);
}

// The messages are joined into one error and the highest class among them decides its fate.
// Classes 0 and 10 give 10, which is only passed to the info event; classes 10 and 16 give 16, so
// the whole group is raised as one error. Classes from kFatalErrorClass up also end the session.
void TTDSConnector::DoServerMessages(const std::vector<TTDSServerMessage>& Messages, TObject*,
                                     TTDSCommandContext* Context) {
  const ETDSError e = MakeServerError(Messages, Context != nullptr ? Context->DroppedMessages : 0);
  uint8_t maxClass = 0;
  for (const TTDSServerMessage& m : Messages) maxClass = std::max(maxClass, m.Class);
  if (maxClass >= kFatalErrorClass && Link != nullptr) RaiseFatal(e, maxClass);
  if (maxClass > 10) RaiseThroughOwner(e);
  if (FOwner->FOnInfoMessage) FOwner->FOnInfoMessage(e);
}

// Marks the link, lets the error hook run, ends the session unless the hook renewed it, and then
// throws. The raw link pointer outlives a new login made by the hook, because Connect moves the
// replaced connector to FRetired instead of freeing it.
void TTDSConnector::RaiseFatal(const ETDSError& E, uint8_t Class) {
  TTDS7Connection* link = Link.get();
  // Must be settled before the hook runs and the session is ended, as it records whether a
  // transaction may have been open when the error came.
  link->FatalEnd = link->TransactionMayBeOpen() ? TTDSConnection::fsInTransaction
                                                 : TTDSConnection::fsOutsideTransaction;
  // The id is taken before the hook runs: a login made by the hook brings a session of its own,
  // and End below must name the one that failed.
  const uint64_t session = link->ServerSessionId();
  bool fail = true;
  if (FOwner->FOnError) FOwner->DoError(E, fail);
  // A login on this link clears the mark: the error hook logged in again.
  if (link->FatalEnd != TTDSConnection::fsNone) {
    // (Where the error hook logged in again, on a link of its own, that
    // login ended the session already.)
    link->ServerSession().End(session, seFatalError);
    // Keeps the reason with the link, so the text carries the severity and the server's own
    // message.
    link->CloseAfter(u"The server ended the session after an error of severity " + IntToStr(int32_t(Class)) +
                     u": " + E.Message());
  }
  RaiseAfterHook(E, fail);
}

void TTDSConnector::DoInfoMessage(const TTDSServerMessage& Message, TObject*, TTDSConnection*) {
  if (FOwner->FOnInfoMessage) FOwner->FOnInfoMessage(MakeServerError(Message));
}

// Runs during the login. The owner reads these fields for its server version calls, so they
// describe the server of this connector's latest login.
void TTDSConnector::DoServerInfo(const String& Name, const String& Version, int32_t Major, int32_t Minor) {
  FServerName = Name;
  FServerVersion = Version;
  FServerMajorVersion = Major;
  FServerMinorVersion = Minor;
}

// ---- TTDS7Connector ----

int32_t TTDS7Connector::BrowserPort = cSQLBrowserPort;

// The login data is filled before the link exists. If that fails (Windows authentication, an
// address that can't be resolved), the constructor throws and the owner's Connect is left without
// a connector, which its handlers allow for.
TTDS7Connector::TTDS7Connector(TMSSQLConnection* Owner) : TTDSConnector(Owner) {
  InitLoginInfo();
  // The link needs the TLS client for servers that encrypt the login or the
  // session.
  RegisterTdsTlsClient();
  Link = std::make_unique<TTDS7Connection>();
  // The session holder belongs to the connection and is handed to each new link, so watchers
  // registered on it stay valid when the connector is replaced.
  Link->SetServerSession(Owner->SharedServerSession());
}

TMSSQLConnection* TTDS7Connector::MSOwner() const { return static_cast<TMSSQLConnection*>(FOwner); }

// Takes a snapshot of the owner's settings. An option changed later does not reach this connector;
// it counts from the next Connect of the owner, which makes a new one.
void TTDS7Connector::InitLoginInfo() {
  TMSSQLConnection* owner = MSOwner();
  const TMSSQLConnectionOptions& o = owner->Options;
  LoginInfo.Domain = EnvironmentText("USERDOMAIN");
  if (o.Authentication == auWindows)
    throw Exception(u"Windows Authentication is not supported under non Windows environment");
  // Host, port and instance used for the login are the resolved ones and may differ from what the
  // owner holds, for example when a port has to be found from an instance name.
  const TServerAddress address =
      ResolveServerAddress(owner->FHost, owner->FPort, owner->FInstanceName, owner->FIPVersion, BrowserPort);
  LoginInfo.UserName = owner->FUsername;
  // With an old password set, the login asks the server to change the password: the old one proves
  // who is logging in and the owner's current one is sent as the new one.
  // TMSSQLConnection::ChangePassword prepares exactly this state.
  if (!o.OldPassword.empty()) {
    LoginInfo.Password = o.OldPassword;
    LoginInfo.NewPassword = owner->FPassword;
  } else {
    LoginInfo.Password = owner->FPassword;
  }
  LoginInfo.AppName = o.ApplicationName;
  LoginInfo.InstanceName = address.InstanceName;
  LoginInfo.HostName = address.HostName;
  LoginInfo.Language = owner->FLoginLanguage;
  LoginInfo.Database = owner->FDatabase;
  LoginInfo.WindowsAuthentication = false;
  LoginInfo.Port = address.Port;
  FIPVersion = address.IPVersion;
  LoginInfo.TrustServerCertificate = o.TrustServerCertificate;
  LoginInfo.TlsMinDhBits = o.TlsMinDhBits;
  LoginInfo.TlsMinRsaBits = o.TlsMinRsaBits;
  LoginInfo.TlsOffer3Des = o.TlsOffer3Des;
  LoginInfo.MultipleActiveResultSets = o.MultipleActiveResultSets;
  LoginInfo.ReadOnlyIntent = o.ApplicationIntent == aiReadOnly;
}

// The base step creates the transport; the packet size, collation handler and time limit are set
// on the link after it and before Login, which Connect runs next.
void TTDS7Connector::CreateTransport() {
  TTDSConnector::CreateTransport();
  const TMSSQLConnectionOptions& o = MSOwner()->Options;
  Link->SetPacketSize(std::min(o.PacketSize, kMaxPacketSize));
  Link->OnCollation = TTDSCollationEvent::Bind<&TTDS7Connector::DoCollation>(this);
  Link->SetTimeout(o.ConnectionTimeout);
  Link->ClientInterfaceName = u"ODBC";
}

TIPVersion TTDS7Connector::GetIPVersion() { return FIPVersion; }
bool TTDS7Connector::GetEncrypt() { return MSOwner()->Options.Encrypt; }
bool TTDS7Connector::MultipleConnectionsSupported() { return MSOwner()->Options.MultipleConnections; }

// Runs when the server announces a collation. The five bytes are checked first, then the low three
// are put together with the lowest first: bytes 01 02 03 give 0x030201. The last two bytes are not
// kept here.
void TTDS7Connector::DoCollation(const TBytes& NewValue, const TBytes&) {
  if (NewValue.size() != 5)
    throw Exception(Format(u"Broken packet, collation of %d bytes", int64_t(NewValue.size())));
  MSOwner()->Options.LocaleIdentifier = uint32_t(NewValue[0]) | uint32_t(NewValue[1]) << 8 |
                                        uint32_t(NewValue[2]) << 16;
}

// The name is also put into LoginInfo, so that a login repeated on this connector lands in the
// same database.
void TTDS7Connector::SetDatabase(const String& Name) {
  TMSSQLConnection* owner = MSOwner();
  LoginInfo.Database = Name;
  // Azure SQL Database does not let USE change the database, so the session is replaced by a new
  // login there. The earlier login wiped the password, which is why it is filled in again before
  // Connect, and a new session needs the set-up batch once more.
  if (owner->IsSQLAzureEdition()) {
    Disconnect();
    LoginInfo.Password = owner->FPassword;
    Connect();
    owner->InitConnection();
  } else {
    // Quote is needed because the name becomes part of the statement text; a name with a blank or
    // a bracket would break it otherwise.
    owner->ExecuteSQL(u"USE " + MSSQLInfo()->Quote(Name));
  }
}

// ---- TMSSQLConnection ----

namespace {

// FirstFieldValue: the first field of the first record of an open record set.
Variant FirstFieldValue(TCRRecordSet* recordSet) {
  // Null is the answer for no record set, no fields and no rows alike; callers can't tell these
  // from a Null value in the field.
  Variant v = Variant::Null();
  if (recordSet == nullptr || recordSet->Fields().Count() == 0) return v;
  void* rec = recordSet->AllocRecBuf();
  // Gives the record buffer back on leaving, also when reading the record or the field throws.
  struct TFree {
    TCRRecordSet* R;
    void* P;
    ~TFree() { R->FreeRecBuf(P); }
  } release{recordSet, rec};
  recordSet->SetToBegin();
  // The read must come before the Eof test: it is the move from the start that shows whether a
  // first record exists.
  recordSet->GetNextRecord(rec);
  if (!recordSet->Eof()) recordSet->GetFieldAsVariant(recordSet->Fields().Items(0), rec, v);
  return v;
}

}  // namespace

// The value is built before the guard releases the record set, so the result does not depend on
// the order at the call site. The guard also releases it when the read throws.
Variant TMSSQLConnection::QueryFirstValue(const String& sql) {
  TCRRecordSet* recordSet = OpenRecordSet(sql);
  struct TGiveBack {
    TMSSQLConnection* Owner;
    TCRRecordSet*& RecordSet;
    ~TGiveBack() {
      if (RecordSet != nullptr) Owner->ReleaseRecordSet(RecordSet);
    }
  } giveBack{this, recordSet};
  return FirstFieldValue(recordSet);
}

// Watches the session holder rather than a link, as links come and go with each login. The
// transaction is looked up when the session ends, not captured here, so one that SetProvider has
// put in its place is told as well.
TMSSQLConnection::TMSSQLConnection() {
  // The transaction object learns that the session is gone once the host
  // lets go of it or a new login replaces it: what it had open is gone
  // with it. (A fatal error alone leaves it as the server last announced
  // it, into the link's holder: a COMMIT read before the error stays
  // committed.)
  FServerSession->Watch(this, [this](TServerSessionEnd How) {
    if (How == seFatalError) return;
    if (auto* transaction = dynamic_cast<TTDS7Transaction*>(FInternalTransaction.get())) transaction->SessionEnded();
  });
}

// Disconnect comes first, while the internal transaction still exists: ending the session calls
// the watcher set in the constructor, which uses that transaction.
TMSSQLConnection::~TMSSQLConnection() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    Disconnect();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
  // The internal command, record set and transaction go before the
  // connector whose link they may have used.
  FCommand.reset();
  FRecordSet.reset();
  FInternalTransaction.reset();
}

// A command of another class is refused with False; a fitting one is put back to inactive so that
// it starts without the cursor state of its last use.
bool TMSSQLConnection::CheckCommand(TCRCommand* command) {
  auto* c = dynamic_cast<TTDS7Command*>(command);
  if (c == nullptr) return false;
  c->SetCursorState(csInactive);
  return true;
}

void TMSSQLConnection::InitCommandProps(TCRCommand* command) {
  // The connection's own requests (set-up batch, USE, SET, the statements
  // of a transaction below 7.2) get the connection time-out.
  if (auto* c = dynamic_cast<TSqlCommand*>(command)) c->FCommandTimeout = Options.ConnectionTimeout;
}

const TCRCommandClass* TMSSQLConnection::GetCommandClass() { return TTDS7Command::ClassInfo(); }
const TCRRecordSetClass* TMSSQLConnection::GetRecordSetClass() { return TTDS7RecordSet::ClassInfo(); }
const TCRTransactionClass* TMSSQLConnection::GetTransactionClass() { return TTDS7Transaction::ClassInfo(); }

// Null until a connector exists; callers in this class test for it.
TTDS7Connection* TMSSQLConnection::GetLink() const {
  return FConnector != nullptr ? FConnector->GetLink() : nullptr;
}

// Does nothing when already connected. Otherwise it logs in through the connector, runs the base
// step and then the set-up batch; a failure in any of them leaves FConnected False. The error hook
// may call this while an error is being raised (FInProcessError), which changes what may be freed.
void TMSSQLConnection::Connect(const String& connectString) {
  if (FConnected) return;
  // (After a new login of the error hook that did not complete, only the
  // host's own Connect logs in.)
  if (!FInProcessError) RaiseLoginAgainFailure();
  // Retired connectors are freed only outside the error hook. Inside it, the failed call further
  // up the stack still uses the old link.
  if (!FInProcessError) FRetired.clear();
  try {
    if (FNativeConnection) {
      if (FConnector != nullptr) FRetired.push_back(std::move(FConnector));
      FConnector.reset();
      FConnector = std::make_shared<TTDS7Connector>(this);
    }
    // Happens with a borrowed connector only: AssignConnect took it from a connection that had
    // none yet.
    if (FConnector == nullptr) throw Exception(u"Connection is not opened");
    FConnector->Connect();
    // The connection is driven one call at a time (the exports' call lock;
    // a background fetch holds its context's lock): a request may read the
    // kept rest of another session of a multiplexed link.
    if (TTDS7Connection* link = GetLink()) link->SetCallsOneAtATime(true);
    TCRConnection::Connect(connectString);
    InitConnection();
  } catch (const abi::__forced_unwind&) {
    // A host thread cancelled inside the login (the set-up batch too): the
    // connection is not connected, so that its next Connect logs in anew
    // (the exports give the link up).
    FConnected = false;
    if (TTDS7Connection* link = GetLink()) link->EndLoginClock();
    // Must be thrown on: the C++ runtime ends the process when a handler swallows the unwinding of
    // a cancelled thread.
    throw;
  } catch (const std::exception& e) {
    FConnected = false;
    TTDS7Connection* link = GetLink();
    // The set-up batch reports its own time-out (and has closed the link).
    const auto* tds = dynamic_cast<const ETDSError*>(&e);
    // Has to be worked out before EndLoginClock below, as InLoginClock is part of the test. A
    // set-up batch that failed with EAGAIN counts as expired even when the clock itself does not
    // say so.
    const bool expired = link != nullptr && link->InLoginClock() &&
                         (link->ClockExpired() || (tds != nullptr && tds->LinkErrorCode == EAGAIN));
    if (link != nullptr) link->EndLoginClock();
    // A login that failed half-way leaves no socket open behind it.
    if (FNativeConnection && FConnector != nullptr) {
      try {
        FConnector->Disconnect();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Best-effort: the login's own failure is the one passed on.
      }
    }
    // Whatever step ran out of the connection time-out (a read, the TLS
    // handshake's own clock, the set-up batch), the caller learns that the
    // login timed out.
    if (expired && dynamic_cast<const EAbort*>(&e) == nullptr) {
      // Replaces the original error, so the caller sees one text and EAGAIN for each kind of login
      // time-out. An EAbort is left alone, because the error hook has already dealt with that
      // failure.
      ETDSError t(0, kLoginTimeoutExpired);
      t.LinkErrorCode = EAGAIN;
      throw t;
    }
    throw;
  }
}

// The session is ended before the connected test, so its watchers hear of it even when FConnected
// is already False. FConnected is cleared before the link is closed; if closing throws, the object
// still counts as disconnected.
void TMSSQLConnection::Disconnect() {
  // The error hook disconnects before the Reconnect option's new login:
  // that session ends as logged in again.
  FServerSession->End(FInProcessError ? seLoggedInAgain : seDisconnect);
  if (!FConnected) return;
  FConnected = false;
  if (FNativeConnection && FConnector != nullptr) FConnector->Disconnect();
}

// Builds one text of the settings that differ from what a new session has, each piece followed by
// a semicolon and a carriage return. With quoted identifiers on, no lock time-out and read
// committed, only "SET NO_BROWSETABLE ON" is left.
String TMSSQLConnection::SetupBatchText() {
  String sql;
  auto add = [&sql](const String& piece) { sql += piece + u";\r"; };
  if (FProvider == prAuto || FProvider == prDirect) add(u"SET NO_BROWSETABLE ON");
  if (!Options.QuotedIdentifier) add(TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(false));
  if (Options.SetLockTimeout) add(TCustomMSSQLGenerator::GenerateLockTimeoutSQL(Options.DefaultLockTimeout));
  if (FIsolationLevel == ilReadCommitted) {
    Variant level;
    // A connection still at read committed takes over the level set on its internal transaction; 0
    // means that none was set there and changes nothing.
    if (GetInternalTransaction()->GetProp(prIsolationLevel, level) && level.AsInteger() != 0)
      FIsolationLevel = TCRIsolationLevel(level.AsInteger());
  }
  // Read committed is SQL Server's own default, so it needs no statement.
  if (FIsolationLevel != ilReadCommitted) add(TCustomMSSQLGenerator::GenerateIsolationLevelSQL(FIsolationLevel));
  return sql;
}

// Runs after each login, also the one SetDatabase makes. The cached edition is dropped because the
// new session may be on another server. FConnected is set before the batch is sent; when the batch
// fails, Connect takes it back.
void TMSSQLConnection::InitConnection() {
  FServerEdition.clear();
  FIsSQLAzureEdition = false;
  FConnected = true;
  const String sql = SetupBatchText();
  if (!sql.empty()) ExecuteLoginSetting(sql);
  // The set-up batch was the login's last step.
  if (TTDS7Connection* link = GetLink()) link->EndLoginClock();
}

// Marks the link while a session setting is on its way, for the set-up batch and for later changes
// of isolation level or quoted identifiers. The guard keeps the link it marked, so the mark is
// taken off that same link even if the error hook has put a new connector in place meanwhile.
void TMSSQLConnection::ExecuteLoginSetting(const String& sql) {
  TTDS7Connection* link = GetLink();
  struct TMark {
    TTDS7Connection* L;
    explicit TMark(TTDS7Connection* l) : L(l) {
      if (L != nullptr) L->SendingLoginSettings = true;
    }
    ~TMark() {
      if (L != nullptr) L->SendingLoginSettings = false;
    }
    // A copy would clear the mark at its own end, while the statement is still being sent.
    TMark(const TMark&) = delete;
    TMark& operator=(const TMark&) = delete;
  } mark(link);
  ExecuteSQL(sql);
}

// Reports a dead connection by throwing; CheckIsValid answers with False instead.
void TMSSQLConnection::Ping() { ExecuteSQL(u"SELECT 1"); }

// Sends a batch holding nothing but a comment: it makes the round trip to the server without
// producing a result. A connection that is not connected is invalid without asking. Thread
// cancellation is passed on, other failures only give False.
bool TMSSQLConnection::CheckIsValid() {
  FIsValid = FConnected;
  if (FIsValid) {
    try {
      ExecuteSQL(u"/* Check connection */");
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      FIsValid = false;
    }
  }
  return FIsValid;
}

// Copies settings, not the session: connector and connected state stay as they are, and the
// isolation level is not sent but waits for the next set-up batch. For a source of another class
// only the base part is copied.
void TMSSQLConnection::Assign(TCRConnection* source) {
  TCRConnection::Assign(source);
  auto* s = dynamic_cast<TMSSQLConnection*>(source);
  if (s == nullptr) return;
  FHost = s->FHost;
  FInstanceName = s->FInstanceName;
  FDatabase = s->FDatabase;
  FPort = s->FPort;
  FIPVersion = s->FIPVersion;
  FIsolationLevel = s->FIsolationLevel;
  // Goes through the setter, which may have to replace the internal transaction and refuses
  // providers other than prAuto and prDirect.
  SetProvider(s->FProvider);
  Options = s->Options;
}

// Borrows the session of another connection. A null source only disconnects, and the connection
// itself as source is ignored, since Disconnect would close the very session to be shared.
void TMSSQLConnection::AssignConnect(TCRConnection* source) {
  if (source == this) return;
  // Must run while FNativeConnection still has its old value: a link of our own is closed here, a
  // borrowed one is left to its lender.
  Disconnect();
  if (source == nullptr) return;
  auto* s = dynamic_cast<TMSSQLConnection*>(source);
  if (s == nullptr) throw Exception(u"Invalid class typecast");
  Assign(s);
  GetInternalTransaction()->AssignConnect(s->GetInternalTransaction());
  FConnector = s->FConnector;
  FConnected = s->FConnected;
  // From here on Disconnect only drops the connected state, and Connect uses the lent connector
  // instead of making one.
  FNativeConnection = false;
}

void TMSSQLConnection::SetIsolationLevel(TCRIsolationLevel value) {
  const String sql = TCustomMSSQLGenerator::GenerateIsolationLevelSQL(value);  // refuses ilCustom first
  if (FConnected) ExecuteLoginSetting(sql);
  // Stored last, so a level the server refused is not kept. Without a connection the level is only
  // stored and goes out with the next set-up batch.
  FIsolationLevel = value;
}

// Splits at the first backslash: "db1\SALES" gives host "db1" and instance "SALES". A name without
// one clears the instance, so that none is left from an earlier server.
void TMSSQLConnection::SetServer(const String& value) {
  TCRConnection::SetServer(value);
  const size_t slash = value.find(u'\\');
  if (slash == String::npos) {
    FHost = value;
    FInstanceName.clear();
  } else {
    FHost = value.substr(0, slash);
    FInstanceName = value.substr(slash + 1);
  }
}

String TMSSQLConnection::GetServerVersion() { return FConnector ? FConnector->FServerVersion : String(); }
String TMSSQLConnection::GetServerVersionFull() {
  return FConnector ? FConnector->FServerName + u" " + FConnector->FServerVersion : String();
}
String TMSSQLConnection::GetClientVersion() {
  return FConnector ? FConnector->GetClientVersion() : String(u"7.4");
}
int32_t TMSSQLConnection::ServerMajorVer() { return FConnector ? FConnector->FServerMajorVersion : 0; }

// Asked once per login and kept until InitConnection clears it. A Null answer leaves the text
// empty, so the next call asks again.
String TMSSQLConnection::GetServerEdition() {
  if (FProvider == prCompact) FServerEdition = u"compact edition";
  // The flag stops recursion: the query runs through this same connection, and a nested call gets
  // the still empty text instead of starting another query.
  if (FServerEdition.empty() && !FInGetServerEdition) {
    FInGetServerEdition = true;
    struct TClear {
      bool& F;
      ~TClear() { F = false; }
    } clear{FInGetServerEdition};
    const Variant v = QueryFirstValue(u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))");
    if (!v.IsNull() && !v.IsEmpty()) FServerEdition = v.AsString();
  }
  return FServerEdition;
}

// Asks the server for its count instead of relying on the state kept on this side; a missing value
// counts as 0.
int32_t TMSSQLConnection::TranCount() {
  const Variant v = QueryFirstValue(u"SELECT @@TRANCOUNT");
  return v.IsNull() || v.IsEmpty() ? 0 : v.AsInteger();
}

bool TMSSQLConnection::IsSQLAzureEdition() {
  if (!FIsSQLAzureEdition && FServerEdition.empty()) FIsSQLAzureEdition = LowerCase(GetServerEdition()) == u"sql azure";
  return FIsSQLAzureEdition;
}

// Without a connection the name is only stored for the next login and may be empty, which leaves
// the choice to the server. An open session has no such default to go back to, so an empty name is
// refused there.
void TMSSQLConnection::SetDatabase(const String& value) {
  if (FConnected && value.empty()) throw Exception(u"Changing database name to default value is not allowed");
  FDatabase = value;
  if (FConnected && FConnector) FConnector->SetDatabase(value);
}

// Only tells the session; the option itself is stored by SetProp afterwards, so it keeps its old
// value when the statement fails.
void TMSSQLConnection::SetQuotedIdentifier(bool value) {
  if (FConnected) ExecuteLoginSetting(TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(value));
}

void TMSSQLConnection::SetProvider(TMSProvider value) {
  if (value != prAuto && value != prDirect) throw Exception(u"Only Direct mode is supported");
  if (value == FProvider) return;
  FProvider = value;
  // A transaction object whose class does not fit the provider is replaced; the new one knows no
  // connection until AddConnection is called.
  if (FInternalTransaction != nullptr && !FInternalTransaction->InheritsFrom(GetTransactionClass())) {
    FInternalTransaction.reset(GetTransactionClass()->Create());
    FInternalTransaction->AddConnection(this);
  }
}

// The change is made by a login: the session is closed, the old password goes into
// Options.OldPassword and the new one becomes the current one, and InitLoginInfo turns the pair
// into a change request.
void TMSSQLConnection::ChangePassword(StringView newPassword) {
  const bool wasConnected = FConnected;
  TSecureString oldPassword = FPassword;
  Disconnect();
  // Runs on success and failure. Wiping OldPassword matters for later logins, which would
  // otherwise ask for the change again. A connection that was closed before the call is closed
  // again.
  struct TFinally {
    TMSSQLConnection* C;
    bool WasConnected;
    ~TFinally() {
      C->Options.OldPassword.Wipe();
      if (!WasConnected) {
        const TInDestructor inDestructor;  // nothing may leave a destructor
        try {
          C->Disconnect();
        } catch (...) {
          // Runs in a destructor: nothing may leave it.
        }
      }
    }
  } finally{this, wasConnected};
  Options.OldPassword = oldPassword;
  SetPassword(newPassword);
  try {
    Connect(String());
  } catch (...) {
    // The old password is put back so that a later Connect can use it. The connection stays
    // closed, even if it was open before the call.
    SetPassword(oldPassword);
    throw;
  }
}

// Most cases only store an option, which counts from the next login or the next use. Database,
// quoted identifier and provider go through setters that act on an open session or on the internal
// transaction. Ids without a case go to the base class.
bool TMSSQLConnection::SetProp(int32_t prop, const Variant& value) {
  TMSSQLConnectionOptions& o = Options;
  switch (prop) {
    case prConnectionTimeout: o.ConnectionTimeout = value.AsInteger(); return true;
    case prDatabase: SetDatabase(value.AsString()); return true;
    case prPort: FPort = value.AsInteger(); return true;
    case prMSMultipleConnections: o.MultipleConnections = value.AsBoolean(); return true;
    case prMSIPVersion: FIPVersion = TIPVersion(value.AsInteger()); return true;
    case prMSAuthentication: o.Authentication = TMSAuthentication(value.AsInteger()); return true;
    case prMSQuotedIdentifier:
      // Compares before storing, so that a SET statement is sent only for a real change.
      if (value.AsBoolean() != o.QuotedIdentifier) SetQuotedIdentifier(value.AsBoolean());
      o.QuotedIdentifier = value.AsBoolean();
      return true;
    case prMSLanguage: o.Language = value.AsString(); return true;
    case prMSEncrypt: o.Encrypt = value.AsBoolean(); return true;
    case prMSNetworkLibrary: o.NetworkLibrary = value.AsString(); return true;
    case prMSPacketSize: o.PacketSize = value.AsInteger(); return true;
    case prMSBCDPrecision: o.BCDPrecision = value.AsInteger(); return true;
    case prMSBCDScale: o.BCDScale = value.AsInteger(); return true;
    case prMSApplicationName: o.ApplicationName = value.AsString(); return true;
    case prMSWorkstationID: o.WorkstationID = value.AsString(); return true;
    case prMSAutoTranslate: o.AutoTranslate = value.AsBoolean(); return true;
    case prMSProvider: SetProvider(TMSProvider(value.AsInteger())); return true;
    case prMSPersistSecurityInfo: o.PersistSecurityInfo = value.AsBoolean(); return true;
    case prMSInitialFileName: o.InitialFileName = value.AsString(); return true;
    case prMSMultipleActiveResultSets: o.MultipleActiveResultSets = value.AsBoolean(); return true;
    case prMSOldPassword: {
      String text = value.AsString();
      // The old value is wiped before it is overwritten, and so is the temporary text afterwards,
      // so that these buffers keep no readable password.
      o.OldPassword.Wipe();
      o.OldPassword.assign(text.begin(), text.end());
      WipeString(text);
      return true;
    }
    case prMSMaxDatabaseSize: o.MaxDatabaseSize = value.AsInteger(); return true;
    case prMSFailoverPartner: o.FailoverPartner = value.AsString(); return true;
    case prMSTrustServerCertificate: o.TrustServerCertificate = value.AsBoolean(); return true;
    case prMSTlsMinDhBits: o.TlsMinDhBits = value.AsInteger(); return true;
    case prMSTlsMinRsaBits: o.TlsMinRsaBits = value.AsInteger(); return true;
    case prMSTlsOffer3Des: o.TlsOffer3Des = value.AsBoolean(); return true;
    case prMSTempFileDirectory: o.TempFileDirectory = value.AsString(); return true;
    case prMSTempFileMaxSize: o.TempFileMaxSize = value.AsInteger(); return true;
    case prMSDefaultLockEscalation: o.DefaultLockEscalation = value.AsInteger(); return true;
    case prMSDefaultLockTimeout: o.DefaultLockTimeout = value.AsInteger(); return true;
    case prMSAutoShrinkThreshold: o.AutoShrinkThreshold = value.AsInteger(); return true;
    case prMSMaxBufferSize: o.MaxBufferSize = value.AsInteger(); return true;
    case prMSFlushInterval: o.FlushInterval = value.AsInteger(); return true;
    case prMSTransactionCommitMode: o.TransactionCommitMode = TCompactCommitMode(value.AsInteger()); return true;
    case prMSLockTimeout: o.LockTimeout = value.AsInteger(); return true;
    case prMSLockEscalation: o.LockEscalation = value.AsInteger(); return true;
    case prMSInitMode: o.InitMode = TMSInitMode(value.AsInteger()); return true;
    case prMSWideMemos: o.WideMemos = value.AsBoolean(); return true;
    case prMSCompactVersion: o.CompactVersion = TCompactVersion(value.AsInteger()); return true;
    case prMSSetLockTimeout: o.SetLockTimeout = value.AsBoolean(); return true;
    case prMSNativeClientVersion: o.NativeClientVersion = TNativeClientVersion(value.AsInteger()); return true;
    case prMSLocaleIdentifier: o.LocaleIdentifier = uint32_t(value.AsInteger()); return true;
    case prMSForceCreateDatabase: o.ForceCreateDatabase = value.AsBoolean(); return true;
    case prMSApplicationIntent: o.ApplicationIntent = TApplicationIntent(value.AsInteger()); return true;
    case prMSMultiSubnetFailover: o.MultiSubnetFailover = value.AsBoolean(); return true;
    default: return TCRConnection::SetProp(prop, value);
  }
}

// Enumerations are handed out as 32-bit integers, the form SetProp reads them in. The old password
// has no case here and goes on to the base class like other ids not listed.
bool TMSSQLConnection::GetProp(int32_t prop, Variant& value) {
  const TMSSQLConnectionOptions& o = Options;
  switch (prop) {
    case prConnectionTimeout: value = o.ConnectionTimeout; return true;
    case prDatabase: value = FDatabase; return true;
    case prPort: value = FPort; return true;
    case prMSMultipleConnections: value = o.MultipleConnections; return true;
    case prMSIPVersion: value = int32_t(FIPVersion); return true;
    case prMSAuthentication: value = int32_t(o.Authentication); return true;
    case prMSQuotedIdentifier: value = o.QuotedIdentifier; return true;
    case prMSLanguage: value = o.Language; return true;
    case prMSEncrypt: value = o.Encrypt; return true;
    case prMSNetworkLibrary: value = o.NetworkLibrary; return true;
    case prMSPacketSize: value = o.PacketSize; return true;
    case prMSApplicationName: value = o.ApplicationName; return true;
    case prMSWorkstationID: value = o.WorkstationID; return true;
    case prMSAutoTranslate: value = o.AutoTranslate; return true;
    case prMSProvider: value = int32_t(FProvider); return true;
    case prMSPersistSecurityInfo: value = o.PersistSecurityInfo; return true;
    case prMSInitialFileName: value = o.InitialFileName; return true;
    case prMSMultipleActiveResultSets: value = o.MultipleActiveResultSets; return true;
    case prMSMaxDatabaseSize: value = o.MaxDatabaseSize; return true;
    case prMSFailoverPartner: value = o.FailoverPartner; return true;
    case prMSTrustServerCertificate: value = o.TrustServerCertificate; return true;
    case prMSTlsMinDhBits: value = o.TlsMinDhBits; return true;
    case prMSTlsMinRsaBits: value = o.TlsMinRsaBits; return true;
    case prMSTlsOffer3Des: value = o.TlsOffer3Des; return true;
    case prMSDefaultLockTimeout: value = o.DefaultLockTimeout; return true;
    case prMSSetLockTimeout: value = o.SetLockTimeout; return true;
    case prMSForceCreateDatabase: value = o.ForceCreateDatabase; return true;
    case prMSApplicationIntent: value = int32_t(o.ApplicationIntent); return true;
    case prMSMultiSubnetFailover: value = o.MultiSubnetFailover; return true;
    default: return TCRConnection::GetProp(prop, value);
  }
}

}  // namespace jvo
