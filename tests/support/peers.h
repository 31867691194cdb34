// Peer tools and oracles: one rule for a tool that is not there.
//
// A test that needs an independent program (python3, openssl, base64, ...)
// states it with JVO_REQUIRE_TOOL or JVO_REQUIRE_PEER at its start. When the
// tool is missing the test FAILS, naming the tool and the package list that
// installs it, unless the environment sets JVO_ALLOW_MISSING_PEERS=1 (a
// developer's quick local run): then it is skipped, and the skip says why.
// Tools are looked up on PATH, so hiding one from PATH shows the rule at
// work; the Python oracles run Python() (JVO_REQUIRE_PYTHON).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace jvo::test {

// MissingPeersAllowed: JVO_ALLOW_MISSING_PEERS is set to 1.
bool MissingPeersAllowed();

// FindTool: the absolute path of the program on PATH (a name with a '/' is
// taken as a path), empty when there is none that can be executed.
std::string FindTool(const std::string& program);

// Python: the interpreter of the Python oracles: JVO_PYTHON when set, else
// Debian's /usr/bin/python3, where the apt packages of scripts/apt put their
// modules (a python3 earlier on PATH, a pyenv or virtualenv one, may lack
// them). JVO_PYTHON=/nonexistent shows the missing-peer rule at work.
std::string Python();

// CommandSucceeds: the shell command exits 0 (its output is discarded).
// For peers that are more than a program: "python3 -c 'import bcrypt'".
bool CommandSucceeds(const std::string& command);

// MissingPeerMessage: the text of the failure or skip for a missing peer.
std::string MissingPeerMessage(const std::string& what);
// NotOnPath: "<program> (not on PATH)", out of line: GCC 12 misreads the
// same concatenation inlined into a test body as out of bounds.
std::string NotOnPath(const char* program);

}  // namespace jvo::test

// JVO_REQUIRE_PEER: ends the test (fails, or skips under the opt-out) when
// available is false; what names the peer for the message.
#define JVO_REQUIRE_PEER(available, what)                               \
  do {                                                                  \
    if (!(available)) {                                                 \
      if (::jvo::test::MissingPeersAllowed()) {                         \
        GTEST_SKIP() << ::jvo::test::MissingPeerMessage(what);          \
      } else {                                                          \
        FAIL() << ::jvo::test::MissingPeerMessage(what);                \
      }                                                                 \
    }                                                                   \
  } while (0)

// JVO_REQUIRE_TOOL: the program must be on PATH.
#define JVO_REQUIRE_TOOL(program) \
  JVO_REQUIRE_PEER(!::jvo::test::FindTool(program).empty(), ::jvo::test::NotOnPath(program))

// JVO_REQUIRE_PYTHON: the oracle interpreter Python() must be there.
#define JVO_REQUIRE_PYTHON() \
  JVO_REQUIRE_PEER(!::jvo::test::FindTool(::jvo::test::Python()).empty(), "python3 (" + ::jvo::test::Python() + ")")
