/*
 * Makes and removes scratch folders and reads and writes whole files for tests. The file functions
 * open in binary mode, so bytes pass through unchanged, and they throw with the path in the
 * message.
 */
#include "support/scratch.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace jvo::test {

TScratchDir::TScratchDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so tmpl must be a writable string and holds the real
  // folder name only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder " + tmpl);
  FPath = tmpl;
}

TScratchDir::~TScratchDir() {
  // With an error_code, a removal that fails is ignored; an exception leaving a destructor would
  // end the test program.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

const std::string& ProcessScratchDir() {
  // A function-local static is built once, even when several threads make the first call together.
  static TScratchDir dir("jvo-test");
  return dir.Path();
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string SourcePath(const std::string& relative) { return std::string(JVO_SOURCE_DIR) + "/" + relative; }

}  // namespace jvo::test
