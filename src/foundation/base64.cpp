/*
 * Converts bytes to Base64 text and back, for arrays and for streams. The public overloads
 * validate their arguments, size the buffers and leave the conversion to InternalEncode and
 * InternalDecode, which check ranges only through JVO_DEBUG_CHECK. The stream forms call the same
 * two workers chunk by chunk. Encoding needs nothing kept between chunks, while decoding moves the
 * characters of an unfinished group to the front of the next chunk.
 */
#include "foundation/base64.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/debug_check.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr uint8_t kPad = '=';
constexpr const char16_t* kUnit = u"Common\\Source\\CRBase64";
// Chunk sizes of the stream paths. 65535 is a multiple of 3, so only the last
// encoded chunk can carry padding.
constexpr int kStreamChunk = 65535;

// Inverts the first 64 entries of kAlphabet at compile time; other codes stay -1. The '=' at index
// 64 is left out, so the decoder sees it as a non-alphabet byte and tests for it separately.
constexpr std::array<int32_t, 128> MakeDecodeTable() {
  std::array<int32_t, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<int32_t, 128> kDecodeTable = MakeDecodeTable();

[[noreturn]] void RaiseInvalidArguments() { throw Exception(u"Invalid input arguments"); }

// InRange: offset and count describe a range inside an array of size bytes.
bool InRange(int offset, int count, size_t size) {
  // The sign tests come first because -1 cast to uint64_t and added to 1 would wrap to 0 and pass.
  // The 64-bit sum keeps two large ints from overflowing.
  return offset >= 0 && count >= 0 && static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) <= size;
}

// A started group of three bytes takes four characters: 6 bytes give 8, 7 give 12, and 0 gives 0.
int EncodedLength(int count) { return 4 * (count / 3) + (count % 3 ? 4 : 0); }

}  // namespace

void TBase64::InternalEncode(const TBytes& Data, int Offset, int Count, TBytes& OutBuf, int OutOffset,
                             int& OutCount) {
  OutCount = EncodedLength(Count);
  JVO_DEBUG_CHECK(InRange(Offset, Count, Data.size()), kUnit);
  JVO_DEBUG_CHECK(InRange(OutOffset, OutCount, OutBuf.size()), kUnit);
  const uint8_t* in = Data.data() + Offset;
  uint8_t* out = OutBuf.data() + OutOffset;
  int i = 0;
  // Regroups 24 bits as four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, which is "TWFu".
  for (; i + 3 <= Count; i += 3) {
    const uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *out++ = kAlphabet[b2 & 63];
  }
  const int rest = Count - i;
  // The missing low bits are filled with zeros: 4D alone gives indexes 19 and 16, so "TQ==", and
  // 4D 61 gives "TWE=".
  if (rest == 1) {
    const uint8_t b0 = in[i];
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[(b0 & 3) << 4];
    *out++ = kPad;
    *out++ = kPad;
  } else if (rest == 2) {
    const uint8_t b0 = in[i], b1 = in[i + 1];
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = kAlphabet[(b1 & 15) << 2];
    *out++ = kPad;
  }
}

TBytes TBase64::Encode(const TBytes& Data) { return Encode(Data, 0, static_cast<int>(Data.size())); }

TBytes TBase64::Encode(const TBytes& Data, int Offset, int Count) {
  // Count above 3/4 of INT_MAX would overflow the 32-bit text length.
  if (!InRange(Offset, Count, Data.size()) || Count > 0x5FFFFFFD) RaiseInvalidArguments();
  TBytes out(static_cast<size_t>(EncodedLength(Count)));
  int outCount = 0;
  InternalEncode(Data, Offset, Count, out, 0, outCount);
  return out;
}

void TBase64::Encode(TStream* InStream, TStream* OutStream) {
  if (InStream == nullptr || OutStream == nullptr || InStream == OutStream) RaiseInvalidArguments();
  TBytes inBuf(kStreamChunk);
  // 65535 / 3 * 4 = 87380, the text of one full chunk.
  TBytes outBuf(87380);
  int64_t left = InStream->GetSize() - InStream->GetPosition();
  while (left > 0) {
    const int chunk = static_cast<int>(std::min<int64_t>(left, kStreamChunk));
    InStream->ReadBuffer(inBuf.data(), chunk);
    int outCount = 0;
    InternalEncode(inBuf, 0, chunk, outBuf, 0, outCount);
    OutStream->WriteBuffer(outBuf.data(), outCount);
    left -= chunk;
  }
}

