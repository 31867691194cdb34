// Helpers of the pki peer tests: running the independent tools (openssl,
// Python with cryptography and pyasn1, tshark) and reading their output.
//
// A missing tool fails the test by the rule of support/peers.h
// (JVO_ALLOW_MISSING_PEERS=1 turns that into a skip).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/ustring.h"
#include "support/peers.h"

namespace jvo::test {

// RunCapture: runs a shell command with input on stdin; returns stdout and
// sets ok to whether it exited 0.
std::string RunCapture(const std::string& command, const std::string& input = std::string(), bool* ok = nullptr);
bool CommandWorks(const std::string& command);
std::vector<std::string> Lines(const std::string& text);
std::string HexOf(const TBytes& b);
TBytes BytesOfHex(const std::string& hex);
TBytes ReadAll(const std::string& path);

}  // namespace jvo::test

// REQUIRE_TOOL(command, what): the command must exit 0, else the test fails
// (or is skipped under the opt-out of support/peers.h).
#define REQUIRE_TOOL(command, what) \
  JVO_REQUIRE_PEER(::jvo::test::CommandWorks(command), std::string(what) + " (scripts/apt/pki.txt)")
