/*
 * Finds the outside programs that tests rely on and words the message for an absent one.
 * MissingPeersAllowed reads the environment afresh at each call, so the message and the macros'
 * choice between skip and failure follow the same setting.
 */
#include "support/peers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/process.h"

namespace jvo::test {

bool MissingPeersAllowed() {
  const char* v = std::getenv("JVO_ALLOW_MISSING_PEERS");
  return v != nullptr && std::string(v) == "1";
}

std::string FindTool(const std::string& program) {
  if (program.empty()) return std::string();
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::string();
  const std::string dirs(path);
  size_t pos = 0;
  for (;;) {
    // At the last entry find gives npos, which min turns into the size, the loop's end mark.
    // "/bin::/usr/bin" has entries ending at 4, 5 and 14; the middle one is empty.
    const size_t end = std::min(dirs.find(':', pos), dirs.size());
    // An empty entry is the current folder.
    const std::string candidate = (end == pos ? std::string(".") : dirs.substr(pos, end - pos)) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == dirs.size()) break;
    pos = end + 1;
  }
  return std::string();
}

std::string Python() {
  const char* v = std::getenv("JVO_PYTHON");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("/usr/bin/python3");
}

// The parentheses make the redirection cover a whole list such as "a; b".
bool CommandSucceeds(const std::string& command) { return RunShell("(" + command + ") >/dev/null 2>&1") == 0; }

std::string NotOnPath(const char* program) { return std::string(program) + " (not on PATH)"; }

std::string MissingPeerMessage(const std::string& what) {
  std::string text("peer missing: ");
  text.append(what);
  if (MissingPeersAllowed()) {
    text.append("; skipped because JVO_ALLOW_MISSING_PEERS=1");
  } else {
    text.append(
        "; install the packages of scripts/apt/*.txt and scripts/setup/*.sh (bash scripts/test.sh does), "
        "or set JVO_ALLOW_MISSING_PEERS=1 to skip such tests in a local run");
  }
  return text;
}

}  // namespace jvo::test
