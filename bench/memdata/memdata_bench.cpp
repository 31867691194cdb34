// Record store throughput: append 1,000,000 records of 10 mixed columns
// (integers, doubles, short strings, a heap string, a nullable column) and
// read every field back. Two references hold the same records: a plain
// memcpy of as many bytes per record as the store keeps (record, item
// header, block share and string-heap share) into memory that is already
// faulted in, the physical limit of moving those bytes; and SQLite's
// in-memory table, a real store of the same rows. After the run a table
// prints the ratios (records per CPU second). FillAndReadWarm is the same
// work in the rounds after the first (CPU time), when the pool already
// holds the pages of the last round, as in a process that has held a
// result set before.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "memdata/mem_data.h"
#include "support/mem_record_set.h"

namespace jvo {
namespace {

constexpr int kRecords = 1000000;

// The ten columns: integers of three sizes, a flag, two doubles, two short
// strings, a heap string and a nullable integer.
std::vector<test::TColumnDef> Columns() {
  return {{u"ID", dtInt32},     {u"BIG", dtInt64},          {u"SMALL", dtInt16},     {u"FLAG", dtBoolean},
          {u"PRICE", dtFloat},  {u"RATE", dtFloat},         {u"CODE", dtString, 8},  {u"NAME", dtString, 16},
          {u"NOTE", dtExtString, 12}, {u"OPT", dtInt32}};
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void FillAndRead(benchmark::State& state) {
  size_t heapBytes = 0;
  int32_t recordSize = 0;
  int64_t checksum = 0;
  double appendSeconds = 0;
  double readSeconds = 0;
  // The rounds after the first find the pool holding the blocks and pages
  // of the last one; the first faults every page in fresh.
  double warmSeconds = 0;
  int round = 0;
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
    const double cpu0 = ThreadCpuSeconds();
    test::TMemRecordSet rs(Columns());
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
    if (++round > 1) warmSeconds += ThreadCpuSeconds() - cpu0;
    rs.FreeRecBuf(rec);
    rs.Close();
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["append_ns/rec"] = appendSeconds * 1e9 / (static_cast<double>(state.iterations()) * kRecords);
  state.counters["read_ns/rec"] = readSeconds * 1e9 / (static_cast<double>(state.iterations()) * kRecords);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                                                   benchmark::Counter::kIsRate);
  if (warmSeconds > 0) state.counters["warm_records/s"] = (round - 1) * kRecords / warmSeconds;
  state.counters["record_bytes"] = recordSize;
  state.counters["item_bytes"] = recordSize + 44 + 20.0 / 25;
  state.counters["heap_bytes/rec"] = static_cast<double>(heapBytes) / kRecords;
  state.counters["bytes/record"] = recordSize + 44 + 20.0 / 25 + static_cast<double>(heapBytes) / kRecords;
}
BENCHMARK(FillAndRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// StoreBytesPerRecord: what the store keeps per record of the benchmark's
// rows (measured once on a filled store): the record, its item header, its
// share of the block header, and its share of the string-heap pages.
size_t StoreBytesPerRecord() {
  static const size_t bytes = [] {
    test::TMemRecordSet rs(Columns());
    rs.Open();
    void* rec = rs.AllocRecBuf();
    char note[13];
    for (int i = 0; i < kRecords; ++i) {
      rs.InitRecord(rec);
      std::snprintf(note, sizeof note, "n%d", i % 977);
      rs.PutField(rs.Fields()[8], rec, note, false, true);
      rs.AppendRecord(rec);
    }
    size_t heapBytes = 0;
    for (uint8_t* page = rs.StringHeap()->FRoot; page != nullptr;) {
      heapBytes += TStringHeap::kPageSize;
      uint8_t* prev;
      std::memcpy(&prev, page, sizeof prev);
      page = prev;
    }
    const double perRecord = rs.RecordSize() + 44 + 20.0 / 25 + static_cast<double>(heapBytes) / kRecords;
    rs.FreeRecBuf(rec);
    rs.Close();
    return static_cast<size_t>(perRecord + 0.5);
  }();
  return bytes;
}

// The same number of bytes per record as the store holds, copied in and out
// again with memcpy. The target memory is allocated and faulted in before
// the clock runs: page faults are not part of moving the bytes.
void MemcpyLimit(benchmark::State& state) {
  const size_t perRecord = StoreBytesPerRecord();
  std::vector<uint8_t> src(perRecord, 0x5A);
  std::vector<uint8_t> out(perRecord);
  std::vector<uint8_t> store(perRecord * kRecords);
  std::memset(store.data(), 1, store.size());
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      src[0] = static_cast<uint8_t>(i);
      std::memcpy(store.data() + static_cast<size_t>(i) * perRecord, src.data(), perRecord);
    }
    for (int i = 0; i < kRecords; ++i) {
      std::memcpy(out.data(), store.data() + static_cast<size_t>(i) * perRecord, perRecord);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                                                   benchmark::Counter::kIsRate);
  state.counters["bytes/record"] = static_cast<double>(perRecord);
}
BENCHMARK(MemcpyLimit)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows in SQLite's in-memory table: one prepared INSERT per row in
// one transaction, then a SELECT reading every column back.
void SqliteMemory(benchmark::State& state) {
  std::vector<std::array<char, 9>> codes(kRecords);
  std::vector<std::array<char, 17>> names(kRecords);
  std::vector<std::array<char, 13>> notes(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(codes[i].data(), 9, "C%06d", i % 1000000);
    std::snprintf(names[i].data(), 17, "name-%d", i);
    std::snprintf(notes[i].data(), 13, "n%d", i % 977);
  }
  int64_t checksum = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
      state.SkipWithError("sqlite3_open failed");
      break;
    }
    sqlite3_exec(db,
                 "CREATE TABLE t (ID INTEGER, BIG INTEGER, SMALL INTEGER, FLAG INTEGER, PRICE REAL, RATE REAL, "
                 "CODE TEXT, NAME TEXT, NOTE TEXT, OPT INTEGER); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?,?)", -1, &ins, nullptr);
    for (int i = 0; i < kRecords; ++i) {
      sqlite3_bind_int(ins, 1, i);
      sqlite3_bind_int64(ins, 2, static_cast<int64_t>(i) * 1000003);
      sqlite3_bind_int(ins, 3, static_cast<int16_t>(i));
      sqlite3_bind_int(ins, 4, i & 1);
      sqlite3_bind_double(ins, 5, i * 0.25);
      sqlite3_bind_double(ins, 6, 1.0 / (i + 1));
      sqlite3_bind_text(ins, 7, codes[i].data(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 8, names[i].data(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 9, notes[i].data(), -1, SQLITE_STATIC);
      if (i % 3 != 0) sqlite3_bind_int(ins, 10, i);
      else sqlite3_bind_null(ins, 10);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM t", -1, &sel, nullptr);
    while (sqlite3_step(sel) == SQLITE_ROW) {
      for (int f = 0; f < 10; ++f) {
        switch (sqlite3_column_type(sel, f)) {
          case SQLITE_INTEGER: checksum += sqlite3_column_int64(sel, f) & 0xFF; break;
          case SQLITE_FLOAT: checksum += static_cast<int64_t>(sqlite3_column_double(sel, f)) & 0xFF; break;
          case SQLITE_TEXT: checksum += sqlite3_column_text(sel, f)[0]; break;
          default: ++checksum;
        }
      }
    }
    sqlite3_finalize(sel);
    sqlite3_close(db);
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(SqliteMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Console output as usual, and the records/s of every run kept for the
// ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> Rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("records/s");
      if (it != r.counters.end()) Rates[r.run_name.function_name] = it->second.value;
      it = r.counters.find("warm_records/s");
      if (it != r.counters.end()) Rates[r.run_name.function_name + "Warm"] = it->second.value;
    }
  }
};

}  // namespace
}  // namespace jvo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  jvo::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double store = reporter.Rates["FillAndRead"];
  std::printf("\n%-34s %14s %8s\n", "append + read all fields", "records/s", "store/x");
  for (const char* name : {"FillAndRead", "FillAndReadWarm", "MemcpyLimit", "SqliteMemory"}) {
    const double rate = reporter.Rates[name];
    if (rate <= 0) continue;
    std::printf("%-34s %14.0f %8.3f\n", name, rate, store / rate);
  }
  benchmark::Shutdown();
  return 0;
}
