// Helpers of the peer tests: run an independent tool over files in a scratch
// folder.
#pragma once

#include <string>

#include "rtl/ustring.h"

namespace jvo::test {

// TScratchDir: a fresh temporary folder, removed with its files at the end.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;
  std::string Path(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

void WriteFile(const std::string& path, const TBytes& data);
TBytes ReadFile(const std::string& path);
// RunShell: runs the command with /bin/sh; returns its exit status (-1 when
// it could not run).
int RunShell(const std::string& command);
// ToolAvailable: the program is on PATH (or is an existing absolute path).
bool ToolAvailable(const std::string& program);

std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const TBytes& b) { return ToHex(b.data(), b.size()); }
std::string ToHex(StringView s);  // UTF-16LE bytes of the units
TBytes FromHex(const std::string& hex);

}  // namespace jvo::test
