// TCRConnection: the abstract database connection of the access layer.
// TCRConnector: the abstract object a connection creates to do the network
// work. EFailOver: names why a connection was lost.
//
// A connection holds the credentials and connection-wide options (property
// ids, cr_props.h), owns its internal transaction, its SQL-information object
// and its SSL options, lends one cached internal command and record set, and
// carries the error hook DoError through which a failed statement can make
// the connection reconnect.
//
// Construction: a C++ constructor cannot reach a derived class's override,
// so the internal transaction (made by the virtual GetTransactionClass) is
// created on first use by GetInternalTransaction, which also adds the
// connection to it; the SQL-information object is created on first use too.
//
// Destruction: the base destructor cannot call the derived Disconnect, so a
// derived connection calls Disconnect in its own destructor. The base then
// frees the internal transaction, the SQL information, the SSL options and
// the cached command and record set; the password wipes itself.
//
// The password is kept only in a self-wiping string (TSecureString): no
// block that held it goes back to the heap unwiped, and it is never handed
// out as a plain copy (GetProp refuses it; GetPassword lends the string).
//
// A connection is used by one thread at a time; FCommandLock guards only the
// cache fields of the internal command and record set.
#pragma once

#include <cstdint>
#include <memory>

#include "access/cr_props.h"
#include "access/cr_transaction.h"
#include "access/sql_info.h"
#include "foundation/cr_functions.h"
#include "foundation/secure_bytes.h"
#include "memdata/data_types.h"
#include "rtl/classinfo.h"
#include "rtl/exception.h"
#include "rtl/method.h"
#include "rtl/sync.h"
#include "transport/connection_options.h"

namespace jvo {

// kReconnectedNotice: the line added to the error after which the
// connection logged in again (the Reconnect option), by whichever call met
// the error.
inline constexpr const char16_t* kReconnectedNotice =
    u"The connection logged in again as a new session (Reconnect): the statement was not run again, and the new "
    u"session has the login's database and settings and none of the old session's temporary tables or "
    u"transactions";
// AddReconnectedNotice: kReconnectedNotice on a line of its own after
// Message; false, and Message as it was, when it already carries it (an
// error met below noted it there).
inline bool AddReconnectedNotice(String& message) {
  if (message.find(kReconnectedNotice) != String::npos) return false;
  message += u"\r\n";
  message += kReconnectedNotice;
  return true;
}

class TCRConnection;
class TCRCommand;
class TCRCommandClass;
class TCRRecordSet;
class TCRRecordSetClass;

enum TConnLostCause : uint8_t {
  clUnknown,
  clExecute,
  clOpen,
  clRefresh,
  clApply,
  clServiceQuery,
  clTransStart,
  clConnectionApply,
  clConnect
};

class EFailOver : public Exception {
 public:
  explicit EFailOver(TConnLostCause cause) : Exception(String()), FConnLostCause(cause) {}
  TConnLostCause FConnLostCause;
  JVO_EXCEPTION(EFailOver)
};

class TCRConnector : public TObject {
  JVO_CLASS(TCRConnector, TObject)
 public:
  explicit TCRConnector(TCRConnection* owner) : FOwner(owner) {}
  ~TCRConnector() override = default;

  // CloneException: a new plain exception with E's message.
  static Exception* CloneException(const Exception& e) { return new Exception(e.Message()); }
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual void SetDatabase(const String& value) = 0;
  virtual String GetClientVersionFull() { return String(); }
  virtual String GetClientVersion() = 0;
  virtual int32_t GetClientMajorVersion() = 0;

  TCRConnection* FOwner;
  String FServerName;
  String FServerVersion;
  int32_t FServerMajorVersion = 0;
  int32_t FServerMinorVersion = 0;
};

using TErrorProc = TMethod<void(const Exception& e, bool& fail, bool& reconnect, int32_t reconnectAttempt)>;
using TInfoMessageProc = TMethod<void(const Exception& e)>;
using TReconnectProc = TMethod<void()>;
using TGetPooledConnection = TMethod<TCRConnection*()>;

class TCRConnection : public TObject {
  JVO_CLASS(TCRConnection, TObject)
 public:
  TCRConnection();
  ~TCRConnection() override;
  TCRConnection(const TCRConnection&) = delete;
  TCRConnection& operator=(const TCRConnection&) = delete;

