#include "support/testserver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/peers.h"

namespace jvo::test {

TTestServerProcess::TTestServerProcess(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv{Python(), "-m", "testserver", "--encryption", "not_supported"};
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
  FBanner = line;
}

TTestServerProcess::~TTestServerProcess() {
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    int st;
    waitpid(FPid, &st, 0);
  }
  if (FOut >= 0) close(FOut);
}

}  // namespace jvo::test
