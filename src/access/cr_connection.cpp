#include "access/cr_connection.h"

#include <utility>

#include "access/cr_command.h"
#include "access/cr_record_set.h"
#include "foundation/cr_functions.h"

namespace jvo {

namespace {

// The connection parks one internal command and one internal record set for
// reuse. TakeParked: the parked object when check accepts it (a refused one
// is deleted), else a new one from create; the slot is left empty.
template <class T, class Check, class Create>
std::unique_ptr<T> TakeParked(std::unique_ptr<T>& slot, Check check, Create create) {
  if (std::unique_ptr<T> parked = std::move(slot)) {
    if (check(parked.get())) return parked;
  }
  return create();
}

// Park: the object goes into an empty slot and is deleted when the slot is
// taken.
template <class T>
void Park(std::unique_ptr<T>& slot, std::unique_ptr<T> object) {
  if (slot == nullptr) slot = std::move(object);
}

// IgnoreFailure: runs a reconnect step whose failure must not leave the
// error hook. Only the library's own errors are dropped; anything else
// (out of memory, a broken invariant) still travels.
template <class Step>
void IgnoreFailure(Step step) {
  try {
    step();
  } catch (const Exception&) {
  }
}

// TFlagScope: the flag holds `during` for the life of the scope and `after`
// on every way out of it.
class TFlagScope {
 public:
  TFlagScope(bool& flag, bool during, bool after) : FFlag(flag), FAfter(after) { flag = during; }
  ~TFlagScope() { FFlag = FAfter; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& FFlag;
  bool FAfter;
};

}  // namespace

TCRConnection::TCRConnection() : FSSLOptions(std::make_unique<TSSLOptions>()) {}

TCRConnection::~TCRConnection() {
  // The order the parts were always released in: the transaction first.
  FInternalTransaction.reset();
  FSQLinfo.reset();
  FSSLOptions.reset();
  FCommand.reset();
  FRecordSet.reset();
}

TSQLInfo* TCRConnection::CreateSQLInfo() {
  const TCRCommandClass* cls = GetCommandClass();
  return cls->GetSQLInfoClass()->Create(cls->GetParserClass());
}

TSQLInfo* TCRConnection::GetSQLInfo() {
  if (FSQLinfo == nullptr) FSQLinfo.reset(CreateSQLInfo());
  return FSQLinfo.get();
}

TCRTransaction* TCRConnection::GetInternalTransaction() {
  if (FInternalTransaction == nullptr) {
    std::unique_ptr<TCRTransaction> transaction(GetTransactionClass()->Create());
    transaction->AddConnection(this);
    FInternalTransaction = std::move(transaction);
  }
  return FInternalTransaction.get();
}

void TCRConnection::InitRecordSetProps(TCRRecordSet* recordSet) {
  recordSet->SetProp(prFlatBuffers, false);
  recordSet->SetProp(prLongStrings, true);
  recordSet->SetProp(prFetchAll, true);
}

void TCRConnection::SetPassword(StringView value) {
  FPassword.Wipe();
  FPassword.assign(value.begin(), value.end());
}

void TCRConnection::Connect(const String&) {
  FConnectionTime = GetTickCount();
  FIsValid = true;
}

void TCRConnection::SetConnected(bool value) {
  if (value) Connect(String());
  else Disconnect();
}

void TCRConnection::Assign(TCRConnection* source) {
  FServer = source->FServer;
  FUsername = source->FUsername;
  SetPassword(source->FPassword);
  FEnableBCD = source->FEnableBCD;
  FEnableFMTBCD = source->FEnableFMTBCD;
  FOnError = source->FOnError;
  source->FSSLOptions->AssignTo(FSSLOptions.get());
}

namespace {
constexpr char16_t kClosedAfter[] = u"The connection was closed by the client after an earlier failure: ";
}  // namespace

void TCRConnection::RaiseLoginAgainFailure() const {
  if (!FLoginAgainFailure.empty()) throw Exception(FLoginAgainFailure);
}

// DoError: the handler decides; it is called before every attempt with the
// number of attempts made so far and answers through reconnect whether to
// try (again). The loop ends at the first successful reconnect or when the
// handler answers False; only in the second case after at least one attempt
// does FOnReconnectError run, and then, as when the thread ends inside an
// attempt, the connection has failed for good (FLoginAgainFailure).
void TCRConnection::DoError(const Exception& e, bool& fail) {
  int32_t attempt = 0;
  // A thread that ends inside the new login (its unwind passes here)
  // leaves the connection failed for good.
  struct TUnfinished {
    TCRConnection* Connection;
    bool Armed = false;
    ~TUnfinished() {
      if (!Armed) return;
      try {
        Connection->FLoginAgainFailure =
            String(kClosedAfter) +
            u"a thread of the host was cancelled inside a call (the connection was logging in again after the "
            u"server ended its session)";
      } catch (...) {
        // (Out of memory: the connection stays not connected.)
      }
    }
  } unfinished{this};
  String loginFailure;
  while (true) {
    if (FInProcessError) return;
    bool reconnect = attempt > 0;
    if (FOnError) {
      const TFlagScope inError(FInProcessError, true, false);
      FOnError(e, fail, reconnect, attempt);  // its failure leaves the hook
    }
    if (reconnect) {
      // From the old session's end on (its link's close may be where the
      // thread ends).
      unfinished.Armed = true;
      const TFlagScope inError(FInProcessError, true, false);
      FReconnected = false;
      if (attempt == 0) {
        IgnoreFailure([this] {
          Variant timeout;
          GetProp(prConnectionTimeout, timeout);
          SetProp(prConnectionTimeout, int32_t(1));
          IgnoreFailure([this] { Disconnect(); });
          SetProp(prConnectionTimeout, timeout);
        });
      }
      try {
        Connect(String());
        if (FOnReconnectSuccess) FOnReconnectSuccess();
        FReconnected = true;
      } catch (const Exception& x) {
        loginFailure = x.Message();
      }
      ++attempt;
    } else if (attempt > 0 && !FReconnected && FOnReconnectError) {
      const TFlagScope inError(FInProcessError, true, false);
      const TFlagScope connected(FConnected, true, false);
      IgnoreFailure([this] { FOnReconnectError(); });
    }
    if (!reconnect || FReconnected) {
      unfinished.Armed = false;
      if (attempt > 0 && !FReconnected)
        FLoginAgainFailure = String(kClosedAfter) + u"the server ended the session (" + e.Message() +
                             u") and logging in again failed: " + loginFailure;
      return;
    }
  }
}

// ---- the internal command ----

TCRCommand* TCRConnection::CreateInternalCommand() {
  std::unique_ptr<TCRCommand> command(GetInternalCommandClass()->Create());
  command->SetConnection(this);
  command->FComponent = FComponent;
  InitCommandProps(command.get());
  return command.release();
}

TCRCommand* TCRConnection::GetCommand() {
  TCriticalSectionLock lock(FCommandLock);
  return TakeParked(
             FCommand, [this](TCRCommand* c) { return CheckCommand(c); },
             [this] { return std::unique_ptr<TCRCommand>(CreateInternalCommand()); })
      .release();
}

void TCRConnection::ReleaseCommand(TCRCommand*& command) {
  std::unique_ptr<TCRCommand> owned(std::exchange(command, nullptr));
  if (owned == nullptr) return;
  TCriticalSectionLock lock(FCommandLock);
  Park(FCommand, std::move(owned));
}

void TCRConnection::ExecuteSQL(const String& sql) {
  TCRCommand* command = GetCommand();
  struct TGiveBack {
    TCRConnection* Owner;
    TCRCommand*& Command;
    ~TGiveBack() { Owner->ReleaseCommand(Command); }
  } giveBack{this, command};
  command->SetSQL(sql);
  command->Execute();
}

// ---- the internal record set ----

TCRRecordSet* TCRConnection::CreateInternalRecordSet() {
  std::unique_ptr<TCRRecordSet> recordSet(GetRecordSetClass()->Create());
  recordSet->SetConnection(this);
  InitRecordSetProps(recordSet.get());
  return recordSet.release();
}

TCRRecordSet* TCRConnection::GetRecordSet() {
  TCriticalSectionLock lock(FCommandLock);
  return TakeParked(
             FRecordSet, [this](TCRRecordSet* r) { return CheckRecordSet(r); },
             [this] { return std::unique_ptr<TCRRecordSet>(CreateInternalRecordSet()); })
      .release();
}

void TCRConnection::ReleaseRecordSet(TCRRecordSet*& recordSet) {
  std::unique_ptr<TCRRecordSet> owned(std::exchange(recordSet, nullptr));
  if (owned == nullptr) return;
  owned->Close();  // a failure deletes the record set and travels on
  TCriticalSectionLock lock(FCommandLock);
  Park(FRecordSet, std::move(owned));
}

TCRRecordSet* TCRConnection::OpenRecordSet(const String& sql) {
  std::unique_ptr<TCRRecordSet> recordSet(GetRecordSet());
  recordSet->SetSQL(sql);
  recordSet->Open();
  if (recordSet->GetRecordCount() == 0) {
    TCRRecordSet* done = recordSet.release();
    ReleaseRecordSet(done);
    return nullptr;
  }
  return recordSet.release();
}

// ---- properties ----

bool TCRConnection::SetProp(int32_t prop, const Variant& value) {
  TSSLOptions& ssl = *FSSLOptions;
  switch (prop) {
    case prUsername: SetUsername(value.AsString()); return true;
    case prPassword: {
      String text = value.AsString();
      SetPassword(text);
      WipeString(text);
      return true;
    }
    case prServer: SetServer(value.AsString()); return true;
    case prConnectionTimeout:
    case prDatabase:
    case prPort: return true;
    case prAutoCommit: FAutoCommit = value.AsBoolean(); return true;
    case prConvertEOL: FConvertEOL = value.AsBoolean(); return true;
    case prDisconnectedMode: FDisconnectedMode = value.AsBoolean(); return true;
    case prIsolationLevel: SetIsolationLevel(static_cast<TCRIsolationLevel>(value.AsInteger())); return true;
    case prEnableBCD: FEnableBCD = value.AsBoolean(); return true;
    case prEnableFMTBCD: FEnableFMTBCD = value.AsBoolean(); return true;
    case prDefaultSortType: FDefaultSortType = static_cast<TSortType>(value.AsInteger()); return true;
    case prSSLEnabled: ssl.Enabled = value.AsBoolean(); return true;
    case prSSLCA: ssl.CA = value.AsString(); return true;
    case prSSLCert: ssl.Cert = value.AsString(); return true;
    case prSSLKey: ssl.Key = value.AsString(); return true;
    case prSSLCipher: ssl.Cipher = value.AsString(); return true;
    case prSSLIgnoreServerCertificateValidity: ssl.IgnoreServerCertificateValidity = value.AsBoolean(); return true;
    case prSSLIgnoreServerCertificateConstraints:
      ssl.IgnoreServerCertificateConstraints = value.AsBoolean();
      return true;
    case prSSLTrustServerCertificate: ssl.TrustServerCertificate = value.AsBoolean(); return true;
    case prSSLIgnoreServerCertificateInsecurity:
      ssl.IgnoreServerCertificateInsecurity = value.AsBoolean();
      return true;
    default: RaisePropError(prop);
  }
}

bool TCRConnection::GetProp(int32_t prop, Variant& value) {
  value.Clear();
  TSSLOptions& ssl = *FSSLOptions;
  switch (prop) {
    case prUsername: value = FUsername; return true;
    // A Variant holds a plain string that would outlive the call.
    case prPassword: throw Exception(u"The password cannot be read back");
    case prServer: value = FServer; return true;
    case prConnectionTimeout: value = int32_t(0); return true;
    case prAutoCommit: value = FAutoCommit; return true;
    case prIsolationLevel: value = static_cast<int32_t>(FIsolationLevel); return true;
    case prMaxStringSize: value = int32_t(0); return true;
    case prLastInsertId: value = int32_t(0); return true;
    case prSSLEnabled: value = ssl.Enabled; return true;
    case prSSLCA: value = ssl.CA; return true;
    case prSSLCert: value = ssl.Cert; return true;
    case prSSLKey: value = ssl.Key; return true;
    case prSSLCipher: value = ssl.Cipher; return true;
    case prSSLIgnoreServerCertificateValidity: value = ssl.IgnoreServerCertificateValidity; return true;
    case prSSLIgnoreServerCertificateConstraints: value = ssl.IgnoreServerCertificateConstraints; return true;
    case prSSLTrustServerCertificate: value = ssl.TrustServerCertificate; return true;
    case prSSLIgnoreServerCertificateInsecurity: value = ssl.IgnoreServerCertificateInsecurity; return true;
    default: RaisePropError(prop);
  }
}

}  // namespace jvo
