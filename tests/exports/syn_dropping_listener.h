// TSynDroppingListener: a loopback listener with a backlog of 0 whose one
// place a connection never accepted takes: every later SYN is dropped, so
// a connect to it stays pending until the kernel gives up on it (some two
// minutes). Port is 0 when it could not be set up.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "loopback_listener.h"

namespace jvo::test {

struct TSynDroppingListener {
  int Listener = -1;
  int Filler = -1;
  int Port = 0;
  TSynDroppingListener() {
    int port = 0;
    Listener = ListenOnLoopback(0, port);
    if (Listener < 0) return;
    const sockaddr_in addr = LoopbackAddress(port);
    Filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Filler < 0 || connect(Filler, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    Port = port;
  }
  ~TSynDroppingListener() {
    if (Filler >= 0) close(Filler);
    if (Listener >= 0) close(Listener);
  }
  TSynDroppingListener(const TSynDroppingListener&) = delete;
  TSynDroppingListener& operator=(const TSynDroppingListener&) = delete;
};

}  // namespace jvo::test
