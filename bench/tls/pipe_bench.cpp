// Throughput of the byte pipe: a writer thread copies 64 KiB chunks in
// (GetMemory, copy, Advance, Flush) while the reader thread copies every
// piece out (Read, copy, AdvanceTo). Beside it, a plain memcpy of the same
// bytes in the same chunks: the floor the pipe is measured against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tls/pipe.h"

namespace {

constexpr int32_t Chunk = 64 * 1024;
constexpr int Chunks = 256;  // 16 MiB per iteration

void BM_PipeTwoThreads(benchmark::State& state) {
  const int32_t segment = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> source(Chunk, 0x5A), sink(Chunk);
  for (auto _ : state) {
    jvo::TPipe pipe(jvo::TPipeOptions{segment, -1, -1});
    std::thread writer([&] {
      for (int i = 0; i < Chunks; ++i) {
        const jvo::TMemoryView m = pipe.Writer()->GetMemory(Chunk);
        std::memcpy(m.Ptr(), source.data(), Chunk);
        pipe.Writer()->Advance(Chunk);
        pipe.Writer()->Flush();
      }
      pipe.Writer()->Complete();
    });
    int64_t received = 0;
    for (;;) {
      jvo::TReadResult r = pipe.Reader()->Read();
      if (r.Sequence) {
        jvo::TSequencePosition p = r.Sequence->Start();
        jvo::TMemoryView v;
        while (r.Sequence->TryGet(p, v)) {
          // Pieces are at most one segment; each lands at the sink's start.
          for (int32_t done = 0; done < v.Count;) {
            const int32_t n = std::min(v.Count - done, Chunk);
            std::memcpy(sink.data(), v.Ptr() + done, static_cast<size_t>(n));
            done += n;
          }
          received += v.Count;
        }
        pipe.Reader()->AdvanceTo(r.Sequence->End());
      } else {
        pipe.Reader()->AdvanceTo(jvo::TSequencePosition{});
      }
      if (r.IsCompleted) break;
    }
    writer.join();
    benchmark::DoNotOptimize(sink.data());
    if (received != int64_t{Chunk} * Chunks) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{Chunk} * Chunks);
}
BENCHMARK(BM_PipeTwoThreads)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainMemcpy(benchmark::State& state) {
  // Two copies per chunk, as through the pipe: into a buffer and out again.
  std::vector<uint8_t> source(Chunk, 0x5A), middle(Chunk), sink(Chunk);
  for (auto _ : state) {
    for (int i = 0; i < Chunks; ++i) {
      std::memcpy(middle.data(), source.data(), Chunk);
      benchmark::ClobberMemory();
      std::memcpy(sink.data(), middle.data(), Chunk);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{Chunk} * Chunks);
}
BENCHMARK(BM_PlainMemcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
