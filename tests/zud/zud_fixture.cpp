/*
 * Plays queued byte segments to a link as if they came from a server, records what the link
 * writes, and supplies builders and printers for tests. TLinkFixture hands its TScriptVio to the
 * link and keeps a raw pointer, so a test can still feed input and inspect output. Packet and
 * Packets build server input, FromHex gives raw bytes and Split cuts a stream into segments, while
 * Hex, Show and Message turn results into comparable text. The script, the written bytes and the
 * failure data are guarded by one mutex, as feeding and reading may run on different threads.
 */
#include "zud/zud_fixture.h"

#include "zud/zud_datetime.h"
#include "zud/zud_packet_reader.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace jvo::test {

TScriptVio::TScriptVio(const std::vector<std::string>& segments, bool finished) {
  // Empty segments are dropped here and in Feed: one at the front would make ReadNoWait return 0,
  // which means end of stream.
  for (const std::string& s : segments)
    if (!s.empty()) FSegments.push_back(s);
  FFinished = finished;
}

TScriptVio::~TScriptVio() { DestroyTransport(); }

// Both notify under the mutex: a woken reader may end the test and free the
// transport as soon as the mutex is released.
void TScriptVio::Feed(const std::string& segment) {
  std::lock_guard<std::mutex> g(FMutex);
  if (!segment.empty()) FSegments.push_back(segment);
  FCond.notify_all();
}

void TScriptVio::Finish() {
  std::lock_guard<std::mutex> g(FMutex);
  FFinished = true;
  FCond.notify_all();
}

void TScriptVio::SetFailure(int32_t code, const String& text) {
  std::lock_guard<std::mutex> g(FMutex);
  // Only stored here: ReadNoWait reports it once the queue is empty and the script finished, so
  // queued bytes still arrive first.
  FFailCode = code;
  FFailText = text;
}

std::string TScriptVio::Written() {
  std::lock_guard<std::mutex> g(FMutex);
  return FWritten;
}

int32_t TScriptVio::ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // Counted before the wait, so another thread can tell from ReadCalls that a read has begun while
  // it is still blocked.
  ++FReadCalls;
  std::unique_lock<std::mutex> g(FMutex);
  // With an empty script that is never fed or finished, this blocks for good.
  FCond.wait(g, [&] { return !FSegments.empty() || FFinished; });
  if (FSegments.empty()) {
    FLastErrorCode = FFailCode;
    FLastError = FFailText;
    return 0;
  }
  // A short read leaves the rest in front: "abcde" read with Count 2 gives "ab" and keeps "cde".
  std::string& s = FSegments.front();
  const size_t n = std::min(size_t(Count), s.size());
  std::memcpy(Buffer + Offset, s.data(), n);
  s.erase(0, n);
  if (s.empty()) FSegments.pop_front();
  return int32_t(n);
}

int32_t TScriptVio::WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  std::lock_guard<std::mutex> g(FMutex);
  int64_t n = Count;
  // With a limit of 10 and 8 bytes written, a 5-byte write takes 2, and the next one returns 0
  // with error 32.
  if (FWriteLimit >= 0) n = std::min<int64_t>(n, FWriteLimit - int64_t(FWritten.size()));
  if (n <= 0) {
    FLastErrorCode = 32;
    FLastError = u"Broken pipe";
    return 0;
  }
  FWritten.append(reinterpret_cast<const char*>(Buffer + Offset), size_t(n));
  return int32_t(n);
}

std::string Packet(const std::string& payload, uint8_t status, uint8_t type) {
  // The length field includes the 8 header bytes, high byte first: a 1-byte payload gives 00 09.
  // The payload may be at most 65527 bytes to fit 16 bits.
  const size_t len = payload.size() + 8;
  std::string p;
  p += char(type);
  p += char(status);
  p += char(uint8_t(len >> 8));
  p += char(uint8_t(len));
  // The explicit size keeps the NUL bytes. The packet id is fixed at 1, so Packets yields constant
  // ids.
  p += std::string("\0\0\x01\0", 4);
  return p + payload;
}

