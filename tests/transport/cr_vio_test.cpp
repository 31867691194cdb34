// The channel-independent parts of TCRVio over a scripted transport: the
// read buffer and its 2047-byte threshold, the write retry loop, the close
// protocol and the asynchronous-mode misuse errors.
#include "transport/cr_vio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace jvo {
namespace {

// TScriptedVio: ReadNoWait hands out the queued chunks (never more than
// asked), then 0; WriteNoWait returns the scripted results in turn.
class TScriptedVio : public TCRVio {
 public:
  // Torn down here, while the overrides and members of this class still exist: a virtual call made
  // from the base destructor would no longer reach DoShutdown and DoClose.
  ~TScriptedVio() override { DestroyTransport(); }
  void Connect() override { TryConnect(); }
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    // Guards Incoming and ReadCalls against the receive thread of the asynchronous mode.
    // Synchronous tests run no such thread and touch both directly.
    std::lock_guard<std::mutex> guard(Lock);
    ReadCalls.push_back(Count);
    FLastError.clear();
    FLastErrorCode = 0;
    // An empty queue plays one of two endings: with FailCode 0 it looks like a peer that closed,
    // otherwise like a failed receive with that code and a text.
    if (Incoming.empty()) {
      FLastErrorCode = FailCode;
      if (FailCode != 0) FLastError = u"failed";
      return 0;
    }
    std::string& chunk = Incoming.front();
    // One call serves one chunk at most. With 100 bytes queued and Count 10 it returns 10 and
    // leaves 90 at the front; with 10 queued and Count 30 it returns 10, even if another chunk
    // follows.
    int32_t n = std::min<int32_t>(Count, int32_t(chunk.size()));
    std::memcpy(Buffer + Offset, chunk.data(), size_t(n));
    chunk.erase(0, size_t(n));
    if (chunk.empty()) Incoming.pop_front();
    return n;
  }
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t Count) override {
    ++WriteCalls;
    // Without a script the whole Count is accepted, so a call beyond the scripted ones shows up as
    // a larger total.
    if (WriteResults.empty()) return Count;
    int32_t r = WriteResults.front();
    WriteResults.pop_front();
    // A negative entry stands for a failed call: it returns 0 with code 32. An entry of 0 also
    // returns 0 but with code 0, which is the unproductive call that Write retries.
    FLastErrorCode = r < 0 ? 32 : 0;
    return r < 0 ? 0 : r;
  }
  // Called by the receive thread of the asynchronous mode.
  bool WaitForData(int32_t) override {
    {
      std::lock_guard<std::mutex> guard(Lock);
      if (!Incoming.empty()) return true;
    }
    // The timeout argument is ignored. The short sleep keeps a polling thread from spinning, and
    // it comes after the lock is released so that Push can get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
  // For use while the receive thread runs; it takes the lock that thread's calls take.
  void Push(std::string s) {
    std::lock_guard<std::mutex> guard(Lock);
    Incoming.push_back(std::move(s));
  }
  std::mutex Lock;
  void DoShutdown() override { ++Shutdowns; }
  void DoClose() override { ++Closes; }

  std::deque<std::string> Incoming;
  // The Count of each receive in order. It shows which path a read took: 32768 is a buffer fill, a
  // smaller number a receive straight into the caller's memory.
  std::vector<int32_t> ReadCalls;
  int32_t FailCode = 0;
  std::deque<int32_t> WriteResults;
  int WriteCalls = 0;
  int Shutdowns = 0;
  int Closes = 0;
};

// The letters a to z repeated, so a shifted or lost byte shows. Pattern(n) is a prefix of any
// longer pattern, which lets a test queue more than it reads and still compare.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

