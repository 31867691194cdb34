// The loopback test server for the test host: python3 -m testserver on an
// ephemeral port (encryption not supported) with an event log, and the
// events it recorded. A missing python3 fails the test (JVO_REQUIRE_PYTHON).
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "support/testserver_process.h"

namespace jvo::test {

class THostServer {
 public:
  explicit THostServer(std::vector<std::string> args = {});
  THostServer(const THostServer&) = delete;
  THostServer& operator=(const THostServer&) = delete;
  int Port() const { return FProcess.Port(); }
  // Events: the log lines of one kind, oldest first.
  std::vector<std::string> Events(const std::string& kind) const;

 private:
  TScratchDir FDir{"exports"};
  TTestServerProcess FProcess;  // after FDir: its log lives there
};

// JsonString / JsonNumber: a field of one log line ("" / -1 when absent).
std::string JsonString(const std::string& line, const std::string& key);
long long JsonNumber(const std::string& line, const std::string& key);

}  // namespace jvo::test
