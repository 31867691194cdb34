// The monitor client's threads: concurrent producers against an in-process
// recording listener, the shared instance, and producers that never wait on
// an absent monitor.
#include "transport/trelvin.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/process.h"
#include "transport/transport_fixture.h"

namespace jvo {
namespace {

// TStreamScan: walks a recorded monitor stream, collecting the event ids of
// event-start and event-end messages. Only what these tests send is decoded.
struct TStreamScan {
  std::vector<int32_t> Types;
  std::multiset<int32_t> StartIds, EndIds;
  bool Ok = true;

  explicit TStreamScan(const std::string& s) {
    size_t pos = 0;
    auto i32 = [&](int32_t& v) {
      if (pos + 4 > s.size()) return Ok = false;
      v = int32_t((uint32_t(uint8_t(s[pos])) << 24) | (uint32_t(uint8_t(s[pos + 1])) << 16) |
                  (uint32_t(uint8_t(s[pos + 2])) << 8) | uint8_t(s[pos + 3]));
      pos += 4;
      return true;
    };
    auto str = [&] {
      int32_t n = 0;
      if (!i32(n) || n < 0 || pos + size_t(n) > s.size()) return Ok = false;
      pos += size_t(n);
      return true;
    };
    int32_t t = 0, v = 0;
    while (Ok && pos < s.size() && i32(t)) {
      Types.push_back(t);
      if (t == 6) continue;
      i32(v);  // ProcessId
      i32(v);  // EventType
      str();   // Description
      if (t == 2) {
        str();
      } else if (t == 4) {
        i32(v);
        StartIds.insert(v);
        i32(v);  // StartTime
        for (int k = 0; k < 4; ++k) {
          i32(v);  // ObjectID, ObjectType, ParentID, ParentType
          str();   // and their names
        }
        str();  // SQL
        int32_t n = 0;
        i32(n);
        for (int32_t k = 0; k < 4 * n; ++k) str();
        i32(n);
        for (int32_t k = 0; k < n; ++k) str();
      } else if (t == 5) {
        i32(v);
        EndIds.insert(v);
        i32(v);
        i32(v);
        str();
        int32_t n = 0;
        i32(n);
        for (int32_t k = 0; k < 4 * n; ++k) str();
        i32(v);
      } else if (t != 1) {
        Ok = false;
      }
    }
  }
};

TEST(TrelvinThreads, ConcurrentProducersEveryEventDeliveredOnce) {
  test::TLoopListener listener("127.0.0.1");
  std::string stream;
  std::thread recorder([&] {
    int fd = listener.Accept(10000);
    if (fd >= 0) {
      stream = test::ReadUntilClosed(fd, 10000);
      ::close(fd);
    }
  });
  constexpr int kThreads = 4, kEach = 100;
  {
    TTrelvin trelvin;
    trelvin.Port = listener.Port();
    trelvin.Startup();
    std::vector<std::thread> producers;
    for (int p = 0; p < kThreads; ++p) {
      producers.emplace_back([&trelvin, p] {
        for (int i = 0; i < kEach; ++i) {
          TMonitorEvent ev;
          ev.EventType = 3;
          ev.ObjectID = p;
          ev.SQL = u"select 1";
          trelvin.SendEvent(ev);
        }
      });
    }
    for (auto& t : producers) t.join();
  }  // the queued messages go out before the sender ends; then the socket closes
  recorder.join();
  TStreamScan scan(stream);
  ASSERT_TRUE(scan.Ok);
  ASSERT_FALSE(scan.Types.empty());
  EXPECT_EQ(scan.Types[0], 2);
  std::multiset<int32_t> expected;
  for (int i = 1; i <= kThreads * kEach; ++i) expected.insert(i);
  EXPECT_EQ(scan.StartIds, expected);
  EXPECT_EQ(scan.EndIds, expected);
}

// A client that never started its sender (a process that sent nothing, or
// a child of fork, whose parent's sender stayed behind) has no connection
// to finish: Finish starts no thread (a thread made while a forked child
// ends is one the child does not need) and opens no connection.
TEST(TrelvinThreads, FinishWithNoSenderStartsNoThreadAndOpensNoConnection) {
  test::TLoopListener listener("127.0.0.1");
  {
    TTrelvin trelvin;
    trelvin.Port = listener.Port();
    const int threads = test::CountThreads();
    trelvin.Finish();
    EXPECT_EQ(test::CountThreads(), threads);
  }
  EXPECT_EQ(listener.Accept(300), -1);
}

TEST(TrelvinThreads, AbsentMonitorNeverBlocksProducers) {
  int port;
  {
    test::TLoopListener gone("127.0.0.1");
    port = gone.Port();
  }
  auto start = std::chrono::steady_clock::now();
  {
    TTrelvin trelvin;
    trelvin.Port = port;
    trelvin.Startup();  // waits at most 1000 ms for the first attempt
    for (int i = 0; i < 200; ++i) {
      TMonitorEvent ev;
      ev.EventType = 3;
      trelvin.SendEvent(ev);
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 30000);  // a hang guard with room for a busy machine
}

TEST(TrelvinThreads, ProducersDoNotWaitWhileTheSenderStarts) {
  // A monitor whose accept queue is full: the kernel drops further SYNs, so
  // the sender's first connection attempt hangs for its one-second time-out
  // and the first producer waits for it. Other producers must not: the
  // sender is started outside the queue lock.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;  // never accepted: they fill the queue
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // handshakes settle
  {
    TTrelvin trelvin;
    trelvin.Port = ntohs(addr.sin_port);
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point firstEnded;
    std::thread first([&] {
      trelvin.Startup();
      firstEnded = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    TMonitorEvent ev;
    ev.EventType = 3;
    trelvin.SendEvent(ev);
    const auto sent = std::chrono::steady_clock::now();
    first.join();
    const auto firstTook = firstEnded - start;
    // The fixture itself: the first attempt did hang (else nothing is shown).
    ASSERT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(firstTook).count(), 600);
    // The event went out while the first attempt still waited (an order, not
    // a speed: it holds however busy the machine is).
    EXPECT_LT(sent, firstEnded);
  }
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST(TrelvinThreads, SharedInstanceIsCreatedOnce) {
  std::vector<TTrelvin*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = GetTrelvin(); });
  for (auto& t : threads) t.join();
  for (TTrelvin* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace jvo
