// Line-end conversion and the 8-bit/UTF-16 translations of TCRBlobData.
//
// Both walk the piece chain as one byte stream, so a CR LF pair, a UTF-16
// unit, a surrogate pair or a UTF-8 sequence split between two pieces is
// handled as if the value were contiguous.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "memdata/blob_data.h"
#include "memdata/memdata_consts.h"
#include "rtl/exception.h"
#include "rtl/utf8.h"

namespace jvo {

namespace {

// ByteCursor: reads the used bytes of a chain in order, with look-ahead.
class ByteCursor {
 public:
  explicit ByteCursor(PPieceHeader first) : FPiece(first) { Skip(); }
  bool AtEnd() const { return FPiece == nullptr; }
  // Peek: the byte k positions ahead (0 = next), or -1 past the end.
  int Peek(int k) const {
    PPieceHeader p = FPiece;
    int32_t off = FOffset;
    while (p != nullptr) {
      if (off + k < p->Used) return TCRBlobData::PieceData(p)[off + k];
      k -= p->Used - off;
      off = 0;
      p = p->Next;
    }
    return -1;
  }
  void Advance(int n) {
    while (n > 0 && FPiece != nullptr) {
      const int32_t step = std::min<int32_t>(n, FPiece->Used - FOffset);
      FOffset += step;
      n -= step;
      Skip();
    }
  }

 private:
  void Skip() {
    while (FPiece != nullptr && FOffset >= FPiece->Used) {
      FPiece = FPiece->Next;
      FOffset = 0;
    }
  }
  PPieceHeader FPiece;
  int32_t FOffset = 0;
};

// Utf8Step: the bytes of the one step of the library's UTF-8 decoder that
// starts at the cursor (a character, or an ill-formed maximal subpart that
// becomes one U+FFFD) and the UTF-16 units it gives, so that sizes and
// positions agree with what Utf8ToString makes of the whole value.
//
// A step is at most 4 bytes. It ends at the first split m of the next 4
// bytes w for which decoding w[0, m) and w[m, k) apart gives what decoding w
// gives: before the true end the first part can only be one U+FFFD and the
// bytes after it are continuation bytes, each another U+FFFD, so the output
// differs.
void Utf8Step(const ByteCursor& c, int& bytes, int& units) {
  bytes = 1;
  units = 1;
  if (c.Peek(0) < 0x80) return;
  char w[4];
  int k = 0;
  for (int b; k < 4 && (b = c.Peek(k)) >= 0; ++k) w[k] = static_cast<char>(b);
  char16_t whole[8];
  const size_t n = Utf8ToUtf16Raw(w, static_cast<size_t>(k), whole, 8);
  for (int m = 1; m < k; ++m) {
    char16_t split[8];
    const size_t first = Utf8ToUtf16Raw(w, static_cast<size_t>(m), split, 8);
    const size_t rest = Utf8ToUtf16Raw(w + m, static_cast<size_t>(k - m), split + first, 8 - first);
    if (first + rest == n && std::equal(split, split + n, whole)) {
      bytes = m;
      units = static_cast<int>(first);
      return;
    }
  }
  bytes = k;
  units = static_cast<int>(n);
}

// Utf16Step: from a UTF-16 stream, the bytes of one character (2 or 4; 1
// for a trailing odd byte, which has no 8-bit form) and its UTF-8 length
// (an unpaired surrogate is U+FFFD, 3 bytes, as StringToUtf8 makes it).
void Utf16Step(const ByteCursor& c, int& bytes, int& ansi) {
  const int lo = c.Peek(0);
  const int hi = c.Peek(1);
  if (hi < 0) {
    bytes = 1;
    ansi = 0;
    return;
  }
  const uint32_t u = static_cast<uint32_t>(lo | (hi << 8));
  bytes = 2;
  if (u < 0x80) ansi = 1;
  else if (u < 0x800) ansi = 2;
  else if (u >= 0xD800 && u <= 0xDBFF) {
    const int lo2 = c.Peek(2);
    const int hi2 = c.Peek(3);
    const uint32_t u2 = (lo2 < 0 || hi2 < 0) ? 0 : static_cast<uint32_t>(lo2 | (hi2 << 8));
    if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
      bytes = 4;
      ansi = 4;
    } else {
      ansi = 3;
    }
  } else {
    ansi = 3;
  }
}

[[noreturn]] void InvalidPosition() { throw Exception(SInvalidBlobPosition); }

// OutputChain: builds the new chain of a line-end conversion.
class OutputChain {
 public:
  OutputChain(int32_t identity, int32_t pieceSize) : FIdentity(identity), FPieceSize(std::max(pieceSize, 4)) {}
  ~OutputChain() {
    while (FFirst != nullptr) {
      PPieceHeader n = FFirst->Next;
      TCRBlobData::ReleasePieceMemory(FFirst);
      FFirst = n;
    }
  }
  // Reserve: starts a new piece when the current one has no room for need
  // bytes; capacity is the size the new piece asks for.
  void Reserve(int need, uint64_t capacity) {
    if (FLast != nullptr && FLast->Size - FLast->Used >= need) return;
    const int32_t size = static_cast<int32_t>(std::max<uint64_t>(std::min<uint64_t>(capacity, FPieceSize), need));
    PPieceHeader np;
    TCRBlobData::AllocPiece(np, size);
    np->Blob = FIdentity;
    np->Prev = FLast;
    if (FLast != nullptr) FLast->Next = np;
    else FFirst = np;
    FLast = np;
  }
  void Put(const uint8_t* bytes, int n) {
    std::memcpy(TCRBlobData::PieceData(FLast) + FLast->Used, bytes, static_cast<size_t>(n));
    FLast->Used += n;
  }
  PPieceHeader Release() {
    PPieceHeader first = FFirst;
    FFirst = FLast = nullptr;
    return first;
  }

