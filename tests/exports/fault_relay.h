// TFaultRelay: a loopback relay between the driver and the test server that
// does something to the server's bytes once the test arms it, and works the
// same in the clear and over TLS (it never reads what it relays). What the
// client sends goes on at once. The server's bytes that arrive after Arm
// (from the first byte of the connection when armed before the client
// connects) either trickle to the client at a fixed rate, one byte per
// send, after the first PassFirst of them went on at once (a drip), or go
// on up to a given count, after which the client's socket is reset or
// closed (a cut). Before it is armed the relay passes everything on.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "loopback_relay.h"

namespace jvo::test {

class TFaultRelay {
 public:
  using TClock = std::chrono::steady_clock;

  struct TAction {
    enum TKind { None, Drip, Cut } Kind = None;
    // Drip: bytes per second after PassFirst bytes; the drip stops after
    // MaxDrip and the client's socket is closed (a hang guard: a call that
    // outlives it has failed its test anyway).
    double Rate = 0;
    size_t PassFirst = 0;
    std::chrono::seconds MaxDrip{45};
    // Cut: the bytes that still go on, then a reset (else a close).
    size_t CutAfter = 0;
    bool Reset = true;
  };

  explicit TFaultRelay(int serverPort)
      : FRelay(serverPort, [this](int client, int server) { Relay(client, server); }) {}
  TFaultRelay(const TFaultRelay&) = delete;
  TFaultRelay& operator=(const TFaultRelay&) = delete;
  int Port() const { return FRelay.Port(); }
  // Served: the client connections that have ended (after a cut: the
  // client's socket is closed or reset by then).
  int Served() const { return FRelay.Served(); }

  // Arm: the action for the server's bytes from now on (for the current
  // connection, or for the next one when none is open).
  void Arm(const TAction& action) {
    const std::lock_guard<std::mutex> lock(FLock);
    FArmed = action;
    ++FGeneration;
  }
  static TAction Drip(double rate, size_t passFirst = 0) {
    TAction a;
    a.Kind = TAction::Drip;
    a.Rate = rate;
    a.PassFirst = passFirst;
    return a;
  }
  static TAction Cut(size_t after, bool reset) {
    TAction a;
    a.Kind = TAction::Cut;
    a.CutAfter = after;
    a.Reset = reset;
    return a;
  }

 private:
  static constexpr size_t kMaxQueued = 256 * 1024;

  // Relay: one client at a time, until it or the server closes.
  void Relay(int client, int server) {
    // The drip paces bytes a few microseconds apart: the default timer
    // slack of this thread would round every sleep up to 50 us.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::deque<uint8_t> queue;  // server bytes not yet passed on
    TAction action;
    uint64_t seen = ~uint64_t(0);
    size_t passed = 0;  // of the queue's bytes since the action began
    TClock::time_point dripStart{};
    bool serverOpen = true;
    uint8_t buf[65536];
    for (;;) {
      if (FRelay.Stopping()) return;
      {
        const std::lock_guard<std::mutex> lock(FLock);
        if (FGeneration != seen) {
          seen = FGeneration;
          action = FArmed;
          passed = 0;
          dripStart = TClock::time_point{};
        }
      }
      const TClock::time_point now = TClock::now();
      TClock::time_point next = now + std::chrono::milliseconds(50);
      // What may go on now.
      while (!queue.empty()) {
        size_t n = queue.size();
        if (action.Kind == TAction::Cut) {
          n = std::min(n, action.CutAfter - passed);
        } else if (action.Kind == TAction::Drip && passed >= action.PassFirst) {
          if (dripStart == TClock::time_point{}) dripStart = now;
          if (now - dripStart > action.MaxDrip) return;
          const auto due = dripStart + std::chrono::nanoseconds(int64_t(
                                           double(passed - action.PassFirst + 1) * 1e9 / action.Rate));
          if (due > now) {
            next = std::min(next, due);
            break;
          }
          n = 1;
        } else if (action.Kind == TAction::Drip) {
          n = std::min(n, action.PassFirst - passed);
        }
        if (n == 0) break;
        uint8_t out[65536];
        n = std::min(n, sizeof out);
        std::copy_n(queue.begin(), n, out);
        if (!TLoopbackRelay::SendAll(client, out, n)) return;
        queue.erase(queue.begin(), queue.begin() + long(n));
        passed += n;
      }
      if (action.Kind == TAction::Cut && passed >= action.CutAfter) {
        if (action.Reset) {
          const linger l{1, 0};  // closed with a reset, not a FIN
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        return;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {serverOpen ? server : -1, short(queue.size() < kMaxQueued ? POLLIN : 0), 0}};
      const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - TClock::now()).count();
      const int ready = ::poll(p, 2, wait >= 1000 ? int(wait / 1000) : 0);
      if (ready == 0 && wait > 0 && wait < 1000) std::this_thread::sleep_until(next);
      if (ready <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || !TLoopbackRelay::SendAll(server, buf, size_t(n))) return;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) {
          // The server is done: what it sent still goes on as planned.
          if (queue.empty()) return;
          serverOpen = false;
          continue;
        }
        queue.insert(queue.end(), buf, buf + n);
      }
    }
  }

  std::mutex FLock;
  TAction FArmed;  // guarded by FLock
  uint64_t FGeneration = 0;  // guarded by FLock
  TLoopbackRelay FRelay;  // last: stops before the state above goes
};

}  // namespace jvo::test
