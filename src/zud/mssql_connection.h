// TMSSQLConnection: a SQL Server connection over ZUD 7 with its options
// (TMSSQLConnectionOptions, set and read as property ids), the connector of
// one login (TTDS7Connector), the set-up batch sent after each login, the
// database and isolation-level changes of an open connection and the
// password change.
//
// TTDSConnector / TTDS7Connector: the login of one connection: the login
// record from the connection's settings (with the server address resolved,
// a named instance through the SQL Browser), the ZUD 7 link, and the three
// link callbacks that turn server messages and link failures into ETDSError
// (through the connection's error hook, which may reconnect) or hand
// information messages to the connection.
//
// Names that reach SQL text (the database of "USE") are quoted with [ ] and
// a ] inside doubled.
//
// Commands and record sets of the connection are the ZUD 7 ones
// (TTDS7Command, TTDS7RecordSet, zud_command.h and zud_record_set.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "access/cr_command.h"
#include "access/cr_connection.h"
#include "zud/mssql_errors.h"
#include "zud/zud7_command_context.h"
#include "zud/zud7_login.h"
#include "zud/zud_login_info.h"

namespace jvo {

class TMSSQLConnection;

enum TMSProvider : uint8_t { prAuto, prSQL, prNativeClient, prCompact, prDirect, prMSOLEDB };
enum TMSAuthentication : uint8_t { auWindows, auServer };
enum TApplicationIntent : uint8_t { aiReadWrite, aiReadOnly };
enum TCompactVersion : uint8_t { cvAuto, cv30, cv35, cv40 };
enum TNativeClientVersion : uint8_t { ncAuto, nc2005, nc2008, nc2012 };
enum TMSInitMode : uint8_t { imReadOnly, imReadWrite, imExclusive, imShareRead };
enum TCompactCommitMode : uint8_t { cmAsynchCommit, cmSynchCommit };

// Connection property ids of SQL Server.
constexpr int32_t prMSMultipleConnections = 46;
constexpr int32_t prMSIPVersion = 80;
constexpr int32_t prMSAuthentication = 1002;
constexpr int32_t prMSQuotedIdentifier = 1016;
constexpr int32_t prMSLanguage = 1017;
constexpr int32_t prMSEncrypt = 1018;
constexpr int32_t prMSNetworkLibrary = 1019;
constexpr int32_t prMSPacketSize = 1020;
constexpr int32_t prMSBCDPrecision = 1021;
constexpr int32_t prMSBCDScale = 1022;
constexpr int32_t prMSApplicationName = 1024;
constexpr int32_t prMSWorkstationID = 1025;
constexpr int32_t prMSAutoTranslate = 1026;
constexpr int32_t prMSProvider = 1028;
constexpr int32_t prMSPersistSecurityInfo = 1030;
constexpr int32_t prMSInitialFileName = 1031;
constexpr int32_t prMSMultipleActiveResultSets = 1032;
constexpr int32_t prMSOldPassword = 1040;
constexpr int32_t prMSMaxDatabaseSize = 1041;
constexpr int32_t prMSFailoverPartner = 1042;
constexpr int32_t prMSTrustServerCertificate = 1045;
constexpr int32_t prMSTempFileDirectory = 1050;
constexpr int32_t prMSTempFileMaxSize = 1051;
constexpr int32_t prMSDefaultLockEscalation = 1052;
constexpr int32_t prMSDefaultLockTimeout = 1053;
constexpr int32_t prMSAutoShrinkThreshold = 1054;
constexpr int32_t prMSMaxBufferSize = 1055;
constexpr int32_t prMSFlushInterval = 1056;
constexpr int32_t prMSTransactionCommitMode = 1057;
constexpr int32_t prMSLockTimeout = 1058;
constexpr int32_t prMSLockEscalation = 1059;
constexpr int32_t prMSInitMode = 1060;
constexpr int32_t prMSWideMemos = 1061;
constexpr int32_t prMSCompactVersion = 1062;
constexpr int32_t prMSSetLockTimeout = 1064;
constexpr int32_t prMSNativeClientVersion = 1065;
constexpr int32_t prMSLocaleIdentifier = 1077;
constexpr int32_t prMSForceCreateDatabase = 1079;
constexpr int32_t prMSApplicationIntent = 1080;
constexpr int32_t prMSMultiSubnetFailover = 1081;
// The login's TLS: the smallest DHE group accepted (bits), and whether the
// 3DES suites are offered too (both for old servers).
constexpr int32_t prMSTlsMinDhBits = 1120;
constexpr int32_t prMSTlsOffer3Des = 1121;
constexpr int32_t prMSTlsMinRsaBits = 1122;

struct TMSSQLConnectionOptions {
  TApplicationIntent ApplicationIntent = aiReadWrite;
  String ApplicationName;
  TMSAuthentication Authentication = auServer;
  int32_t AutoShrinkThreshold = 60;
  bool AutoTranslate = true;
  int32_t BCDPrecision = 0;
  int32_t BCDScale = 0;
  TCompactVersion CompactVersion = cvAuto;
  int32_t ConnectionTimeout = 15;
  int32_t DefaultLockEscalation = 100;
  int32_t DefaultLockTimeout = 2000;
  bool Encrypt = false;
  String FailoverPartner;
  int32_t FlushInterval = 10;
  bool ForceCreateDatabase = true;
  String InitialFileName;
  TMSInitMode InitMode = imReadWrite;
  String Language;
  uint32_t LocaleIdentifier = 1033;
  int32_t LockEscalation = 100;
  int32_t LockTimeout = 2000;
  int32_t MaxBufferSize = 640;
  int32_t MaxDatabaseSize = 128;
  bool MultipleActiveResultSets = false;
  bool MultipleConnections = true;
  TNativeClientVersion NativeClientVersion = ncAuto;
  String NetworkLibrary;
  TSecureString OldPassword;  // self-wiping, as the connection's password
  int32_t PacketSize = 4096;
  bool PersistSecurityInfo = false;
  bool QuotedIdentifier = true;
  bool SetLockTimeout = false;
  String TempFileDirectory;
  int32_t TempFileMaxSize = 128;
  TCompactCommitMode TransactionCommitMode = cmAsynchCommit;
  bool TrustServerCertificate = false;
  int32_t TlsMinDhBits = 2048;
  int32_t TlsMinRsaBits = 2048;
  bool TlsOffer3Des = false;
  bool WideMemos = true;
  String WorkstationID;
  bool MultiSubnetFailover = false;
};

constexpr const char16_t* kLoginTimeoutExpired = u"Login timeout expired";
constexpr const char16_t* kQueryTimeoutExpired = u"Query timeout expired";

class TTDSConnector : public TCRConnector {
  JVO_CLASS(TTDSConnector, TCRConnector)
 public:
  explicit TTDSConnector(TCRConnection* Owner);
  ~TTDSConnector() override;

