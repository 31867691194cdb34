/*
 * Keeps the bookkeeping of the base transaction: the connections it spans, its two properties and
 * its active state. The work on the database is left to descendants, and the failures differ by
 * kind: starting, committing and rolling back raise an assertion, so a usable descendant overrides
 * them, while savepoints and the retaining forms throw an ordinary exception and may stay as they
 * are.
 */
#include "access/cr_transaction.h"

namespace jvo {

TCRTransaction* TCRTransactionClass::Create() const { return new TCRTransaction(); }

// A connection already listed is refused, so the list holds each at most once and RemoveConnection
// needs to take out only one entry.
bool TCRTransaction::AddConnection(TCRConnection* connection) {
  if (FConnections.IndexOf(connection) >= 0) return false;
  FConnections.Add(connection);
  return true;
}

bool TCRTransaction::RemoveConnection(TCRConnection* connection) {
  const int i = FConnections.IndexOf(connection);
  if (i < 0) return false;
  FConnections.Remove(i);
  return true;
}

bool TCRTransaction::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prIsolationLevel: FIsolationLevel = static_cast<TCRIsolationLevel>(value.AsInteger()); return true;
    case prTransactionReadOnly: FReadOnly = value.AsBoolean(); return true;
    default: RaisePropError(prop);
  }
}

// The value is cleared before the switch, so an unknown property leaves it empty.
bool TCRTransaction::GetProp(int32_t prop, Variant& value) {
  value.Clear();
  switch (prop) {
    case prIsolationLevel: value = static_cast<int32_t>(FIsolationLevel); return true;
    case prTransactionReadOnly: value = FReadOnly; return true;
    default: RaisePropError(prop);
  }
}

void TCRTransaction::AssignConnect(TCRTransaction* source) {
  FActive = source->FActive;
  // Once cleared, the flag stays cleared here even if a later source is inactive.
  if (FActive) FNativeTransaction = false;
}

void TCRTransaction::StartTransaction() { RaiseAssertion(SMustBeOverrided, kCRAccessUnit, __LINE__); }
void TCRTransaction::Commit() { RaiseAssertion(SMustBeOverrided, kCRAccessUnit, __LINE__); }
void TCRTransaction::Rollback() { RaiseAssertion(SMustBeOverrided, kCRAccessUnit, __LINE__); }
void TCRTransaction::CommitRetaining() { throw Exception(SOperationNotSupported); }
void TCRTransaction::RollbackRetaining() { throw Exception(SOperationNotSupported); }
void TCRTransaction::Savepoint(const String&) { throw Exception(SOperationNotSupported); }
void TCRTransaction::ReleaseSavepoint(const String&) { throw Exception(SOperationNotSupported); }
void TCRTransaction::RollbackToSavepoint(const String&) { throw Exception(SOperationNotSupported); }

// Asks the virtual GetInTransaction, not FActive, so a descendant's own test of the state counts.
void TCRTransaction::CheckInactive() {
  if (GetInTransaction()) throw Exception(u"Can't perform operation on active transaction");
}

void TCRTransaction::CheckActive() {
  if (!GetInTransaction()) throw Exception(u"Can't perform operation on inactive transaction");
}

}  // namespace jvo
