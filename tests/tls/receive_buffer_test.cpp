/*
 * Checks a receive buffer that stores bytes in a chain of fixed-size blocks, using one thread.
 * Writes append at the end and add blocks, reads take from the front and free the blocks they
 * pass, and offsets for peeking and searching count from the first unread byte. Small block sizes
 * make ordinary writes cross block borders. Refused arguments are told apart by the error code of
 * the exception.
 */
#include "tls/receive_buffer.h"

#include <gtest/gtest.h>

#include <numeric>

#include "pki/sc_error.h"

namespace jvo {
namespace {

TBytes Pattern(size_t n, int salt = 0) {
  TBytes b(n);
  // The pattern repeats after 253 bytes, which divides none of the block sizes used here, so a
  // block taken out of turn gives different bytes.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + salt) % 253);
  return b;
}

int32_t BufferErrorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const EScError& e) {
    return e.ErrorCode();
  }
  return 0;
}

TEST(ReceiveBuffer, BlocksAreAddedWhenFullAndFreedWhenPassed) {
  struct Case {
    int32_t written, readDiscarded;
    int32_t available, blocks;
  };
  // For the second row, 40000 bytes take three blocks of 18432; reading 20000 passes the first and
  // leaves two. In the last row the full block is freed and the empty one after it remains.
  const Case cases[] = {
      {18432, 0, 18432, 2},      // a full block: a second, empty one follows
      {40000, 20000, 20000, 2},  // the first block is freed once passed
      {0, 0, 0, 1},
      {100, 100, 0, 1},
      {18432, 18432, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.written << " " << c.readDiscarded);
    TReceiveBuffer buffer(18432);
    const TBytes data = Pattern(static_cast<size_t>(c.written));
    buffer.Write(data.data(), 0, c.written);
    // A null target discards the bytes: the read position moves on and nothing is copied.
    EXPECT_EQ(buffer.Read(nullptr, 0, c.readDiscarded), c.readDiscarded);
    EXPECT_EQ(buffer.Available(), c.available);
    EXPECT_EQ(buffer.BlockCount(), c.blocks);
    // The read starts at offset 10 but asks for the whole size, 10 bytes more than are available
    // or fit behind the offset. It must stop at the available count.
    TBytes rest(static_cast<size_t>(c.available) + 10);
    EXPECT_EQ(buffer.Read(rest.data(), 10, static_cast<int32_t>(rest.size())), c.available);
    EXPECT_TRUE(std::equal(rest.begin() + 10, rest.end(), data.begin() + c.readDiscarded));
    EXPECT_EQ(buffer.Read(rest.data(), 0, 5), 0);  // empty: returns at once
  }
}

TEST(ReceiveBuffer, InterleavedWritesAndReadsKeepOrder) {
  TReceiveBuffer buffer(64);
  TBytes all = Pattern(5000, 7), out;
  size_t written = 0;
  int step = 0;
  while (out.size() < all.size()) {
    const size_t w = std::min<size_t>(all.size() - written, static_cast<size_t>(step * 37 % 150));
    buffer.Write(all.data(), static_cast<int32_t>(written), static_cast<int32_t>(w));
    written += w;
    TBytes chunk(static_cast<size_t>(step * 53 % 170));
    chunk.resize(static_cast<size_t>(buffer.Read(chunk.data(), 0, static_cast<int32_t>(chunk.size()))));
    out.insert(out.end(), chunk.begin(), chunk.end());
    ++step;
  }
  EXPECT_EQ(out, all);
}

TEST(ReceiveBuffer, PeekAndIndexOfCountAcrossBlocks) {
  TReceiveBuffer buffer(16);
  TBytes data(40, 0);
  data[20] = 9;  // in the second block
  buffer.Write(data.data(), 0, 40);
  buffer.Read(nullptr, 0, 3);
  EXPECT_EQ(buffer.Available(), 37);
  // Three bytes were discarded, so the 9 written at index 20 is now at offset 17. A search from 18
  // starts past it, and offset 37 is the first one beyond the unread bytes.
  EXPECT_EQ(buffer.PeekByte(17), 9);
  EXPECT_EQ(buffer.IndexOf(9, 0), 17);
  EXPECT_EQ(buffer.IndexOf(9, 18), -1);
  EXPECT_EQ(BufferErrorCode([&] { buffer.PeekByte(37); }), 49);
  EXPECT_EQ(BufferErrorCode([&] { buffer.PeekByte(-1); }), 49);
  // Arguments that cannot be right are refused.
  EXPECT_EQ(BufferErrorCode([&] { buffer.Write(data.data(), -1, 1); }), 2);
  EXPECT_EQ(BufferErrorCode([&] { buffer.Read(nullptr, 0, -1); }), 2);
  EXPECT_EQ(BufferErrorCode([&] { buffer.Write(nullptr, 0, 1); }), 2);
  EXPECT_EQ(BufferErrorCode([] { TReceiveBuffer b(0); }), 2);
  buffer.Clear();
  EXPECT_EQ(buffer.Available(), 0);
  EXPECT_EQ(buffer.BlockCount(), 1);
}

TEST(ReceiveBuffer, WaitForDataTable) {
  struct Case {
    int32_t have, want;
    bool closed;
    uint32_t timeout;
    bool result;
  };
  // Enough data gives true even on a closed buffer; too little gives false, at once when closed
  // and after the time limit when open.
  const Case cases[] = {
      {10, 10, false, 0, true},  {10, 5, true, 0, true},    {0, 1, true, 600000, false},
      {3, 4, false, 0, false},   {3, 4, false, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.have << "/" << c.want << " closed " << c.closed << " t " << c.timeout);
    TReceiveBuffer buffer(8);
    const TBytes data = Pattern(static_cast<size_t>(c.have));
    buffer.Write(data.data(), 0, c.have);
    if (c.closed) buffer.Close();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(buffer.WaitForData(c.want, c.timeout), c.result);
    const auto spent = std::chrono::steady_clock::now() - start;
    if (c.closed) {
      EXPECT_LT(spent, std::chrono::seconds(30));  // closed: at once, not after the ten minutes
    }
    if (!c.result && !c.closed) {
      EXPECT_GE(spent, std::chrono::milliseconds(c.timeout));
    }
  }
}

TEST(ReceiveBuffer, OnDataRunsAfterEachAppend) {
  TReceiveBuffer buffer(8);
  int calls = 0;
  TObject* sender = nullptr;
  auto onData = [&](TObject* s) {
    ++calls;
    sender = s;
  };
  buffer.SetOnData(TNotifyEvent::FromCallable(&onData));
  uint8_t b[20] = {};
  // 20 bytes spread over three blocks of 8 still give one call, and the empty write after it gives
  // none.
  buffer.Write(b, 0, 20);
  buffer.Write(b, 0, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sender, &buffer);
}

}  // namespace
}  // namespace jvo
