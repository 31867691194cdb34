// TConnectAttempt: one connect (or bind) step of the TCP transport, shared
// by the caller and, for a timed connect, the connector thread. Nothing in it
// refers to the transport, so a connector the caller gave up on can finish
// alone: it closes its socket itself and touches nothing else.
//
// Run resolves the host and connects (ivIPBoth: each address in turn) or
// binds (first address only), recording the outcome; Abandon stops it (a
// pending connect ends at once) and makes Run drop any socket it made.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "transport/cr_vio_tcp.h"

namespace jvo {

struct TConnectAttempt {
  TConnectAttempt(String host, int32_t port, TIPVersion ipVersion, TCRConnectMode mode)
      : Host(std::move(host)), Port(port), IPVersion(ipVersion), Mode(mode) {}

  const String Host;
  const int32_t Port;
  const TIPVersion IPVersion;
  const TCRConnectMode Mode;

  std::mutex Lock;
  std::condition_variable Cond;
  bool Finished = false;   // guarded by Lock
  bool Abandoned = false;  // guarded by Lock
  TSocketRef Socket;       // guarded by Lock

  // Written by the running side only; read by the caller after Finished.
  sockaddr_storage Addr{};
  socklen_t AddrLen = 0;
  String LastError;
  int32_t LastErrorCode = 0;
  bool Result = false;

  void Run();
  void Abandon() {
    std::lock_guard<std::mutex> guard(Lock);
    Abandoned = true;
    // Ends a connect in progress at once (the kernel aborts a SYN_SENT
    // socket on shutdown).
    if (Socket) Socket->Shutdown();
    Cond.notify_all();
  }

 private:
  bool ConnectOne(int fd, const sockaddr_storage& addr, socklen_t len);
  bool BindOne(int fd, const sockaddr_storage& addr, socklen_t len);
};

// The library's end (exports/library_end.cpp runs these in order).
// AbandonPendingConnects: every connect attempt still running is abandoned
// (a pending connect ends at once; a name still resolving ends when the
// resolver returns), so that a Connect call waiting for one returns.
// EndConnectorThreads: every connector thread joined (an unload waits for
// a name still being resolved rather than unmap the code that thread
// returns to) and their list freed; no connect starts afterwards.
void AbandonPendingConnects() noexcept;
void EndConnectorThreads() noexcept;

}  // namespace jvo
