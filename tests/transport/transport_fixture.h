// Test helpers of the transport tests: loopback listeners, raw socket I/O,
// descriptor and thread counts, and Python peer processes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"

namespace jvo::test {

// TLoopListener: a listening TCP socket on a loopback address, ephemeral port.
class TLoopListener {
 public:
  explicit TLoopListener(const char* address = "127.0.0.1", int backlog = 16);
  ~TLoopListener();
  int Port() const { return FPort; }
  int Fd() const { return FFd; }
  // Accept: the next connection, -1 when none came within timeoutMs.
  int Accept(int timeoutMs = 5000);

 private:
  int FFd = -1;
  int FPort = 0;
};

// TStalledListener: a listener whose accept queue is full and never drained,
// so that a further connect to it hangs in SYN_SENT.
class TStalledListener {
 public:
  TStalledListener();
  ~TStalledListener();
  int Port() const { return FListener.Port(); }

 private:
  TLoopListener FListener{"127.0.0.1", 0};
  std::vector<int> FFillers;
};

// TUdpSocket: a UDP socket bound to a loopback address, ephemeral port.
class TUdpSocket {
 public:
  explicit TUdpSocket(const char* address);
  ~TUdpSocket();
  int Port() const { return FPort; }
  int Fd() const { return FFd; }
  // ReceiveFrom: one datagram within timeoutMs (empty when none); from gets
  // the sender.
  std::string ReceiveFrom(sockaddr_storage& from, int timeoutMs = 3000);
  void SendTo(const std::string& data, const sockaddr_storage& to);
  void SendTo(const std::string& data, const char* address, int port);

 private:
  int FFd = -1;
  int FPort = 0;
};

// ReadExactly: n bytes from fd, fewer when the peer closed or timeoutMs ran out.
std::string ReadExactly(int fd, size_t n, int timeoutMs = 5000);
// ReadUntilClosed: everything until the peer closes (or timeoutMs of silence).
std::string ReadUntilClosed(int fd, int timeoutMs = 5000);
void WriteAll(int fd, const std::string& data);

int CountOpenFds();
// WaitForCount: polls fn until it returns expected or timeoutMs passes; the
// last value.
int WaitForCount(int (*fn)(), int expected, int timeoutMs);

std::string Hex(const std::string& bytes);

// TPeerProcess: a Python peer (tests/transport/peers/transport_peer.py) run
// with the python3 on PATH. Start reads the peer's first output line, which
// carries its port ("PORT <n>"). Tests that use it require python3
// (JVO_REQUIRE_TOOL). Scratch folders are test::TScratchDir.
class TPeerProcess {
 public:
  // Start: returns the port the peer printed (0 on failure).
  int Start(const std::vector<std::string>& args);
  void Stop() { FChild.Stop(); }
  // Run: runs the peer to completion and returns its output.
  static std::string Run(const std::vector<std::string>& args, int* exitCode = nullptr);

 private:
  TChildProcess FChild;
};

// TTinyproxy: Debian's tinyproxy with its own configuration in a temporary
// folder, Basic authentication, listening on 127.0.0.1 only.
class TTinyproxy {
 public:
  TTinyproxy() = default;
  ~TTinyproxy();
  TTinyproxy(const TTinyproxy&) = delete;
  TTinyproxy& operator=(const TTinyproxy&) = delete;
  // Start: False when tinyproxy did not come up.
  bool Start(const std::string& user, const std::string& password);
  int Port() const { return FPort; }

 private:
  TScratchDir FDir;
  pid_t FPid = -1;
  int FPort = 0;
  std::string FConfig;
};

}  // namespace jvo::test
