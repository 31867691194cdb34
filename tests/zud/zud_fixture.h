// Test helpers of the ZUD tests: an in-memory transport over a byte script,
// server packets built from a payload, and a link + context pair over it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/cr_vio.h"
#include "zud/zud_command_context.h"
#include "zud/zud_link.h"

namespace jvo::test {

// TScriptVio: a TCRVio whose reads deliver a script of byte segments; one
// ReadNoWait never crosses a segment border, so a segment list is a list of
// network split points. Segments may be fed from another thread; a read
// waits for one until Finish. After the script a read returns 0: a graceful
// close, or a failure with FailCode when SetFailure was called. Writes are
// collected.
class TScriptVio : public TCRVio {
 public:
  TScriptVio() = default;
  explicit TScriptVio(const std::vector<std::string>& segments, bool finished = true);
  ~TScriptVio() override;

  void Feed(const std::string& segment);
  void Finish();
  void SetFailure(int32_t code, const String& text);
  std::string Written();
  int32_t ReadCalls() const { return FReadCalls.load(); }
  // WriteLimit: Write accepts at most this many bytes in total (-1: all).
  void SetWriteLimit(int64_t n) { FWriteLimit = n; }

  void Connect() override {}
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  bool WaitForData(int32_t) override { return true; }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<std::string> FSegments;
  bool FFinished = false;
  int32_t FFailCode = 0;
  String FFailText;
  std::string FWritten;
  int64_t FWriteLimit = -1;
  std::atomic<int32_t> FReadCalls{0};
};

// Packets: payload cut into server packets (type 4) of at most packetSize
// bytes; the last one carries the end-of-message bit.
std::string Packets(const std::string& payload, int32_t packetSize, uint8_t type = 4);
// Packet: one packet with the given status bits.
std::string Packet(const std::string& payload, uint8_t status, uint8_t type = 4);
// Pattern: n bytes whose value follows their position (and a seed).
std::string Pattern(size_t n, uint32_t seed = 0);
std::string Hex(const std::string& bytes);
std::string Hex(const uint8_t* p, size_t n);
std::string FromHex(const std::string& hex);
// Split: the stream cut at the given offsets.
std::vector<std::string> Split(const std::string& stream, std::vector<size_t> offsets);

// TLinkFixture: a link over a TScriptVio and one command context on it.
struct TLinkFixture {
  explicit TLinkFixture(const std::vector<std::string>& segments = {}, bool finished = true);
  ~TLinkFixture();
  TTDSPacketReader& Reader() { return *Context->GetReader(); }
  // ExpectResponse: marks a request as sent (the context waits for a
  // response).
  void ExpectResponse() {
    Context->SetResponseComplete(false);
    Link->SetResponseReceived(false);
  }

  TScriptVio* Vio;
  std::unique_ptr<TTDSConnection> Link;
  std::unique_ptr<TTDSCommandContext> Context;
};

// Message: the text of the exception f throws ("no error" when none).
std::string Message(const std::function<void()>& f);
// ReadN: n bytes through the reader.
std::string ReadN(TTDSPacketReader& r, size_t n);

// Show: a Variant as text that pins the value down (dates to the
// nanosecond, time stamps by field, bytes in hex); withTypeCode puts the
// variant type in hex before other values ("3:42").
std::string Show(const Variant& v, bool withTypeCode);

// CountThreads: threads of this process.
int CountThreads();
// BaselineThreads: the thread count once the threads of earlier tests have
// ended (sanitizer runtimes may keep a thread of their own).
int BaselineThreads();
// WaitForThreads: polls until the count is at most n (or timeoutMs).
int WaitForThreads(int n, int timeoutMs = 5000);

}  // namespace jvo::test