TEST(CRVioRead, SmallReadFillsBufferOnceAndServesTheRestFromIt) {
  TScriptedVio vio;
  vio.Connect();
  vio.Incoming.push_back(Pattern(100));
  uint8_t out[100];
  EXPECT_EQ(vio.Read(out, 0, 10), 10);
  ASSERT_EQ(vio.ReadCalls.size(), 1u);
  EXPECT_EQ(vio.ReadCalls[0], 32768);
  // The first read received all 100 bytes and delivered 10, so this one is served from the 90 left
  // in the buffer.
  EXPECT_EQ(vio.Read(out, 10, 90), 90);
  EXPECT_EQ(vio.ReadCalls.size(), 1u) << "the 90 buffered bytes need no receive";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 100), Pattern(100));
}

TEST(CRVioRead, ThresholdIs2047Bytes) {
  struct Case {
    int32_t count;
    int32_t firstReceiveSize;
  } cases[] = {{2047, 32768}, {2048, 2048}, {4096, 4096}, {1, 32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    TScriptedVio vio;
    vio.Connect();
    // Five bytes more than asked, so the read must stop at count by itself. For 2047 the fill
    // takes all 2052 bytes and keeps 5; for 2048 the direct receive asks for exactly 2048.
    vio.Incoming.push_back(Pattern(size_t(c.count) + 5));
    std::vector<uint8_t> out(size_t(c.count));
    EXPECT_EQ(vio.Read(out.data(), 0, c.count), c.count);
    ASSERT_FALSE(vio.ReadCalls.empty());
    EXPECT_EQ(vio.ReadCalls[0], c.firstReceiveSize);
    EXPECT_EQ(std::string(out.begin(), out.end()), Pattern(size_t(c.count)));
  }
}

TEST(CRVioRead, LargeReadLoopsUntilCompleteOrPeerClosed) {
  TScriptedVio vio;
  vio.Connect();
  vio.Incoming = {Pattern(1000), Pattern(3096)};
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(vio.Read(out.data(), 0, 4096), 4096);
  // The second receive asks for what is still missing: 4096 - 1000 = 3096.
  EXPECT_EQ(vio.ReadCalls, (std::vector<int32_t>{4096, 3096}));

  // Peer closes after 100 bytes: short result, no error text, code 0.
  vio.Incoming = {Pattern(100)};
  vio.ReadCalls.clear();
  // After 100 bytes the queue is empty and the next receive returns 0 with code 0, which ends the
  // loop with a short count.
  EXPECT_EQ(vio.Read(out.data(), 0, 4096), 100);
  EXPECT_TRUE(vio.LastError().empty());
  EXPECT_EQ(vio.LastErrorCode(), 0);
}

TEST(CRVioRead, SmallReadLargerThanBufferedRemainderReadsRestDirectly) {
  TScriptedVio vio;
  vio.Connect();
  vio.Incoming = {Pattern(10), std::string(20, 'z')};
  uint8_t out[30];
  EXPECT_EQ(vio.Read(out, 0, 30), 30);
  // The fill asks for 32768 and gets 10; the missing 20 then go directly to the caller's memory,
  // without a second fill.
  EXPECT_EQ(vio.ReadCalls, (std::vector<int32_t>{32768, 20}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 30), Pattern(10) + std::string(20, 'z'));
}

TEST(CRVioRead, FailedFillReturnsWhatWasDeliveredWithTheError) {
  TScriptedVio vio;
  vio.Connect();
  vio.FailCode = 11;
  uint8_t out[10];
  EXPECT_EQ(vio.Read(out, 0, 10), 0);
  EXPECT_EQ(vio.LastErrorCode(), 11);
  EXPECT_EQ(vio.ReadCalls.size(), 1u) << "no direct receive after a failed fill";
}

TEST(CRVioWrite, RetriesUnproductiveCallsTwiceThenStops) {
  TScriptedVio vio;
  vio.Connect();
  // 5 bytes go out, then one unproductive call and two retries of it make four calls. The lower
  // bound of 20 ms below shows that Write pauses between retries.
  vio.WriteResults = {5, 0, 0, 0};
  uint8_t data[20] = {};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vio.Write(data, 0, 20), 5);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(vio.WriteCalls, 4);
  EXPECT_GE(ms, 20);

  // A productive call resets the budget; an error code stops at once.
  vio.WriteCalls = 0;
  // Two zeros, 5 bytes, two zeros, 5 bytes, then the error: 10 bytes in seven calls. Without the
  // reset, the third zero would end the write at 5 bytes. An eighth call would find the script
  // empty and bring the total to 20.
  vio.WriteResults = {0, 0, 5, 0, 0, 5, -1};
  EXPECT_EQ(vio.Write(data, 0, 20), 10);
  EXPECT_EQ(vio.WriteCalls, 7);
}

