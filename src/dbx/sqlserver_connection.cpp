#include "dbx/sqlserver_connection.h"

#include "dbx/sqlserver_command.h"
#include "dbx/sqlserver_metadata.h"

#include <cerrno>
#include <cstring>

#include "dbx/custom_string.h"
#include "rtl/format.h"
#include "zud/mssql_errors.h"
#include "zud/mssql_sql_info.h"
#include "zud/zud7_login.h"
#include "zud/zud7_transaction.h"
#include "zud/zud_command.h"

namespace jvo {

namespace {

constexpr int32_t kLoginFailed = 18456;

[[noreturn]] void RaiseIsolation(int64_t level) {
  if (level == xilCUSTOM || level > xilSNAPSHOT)
    throw EDBXError(DBXERR_NOTSUPPORTEDISOLATION, u"Custom isolation level is not supported");
  throw EDBXError(DBXERR_NOTSUPPORTEDISOLATION, Format(u"Isolation level %d is not supported", level));
}

String BoolText(bool value, bool capital) {
  if (capital) return value ? u"True" : u"False";
  return value ? u"true" : u"false";
}

}  // namespace

TCRIsolationLevel ConvertDBXIsoLevelToQorm(int64_t level) {
  switch (level) {
    case xilREADCOMMITTED: return ilReadCommitted;
    case xilREPEATABLEREAD: return ilRepeatableRead;
    case xilDIRTYREAD: return ilReadUnCommitted;
    case xilSNAPSHOT: return ilSnapshot;  // the server honours it (SET TRANSACTION ISOLATION LEVEL SNAPSHOT)
    default: RaiseIsolation(level);
  }
}

uint8_t ConvertQormIsoLevelToDBX(TCRIsolationLevel level) {
  switch (level) {
    case ilReadCommitted: return xilREADCOMMITTED;
    case ilReadUnCommitted: return xilDIRTYREAD;
    case ilRepeatableRead: return xilREPEATABLEREAD;
    case ilSnapshot: return xilSNAPSHOT;
    default:
      throw EDBXError(DBXERR_NOTSUPPORTEDISOLATION,
                      Format(u"Isolation level %d has no framework counterpart", int32_t(level)));
  }
}

TIPVersion ParseIPVersion(const String& text) {
  if (SameText(text, u"IPBoth")) return ivIPBoth;
  if (SameText(text, u"IPv6")) return ivIPv6;
  return ivIPv4;
}

TSQLServerSQLConnection::TSQLServerSQLConnection(int32_t ideVer) : TCRSQLConnection(ideVer) {
  InstallInternalConnection(CreateInternalConnection());
  if (FConnection) FConnection->FOnInfoMessage = TInfoMessageProc::Bind<&TSQLServerSQLConnection::DoInfoMessage>(this);
  // Every end of the server session reaches this connection's readers and
  // held error from the session object (a fatal error alone leaves them:
  // the error itself tells them).
  GetMSConnection()->ServerSession().Watch(this, [this](TServerSessionEnd How) {
    if (How == seDisconnect || How == seLoggedInAgain) SessionEnded(How == seLoggedInAgain);
  });
}

void TSQLServerSQLConnection::EndServerSession() { GetMSConnection()->ServerSession().End(seDisconnect); }

void TSQLServerSQLConnection::DoInfoMessage(const Exception& e) {
  if (FDBXCallbackFunc == nullptr || FSQLMonitorEvent == nullptr) return;
  // A message never fails the statement that produced it.
  try {
    CallHostTrace(e.Message(), traceMISC);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The host's trace callback never fails the statement.
  }
}

TSQLServerSQLConnection::~TSQLServerSQLConnection() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  DetachCursors();
  while (!FMetaDataObjects.empty()) {
    TSQLServerSQLMetaData* m = FMetaDataObjects.back();
    FMetaDataObjects.pop_back();
    m->Detach();
  }
  FMetaData = nullptr;
  if (FConnection) {
    GetMSConnection()->ServerSession().Unwatch(this);
    FConnection->FOnError = TErrorProc();
    FConnection->FOnInfoMessage = TInfoMessageProc();
    FConnection.reset();  // disconnects
  }
}

