// Decoding a big result from memory: a 1,000,000-row response of ten columns
// (INT, BIGINT, FLOAT, NVARCHAR, VARCHAR, DECIMAL(18,4), DATETIME2(7), BIT,
// VARBINARY, nullable INT) built once as server packets, read by a command
// context (packet reader, token loop, row reader, value framing) into a
// fixed record buffer per row, beside a plain memcpy of the same bytes:
// once through a row sink (each value stored straight from the reader) and
// once through column values (each value copied into its buffer, then into
// the record); and passed over unread (SkipResponse). Counters: rows/s and
// bytes/s.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/cr_vio.h"
#include "zud/zud_command_context.h"
#include "zud/zud_copy_bytes.h"
#include "zud/zud_link.h"

namespace {

using namespace jvo;

constexpr int64_t kRows = 1000000;
constexpr int32_t kPacketSize = 32767;

class TMemoryVio : public TCRVio {
 public:
  explicit TMemoryVio(const std::string& data) : FData(data) {}
  ~TMemoryVio() override { DestroyTransport(); }
  void Connect() override {}
  bool WaitForData(int32_t) override { return true; }
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    const size_t n = std::min<size_t>(size_t(Count), FData.size() - FPos);
    std::memcpy(Buffer + Offset, FData.data() + FPos, n);
    FPos += n;
    return int32_t(n);
  }
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t Count) override { return Count; }

 private:
  const std::string& FData;
  size_t FPos = 0;
};

struct TOut {
  std::string S;
  void B(uint8_t v) { S += char(v); }
  void W(uint16_t v) { S.append(reinterpret_cast<const char*>(&v), 2); }
  void L(uint32_t v) { S.append(reinterpret_cast<const char*>(&v), 4); }
  void Q(uint64_t v) { S.append(reinterpret_cast<const char*>(&v), 8); }
  void Raw(const std::string& s) { S += s; }
  void BVar(const char* name) {
    B(uint8_t(std::strlen(name)));
    for (const char* p = name; *p; ++p) W(uint8_t(*p));
  }
};

std::string BuildPayload() {
  static const char kColl[] = "\x09\x04\xD0\x00\x34";
  TOut o;
  o.B(0x81);
  o.W(10);
  struct Col {
    const char* name;
    std::string info;
  } cols[] = {{"id", "\x38"},
              {"big", std::string("\x26\x08", 2)},
              {"flt", std::string("\x6D\x08", 2)},
              {"nvc", std::string("\xE7\x64\x00", 3) + std::string(kColl, 5)},
              {"vc", std::string("\xA7\x14\x00", 3) + std::string(kColl, 5)},
              {"dec", std::string("\x6A\x09\x12\x04", 4)},
              {"dt2", std::string("\x2A\x07", 2)},
              {"bit", std::string("\x68\x01", 2)},
              {"vbin", std::string("\xA5\x10\x00", 3)},
              {"nint", std::string("\x26\x04", 2)}};
  for (const Col& c : cols) {
    o.L(0);
    o.W(1);
    o.Raw(c.info);
    o.BVar(c.name);
  }
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int64_t i = 0; i < kRows; ++i) {
    o.B(0xD1);
    o.L(uint32_t(i + 1));
    o.B(8);
    o.Q(uint64_t(i * 1000000007LL - 500000000000000LL));
    o.B(8);
    const double f = double(i) / 8 - 1000.25;
    uint64_t fb;
    std::memcpy(&fb, &f, 8);
    o.Q(fb);
    // Piece by piece: "r" + string gives GCC 12 at -O3 a false -Wrestrict.
    std::string nvc = "r";
    nvc += std::to_string(i);
    nvc += ':';
    nvc += alphabet.substr(0, size_t(5 + (7 * i) % 26));
    o.W(uint16_t(nvc.size() * 2));
    for (char ch : nvc) o.W(uint8_t(ch));
    const std::string vc = "code-" + std::to_string((31 * i) % 99991);
    o.W(uint16_t(vc.size()));
    o.Raw(vc);
    const int64_t dec = (12345 * i + 6789) * (i % 2 ? -1 : 1);
    o.B(9);
    o.B(dec >= 0);
    o.Q(uint64_t(dec < 0 ? -dec : dec));
    o.B(8);
    const uint64_t ticks = (uint64_t(37 * i) % 86400) * 10000000ull + uint64_t((1234567 * i) % 10000000);
    o.Q(ticks | (uint64_t(738885 + i / 2335) << 40));
    o.B(1);
    o.B(uint8_t(i % 2));
    const int vlen = 1 + int(i % 16);
    o.W(uint16_t(vlen));
    for (int k = 0; k < vlen; ++k) o.B(uint8_t(uint32_t(i) >> (8 * (3 - k % 4))));
    if (i % 3 == 2) {
      o.B(0);
    } else {
      o.B(4);
      o.L(uint32_t(-(i + 1)));
    }
  }
  o.B(0xFD);
  o.W(0x10);
  o.W(0xC1);
  o.Q(uint64_t(kRows));
  return o.S;
}

