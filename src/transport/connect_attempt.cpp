#include "transport/connect_attempt.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "transport/address_resolution.h"
#include "rtl/exception.h"
#include "rtl/fork_locks.h"
#include "transport/socket_error_text.h"

namespace jvo {

using transport_detail::CodeText;
using transport_detail::SocketErrorMessage;
using transport_detail::SysErrorText;

bool TConnectAttempt::ConnectOne(int fd, const sockaddr_storage& addr, socklen_t len) {
  // The connect is started without blocking and then waited for, so that
  // Abandon ends it whenever it comes: before the connect is under way the
  // check below sees it, afterwards its shutdown aborts the pending connect
  // (a shutdown before the connect began would do nothing, and the connect
  // would wait for the kernel's SYN time-out).
  const int flags = ::fcntl(fd, F_GETFL);
  const bool nonBlocking = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  int code = rc == 0 ? 0 : errno;
  if (rc != 0 && (code == EINPROGRESS || code == EINTR)) {
    bool abandoned;
    {
      std::lock_guard<std::mutex> guard(Lock);
      abandoned = Abandoned;
    }
    if (abandoned) {
      code = ECONNABORTED;
    } else {
      // The connect goes on in the background: wait for it, then fetch its
      // outcome.
      pollfd pfd{fd, POLLOUT, 0};
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      int err = 0;
      socklen_t errLen = sizeof err;
      code = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 ? err : errno;
    }
  }
  if (nonBlocking) ::fcntl(fd, F_SETFL, flags);
  if (code == 0) return true;
  LastErrorCode = code;
  LastError = u"Cannot connect to server on host '" + Host + u"':\r\n" + SysErrorText(code) +
              u".\r\nSocket Error Code: " + CodeText(code);
  return false;
}

bool TConnectAttempt::BindOne(int fd, const sockaddr_storage& addr, socklen_t len) {
  transport_detail::SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  transport_detail::SetIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return true;
  int code = errno;
  LastErrorCode = code;
  LastError = u"Cannot bind to address '" + Host + u"':\r\n" + SysErrorText(code) +
              u".\r\nSocket Error Code: " + CodeText(code);
  return false;
}

void TConnectAttempt::Run() {
  std::vector<transport_detail::TResolvedAddress> addrs;
  int32_t code = 0;
  String refusal;
  if (!transport_detail::ResolveHost(Host, IPVersion, addrs, code, &refusal)) {
    LastErrorCode = code;
    if (!refusal.empty()) {
      LastError = u"Unknown host '" + Host + u"': " + refusal + u".\r\nSocket Error Code: " + CodeText(code);
    } else if (code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS) {
      // The resolver could not open what it reads (the hosts file, a socket
      // to the name server): the name may well be known, and what failed
      // is said as a failed socket() says it.
      LastError = SocketErrorMessage(u"Cannot resolve host '" + Host + u"'", code);
    } else {
      LastError = u"Unknown host '" + Host + u"'.\r\nSocket Error Code: " + CodeText(code);
    }
  } else {
    // With ivIPBoth every address is tried in turn, so that a name listing
    // an address family the server does not listen on still connects.
    size_t tries = (IPVersion == ivIPBoth && Mode == cmConnect) ? addrs.size() : 1;
    for (size_t i = 0; i < tries; ++i) {
      TSocketRef sd;
      {
        std::lock_guard<std::mutex> guard(Lock);
        if (Abandoned) {
          LastError = u"Socket was aborted";
          break;
        }
        sd = TSocketHandle::Open(addrs[i].Addr.ss_family, SOCK_STREAM, IPPROTO_TCP, code);
        if (!sd) {
          LastErrorCode = code;
          LastError = SocketErrorMessage(u"Cannot create TCP/IP socket", code);
          break;
        }
        Socket = sd;
      }
      transport_detail::SetIntOption(sd->Fd(), SOL_SOCKET, SO_KEEPALIVE, 1);
      // Requests and their answers are small messages in turn (and several
      // sessions' packets interleave on one connection with MARS): Nagle's
      // algorithm would hold each small write back until the peer's delayed
      // acknowledgement, some 40 ms. A listening socket passes the option on
      // to the connections it accepts.
      transport_detail::SetIntOption(sd->Fd(), IPPROTO_TCP, TCP_NODELAY, 1);
      sockaddr_storage addr = addrs[i].Addr;
      transport_detail::SetAddressPort(addr, Port);
      bool ok = Mode == cmConnect ? ConnectOne(sd->Fd(), addr, addrs[i].Len) : BindOne(sd->Fd(), addr, addrs[i].Len);
      if (ok) {
        Addr = addr;
        AddrLen = addrs[i].Len;
        LastError.clear();
        LastErrorCode = 0;
        Result = true;
        break;
      }
      std::lock_guard<std::mutex> guard(Lock);
      Socket.reset();
    }
  }
  std::lock_guard<std::mutex> guard(Lock);
  Finished = true;
  if (Abandoned) {
    // Nobody takes the result: close the socket here.
    Socket.reset();
    Result = false;
  }
  Cond.notify_all();
}

// --- TConnector ---------------------------------------------------------

namespace {

// TConnectorThreads: the connector threads of the process. A connector the
// caller gave up on finishes alone, but never after the library is gone:
// the library's end (at unload, or the process's end) abandons every
// attempt still running (a pending connect ends at once) and joins every
// connector thread, so an unload waits for a host name that is still being
// resolved (the resolver cannot be stopped) rather than unmap the code that
// thread returns to (EndConnectorThreads). Threads that have finished are
// joined when the next one starts.
//
// A child of fork has none of its parent's threads: it forgets them
// (ForgetInChild) and joins only its own.
struct TConnectorThreads {
  struct TRunning {
    std::thread Thread;
    std::shared_ptr<TConnectAttempt> Attempt;
  };
  TForkSafeMutex Lock;
  std::vector<TRunning> Running;  // under Lock

