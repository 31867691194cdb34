// The server session object: every ending of a session reaches every holder
// that watches it, once, with how it ended; the link the session runs on
// learns the ends after which the server rolled back what it had open.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zud/mssql_connection.h"
#include "zud/zud_link.h"
#include "zud/zud_server_session.h"

namespace jvo {
namespace {

// Each step of a case: b = a login (Begin on the link), d = the host's
// Disconnect, f = a fatal error of the running session, s = a fatal error
// reported for the session before the last login (a stale Id), r = the
// error hook's Disconnect before the Reconnect option's new login.
struct TEndCase {
  const char* Steps;
  std::vector<TServerSessionEnd> Told;  // what each watcher learns, in order
  TServerTransactionEnd Holder;         // the link's transaction, a descriptor open at the first login
};

const TEndCase kEndCases[] = {
    // A Disconnect ends the session; the link's transaction is left as it
    // was (the link goes with it).
    {"bd", {seDisconnect}, teOpen},
    // The server ended the session: what it had open was rolled back.
    {"bf", {seFatalError}, teSessionEnded},
    // A new login ends a session still running.
    {"bb", {seLoggedInAgain}, teSessionEnded},
    // The Reconnect option's re-login: the error hook's Disconnect says so,
    // and the login after it ends nothing more.
    {"brb", {seLoggedInAgain}, teSessionEnded},
    // The host's Disconnect after a fatal error lets go of that session:
    // the holders learn it once, however often it disconnects.
    {"bfdd", {seFatalError, seDisconnect}, teSessionEnded},
    // A fatal error of a session a later login ended is nothing.
    {"bbs", {seLoggedInAgain}, teSessionEnded},
    // Before any login: a Disconnect still lets go (once); a re-login's
    // Disconnect has nothing to end.
    {"rdd", {seDisconnect}, teOpen},
};

TEST(TDSServerSession, EveryEndingReachesEveryWatcherOnceWithHowItEnded) {
  for (const TEndCase& c : kEndCases) {
    SCOPED_TRACE(c.Steps);
    TMSSQLConnection connection;
    TTDSConnection link;
    link.SetServerSession(connection.SharedServerSession());
    TTDSServerSession& session = connection.ServerSession();
    std::vector<TServerSessionEnd> first, second;
    session.Watch(&first, [&first](TServerSessionEnd How) { first.push_back(How); });
    session.Watch(&second, [&second](TServerSessionEnd How) { second.push_back(How); });
    auto holder = std::make_shared<TTDS7TransactionHolder>();
    uint64_t firstId = 0;
    for (const char* s = c.Steps; *s != 0; ++s) {
      switch (*s) {
        case 'b':
          session.Begin(&link);
          if (firstId == 0) {
            firstId = session.Id();
            link.SetTransactionHolder(holder);
            link.TransactionBegun(7);
          }
          EXPECT_EQ(link.ServerSessionId(), session.Id());
          break;
        case 'd': connection.Disconnect(); break;
        case 'f': session.End(link.ServerSessionId(), seFatalError); break;
        case 's': session.End(firstId, seFatalError); break;
        case 'r': {
          connection.FInProcessError = true;
          connection.Disconnect();
          connection.FInProcessError = false;
          break;
        }
      }
    }
    EXPECT_EQ(first, c.Told);
    EXPECT_EQ(second, c.Told);
    EXPECT_EQ(holder->Ended, c.Holder);
    // The first session is over for whoever kept its Id.
    if (firstId != 0) {
      EXPECT_TRUE(session.Ended(firstId));
    }
    session.Unwatch(&first);
    session.Unwatch(&second);
  }
}

TEST(TDSServerSession, AWatcherThatLeavesOnTheWayIsToldNothingMore) {
  TTDSServerSession session;
  std::vector<std::string> told;
  int stayed = 0;
  session.Watch(&told, [&](TServerSessionEnd) {
    told.push_back("first");
    session.Unwatch(&stayed);
  });
  session.Watch(&stayed, [&](TServerSessionEnd) { ++stayed; });
  session.Begin(nullptr);
  session.End(seDisconnect);
  EXPECT_EQ(told, std::vector<std::string>{"first"});
  EXPECT_EQ(stayed, 0);
}

}  // namespace
}  // namespace jvo
