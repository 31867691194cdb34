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
T* TakeParked(T*& slot, Check check, Create create) {
  if (T* parked = std::exchange(slot, nullptr)) {
    if (check(parked)) return parked;
    delete parked;
  }
  return create();
}

// Park: the object goes into an empty slot and is deleted when the slot is
// taken; the caller's pointer is cleared either way.
template <class T>
void Park(T*& slot, T*& object) {
  if (slot != nullptr) delete object;
  else slot = object;
  object = nullptr;
}

}  // namespace

TCRConnection::TCRConnection() : FSSLOptions(std::make_unique<TSSLOptions>()) {}

TCRConnection::~TCRConnection() {
  delete FInternalTransaction;
  FInternalTransaction = nullptr;
  delete FSQLinfo;
  FSQLinfo = nullptr;
  FSSLOptions.reset();
  delete FCommand;
  FCommand = nullptr;
  delete FRecordSet;
  FRecordSet = nullptr;
  WipeString(FPassword);
}

TSQLInfo* TCRConnection::CreateSQLInfo() {
  const TCRCommandClass* cls = GetCommandClass();
  return cls->GetSQLInfoClass()->Create(cls->GetParserClass());
}

TSQLInfo* TCRConnection::GetSQLInfo() {
  if (FSQLinfo == nullptr) FSQLinfo = CreateSQLInfo();
  return FSQLinfo;
}

TCRTransaction* TCRConnection::GetInternalTransaction() {
  if (FInternalTransaction == nullptr) {
    FInternalTransaction = GetTransactionClass()->Create();
    FInternalTransaction->AddConnection(this);
  }
  return FInternalTransaction;
}

void TCRConnection::InitRecordSetProps(TCRRecordSet* recordSet) {
  recordSet->SetProp(prFlatBuffers, false);
  recordSet->SetProp(prLongStrings, true);
  recordSet->SetProp(prFetchAll, true);
}

void TCRConnection::SetPassword(const String& value) {
  WipeString(FPassword);
  FPassword = value;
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

// DoError: the handler decides; it is called before every attempt with the
// number of attempts made so far and answers through reconnect whether to
// try (again). The loop ends at the first successful reconnect or when the
// handler answers False; only in the second case after at least one attempt
// does FOnReconnectError run.
void TCRConnection::DoError(const Exception& e, bool& fail) {
  int32_t attempt = 0;
  while (true) {
    if (FInProcessError) return;
    bool reconnect = attempt > 0;
    if (FOnError) {
      FInProcessError = true;
      try {
        FOnError(e, fail, reconnect, attempt);
      } catch (...) {
        FInProcessError = false;
        throw;
      }
      FInProcessError = false;
    }
    if (reconnect) {
      FReconnected = false;
      FInProcessError = true;
      if (attempt == 0) {
        try {
          Variant timeout;
          GetProp(prConnectionTimeout, timeout);
          SetProp(prConnectionTimeout, int32_t(1));
          try {
            Disconnect();
          } catch (...) {
          }
          SetProp(prConnectionTimeout, timeout);
        } catch (...) {
        }
      }
      try {
        Connect(String());
        if (FOnReconnectSuccess) FOnReconnectSuccess();
        FReconnected = true;
      } catch (...) {
      }
      FInProcessError = false;
      ++attempt;
    } else if (attempt > 0 && !FReconnected && FOnReconnectError) {
      FInProcessError = true;
      FConnected = true;
      try {
        FOnReconnectError();
      } catch (...) {
      }
      FConnected = false;
      FInProcessError = false;
    }
    if (!reconnect || FReconnected) return;
  }
}

// ---- the internal command ----

TCRCommand* TCRConnection::CreateInternalCommand() {
  TCRCommand* command = GetInternalCommandClass()->Create();
  try {
    command->SetConnection(this);
    command->FComponent = FComponent;
    InitCommandProps(command);
  } catch (...) {
    delete command;
    throw;
  }
  return command;
}

TCRCommand* TCRConnection::GetCommand() {
  TCriticalSectionLock lock(FCommandLock);
  return TakeParked(
      FCommand, [this](TCRCommand* c) { return CheckCommand(c); }, [this] { return CreateInternalCommand(); });
}

void TCRConnection::ReleaseCommand(TCRCommand*& command) {
  if (command == nullptr) return;
  TCriticalSectionLock lock(FCommandLock);
  Park(FCommand, command);
}

void TCRConnection::ExecuteSQL(const String& sql) {
  TCRCommand* command = GetCommand();
  try {
    command->SetSQL(sql);
    command->Execute();
  } catch (...) {
    ReleaseCommand(command);
    throw;
  }
  ReleaseCommand(command);
}

// ---- the internal record set ----

TCRRecordSet* TCRConnection::CreateInternalRecordSet() {
  TCRRecordSet* recordSet = GetRecordSetClass()->Create();
  try {
    recordSet->SetConnection(this);
    InitRecordSetProps(recordSet);
  } catch (...) {
    delete recordSet;
    throw;
  }
  return recordSet;
}

TCRRecordSet* TCRConnection::GetRecordSet() {
  TCriticalSectionLock lock(FCommandLock);
  return TakeParked(
      FRecordSet, [this](TCRRecordSet* r) { return CheckRecordSet(r); }, [this] { return CreateInternalRecordSet(); });
}

void TCRConnection::ReleaseRecordSet(TCRRecordSet*& recordSet) {
  if (recordSet == nullptr) return;
  try {
    recordSet->Close();
  } catch (...) {
    delete recordSet;
    recordSet = nullptr;
    throw;
  }
  TCriticalSectionLock lock(FCommandLock);
  Park(FRecordSet, recordSet);
}

TCRRecordSet* TCRConnection::OpenRecordSet(const String& sql) {
  TCRRecordSet* recordSet = GetRecordSet();
  try {
    recordSet->SetSQL(sql);
    recordSet->Open();
  } catch (...) {
    delete recordSet;
    throw;
  }
  if (recordSet->GetRecordCount() == 0) {
    ReleaseRecordSet(recordSet);
    return nullptr;
  }
  return recordSet;
}

// ---- properties ----

bool TCRConnection::SetProp(int32_t prop, const Variant& value) {
  TSSLOptions& ssl = *FSSLOptions;
  switch (prop) {
    case prUsername: SetUsername(value.AsString()); return true;
    case prPassword: SetPassword(value.AsString()); return true;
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
    case prPassword: value = FPassword; return true;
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
