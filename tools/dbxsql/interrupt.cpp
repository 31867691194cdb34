#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

namespace dbxsql {

namespace {

std::atomic<TPhase> gPhase{TPhase::Idle};
std::atomic<bool> gInterrupted{false};
// The main thread, and whether it is inside a TServerWait.
pthread_t gMainThread{};
std::atomic<bool> gWaiting{false};

// The terminal of the Password: prompt.
std::atomic<bool> gTerminalSet{false};
int gTerminalFd = -1;
termios gTerminalSaved{};

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// Say: a line on standard error, written at once (the main thread's
// buffers are not touched from here).
void Say(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

void Watch() {
  const sigset_t set = InterruptSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    switch (gPhase.load()) {
      case TPhase::Password:
        if (gTerminalSet.load()) {
          tcsetattr(gTerminalFd, TCSAFLUSH, &gTerminalSaved);
          (void)!write(gTerminalFd, "\n", 1);
        }
        EndByInterrupt();
      case TPhase::Idle: EndByInterrupt();
      case TPhase::Batch: break;
    }
    gInterrupted = true;
    // Inside a wait for the server the main thread is cancelled there;
    // otherwise it cancels at its next return from the library (a
    // TServerWait made after this point cancels itself). A second Ctrl-C,
    // or a main thread that does neither in time, ends the program from
    // here.
    if (gWaiting.load()) pthread_cancel(gMainThread);
    const timespec grace{kCancelGraceSeconds, 0};
    siginfo_t info{};
    const bool again = sigtimedwait(&set, &info, &grace) == SIGINT;
    // On a terminal the message starts below the ^C it echoed.
    Say(isatty(2) ? "\n" : "");
    Say(again ? "dbxsql: interrupted again (Ctrl-C): the connection is closed, which ends the statement on "
                "the server\n"
              : "dbxsql: cancelled (Ctrl-C): the statement still runs on the server after " +
                    std::to_string(kCancelGraceSeconds) +
                    " seconds; the connection is closed, which ends it there\n");
    EndByInterrupt();
  }
}

}  // namespace

void StartInterruptWatch() {
  gMainThread = pthread_self();
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(Watch).detach();
}

TServerWait::TServerWait() {
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  gWaiting.store(true);
  // (Of this store and the watcher's, one of the two sides sees the other.)
  if (gInterrupted.load()) pthread_cancel(pthread_self());
}

TServerWait::~TServerWait() {
  gWaiting.store(false);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

void SetPhase(TPhase phase) { gPhase = phase; }

void SetTerminal(int fd, const termios& saved) {
  gTerminalFd = fd;
  gTerminalSaved = saved;
  gTerminalSet = true;
}

bool Interrupted() { return gInterrupted.load(std::memory_order_relaxed); }

void EndByInterrupt() {
  signal(SIGINT, SIG_DFL);
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGINT);
  _exit(128 + SIGINT);
}

}  // namespace dbxsql