  // CloneException: an ETDSError copied with Assign, any other exception
  // as a plain one with the same message.
  static Exception* CloneException(const Exception& E);
  void Connect() override;
  void Disconnect() override;
  String GetClientVersion() override;
  int32_t GetClientMajorVersion() override;
  virtual bool GetEncrypt() { return false; }
  virtual bool MultipleConnectionsSupported() { return false; }

  // The link callbacks. DoLinkError: a link that ran out of its time limit
  // reports kLoginTimeoutExpired or kQueryTimeoutExpired (LinkErrorCode
  // EAGAIN) in place of the socket's text.
  void DoLinkError(int32_t Code, const String& Message, TObject* Owner);
  void DoServerMessages(const std::vector<TTDSServerMessage>& Messages, TObject* Component,
                        TTDSCommandContext* Context);
  void DoInfoMessage(const TTDSServerMessage& Message, TObject* Component, TTDSConnection* Link);
  void DoServerInfo(const String& Name, const String& Version, int32_t Major, int32_t Minor);

  TTDS7Connection* GetLink() const { return Link.get(); }
  TTDSLoginInfo LoginInfo;

 private:
  String TimeoutMessage() const;

 public:

 protected:
  virtual void InitLoginInfo() = 0;
  virtual void CreateTransport();
  virtual TIPVersion GetIPVersion() { return ivIPv4; }
  // Raise: E through the owner's error hook: raised when the hook leaves it
  // failing, else the silent abort.
  [[noreturn]] void RaiseThroughOwner(const ETDSError& E);
  // RaiseAfterHook: E once the error hook ran (Fail: it let the error
  // stand, else EAbort), with kReconnectedNotice added when the hook
  // logged in again.
  [[noreturn]] void RaiseAfterHook(const ETDSError& E, bool Fail);
  // RaiseFatal: an error of class 20 or more, after which the server ends
  // the session. The link records it (and whether a transaction was open)
  // for the error hook, which may log in again; when it does not, the link
  // is closed with the error as the reason, and what the session had open
  // counts as rolled back.
  [[noreturn]] void RaiseFatal(const ETDSError& E, uint8_t Class);

  std::unique_ptr<TTDS7Connection> Link;
};

class TTDS7Connector : public TTDSConnector {
  JVO_CLASS(TTDS7Connector, TTDSConnector)
 public:
  explicit TTDS7Connector(TMSSQLConnection* Owner);

