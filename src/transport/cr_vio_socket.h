// TCRVioSocket: the part of a transport that owns an operating-system socket:
// the handle and its lock, the address settings (host, port, bind address, IP
// version), the three timeouts and two buffer sizes and when they reach the
// socket, the wait for incoming data (poll, so any descriptor number works),
// and the shutdown and close hooks. TCRVioTcp and TCRVioUdp create sockets.
//
// Closing from another thread: the descriptor lives in a shared handle. A
// reader or writer holds a reference to it for the length of its system
// call, so a close from another thread shuts the socket down (waking the
// blocked call) and the descriptor number is released only when the last
// user is done: a racing call never reaches a descriptor the kernel has
// handed to someone else.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "transport/cr_vio.h"

namespace jvo {

enum TIPVersion { ivIPv4, ivIPv6, ivIPBoth };

// TSocketHandle: one open descriptor, closed when the last reference goes.
//
// Every socket of the library is made here (Open, Accept): close-on-exec,
// and put in the process's list of handles in the same step, under the
// list's lock, which the library's fork handler takes: a fork never finds
// a socket the list does not hold, and a program a host starts (exec,
// posix_spawn, system, popen) inherits none.
//
// Fork: a child of fork shares the open socket with its parent, and the
// link's session (its TDS and TLS state) is the parent's. In a child the
// handle is inherited (Inherited): nothing it does reaches the wire: no
// shutdown (which would end the parent's session too), and the transport
// refuses to send or receive on it. The child does not keep the socket:
// the fork handler (or the adoption of a child no handler ran in) closes
// the child's copy of every listed descriptor and takes the handle off the
// list; the handle then holds no descriptor (Fd() is -1), so nothing the
// library does later touches that number, which the child may have given
// to a file of its own.
// kInheritedLinkText: why every use of an inherited link fails.
inline constexpr const char16_t* kInheritedLinkText = u"The connection was opened by another process (before a fork)";

class TSocketHandle;
using TSocketRef = std::shared_ptr<TSocketHandle>;

class TSocketHandle {
 public:
  // Open: a new socket (socket(2) with SOCK_CLOEXEC); null with Error set
  // to errno when none could be made.
  static TSocketRef Open(int Family, int Type, int Protocol, int& Error);
  // Accept: the next connection of the listening socket ListenFd (accept4
  // with SOCK_CLOEXEC), or null with Error set (EAGAIN when none is
  // waiting: the library's listening sockets do not block).
  static TSocketRef Accept(int ListenFd, sockaddr* From, socklen_t* FromLen, int& Error);
  ~TSocketHandle();
  TSocketHandle(const TSocketHandle&) = delete;
  TSocketHandle& operator=(const TSocketHandle&) = delete;
  // Fd: the descriptor; -1 in a child once the fork gave it up.
  int Fd() const { return FFd; }
  // Inherited: the handle was made in another process (an ancestor of this
  // one: its fork epoch differs).
  bool Inherited() const;
  // Shutdown: both directions; wakes blocked receive, send, poll and
  // connect. Nothing for an inherited handle.
  void Shutdown() const;

 private:
  friend struct TSocketHandles;
  explicit TSocketHandle(uint32_t Epoch) : FEpoch(Epoch) {}
  int FFd = -1;           // set once while listed; -1 after a fork gave it up (in the child)
  const uint32_t FEpoch;  // the fork epoch of the process that made it
  TSocketHandle* FNext = nullptr;  // the live handles (TSocketHandles)
  TSocketHandle* FPrev = nullptr;
};
class TCRVioSocket : public TCRVio {
  JVO_CLASS(TCRVioSocket, TCRVio)
 public:
  TCRVioSocket();
  TCRVioSocket(String Hostname, int32_t Port, TIPVersion IPVersion);
  ~TCRVioSocket() override;

  int32_t GetConnectionTimeout() override { return FConnectionTimeout; }
  void SetConnectionTimeout(int32_t Value) override { FConnectionTimeout = Value; }
  int32_t GetSendTimeout() override { return FSendTimeout; }
  void SetSendTimeout(int32_t Value) override;
  int32_t GetReceiveTimeout() override { return FReceiveTimeout; }
  void SetReceiveTimeout(int32_t Value) override;
  bool GetConnected() override { return HasSocket(); }
  bool WaitForData(int32_t MillisecondsTimeout) override;
  bool HasPendingInput() override;

  void SetWaitBudget(int64_t Milliseconds) override;
  int64_t GetWaitBudget() override;
  bool WaitBudgetExpired() override { return FWaitBudgetExpired.load(); }
  void SetWaitDeadline(int64_t SteadyNanoseconds) override;
  int64_t GetWaitDeadline() override { return FWaitDeadline.load(); }
  bool DeadlinePassed() override;

