// TTDSServerSession: the server session of one connection: what the server
// ties to one login (its transaction and database, prepared handles, server
// cursors, the pending rest of an answer, an error not yet told), as one
// object that every ending of the session reaches, and that every holder of
// something of the session learns the end from.
//
// Id: the running session, a number of the process's own, new at every
// login on any link (Begin), so never one another login had; 0 before the
// first. A holder that keeps something the server tied to the session (a
// prepared statement's handle, a server cursor, a command context's state)
// keeps the Id it was made under, and uses it only while Id is the same
// (Ended(Captured) says when it is not). That holder asks when it next
// uses what it keeps: nothing on the request path pays for an end.
//
// End: the endings of a session, each of which calls End once, wherever
// it is found: the host's Disconnect (seDisconnect), the Reconnect option's
// new login (seLoggedInAgain: the error hook's Disconnect before it says
// so, and Begin ends a session still running so), an error of class 20 or
// more after which the server ends the session (seFatalError). A link lost
// under the session ends it at the Disconnect or the login that follows.
// The first end of a session counts; later ones, and ends of an Id no
// longer running, are nothing, but for the host's Disconnect after another
// end (a fatal error): the holders learn once that the host let go of the
// session. A holder that must act when the session ends (the driver
// connection's readers and held error, the transaction object) watches it
// (Watch) and is told How, in the order of watching; the link the session
// was logged in on learns it first where the server ended the session (a
// fatal error, a new login: the server rolled back what it had open,
// ServerSessionEnded).
//
// Ownership and threads: the connection owns it and shares it with each
// link it logs in on (a link made alone, in the tests, has one of its
// own). Begin, End, Watch and Unwatch run on the connection's calling
// thread (one call at a time); Id is atomic, read by a cancel on another
// thread too. A link that goes away first says so (LinkGone).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace jvo {

class TTDSConnection;

enum TServerSessionEnd : uint8_t {
  seNone = 0,
  seDisconnect = 1,
  seLoggedInAgain = 2,
  seFatalError = 3
};

class TTDSServerSession {
 public:
  using TEndHandler = std::function<void(TServerSessionEnd How)>;

  TTDSServerSession() = default;
  TTDSServerSession(const TTDSServerSession&) = delete;
  TTDSServerSession& operator=(const TTDSServerSession&) = delete;

  uint64_t Id() const { return FId.load(std::memory_order_relaxed); }
  bool Running() const { return FRunning; }
  // Ended: the session Captured was taken under is over (another began
  // since, or it ended).
  bool Ended(uint64_t Captured) const { return Captured != Id() || !FRunning; }
  // LastEnd: how the last session that ended did (seNone: none yet).
  TServerSessionEnd LastEnd() const { return FLastEnd; }

  // Begin: Link logs in: a running session ends first (seLoggedInAgain),
  // and a new one, with a new Id, runs on Link.
  void Begin(TTDSConnection* Link);
  // End: the running session ended How (nothing when none runs).
  void End(TServerSessionEnd How);
  // End of the session Id only: nothing when another one runs by now.
  void End(uint64_t SessionId, TServerSessionEnd How) {
    if (SessionId == Id()) End(How);
  }

  // Watch: Handler is told every end from now on; Key names it for
  // Unwatch (one handler a key).
  void Watch(const void* Key, TEndHandler Handler);
  void Unwatch(const void* Key);
  // LinkGone: Link goes away; the session no longer tells it anything.
  void LinkGone(const TTDSConnection* Link) {
    if (FLink == Link) FLink = nullptr;
  }

 private:
  std::atomic<uint64_t> FId{0};
  bool FRunning = false;
  TServerSessionEnd FLastEnd = seNone;
  TTDSConnection* FLink = nullptr;
  std::vector<std::pair<const void*, TEndHandler>> FWatchers;
};

}  // namespace jvo