TCRConnection* TSQLServerSQLConnection::CreateInternalConnection() {
  auto* connection = new TMSSQLConnection();
  connection->SetProp(prConnectionTimeout, int32_t(15));
  return connection;
}

uint16_t TSQLServerSQLConnection::HandleException(const Exception& e) {
  const uint16_t status = TCRSQLConnection::HandleException(e);
  if (const auto* tds = dynamic_cast<const ETDSError*>(&e); tds != nullptr && tds->ErrorCode() == kLoginFailed)
    return DBXERR_CONNECTIONFAILED;
  return status;
}

void TSQLServerSQLConnection::NeedReconnect(const Exception& e, bool& fail, bool& reconnect, int32_t attempt) {
  const auto* tds = dynamic_cast<const ETDSError*>(&e);
  if (!FReconnect || tds == nullptr) {
    TCRSQLConnection::NeedReconnect(e, fail, reconnect, attempt);
    return;
  }
  const TTDS7Connection* link = GetMSConnection()->GetLink();
  // Below 7.2 the server announces no transaction: one begun in SQL may
  // have been open, unseen, so the connection never logs in again there.
  const bool serverTransaction =
      link != nullptr && (link->ServerTransactionOpen() || link->FatalEnd == TTDSConnection::fsInTransaction ||
                          link->GetTdsVersion() < kTdsVersion72);
  reconnect = !FInConnectError && attempt <= 2 && tds->ErrorCode() != 0 && tds->Class >= kFatalErrorClass &&
              !InnerTransaction()->GetInTransaction() && !HostTransactionOpen() && !serverTransaction;
  // (The new login ends the old session, which tells this connection:
  // see the constructor.) The connector it replaces is still on the stack:
  // the outermost call frees it.
  if (reconnect) KeepReplacedLinks();
  // The new login is traced as the first one is (a connect line, then the
  // login's messages), so that a host tells them from the statement's.
  if (reconnect && FDBXCallbackFunc != nullptr && FSQLMonitorEvent != nullptr) {
    try {
      CallHostTrace(Format(u"Connect: user \"%s\", server \"%s\"", FConnection->GetUsername(),
                           FConnection->GetServer()),
                    traceCONNECT);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The host's trace callback never fails the login.
    }
  }
}

void TSQLServerSQLConnection::FreeReplacedLinks() {
  if (FConnection) GetMSConnection()->FreeReplacedConnectors();
}

std::unique_ptr<TCRSQLConnection::TCallLimit> TSQLServerSQLConnection::CallLimit() {
  struct TDeadline final : TCallLimit {
    TDeadline(TTDSConnection* Link, int32_t Seconds) : Deadline(Link, Seconds) {}
    TLinkCallDeadline Deadline;
  };
  TTDS7Connection* link = FConnection ? GetMSConnection()->GetLink() : nullptr;
  if (link == nullptr) return nullptr;
  return std::make_unique<TDeadline>(link, GetMSConnection()->Options.ConnectionTimeout);
}

std::unique_ptr<TCRSQLConnection::TCallLimit> TSQLServerSQLConnection::StatementLimit() {
  struct TClock final : TCallLimit {
    TClock(TTDSConnection* Link, int32_t Seconds) : Clock(Link, Seconds) {}
    TLinkStatementClock Clock;
  };
  TTDS7Connection* link = FConnection ? GetMSConnection()->GetLink() : nullptr;
  if (link == nullptr || FCommandTimeout <= 0) return nullptr;
  return std::make_unique<TClock>(link, FCommandTimeout);
}

