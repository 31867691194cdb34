// TSocketMessagePacker: encodes monitor messages into a buffer and sends them
// over its own TCP transport to the monitor tool.
//
// WriteMessage sends one message whole or drops the connection: a send
// failure closes the transport and is swallowed (IsActive then tells).
// CheckActive probes a live connection with a keep-alive (00 00 00 06).
// Open connects unless the last attempt was made less than ReconnectTimeout
// ms ago and failed, or made a link that is gone again (a monitor that
// accepts and closes at once is not connected to again and again); ticks
// are compared modulo 2^32. An empty host means "localhost" and
// port 0 means 1000. The connect and every send are bounded: the connect by
// a connection timeout and sends by SO_SNDTIMEO, both SendTimeout in whole
// seconds, at least 1, so the sender thread can always be stopped.
//
// The buffer starts at 1024 bytes, doubles as needed and stops at 32768;
// a longer message goes out in several sends as one contiguous stream.
// StopAtMs, when the owner sets it to a time (SteadyMs), ends a long
// message between two sends once that time has passed (the transport is
// closed, as after a failed send). Used by one thread only.
#pragma once

#include <atomic>
#include <memory>

#include "transport/cr_vio_tcp.h"
#include "transport/monitor_messages.h"

namespace jvo {

// SteadyMs: milliseconds of the steady clock.
int64_t SteadyMs();
// StopTimePassed: StopAtMs holds a stop time (not 0) and it has passed.
bool StopTimePassed(const std::atomic<int64_t>& StopAtMs);

class TSocketMessagePacker : public TMessagePacker {
 public:
  TSocketMessagePacker();
  ~TSocketMessagePacker() override;

  bool Open();
  void Close();
  bool IsActive();
  bool CheckActive();
  void ClearBuffer() { FBufferOffset = 0; }
  void CheckAndRealloc(int32_t ACount);
  // Flush: sends the buffered bytes; raises SocketException (code 0, the
  // transport's LastError) when not all went out.
  void Flush();
  void WriteMessage(const TMonitorMessage& Msg);

  void WriteByte(uint8_t Value) override;
  void WriteInteger(int32_t Value) override;
  void WriteString(const String& Value) override;

  String Host;
  int32_t Port = 0;
  uint32_t ReconnectTimeout = 5000;
  uint32_t SendTimeout = 1000;

  // For tests: the buffer's current size and the transport.
  size_t BufferSize() const { return FBuffer.size(); }
  TCRVioTcp& Transport() { return *FVioTcp; }
  // For tests: the tick source (defaults to the process tick counter).
  uint32_t (*TickSource)() = nullptr;
  // Not owned; may be null; 0 there means no stop time.
  const std::atomic<int64_t>* StopAtMs = nullptr;

 private:
  uint32_t Now() const;

  std::unique_ptr<TCRVioTcp> FVioTcp;
  uint32_t FLastConnectTime = 0;
  bool FLastConnectFailed = false;
  bool FEverConnected = false;
  TBytes FBuffer;
  int32_t FBufferOffset = 0;
};

}  // namespace jvo
