// ScratchDir: a folder of this test process's own under /tmp, made on first
// use and removed at exit, so that test programs running side by side (ctest
// -j, several builds at once) never share a scratch file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace jvo {

inline const std::string& ScratchDir() {
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/jvo_memdata_XXXXXX";
      const char* made = mkdtemp(tmpl);
      path = made != nullptr ? made : "/tmp";
    }
    ~Dir() {
      if (path != "/tmp") {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    }
  };
  static Dir dir;
  return dir.path;
}

}  // namespace jvo