  int32_t GetSendBuffer() const { return FSendBuffer; }
  void SetSendBuffer(int32_t Value);
  int32_t GetReceiveBuffer() const { return FReceiveBuffer; }
  void SetReceiveBuffer(int32_t Value);

  const String& GetHost() const { return FHostName; }
  void SetHost(const String& Value);
  int32_t GetPort() const { return FPort; }
  void SetPort(int32_t Value);
  TIPVersion GetIPVersion() const { return FIPVersion; }
  void SetIPVersion(TIPVersion Value);
  const String& GetBindAddress() const { return FBindAddress; }
  void SetBindAddress(const String& Value);

  // GetSocket: the descriptor number, -1 when there is none. The number is
  // for display and option calls of the owning thread only.
  int64_t GetSocket() const;

  // CloseSocket: marks the transport aborted and releases the socket
  // (shut down first when another thread is using it). Twice is harmless.
  virtual void CloseSocket();

 protected:
  void DoShutdown() override;
  void DoClose() override { CloseSocket(); }

  // AcquireSocket: a reference to the current socket (null when none), held
  // for the length of one system call.
  TSocketRef AcquireSocket() const;
  bool HasSocket() const;
  // SetSocketLocked: installs a new socket; hLockSd must be held.
  void SetSocketLocked(TSocketRef Sd) { FSd = std::move(Sd); }
  void RaiseCannotChange(const char16_t* Msg);
  // WaitWithinBudget: with a wait budget, waits until the socket is ready
  // for Events (POLLIN or POLLOUT) and takes the time waited from the
  // budget; False when the budget ran out first (WaitBudgetExpired is then
  // set). Without a budget: True at once.
  bool WaitWithinBudget(int Fd, short Events);
  // The budget is kept in nanoseconds of the steady clock, and every wait
  // and every send or receive is taken off it whatever its length: a peer
  // that trickles its bytes, each a fraction of a millisecond after the
  // last, spends it as surely as one that stays silent. BudgetNow: the
  // start of a span to charge (none without a budget); ChargeBudget: takes
  // the time since Since off the budget.
  using TClock = std::chrono::steady_clock;
  TClock::time_point BudgetNow() const;
  void ChargeBudget(TClock::time_point Since);
  // LeftNs: what the budget and the deadline leave of the waits, in
  // nanoseconds (the lesser of the two); -1 with neither.
  int64_t LeftNs() const;
  // WaitAfterSignal: a receive or send that a signal caught by the host
  // interrupted (EINTR: a handler installed without SA_RESTART, or any
  // handler while a socket time-out is set) is no failure of the link: the
  // call waits again for the socket within what is left of its time, the
  // wait budget and the socket's own time-out of TimeoutSeconds (0: none)
  // counted from Start, however many signals come, and then repeats the
  // system call. False when that time ran out first (the call then fails as
  // a timed-out one, EAGAIN; WaitBudgetExpired is set when the budget was
  // what ran out).
  bool WaitAfterSignal(int Fd, short Events, int32_t TimeoutSeconds, TClock::time_point Start);

  String FBindAddress;
  String FHostName;
  int32_t FPort = 0;
  int32_t FConnectionTimeout = 0;
  // Atomic: a read or write of the receive thread reads them while the
  // command's thread sets them.
  std::atomic<int32_t> FSendTimeout{0};
  std::atomic<int32_t> FReceiveTimeout{30};
  int32_t FSendBuffer = 8192;
  int32_t FReceiveBuffer = 8192;
  TIPVersion FIPVersion = ivIPv4;
  mutable std::mutex hLockSd;
  bool FAborted = false;  // guarded by hLockSd
  std::atomic<int64_t> FWaitBudget{-1};  // nanoseconds; -1: no limit
  std::atomic<bool> FWaitBudgetExpired{false};
  std::atomic<int64_t> FWaitDeadline{0};  // steady-clock nanoseconds; 0: none
  // FReadFailure: the error a receive (or a peek) of this connection
  // reported, 0 before. A reset is reported once: the receives after it
  // find an ordinary end of stream, which must not pass for the peer's
  // orderly close. Cleared by a new connect.
  std::atomic<int32_t> FReadFailure{0};
  // NoteReadFailure: keeps code as FReadFailure unless it only says to try
  // again.
  void NoteReadFailure(int32_t Code);

 private:
  TSocketRef FSd;  // guarded by hLockSd
};

namespace transport_detail {
// SetTimeoutOption: SO_SNDTIMEO / SO_RCVTIMEO in whole seconds; result ignored.
void SetTimeoutOption(int fd, int name, int32_t seconds);
void SetIntOption(int fd, int level, int name, int32_t value);
}  // namespace transport_detail

}  // namespace jvo