TEST(CRVioClose, HooksAndOnCloseRunOnceAndRaisingHandlerIsSwallowed) {
  TScriptedVio vio;
  vio.Connect();
  int fired = 0;
  vio.SetOnClose([&](TCRVio* sender) {
    EXPECT_EQ(sender, &vio);
    // Counted before the throw, so the count holds although Close swallows the exception.
    ++fired;
    throw Exception(u"handler failed");
  });
  EXPECT_TRUE(vio.GetConnected());
  EXPECT_NO_THROW(vio.Close());
  EXPECT_FALSE(vio.GetConnected());
  vio.Close();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(vio.Shutdowns, 1);
  EXPECT_EQ(vio.Closes, 1);

  // Reopened, the handler must be set again.
  vio.Connect();
  vio.Close();
  // The first Close dropped the handler along with running it, so the second session closes
  // silently while DoClose still runs.
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(vio.Closes, 2);
}

TEST(CRVioAsync, MisuseRaisesInputOutputError) {
  TScriptedVio vio;
  vio.Connect();
  EXPECT_THROW(vio.EndReceive(nullptr), Exception);
  // Must outlive the pending receive, which writes into it until EndReceive has returned.
  uint8_t buf[16];
  // Nothing is queued yet, so this receive stays pending, and that is what makes the second
  // BeginReceive and SetNonBlocking raise.
  vio.BeginReceive(buf, 0, 16, [](IScAsyncResult*) {});
  try {
    vio.BeginReceive(buf, 0, 16, nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Input/Output error");
  }
  EXPECT_THROW(vio.SetNonBlocking(true), Exception);
  vio.Push("abc");
  // The push completes the pending receive with the 3 bytes at hand; it does not wait for the 16
  // asked for. The refused calls in between must not have disturbed it.
  EXPECT_EQ(vio.EndReceive(nullptr), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
}

TEST(CRVioBase, WaitForDataOfTheBaseIsAnAssertion) {
  // Overrides WaitForData nowhere, so the call below reaches the base version.
  class TBare : public TCRVio {
   public:
    void Connect() override {}
    int32_t ReadNoWait(uint8_t*, int32_t, int32_t) override { return 0; }
    int32_t WriteNoWait(const uint8_t*, int32_t, int32_t) override { return 0; }
  } bare;
  EXPECT_THROW(bare.WaitForData(0), EAssertionFailed);
  EXPECT_EQ(bare.GetTimeout(), 0);
  EXPECT_EQ(bare.GetConnectionTimeout(), 0);
}

TEST(SocketExceptionTest, MessageAndCode) {
  SocketException plain(u"Socket not connected");
  EXPECT_EQ(plain.ErrorCode(), 0);
  SocketException coded(u"failed", 104, 7);
  EXPECT_EQ(coded.ErrorCode(), 104);
  const String host = u"db";  // the arguments borrow their texts
  const FormatArg args[] = {host, 1433};
  SocketException fmt = SocketException::CreateFmt(u"Cannot reach '%s' on %d", args, 111);
  EXPECT_EQ(fmt.Message(), u"Cannot reach 'db' on 1433");
  EXPECT_EQ(fmt.ErrorCode(), 111);
  std::unique_ptr<Exception> held(fmt.Clone());
  try {
    // Raise is called through the base type but must throw the object's own type; a plain throw of
    // an Exception reference would slice it and miss the handler below.
    held->Raise();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.ErrorCode(), 111);
  }
}

}  // namespace
}  // namespace jvo