  // Made after Lock: in a child the hook runs while Lock is still held.
  TForkChildHook ChildHook{&ForgetInChild};
  static void ForgetInChild() noexcept;
};

// Made while the library loads; ended by the library's end, never by a
// static destructor (a Connect call may still be inside at the process's
// end: EndConnectorThreads runs only once none is).
alignas(TConnectorThreads) unsigned char gConnectorThreadsRoom[sizeof(TConnectorThreads)];
TConnectorThreads& gConnectorThreads = *new (gConnectorThreadsRoom) TConnectorThreads;
std::atomic<bool> gConnectorThreadsEnded{false};  // set once no call runs
// gConnectorThreadsMade: the list was made (a child forked while another
// thread of its parent was inside dlopen of the library may end before
// this unit's initialisation ran: the library's end then finds none).
constinit bool gConnectorThreadsMade = false;
[[maybe_unused]] const bool gConnectorThreadsMarked = (gConnectorThreadsMade = true);

void TConnectorThreads::ForgetInChild() noexcept {
  // The parent's threads do not exist here: their records are let go of
  // unread (a std::thread that is never joined must not be destroyed).
  std::vector<TRunning>& running = gConnectorThreads.Running;
  if (running.empty()) return;
  if (auto* kept = new (std::nothrow) std::vector<TRunning>()) {
    kept->swap(running);  // left behind on purpose
  } else {
    new (&running) std::vector<TRunning>();  // its old storage left behind instead
  }
  running.clear();
}

bool AttemptEnded(TConnectAttempt& attempt) {
  const std::lock_guard<std::mutex> guard(attempt.Lock);
  return attempt.Finished;
}

// StartConnectorThread: a thread running Attempt, kept for joining.
void StartConnectorThread(const std::shared_ptr<TConnectAttempt>& attempt) {
  std::vector<TConnectorThreads::TRunning> ended;
  {
    if (gConnectorThreadsEnded.load(std::memory_order_relaxed))
      throw SocketException(u"The library is being unloaded", 0);
    const std::lock_guard<TForkSafeMutex> guard(gConnectorThreads.Lock);
    auto& running = gConnectorThreads.Running;
    for (size_t i = 0; i < running.size();) {
      if (AttemptEnded(*running[i].Attempt)) {
        ended.push_back(std::move(running[i]));
        running[i] = std::move(running.back());
        running.pop_back();
      } else {
        ++i;
      }
    }
  }
  // Finished threads only return from here on. (A join is a cancellation
  // point: a host thread cancelled here would drop threads still joinable.)
  {
    const TNoCancel noCancel;
    for (auto& e : ended) e.Thread.join();
  }
  // The thread owns a reference of its own: it may outlive the connector
  // and the transport.
  std::thread thread;
  try {
    thread = std::thread([attempt] { attempt->Run(); });
  } catch (const std::system_error& e) {
    // No room for the thread (its stack under a small address-space
    // limit, the process's thread limit): said as a failed socket() says
    // what it could not make.
    const int32_t code = e.code().value();
    throw SocketException(u"Cannot start the thread that connects to host '" + attempt->Host +
                              u"' (no memory for its stack, or the process's thread limit is reached):\r\n" +
                              SysErrorText(code) + u".\r\nSocket Error Code: " + CodeText(code),
                          code);
  }
  try {
    const std::lock_guard<TForkSafeMutex> guard(gConnectorThreads.Lock);
    gConnectorThreads.Running.push_back({std::move(thread), attempt});
  } catch (...) {
    attempt->Abandon();
    thread.join();
    throw;
  }
}

// JoinEnded: the thread of Attempt, which has finished, joined now (it only
// returns from here on), so that a process that ends without its exit
// handlers (a child's _exit) leaves no thread unjoined behind a connect
// that succeeded.
void JoinEnded(const std::shared_ptr<TConnectAttempt>& attempt) {
  std::thread ended;
  {
    const std::lock_guard<TForkSafeMutex> guard(gConnectorThreads.Lock);
    auto& running = gConnectorThreads.Running;
    for (size_t i = 0; i < running.size(); ++i) {
      if (running[i].Attempt == attempt) {
        ended = std::move(running[i].Thread);
        running[i] = std::move(running.back());
        running.pop_back();
        break;
      }
    }
  }
  if (ended.joinable()) {
    const TNoCancel noCancel;
    ended.join();
  }
}

}  // namespace

namespace {
// The library's end joins the connector threads; a program that links the
// transport without the exported layer (whose end it is) has them joined
// here, after every static destructor and before the sockets are given up.
// A call still inside at the end of the process keeps its threads.
[[gnu::destructor(103)]] void EndConnectorThreadsAtUnload() {
  if (!LeaveStateAtEnd()) EndConnectorThreads();
}
}  // namespace

void AbandonPendingConnects() noexcept {
  if (!gConnectorThreadsMade || gConnectorThreadsEnded.load(std::memory_order_relaxed)) return;
  const std::lock_guard<TForkSafeMutex> guard(gConnectorThreads.Lock);
  for (TConnectorThreads::TRunning& r : gConnectorThreads.Running) r.Attempt->Abandon();
}

void EndConnectorThreads() noexcept {
  if (!gConnectorThreadsMade || gConnectorThreadsEnded.load(std::memory_order_relaxed)) return;
  // A child no fork handler ran in forgets its parent's threads first.
  SeeProcess();
  std::vector<TConnectorThreads::TRunning> left;
  {
    const std::lock_guard<TForkSafeMutex> guard(gConnectorThreads.Lock);
    left.swap(gConnectorThreads.Running);
  }
  for (TConnectorThreads::TRunning& r : left) r.Attempt->Abandon();
  const TNoCancel noCancel;
  for (TConnectorThreads::TRunning& r : left) r.Thread.join();
  left.clear();
  gConnectorThreadsEnded.store(true, std::memory_order_relaxed);
  gConnectorThreads.~TConnectorThreads();
}

TConnector::TConnector(std::shared_ptr<TConnectAttempt> Attempt) : FAttempt(std::move(Attempt)) {
  StartConnectorThread(FAttempt);
}

TConnector::~TConnector() = default;

bool TConnector::Wait(uint32_t Timeout) {
  bool finished = false;
  bool timedOut = false;
  {
    std::unique_lock<std::mutex> guard(FAttempt->Lock);
    timedOut = !FAttempt->Cond.wait_for(guard, std::chrono::milliseconds(Timeout),
                                        [this] { return FAttempt->Finished || FAttempt->Abandoned; });
    finished = FAttempt->Finished;
  }
  if (finished) JoinEnded(FAttempt);
  return timedOut;
}

void TConnector::Abandon() { FAttempt->Abandon(); }

}  // namespace jvo
