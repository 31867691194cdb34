// The driver's fetch against the benchmarks' streaming server
// (bench/fetch/tls_blast_server.py, in clear): connect through TMSSQLConnection,
// open a forward-only record set on the query and read every value of every
// row through the record set's field access (a blob field's bytes whole,
// through ReadBlob), timed from sending the query
// to the last row (connect and login outside the timer).
//
// Two ways to run it:
//   fetch_bench PORT [SQL] [PACKET_SIZE] [encrypt]
//                                          one run, printing "rows N seconds S"
//                                          (the peer clients' form; on stderr
//                                          also the process's CPU seconds, all
//                                          threads, over the same span; run_fetch.sh
//                                          runs it beside dblib_fetch -b and
//                                          raw_fetch and prints the ratios).
//                                          "encrypt" asks for encryption with
//                                          TrustServerCertificate (full TLS
//                                          against tls_blast_server.py;
//                                          run_fetch_tls.sh compares it with
//                                          the clear fetch)
//   fetch_bench [benchmark options]        Google Benchmark against the server
//                                          on JVO_FETCH_PORT; BM_FetchBlast/1
//                                          encrypts (tls_blast_server.py only)
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zud/mssql_connection.h"
#include "zud/zud_record_set.h"

namespace jvo {
namespace {

struct TFetchResult {
  int64_t Rows = 0;
  double Seconds = 0;
  double CpuSeconds = 0;  // the process's CPU time (every thread) over the same span
  uint64_t Check = 0;
};

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// FetchAll: one connection, one query, every value read.
TFetchResult FetchAll(int port, const String& sql, int packetSize, bool encrypt) {
  TMSSQLConnection c;
  c.SetServer(u"127.0.0.1");
  c.SetProp(prPort, port);
  c.SetUsername(u"sa");
  c.SetPassword(u"bench");
  c.SetProp(prMSPacketSize, int32_t(packetSize));
  c.FEnableBCD = true;
  if (encrypt) {
    c.SetProp(prMSEncrypt, true);
    c.SetProp(prMSTrustServerCertificate, true);
  }
  c.Connect(String());

  TTDS7RecordSet rs;
  rs.SetConnection(&c);
  rs.SetSQL(sql);
  rs.FUniDirectional = true;
  rs.FFetchAll = false;
  rs.FFetchRows = 1000;

  TFetchResult r;
  uint8_t buf[256];
  std::vector<uint8_t> blob;  // a blob field's value, read whole
  const double cpuStart = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  rs.Open();
  void* rec = rs.AllocRecBuf();
  rs.SetToBegin();
  for (;;) {
    rs.GetNextRecord(rec);
    if (rs.Eof()) break;
    ++r.Rows;
    for (TFieldDesc* f : rs.Fields()) {
      if (f->IsBlob()) {  // the record holds the blob; its bytes are read as a host reads them
        const uint32_t size = rs.GetBlobSize(f, rec);
        if (blob.size() < size) blob.resize(size);
        if (rs.ReadBlob(f, rec, 0, size, blob.data()) != size) throw std::runtime_error("a blob read short");
        r.Check += size + (size > 0 ? blob[0] : 0);
        continue;
      }
      bool blank = false;
      if (f->FSize > int32_t(sizeof buf)) continue;
      rs.GetField(f, rec, buf, false, blank);
      r.Check += blank ? 1 : buf[0];
    }
  }
  const auto end = std::chrono::steady_clock::now();
  r.CpuSeconds = ProcessCpuSeconds() - cpuStart;
  rs.FreeRecBuf(rec);
  rs.Close();
  r.Seconds = std::chrono::duration<double>(end - start).count();
  return r;
}

void BM_FetchBlast(benchmark::State& state) {
  const char* port = std::getenv("JVO_FETCH_PORT");
  if (port == nullptr) {
    state.SkipWithError("JVO_FETCH_PORT is not set (start tls_blast_server.py --encrypt off, or use run_fetch.sh)");
    return;
  }
  int64_t rows = 0;
  for (auto _ : state) {
    const TFetchResult r = FetchAll(std::atoi(port), u"select * from blast", 4096, state.range(0) != 0);
    benchmark::DoNotOptimize(r.Check);
    rows += r.Rows;
    state.SetIterationTime(r.Seconds);
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FetchBlast)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace jvo

int main(int argc, char** argv) {
  if (argc >= 2 && argv[1][0] >= '0' && argv[1][0] <= '9') {
    const int port = std::atoi(argv[1]);
    const std::string sql = argc >= 3 ? argv[2] : "select * from blast";
    const int packet = argc >= 4 ? std::atoi(argv[3]) : 4096;
    const bool encrypt = argc >= 5 && std::strcmp(argv[4], "encrypt") == 0;
    if (argc >= 5 && !encrypt) {
      std::fprintf(stderr, "unknown option %s (expected: encrypt)\n", argv[4]);
      return 2;
    }
    try {
      const jvo::TFetchResult r = jvo::FetchAll(port, jvo::Utf8ToString(sql), packet, encrypt);
      std::printf("rows %lld seconds %.6f\n", static_cast<long long>(r.Rows), r.Seconds);
      std::fprintf(stderr, "check %llu cpu_seconds %.6f\n", static_cast<unsigned long long>(r.Check), r.CpuSeconds);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fetch failed: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
