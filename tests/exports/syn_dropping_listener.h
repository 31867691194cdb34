// TSynDroppingListener: a loopback listener with a backlog of 0 whose one
// place a connection never accepted takes: every later SYN is dropped, so
// a connect to it stays pending until the kernel gives up on it (some two
// minutes). Port is 0 when it could not be set up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace jvo::test {

struct TSynDroppingListener {
  int Listener = -1;
  int Filler = -1;
  int Port = 0;
  TSynDroppingListener() {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (Listener < 0 || bind(Listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(Listener, 0) != 0 ||
        getsockname(Listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    Filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Filler < 0 || connect(Filler, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    Port = ntohs(addr.sin_port);
  }
  ~TSynDroppingListener() {
    if (Filler >= 0) close(Filler);
    if (Listener >= 0) close(Listener);
  }
  TSynDroppingListener(const TSynDroppingListener&) = delete;
  TSynDroppingListener& operator=(const TSynDroppingListener&) = delete;
};

}  // namespace jvo::test
