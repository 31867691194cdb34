// The monitor client against a Python listener that records the stream; the
// listener's decoder (independent of the library) turns the bytes into one
// line per message: "type|ProcessId|EventType|Description|...", "6" for a
// keep-alive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "transport/transport_fixture.h"
#include "transport/trelvin.h"

namespace jvo {
namespace {

std::vector<std::string> Decode(const std::string& file) {
  int rc = -1;
  std::string text = test::TPeerProcess::Run({"decode", file}, &rc);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  if (rc != 0) lines.push_back("decoder exit " + std::to_string(rc));
  return lines;
}

// WaitForLines: decodes file until it holds at least n messages.
std::vector<std::string> WaitForLines(const std::string& file, size_t n, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::string> lines;
  do {
    struct stat st {};
    if (stat(file.c_str(), &st) == 0) lines = Decode(file);
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return lines;
}

std::string ExeName() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

TEST(MonitorPeer, MessageOrderOnTheWire) {
  JVO_REQUIRE_PYTHON();
  test::TScratchDir dir;
  std::string out = dir.Path() + "/monitor";
  test::TPeerProcess recorder;
  int port = recorder.Start({"monitor", out});
  ASSERT_GT(port, 0);
  {
    TTrelvin trelvin;
    trelvin.Caption = u"Cap";
    trelvin.Port = port;
    trelvin.Startup();
    TMonitorEvent ev;
    ev.EventType = 3;
    ev.Description = u"exec";
    ev.ObjectID = 11;
    ev.ObjectName = u"cmd";
    ev.SQL = u"select ?";
    ev.Params = {{u"p1", u"Integer", u"Input", u"42"}};
    ev.CallStack = {u"a", u"b"};
    ev.RowsAffected = 4;
    trelvin.SendEvent(ev);
    EXPECT_EQ(ev.EventID, 1u);
    TMonitorEvent second;
    second.EventType = 7;
    trelvin.SendEventStart(second);
    EXPECT_EQ(second.EventID, 2u);
    TMonitorEvent anonymousEnd;  // EventID 0: the identity handed out last
    anonymousEnd.EventType = 7;
    anonymousEnd.Failed = true;
    anonymousEnd.ErrorText = u"boom";
    trelvin.SendEventEnd(anonymousEnd);
    trelvin.Finish();
  }  // destroying the client handles what is still queued
  std::vector<std::string> expected = {
      "2|0|0|Cap monitoring is started|" + ExeName(),
      "6",
      "6",
      "4|0|3|exec|1|11|cmd|0||0||0||select ?|(p1,Integer,Input,42)|[a,b]",
      "6",
      "6",
      "5|0|3|exec|1|0||(p1,Integer,Input,42)|4",
      "6",
      "6",
      "4|0|7||2|0||0||0||0|||[]",
      "6",
      "6",
      "5|0|7||2|1|boom|0",
      "6",
      "1|0|1|Cap monitoring is finished",
  };
  EXPECT_EQ(WaitForLines(out + ".1", expected.size()), expected);
}

TEST(MonitorPeer, StartupMessageAgainAfterTheMonitorRestarts) {
  JVO_REQUIRE_PYTHON();
  test::TScratchDir dir;
  std::string out1 = dir.Path() + "/first";
  std::string out2 = dir.Path() + "/second";
  auto recorder = std::make_unique<test::TPeerProcess>();
  int port = recorder->Start({"monitor", out1});
  ASSERT_GT(port, 0);
  TTrelvin trelvin;
  trelvin.Caption = u"R";
  trelvin.Port = port;
  trelvin.ReconnectTimeout = 100;
  trelvin.Startup();
  TMonitorEvent ev;
  ev.EventType = 3;
  trelvin.SendEvent(ev);
  ASSERT_EQ(WaitForLines(out1 + ".1", 7).size(), 7u);

  recorder->Stop();
  recorder = std::make_unique<test::TPeerProcess>();
  ASSERT_EQ(recorder->Start({"monitor", out2, "0", std::to_string(port)}), port);
  // Events sent while the old connection dies may be lost; keep sending
  // until one arrives on the new connection.
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    trelvin.SendEvent(ev);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lines = WaitForLines(out2 + ".1", 2, 0);
    if (lines.size() >= 2) break;
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2|0|0|R monitoring is started|" + ExeName());
  EXPECT_EQ(lines[1].substr(0, 6), "4|0|3|") << "the event follows without keep-alives";
}

// TPausedMonitor: the recording listener that stops reading for 3 s after
// its first 1 MB; Start connects a client to it (20 s send time-out) and
// waits for its startup message, so that the next large message is stuck.
struct TPausedMonitor {
  test::TScratchDir Dir;
  std::string Out;
  test::TPeerProcess Recorder;
  int Port = 0;
  explicit TPausedMonitor(const char* name) : Out(Dir.Path() + "/" + name) {
    Port = Recorder.Start({"monitor", Out, "1048576"});
  }
  bool Start(TTrelvin& trelvin) {
    if (Port <= 0) return false;
    trelvin.Port = Port;
    trelvin.SendTimeout = 20000;
    trelvin.Startup();
    if (WaitForLines(Out + ".1", 1).size() != 1u) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  }
  // SendStuck: hands the client a large message and waits until its sender
  // has taken it out of the queue (it then sits behind the pause); false
  // when the sender never took it.
  static bool SendStuck(TTrelvin& trelvin, TMonitorEvent& big) {
    trelvin.SendEventStart(big);
    for (int i = 0; i < 300 && trelvin.QueuedBytes() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return trelvin.QueuedBytes() == 0;
  }
};

// The queue is bounded in the text its messages hold too: behind a message
// that fills it, further ones are dropped and counted, and once the queue
// has room again new ones are taken.
TEST(MonitorPeer, TheQueueIsBoundedInBytes) {
  JVO_REQUIRE_PYTHON();
  TPausedMonitor monitor("bytes");
  TTrelvin trelvin;
  ASSERT_TRUE(monitor.Start(trelvin));
  TMonitorEvent big;
  big.EventType = 3;
  big.SQL.assign(5 * 1024 * 1024, u's');  // 10 MB held
  ASSERT_TRUE(TPausedMonitor::SendStuck(trelvin, big)) << "the sender never took the first message";
  trelvin.SendEventStart(big);  // queued behind it
  EXPECT_EQ(trelvin.Dropped(), 0u);
  trelvin.SendEventStart(big);  // 20 MB queued: past the bound
  EXPECT_EQ(trelvin.Dropped(), 1u);
  EXPECT_LE(trelvin.QueuedBytes(), TTrelvin::kMaxQueuedBytes);
  TMonitorEvent small;
  small.EventType = 3;
  trelvin.SendEventStart(small);
  EXPECT_EQ(trelvin.Dropped(), 1u) << "a small message still fits";
  // The sender takes the queued one out once the listener reads again.
  for (int i = 0; i < 300 && trelvin.QueuedBytes() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(trelvin.QueuedBytes(), 0u);
  trelvin.SendEventStart(big);
  EXPECT_EQ(trelvin.Dropped(), 1u) << "taken again once the queue had room";
}

// A child forked while a message waits in the queue starts with none (the
// parent sends it), and the child's fork handlers come to an end: the hook
// that drops the queue frees memory in the child, after every handler that
// held an allocator's lock across the fork has let it go (a sanitizer's
// runtime, whose locks the test program takes around fork, is one such).
TEST(MonitorPeer, AChildForkedWithAMessageQueuedStartsWithNone) {
  JVO_REQUIRE_PYTHON();
  TPausedMonitor monitor("fork");
  TTrelvin trelvin;
  ASSERT_TRUE(monitor.Start(trelvin));
  TMonitorEvent big;
  big.EventType = 3;
  big.SQL.assign(5 * 1024 * 1024, u's');
  ASSERT_TRUE(TPausedMonitor::SendStuck(trelvin, big)) << "the sender never took the first message";
  trelvin.SendEventStart(big);  // queued behind it
  ASSERT_GT(trelvin.QueuedBytes(), 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(trelvin.QueuedBytes() == 0 ? 0 : 1);
  // A hang guard (-1: the child never came out of its fork handlers); the
  // child does nothing but end.
  EXPECT_EQ(test::ChildExitCode(child, std::chrono::seconds(60)), 0);
}

TEST(MonitorPeer, FullRingDropsTheNewMessage) {
  JVO_REQUIRE_PYTHON();
  // The sender is stuck in the middle of the large message while the ring
  // fills.
  TPausedMonitor monitor("ring");
  const std::string& out = monitor.Out;
  {
    TTrelvin trelvin;
    ASSERT_TRUE(monitor.Start(trelvin));

    TMonitorEvent big;
    big.EventType = 3;
    // 14 MB of text: inside the queue's byte bound with the ring's other
    // messages, so that the ring's count is what drops the last one.
    big.SQL.assign(7 * 1024 * 1024, u's');
    trelvin.SendEventStart(big);  // occupies a slot until it is sent
    TMonitorEvent end;
    end.EventType = 3;
    end.EventID = 9;
    for (int i = 1; i <= 1000; ++i) {
      end.RowsAffected = i;
      trelvin.SendEventEnd(end);
    }
  }
  std::vector<std::string> lines = WaitForLines(out + ".1", 1 + 3 + 999 * 3, 30000);
  ASSERT_EQ(lines.size(), 1u + 3 + 999 * 3);
  EXPECT_EQ(lines[3].substr(0, 6), "4|0|3|");
  EXPECT_NE(lines[3].find("<sql 7340032>"), std::string::npos);
  EXPECT_EQ(lines[6], "5|0|3||9|0||1");
  EXPECT_EQ(lines.back(), "5|0|3||9|0||999") << "the 1000th queued behind the stuck one was dropped";
}

}  // namespace
}  // namespace jvo