void TBase64::InternalDecode(const TBytes& InBuf, int InOffset, int InCount, TBytes& OutBuf, int OutOffset,
                             int& OutCount, int& UnReadCount, bool& IsFinised) {
  JVO_DEBUG_CHECK(InRange(InOffset, InCount, InBuf.size()), kUnit);
  // Splitting the division gives floor(3 * InCount / 4) without the overflow that 3 * InCount
  // could cause. For 7 characters it is 3 + 9 / 4 = 5 bytes.
  JVO_DEBUG_CHECK(InRange(OutOffset, InCount / 4 * 3 + (InCount % 4) * 3 / 4, OutBuf.size()), kUnit);
  OutCount = 0;
  const uint8_t* in = InBuf.data();
  uint8_t* out = OutBuf.data();
  int pos = OutOffset;
  int groupEnd = InOffset;  // end of the last complete four-character group
  uint32_t acc = 0;
  int bits = 0;
  const int end = InOffset + InCount;
  for (int i = InOffset; i < end; ++i) {
    const uint8_t c = in[i];
    // Must precede the look-up, since kDecodeTable has only 128 entries.
    if (c >= 128) continue;
    const int32_t v = kDecodeTable[c];
    if (v < 0) {
      if (c == kPad) {
        IsFinised = true;
        break;
      }
      continue;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // acc holds the bits not yet written, and bits counts them. For "TWFu" the count goes 6, 12 to
    // 4, 10 to 2, 8 to 0, writing a byte at each drop. Reaching 0 marks a complete group, wherever
    // skipped bytes lie between its characters.
    if (bits >= 8) {
      bits -= 8;
      out[pos++] = static_cast<uint8_t>(acc >> bits);
    }
    if (bits == 0) {
      OutCount = pos - OutOffset;
      groupEnd = i + 1;
    }
    acc &= (1u << bits) - 1;
  }
  // Bytes of a partial group are already in OutBuf, but count only when no more input will follow.
  // Otherwise the caller feeds those characters again, and counting them here would output them
  // twice.
  if (IsFinised) OutCount = pos - OutOffset;
  UnReadCount = end - groupEnd;
}

TBytes TBase64::Decode(const TBytes& Data) { return Decode(Data, 0, static_cast<int>(Data.size())); }

TBytes TBase64::Decode(const TBytes& Data, int Offset, int Count) {
  if (!InRange(Offset, Count, Data.size())) RaiseInvalidArguments();
  // Every alphabet character adds 6 bits, so Count characters never give
  // more than floor(3 * Count / 4) bytes.
  TBytes out(static_cast<size_t>(Count / 4 * 3 + (Count % 4) * 3 / 4));
  int outCount = 0, unRead = 0;
  // Passed in as true so that an unpadded tail counts: "TWE" yields two bytes, just as "TWE="
  // does.
  bool finished = true;
  InternalDecode(Data, Offset, Count, out, 0, outCount, unRead, finished);
  // The buffer was sized as if each input byte were an alphabet character; skipped bytes and
  // padding leave it too long.
  out.resize(static_cast<size_t>(outCount));
  return out;
}

void TBase64::Decode(TStream* InStream, TStream* OutStream) {
  if (InStream == nullptr || OutStream == nullptr || InStream == OutStream) RaiseInvalidArguments();
  // The alphabet characters of an unfinished group (at most three) are
  // carried in front of the next chunk instead of being read again, so every
  // round consumes its whole chunk: a chunk without one complete group (a
  // long run of skipped bytes) cannot stall the loop.
  constexpr int kCarryMax = 3;
  TBytes inBuf(kCarryMax + kStreamChunk);
  TBytes outBuf(inBuf.size());
  int carry = 0;
  bool finished = false;
  while (!finished) {
    int chunk = kStreamChunk;
    const int64_t left = InStream->GetSize() - InStream->GetPosition();
    // When exactly 65535 bytes are left, this round is not yet the last. The next one has chunk 0
    // and still runs if characters are carried, so their bytes get written.
    if (left < kStreamChunk) {
      chunk = left > 0 ? static_cast<int>(left) : 0;
      finished = true;
    }
    if (chunk == 0 && carry == 0) break;
    InStream->ReadBuffer(inBuf.data() + carry, chunk);
    const int inCount = carry + chunk;
    int outCount = 0, unRead = 0;
    InternalDecode(inBuf, 0, inCount, outBuf, 0, outCount, unRead, finished);
    OutStream->WriteBuffer(outBuf.data(), outCount);
    if (finished) break;
    carry = 0;
    // Compacts in place: carry starts at 0 and never passes i, so no unread byte is overwritten.
    // Skipped bytes are dropped, and a fourth alphabet character would have completed the group,
    // which limits carry to three.
    for (int i = inCount - unRead; i < inCount; ++i) {
      const uint8_t c = inBuf[i];
      if (c < 128 && kDecodeTable[c] >= 0) inBuf[carry++] = c;
    }
    JVO_ASSERT(carry <= kCarryMax, kUnit);
  }
  // Cuts off older content of OutStream beyond the decoded bytes.
  OutStream->SetSize(OutStream->GetPosition());
}

}  // namespace jvo