std::string Packets(const std::string& payload, int32_t packetSize, uint8_t type) {
  const size_t max = size_t(packetSize - 8);
  std::string out;
  size_t pos = 0;
  // Runs at least once, so an empty payload still gives one last packet. packetSize must exceed 8,
  // or pos never advances. For 512, 1000 bytes become 504 and 496.
  do {
    const size_t n = std::min(max, payload.size() - pos);
    const bool last = pos + n >= payload.size();
    out += Packet(payload.substr(pos, n), last ? 1 : 0, type);
    pos += n;
  } while (pos < payload.size());
  return out;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The i >> 8 term shifts each 256-byte block by 7, so data displaced by 256 bytes does not
  // compare equal.
  for (size_t i = 0; i < n; ++i) s[i] = char(uint8_t((i * 131 + (i >> 8) * 7 + seed) & 0xFF));
  return s;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string Hex(const std::string& bytes) { return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

std::string FromHex(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // hi holds the first digit of a pair, or -1. Separators are skipped even within a pair, and an
    // unpaired last digit is dropped.
    if (hi < 0) {
      hi = v;
    } else {
      out += char(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& stream, std::vector<size_t> offsets) {
  std::sort(offsets.begin(), offsets.end());
  std::vector<std::string> out;
  size_t prev = 0;
  for (size_t o : offsets) {
    // Skips duplicates and offsets at either end, so no empty piece arises: "abcdef" at {4, 2, 4,
    // 9} gives "ab", "cd", "ef".
    if (o <= prev || o >= stream.size()) continue;
    out.push_back(stream.substr(prev, o - prev));
    prev = o;
  }
  out.push_back(stream.substr(prev));
  return out;
}

TLinkFixture::TLinkFixture(const std::vector<std::string>& segments, bool finished) {
  auto vio = std::make_unique<TScriptVio>(segments, finished);
  // Taken before the move below empties vio.
  Vio = vio.get();
  Link = std::make_unique<TTDSConnection>();
  Link->SetTransport(std::move(vio));
  Context = std::make_unique<TTDSCommandContext>(Link.get());
  ExpectResponse();
}

TLinkFixture::~TLinkFixture() {
  // The context was built on the link's raw pointer, so it goes first.
  Context.reset();
  Link.reset();
}

int BaselineThreads() {
  std::thread([] {}).join();  // a runtime's helper thread starts with the first thread
  int least = CountThreads();
  for (int i = 0; i < 50 && least > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    least = std::min(least, CountThreads());
  }
  return least;
}

int WaitForThreads(int n, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int c = CountThreads();
  while (c > n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c = CountThreads();
  }
  return c;
}

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

std::string ReadN(TTDSPacketReader& r, size_t n) {
  std::string s(n, '\0');
  r.ReadBytes(s.data(), int64_t(n));
  return s;
}

// FractionDigits: ".fff" for whole milliseconds, else all nine digits of the
// nanoseconds.
std::string FractionDigits(uint32_t fractions) {
  char buf[16];
  if (fractions % 1000000 == 0)
    std::snprintf(buf, sizeof buf, ".%03u", fractions / 1000000);
  else
    std::snprintf(buf, sizeof buf, ".%09u", fractions);
  return buf;
}

std::string Show(const Variant& v, bool withTypeCode) {
  char buf[128];
  switch (v.VType()) {
    case varNull: return "null";
    case varEmpty: return "empty";
    case varDate:
      std::snprintf(buf, sizeof buf, "date:%.9f", v.AsDateTime());
      return buf;
    case varSQLTimeStamp: {
      const auto t = v.AsSQLTimeStamp();
      std::snprintf(buf, sizeof buf, "ts:%04u-%02u-%02u %02u:%02u:%02u%s", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                    t.Second, FractionDigits(t.Fractions).c_str());
      return buf;
    }
    case varSQLTimeStampOffset: {
      const auto t = v.AsSQLTimeStampOffset();
      std::snprintf(buf, sizeof buf, "tso:%04u-%02u-%02u %02u:%02u:%02u%s %+d", t.Year, t.Month, t.Day, t.Hour,
                    t.Minute, t.Second, FractionDigits(t.Fractions).c_str(), OffsetMinutesOf(t));
      return buf;
    }
    case varByteArray: {
      std::string s = "bytes:";
      for (uint8_t b : v.AsBytes()) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
      }
      return s;
    }
    default:
      if (!withTypeCode) return v.AsAnsiString();
      std::snprintf(buf, sizeof buf, "%x:", v.VType());
      return buf + v.AsAnsiString();
  }
}

}  // namespace jvo::test
