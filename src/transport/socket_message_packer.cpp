/*
 * Packs monitor messages into a byte buffer and sends them over a TCP link that it opens and
 * closes itself. Open makes the link, at a limited rate; WriteMessage then writes the type and
 * lets the message write its own fields through WriteByte, WriteInteger and WriteString. These
 * share FBuffer and FBufferOffset, and CheckAndRealloc makes room by growing the buffer or
 * flushing it.
 */
#include "transport/socket_message_packer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/cr_functions.h"

namespace jvo {

namespace {
constexpr int32_t kMaxBuffer = 32768;
}

TSocketMessagePacker::TSocketMessagePacker()
    : FVioTcp(std::make_unique<TCRVioTcp>(String(), 0, ivIPv4)), FBuffer(1024) {}

TSocketMessagePacker::~TSocketMessagePacker() = default;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool StopTimePassed(const std::atomic<int64_t>& StopAtMs) {
  const int64_t at = StopAtMs.load();
  // A stop time of 0 means that none is set.
  return at != 0 && SteadyMs() >= at;
}

uint32_t TSocketMessagePacker::Now() const {
  return TickSource != nullptr ? TickSource() : GetTickCount();
}

bool TSocketMessagePacker::IsActive() { return FVioTcp->GetConnected(); }

void TSocketMessagePacker::Close() { FVioTcp->Close(); }

bool TSocketMessagePacker::Open() {
  // A failed attempt, and a link lost soon after it was made, wait out the
  // reconnect time before the next attempt.
  if ((FLastConnectFailed || FEverConnected) && Now() - FLastConnectTime < ReconnectTimeout) return false;
  if (Host.empty()) Host = u"localhost";
  // Port 0 names no monitor (it is not a default port): nothing is opened.
  if (Port <= 0 || Port > 65535) return false;
  bool result = false;
  try {
    FVioTcp->SetHost(Host);
    FVioTcp->SetPort(Port);
    // Whole seconds, at least 1: 500 gives 1 and 2500 gives 2.
    int32_t seconds = std::max<int32_t>(1, int32_t(SendTimeout / 1000));
    FVioTcp->SetConnectionTimeout(seconds);
    result = FVioTcp->TryConnect();
    if (result) {
      FVioTcp->SetSendTimeout(seconds);
      FLastConnectFailed = false;
      FEverConnected = true;
      FLastConnectTime = Now();
    }
  } catch (...) {
    FVioTcp->Close();
    FLastConnectFailed = true;
    // Recorded before the exception goes on, so the reconnect wait also applies after an attempt
    // that raised.
    FLastConnectTime = Now();
    throw;
  }
  if (!result) {
    FVioTcp->Close();
    FLastConnectFailed = true;
    FLastConnectTime = Now();
  }
  return result;
}

// Probes the link by sending a keep-alive message. Whatever was still packed is discarded first,
// so do not call it in the middle of a message.
bool TSocketMessagePacker::CheckActive() {
  if (!IsActive()) return false;
  try {
    ClearBuffer();
    WriteInteger(mtKeepAlive);
    Flush();
  } catch (const SocketException&) {
    FVioTcp->Close();
  }
  return IsActive();
}

void TSocketMessagePacker::CheckAndRealloc(int32_t ACount) {
  int32_t room = int32_t(FBuffer.size()) - FBufferOffset;
  if (ACount <= room) return;
  if (FBuffer.size() <= size_t(kMaxBuffer - 1)) {
    // With 1024 bytes, offset 1000 and ACount 100, the buffer doubles to 2048. It never grows past
    // 32768; a larger need is met by the flush below, and the caller then writes in pieces.
    int64_t wanted = std::max<int64_t>(int64_t(FBufferOffset) + ACount, int64_t(FBuffer.size()) * 2);
    if (wanted > kMaxBuffer - 1) wanted = kMaxBuffer;
    FBuffer.resize(size_t(wanted));
  }
  if (ACount > int32_t(FBuffer.size()) - FBufferOffset) Flush();
}

void TSocketMessagePacker::Flush() {
  if (StopAtMs != nullptr && StopTimePassed(*StopAtMs)) throw SocketException(u"The monitor client is stopping", 0);
  int32_t n = FVioTcp->Write(FBuffer.data(), 0, FBufferOffset);
  if (n < FBufferOffset) throw SocketException(FVioTcp->LastError(), 0);
  // Reached only after a complete write; if the write raised, the offset still counts the unsent
  // bytes.
  FBufferOffset = 0;
}

void TSocketMessagePacker::WriteMessage(const TMonitorMessage& Msg) {
  try {
    ClearBuffer();
    WriteInteger(Msg.MessageType);
    Msg.Write(*this);
    Flush();
  } catch (const SocketException&) {
    // The message is lost and the caller gets no exception, only an inactive link. Closing matters
    // because part of a long message may already have been sent, and later bytes would be read as
    // its remainder.
    FVioTcp->Close();
  }
}

void TSocketMessagePacker::WriteByte(uint8_t Value) {
  CheckAndRealloc(1);
  FBuffer[size_t(FBufferOffset++)] = Value;
}

void TSocketMessagePacker::WriteInteger(int32_t Value) {
  CheckAndRealloc(4);
  uint32_t v = uint32_t(Value);
  uint8_t* p = FBuffer.data() + FBufferOffset;
  // High byte first: 258 is sent as 0, 0, 1, 2.
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
  FBufferOffset += 4;
}

void TSocketMessagePacker::WriteString(const String& Value) {
  std::string bytes = StringToUtf8(Value);
  // The length counts UTF-8 bytes, not characters.
  WriteInteger(int32_t(bytes.size()));
  size_t done = 0;
  while (done < bytes.size()) {
    int32_t remaining = int32_t(std::min<size_t>(bytes.size() - done, size_t(INT32_MAX)));
    CheckAndRealloc(remaining);
    // A long text goes out in pieces: 50000 bytes fill the buffer with 32768, and the remaining
    // 17232 follow after a flush.
    int32_t n = std::min(int32_t(FBuffer.size()) - FBufferOffset, remaining);
    std::memcpy(FBuffer.data() + FBufferOffset, bytes.data() + done, size_t(n));
    FBufferOffset += n;
    done += size_t(n);
  }
}

}  // namespace jvo
