// TTDS7Transaction: the transactions of a SQL Server connection. From ZUD
// 7.2 on begin, commit, rollback and savepoints are transaction manager
// requests carrying the transaction's descriptor; on older links they are
// SQL text. Savepoint and transaction names reach SQL text quoted with [ ]
// (a ] inside doubled).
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

 private:
  // GetConnection: the one connected connection of the transaction.
  TMSSQLConnection* GetConnection();
  static TTDS7Connection* LinkOf(TMSSQLConnection* Connection);
  static bool UsesRequests(TTDS7Connection* Link);

  std::unique_ptr<TTDS7CommandContext> FContext;
  std::shared_ptr<TTDS7TransactionHolder> FHolder;
};

}  // namespace jvo
