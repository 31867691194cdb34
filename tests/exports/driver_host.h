// The test host's view of the driver: the library loaded through the host
// side shared with the tool (every exported function of the public header
// looked up by name with the header's own type), so a call through the
// table is a call a host makes.
#pragma once

#include <cstdlib>
#include <string>

#include "dbxhost/dbx_library.h"

namespace jvo::test {

// TDriverHost: the library built by this tree, loaded once; a function it
// does not export stays null (the export tests check each one). With
// JVO_DLOPEN_LAZY=1 in the environment it is loaded with RTLD_LAZY, as
// hosts that bind on first use load it (a test runs itself again so).
struct TDriverHost : dbxhost::TDbxLibrary {
  TDriverHost() {
    std::string error;
    const char* lazy = std::getenv("JVO_DLOPEN_LAZY");
    Load(JVO_DRIVER_LIBRARY, error, lazy != nullptr && std::string(lazy) == "1" ? RTLD_LAZY : RTLD_NOW);
  }
  // The library stays loaded for the life of the process, as in a framework
  // host (the tests' handles stay valid to the end).
  ~TDriverHost() = default;
  TDriverHost(const TDriverHost&) = delete;
  TDriverHost& operator=(const TDriverHost&) = delete;
};

// Host: the one host of the test program (the library stays loaded).
inline TDriverHost& Host() {
  static TDriverHost host;
  return host;
}

}  // namespace jvo::test
