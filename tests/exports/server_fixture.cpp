#include "server_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/peers.h"

namespace jvo::test {

THostServer::THostServer(std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv{Python(), "-m", "testserver", "--encryption", "not_supported", "--log",
                                FDir.Path("events.jsonl")};
  argv.insert(argv.end(), args.begin(), args.end());
  FPid = fork();
  if (FPid == 0) {
    dup2(fds[1], 1);
    setenv("PYTHONPATH", JVO_SOURCE_DIR, 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  close(fds[1]);
  FOut = fds[0];
  std::string line;
  char c;
  pollfd p{FOut, POLLIN, 0};
  while (poll(&p, 1, 20000) > 0 && read(FOut, &c, 1) == 1 && c != '\n') line += c;
  if (line.rfind("port=", 0) == 0) FPort = std::atoi(line.c_str() + 5);
}

THostServer::~THostServer() {
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    int st;
    waitpid(FPid, &st, 0);
  }
  if (FOut >= 0) close(FOut);
}

std::vector<std::string> THostServer::Events(const std::string& kind) const {
  std::vector<std::string> out;
  std::ifstream in(FDir.Path("events.jsonl"));
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"kind\": \"" + kind + "\"") != std::string::npos) out.push_back(line);
  return out;
}

std::string JsonString(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\": \"";
  size_t at = line.find(k);
  if (at == std::string::npos) return std::string();
  std::string out;
  for (at += k.size(); at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    out += line[at];
  }
  return out;
}

long long JsonNumber(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = line.find(k);
  if (at == std::string::npos) return -1;
  return std::strtoll(line.c_str() + at + k.size(), nullptr, 10);
}

}  // namespace jvo::test
