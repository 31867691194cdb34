// TTDS7Transaction: the transactions of a SQL Server connection. From ZUD
// 7.2 on begin, commit, rollback and savepoints are transaction manager
// requests carrying the transaction's descriptor; on older links they are
// SQL text. Savepoint and transaction names reach SQL text quoted with [ ]
// (a ] inside doubled).
//
// The link tells the transaction how the server ended it (ENVCHANGE, or the
// end of the session). Begins nest as the server nests them: each begin
// while one is active adds a level, a commit takes one level off (only the
// last one commits the work), and a rollback ends every level. Once the
// server has ended the transaction on its own (an error that rolled it
// back, a COMMIT or ROLLBACK statement, a fatal error that ended the
// session), nothing more is sent for it: a commit of a transaction the
// server rolled back fails and says the work was not committed; a rollback
// of one the server committed fails and says nothing was rolled back; the
// other two succeed; a begin fails until the ended transaction is
// committed or rolled back. When the link fails while a commit is on its
// way, the outcome is not known: commit and rollback both fail and say so.
//
// A transaction begun in SQL is the session's: a begin while one is open
// (and none of these is) fails and leaves the connection as it was. A
// commit after which the server still keeps the transaction (a BEGIN
// TRANSACTION in SQL nested inside this one) saved nothing: it fails and
// says so, and the transaction stays active to be committed again or
// rolled back.
#pragma once

#include <memory>

#include "access/cr_transaction.h"
#include "zud/zud7_command_context.h"
#include "zud/zud_link.h"

namespace jvo {

class TMSSQLConnection;
class TTDS7Connection;

class TTDS7Transaction : public TCRTransaction {
  JVO_CLASS_META(TTDS7Transaction, TCRTransaction, TCRTransactionMeta<TTDS7Transaction>)
 public:
  TTDS7Transaction();
  ~TTDS7Transaction() override;

  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  void Savepoint(const String& name) override;
  void RollbackToSavepoint(const String& name) override;

  const std::shared_ptr<TTDS7TransactionHolder>& GetHolder() const { return FHolder; }
  // ServerEnd: teOpen while the transaction is not active or the server
  // keeps it; otherwise how the server ended it.
  TServerTransactionEnd ServerEnd() const;
  // EndedText: what ServerEnd means for the work, for the messages of the
  // calls that meet an ended transaction ("" for teOpen).
  static String EndedText(TServerTransactionEnd End);
  // SessionEnded: the connection logs in as a new session: an active
  // transaction went with the old one (unless its outcome is unknown).
  void SessionEnded();
  // SettleForEnd: the rest of an answer a command keeps is read for the
  // session (SettleOwed) before a commit or rollback judges the
  // transaction. A failure met there (an error that ended the session, the
  // link's own) is raised only while the server has not said how the
  // transaction ended: where it has (a COMMIT or ROLLBACK in the rest, the
  // session's end), that end is the call's outcome, whichever call met the
  // failure first. Seconds: the wait's limit (0: none).
  void SettleForEnd(TTDS7Connection* Link, int32_t Seconds) const;

 private:
  // GetConnection: the one connected connection of the transaction.
  TMSSQLConnection* GetConnection();
  static TTDS7Connection* LinkOf(TMSSQLConnection* Connection);
  static bool UsesRequests(TTDS7Connection* Link);
  // EndUnannounced: below 7.2 the server had no transaction for a COMMIT or
  // ROLLBACK of this one (SQL ended it unannounced): the transaction ends
  // with its outcome unknown, and the call fails saying so.
  [[noreturn]] void EndUnannounced(TTDS7Connection* Link);

  std::unique_ptr<TTDS7CommandContext> FContext;
  std::shared_ptr<TTDS7TransactionHolder> FHolder;
  int32_t FDepth = 0;  // begins not yet ended (the server's nesting)
};

}  // namespace jvo
