// TCRVioTcp and TCRVioSocket against in-process loopback sockets: connect
// and its errors, addresses as text, settings, reads with a receive timeout,
// ivIPBoth, bind/listen/accept and waits on high descriptor numbers.
#include "transport/cr_vio_tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "support/cancel_pending.h"
#include "transport/transport_fixture.h"

namespace jvo {
namespace {

using test::TLoopListener;

std::string Utf8(const String& s) { return StringToUtf8(s); }

// The last reference to a socket handle let go while a cancel of its
// thread is pending: the handle's destructor closes the socket without
// acting on the cancel (a forced unwind cannot leave a destructor), and
// the cancel acts at the thread's next cancellation point.
struct TCancelPendingRun {
  // Stays -1 until a socket has been opened, so the ASSERT_GE on it tells a failed Open from a run
  // that reached the cancel.
  int Fd = -1;
  // Set after reset() returns. Had the close acted on the cancel, the thread would have unwound
  // first and left this false.
  bool Freed = false;
};

// FreeWithCancelPending: a socket handle made and let go with a cancel of
// the thread pending. (A function of its own that returns: the forced
// unwind passes no frame with locals, whose stack the address sanitizer
// would leave marked.)
[[gnu::noinline]] void FreeWithCancelPending(TCancelPendingRun* r) {
  int error = 0;
  TSocketRef h = TSocketHandle::Open(AF_INET, SOCK_STREAM, 0, error);
  if (!h) return;
  // The number is copied out while the handle still exists, because the test probes the descriptor
  // after the handle is gone.
  r->Fd = h->Fd();
  // With deferred cancellation, the pthreads default, this just marks the request. Keep reset()
  // directly after it: any cancellation point in between would end the thread before the close
  // under test.
  pthread_cancel(pthread_self());
  h.reset();
  r->Freed = true;
}

TEST(CRVioSocket, TheHandlesCloseIsNoCancellationPoint) {
  TCancelPendingRun run;
  void* const result = test::ResultAfterCancelPoint(FreeWithCancelPending, &run);
  ASSERT_GE(run.Fd, 0);
  EXPECT_TRUE(run.Freed);
  // Freed together with PTHREAD_CANCELED shows both halves: the reset ran to its end, and the
  // cancel was still pending afterwards and then acted.
  EXPECT_EQ(result, PTHREAD_CANCELED);
  // fcntl fails on a closed descriptor. Open nothing between the run and this line, since the
  // kernel hands out the lowest free number and could reuse this one.
  EXPECT_EQ(fcntl(run.Fd, F_GETFD), -1);  // the socket is closed
}

TEST(CRVioSocket, NewTransportDefaults) {
  TCRVioTcp vio;
  EXPECT_EQ(vio.GetReceiveTimeout(), 30);
  EXPECT_EQ(vio.GetSendTimeout(), 0);
  EXPECT_EQ(vio.GetConnectionTimeout(), 0);
  EXPECT_EQ(vio.GetSendBuffer(), 8192);
  EXPECT_EQ(vio.GetReceiveBuffer(), 8192);
  EXPECT_FALSE(vio.GetConnected());
  EXPECT_EQ(vio.GetSocket(), -1);
  EXPECT_EQ(vio.GetIPVersion(), ivIPv4);
  vio.Close();  // no socket: nothing to do, no error
  EXPECT_THROW(vio.WaitForData(0), SocketException);
}

TEST(CRVioTcp, ConnectReadWriteAndAddressText) {
  // In the third row listen and host differ: the listener has an IPv4 address alone, so whatever
  // else "localhost" resolves to, the connect under ivIPBoth must end at 127.0.0.1. remoteText
  // holds IPv6 addresses with all eight groups written out, so "::1" is expected as
  // "0:0:0:0:0:0:0:1".
  struct Case {
    const char* listen;
    const char* host;
    TIPVersion version;
    const char* remoteText;
  } cases[] = {{"127.0.0.1", "127.0.0.1", ivIPv4, "127.0.0.1"},
               {"::1", "::1", ivIPv6, "0:0:0:0:0:0:0:1"},
               {"127.0.0.1", "localhost", ivIPBoth, "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TLoopListener listener(c.listen);
    TCRVioTcp vio(Utf8ToString(c.host), listener.Port(), c.version);
    vio.Connect();
    // Accepting after Connect on the same thread works because the kernel finishes the handshake
    // into the listener's backlog.
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(vio.GetConnected());
    EXPECT_EQ(Utf8(vio.GetRemoteIP()), c.remoteText);
    EXPECT_EQ(vio.GetRemotePort(), listener.Port());
    // On loopback both ends have the same address, so remoteText serves for the local side too.
    EXPECT_EQ(Utf8(vio.GetLocalIP()), c.remoteText);
    EXPECT_GT(vio.GetLocalPort(), 0);

    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(vio.Write(hello, 0, 5), 5);
    EXPECT_EQ(test::ReadExactly(peer, 5), "hello");
    test::WriteAll(peer, "world");
    uint8_t in[5];
    EXPECT_EQ(vio.Read(in, 0, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 5), "world");

    ::close(peer);
    // A peer's orderly close reads as 0 with code 0 and no text. A receive timeout also returns 0
    // but sets EAGAIN, so callers need LastErrorCode to tell the two apart.
    EXPECT_EQ(vio.Read(in, 0, 5), 0) << "peer closed";
    EXPECT_TRUE(vio.LastError().empty());
    EXPECT_EQ(vio.LastErrorCode(), 0);
    vio.Close();
    EXPECT_FALSE(vio.GetConnected());
    EXPECT_EQ(vio.GetSocket(), -1);
  }
}

TEST(CRVioTcp, EmptyHostConnectsToLocalhost) {
  TLoopListener listener("127.0.0.1");
  TCRVioTcp vio(String(), listener.Port(), ivIPv4);
  vio.Connect();
  // The default name is stored back, so GetHost reports the host really used and not the empty
  // string passed in.
  EXPECT_EQ(Utf8(vio.GetHost()), "localhost");
  EXPECT_EQ(Utf8(vio.GetRemoteIP()), "127.0.0.1");
}

TEST(CRVioTcp, ConnectFailuresRaiseWithTextAndLeaveNoSocket) {
  // Taken before both attempts and compared while both transports are still alive, so the failed
  // Connect itself has to release its descriptor, not the destructor.
  int fds = test::CountOpenFds();
  // A port nobody listens on: take one from a listener and close it.
  int port;
  {
    // The inner scope destroys the listener before the connect, which leaves a port number that
    // was free to bind a moment ago and now refuses connections.
    TLoopListener gone("127.0.0.1");
    port = gone.Port();
  }
  TCRVioTcp refused(u"127.0.0.1", port, ivIPv4);
  try {
    refused.Connect();
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    // The code appears in decimal and then in hexadecimal: 111 is 6 * 16 + 15, hence $6F.
    EXPECT_EQ(Utf8(e.Message()),
              "Cannot connect to server on host '127.0.0.1':\r\nConnection refused.\r\nSocket Error Code: 111($6F)");
  }
  EXPECT_EQ(refused.GetSocket(), -1);

  // The .invalid domain is reserved and does not resolve. The resolver's code can differ between
  // systems, so the check below compares just the start of the message: rfind with position 0
  // matches at the beginning or not at all.
  TCRVioTcp unknown(u"no-such-host.invalid", 1433, ivIPv4);
  try {
    unknown.Connect();
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(Utf8(e.Message()).rfind("Unknown host 'no-such-host.invalid'.\r\nSocket Error Code: ", 0), 0u);
  }
  EXPECT_EQ(unknown.GetSocket(), -1);
  EXPECT_EQ(test::CountOpenFds(), fds);
}

TEST(CRVioTcp, ReceiveTimeoutIsAReadError) {
  TLoopListener listener("127.0.0.1");
  TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
  vio.SetReceiveTimeout(1);
  vio.Connect();
  int peer = listener.Accept();
  uint8_t in[4];
  auto start = std::chrono::steady_clock::now();
  // The peer is connected, silent and still open, so the timeout of 1 second is what ends this
  // read. The bound of 900 ms below leaves slack for timer rounding.
  EXPECT_EQ(vio.Read(in, 0, 4), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 900);
  EXPECT_EQ(vio.LastErrorCode(), EAGAIN);
  EXPECT_EQ(Utf8(vio.LastError()),
            "Error on data reading from the connection:\r\nResource temporarily unavailable.\r\nSocket Error Code: "
            "11($B)");
  ::close(peer);
}

TEST(CRVioTcp, AddressSettersAreFrozenWhileConnected) {
  TLoopListener listener("127.0.0.1");
  TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
  vio.Connect();
  struct Case {
    // Each setter is wrapped in a closure so that one loop can check them all. The bind address
    // shares the host's message, and the code is 0 because no system call failed.
    std::function<void()> set;
    const char* text;
  } cases[] = {{[&] { vio.SetHost(u"other"); }, "Cannot change host for the active connection"},
               {[&] { vio.SetBindAddress(u"other"); }, "Cannot change host for the active connection"},
               {[&] { vio.SetPort(1); }, "Cannot change port for the active connection"},
               {[&] { vio.SetIPVersion(ivIPv6); }, "Cannot change TCP/IP version for the active connection"}};
  for (auto& c : cases) {
    try {
      c.set();
      FAIL() << c.text;
    } catch (const SocketException& e) {
      EXPECT_EQ(Utf8(e.Message()), c.text);
      EXPECT_EQ(e.ErrorCode(), 0);
      EXPECT_EQ(Utf8(vio.LastError()), c.text);
    }
  }
  // The refused SetHost must leave the stored host as it was; after Close the same setter works
  // again.
  EXPECT_EQ(Utf8(vio.GetHost()), "127.0.0.1");
  vio.Close();
  vio.SetHost(u"elsewhere");
  EXPECT_EQ(Utf8(vio.GetHost()), "elsewhere");
}

TEST(CRVioTcp, TimeoutsReachTheSocket) {
  TLoopListener listener("127.0.0.1");
  TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
  // Set before there is a socket, so Connect has to apply the stored value; the 30 seconds of
  // receive timeout checked below are the default of a new transport.
  vio.SetSendTimeout(7);
  vio.Connect();
  int fd = int(vio.GetSocket());
  // Asks the kernel rather than the transport, in whole seconds, so a stored value and the one in
  // force on the socket can be seen to differ.
  auto opt = [fd](int name) {
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, name, &tv, &len);
    return tv.tv_sec;
  };
  EXPECT_EQ(opt(SO_SNDTIMEO), 7);
  EXPECT_EQ(opt(SO_RCVTIMEO), 30);
  vio.SetSendTimeout(0);  // stored, socket left as it was
  EXPECT_EQ(vio.GetSendTimeout(), 0);
  EXPECT_EQ(opt(SO_SNDTIMEO), 7);
  vio.SetReceiveTimeout(0);  // removes the limit
  EXPECT_EQ(opt(SO_RCVTIMEO), 0);
  EXPECT_EQ(vio.GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
  // Small requests go out at once, not after the peer's delayed acknowledgement.
  EXPECT_EQ(vio.GetSocketOption(IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST(CRVioTcp, WaitForDataPollsWaitsAndWorksAboveFdSetSize) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlimit raised = rl;
  // A process may raise its soft limit up to the hard one without privileges. Where the hard limit
  // is below 2048 the filler stays empty, and the waits are tested on ordinary low numbers.
  if (raised.rlim_cur < 2048 && raised.rlim_max >= 2048) raised.rlim_cur = 2048;
  setrlimit(RLIMIT_NOFILE, &raised);
  std::vector<int> filler;
  // The condition does not change inside the loop; a break ends it. As open returns the lowest
  // free number, filling everything past FD_SETSIZE + 10 pushes the sockets made next above
  // FD_SETSIZE, which an fd_set cannot hold.
  while (raised.rlim_cur >= 2048) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
    if (fd > FD_SETSIZE + 10) break;
  }
  TLoopListener listener("127.0.0.1");
  TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
  vio.Connect();
  int peer = listener.Accept();
  if (!filler.empty()) {
    EXPECT_GT(vio.GetSocket(), FD_SETSIZE);
  }

  EXPECT_FALSE(vio.WaitForData(0));
  EXPECT_EQ(vio.GetAvailable(), 0);
  auto start = std::chrono::steady_clock::now();
  // The argument is in milliseconds, unlike the receive and send timeouts, which are in seconds.
  // 1500 would show a wait cut down to whole seconds, as 1000 ms falls below the bound of 1400.
  EXPECT_FALSE(vio.WaitForData(1500));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 1400);
  EXPECT_LT(ms, 30000);  // a hang guard with room for a busy machine
  test::WriteAll(peer, "x");
  // The byte must be written before this call, since nothing later would arrive to end a wait with
  // -1. GetAvailable then counts the byte without a read.
  EXPECT_TRUE(vio.WaitForData(-1));
  EXPECT_EQ(vio.GetAvailable(), 1);

  ::close(peer);
  vio.Close();
  for (int fd : filler) ::close(fd);
  // The limit belongs to the whole process, so it is put back for the tests that run after this
  // one.
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(CRVioTcp, BindListenAcceptAndCreateNew) {
  TCRVioTcp server;
  server.SetBindAddress(u"127.0.0.1");
  server.Bind();
  // A second Bind on a transport that already has its socket raises and leaves the first binding
  // usable: Listen follows on it.
  EXPECT_THROW(server.Bind(), SocketException);
  server.Listen(4);
  // No port was set, so the number has to be read back from the bound socket before a client can
  // be pointed at it.
  int port = server.GetLocalPort();
  ASSERT_GT(port, 0);

  TCRVioTcp client(u"127.0.0.1", port, ivIPv4);
  client.Connect();
  // The client is already waiting in the backlog, so one thread can play both sides without
  // blocking for good.
  server.BeginAccept(nullptr);
  // The caller owns the transport EndAccept returns, hence the unique_ptr.
  std::unique_ptr<TCRVioTcp> accepted(server.EndAccept(nullptr));
  EXPECT_EQ(Utf8(accepted->GetRemoteIP()), "127.0.0.1");
  // Matching ports prove that the accepted transport is the other end of this client's connection.
  EXPECT_EQ(accepted->GetRemotePort(), client.GetLocalPort());
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  EXPECT_EQ(client.Write(ping, 0, 4), 4);
  uint8_t in[4];
  EXPECT_EQ(accepted->Read(in, 0, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 4), "ping");
  EXPECT_THROW(server.BeginAccept(nullptr), SocketException) << "one accept through BeginAccept";
}

TEST(CRVioTcp, EmptyBindAddressFollowsIPVersion) {
  TCRVioTcp v6;
  // The version has to be set before Bind, which picks the wildcard address of that family and
  // stores its text as the bind address.
  v6.SetIPVersion(ivIPv6);
  v6.Bind();
  EXPECT_EQ(Utf8(v6.GetBindAddress()), "::");
  EXPECT_EQ(v6.LocalSockAddr().ss_family, AF_INET6);
  TCRVioTcp v4;
  v4.Bind();
  EXPECT_EQ(Utf8(v4.GetBindAddress()), "0.0.0.0");
  EXPECT_EQ(Utf8(v4.GetLocalIP()), "0.0.0.0");
}

TEST(CRVioTcp, WithoutSocket) {
  TCRVioTcp vio;
  uint8_t b[1] = {};
  // Write reports the missing socket through a result of 0 and LastError, while the calls below
  // raise SocketException.
  EXPECT_EQ(vio.Write(b, 0, 1), 0);
  EXPECT_EQ(Utf8(vio.LastError()), "Error on data writing to the connection: Invalid socket");
  EXPECT_THROW(vio.ReadNoWait(b, 0, 1), SocketException);
  EXPECT_THROW(vio.GetAvailable(), SocketException);
  EXPECT_THROW(vio.GetRemoteIP(), SocketException);
  EXPECT_THROW(vio.Listen(1), SocketException);
  EXPECT_THROW(vio.EndAccept(nullptr), SocketException);
  EXPECT_THROW(vio.EndConnect(nullptr), SocketException);
  // 16 is the size of sockaddr_in, the result expected for a null address.
  EXPECT_EQ(TCRVioTcp::GetSockAddrSize(nullptr), 16u);
}

}  // namespace
}  // namespace jvo
