// TCRTransaction: the abstract transaction of the access layer.
//
// It names the connections it spans (not owned), holds the isolation level
// (property 22) and the read-only flag (property 23), records whether a
// transaction is active, and declares starting, committing and rolling back
// transactions and savepoints. A connection owns one as its internal
// transaction; the command's batch execution locks it (LockTransaction) for
// the whole batch. The base cannot start, commit or roll back ("Must be
// overrided") and supports no savepoints or retaining operations
// ("Operation is not supported by the database").
//
// TCRTransactionClass is the class reference with the virtual constructor.
#pragma once

#include <cstdint>

#include "access/cr_props.h"
#include "access/param_desc.h"
#include "rtl/classinfo.h"
#include "rtl/method.h"
#include "rtl/sync.h"

namespace jvo {

class TCRTransaction;
class TCRConnection;

using TCRErrorProc = TMethod<void(const Exception& e, bool& fail)>;

class TCRTransactionClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual TCRTransaction* Create() const;
};

template <class T, class Base = TCRTransactionClass>
class TCRTransactionMeta : public Base {
 public:
  using Base::Base;
  TCRTransaction* Create() const override { return new T(); }
};

class TCRTransaction : public TObject {
  JVO_CLASS_META(TCRTransaction, TObject, TCRTransactionClass)
 public:
  TCRTransaction() = default;
  ~TCRTransaction() override = default;
  TCRTransaction(const TCRTransaction&) = delete;
  TCRTransaction& operator=(const TCRTransaction&) = delete;

  // AddConnection / RemoveConnection: True when the list changed.
  virtual bool AddConnection(TCRConnection* connection);
  virtual bool RemoveConnection(TCRConnection* connection);
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value);
  virtual bool GetInTransaction() { return FActive; }
  virtual bool DetectInTransaction(bool canActivate) {
    (void)canActivate;
    return GetInTransaction();
  }
  virtual void AssignConnect(TCRTransaction* source);
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual int64_t GetMultiTransactionID() { return 0; }
  virtual void CommitRetaining();
  virtual void RollbackRetaining();
  virtual void Savepoint(const String& name);
  virtual void ReleaseSavepoint(const String& name);
  virtual void RollbackToSavepoint(const String& name);
  virtual void Reset() { FActive = false; }
  virtual bool CanRestoreAfterFailover() { return false; }

  // CheckInactive / CheckActive: raise when the state is not the one named.
  void CheckInactive();
  void CheckActive();
  void LockTransaction() { FLock.Enter(); }
  void UnlockTransaction() { FLock.Leave(); }

  TCriticalSection FLock;
  bool FActive = false;
  void* FComponent = nullptr;
  TCRErrorProc FOnError;
  TCRConnections FConnections;
  TCRIsolationLevel FIsolationLevel = ilReadCommitted;
  bool FReadOnly = false;
  bool FNativeTransaction = true;
};

}  // namespace jvo