TCRSQLConnection::TTransactionEnd TSQLServerSQLConnection::ServerTransactionEnd(String& text, TCheckFor caller) {
  const auto* transaction = dynamic_cast<const TTDS7Transaction*>(InnerTransaction());
  if (transaction == nullptr) return teStillOpen;
  // What the rest of an answer a command keeps says about the session
  // counts: a COMMIT or ROLLBACK there ended the transaction already. (A
  // rest still arriving is received first unless the host still reads a
  // result set of it, see SettleOwed), under the asking call's limit; a
  // statement whose limit runs out there fails as it does where it waits
  // for the link itself.
  if (TTDS7Connection* link = GetMSConnection()->GetLink()) {
    const int32_t seconds = caller == cfStatement ? FCommandTimeout : GetMSConnection()->Options.ConnectionTimeout;
    try {
      SettleOwed(link, TOwedWait::ForCheck(seconds));
    } catch (const ETDSError& e) {
      if (caller != cfStatement || e.LinkErrorCode != EAGAIN || seconds <= 0) throw;
      throw StatementOwedWaitTimedOut(e, seconds);
    }
  }
  const TServerTransactionEnd end = transaction->ServerEnd();
  if (end == teOpen) return teStillOpen;
  text = TTDS7Transaction::EndedText(end);
  // (A session that ended below 7.2 left nothing open, whatever SQL did
  // before: its Commit says the outcome is not known, its Rollback ends it.)
  return end == teCommitted ? teEndedCommitted : end == teUnknown ? teEndedUnknown : teEndedRolledBack;
}

void TSQLServerSQLConnection::SetBCDPrecision(const String& text) {
  int32_t precision = 0, scale = 0;
  if (!text.empty()) {
    const size_t comma = text.find(u',');
    if (comma == String::npos) {
      precision = StrToInt(Trim(text));
    } else {
      precision = StrToInt(Trim(StringView(text).substr(0, comma)));
      scale = StrToInt(Trim(StringView(text).substr(comma + 1)));
    }
    if (precision >= 15) precision = 14;
    if (scale >= 5) scale = 4;
  }
  FBCDPrecision = precision;
  FBCDScale = scale;
  if (FMetaData != nullptr) {
    FMetaData->Cursor()->FBCDPrecision = precision;
    FMetaData->Cursor()->FBCDScale = scale;
  }
  FConnection->SetProp(prMSBCDPrecision, precision);
  FConnection->SetProp(prMSBCDScale, scale);
}

uint16_t TSQLServerSQLConnection::RefuseProtectionOption(const String& option) {
  SetErrorText(Format(u"%s is not supported by this driver: the link to SQL Server is encrypted with the Custom "
                      u"String's Encrypt=True (TrustServerCertificate=True skips the check of the server's "
                      u"certificate, which is otherwise checked against the file SSL_CERT_FILE names); no client "
                      u"certificate, client key or encryption key is used",
                      option));
  return DBXERR_INVALIDPARAM;
}

