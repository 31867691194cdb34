// The harness's wait for a peer it started: a slow starter that prints other
// lines first is waited for; one that ends without saying it is ready is
// named, with what it printed.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

namespace jvo::test {
namespace {

TEST(PeerHarness, WaitsPastOtherLinesForTheReadyLine) {
  TChildProcess child;
  // Two seconds and a line of noise before the ready line: more than any
  // short fixed wait would allow on a busy machine.
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "echo warming up; sleep 2; echo 'port=4711 ready'; exec sleep 30"}));
  std::string line, why;
  ASSERT_TRUE(child.WaitForLine("a slow peer", "port=", line, &why)) << why;
  EXPECT_EQ(line, "port=4711 ready");
  child.Stop();
}

TEST(PeerHarness, APeerThatEndsFirstIsNamedWithWhatItPrinted) {
  TChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "echo 'Traceback: no module named x'; exit 1"}));
  std::string line, why;
  EXPECT_FALSE(child.WaitForLine("the fixture server", "listening", line, &why));
  EXPECT_NE(why.find("the fixture server"), std::string::npos) << why;
  EXPECT_NE(why.find("ended its output before printing \"listening\""), std::string::npos) << why;
  EXPECT_NE(why.find("Traceback: no module named x"), std::string::npos) << why;
  EXPECT_EQ(child.Wait(), 1);
}

TEST(PeerHarness, ReadLineKeepsOneDeadlineForTheWholeLine) {
  // A peer trickling a character every 300 ms must not stretch the wait:
  // the deadline covers the line, not each character.
  TChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "for c in a b c d e f g h; do printf $c; sleep 0.3; done; echo"}));
  std::string line;
  EXPECT_FALSE(child.ReadLine(line, 1000));
  EXPECT_LT(line.size(), 8u) << line;
  child.Stop();
}

}  // namespace
}  // namespace jvo::test
