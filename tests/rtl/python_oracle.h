// RunPythonOracle: runs a Python 3 script (Debian's /usr/bin/python3) that
// reads the input lines from the file named by argv[1] and prints one answer
// line per input line; returns the answers. Fails the test when the
// interpreter cannot run or exits non-zero.
#pragma once

#include <string>
#include <vector>

namespace jvo::test {

std::vector<std::string> RunPythonOracle(const std::string& script, const std::vector<std::string>& input);

}  // namespace jvo::test