 private:
  int32_t FIdentity;
  int32_t FPieceSize;
  PPieceHeader FFirst = nullptr;
  PPieceHeader FLast = nullptr;
};

}  // namespace

template <class Unit>
void TCRBlobData::ConvertLineEnds(bool add, bool crAtEndAdds) {
  if (FFirstPiece == nullptr) return;
  constexpr int kUnit = sizeof(Unit);
  uint64_t unconsumed = GetDataSize();
  OutputChain out(FIdentity, FPieceSize);
  ByteCursor cursor(FFirstPiece);
  auto unitAt = [&cursor](int k) -> int {
    if (kUnit == 1) return cursor.Peek(k);
    const int lo = cursor.Peek(k * 2);
    const int hi = cursor.Peek(k * 2 + 1);
    if (lo < 0 || hi < 0) return -1;
    return lo | (hi << 8);
  };
  auto putUnit = [&out](int u) {
    uint8_t b[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
    out.Put(b, kUnit);
  };
  const int stepOut = add ? 2 * kUnit : kUnit;
  while (!cursor.AtEnd()) {
    const int u = unitAt(0);
    if (u < 0) {
      // A trailing odd byte of a UTF-16 value is kept as it is.
      const uint8_t b = static_cast<uint8_t>(cursor.Peek(0));
      out.Reserve(1, unconsumed);
      out.Put(&b, 1);
      cursor.Advance(1);
      unconsumed -= 1;
      continue;
    }
    out.Reserve(stepOut, add ? unconsumed * 2 : unconsumed);
    if (u == 13) {
      const int next = unitAt(1);
      if (next == 10) {
        if (add) putUnit(13);
        putUnit(10);
        cursor.Advance(2 * kUnit);
        unconsumed -= 2 * kUnit;
        continue;
      }
      putUnit(13);
      if (add && next < 0 && crAtEndAdds) putUnit(10);
    } else if (u == 10 && add) {
      putUnit(13);
      putUnit(10);
    } else {
      putUnit(u);
    }
    cursor.Advance(kUnit);
    unconsumed -= kUnit;
  }
  FreeChain();
  FFirstPiece = out.Release();
}

void TCRBlobData::AddCRString() { ConvertLineEnds<uint8_t>(true, true); }
void TCRBlobData::RemoveCRString() { ConvertLineEnds<uint8_t>(false, false); }
void TCRBlobData::AddCRUnicode() { ConvertLineEnds<uint16_t>(true, false); }
void TCRBlobData::RemoveCRUnicode() { ConvertLineEnds<uint16_t>(false, false); }

namespace {

// The steps of the two translations, as (bytes of the stored form, bytes of
// the other form). A trailing odd byte of a UTF-16 value has no 8-bit form.
void AnsiStep(const ByteCursor& c, int& stored, int& other) { Utf16Step(c, stored, other); }
void UniStep(const ByteCursor& c, int& stored, int& other) {
  int units;
  Utf8Step(c, stored, units);
  other = 2 * units;
}

// OtherSize: the size of the whole chain in the other form.
template <class Step>
uint32_t OtherSize(PPieceHeader first, Step step) {
  ByteCursor c(first);
  uint64_t total = 0;
  while (!c.AtEnd()) {
    int stored, other;
    step(c, stored, other);
    total += other;
    c.Advance(stored);
  }
  return static_cast<uint32_t>(total);
}

// StoredPosition: the stored offset of the character boundary that lies at
// position in the other form; a position inside a character or past the end
// raises "Invalid blob position".
template <class Step>
uint32_t StoredPosition(PPieceHeader first, uint32_t position, Step step) {
  if (position == 0) return 0;
  ByteCursor c(first);
  uint64_t stored = 0;
  uint64_t other = 0;
  while (!c.AtEnd()) {
    int s, o;
    step(c, s, o);
    stored += s;
    other += o;
    c.Advance(s);
    if (other == position) return static_cast<uint32_t>(stored);
    if (other > position) InvalidPosition();
  }
  InvalidPosition();
}

}  // namespace

uint32_t TCRBlobData::TranslatePositionToAnsi(uint32_t position) const {
  return StoredPosition(FFirstPiece, position, AnsiStep);
}

uint32_t TCRBlobData::TranslatePositionToUni(uint32_t position) const {
  return StoredPosition(FFirstPiece, position, UniStep);
}

uint32_t TCRBlobData::GetSizeAnsi() const { return OtherSize(FFirstPiece, AnsiStep); }

uint32_t TCRBlobData::GetSizeUni() const { return OtherSize(FFirstPiece, UniStep); }

}  // namespace jvo
