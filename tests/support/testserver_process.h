// The loopback test server as a child process: python3 -m testserver on an
// ephemeral loopback port with encryption not supported and the given extra
// arguments. Port() is 0 when it did not start; Banner() is the first line
// it printed ("port=N ..."). The destructor stops it.
#pragma once

#include <string>
#include <vector>

namespace jvo::test {

class TTestServerProcess {
 public:
  explicit TTestServerProcess(const std::vector<std::string>& args);
  ~TTestServerProcess();
  TTestServerProcess(const TTestServerProcess&) = delete;
  TTestServerProcess& operator=(const TTestServerProcess&) = delete;
  int Port() const { return FPort; }
  const std::string& Banner() const { return FBanner; }

 private:
  int FPid = -1;
  int FOut = -1;
  int FPort = 0;
  std::string FBanner;
};

}  // namespace jvo::test