uint16_t TSQLServerSQLConnection::SetOption(int32_t code, intptr_t value) {
  const bool flag = (value & 0xFF) != 0;
  switch (code) {
    case eConnTransIsolation:
      try {
        const TCRIsolationLevel level = ConvertDBXIsoLevelToQorm(value);
        InnerTransaction()->SetProp(prIsolationLevel, int32_t(level));
      } catch (const EDBXError& e) {
        SetErrorText(e.Message());
        return e.Status;
      }
      return DBXERR_NONE;
    case eConnHostName: FHostName = OptionText(value); return DBXERR_NONE;
    case eConnOSAuthentication: FOSAuthentication = value != 0 ? auTrue : auFalse; return DBXERR_NONE;
    case eConnServerPort: FPort = StrToInt(Trim(OptionText(value))); return DBXERR_NONE;
    case eConnQualifiedName:
      FQualifiedName = MSSQLInfo()->NormalizeName(OptionText(value), false, true);
      return DBXERR_NONE;
    case eConnCustomString:
      try {
        ParseCustomString(OptionText(value), *this);
      } catch (const Exception& e) {
        SetErrorText(e.Message());  // kept: the connect that applies it fails with it
        return DBXERR_INVALIDPARAM;
      }
      return DBXERR_NONE;
    case eConnConnectionTimeout:
      FConnection->SetProp(prConnectionTimeout, static_cast<int32_t>(value));
      return DBXERR_NONE;
    case eConnEnableBCD:
      FEnableBCD = flag;
      if (FMetaData != nullptr) FMetaData->Cursor()->FEnableBCD = flag;
      FConnection->SetProp(prEnableFMTBCD, flag);
      return DBXERR_NONE;
    case eConnIPVersion: FIPVersion = ParseIPVersion(OptionText(value)); return DBXERR_NONE;
    case eConnBCDPrecision: SetBCDPrecision(OptionText(value)); return DBXERR_NONE;
    case eConnUseUnicode: FUseUnicode = flag; return DBXERR_NONE;
    case eConnParamPrefix: FParamPrefix = flag; return DBXERR_NONE;
    case eConnUTF8Strings: FUseUnicode = true; return TCRSQLConnection::SetOption(code, value);
    case eConnCommandTimeout: FCommandTimeout = static_cast<int32_t>(value); return DBXERR_NONE;
    // The application name the server lists for the connection (the Custom
    // String's "Application Name=" sets the same).
    case eConnApplicationName: FApplicationName = OptionText(value); return DBXERR_NONE;
    case eConnRequiredFields: {
      const String text = OptionText(value);
      const String lower = LowerCase(text);
      FRequiredFields = rfNone;
      if (lower.empty() || lower == u"none") return DBXERR_NONE;
      if (lower == u"nonautoinc") FRequiredFields = rfNonAutoInc;
      else if (lower == u"required") FRequiredFields = rfRequired;
      else {
        SetErrorText(u"Invalid RequiredFields value: " + text);
        return DBXERR_INVALIDPARAM;
      }
      return DBXERR_NONE;
    }
    case eConnAttachDBFileName: FAttachDBFileName = OptionText(value); return DBXERR_NONE;
    case eConnUseDescribeParams: FDescribeParams = flag; return DBXERR_NONE;
    // Rows of the shared option table that ask for protection this driver
    // gives another way: a host that sets them must not believe its link
    // is protected. A value that asks for nothing is taken without effect.
    case eConnSSLMode: {
      const String mode = LowerCase(Trim(OptionText(value)));
      if (mode.empty() || mode == u"disable" || mode == u"allow" || mode == u"prefer") return DBXERR_NONE;
      return RefuseProtectionOption(u"SSLMode=" + OptionText(value));
    }
    case eConnSSLCACert:
    case eConnSSLCert:
    case eConnSSLKey:
    case eConnEncryptionKey:
    case eConnNewEncryptionKey: {
      static const struct {
        int32_t Code;
        const char16_t* Name;
      } names[] = {{eConnSSLCACert, u"SSLCACert"},
                   {eConnSSLCert, u"SSLCert"},
                   {eConnSSLKey, u"SSLKey"},
                   {eConnEncryptionKey, u"EncryptionKey"},
                   {eConnNewEncryptionKey, u"NewEncryptionKey"}};
      if (Trim(OptionText(value)).empty()) return DBXERR_NONE;
      for (const auto& row : names)
        if (row.Code == code) return RefuseProtectionOption(row.Name);
      return DBXERR_NONE;
    }
    default: return TCRSQLConnection::SetOption(code, value);
  }
}

uint16_t TSQLServerSQLConnection::GetOption(int32_t code, void* buffer, int32_t capacity, uint16_t* length) {
  auto* text = static_cast<char16_t*>(buffer);
  const int64_t units = capacity / 2;
  auto answer = [&](const String& s, bool withLength) {
    CopyStringToBuffer(s, text, units);
    if (withLength && length != nullptr) *length = static_cast<uint16_t>(s.size() * 2 > 0xFFFF ? 0xFFFF : s.size() * 2);
    return DBXERR_NONE;
  };
  switch (code) {
    case eConnTransIsolation: {
      Variant v;
      InnerTransaction()->GetProp(prIsolationLevel, v);
      uint8_t level;
      try {
        level = ConvertQormIsoLevelToDBX(TCRIsolationLevel(v.AsInteger()));
      } catch (const EDBXError& e) {
        SetErrorText(e.Message());
        return e.Status;
      }
      if (buffer != nullptr && capacity >= 1) {
        std::memcpy(buffer, &level, 1);
        if (length != nullptr) *length = 1;
      }
      return DBXERR_NONE;
    }
    case eConnQuotedObjectName: return answer(MSSQLInfo()->NormalizeName(FQualifiedName, false, false), true);
    case eConnBCDPrecision: return answer(IntToStr(FBCDPrecision) + u"," + IntToStr(FBCDScale), true);
    case eConnUseUnicode: return answer(BoolText(FUseUnicode, true), false);
    case eConnParamPrefix: return answer(BoolText(FParamPrefix, false), true);
    case eConnIsSQLAzureEdition: return answer(BoolText(GetMSConnection()->IsSQLAzureEdition(), false), true);
    default: return TCRSQLConnection::GetOption(code, buffer, capacity, length);
  }
}