  // CreateSQLInfo: a new object of the command class's SQL-information
  // class, over the command class's lexer class.
  virtual TSQLInfo* CreateSQLInfo();
  virtual const TCRCommandClass* GetInternalCommandClass() { return GetCommandClass(); }
  virtual bool CheckCommand(TCRCommand* command) {
    (void)command;
    return true;
  }
  virtual void InitCommandProps(TCRCommand* command) { (void)command; }
  virtual bool CheckRecordSet(TCRRecordSet* recordSet) {
    (void)recordSet;
    return true;
  }
  // InitRecordSetProps: FlatBuffers False, LongStrings True, FetchAll True.
  virtual void InitRecordSetProps(TCRRecordSet* recordSet);
  virtual const TCRCommandClass* GetCommandClass() = 0;
  virtual const TCRRecordSetClass* GetRecordSetClass() = 0;
  virtual const TCRTransactionClass* GetTransactionClass() = 0;
  // DoError: the error hook (see the .cpp); never raises E itself and never
  // changes fail; only a failure of FOnError leaves it.
  virtual void DoError(const Exception& e, bool& fail);
  // The error hook's new login that did not complete (every attempt
  // failed, or the thread ended inside it: a cancel, or an exit from the
  // host's trace callback) leaves the connection failed for good, never a
  // new session the host was not told of: FLoginAgainFailure holds the
  // text every later call that would log in fails with (RaiseLoginAgain-
  // Failure, in a derived Connect), until the host connects again or
  // disconnects (ForgetLoginAgainFailure).
  void RaiseLoginAgainFailure() const;
  void ForgetLoginAgainFailure() { String().swap(FLoginAgainFailure); }
  bool LoginAgainFailed() const { return !FLoginAgainFailure.empty(); }
  // Connect: the tick count into FConnectionTime and FIsValid True; a
  // derived connection calls it after it has connected.
  virtual void Connect(const String& connectString);
  virtual void Disconnect() = 0;
  virtual void Ping() = 0;
  virtual void Assign(TCRConnection* source);
  virtual void AssignConnect(TCRConnection* source) = 0;
  virtual TCRTransaction* GetInternalTransaction();
  virtual void SetIsolationLevel(TCRIsolationLevel value) { FIsolationLevel = value; }
  virtual void SetUsername(const String& value) { FUsername = value; }
  // SetPassword: the old password is wiped, the new one copied into the
  // self-wiping string.
  virtual void SetPassword(StringView value);
  virtual void SetServer(const String& value) { FServer = value; }
  virtual bool CheckIsValid() = 0;
  virtual String GetServerVersion() = 0;
  virtual String GetServerVersionFull() = 0;
  virtual String GetClientVersion() = 0;
  virtual TCRConnector* GetConnector() { return nullptr; }
  virtual bool CanChangeDatabase() { return true; }
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value);

  bool GetConnected() const { return FConnected; }
  void SetConnected(bool value);
  const String& GetUsername() const { return FUsername; }
  const TSecureString& GetPassword() const { return FPassword; }
  const String& GetServer() const { return FServer; }
  TSQLInfo* GetSQLInfo();
  TSSLOptions* SSLOptions() { return FSSLOptions.get(); }

  // The internal command: GetCommand lends the cached one (or a new one);
  // ReleaseCommand gives it back (caches it, or frees it when the cache is
  // taken) and clears the caller's variable. ExecuteSQL runs one statement
  // through it and gives it back also on failure.
  TCRCommand* GetCommand();
  void ReleaseCommand(TCRCommand*& command);
  void ExecuteSQL(const String& sql);
  // The internal record set, the same way. OpenRecordSet: the open record
  // set, or null (the record set released) when it holds no records.
  TCRRecordSet* GetRecordSet();
  void ReleaseRecordSet(TCRRecordSet*& recordSet);
  TCRRecordSet* OpenRecordSet(const String& sql);

  TErrorProc FOnError;
  TInfoMessageProc FOnInfoMessage;
  TReconnectProc FOnReconnectError;
  TReconnectProc FOnReconnectSuccess;
  uint32_t FConnectionTime = 0;
  std::unique_ptr<TSQLInfo> FSQLinfo;
  TGetPooledConnection FGetPooledConnection;
  bool FAdditional = false;
  std::unique_ptr<TCRCommand> FCommand;  // the parked internal command
  std::unique_ptr<TCRRecordSet> FRecordSet;  // the parked internal record set
  TCriticalSection FCommandLock;
  std::unique_ptr<TCRTransaction> FInternalTransaction;
  bool FConnected = false;
  bool FNativeConnection = true;
  String FUsername;
  TSecureString FPassword;
  String FServer, FDatabase;
  bool FAutoCommit = false;
  bool FConvertEOL = false;
  bool FIsValid = true;
  void* FPool = nullptr;
  int32_t FPoolVersion = 0;
  void* FComponent = nullptr;
  bool FDisconnectedMode = false;
  TCRIsolationLevel FIsolationLevel = ilReadCommitted;
  bool FEnableBCD = false;
  bool FEnableFMTBCD = false;
  bool FInProcessError = false;
  bool FReconnected = false;
  String FLoginAgainFailure;
  TSortType FDefaultSortType = stCaseSensitive;
  std::unique_ptr<TSSLOptions> FSSLOptions;

 protected:
  TCRCommand* CreateInternalCommand();
  TCRRecordSet* CreateInternalRecordSet();
};

}  // namespace jvo
