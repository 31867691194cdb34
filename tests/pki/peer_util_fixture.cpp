#include "peer_util.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace jvo::test {

std::string RunCapture(const std::string& command, const std::string& input, bool* ok) {
  char inPath[] = "/tmp/jvo-pki-in-XXXXXX";
  const int fd = mkstemp(inPath);
  if (fd < 0) {
    if (ok) *ok = false;
    return std::string();
  }
  if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    close(fd);
    unlink(inPath);
    if (ok) *ok = false;
    return std::string();
  }
  close(fd);
  const std::string full = "(" + command + "\n) < '" + std::string(inPath) + "'";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (ok) *ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } else if (ok) {
    *ok = false;
  }
  unlink(inPath);
  return out;
}

bool CommandWorks(const std::string& command) {
  bool ok = false;
  RunCapture(command + " >/dev/null 2>&1", std::string(), &ok);
  return ok;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string HexOf(const TBytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

TBytes BytesOfHex(const std::string& hex) {
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  TBytes b(hex.size() / 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return b;
}

TBytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace jvo::test
