// dbxsql run as a user runs it: a child process through the shell, the
// password in DBXSQL_PASSWORD, against a server on loopback.
#pragma once

#include <string>

#include "support/process.h"

namespace jvo::test {

struct TRun {
  std::string Out;  // standard output (with standard error when merged)
  int Status = -1;
};

// Dbxsql: runs the tool against the server with the given arguments;
// stderr "merge" joins standard error to standard output, "drop" discards
// it, else it goes to the file named.
inline TRun Dbxsql(int port, const std::string& args, const std::string& stderrTo = "merge",
                   const std::string& input = "", const std::string& password = "Loopback#1") {
  std::string command = "DBXSQL_PASSWORD='" + password + "' '" + JVO_DBXSQL + "' -S 127.0.0.1," +
                        std::to_string(port) + " -U sa " + args;
  if (stderrTo == "merge") command += " 2>&1";
  else if (stderrTo == "drop") command += " 2>/dev/null";
  else command += " 2>'" + stderrTo + "'";
  TRun r;
  r.Out = RunCommand(command, input, &r.Status);
  return r;
}

}  // namespace jvo::test
