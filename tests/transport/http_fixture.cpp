/*
 * Gives the HTTP tests a server to talk to: either a child process, found through the port it
 * prints, or a listener inside the test that plays back prepared answers. In the second case one
 * thread accepts connections and starts a serving thread for each; that thread reads a whole
 * request, records it and sends the next unused answer. Record, answer position and descriptor
 * list are shared under FLock, so answers follow the order in which requests complete, whichever
 * connection brought them.
 */
#include "transport/http_fixture.h"

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/process.h"

namespace jvo::test {

namespace {
// ReadSome: appends what one recv brings within timeoutMs; false at the end.
bool ReadSome(int fd, std::string& buf, int timeoutMs = 10000) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a poll error (negative) are both reported like a closed connection, so
  // callers just give up.
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char tmp[65536];
  ssize_t r = recv(fd, tmp, sizeof tmp, 0);
  if (r <= 0) return false;
  buf.append(tmp, size_t(r));
  return true;
}

// The name must come in lower case, since only the copy of the head is lowered; the value is cut
// from the original and keeps its case. The line break in the key stops a match in the middle of
// another header's name.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  size_t p = lower.find(key);
  if (p == std::string::npos) return "";
  size_t b = p + key.size();
  size_t e = head.find("\r\n", b);
  std::string v = head.substr(b, e - b);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

int PeerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}
}  // namespace

int TServerProcess::Start(const std::vector<std::string>& argv) {
  int pipefd[2];
  // The child's spare copies of the pipe close at execv, while the dup2 copy on descriptor 1 stays
  // open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return 0;
  // Taken before the fork, because getpid in the child gives the child's own number.
  const pid_t parent = getpid();
  FPid = fork();
  if (FPid == 0) {
    EndWithParent(parent);
    dup2(pipefd[1], 1);
    std::vector<char*> cargs;
    for (const std::string& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  // With the write end still open here, a child that died silently would never show as end of
  // file.
  close(pipefd[1]);
  FOut = pipefd[0];
  if (FPid < 0) return 0;
  std::string line, why;
  if (!WaitForReadyLine(FOut, argv.empty() ? "the server" : argv[0], "PORT ", line, &why)) {
    ADD_FAILURE() << why;
    return 0;
  }
  return std::atoi(line.c_str() + 5);
}

TServerProcess::~TServerProcess() {
  // The test matters: kill with -1 would signal every process it may reach.
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    int status;
    waitpid(FPid, &status, 0);
  }
  if (FOut >= 0) close(FOut);
}

std::string Answer(const std::string& StatusLine, const std::string& Headers, const std::string& Body) {
  return "HTTP/1.1 " + StatusLine + "\r\n" + Headers + "\r\n" + Body;
}

TScriptedHttpServer::TScriptedHttpServer(std::vector<TCannedAnswer> Answers, const char* Address)
    : FListener(Address), FAnswers(std::move(Answers)) {
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TScriptedHttpServer::~TScriptedHttpServer() {
  FStop = true;
  // Once the accept thread has ended, FFds and FThreads get no new entries, so both can be walked.
  FAcceptThread.join();
  {
    std::lock_guard<std::mutex> g(FLock);
    for (int fd : FFds) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : FThreads) t.join();
}

std::vector<TRecordedRequest> TScriptedHttpServer::Requests() {
  std::lock_guard<std::mutex> g(FLock);
  return FRequests;
}

void TScriptedHttpServer::AcceptLoop() {
  while (!FStop) {
    int fd = FListener.Accept(100);
    if (fd < 0) continue;
    ++FConnections;
    std::lock_guard<std::mutex> g(FLock);
    FFds.push_back(fd);
    FThreads.emplace_back([this, fd] { Serve(fd); });
  }
}

void TScriptedHttpServer::Serve(int fd) {
  std::string buf;
  const int port = PeerPort(fd);
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!ReadSome(fd, buf)) goto done;
    {
      TRecordedRequest req;
      req.ClientPort = port;
      req.Head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      bool connect = req.Head.compare(0, 8, "CONNECT ") == 0;
      if (!connect && HeaderValue(req.Head, "transfer-encoding") == "chunked") {
        // Chunks up to the last one and its empty trailer.
        for (;;) {
          size_t line;
          while ((line = buf.find("\r\n")) == std::string::npos)
            if (!ReadSome(fd, buf)) goto done;
          size_t size = std::strtoul(buf.substr(0, line).c_str(), nullptr, 16);
          // For "5\r\nhello\r\n" line is 1, so need is 1 + 2 + 5 + 2 = 10.
          size_t need = line + 2 + size + 2;
          if (size == 0) {
            while (buf.find("\r\n\r\n") == std::string::npos)
              if (!ReadSome(fd, buf)) goto done;
            size_t fin = buf.find("\r\n\r\n");
            req.Body += buf.substr(0, fin + 4);
            buf.erase(0, fin + 4);
            break;
          }
          while (buf.size() < need)
            if (!ReadSome(fd, buf)) goto done;
          req.Body += buf.substr(0, need);
          buf.erase(0, need);
        }
      } else if (!connect) {
        size_t length = std::strtoul(HeaderValue(req.Head, "content-length").c_str(), nullptr, 10);
        while (buf.size() < length)
          if (!ReadSome(fd, buf)) goto done;
        req.Body = buf.substr(0, length);
        buf.erase(0, length);
      }
      TCannedAnswer answer;
      bool have = false;
      {
        std::lock_guard<std::mutex> g(FLock);
        FRequests.push_back(req);
        if (FNext < FAnswers.size()) {
          answer = FAnswers[FNext++];
          have = true;
        }
      }
      if (!have) break;
      WriteAll(fd, answer.Bytes);
      if (answer.Close) break;
    }
  }
done:
  shutdown(fd, SHUT_WR);
  // Let the client read to the end before the descriptor goes.
  std::string rest;
  ReadSome(fd, rest, 200);
  {
    // Taken off the list before close, or the destructor could shut down a descriptor number
    // already reused.
    std::lock_guard<std::mutex> g(FLock);
    for (size_t i = 0; i < FFds.size(); ++i)
      if (FFds[i] == fd) {
        FFds.erase(FFds.begin() + long(i));
        break;
      }
  }
  close(fd);
}

}  // namespace jvo::test
