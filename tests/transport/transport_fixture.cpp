#include "transport/transport_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace jvo::test {

namespace {
socklen_t FillAddress(const char* address, int port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (std::strchr(address, ':') != nullptr) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return sizeof(sockaddr_in);
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}
}  // namespace

TLoopListener::TLoopListener(const char* address, int backlog) {
  sockaddr_storage ss;
  socklen_t len = FillAddress(address, 0, ss);
  FFd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::runtime_error("socket");
  if (bind(FFd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind");
  if (listen(FFd, backlog) != 0) throw std::runtime_error("listen");
  FPort = BoundPort(FFd);
}

TLoopListener::~TLoopListener() {
  if (FFd >= 0) close(FFd);
}

int TLoopListener::Accept(int timeoutMs) {
  if (!WaitReadable(FFd, timeoutMs)) return -1;
  return accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
}

TStalledListener::TStalledListener() {
  // Backlog 0 keeps one completed connection queued; further SYNs are
  // dropped while the queue is full. Fill it with connections of our own.
  for (int i = 0; i < 3; ++i) {
    sockaddr_storage ss;
    socklen_t len = FillAddress("127.0.0.1", Port(), ss);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    FFillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TStalledListener::~TStalledListener() {
  for (int fd : FFillers) close(fd);
}

TUdpSocket::TUdpSocket(const char* address) {
  sockaddr_storage ss;
  socklen_t len = FillAddress(address, 0, ss);
  FFd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("udp bind");
  FPort = BoundPort(FFd);
}

TUdpSocket::~TUdpSocket() {
  if (FFd >= 0) close(FFd);
}

std::string TUdpSocket::ReceiveFrom(sockaddr_storage& from, int timeoutMs) {
  if (!WaitReadable(FFd, timeoutMs)) return std::string();
  char buf[65536];
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(FFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

void TUdpSocket::SendTo(const std::string& data, const sockaddr_storage& to) {
  socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  sendto(FFd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
}

void TUdpSocket::SendTo(const std::string& data, const char* address, int port) {
  sockaddr_storage ss;
  FillAddress(address, port, ss);
  SendTo(data, ss);
}

std::string ReadExactly(int fd, size_t n, int timeoutMs) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    if (!WaitReadable(fd, timeoutMs)) break;
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

std::string ReadUntilClosed(int fd, int timeoutMs) {
  std::string out;
  char buf[65536];
  for (;;) {
    if (!WaitReadable(fd, timeoutMs)) break;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += size_t(r);
  }
}

static int CountDir(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1 * (std::strcmp(path, "/proc/self/fd") == 0);  // the DIR's own descriptor
}

int CountOpenFds() { return CountDir("/proc/self/fd"); }

int WaitForCount(int (*fn)(), int expected, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int v = fn();
  while (v != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    v = fn();
  }
  return v;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

static std::string PeerScript() { return std::string(JVO_SOURCE_DIR) + "/tests/transport/peers/transport_peer.py"; }

static std::vector<std::string> PeerArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{Python(), "-u", PeerScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int TPeerProcess::Start(const std::vector<std::string>& args) {
  if (!FChild.Start(PeerArgv(args))) return 0;
  std::string line, why;
  if (!FChild.WaitForLine("the transport peer (" + PeerScript() + ")", "PORT ", line, &why)) {
    ADD_FAILURE() << why;
    return 0;
  }
  return std::atoi(line.c_str() + 5);
}

std::string TPeerProcess::Run(const std::vector<std::string>& args, int* exitCode) {
  TChildProcess child;
  std::string text;
  int status = -1;
  if (child.Start(PeerArgv(args))) {
    text = child.ReadAll();
    status = child.Wait();
  }
  if (exitCode != nullptr) *exitCode = status;
  return text;
}

}  // namespace jvo::test

namespace jvo::test {

bool TTinyproxy::Start(const std::string& user, const std::string& password) {
  {
    TLoopListener probe("127.0.0.1");  // a free port for the proxy
    FPort = probe.Port();
  }
  FConfig = FDir.Path() + "/tinyproxy.conf";
  std::ofstream conf(FConfig);
  conf << "User nobody\nGroup nogroup\nPort " << FPort << "\nListen 127.0.0.1\nTimeout 30\n"
       << "MaxClients 8\nAllow 127.0.0.1\nLogLevel Critical\nBasicAuth " << user << " " << password << "\n";
  conf.close();
  const std::string program = FindTool("tinyproxy");
  FPid = fork();
  if (FPid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(program.c_str(), "tinyproxy", "-d", "-c", FConfig.c_str(), (char*)nullptr);
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerReadyTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(FPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "tinyproxy did not accept connections on port " << FPort << " within "
                << kPeerReadyTimeoutMs / 1000 << " s";
  return false;
}

TTinyproxy::~TTinyproxy() {
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    int status;
    waitpid(FPid, &status, 0);
  }
}

}  // namespace jvo::test
