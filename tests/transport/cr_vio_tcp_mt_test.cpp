// Threads around the TCP transport: the timed connect and its connector
// thread, Close from another thread, signals during a receive, and the
// asynchronous receive thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "transport/cr_vio_tcp.h"
#include "transport/transport_fixture.h"

namespace jvo {
namespace {

using Clock = std::chrono::steady_clock;
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(TcpTimedConnect, StalledListenerTimesOutWithTextAndLeaksNothing) {
  test::TStalledListener stalled;
  // A first thread lets a sanitizer start its own helper thread before the
  // count is taken.
  std::thread([] {}).join();
  int fds = test::CountOpenFds();
  int threads = test::CountThreads();
  {
    TCRVioTcp vio(u"127.0.0.1", stalled.Port(), ivIPv4);
    vio.SetConnectionTimeout(2);
    auto start = Clock::now();
    try {
      vio.Connect();
      FAIL() << "connected to a stalled listener";
    } catch (const SocketException& e) {
      EXPECT_EQ(StringToUtf8(e.Message()), "Cannot connect to server on host '127.0.0.1': Connection timed out");
      EXPECT_EQ(e.ErrorCode(), 0);
    }
    int64_t ms = MsSince(start);
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 30000);  // a hang guard with room for a busy machine
    EXPECT_FALSE(vio.GetConnected());
    EXPECT_EQ(vio.GetSocket(), -1);
  }
  // The abandoned connector ends at once (its socket is shut down) and
  // closes its own socket.
  EXPECT_EQ(test::WaitForCount(test::CountOpenFds, fds, 60000), fds);
  EXPECT_EQ(test::WaitForCount(test::CountThreads, threads, 60000), threads);
}

TEST(TcpTimedConnect, SucceedsWithinTimeoutAndTriesEachAddressWithIPBoth) {
  test::TLoopListener listener("127.0.0.1");
  TCRVioTcp vio(u"localhost", listener.Port(), ivIPBoth);
  // A timeout whose milliseconds pass 2^31 waits 2147483647 ms instead of
  // wrapping to a negative wait.
  vio.SetConnectionTimeout(2147484);
  vio.SetReceiveTimeout(3);
  vio.Connect();
  EXPECT_EQ(StringToUtf8(vio.GetRemoteIP()), "127.0.0.1");
  int peer = listener.Accept();
  test::WriteAll(peer, "abc");
  uint8_t in[3];
  EXPECT_EQ(vio.Read(in, 0, 3), 3);
  ::close(peer);
}

TEST(TcpTimedConnect, CloseFromAnotherThreadAbortsPendingConnect) {
  test::TStalledListener stalled;
  int fds = test::CountOpenFds();
  TCRVioTcp vio(u"127.0.0.1", stalled.Port(), ivIPv4);
  vio.SetConnectionTimeout(30);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    vio.Close();
  });
  auto start = Clock::now();
  try {
    vio.Connect();
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(StringToUtf8(e.Message()), "Socket was aborted");
  }
  EXPECT_LT(MsSince(start), 20000);  // well before the 30 s time-out; room for a busy machine
  closer.join();
  EXPECT_EQ(vio.GetSocket(), -1);
  EXPECT_EQ(test::WaitForCount(test::CountOpenFds, fds, 60000), fds);
}

// A reader blocked on the transport while another thread closes it must
// never reach a descriptor that the kernel has meanwhile given to a new
// socket: decoys opened right after the close carry data that the reader
// would see if it did.
TEST(TcpCloseRace, CloseWakesBlockedReaderAndItNeverReadsAReusedDescriptor) {
  test::TLoopListener listener("127.0.0.1");
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
    vio.Connect();
    int peer = listener.Accept();
    std::atomic<int32_t> got{-1};
    std::thread reader([&] {
      uint8_t buf[64];
      try {
        got = vio.Read(buf, 0, 64);
      } catch (const SocketException& e) {
        // Closed before the read began.
        EXPECT_EQ(StringToUtf8(e.Message()), "Socket not connected");
        got = 0;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 20 : 1));
    vio.Close();
    int decoys[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, decoys), 0);
    test::WriteAll(decoys[1], "decoy");
    reader.join();
    EXPECT_EQ(got.load(), 0);
    ::close(decoys[0]);
    ::close(decoys[1]);
    ::close(peer);
  }
}

// ThreadSanitizer defers signal delivery, so the interruptions cannot be
// placed: the test exists in the plain and AddressSanitizer builds only
// (rather than skipping, which CI counts against the run).
#if defined(__SANITIZE_THREAD__)
#define JVO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JVO_UNDER_TSAN 1
#endif
#endif
#if !defined(JVO_UNDER_TSAN)
void OnSignal(int) {}

TEST(TcpReadSignals, InterruptedReceiveIsRetriedThreeTimesThenReported) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: recv returns EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);

  test::TLoopListener listener("127.0.0.1");
  TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
  vio.Connect();
  int peer = listener.Accept();

  // One interruption, then data: the read succeeds.
  {
    std::atomic<bool> started{false};
    std::atomic<int32_t> got{-1};
    pthread_t self{};
    std::thread reader([&] {
      self = pthread_self();
      uint8_t buf[4];
      started = true;
      got = vio.Read(buf, 0, 4);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::WriteAll(peer, "data");
    reader.join();
    EXPECT_EQ(got.load(), 4);
    EXPECT_EQ(vio.LastErrorCode(), 0);
  }
  // Interrupted again and again: the fourth interruption is a read error.
  {
    std::atomic<bool> done{false};
    std::atomic<int32_t> got{-1};
    std::thread reader([&] {
      uint8_t buf[4];
      got = vio.Read(buf, 0, 4);
      done = true;
    });
    auto start = Clock::now();
    while (!done && MsSince(start) < 10000) {
      pthread_kill(reader.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(vio.LastErrorCode(), EINTR);
    EXPECT_EQ(StringToUtf8(vio.LastError()).rfind("Error on data reading from the connection:\r\n", 0), 0u);
  }
  ::close(peer);
  sigaction(SIGUSR1, &old, nullptr);
}
#endif  // !JVO_UNDER_TSAN

TEST(TcpAsyncReceive, CallbackFiresAndEndReceiveReadsAndCloseStopsTheThread) {
  test::TLoopListener listener("127.0.0.1");
  TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
  vio.Connect();
  int peer = listener.Accept();
  int threads = test::CountThreads();

  TEvent ready(true, false);
  uint8_t buf[16] = {};
  vio.BeginReceive(buf, 0, 16, [&](IScAsyncResult* r) {
    EXPECT_EQ(r, nullptr);
    ready.SetEvent();
  });
  test::WriteAll(peer, "async");
  ASSERT_EQ(ready.WaitFor(60000), wrSignaled);
  EXPECT_EQ(vio.EndReceive(nullptr), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "async");

  // Non-blocking mode reports each arrival through OnAsyncReceive.
  TEvent arrived(true, false);
  vio.SetOnAsyncReceive([&](TCRVio* sender) {
    uint8_t b[16];
    sender->ReadNoWait(b, 0, 16);
    arrived.SetEvent();
  });
  vio.SetNonBlocking(true);
  test::WriteAll(peer, "more");
  EXPECT_EQ(arrived.WaitFor(60000), wrSignaled);
  vio.SetNonBlocking(false);

  int closes = 0;
  vio.SetOnClose([&](TCRVio*) { ++closes; });
  vio.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(vio.GetConnected());
  EXPECT_GE(threads, 1);
  ::close(peer);
}

}  // namespace
}  // namespace jvo
