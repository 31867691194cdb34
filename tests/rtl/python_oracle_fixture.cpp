#include "python_oracle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace jvo::test {

std::vector<std::string> RunPythonOracle(const std::string& script, const std::vector<std::string>& input) {
  char dir[] = "/tmp/jvo_oracle_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string scriptPath = std::string(dir) + "/oracle.py";
  const std::string inputPath = std::string(dir) + "/input.txt";
  {
    std::ofstream s(scriptPath);
    s << script;
    std::ofstream in(inputPath);
    for (const auto& line : input) in << line << '\n';
  }
  const std::string cmd = "/usr/bin/python3 " + scriptPath + " " + inputPath;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  std::string line;
  int c;
  while ((c = fgetc(p)) != EOF) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << "python oracle failed";
  std::remove(scriptPath.c_str());
  std::remove(inputPath.c_str());
  rmdir(dir);
  EXPECT_EQ(out.size(), input.size());
  return out;
}

}  // namespace jvo::test
