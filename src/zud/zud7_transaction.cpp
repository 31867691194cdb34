#include "zud/zud7_transaction.h"

#include <cxxabi.h>

#include <exception>

#include "rtl/format.h"
#include "zud/mssql_connection.h"
#include "zud/mssql_errors.h"
#include "zud/mssql_sql_generator.h"
#include "zud/mssql_sql_info.h"
#include "zud/zud7_login.h"

namespace jvo {

namespace {

// Request: one transaction manager request within the connection time-out;
// the context does not stay bound to a link that may go first. An answer
// that did not come in time may still come: the link is closed, and later
// calls say that the client closed it after the time-out.
void Request(TTDS7CommandContext& Context, TMSSQLConnection* Connection, TTDS7Connection* Link,
             TTDSTransactionRequest Type, TCRIsolationLevel Isolation, const String& Name) {
  struct TUnbind {
    TTDS7CommandContext& C;
    ~TUnbind() { C.Unbind(); }
  } unbind{Context};
  Link->Lock();
  struct TUnlock {
    TTDS7Connection* L;
    ~TUnlock() { L->Unlock(); }
  } unlock{Link};
  Link->StartRequestClock(Connection->Options.ConnectionTimeout);
  try {
    Context.SendTransactionRequest(Link, Type, Isolation, Name);
  } catch (...) {
    if (Link->ClockExpired())
      Link->CloseAfter(Format(Connection->Options.ConnectionTimeout == 1 ? u"%s after %d second" : u"%s after %d seconds",
                              String(kQueryTimeoutExpired), Connection->Options.ConnectionTimeout));
    throw;
  }
}

// OpenCount: @@TRANCOUNT after a commit below 7.2, under the call's limit.
// An answer that did not come in time may still come: the link is closed,
// as after a request's time-out, so that no later request meets its rest.
int32_t OpenCount(TMSSQLConnection* Connection, TTDS7Connection* Link) {
  std::exception_ptr failure;
  try {
    return Connection->TranCount();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (!Link->ClockExpired() || Link->GetTransport() == nullptr) throw;
    failure = std::current_exception();
  }
  const int32_t seconds = Connection->Options.ConnectionTimeout;
  Link->CloseAfter(Format(seconds == 1 ? u"%s after %d second" : u"%s after %d seconds", String(kQueryTimeoutExpired),
                          seconds));
  std::rethrow_exception(failure);
}

const char16_t kBusy[] = u"Connection is busy with results for another command";
// The server's errors for a COMMIT / ROLLBACK with no transaction open.
constexpr int32_t kNoTransactionToCommit = 3902;
constexpr int32_t kNoTransactionToRollBack = 3903;
const char16_t kSqlTransactionOpen[] =
    u"A transaction begun in SQL (BEGIN TRANSACTION) is open on the connection: commit or roll it back in SQL "
    u"before beginning one here; nothing was begun";
const char16_t kStillOpenText[] =
    u"The commit was sent, but the server's transaction is still open (a BEGIN TRANSACTION in SQL nested inside "
    u"it): nothing is committed yet. Commit again to end it, or roll it back";

}  // namespace

TTDS7Transaction::TTDS7Transaction()
    : FContext(std::make_unique<TTDS7CommandContext>()), FHolder(std::make_shared<TTDS7TransactionHolder>()) {}

TTDS7Transaction::~TTDS7Transaction() = default;

TMSSQLConnection* TTDS7Transaction::GetConnection() {
  if (FConnections.Count() == 0) throw Exception(u"There are no connections in the transaction");
  if (FConnections.Count() > 1) throw Exception(u"There are more than one connection in the transaction");
  auto* connection = dynamic_cast<TMSSQLConnection*>(FConnections.GetItems(0));
  if (connection == nullptr) throw Exception(u"Invalid class typecast");
  if (!connection->GetConnected()) {
    connection->RaiseLoginAgainFailure();
    throw Exception(u"One of the connections in the transaction is not active");
  }
  return connection;
}

TTDS7Connection* TTDS7Transaction::LinkOf(TMSSQLConnection* Connection) {
  TTDS7Connection* link = Connection->GetLink();
  if (link == nullptr) throw Exception(u"One of the connections in the transaction is not active");
  return link;
}

bool TTDS7Transaction::UsesRequests(TTDS7Connection* Link) { return Link->GetTdsVersion() >= kTdsVersion72; }

TServerTransactionEnd TTDS7Transaction::ServerEnd() const {
  if (!FActive) return teOpen;
  if (OutcomeUnknown(FHolder->Ended)) return FHolder->Ended;
  if (FHolder->Descriptor != 0) return teOpen;
  return FHolder->Ended;
}

void TTDS7Transaction::SessionEnded() {
  if (!FActive || OutcomeUnknown(FHolder->Ended)) return;
  FHolder->Descriptor = 0;
  FHolder->Ended = teSessionEnded;
}

String TTDS7Transaction::EndedText(TServerTransactionEnd End) {
  switch (End) {
    case teCommitted: return u"The transaction was committed on the server by a COMMIT statement";
    case teRolledBack:
      return u"The transaction was rolled back on the server (by an error that ends transactions, a ROLLBACK "
             u"statement or an inner rollback); its work was not committed";
    case teSessionEnded:
      return u"The server session ended and rolled the transaction back; its work was not committed";
    case teUnknown:
      return u"The connection failed while the transaction's commit was sent: whether the server committed its "
             u"work is not known";
    case teSessionEndedUnseen:
      return u"The server session ended while the transaction was open, after SQL that may have committed or "
             u"rolled it back (below TDS 7.2 the server does not announce it): whether the server committed its "
             u"work is not known";
    default: return String();
  }
}

void TTDS7Transaction::SettleForEnd(TTDS7Connection* Link, int32_t Seconds) const {
  try {
    SettleOwed(Link, TOwedWait::ForCheck(Seconds));
  } catch (const std::exception&) {
    if (ServerEnd() == teOpen) throw;
  }
}

void TTDS7Transaction::StartTransaction() {
  TMSSQLConnection* connection = GetConnection();
  TTDS7Connection* link = LinkOf(connection);
  // One limit for the whole call, every wait of it included, in wall time.
  const TLinkCallDeadline deadline(link, connection->Options.ConnectionTimeout);
  // What the rest of an answer another command keeps says about the session
  // is taken before the transaction's state is judged (an answer still
  // arriving is received first where its reader left its result set, else
  // not waited for: the request is refused as busy).
  SettleOwed(link, TOwedWait::ForCheck(connection->Options.ConnectionTimeout));
  if (const TServerTransactionEnd end = ServerEnd(); end != teOpen)
    throw Exception(EndedText(end) + u". Commit or roll it back before beginning another");
  // A begin refused as busy never started: nothing of it stays registered.
  if (UsesRequests(link) && !link->IsConnectionFree()) throw Exception(kBusy);
  // A transaction begun in SQL (BEGIN TRANSACTION) is the session's, not
  // this one's: requests must go on carrying its descriptor, and the SQL
  // that began it ends it.
  if (!FActive && link->GetTransactionHolder() == nullptr && link->ServerTransactionOpen())
    throw Exception(kSqlTransactionOpen);
  // A new transaction starts with nothing known of its end: below 7.2 no
  // ENVCHANGE announces the begin, so how the last one ended must not stay.
  if (!FActive) *FHolder = TTDS7TransactionHolder();
  const bool registered = link->GetTransactionHolder() == nullptr;
  link->SetTransactionHolder(FHolder);
  try {
    if (UsesRequests(link)) {
      // The level a begin request sets stays the session's after the
      // transaction: a new login of the connection has the connection's.
      if (FIsolationLevel != connection->FIsolationLevel) link->KeepsOwnState = true;
      Request(*FContext, connection, link, trBegin, FIsolationLevel, String());
    } else {
      connection->SetIsolationLevel(FIsolationLevel);
      connection->ExecuteSQL(u"BEGIN TRANSACTION");
    }
  } catch (...) {
    // A first begin the server never announced started nothing: the holder
    // it registered goes, so that the link's state stays the session's.
    if (!FActive && registered && UsesRequests(link) && FHolder->Descriptor == 0 &&
        link->GetTransactionHolder() == FHolder)
      link->SetTransactionHolder(nullptr);
    throw;
  }
  if (!FActive) FDepth = 0;
  ++FDepth;
  FActive = true;
  FNativeTransaction = true;
}

void TTDS7Transaction::Commit() {
  TMSSQLConnection* connection = GetConnection();
  TTDS7Connection* link = LinkOf(connection);
  // One limit for the whole call, every wait of it included, in wall time.
  const TLinkCallDeadline deadline(link, connection->Options.ConnectionTimeout);
  SettleForEnd(link, connection->Options.ConnectionTimeout);
  if (const TServerTransactionEnd end = ServerEnd(); end != teOpen) {
    FActive = false;
    FDepth = 0;
    if (end == teCommitted) return;  // the work is saved: nothing to send
    throw Exception(EndedText(end));
  }
  const bool inner = FActive && FDepth > 1;  // the server only lowers its count
  // Only a commit that went out on a live link can have reached the
  // server: one refused by a link that had already failed sent nothing.
  String failure;
  int32_t failureCode = 0;
  const bool live = link->GetTransport() != nullptr && !link->Failure(failure, failureCode);
  try {
    if (UsesRequests(link)) {
      if (FHolder->Descriptor != 0) Request(*FContext, connection, link, trCommit, FIsolationLevel, String());
    } else {
      // Below 7.2 a server need not announce descriptors: the work is
      // committed whatever the holder says. Nor does it announce the end:
      // the server is asked whether the transaction is still open (a BEGIN
      // TRANSACTION in SQL around or inside the host's).
      try {
        connection->ExecuteSQL(u"COMMIT");
      } catch (const ETDSError& e) {
        if (e.ErrorCode() == kNoTransactionToCommit) EndUnannounced(link);
        throw;
      }
      if (!inner && OpenCount(connection, link) > 0) throw Exception(kStillOpenText);
    }
  } catch (const ETDSError& e) {
    // A link that failed (no server error) may have carried the commit.
    if (live && FActive && e.ErrorCode() == 0 && FHolder->Descriptor != 0) FHolder->Ended = teUnknown;
    throw;
  } catch (const abi::__forced_unwind&) {
    // The host's thread was cancelled with the commit sent or on its way:
    // the link is given up, and whether the server committed is not known.
    if (live && FActive && !inner) FHolder->Ended = teUnknown;
    throw;
  }
  if (inner) {
    --FDepth;
    return;
  }
  // The server still keeps the transaction (a BEGIN TRANSACTION in SQL
  // nested inside it): the commit only lowered its count, and nothing is
  // saved until it ends. The transaction stays the host's to commit again
  // or roll back.
  if (UsesRequests(link) && FHolder->Ended == teOpen && FHolder->Descriptor != 0) throw Exception(kStillOpenText);
  FActive = false;
  FDepth = 0;
  // Below 7.2 nothing announces the end: the link lets the holder go here.
  if (!UsesRequests(link) && link->GetTransactionHolder() == FHolder) link->TransactionEnded(teCommitted);
}

void TTDS7Transaction::Rollback() {
  TMSSQLConnection* connection = GetConnection();
  TTDS7Connection* link = LinkOf(connection);
  // One limit for the whole call, every wait of it included, in wall time.
  const TLinkCallDeadline deadline(link, connection->Options.ConnectionTimeout);
  SettleForEnd(link, connection->Options.ConnectionTimeout);
  if (const TServerTransactionEnd end = ServerEnd(); end != teOpen) {
    FActive = false;
    FDepth = 0;
    // Already rolled back, or the session ended below 7.2 (nothing of it
    // stays open): nothing to send.
    if (end != teCommitted && end != teUnknown) return;
    throw Exception(EndedText(end) + u"; nothing was rolled back");
  }
  if (UsesRequests(link)) {
    if (FHolder->Descriptor != 0) Request(*FContext, connection, link, trRollback, FIsolationLevel, String());
  } else {
    try {
      connection->ExecuteSQL(u"ROLLBACK");
    } catch (const ETDSError& e) {
      if (e.ErrorCode() == kNoTransactionToRollBack) EndUnannounced(link);
      throw;
    }
    if (link->GetTransactionHolder() == FHolder) link->TransactionEnded(teRolledBack);
  }
  FActive = false;
  FDepth = 0;
}

void TTDS7Transaction::EndUnannounced(TTDS7Connection* Link) {
  // Only below 7.2: SQL ended the transaction unannounced (a COMMIT or
  // ROLLBACK statement); which of the two is not known. The handle ends,
  // and the error says so.
  FActive = false;
  FDepth = 0;
  if (Link->GetTransactionHolder() == FHolder) Link->TransactionEnded(teSessionEndedUnseen);
  throw Exception(
      u"The server had no transaction open: SQL ended it (a COMMIT or ROLLBACK statement, which below TDS 7.2 the "
      u"server does not announce), so whether its work was committed is not known; the transaction has ended");
}

void TTDS7Transaction::Savepoint(const String& name) {
  TMSSQLConnection* connection = GetConnection();
  TTDS7Connection* link = LinkOf(connection);
  if (UsesRequests(link)) {
    Request(*FContext, connection, link, trSave, FIsolationLevel, name);
    return;
  }
  String sql;
  if (connection->ServerMajorVer() <= 8) sql = u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; ";
  connection->ExecuteSQL(sql + u"SAVE TRANSACTION " + MSSQLInfo()->Quote(name));
}

void TTDS7Transaction::RollbackToSavepoint(const String& name) {
  TMSSQLConnection* connection = GetConnection();
  TTDS7Connection* link = LinkOf(connection);
  if (UsesRequests(link)) {
    Request(*FContext, connection, link, trRollback, FIsolationLevel, name);
    return;
  }
  connection->ExecuteSQL(u"ROLLBACK TRANSACTION " + MSSQLInfo()->Quote(name));
}

}  // namespace jvo
