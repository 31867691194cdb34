// Test helpers of the HTTP client tests: a scripted HTTP/1.1 server on
// loopback that records every request it receives (head and body, with the
// client's port) and answers with the next canned answer in order.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport_fixture.h"

namespace jvo::test {

struct TCannedAnswer {
  std::string Bytes;
  bool Close = false;  // close the connection after sending
};

struct TRecordedRequest {
  std::string Head;  // up to and including the empty line
  std::string Body;  // as it came on the wire (chunk framing included)
  int ClientPort = 0;
};

class TScriptedHttpServer {
 public:
  explicit TScriptedHttpServer(std::vector<TCannedAnswer> Answers, const char* Address = "127.0.0.1");
  ~TScriptedHttpServer();
  int Port() const { return FListener.Port(); }
  std::vector<TRecordedRequest> Requests();
  int Connections() const { return FConnections.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  TLoopListener FListener;
  std::vector<TCannedAnswer> FAnswers;
  size_t FNext = 0;
  std::mutex FLock;
  std::vector<TRecordedRequest> FRequests;
  std::vector<std::thread> FThreads;
  std::vector<int> FFds;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::thread FAcceptThread;
};

// TServerProcess: a server program (argv[0] is the program's path) that
// prints "PORT <n>" as its first line; stopped with SIGTERM.
class TServerProcess {
 public:
  TServerProcess() = default;
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  // Start: the port the server printed, 0 when it did not start.
  int Start(const std::vector<std::string>& argv);

 private:
  pid_t FPid = -1;
  int FOut = -1;
};

// Answer: "HTTP/1.1 <status line>" CR LF, the headers (each ending CR LF),
// CR LF and the body.
std::string Answer(const std::string& StatusLine, const std::string& Headers, const std::string& Body = "");

}  // namespace jvo::test
