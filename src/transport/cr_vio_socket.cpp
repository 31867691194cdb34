#include "transport/cr_vio_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "foundation/cr_functions.h"
#include "foundation/file_io.h"
#include "rtl/fork_locks.h"
#include "transport/socket_error_text.h"

namespace jvo {

using transport_detail::SocketErrorMessage;

// TSocketHandles: the live socket handles of the process, for the fork
// handler. Made while the library loads (the lock before the hook: in a
// child the hook runs while the lock is still held) in static storage and
// never destroyed: a handle may go after every other object of the
// library (a connector thread joined at unload lets go of its socket), and
// the list, its lock and its hook hold no memory of the heap.
struct TSocketHandles {
  // A leaf: handles are made and freed under other locks (a connect
  // attempt's), and nothing is taken under this one. A descriptor is
  // opened, closed and listed under it, so the fork handler, which takes
  // it, finds every descriptor of the library listed.
  TForkSafeMutex Lock{frLeaf};
  TSocketHandle* Head = nullptr;  // under Lock
  TForkChildHook ChildHook{&GiveUpInChild};

  // Listed: H, which holds Fd now, joins the list (Lock held).
  void ListLocked(TSocketHandle* h, int fd) {
    h->FFd = fd;
    h->FNext = Head;
    if (Head != nullptr) Head->FPrev = h;
    Head = h;
  }
  // GiveUpInChild: the child's copy of every listed descriptor closed and
  // its handle taken off the list (it holds -1 from then on).
  static void GiveUpInChild() noexcept;
  // GiveUpAll: the same when the library unloads (or the process exits):
  // the links of connections a host left open are closed, so their server
  // sessions end (the objects themselves stay, unfreed).
  static void GiveUpAll() noexcept;
};

namespace {
alignas(TSocketHandles) unsigned char gSocketHandlesRoom[sizeof(TSocketHandles)];
TSocketHandles& gSocketHandles = *new (gSocketHandlesRoom) TSocketHandles;
// gSocketHandlesMade: the list was made. A child forked while another
// thread of its parent was loading the library (inside dlopen) runs the
// library's unload functions at exit even when this unit's initialisation
// had not run by the fork: then there is no list, and nothing to give up.
constinit bool gSocketHandlesMade = false;
[[maybe_unused]] const bool gSocketHandlesMarked = (gSocketHandlesMade = true);
}  // namespace

void TSocketHandles::GiveUpAll() noexcept {
  if (!gSocketHandlesMade) return;
  const std::lock_guard<TForkSafeMutex> guard(gSocketHandles.Lock);
  GiveUpInChild();
}

namespace {
// Run after the static destructors of every unit of the library (a
// connector thread joined by one lets go of its socket first).
// A call still inside at the end of the process keeps its descriptors (a
// number closed under it could be the host's next file).
[[gnu::destructor(102)]] void GiveUpSocketsAtUnload() {
  if (!LeaveStateAtEnd()) TSocketHandles::GiveUpAll();
}
}  // namespace

void TSocketHandles::GiveUpInChild() noexcept {
  for (TSocketHandle* h = gSocketHandles.Head; h != nullptr;) {
    TSocketHandle* next = h->FNext;
    CloseNoCancel(h->FFd);
    h->FFd = -1;
    h->FNext = h->FPrev = nullptr;
    h = next;
  }
  gSocketHandles.Head = nullptr;
}

TSocketRef TSocketHandle::Open(int Family, int Type, int Protocol, int& Error) {
  // The epoch is read, and the handle made, before the lock is taken.
  TSocketRef h(new TSocketHandle(ForkEpoch()));
  const std::lock_guard<TForkSafeMutex> guard(gSocketHandles.Lock);
  const int fd = ::socket(Family, Type | SOCK_CLOEXEC, Protocol);
  if (fd < 0) {
    Error = errno;
    return nullptr;
  }
  gSocketHandles.ListLocked(h.get(), fd);
  return h;
}

TSocketRef TSocketHandle::Accept(int ListenFd, sockaddr* From, socklen_t* FromLen, int& Error) {
  TSocketRef h(new TSocketHandle(ForkEpoch()));
  const std::lock_guard<TForkSafeMutex> guard(gSocketHandles.Lock);
  const int fd = ::accept4(ListenFd, From, FromLen, SOCK_CLOEXEC);
  if (fd < 0) {
    Error = errno;
    return nullptr;
  }
  gSocketHandles.ListLocked(h.get(), fd);
  return h;
}

TSocketHandle::~TSocketHandle() {
  const std::lock_guard<TForkSafeMutex> guard(gSocketHandles.Lock);
  // A handle a fork gave up (or one never opened) is on no list and holds
  // no descriptor.
  if (FFd < 0) return;
  if (FPrev != nullptr) FPrev->FNext = FNext;
  else gSocketHandles.Head = FNext;
  if (FNext != nullptr) FNext->FPrev = FPrev;
  CloseNoCancel(FFd);
}

bool TSocketHandle::Inherited() const { return ForkEpoch() != FEpoch; }

void TSocketHandle::Shutdown() const {
  if (!Inherited() && FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
}

namespace transport_detail {
void SetTimeoutOption(int fd, int name, int32_t seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  (void)::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv);
}
void SetIntOption(int fd, int level, int name, int32_t value) {
  int v = value;
  (void)::setsockopt(fd, level, name, &v, sizeof v);
}
}  // namespace transport_detail

TCRVioSocket::TCRVioSocket() = default;

TCRVioSocket::TCRVioSocket(String Hostname, int32_t Port, TIPVersion IPVersion)
    : FHostName(std::move(Hostname)), FPort(Port), FIPVersion(IPVersion) {}

TCRVioSocket::~TCRVioSocket() { DestroyTransport(); }

TSocketRef TCRVioSocket::AcquireSocket() const {
  std::lock_guard<std::mutex> guard(hLockSd);
  return FSd;
}

bool TCRVioSocket::HasSocket() const {
  std::lock_guard<std::mutex> guard(hLockSd);
  return FSd != nullptr;
}

int64_t TCRVioSocket::GetSocket() const {
  std::lock_guard<std::mutex> guard(hLockSd);
  return FSd ? FSd->Fd() : -1;
}

void TCRVioSocket::SetSendTimeout(int32_t Value) {
  if (Value == FSendTimeout) return;
  FSendTimeout = Value;
  TSocketRef sd = AcquireSocket();
  if (sd && Value > 0) transport_detail::SetTimeoutOption(sd->Fd(), SO_SNDTIMEO, Value);
}

void TCRVioSocket::SetReceiveTimeout(int32_t Value) {
  if (Value == FReceiveTimeout) return;
  FReceiveTimeout = Value;
  TSocketRef sd = AcquireSocket();
  if (sd) transport_detail::SetTimeoutOption(sd->Fd(), SO_RCVTIMEO, Value);
}

void TCRVioSocket::SetSendBuffer(int32_t Value) {
  if (Value == FSendBuffer) return;
  FSendBuffer = Value;
  TSocketRef sd = AcquireSocket();
  if (sd && Value > 0) transport_detail::SetIntOption(sd->Fd(), SOL_SOCKET, SO_SNDBUF, Value);
}

void TCRVioSocket::SetReceiveBuffer(int32_t Value) {
  if (Value == FReceiveBuffer) return;
  FReceiveBuffer = Value;
  TSocketRef sd = AcquireSocket();
  if (sd) transport_detail::SetIntOption(sd->Fd(), SOL_SOCKET, SO_RCVBUF, Value);
}

void TCRVioSocket::RaiseCannotChange(const char16_t* Msg) {
  FLastErrorCode = 0;
  FLastError = Msg;
  throw SocketException(FLastError, 0);
}

void TCRVioSocket::SetHost(const String& Value) {
  if (HasSocket()) RaiseCannotChange(u"Cannot change host for the active connection");
  FHostName = Value;
}

void TCRVioSocket::SetBindAddress(const String& Value) {
  if (HasSocket()) RaiseCannotChange(u"Cannot change host for the active connection");
  FBindAddress = Value;
}

void TCRVioSocket::SetPort(int32_t Value) {
  if (HasSocket()) RaiseCannotChange(u"Cannot change port for the active connection");
  FPort = Value;
}

void TCRVioSocket::SetIPVersion(TIPVersion Value) {
  if (HasSocket()) RaiseCannotChange(u"Cannot change TCP/IP version for the active connection");
  FIPVersion = Value;
}

bool TCRVioSocket::WaitForData(int32_t MillisecondsTimeout) {
  TSocketRef sd = AcquireSocket();
  if (!sd) throw SocketException(u"Socket not connected", 0);
  if (sd->Inherited()) throw SocketException(kInheritedLinkText, 0);
  FLastError.clear();
  pollfd pfd{};
  pfd.fd = sd->Fd();
  pfd.events = POLLIN;
  // A signal does not end the wait: poll is resumed with the time left.
  const uint32_t start = GetTickCount();
  int rc;
  for (;;) {
    int timeout = -1;
    if (MillisecondsTimeout >= 0) {
      uint32_t elapsed = GetTickCount() - start;
      timeout = elapsed >= uint32_t(MillisecondsTimeout) ? 0 : int(uint32_t(MillisecondsTimeout) - elapsed);
    }
    rc = ::poll(&pfd, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  bool result = false;
  if (rc >= 0) {
    FLastErrorCode = 0;
    result = rc > 0 && (pfd.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0;
  } else {
    FLastErrorCode = errno;
  }
  if (FLastErrorCode != 0) {
    if (!HasSocket()) return false;
    FLastError = SocketErrorMessage(u"Error on data waiting from the connection", FLastErrorCode);
    throw SocketException(FLastError, FLastErrorCode);
  }
  return result;
}

bool TCRVioSocket::HasPendingInput() {
  if (TCRVio::HasPendingInput()) return true;
  TSocketRef sd = AcquireSocket();
  if (!sd) return false;
  pollfd pfd{};
  pfd.fd = sd->Fd();
  pfd.events = POLLIN;
  if (::poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) return false;
  // A peer that closed its side is readable too, with no byte to read: only
  // a byte that is really there counts.
  uint8_t byte = 0;
  const ssize_t n = ::recv(sd->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // A reset found here is not reported again by the next receive.
  if (n < 0) NoteReadFailure(errno);
  return n > 0;
}

void TCRVioSocket::NoteReadFailure(int32_t Code) {
  if (Code != EAGAIN && Code != EWOULDBLOCK && Code != EINTR) FReadFailure.store(Code);
}

void TCRVioSocket::SetWaitBudget(int64_t Milliseconds) {
  FWaitBudgetExpired.store(false);
  FWaitBudget.store(Milliseconds < 0 ? -1 : Milliseconds * 1000000);
}

int64_t TCRVioSocket::GetWaitBudget() {
  const int64_t left = FWaitBudget.load();
  // Whole milliseconds, rounded up: a budget with anything left is not 0.
  return left < 0 ? -1 : (left + 999999) / 1000000;
}

void TCRVioSocket::SetWaitDeadline(int64_t SteadyNanoseconds) {
  // (WaitBudgetExpired stays: a call that ran out is told so until its
  // next clock starts, after its deadline's scope has ended too.)
  FWaitDeadline.store(SteadyNanoseconds > 0 ? SteadyNanoseconds : 0);
}

int64_t TCRVioSocket::LeftNs() const {
  int64_t left = FWaitBudget.load();
  const int64_t deadline = FWaitDeadline.load();
  if (deadline > 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
    const int64_t toDeadline = std::max<int64_t>(0, deadline - now);
    left = left < 0 ? toDeadline : std::min(left, toDeadline);
  }
  return left;
}

bool TCRVioSocket::DeadlinePassed() {
  if (FWaitDeadline.load() == 0 || LeftNs() > 0) return false;
  FWaitBudgetExpired.store(true);
  FLastErrorCode = EAGAIN;
  FLastError = SocketErrorMessage(u"Error on data reading from the connection", EAGAIN);
  return true;
}

TCRVioSocket::TClock::time_point TCRVioSocket::BudgetNow() const {
  return FWaitBudget.load() < 0 ? TClock::time_point() : TClock::now();
}

void TCRVioSocket::ChargeBudget(TClock::time_point Since) {
  if (Since == TClock::time_point()) return;
  const int64_t spent = std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now() - Since).count();
  // Another thread may have set a new budget meanwhile: only the time
  // spent comes off whatever is left.
  int64_t cur = FWaitBudget.load();
  while (cur >= 0 && !FWaitBudget.compare_exchange_weak(cur, std::max<int64_t>(0, cur - spent))) {
  }
}

bool TCRVioSocket::WaitWithinBudget(int Fd, short Events) {
  for (;;) {
    const int64_t left = LeftNs();
    if (left < 0) return true;
    pollfd pfd{};
    pfd.fd = Fd;
    pfd.events = Events;
    // poll counts whole milliseconds: what is left is rounded up, so a
    // budget under a millisecond still waits instead of spinning.
    const int64_t ms = std::min<int64_t>((left + 999999) / 1000000, 1 << 30);
    const TClock::time_point start = TClock::now();
    const int rc = ::poll(&pfd, 1, int(ms));
    ChargeBudget(start);
    if (rc > 0) return true;  // ready, or an error/hang-up the call itself reports
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;
    if (LeftNs() > 0) continue;
    FWaitBudgetExpired.store(true);
    return false;
  }
}

bool TCRVioSocket::WaitAfterSignal(int Fd, short Events, int32_t TimeoutSeconds, TClock::time_point Start) {
  const TClock::time_point deadline = Start + std::chrono::seconds(TimeoutSeconds > 0 ? TimeoutSeconds : 0);
  for (;;) {
    int64_t waitNs = -1;
    if (TimeoutSeconds > 0) {
      waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - TClock::now()).count();
      if (waitNs <= 0) return false;
    }
    const int64_t budget = LeftNs();
    if (budget == 0) {
      FWaitBudgetExpired.store(true);
      return false;
    }
    if (budget > 0) waitNs = waitNs < 0 ? budget : std::min(waitNs, budget);
    // poll counts whole milliseconds: rounded up, so what is left under a
    // millisecond still waits instead of spinning.
    const int ms = waitNs < 0 ? -1 : int(std::min<int64_t>((waitNs + 999999) / 1000000, 1 << 30));
    pollfd pfd{};
    pfd.fd = Fd;
    pfd.events = Events;
    const TClock::time_point start = BudgetNow();
    const int rc = ::poll(&pfd, 1, ms);
    const int code = errno;
    ChargeBudget(start);
    if (rc > 0) return true;
    if (rc < 0 && code != EINTR) return true;  // the call itself meets and reports it
    // Another signal, or the wait ended: what is left is looked at again.
  }
}

void TCRVioSocket::DoShutdown() {
  TSocketRef sd = AcquireSocket();
  if (sd) sd->Shutdown();
}

void TCRVioSocket::CloseSocket() {
  TSocketRef old;
  {
    std::lock_guard<std::mutex> guard(hLockSd);
    FAborted = true;
    old = std::move(FSd);
    FSd = nullptr;
  }
  // Another thread still inside a system call on it: wake it; the descriptor
  // itself is closed by whoever drops the last reference.
  if (old && old.use_count() > 1) old->Shutdown();
}

}  // namespace jvo