std::string BuildPackets(const std::string& payload) {
  std::string out;
  const size_t max = kPacketSize - 8;
  for (size_t pos = 0; pos < payload.size(); pos += max) {
    const size_t n = std::min(max, payload.size() - pos);
    const size_t len = n + 8;
    out += char(4);
    out += char(pos + n >= payload.size() ? 1 : 0);
    out += char(uint8_t(len >> 8));
    out += char(uint8_t(len));
    out.append("\0\0\x01\0", 4);
    out.append(payload, pos, n);
  }
  return out;
}

const std::string& Stream() {
  static const std::string s = BuildPackets(BuildPayload());
  return s;
}

void Counters(benchmark::State& state, size_t bytes) {
  state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
  state.counters["bytes/s"] =
      benchmark::Counter(double(state.iterations()) * double(bytes), benchmark::Counter::kIsRate,
                         benchmark::Counter::OneK::kIs1024);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& s = Stream();
  std::vector<char> dest(s.size());
  for (auto _ : state) {
    std::memcpy(dest.data(), s.data(), s.size());
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  Counters(state, s.size());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// The record buffer of one row: each column's value bytes at a fixed slot
// (the widest value of its type), a length and a null flag.
struct TRecord {
  uint8_t Data[10][104];
  uint16_t Length[10];
  bool Null[10];
};

// TRecordSink: stores each value straight from the reader into the record.
struct TRecordSink final : TTDSRowSink {
  TRecord* Rec;
  explicit TRecordSink(TRecord* rec) : Rec(rec) {}
  void PutValue(size_t c, bool isNull, const uint8_t* data, size_t size) override {
    Rec->Null[c] = isNull;
    const size_t n = std::min<size_t>(size, sizeof Rec->Data[c]);
    Rec->Length[c] = uint16_t(n);
    CopyBytes(Rec->Data[c], data, n);
  }
};

// TDecodeRun: a context reading the stream from its start.
struct TDecodeRun {
  TTDSConnection Link;
  std::unique_ptr<TTDSCommandContext> Context;
  explicit TDecodeRun(const std::string& s) {
    Link.SetTransport(std::make_unique<TMemoryVio>(s));
    Link.SetPacketSize(kPacketSize);
    Link.LoginAcknowledged = true;
    Link.SetTdsVersion(kTdsVersion74);
    Context = std::make_unique<TTDSCommandContext>(&Link);
    Context->MultipleConnections = true;  // every packet on this thread
    Context->SetResponseComplete(false);
    Link.SetResponseReceived(false);
    Context->BeginResponse();
  }
};

// Rows handed to a sink that stores each value into the record: one copy.
void BM_DecodeRows(benchmark::State& state) {
  const std::string& s = Stream();
  TRecord rec{};
  TRecordSink sink(&rec);
  int64_t rows = 0;
  for (auto _ : state) {
    TDecodeRun run(s);
    rows = 0;
    while (run.Context->FetchRow(sink)) {
      benchmark::DoNotOptimize(&rec);
      ++rows;
    }
  }
  if (rows != kRows) state.SkipWithError("wrong row count");
  Counters(state, s.size());
}
BENCHMARK(BM_DecodeRows)->Unit(benchmark::kMillisecond);

// Rows read into column values first, then copied into the record.
void BM_DecodeRowValues(benchmark::State& state) {
  const std::string& s = Stream();
  TRecord rec{};
  int64_t rows = 0;
  for (auto _ : state) {
    TDecodeRun run(s);
    std::vector<TTDSColumnValue> values;
    rows = 0;
    while (run.Context->FetchRow(values)) {
      for (size_t c = 0; c < values.size(); ++c) {
        const TTDSColumnValue& v = values[c];
        rec.Null[c] = v.IsNull;
        const size_t n = std::min<size_t>(v.Data.size(), sizeof rec.Data[c]);
        rec.Length[c] = uint16_t(n);
        CopyBytes(rec.Data[c], v.Data.data(), n);
      }
      benchmark::DoNotOptimize(&rec);
      ++rows;
    }
  }
  if (rows != kRows) state.SkipWithError("wrong row count");
  Counters(state, s.size());
}
BENCHMARK(BM_DecodeRowValues)->Unit(benchmark::kMillisecond);

// Rows passed over: the whole response read by SkipResponse (a command
// closed or executed again before its rows were read), every row framed and
// dropped, the tokens between them applied.
void BM_PassOverRows(benchmark::State& state) {
  const std::string& s = Stream();
  for (auto _ : state) {
    TDecodeRun run(s);
    run.Context->SkipResponse();
    if (!run.Context->ResponseDone()) state.SkipWithError("the response was not read to its end");
  }
  Counters(state, s.size());
}
BENCHMARK(BM_PassOverRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
