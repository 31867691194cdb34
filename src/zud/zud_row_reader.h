// The row reader of TTDSCommandContext: the body of a ROW or NBCROW token
// handed to a row sink value by value (ReadRowTokenTo), for the virtual
// TTDSRowSink and, with the sink's own type, for a sink whose PutValue the
// compiler can call directly and inline (the record set's sink: the hot
// path of a fetch).
//
// Each column's values are framed as PrepareRowReading decided
// (FastFraming): a value with a byte, 16-bit or fixed length that lies whole
// in the reader's chunk is framed in place, without a call; any other value
// (split between chunks, a length the checks refuse, a long value, a type
// framed by ReadColumnValue) goes through the reader with the same checks and
// errors. Include it only where a row is read.
#pragma once

#include <cstdint>

#include "zud/zud_command_context.h"

namespace jvo {
namespace rowread {

// How the row reader frames a column's values: through ReadColumnValue, or
// by TakeFramedValue with a byte, a 16-bit or the fixed length.
// kLongPLP: read by ReadColumnValue, or in pieces into a sink's target.
enum : uint8_t { kFramedByValueReader = 0, kFramedByte = 1, kFramedWord = 2, kFramedFixed = 3, kLongPLP = 4 };

[[noreturn]] [[gnu::noinline, gnu::cold]] void RaiseLengthExceeds(int64_t Length, int64_t Size);

// FramedNull: whether Length, read as the length of Framing, marks NULL.
inline bool FramedNull(uint8_t Framing, uint32_t Length) {
  return Framing == kFramedByte ? Length == 0 || Length == 255 : Framing == kFramedWord && Length == TDS_CHARBIN_NULL;
}

// TakeFramedValue: the framing of ReadColumnValue (zud_values.h) for values
// with a byte, 16-bit or fixed length, read straight from the packet reader.
// Same NULL marks, same checks, same errors. True for NULL; otherwise Data
// and Size give the value's bytes, in the reader's buffer when they lie in
// one piece there (valid until the next read), else read into Scratch.
inline bool TakeFramedValue(TTDSPacketReader& r, uint8_t Framing, int32_t FieldSize, TBytes& Scratch,
                            const uint8_t*& Data, size_t& Size) {
  const uint8_t* p;
  uint32_t length;
  if (Framing == kFramedByte) {
    length = (p = r.TryTake(1)) != nullptr ? p[0] : r.ReadByte();
    if (FramedNull(Framing, length)) return true;
  } else if (Framing == kFramedWord) {
    length = (p = r.TryTake(2)) != nullptr ? uint32_t(p[0] | (p[1] << 8)) : r.ReadWord();
    if (FramedNull(Framing, length)) return true;
  } else {
    length = uint32_t(FieldSize);
  }
  if (int64_t(length) > FieldSize) RaiseLengthExceeds(length, FieldSize);
  if ((p = r.TryTake(int32_t(length))) == nullptr) {
    Scratch.resize(length);
    r.ReadBytes(Scratch.data(), length);
    p = Scratch.data();
  }
  Data = p;
  Size = length;
  return false;
}

// FramedInChunk: the bytes a value of Framing takes (its length included)
// when they lie whole in the Left bytes at P and its length passes
// TakeFramedValue's check; -1 otherwise (the value reader's way then).
inline int32_t FramedInChunk(const uint8_t* P, int32_t Left, uint8_t Framing, int32_t FieldSize) {
  int32_t head = 0;
  uint32_t length;
  if (Framing == kFramedByte) {
    if (Left < 1) return -1;
    head = 1;
    length = FramedNull(Framing, P[0]) ? 0 : P[0];
  } else if (Framing == kFramedWord) {
    if (Left < 2) return -1;
    head = 2;
    length = uint32_t(P[0] | (P[1] << 8));
    if (FramedNull(Framing, length)) length = 0;
  } else {
    length = uint32_t(FieldSize);
  }
  if (int64_t(length) > FieldSize || int64_t(head) + length > Left) return -1;
  return head + int32_t(length);
}

// SkipFramedValue: TakeFramedValue's framing and checks for a value passed
// over: its bytes are stepped over, not copied.
inline void SkipFramedValue(TTDSPacketReader& r, uint8_t Framing, int32_t FieldSize) {
  const uint8_t* p;
  uint32_t length;
  if (Framing == kFramedByte) {
    length = (p = r.TryTake(1)) != nullptr ? p[0] : r.ReadByte();
    if (FramedNull(Framing, length)) return;
  } else if (Framing == kFramedWord) {
    length = (p = r.TryTake(2)) != nullptr ? uint32_t(p[0] | (p[1] << 8)) : r.ReadWord();
    if (FramedNull(Framing, length)) return;
  } else {
    length = uint32_t(FieldSize);
  }
  if (int64_t(length) > FieldSize) RaiseLengthExceeds(length, FieldSize);
  if (r.TryTake(int32_t(length)) == nullptr) r.Skip(length);
}

}  // namespace rowread

template <class TSink>
bool TTDSCommandContext::FetchHeldRowTo(TSink& Sink) {
  const bool delivered = RowAvailable();
  if (delivered) {
    SetPosition(TTDSResponseState::Idle);
    FTokenWhole = false;
    try {
      ReadRowTokenTo(Sink);
    } catch (...) {
      NoteReadFailure();
      throw;
    }
    // The next row's id already in the chunk, no attention out: the token
    // loop's whole pass (messages cleared, the id read, ApplyRow, a stop
    // at the row with nothing collected) in line.
    int32_t left = 0;
    const uint8_t* at = FReader->Available(left);
    if (left > 0 && (at[0] == TDS_TOKEN_ROW || at[0] == TDS_TOKEN_NBCROW) && !AttentionSent()) {
      ClearMessages();
      MarkBoundary(FReader->GetPosition());
      CurrentToken = at[0];
      FReader->Advance(1);
      ApplyRow();
    } else {
      ProcessResponse();
    }
  }
  return delivered;
}

template <class TSink>
void TTDSCommandContext::ReadRowTokenTo(TSink& Sink) {
  using namespace rowread;
  const size_t n = Columns.size();
  // Values holds what does not come in one piece: long values and the
  // scratch of values that span two chunks of the reader.
  if (Values.size() != n) Values.resize(n);
  if (FastFraming.size() != n || FFramingFor != Columns.data()) PrepareRowReading();
  uint8_t bitmap[(0xFFFF + 7) / 8];
  const bool nbc = CurrentToken == TDS_TOKEN_NBCROW;
  TTDSPacketReader& r = *FReader;
  if (nbc) r.ReadBytes(bitmap, int64_t((n + 7) / 8));
  const uint8_t* framings = FastFraming.data();
  const TTDSFieldInfo* columns = Columns.data();
  // The bytes of the chunk at the cursor, followed here and handed on to
  // the reader as they are taken: a value that lies in them whole is framed
  // without a call; any other goes through the reader.
  int32_t left = 0;
  const uint8_t* at = r.Available(left);
  for (size_t i = 0; i < n; ++i) {
    // One call of the sink for every way a value comes, so that a sink
    // whose PutValue is inlined is inlined once.
    bool isNull = true;
    const uint8_t* value = nullptr;
    size_t size = 0;
    const TTDSFieldInfo& f = columns[i];
    const uint8_t framing = framings[i];
    // framed: the value is taken here (a NULL of the bitmap is too). The
    // same marks and checks as TakeFramedValue; a length it would refuse,
    // or a value not whole in the chunk, is left to it.
    bool framed = nbc && (bitmap[i >> 3] >> (i & 7)) & 1;
    if (!framed) {
      int32_t head = 0;
      int32_t length = -1;  // -1: NULL
      switch (framing) {
        case kFramedFixed:
          length = f.Size;
          framed = length <= left;
          break;
        case kFramedByte:
          if (left >= 1) {
            head = 1;
            if (!FramedNull(kFramedByte, at[0])) length = at[0];
            framed = length <= f.Size && length <= left - 1;
          }
          break;
        case kFramedWord:
          if (left >= 2) {
            head = 2;
            const int32_t word = at[0] | at[1] << 8;
            if (!FramedNull(kFramedWord, uint32_t(word))) length = word;
            framed = length <= f.Size && length <= left - 2;
          }
          break;
        default:
          break;
      }
      if (framed) {
        const int32_t taken = head + (length < 0 ? 0 : length);
        if (length >= 0) {
          isNull = false;
          value = at + head;
          size = size_t(length);
        }
        at += taken;
        left -= taken;
        r.Advance(taken);
      }
    }
    if (!framed) {
      NoteCutColumn(i, nbc ? bitmap : nullptr);
      TTDSColumnValue& v = Values[i];
      if (framing == kLongPLP) {
        if (TTDSPieceTarget* target = Sink.PieceTarget(i)) {
          ReadPLPPieces(*FSource, f, *target);
          at = r.Available(left);
          continue;
        }
      }
      if (framing != kFramedByValueReader && framing != kLongPLP) {
        isNull = TakeFramedValue(r, framing, f.Size, v.Data, value, size);
      } else {
        ReadColumnValue(f, v, false);
        isNull = v.IsNull;
        if (!isNull) {
          value = v.Data.data();
          size = v.Data.size();
        }
      }
      if (isNull) {
        value = nullptr;
        size = 0;
      }
      at = r.Available(left);
    }
    Sink.PutValue(i, isNull, value, size);
  }
}

}  // namespace jvo
