// Reassembly of one handshake message that arrives in 1-byte records, from
// 16 KiB to the largest message taken (256 KiB): the time per message byte
// must stay flat (each record appends to what is pending; nothing pending is
// copied or wiped again until the message is whole). The message is then
// refused (a Certificate before any hello), which is not what is measured.
#include <benchmark/benchmark.h>

#include <cstring>

#include "tls/handshake_layer.h"
#include "tls/record_layer.h"
// The TLS tests' offer; this target has no tests/ on its include path.
#include "../../tests/tls/tls_fixture_offer.h"

namespace jvo {
namespace {

TBytes OneByteRecords(int32_t Size) {
  TBytes message{11, static_cast<uint8_t>(Size >> 16), static_cast<uint8_t>(Size >> 8), static_cast<uint8_t>(Size)};
  message.resize(4 + static_cast<size_t>(Size), 0x5A);
  TBytes records;
  records.reserve(message.size() * 6);
  for (uint8_t b : message) records.insert(records.end(), {22, 3, 3, 0, 1, b});
  return records;
}

void BM_ReassembleOneByteRecords(benchmark::State& state) {
  const int32_t size = static_cast<int32_t>(state.range(0));
  const TBytes records = OneByteRecords(size);
  for (auto _ : state) {
    TTlsHelloExtensions client, server;
    TTlsClientOptions options;
    ApplyClientOffer(test::FixtureOffer(), options, client, server);
    TRecordLayer layer(&options);
    TRecordBuffer buffer;
    buffer.EnsureSpace(static_cast<int32_t>(records.size()));
    std::memcpy(buffer.FData.data(), records.data(), records.size());
    buffer.FWritePos = static_cast<int32_t>(records.size());
    TReceiveBuffer received(18432);
    int32_t missing = 0;
    try {
      layer.ProcessRecords(buffer, received, missing);
    } catch (const EScError&) {
    }
  }
  state.SetComplexityN(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_ReassembleOneByteRecords)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 256 << 10)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace jvo

BENCHMARK_MAIN();
