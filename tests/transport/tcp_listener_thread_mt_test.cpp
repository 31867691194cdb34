// The TCP listener thread on 127.0.0.1: accepted connections reach
// OnAccepted, OnCheckStop ends the loop, failures of one pass reach OnError
// and the loop goes on, and freeing a listener that waits does not hang.
#include "transport/tcp_listener_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "rtl/exception.h"

namespace jvo {
namespace {

// A port nobody listens on right now.
int32_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// What the listener reported, filled on the listener's thread.
struct TRecorder {
  std::mutex Lock;
  std::condition_variable Cond;
  std::vector<std::string> Log;
  std::vector<std::unique_ptr<TCRVioTcp>> Accepted;
  int StopAfterAccepts = -1;  // OnCheckStop says stop once this many came
  bool ThrowOnFirstAccept = false;
  TObject* Sender = nullptr;

  void Add(std::string s) {
    std::lock_guard<std::mutex> g(Lock);
    Log.push_back(std::move(s));
    Cond.notify_all();
  }
  void OnStarted(TObject* s) {
    Sender = s;
    Add("started");
  }
  void OnStopped(TObject*) { Add("stopped"); }
  void OnAccepted(TObject*, std::unique_ptr<TCRVioTcp>&& vio) {
    bool fail;
    {
      std::lock_guard<std::mutex> g(Lock);
      fail = ThrowOnFirstAccept && Accepted.empty() && Log.size() == 1;
    }
    if (fail) {
      Add("accepted-fail");
      throw EConvertError(u"handler failed");
    }
    std::string peer = StringToUtf8(vio->GetRemoteIP());
    {
      std::lock_guard<std::mutex> g(Lock);
      Accepted.push_back(std::move(vio));
    }
    Add("accepted " + peer);
  }
  void OnError(TObject* s, const Exception& e) {
    Add(std::string("error ") + e.ClassName() + (s == Sender ? "" : " (wrong sender)"));
  }
  bool OnCheckStop(TObject*) {
    std::lock_guard<std::mutex> g(Lock);
    return StopAfterAccepts >= 0 && static_cast<int>(Accepted.size()) >= StopAfterAccepts;
  }
  // WaitFor: true once the log holds entry.
  bool WaitFor(const std::string& entry) {
    std::unique_lock<std::mutex> g(Lock);
    return Cond.wait_for(g, std::chrono::seconds(10), [&] {
      for (const auto& s : Log) {
        if (s == entry) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> g(Lock);
    return Log;
  }

  TTcpListenerEvents Events() {
    TTcpListenerEvents ev;
    ev.OnStarted = TNotifyEvent::Bind<&TRecorder::OnStarted>(this);
    ev.OnStopped = TNotifyEvent::Bind<&TRecorder::OnStopped>(this);
    ev.OnAccepted = TTcpAcceptedEvent::Bind<&TRecorder::OnAccepted>(this);
    ev.OnError = TTcpErrorEvent::Bind<&TRecorder::OnError>(this);
    ev.OnCheckStop = TTcpCheckStopEvent::Bind<&TRecorder::OnCheckStop>(this);
    return ev;
  }
};

// Listen: a listener on 127.0.0.1 at a free port (retried when another
// process takes the port first).
std::unique_ptr<TTcpListenerThread> Listen(const TTcpListenerEvents& ev, int32_t& port) {
  for (int attempt = 0;; ++attempt) {
    port = FreePort();
    try {
      return std::make_unique<TTcpListenerThread>(ev, u"127.0.0.1", port, ivIPv4, 30, true, 5);
    } catch (const SocketException&) {
      if (attempt == 4) throw;
    }
  }
}

std::unique_ptr<TCRVioTcp> ConnectTo(int32_t port) {
  auto vio = std::make_unique<TCRVioTcp>(u"127.0.0.1", port, ivIPv4);
  vio->Connect();
  return vio;
}

TEST(TcpListenerThread, AcceptsUntilCheckStopSaysStop) {
  TRecorder rec;
  rec.StopAfterAccepts = 2;
  int32_t port = 0;
  auto listener = Listen(rec.Events(), port);
  auto c1 = ConnectTo(port);
  auto c2 = ConnectTo(port);
  ASSERT_TRUE(rec.WaitFor("stopped"));
  listener->WaitFor();
  EXPECT_TRUE(listener->ListenerFinished());
  EXPECT_EQ(listener->FatalException(), nullptr);
  EXPECT_EQ(rec.Snapshot(), (std::vector<std::string>{"started", "accepted 127.0.0.1", "accepted 127.0.0.1",
                                                      "stopped"}));
  EXPECT_EQ(rec.Sender, listener.get());

  // The accepted transports belong to the handler and carry data both ways;
  // the listening socket is closed.
  const uint8_t ping[] = {1, 2, 3};
  ASSERT_EQ(c1->Write(ping, 0, 3), 3);
  uint8_t got[3] = {};
  ASSERT_EQ(rec.Accepted[0]->Read(got, 0, 3), 3);
  EXPECT_EQ(got[2], 3);
  EXPECT_EQ(rec.Accepted[0]->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(rec.Accepted[0]->GetSocketOption(IPPROTO_TCP, TCP_NODELAY), 1);
  TCRVioTcp late(u"127.0.0.1", port, ivIPv4);
  EXPECT_THROW(late.Connect(), SocketException);
}

TEST(TcpListenerThread, FailureOfOnePassGoesToOnErrorAndTheLoopGoesOn) {
  TRecorder rec;
  rec.ThrowOnFirstAccept = true;
  rec.StopAfterAccepts = 1;
  int32_t port = 0;
  auto listener = Listen(rec.Events(), port);
  auto c1 = ConnectTo(port);
  ASSERT_TRUE(rec.WaitFor("error EConvertError"));
  auto c2 = ConnectTo(port);
  ASSERT_TRUE(rec.WaitFor("stopped"));
  listener->WaitFor();
  EXPECT_EQ(rec.Snapshot(), (std::vector<std::string>{"started", "accepted-fail", "error EConvertError",
                                                      "accepted 127.0.0.1", "stopped"}));
  // The transport the failing handler left behind was closed by the listener.
  uint8_t b = 0;
  EXPECT_EQ(c1->Read(&b, 0, 1), 0);
}

TEST(TcpListenerThread, FreeingAWaitingListenerEndsItQuietly) {
  TRecorder rec;
  int32_t port = 0;
  auto listener = Listen(rec.Events(), port);
  ASSERT_TRUE(rec.WaitFor("started"));
  const auto start = std::chrono::steady_clock::now();
  listener.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // a hang guard
  // No error for the socket closed under the wait.
  EXPECT_EQ(rec.Snapshot(), (std::vector<std::string>{"started", "stopped"}));
}

TEST(TcpListenerThread, FailureOutsideThePassEndsTheLoopButStillStops) {
  TRecorder rec;
  TTcpListenerEvents ev = rec.Events();
  auto fail = [](TObject*) -> bool { throw EConvertError(u"handler failed"); };
  ev.OnCheckStop = TTcpCheckStopEvent::FromCallable(&fail);
  int32_t port = 0;
  auto listener = Listen(ev, port);
  listener->WaitFor();
  EXPECT_TRUE(listener->ListenerFinished());
  ASSERT_NE(listener->FatalException(), nullptr);
  EXPECT_STREQ(listener->FatalException()->ClassName(), "EConvertError");
  EXPECT_EQ(rec.Snapshot(), (std::vector<std::string>{"started", "stopped"}));
}

TEST(TcpListenerThread, BindFailureRaisesFromTheConstructor) {
  // 192.0.2.1 (a documentation address) is on no interface of this host:
  // the bind fails locally, nothing goes on the network.
  TRecorder rec;
  EXPECT_THROW(TTcpListenerThread(rec.Events(), u"192.0.2.1", FreePort(), ivIPv4, 30, false, 5), SocketException);
  EXPECT_TRUE(rec.Snapshot().empty());  // no thread was started
}

}  // namespace
}  // namespace jvo
