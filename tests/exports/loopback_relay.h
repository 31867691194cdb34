// TLoopbackRelay: the common part of the tests' relays between the driver
// and the test server: a listening socket on an ephemeral loopback port, a
// thread that accepts one client at a time, connects it to the server and
// hands both sockets to the owner's relay function, and a stop flag that
// function polls. The owner keeps its own relaying logic.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_listener.h"

namespace jvo::test {

class TLoopbackRelay {
 public:
  // TRelay: relays between client and server until either closes or
  // Stopping(); the sockets are closed after it returns.
  using TRelay = std::function<void(int client, int server)>;

  // The relay starts at once: declare it as its owner's last member, so it
  // stops (and its thread is joined) before the owner's state goes.
  TLoopbackRelay(int serverPort, TRelay relay) : FServerPort(serverPort), FRelay(std::move(relay)) {
    FListen = ListenOnLoopback(4, FPort);
    if (FListen < 0) return;
    FThread = std::thread([this] { Run(); });
  }
  ~TLoopbackRelay() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) ::close(FListen);
  }
  TLoopbackRelay(const TLoopbackRelay&) = delete;
  TLoopbackRelay& operator=(const TLoopbackRelay&) = delete;

  // Port: the loopback port clients connect to (0 when it could not listen).
  int Port() const { return FPort; }
  // SetClientReceiveBuffer: the receive buffer of the client sockets
  // accepted from now on, set on the listening socket so that the window
  // the relay offers is small from the handshake on (a buffer made small
  // after it leaves the sender waiting on a window it saw larger).
  void SetClientReceiveBuffer(int bytes) { ::setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  bool Stopping() const { return FStop.load(); }
  // Served: the clients whose relay has ended, both sockets closed.
  int Served() const { return FServed.load(); }

  static bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }

  // MessageEnd: where the whole TDS message that starts at bytes[at] ends
  // (after the packet whose status has the end-of-message bit), or 0 while
  // it has not all come.
  static size_t MessageEnd(const std::vector<uint8_t>& bytes, size_t at) {
    size_t end = at;
    while (end + 8 <= bytes.size()) {
      const size_t length = (size_t(bytes[end + 2]) << 8) | bytes[end + 3];
      if (length < 8 || end + length > bytes.size()) break;
      end += length;
      if ((bytes[end - length + 1] & 0x01) != 0) return end;
    }
    return 0;
  }

 private:
  void Serve(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = LoopbackAddress(FServerPort);
    if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) FRelay(client, server);
    if (server >= 0) ::close(server);
    ::close(client);
    ++FServed;
  }
  void Run() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept(FListen, nullptr, nullptr);
      if (client >= 0) Serve(client);
    }
  }

  int FServerPort;
  TRelay FRelay;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FServed{0};
  std::thread FThread;
};

}  // namespace jvo::test
