// Helpers of the pki peer tests: running the independent tools (openssl,
// Python with cryptography and pyasn1, tshark) and reading their output.
//
// A missing tool fails the test; JVO_PEERS_OPTIONAL=1 turns that into a skip
// (for machines where scripts/apt/pki.txt was not installed).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/ustring.h"

namespace jvo::test {

// RunCapture: runs a shell command with input on stdin; returns stdout and
// sets ok to whether it exited 0.
std::string RunCapture(const std::string& command, const std::string& input = std::string(), bool* ok = nullptr);
bool CommandWorks(const std::string& command);
bool PeersOptional();
std::vector<std::string> Lines(const std::string& text);
std::string HexOf(const TBytes& b);
TBytes BytesOfHex(const std::string& hex);
TBytes ReadAll(const std::string& path);

}  // namespace jvo::test

// REQUIRE_TOOL(command, what): the command must exit 0, else the test fails
// (or is skipped when JVO_PEERS_OPTIONAL=1).
#define REQUIRE_TOOL(command, what)                                                   \
  do {                                                                                \
    if (!::jvo::test::CommandWorks(command)) {                                        \
      if (::jvo::test::PeersOptional()) GTEST_SKIP() << what << " not installed";     \
      FAIL() << what << " not installed (scripts/apt/pki.txt)";                       \
    }                                                                                 \
  } while (0)
