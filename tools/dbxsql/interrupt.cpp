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
    // The main thread cancels at its next return from the library; a
    // second Ctrl-C, or a server that keeps it waiting, ends the program
    // from here.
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
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(Watch).detach();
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
