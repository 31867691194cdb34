// Record store throughput: append 1,000,000 records of 10 mixed columns
// (integers, doubles, short strings, a heap string, a nullable column) and
// read every field back; beside it, a plain memcpy of the same record bytes
// in and out, the physical limit of moving those bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_record_set.h"
#include "memdata/mem_data.h"

namespace jvo {
namespace {

constexpr int kRecords = 1000000;

// The ten columns: integers of three sizes, a flag, two doubles, two short
// strings, a heap string and a nullable integer.
std::vector<bench::ColumnDef> Columns() {
  return {{u"ID", dtInt32},     {u"BIG", dtInt64},          {u"SMALL", dtInt16},     {u"FLAG", dtBoolean},
          {u"PRICE", dtFloat},  {u"RATE", dtFloat},         {u"CODE", dtString, 8},  {u"NAME", dtString, 16},
          {u"NOTE", dtExtString, 12}, {u"OPT", dtInt32}};
}

void FillAndRead(benchmark::State& state) {
  size_t heapBytes = 0;
  int32_t recordSize = 0;
  int64_t checksum = 0;
  double appendSeconds = 0;
  double readSeconds = 0;
  // The texts are made before the clock runs: the store is measured, not
  // the formatting.
  std::vector<std::array<char, 9>> codes(kRecords);
  std::vector<std::array<char, 17>> names(kRecords);
  std::vector<std::array<char, 13>> notes(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(codes[i].data(), 9, "C%06d", i % 1000000);
    std::snprintf(names[i].data(), 17, "name-%d", i);
    std::snprintf(notes[i].data(), 13, "n%d", i % 977);
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bench::TBenchRecordSet rs(Columns());
    rs.Open();
    recordSize = rs.RecordSize();
    void* rec = rs.AllocRecBuf();
    for (int i = 0; i < kRecords; ++i) {
      rs.InitRecord(rec);
      const int32_t id = i;
      const int64_t big = static_cast<int64_t>(i) * 1000003;
      const int16_t small = static_cast<int16_t>(i);
      const int16_t flag = static_cast<int16_t>(i & 1);
      const double price = i * 0.25;
      const double rate = 1.0 / (i + 1);
      rs.PutField(rs.Fields()[0], rec, &id, false, true);
      rs.PutField(rs.Fields()[1], rec, &big, false, true);
      rs.PutField(rs.Fields()[2], rec, &small, false, true);
      rs.PutField(rs.Fields()[3], rec, &flag, false, true);
      rs.PutField(rs.Fields()[4], rec, &price, false, true);
      rs.PutField(rs.Fields()[5], rec, &rate, false, true);
      rs.PutField(rs.Fields()[6], rec, codes[i].data(), false, true);
      rs.PutField(rs.Fields()[7], rec, names[i].data(), false, true);
      rs.PutField(rs.Fields()[8], rec, notes[i].data(), false, true);
      if (i % 3 != 0) rs.PutField(rs.Fields()[9], rec, &id, false, true);
      rs.AppendRecord(rec);
    }
    heapBytes = 0;
    for (uint8_t* page = rs.StringHeap()->FRoot; page != nullptr;) {
      heapBytes += TStringHeap::kPageSize;
      uint8_t* prev;
      std::memcpy(&prev, page, sizeof prev);
      page = prev;
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Read every field of every record back.
    rs.SetToBegin();
    uint8_t value[24];
    for (;;) {
      rs.GetNextRecord(rec);
      if (rs.Eof()) break;
      for (int f = 0; f < 10; ++f) {
        bool blank;
        rs.GetField(rs.Fields()[f], rec, value, false, blank);
        checksum += blank ? 1 : value[0];
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    appendSeconds += std::chrono::duration<double>(t1 - t0).count();
    readSeconds += std::chrono::duration<double>(t2 - t1).count();
    rs.FreeRecBuf(rec);
    rs.Close();
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["append_ns/rec"] = appendSeconds * 1e9 / (static_cast<double>(state.iterations()) * kRecords);
  state.counters["read_ns/rec"] = readSeconds * 1e9 / (static_cast<double>(state.iterations()) * kRecords);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                                                   benchmark::Counter::kIsRate);
  state.counters["record_bytes"] = recordSize;
  state.counters["item_bytes"] = recordSize + 44 + 20.0 / 25;
  state.counters["heap_bytes/rec"] = static_cast<double>(heapBytes) / kRecords;
  state.counters["bytes/record"] = recordSize + 44 + 20.0 / 25 + static_cast<double>(heapBytes) / kRecords;
}
BENCHMARK(FillAndRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same record bytes copied into a store and out again with memcpy.
void MemcpyLimit(benchmark::State& state) {
  bench::TBenchRecordSet rs(Columns());
  rs.Open();
  const size_t recordSize = static_cast<size_t>(rs.RecordSize());
  std::vector<uint8_t> src(recordSize, 0x5A);
  std::vector<uint8_t> out(recordSize);
  for (auto _ : state) {
    std::vector<uint8_t> store(recordSize * kRecords);
    for (int i = 0; i < kRecords; ++i) {
      src[0] = static_cast<uint8_t>(i);
      std::memcpy(store.data() + static_cast<size_t>(i) * recordSize, src.data(), recordSize);
    }
    for (int i = 0; i < kRecords; ++i) {
      std::memcpy(out.data(), store.data() + static_cast<size_t>(i) * recordSize, recordSize);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                                                   benchmark::Counter::kIsRate);
  state.counters["bytes/record"] = static_cast<double>(recordSize);
}
BENCHMARK(MemcpyLimit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace jvo

BENCHMARK_MAIN();
