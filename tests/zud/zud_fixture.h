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

#include "rtl/sql_timestamp_types.h"
#include "support/process.h"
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

// Ts: a time stamp from its fields (fractions in nanoseconds).
inline TSQLTimeStamp Ts(int y, int m, int d, int h, int n, int s, uint32_t fractions) {
  TSQLTimeStamp t{};
  t.Year = int16_t(y);
  t.Month = uint16_t(m);
  t.Day = uint16_t(d);
  t.Hour = uint16_t(h);
  t.Minute = uint16_t(n);
  t.Second = uint16_t(s);
  t.Fractions = fractions;
  return t;
}

// Message: the text of the exception f throws ("no error" when none).
std::string Message(const std::function<void()>& f);
// ReadN: n bytes through the reader.
std::string ReadN(TTDSPacketReader& r, size_t n);

// Show: a Variant as text that pins the value down (dates to the
// nanosecond, time stamps by field with ".fff" for whole milliseconds and
// nine digits otherwise, bytes in hex); withTypeCode puts the
// variant type in hex before other values ("3:42").
std::string Show(const Variant& v, bool withTypeCode);

// BaselineThreads: the thread count once the threads of earlier tests have
// ended (sanitizer runtimes may keep a thread of their own).
int BaselineThreads();
// WaitForThreads: polls until the count is at most n (or timeoutMs).
int WaitForThreads(int n, int timeoutMs = 60000);

// TPcap: a capture of one TCP connection 127.0.0.1:50000 -> 127.0.0.1:1433
// (handshake, then one segment per written packet).
class TPcap {
 public:
  TPcap() {
    Put32(0xA1B2C3D4);
    Put16(2);
    Put16(4);
    Put32(0);
    Put32(0);
    Put32(65535);
    Put32(1);  // Ethernet
    Segment(0x02, "", true);    // SYN
    Segment(0x12, "", false);   // SYN-ACK
    Segment(0x10, "", true);    // ACK
  }
  void Data(const std::string& payload) { Segment(0x18, payload, true); }
  // ServerData: a segment the server sent.
  void ServerData(const std::string& payload) { Segment(0x18, payload, false); }
  const std::string& Bytes() const { return FOut; }

 private:
  void Put16(uint16_t v) { FOut.append(reinterpret_cast<const char*>(&v), 2); }
  void Put32(uint32_t v) { FOut.append(reinterpret_cast<const char*>(&v), 4); }
  static void Be16(std::string& s, uint16_t v) {
    s += char(v >> 8);
    s += char(v & 0xFF);
  }
  static void Be32(std::string& s, uint32_t v) {
    Be16(s, uint16_t(v >> 16));
    Be16(s, uint16_t(v));
  }
  void Segment(uint8_t flags, const std::string& payload, bool fromClient) {
    std::string f;
    f += fromClient ? std::string("\x02\0\0\0\0\x02", 6) : std::string("\x02\0\0\0\0\x01", 6);
    f += fromClient ? std::string("\x02\0\0\0\0\x01", 6) : std::string("\x02\0\0\0\0\x02", 6);
    f += std::string("\x08\x00", 2);
    std::string ip;
    ip += char(0x45);
    ip += char(0);
    Be16(ip, uint16_t(20 + 20 + payload.size()));
    Be16(ip, uint16_t(++FIpId));
    Be16(ip, 0x4000);
    ip += char(64);
    ip += char(6);
    Be16(ip, 0);
    ip += std::string("\x7F\0\0\x01\x7F\0\0\x01", 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += (uint8_t(ip[i]) << 8) | uint8_t(ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = char(uint8_t(~sum >> 8));
    ip[11] = char(uint8_t(~sum));
    std::string tcp;
    Be16(tcp, fromClient ? 50000 : 1433);
    Be16(tcp, fromClient ? 1433 : 50000);
    uint32_t& seq = fromClient ? FClientSeq : FServerSeq;
    const uint32_t ack = fromClient ? FServerSeq : FClientSeq;
    Be32(tcp, seq);
    Be32(tcp, (flags & 0x10) ? ack : 0);
    tcp += char(0x50);
    tcp += char(flags);
    Be16(tcp, 65535);
    Be16(tcp, 0);
    Be16(tcp, 0);
    seq += uint32_t(payload.size()) + ((flags & 0x02) ? 1 : 0);
    f += ip + tcp + payload;
    Put32(++FTime);
    Put32(0);
    Put32(uint32_t(f.size()));
    Put32(uint32_t(f.size()));
    FOut += f;
  }

  std::string FOut;
  uint16_t FIpId = 0;
  uint32_t FTime = 1700000000;
  uint32_t FClientSeq = 1000;
  uint32_t FServerSeq = 5000;
};

}  // namespace jvo::test
