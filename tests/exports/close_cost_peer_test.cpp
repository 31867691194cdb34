// Closing a host's only connection costs what it costs beside a large,
// holey heap of the host's own: the library gives back the memory of its
// own pool and leaves the host's heap to the host (a heap trim walks every
// free chunk of every arena, seconds for a heap of many holes).
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "host_fixture.h"
#include "support/sanitizers.h"
#include "support/testserver_process.h"

namespace jvo::test {
namespace {

// Not under a sanitizer: its allocator is not the host heap
// whose walk is measured here.
#if !defined(JVO_TEST_ASAN) && !defined(JVO_TEST_TSAN)

// ThreadCpuSeconds: the CPU time of the calling thread, which a heap walk
// inside the close spends and which a busy machine does not stretch.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CloseSeconds: a session that connects, runs a query and closes its
// connection (the process's only one); the CPU seconds of that close.
double CloseSeconds(int port) {
  TDriverSession s;
  EXPECT_EQ(s.Connect(port), 0) << ErrorMessage(s.Connection);
  EXPECT_EQ(s.Run(u"SELECT 1"), 0);
  const double start = ThreadCpuSeconds();
  EXPECT_EQ(s.H.DBXBase_Close(s.Connection), 0);
  const double took = ThreadCpuSeconds() - start;
  s.Connection = nullptr;
  return took;
}

TEST(CloseCost, ClosingTheOnlyConnectionDoesNotWalkTheHostsHeap) {
  TTestServerProcess srv({});
  ASSERT_GT(srv.Port(), 0) << "the test server did not start: " << srv.Banner();
  double quiet = 1e9;
  for (int i = 0; i < 3; ++i) quiet = std::min(quiet, CloseSeconds(srv.Port()));
  // The host's heap: 80 MB in use between 80 MB of free 8 KiB holes.
  std::vector<void*> blocks(20000);
  for (void*& b : blocks) {
    b = std::malloc(8192);
    ASSERT_NE(b, nullptr);
    static_cast<char*>(b)[0] = 1;  // resident
  }
  for (size_t i = 0; i < blocks.size(); i += 2) {
    std::free(blocks[i]);
    blocks[i] = nullptr;
  }
  // The quickest of three closes each way, by the closing thread's CPU
  // time: a trim walks every hole at every close, while the rest of a busy
  // machine stretches only the wall time.
  double holey = 1e9;
  for (int i = 0; i < 3; ++i) holey = std::min(holey, CloseSeconds(srv.Port()));
  for (void* b : blocks) std::free(b);
  EXPECT_LT(holey, 4 * quiet + 0.005) << "the close took " << holey << " s beside the holey heap, " << quiet
                                      << " s without it";
}

#endif

}  // namespace
}  // namespace jvo::test