void TSQLServerSQLConnection::SaveIsolationLevel(const TTransactionDesc* desc) {
  const TCRIsolationLevel level = ConvertDBXIsoLevelToQorm(desc->IsolationLevel);  // a custom level is refused
  Variant old;
  InnerTransaction()->GetProp(prIsolationLevel, old);
  FOldIsoLevel = TCRIsolationLevel(old.AsInteger());
  InnerTransaction()->SetProp(prIsolationLevel, int32_t(level));
}

void TSQLServerSQLConnection::RestoreIsolationLevel(const TTransactionDesc*) {
  InnerTransaction()->SetProp(prIsolationLevel, int32_t(FOldIsoLevel));
}

void TSQLServerSQLConnection::ApplySettings(bool serverAuthentication) {
  TCRConnection& c = *FConnection;
  c.SetProp(prPort, FPort);
  c.SetProp(prMSProvider, int32_t(FProvider));  // refuses every kind but automatic and direct
  c.SetProp(prMSIPVersion, int32_t(FIPVersion));
  c.SetProp(prMSCompactVersion, int32_t(FCompactVersion));
  c.SetProp(prMSNativeClientVersion, int32_t(FNativeClientVersion));
  c.SetProp(prMSAuthentication, int32_t(serverAuthentication ? auServer : auWindows));
  c.SetProp(prMSEncrypt, FEncrypt);
  c.SetProp(prMSAutoTranslate, FAutoTranslate);
  c.SetProp(prMSPacketSize, FPacketSize);
  c.SetProp(prMSLanguage, FLanguage);
  c.SetProp(prMSNetworkLibrary, FNetworkLibrary);
  c.SetProp(prMSApplicationName, FApplicationName);
  c.SetProp(prMSWorkstationID, FWorkstationID);
  c.SetProp(prMSFailoverPartner, FFailoverPartner);
  c.SetProp(prMSMultipleActiveResultSets, FMultipleActiveResultSets);
  c.SetProp(prEnableBCD, false);
  c.SetProp(prEnableFMTBCD, FEnableBCD);
  c.SetProp(prMSBCDPrecision, FBCDPrecision);
  c.SetProp(prMSBCDScale, FBCDScale);
  c.SetProp(prMSWideMemos, FUseUnicodeMemo);
  c.SetProp(prMSMaxDatabaseSize, FMaxDatabaseSize);
  c.SetProp(prMSTrustServerCertificate, FTrustServerCertificate);
  c.SetProp(prMSTlsMinDhBits, FTlsMinDhBits);
  c.SetProp(prMSTlsMinRsaBits, FTlsMinRsaBits);
  c.SetProp(prMSTlsOffer3Des, FTlsOffer3Des);
  c.SetProp(prMSInitialFileName, FAttachDBFileName);
}

namespace {

// OnlyDirectMessage: the refusal of a connection whose provider is another
// client than the driver's own (chosen by the connection's VendorLib when
// that names one, else by the driver's VendorLib or function or the Custom
// String's Provider), naming the names that connect.
String OnlyDirectMessage(TMSProvider provider, bool byVendor, const String& vendorLib) {
  String asked;
  switch (provider) {
    case prSQL: asked = u"the OLE DB provider"; break;
    case prNativeClient: asked = u"the native client"; break;
    case prCompact: asked = u"the compact edition's provider"; break;
    default: asked = u"the OLE DB driver"; break;
  }
  String text = u"Only Direct mode is supported: " + asked;
  text += byVendor ? u" (VendorLib \"" + vendorLib + u"\")"
                   : String(u" (asked for by the driver's VendorLib or function, or the Custom String's Provider)");
  text += u" is a client library this driver does not load; the driver's own client connects through the "
          u"driver function getSQLDriverSQLServerDirect, or with VendorLib empty and Provider=ZUD in the "
          u"Custom String";
  return text;
}

}  // namespace

