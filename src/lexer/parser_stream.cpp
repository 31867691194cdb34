// The stream source of TParser: reading, decoding, holding and releasing
// blocks.
//
// Positions stay relative to Offset (characters dropped from the front). The
// current block holds positions FBlockOffset .. FBlockOffset + FBlockSize - 1;
// the stored blocks hold the positions before it, oldest first, back to the
// start of the previous scan step, so Back and the text of the lexeme being
// built always find their characters.
#include <algorithm>

#include "foundation/encoding.h"
#include "foundation/stream.h"
#include "foundation/utf8_buffers.h"
#include "lexer/parser.h"

namespace jvo {

namespace {
constexpr const char16_t* cUnit = u"Common\\Source\\CRParser";
}

TParser::TParser(TStream* Stream, int64_t ASize, const Encoding* AEncoding) {
  JVO_ASSERT(Stream != nullptr, cUnit);
  FStoredBlocks = std::make_unique<TIntValueStringList>();
  FStream = Stream;
  FEncoding = AEncoding != nullptr ? AEncoding : Encoding::Default();
  const int64_t position = Stream->GetPosition();
  // Any negative size means "up to the end".
  if (ASize < 0) ASize = std::max<int64_t>(0, Stream->GetSize() - position);
  FStartStreamPosition = position;
  FStreamSize = ASize;
  FRemainingBytes = ASize;
  StreamLength = FEncoding == Encoding::Unicode() ? ASize / 2 : ASize;
  FTmpBuffer.resize(cBlockBytes);
  TextLength = static_cast<int32_t>(std::min<int64_t>(StreamLength, cMaxTextLength));
  InitParser();
}

void TParser::SetStreamLength(int64_t Value) {
  StreamLength = Value;
  TextLength = static_cast<int32_t>(std::clamp<int64_t>(StreamLength - Offset, 0, cMaxTextLength));
}

int64_t TParser::ReadFully(void* Buffer, int64_t Count) {
  // A stream may hand out fewer bytes than asked (a pipe); the block is
  // filled all the same, so a short block means the end of the data.
  int64_t total = 0;
  while (total < Count) {
    const int64_t n = FStream->Read(static_cast<uint8_t*>(Buffer) + total, Count - total);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

void TParser::ReadNextBlock() {
  if (FBlockSize > 0) {
    FBlockOffset += FBlockSize;
    FStoredBlocks->Add(FCurrentBlock, FBlockSize);
  }
  // Reads stop at the declared size, so bytes after it are neither read nor
  // counted.
  const int64_t request = std::min<int64_t>(FRemainingBytes, cBlockBytes);
  if (FEncoding == Encoding::Unicode()) {
    FCurrentBlock.resize(cBlockBytes / 2);
    // An odd last byte (only at the end of the data) is dropped.
    const int64_t n = ReadFully(FCurrentBlock.data(), request);
    FRemainingBytes -= n;
    FBlockSize = static_cast<int32_t>(n / 2);
    FCurrentBlock.resize(static_cast<size_t>(FBlockSize));
  } else {
    int64_t n = ReadFully(FTmpBuffer.data(), request);
    FRemainingBytes -= n;
    if (FEncoding == Encoding::UTF8()) {
      // A sequence cut by the block end is read again with the next block;
      // when it is all that is left (the end of the data), it is decoded as
      // it stands.
      const int broken =
          DetectUtf8LastBrokenChar(reinterpret_cast<const char*>(FTmpBuffer.data()), static_cast<int>(n));
      if (broken > 0 && broken < n) {
        n -= broken;
        FStream->Seek(-broken, TSeekOrigin::soCurrent);
        FRemainingBytes += broken;
      }
    }
    FCurrentBlock = n > 0 ? FEncoding->GetString(FTmpBuffer, 0, static_cast<int>(n)) : String();
    FBlockSize = static_cast<int32_t>(FCurrentBlock.size());
    // Stream and text lengths started as byte counts.
    if (n != FBlockSize) SetStreamLength(StreamLength - (n - FBlockSize));
  }
  if (FBlockSize == 0) {
    // The stream ended before its declared size: the text ends here.
    SetStreamLength(Offset + FBlockOffset - 1);
  }
}

char16_t TParser::GetStreamChar(int32_t APos) {
  while (APos >= FBlockOffset + FBlockSize) {
    ReadNextBlock();
    if (FBlockSize == 0 || APos > TextLength) return 0;
  }
  if (APos < FBlockOffset) return GetStoredChar(APos);
  return FCurrentBlock[static_cast<size_t>(APos - FBlockOffset)];
}

char16_t TParser::GetStoredChar(int32_t APos) const {
  int64_t sum = 0;
  if (APos >= 1) {
    for (int i = 0; i < FStoredBlocks->Count(); ++i) {
      const int32_t length = FStoredBlocks->GetValue(i);
      if (sum + length >= APos) return FStoredBlocks->GetKey(i)[static_cast<size_t>(APos - sum - 1)];
      sum += length;
    }
  }
  RaiseAssertion(u"Assertion failure", cUnit, __LINE__);
}

void TParser::ReleaseStoredBlocks() {
  int64_t sum = 0;
  while (FStoredBlocks->Count() > 0) {
    sum += FStoredBlocks->GetValue(0);
    if (sum >= OldPos) {
      sum -= FStoredBlocks->GetValue(0);
      break;
    }
    FStoredBlocks->Delete(0);
  }
  if (sum > 0) {
    const int32_t shift = static_cast<int32_t>(sum);
    FPrevBegLine -= shift;
    FCurrBegLine -= shift;
    OldPos -= shift;
    Pos -= shift;
    FBlockOffset -= shift;
    Offset += sum;
    TextLength = static_cast<int32_t>(std::clamp<int64_t>(StreamLength - Offset, 0, cMaxTextLength));
  }
}

}  // namespace jvo
