// The table of live connections behind TCallLock and the connection an
// object belongs to.
#include "exports/call_lock.h"

#include <shared_mutex>
#include <unordered_map>

#include "dbx/dbx_command.h"
#include "dbx/dbx_metadata.h"

namespace jvo::exports {
namespace {

// The live connection handles; the table lock is held only to look up.
std::shared_mutex& CallsTableLock() {
  static std::shared_mutex lock;
  return lock;
}
std::unordered_map<const TCRSQLConnection*, std::shared_ptr<TConnectionCalls>>& CallsTable() {
  static std::unordered_map<const TCRSQLConnection*, std::shared_ptr<TConnectionCalls>> table;
  return table;
}


}  // namespace

void RegisterConnection(const TCRSQLConnection* c) {
  std::unique_lock<std::shared_mutex> g(CallsTableLock());
  CallsTable()[c] = std::make_shared<TConnectionCalls>();
}

std::shared_ptr<TConnectionCalls> UnregisterConnection(const TCRSQLConnection* c) {
  std::unique_lock<std::shared_mutex> g(CallsTableLock());
  auto it = CallsTable().find(c);
  if (it == CallsTable().end()) return nullptr;
  std::shared_ptr<TConnectionCalls> calls = std::move(it->second);
  CallsTable().erase(it);
  return calls;
}

std::shared_ptr<TConnectionCalls> CallsOf(const TCRSQLConnection* c) {
  if (c == nullptr) return nullptr;
  std::shared_lock<std::shared_mutex> g(CallsTableLock());
  auto it = CallsTable().find(c);
  return it == CallsTable().end() ? nullptr : it->second;
}


const TCRSQLConnection* OwningConnection(const TCRSQLObject* o) {
  switch (o->FObjectType) {
    case otConnection: return static_cast<const TCRSQLConnection*>(o);
    case otCommand: return static_cast<const TCRSQLCommandWrapper*>(o)->FCommand->FSQLConnection;
    case otMetaData: return static_cast<const TCRSQLMetaData*>(o)->FSQLConnection;
    case otCursor: {
      const auto* c = dynamic_cast<const TCRSQLCursor*>(o);
      return c != nullptr ? c->FConnection : nullptr;
    }
    default: return nullptr;
  }
}

}  // namespace jvo::exports
