// CommandOutput: what a shell command prints on its standard output (empty
// when it cannot be started); CommandLines: the same split at line ends.
// The peer tests run their Python oracles through these.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace jvo {

inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

inline std::vector<std::string> CommandLines(const std::string& command) {
  std::vector<std::string> lines;
  std::istringstream in(CommandOutput(command));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace jvo
