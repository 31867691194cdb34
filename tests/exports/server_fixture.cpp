#include "server_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/peers.h"

namespace jvo::test {

namespace {
std::vector<std::string> WithLog(const TScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--log", dir.Path("events.jsonl")});
  return args;
}
}  // namespace

THostServer::THostServer(std::vector<std::string> args) : FProcess(WithLog(FDir, std::move(args))) {}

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