  // SetDatabase: "USE [name]", or a new login into it on the cloud edition.
  void SetDatabase(const String& Name) override;
  bool GetEncrypt() override;
  bool MultipleConnectionsSupported() override;
  void DoCollation(const TBytes& NewValue, const TBytes& OldValue);

  // The SQL Browser port asked for a named instance (the standard one unless
  // changed, for tests).
  static int32_t BrowserPort;

 protected:
  void InitLoginInfo() override;
  void CreateTransport() override;
  TIPVersion GetIPVersion() override;

 private:
  TMSSQLConnection* MSOwner() const;
  TIPVersion FIPVersion = ivIPv4;  // the address's (InitLoginInfo)
};

class TMSSQLConnection : public TCRConnection {
  JVO_CLASS(TMSSQLConnection, TCRConnection)
 public:
  TMSSQLConnection();
  ~TMSSQLConnection() override;

  bool CheckCommand(TCRCommand* command) override;
  void InitCommandProps(TCRCommand* command) override;
  const TCRCommandClass* GetCommandClass() override;
  const TCRRecordSetClass* GetRecordSetClass() override;
  const TCRTransactionClass* GetTransactionClass() override;
  void Connect(const String& connectString) override;
  void Disconnect() override;
  void Ping() override;
  void Assign(TCRConnection* source) override;
  void AssignConnect(TCRConnection* source) override;
  void SetIsolationLevel(TCRIsolationLevel value) override;
  void SetServer(const String& value) override;
  bool CheckIsValid() override;
  String GetServerVersion() override;
  String GetServerVersionFull() override;
  String GetClientVersion() override;
  TCRConnector* GetConnector() override { return FConnector.get(); }
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) override;

  // InitConnection: the set-up batch of a new login.
  void InitConnection();
  bool IsSQLAzureEdition();
  String GetServerEdition();
  // TranCount: the session's @@TRANCOUNT, asked of the server (a link below
  // 7.2 announces no transaction, so the driver asks where it must know).
  int32_t TranCount();
  // QueryFirstValue: the first field of the first row of Sql's result, run
  // on the internal record set (Null when there is none).
  Variant QueryFirstValue(const String& sql);
  void SetDatabase(const String& value);
  void SetQuotedIdentifier(bool value);
  void SetProvider(TMSProvider value);
  void ChangePassword(StringView newPassword);
  int32_t ServerMajorVer();
  // SetupBatchText: the text InitConnection sends (empty: nothing).
  String SetupBatchText();
  // ExecuteLoginSetting: ExecuteSQL of a setting every login of the
  // connection makes (the set-up batch, or a setting the connection keeps
  // and sends at its next logins too): it leaves the session nothing a new
  // login lacks (TTDSConnection::SendingLoginSettings).
  void ExecuteLoginSetting(const String& sql);

  // FreeReplacedConnectors: frees the connectors a login inside the error
  // hook replaced (the caller knows that none of their calls is on the
  // stack: the outermost call on the connection returns).
  void FreeReplacedConnectors() { FRetired.clear(); }

  // The ZUD link of the current login (none before the first connect).
  TTDS7Connection* GetLink() const;
  // The connection's server session (see TTDSServerSession): shared with
  // each link it logs in on, so that it outlives a login. Every ending of
  // the session ends it: Disconnect (the error hook's, before the Reconnect
  // option's new login, as seLoggedInAgain), a login, a fatal error.
  TTDSServerSession& ServerSession() const { return *FServerSession; }
  const std::shared_ptr<TTDSServerSession>& SharedServerSession() const { return FServerSession; }

  TMSSQLConnectionOptions Options;
  // FLoginLanguage: the language the login asks for: empty (the login's
  // default) but on an additional connection, which logs in with the
  // language of the session it serves beside.
  String FLoginLanguage;
  TMSProvider FProvider = prAuto;
  TIPVersion FIPVersion = ivIPv4;
  String FHost;
  String FInstanceName;
  int32_t FPort = 1433;
  String FServerEdition;
  bool FIsSQLAzureEdition = false;
  bool FInGetServerEdition = false;

 private:
  // Made first, so that it goes last: links and watchers reach it until then.
  std::shared_ptr<TTDSServerSession> FServerSession = std::make_shared<TTDSServerSession>();
  // FConnector is the login in use; connectors replaced while one of their
  // callbacks runs (a reconnect inside the error hook) are kept in
  // FRetired until no callback can be on the stack (the next Connect
  // outside the hook, or FreeReplacedConnectors).
  std::shared_ptr<TTDSConnector> FConnector;
  std::vector<std::shared_ptr<TTDSConnector>> FRetired;
};

}  // namespace jvo
