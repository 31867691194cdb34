#include "zud/zud_server_session.h"

#include <algorithm>

#include "zud/zud_link.h"

namespace jvo {

void TTDSServerSession::Begin(TTDSConnection* Link) {
  End(seLoggedInAgain);
  // The link logging in keeps nothing of a session it carried before (a
  // link logged in again).
  if (Link != nullptr) Link->ServerSessionEnded();
  static std::atomic<uint64_t> sLastId{0};
  FId.store(sLastId.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  FLink = Link;
  if (Link != nullptr) Link->CarryServerSession(Id());
  FRunning = true;
}

void TTDSServerSession::End(TServerSessionEnd How) {
  if (How == seNone) return;
  if (!FRunning) {
    // The host's Disconnect lets go of a session that ended before (a
    // fatal error): its holders learn that once.
    if (How != seDisconnect || FLastEnd == seDisconnect) return;
  } else {
    FRunning = false;
    // The server rolled back what the session had open when it ended it.
    if (FLink != nullptr && (How == seLoggedInAgain || How == seFatalError)) FLink->ServerSessionEnded();
  }
  FLastEnd = How;
  // A handler may watch or unwatch on the way: the list is walked as it
  // was when the session ended.
  const std::vector<std::pair<const void*, TEndHandler>> watchers = FWatchers;
  for (const auto& [key, handler] : watchers) {
    const bool still = std::any_of(FWatchers.begin(), FWatchers.end(), [k = key](const auto& w) { return w.first == k; });
    if (still) handler(How);
  }
}

void TTDSServerSession::Watch(const void* Key, TEndHandler Handler) {
  Unwatch(Key);
  FWatchers.emplace_back(Key, std::move(Handler));
}

void TTDSServerSession::Unwatch(const void* Key) {
  std::erase_if(FWatchers, [Key](const auto& w) { return w.first == Key; });
}

}  // namespace jvo
