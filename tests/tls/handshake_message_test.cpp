/*
 * Checks the handshake message, which views a range of shared bytes and builds a four-byte header,
 * and the record buffer, which keeps unread data between a read and a write position in a growing
 * array. Limits are probed on both sides where a one-byte slip would matter. Bad input has to
 * raise one particular error before any byte is touched.
 */
#include "tls/handshake_message.h"

#include <gtest/gtest.h>

#include "pki/sc_error.h"

namespace jvo {
namespace {

// Returns 0 when nothing is thrown, so a missing refusal shows up as a wrong code.
int32_t ErrorCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const EScError& e) {
    EXPECT_EQ(e.Message(), u"Invalid input arguments");
    return e.ErrorCode();
  }
  return 0;
}

TEST(HandshakeMessage, HeaderCarriesTypeAndThreeByteLength) {
  // 70000 is 0x011170, which fills all three length bytes.
  THandshakeMessage big(HandshakeType::kClientHello, TBytes(70000));
  EXPECT_EQ(big.Header(), (std::array<uint8_t, 4>{1, 0x01, 0x11, 0x70}));
  auto data = std::make_shared<const TBytes>(TBytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  THandshakeMessage part(HandshakeType::kFinished, data, 2, 5);
  EXPECT_EQ(part.Header(), (std::array<uint8_t, 4>{20, 0, 0, 5}));
  EXPECT_EQ(&part.Data(), data.get());  // shared, not copied
  EXPECT_EQ(part.Body()[0], 7);
  struct Case {
    int32_t offset, length;
  };
  // The data has 10 bytes. 8 + 3 ends at 11, offset 11 is outside even for an empty body, and the
  // last row would overflow a 32-bit sum. Offset 10 with length 0, tried below, is allowed.
  const Case bad[] = {{8, 3}, {-1, 2}, {0, -1}, {11, 0}, {0x7FFFFFFF, 1}};
  for (const Case& c : bad) {
    SCOPED_TRACE(testing::Message() << c.offset << "," << c.length);
    EXPECT_EQ(ErrorCode([&] { THandshakeMessage m(HandshakeType::kClientHello, data, c.offset, c.length); }), 2);
  }
  // longer than 3 bytes can say
  EXPECT_EQ(ErrorCode([] { THandshakeMessage m(HandshakeType::kClientHello, TBytes(0x1000000)); }), 2);
  THandshakeMessage empty(HandshakeType::kServerHello, data, 10, 0);
  EXPECT_EQ(empty.Length(), 0);
}

TEST(RecordBuffer, CompactMovesOnlyFromTheThresholdOn) {
  struct Case {
    int32_t readPos, writePos;
    int32_t newRead, newWrite;
  };
  // At 16383 the data stays; at 16384 its 16 bytes move to the front. With nothing unread both
  // positions return to 0, even below the threshold.
  const Case cases[] = {{16383, 16400, 16383, 16400}, {16384, 16400, 0, 16}, {500, 500, 0, 0}, {20000, 20000, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readPos);
    TRecordBuffer rb;
    for (int32_t i = c.readPos; i < c.writePos; ++i) rb.FData[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    rb.SetPositions(c.readPos, c.writePos);
    rb.Compact();
    EXPECT_EQ(rb.FReadPos, c.newRead);
    EXPECT_EQ(rb.FWritePos, c.newWrite);
    for (int32_t i = 0; i < c.writePos - c.readPos; ++i)
      ASSERT_EQ(rb.FData[static_cast<size_t>(rb.FReadPos + i)], static_cast<uint8_t>(c.readPos + i));
  }
  TRecordBuffer rb;
  rb.FReadPos = 10;
  rb.FWritePos = 5;  // inconsistent positions are refused, not acted on
  EXPECT_EQ(ErrorCode([&] { rb.Compact(); }), 2);
  EXPECT_EQ(ErrorCode([&] { rb.SetPositions(0, 36865); }), 2);
}

TEST(RecordBuffer, EnsureSpaceGrowsButNeverShrinks) {
  TRecordBuffer rb;
  rb.FData[0] = 0xAB;
  rb.SetPositions(0, 30000);
  // 30100 fits the existing 36864 bytes, whereas 30000 + 10000 below needs exactly 40000.
  rb.EnsureSpace(100);
  EXPECT_EQ(rb.FData.size(), 36864u);
  rb.EnsureSpace(10000);
  EXPECT_EQ(rb.FData.size(), 40000u);
  EXPECT_EQ(rb.FData[0], 0xAB);
  rb.SetPositions(0, 0);
  rb.EnsureSpace(1);
  EXPECT_EQ(rb.FData.size(), 40000u);
  EXPECT_EQ(ErrorCode([&] { rb.EnsureSpace(-1); }), 2);
  rb.SetPositions(0, 40000);
  EXPECT_EQ(ErrorCode([&] { rb.EnsureSpace(0x7FFFFFFF); }), 2);
}

TEST(RecordBuffer, PseudoHeaderAndRecordHeaderAreBigEndian) {
  TRecordBuffer rb;
  rb.FContentType = ContentType::kApplicationData;
  rb.FVersionMajor = 3;
  rb.FVersionMinor = 3;
  rb.SetPositions(100, 200);
  rb.WritePseudoHeader(0x1234);
  EXPECT_EQ(TBytes(rb.FData.begin() + 100, rb.FData.begin() + 105), (TBytes{23, 3, 3, 0x12, 0x34}));
  EXPECT_EQ(ErrorCode([&] { rb.WritePseudoHeader(0x10000); }), 2);
  // Five header bytes from 36860 would end at 36865, one past the array.
  rb.SetPositions(36860, 36864);
  EXPECT_EQ(ErrorCode([&] { rb.WritePseudoHeader(1); }), 2);  // would run past the array

  TRecordHeader h;
  h.FContentType = ContentType::kHandshake;
  h.FVersionMajor = 3;
  h.FVersionMinor = 1;
  uint8_t out[6] = {};
  // 16384 + 2048 = 18432, or 0x4800, written high byte first.
  h.Write(std::span<uint8_t>(out, 6), 16384 + 2048);
  EXPECT_EQ(TBytes(out, out + 5), (TBytes{22, 3, 1, 0x48, 0x00}));
  EXPECT_EQ(ErrorCode([&] { h.Write(std::span<uint8_t>(out, 4), 1); }), 2);
  EXPECT_EQ(ErrorCode([&] { h.Write(std::span<uint8_t>(out, 6), 65536); }), 2);
}

}  // namespace
}  // namespace jvo