uint16_t TSQLServerSQLConnection::connect(const char16_t* database, const char16_t* user, const char16_t* password) {
  // 0. A connection whose link the client gave up or that failed for good
  // (a host thread cancelled inside a call, a reset) has no session left:
  // it connects anew, as after a Disconnect, rather than keep the old
  // link's failure.
  if (TTDS7Connection* link = FConnection->GetConnected() ? GetMSConnection()->GetLink() : nullptr) {
    String text;
    int32_t code = 0;
    if (link->GetTransport() == nullptr || link->Failure(text, code)) TCRSQLConnection::disconnect();
  }
  // 1. The authentication kind.
  bool serverAuthentication;
  switch (FOSAuthentication) {
    case auTrue: serverAuthentication = false; break;
    case auFalse: serverAuthentication = true; break;
    default: serverAuthentication = user != nullptr && user[0] != 0; break;
  }
  // 2. The client library named by VendorLib (with ".dll" or without, in
  // any case); most connections name none.
  bool byVendor = false;
  if (!FVendorLib.empty()) {
    const String vendor = LowerCase(FVendorLib);
    StringView stem = vendor;
    if (stem.size() > 4 && stem.substr(stem.size() - 4) == u".dll") stem.remove_suffix(4);
    if (stem == u"sqloledb") {
      FProvider = prSQL;
      byVendor = true;
    } else if (stem == u"sqlncli") {
      FProvider = prNativeClient;
      FNativeClientVersion = ncAuto;
      byVendor = true;
    } else if (stem == u"sqlncli10") {
      FProvider = prNativeClient;
      FNativeClientVersion = nc2008;
      byVendor = true;
    } else if (stem == u"sqlncli11") {
      FProvider = prNativeClient;
      FNativeClientVersion = nc2012;
      byVendor = true;
    } else if (stem == u"sqlceoledb30") {
      FCompactVersion = cv30;
    } else if (stem == u"sqlceoledb35") {
      FCompactVersion = cv35;
    } else if (stem == u"sqlceoledb40") {
      FCompactVersion = cv40;
    } else if (stem == u"msoledbsql") {
      FProvider = prMSOLEDB;
      byVendor = true;
    }
  }
  // Only the driver's own protocol client connects: the refusal says what
  // asked for another and what connects instead.
  if (FProvider != prAuto && FProvider != prDirect)
    throw Exception(OnlyDirectMessage(FProvider, byVendor, FVendorLib));
  // 3. The settings.
  ApplySettings(serverAuthentication);
  // 4. Server and database.
  const String databaseText = database ? String(database) : String();
  String server;
  if (!FHostName.empty()) {
    server = FHostName;
    FConnection->SetProp(prDatabase, databaseText);
  } else if (const size_t slash = databaseText.find(u'/'); slash != String::npos) {
    server = databaseText.substr(0, slash);
    String name = databaseText.substr(slash + 1);
    if (name.empty()) name = u"master";
    FConnection->SetProp(prDatabase, name);
  } else {
    server = databaseText;
  }
  // 5. Open.
  return TCRSQLConnection::connect(server.c_str(), user, password);
}

uint16_t TSQLServerSQLConnection::disconnect() {
  const uint16_t status = TCRSQLConnection::disconnect();
  FHostName.clear();
  return status;
}

TCRSQLObject* TSQLServerSQLConnection::getSQLMetaData() { return new TSQLServerSQLMetaData(this); }

TCRSQLObject* TSQLServerSQLConnection::getSQLCommand() {
  auto command = std::make_unique<TSQLServerSQLCommand>(this);
  command->Init();
  return command.release();
}

}  // namespace jvo
