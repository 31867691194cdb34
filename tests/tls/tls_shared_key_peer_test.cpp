// The build tree's shared test keys: test programs that ctest starts side by
// side and that all ask for a key nobody made yet end up with one whole key.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shared_keys.h"

namespace jvo::test {

TEST(SharedTestKeys, ProcessesRacingForANewKeyShareOneWholeKey) {
  JVO_REQUIRE_TOOL("openssl");
  TScratchDir dir("sharedkeys");
  const char* saved = std::getenv("JVO_TEST_KEY_DIR");
  const std::string restore = saved != nullptr ? saved : "";
  setenv("JVO_TEST_KEY_DIR", dir.Path().c_str(), 1);

  // Each child asks for the key and reports by its exit status whether the
  // file it got is a key openssl reads.
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      int status = -1;
      try {
        status = RunShell("openssl pkey -in " + SharedKey("p256") + " -noout 2>/dev/null");
      } catch (...) {
      }
      _exit(status == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One key, no half-written leftovers, and the same path on later calls.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".lock", "p256.pem"}));
  EXPECT_EQ(SharedKey("p256"), dir.Path("p256.pem"));
  EXPECT_THROW(SharedKey("rsa512"), std::runtime_error);

  if (saved != nullptr)
    setenv("JVO_TEST_KEY_DIR", restore.c_str(), 1);
  else
    unsetenv("JVO_TEST_KEY_DIR");
}

}  // namespace jvo::test
