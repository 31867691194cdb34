// Scratch folders and whole-file I/O for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jvo::test {

// TScratchDir: a fresh folder of this process's own under the temporary
// folder, removed with everything in it on destruction, so that test
// programs running side by side (ctest -j, several builds) never share a
// file.
class TScratchDir {
 public:
  explicit TScratchDir(const std::string& prefix = "jvo");
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string Path(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// ProcessScratchDir: one scratch folder for the whole test process, made on
// first use and removed at exit.
const std::string& ProcessScratchDir();

// WriteFile / ReadFile: whole files; both raise std::runtime_error on failure.
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);
void WriteFile(const std::string& path, const std::string& text);
std::vector<uint8_t> ReadFile(const std::string& path);
std::string ReadFileText(const std::string& path);

// SourcePath: a path below the source tree.
std::string SourcePath(const std::string& relative);

}  // namespace jvo::test
