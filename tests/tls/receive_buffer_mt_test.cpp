/*
 * Runs a receive buffer between two threads, one writing and closing, the other waiting and
 * reading. The first test sends two million bytes in random piece sizes and compares each byte
 * read with a value computed from its position; the second checks that Close releases a reader
 * whose demand was not met.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tls/receive_buffer.h"

namespace jvo {
namespace {

TEST(ReceiveBufferThreads, OneWriterOneReaderKeepEveryByteInOrder) {
  TReceiveBuffer buffer(1000);
  constexpr int32_t Total = 2'000'000;
  std::thread writer([&] {
    std::mt19937 rng(5);
    TBytes chunk(5000);
    int32_t pos = 0;
    while (pos < Total) {
      const int32_t n = std::min(Total - pos, std::uniform_int_distribution<int32_t>(1, 5000)(rng));
      for (int32_t i = 0; i < n; ++i) chunk[static_cast<size_t>(i)] = static_cast<uint8_t>((pos + i) * 7);
      buffer.Write(chunk.data(), 0, n);
      pos += n;
    }
    buffer.Close();
  });
  std::mt19937 rng(6);
  TBytes out(4000);
  int32_t pos = 0;
  bool ok = true;
  while (pos < Total) {
    // A false result alone does not end the loop: after Close, bytes may still be left to read.
    // The reader stops early only when the wait fails and nothing is available.
    if (!buffer.WaitForData(1, INFINITE) && buffer.Available() == 0) break;
    const int32_t n = buffer.Read(out.data(), 0, std::uniform_int_distribution<int32_t>(1, 4000)(rng));
    for (int32_t i = 0; i < n && ok; ++i) ok = out[static_cast<size_t>(i)] == static_cast<uint8_t>((pos + i) * 7);
    pos += n;
  }
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(pos, Total);
  EXPECT_EQ(buffer.Available(), 0);
}

TEST(ReceiveBufferThreads, CloseEndsAWaitingReader) {
  TReceiveBuffer buffer(64);
  std::atomic<int> result{-1};
  std::thread reader([&] { result = buffer.WaitForData(10, INFINITE) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint8_t b[3] = {};
  buffer.Write(b, 0, 3);  // not enough: the reader goes on waiting
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), -1);
  buffer.Close();
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
}  // namespace jvo
