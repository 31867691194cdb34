#include "memdata/string_heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>  // SSE2: every x86-64 processor has it

#include "memdata/mem_pool.h"
#include "memdata/memdata_consts.h"
#include "memdata/memdata_utils.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

using mdutil::HeapAlloc;

uint8_t* PrefixOf(void* buf) { return static_cast<uint8_t*>(buf) - TStringHeap::kPrefixSize; }
const uint8_t* PrefixOf(const void* buf) { return static_cast<const uint8_t*>(buf) - TStringHeap::kPrefixSize; }

void SetRefWord(void* buf, uint16_t ref) { std::memcpy(PrefixOf(buf) + 2, &ref, 2); }

uint16_t SizeWord(const void* buf) {
  uint16_t word;
  std::memcpy(&word, PrefixOf(buf), 2);
  return word;
}
void SetSizeWord(void* buf, uint16_t word) { std::memcpy(PrefixOf(buf), &word, 2); }

// A large buffer's allocation: its 32-bit size, then the prefix.
constexpr int kLargeHead = 4 + TStringHeap::kPrefixSize;
uint8_t* LargeBlockOf(void* buf) { return static_cast<uint8_t*>(buf) - kLargeHead; }

void* LinkOf(const void* buf) {
  void* next;
  std::memcpy(&next, buf, sizeof(next));
  return next;
}
void SetLink(void* buf, void* next) { std::memcpy(buf, &next, sizeof(next)); }

}  // namespace

// Guard: takes the heap's lock when it is on and releases it on every exit.
class TStringHeap::Guard {
 public:
  explicit Guard(TStringHeap& heap) : FMutex(heap.FThreadSafety ? heap.FThreadSafetyCS.get() : nullptr) {
    if (FMutex != nullptr) FMutex->lock();
  }
  ~Guard() {
    if (FMutex != nullptr) FMutex->unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::recursive_mutex* FMutex;
};

TStringHeap::TStringHeap() = default;

TStringHeap::~TStringHeap() { Clear(); }

int32_t TStringHeap::BufSize(const void* buf) {
  const uint16_t word = SizeWord(buf);
  if (word != kLargeSize) return word & ~(kNarrowText | kWholeLength);
  int32_t size;
  std::memcpy(&size, static_cast<const uint8_t*>(buf) - kLargeHead, 4);
  return size & ~kLargeWholeLength;
}

bool TStringHeap::KeepsLength(const void* buf) {
  const uint16_t word = SizeWord(buf);
  if (word != kLargeSize) return (word & kWholeLength) != 0;
  int32_t size;
  std::memcpy(&size, static_cast<const uint8_t*>(buf) - kLargeHead, 4);
  return (size & kLargeWholeLength) != 0;
}

void* TStringHeap::NewTextBuf(int32_t size, int32_t length, bool keepLength) {
  if (!keepLength) [[likely]]
    return NewBuf(size);
  // The length after the text, in the buffer's last 4 bytes.
  auto* buf = static_cast<uint8_t*>(NewBuf(size + 4));
  const int32_t room = BufSize(buf);
  const auto n = static_cast<uint32_t>(length);
  std::memcpy(buf + room - 4, &n, 4);
  const uint16_t word = SizeWord(buf);
  if (word != kLargeSize) {
    SetSizeWord(buf, static_cast<uint16_t>(word | kWholeLength));
  } else {
    const int32_t marked = room | kLargeWholeLength;
    std::memcpy(LargeBlockOf(buf), &marked, 4);
  }
  return buf;
}

int32_t TStringHeap::KeptLength(const void* buf, int32_t unit) {
  const int32_t room = BufSize(buf);
  uint32_t n;
  std::memcpy(&n, static_cast<const uint8_t*>(buf) + room - 4, 4);
  // The length and a terminator fit before the length word.
  return n < static_cast<uint32_t>((room - 4) / unit) ? static_cast<int32_t>(n) : -1;
}

uint16_t TStringHeap::BufRefWord(const void* buf) {
  uint16_t ref;
  std::memcpy(&ref, PrefixOf(buf) + 2, 2);
  return ref;
}

void TStringHeap::NewPage() {
  auto* page = static_cast<uint8_t*>(TMemPool::Global().Take(kPageSize));
  SetLink(page, FRoot);
  FRoot = page;
  FFree = kPageData;
}

void* TStringHeap::NewBufSlow(int32_t size) {
  Guard guard(*this);
  return NewBufLocked(size);
}

void* TStringHeap::NewBufLocked(int32_t size) {
  if (size < 1) return nullptr;
  FEmpty = false;
  const int32_t cls = ClassOf(size);
  if (cls > kSmallClasses) {
    auto* block = static_cast<uint8_t*>(HeapAlloc(static_cast<size_t>(size) + kLargeHead));
    std::memcpy(block, &size, 4);
    uint8_t* prefix = block + 4;
    const uint16_t word = kLargeSize;
    std::memcpy(prefix, &word, 2);
    std::memcpy(prefix + 2, &kRefOne, 2);
    FSysGetMem = true;
    return prefix + kPrefixSize;
  }
  if (FSmallTab[cls] != nullptr) {
    void* buf = FSmallTab[cls];
    FSmallTab[cls] = LinkOf(buf);
    SetRefWord(buf, static_cast<uint16_t>(BufRefWord(buf) + 1));
    return buf;
  }
  const int32_t need = cls * kClassStep;
  if (FRoot == nullptr) NewPage();
  if (FFree < need + kPrefixSize) {
    // The rest of the page (never less than the smallest buffer) is
    // recycled through the free list of its class.
    uint8_t* rest = FRoot + 8 + (kPageData - FFree);
    const int32_t restClass = (FFree - kPrefixSize) / kClassStep;
    SetPrefix(rest, restClass * kClassStep, kRefFree);
    ListFree(restClass, rest + kPrefixSize);
    NewPage();
  }
  uint8_t* prefix = FRoot + 8 + (kPageData - FFree);
  int32_t bufSize = need;
  FFree -= need + kPrefixSize;
  if (FFree < kSmallestBuf) {
    // Too small for the smallest buffer: the buffer just carved takes it.
    const int32_t extra = (FFree / kClassStep) * kClassStep;
    if (bufSize + extra <= kSmallClasses * kClassStep) bufSize += extra;
    NewPage();
  }
  SetPrefix(prefix, bufSize, kRefOne);
  return prefix + kPrefixSize;
}

char* TStringHeap::AllocStr(const char* str, bool trim, int32_t len) {
  if (str == nullptr) return nullptr;
  const bool counted = len >= 0;
  if (len < 0) len = static_cast<int32_t>(std::strlen(str));
  if (trim)
    while (len > 0 && str[len - 1] == ' ') --len;
  return AllocCountedStr(str, len, counted && mdutil::TextHasZero<uint8_t>(str, static_cast<size_t>(len)));
}

char* TStringHeap::AllocCountedStr(const char* str, int32_t len, bool hasZero) {
  auto* buf = static_cast<char*>(NewTextBuf(len + 1, len, hasZero));
  std::memcpy(buf, str, static_cast<size_t>(len));
  buf[len] = 0;
  return buf;
}

char16_t* TStringHeap::AllocWideStr(const char16_t* str, bool trim, int32_t len) {
  if (str == nullptr) return nullptr;
  const bool counted = len >= 0;
  if (len < 0) {
    len = 0;
    while (str[len] != 0) ++len;
  }
  if (trim)
    while (len > 0 && str[len - 1] == u' ') --len;
  const bool hasZero = counted && mdutil::WideHasZero(str, static_cast<size_t>(len));
  auto* buf = static_cast<char16_t*>(NewTextBuf(len * 2 + 2, len, hasZero));
  std::memcpy(buf, str, static_cast<size_t>(len) * 2);
  const char16_t zero = 0;
  std::memcpy(reinterpret_cast<uint8_t*>(buf) + static_cast<size_t>(len) * 2, &zero, 2);
  return buf;
}

namespace {

// Narrow text holds at most this many characters (with its terminator, the
// largest page buffer).
constexpr int32_t kNarrowMax = TStringHeap::kSmallClasses * TStringHeap::kClassStep - 1;

// The characters of little-endian UTF-16 bytes are taken eight at a time
// (16 bytes); a count of eight or more ends with the eight before its end,
// which may overlap the ones before. Shorter texts go by the character.

// HighBytesClear: whether every character of little-endian UTF-16 bytes is
// below U+0100 (every odd byte zero); zero: whether a character is zero.
bool HighBytesClear(const uint8_t* bytes, size_t count, bool& zero) {
  if (count < 8) {
    uint8_t high = 0;
    bool nul = false;
    for (size_t i = 0; i < count; ++i) {
      high |= bytes[2 * i + 1];
      nul |= (bytes[2 * i] | bytes[2 * i + 1]) == 0;
    }
    zero = nul;
    return high == 0;
  }
  const __m128i none = _mm_setzero_si128();
  __m128i any = none, nul = none;
  const auto eight = [&](size_t i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    any = _mm_or_si128(any, v);
    nul = _mm_or_si128(nul, _mm_cmpeq_epi16(v, none));
  };
  for (size_t i = 0; i + 8 < count; i += 8) eight(i);
  eight(count - 8);
  zero = _mm_movemask_epi8(nul) != 0;
  const __m128i high = _mm_and_si128(any, _mm_set1_epi16(static_cast<short>(0xFF00)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(high, none)) == 0xFFFF;
}

// Narrow: the low bytes of count characters (each below U+0100) to dest.
void Narrow(uint8_t* dest, const uint8_t* bytes, size_t count) {
  if (count < 8) {
    for (size_t i = 0; i < count; ++i) dest[i] = bytes[2 * i];
    return;
  }
  const auto eight = [&](size_t i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dest + i), _mm_packus_epi16(v, v));
  };
  for (size_t i = 0; i + 8 < count; i += 8) eight(i);
  eight(count - 8);
}

}  // namespace

void* TStringHeap::AllocTextLE(const uint8_t* bytes, int32_t count) {
  if (count < 0) count = 0;
  const auto n = static_cast<size_t>(count);
  bool zero = false;
  if (count <= kNarrowMax && HighBytesClear(bytes, n, zero)) {
    auto* buf = static_cast<uint8_t*>(NewTextBuf(count + 1, count, zero));
    Narrow(buf, bytes, n);
    buf[n] = 0;
    // (A buffer of the general heap has no room for the mark: its text is
    // never narrow.)
    if (SizeWord(buf) != kLargeSize) {
      SetSizeWord(buf, static_cast<uint16_t>(SizeWord(buf) | kNarrowText));
      return buf;
    }
    DisposeBuf(buf);
  } else if (count > kNarrowMax) {
    zero = mdutil::WideHasZero(bytes, n);  // a text of up to kNarrowMax characters was scanned above
  }
  auto* buf = static_cast<uint8_t*>(NewTextBuf(count * 2 + 2, count, zero));
  if (n > 0) std::memcpy(buf, bytes, n * 2);
  buf[2 * n] = 0;
  buf[2 * n + 1] = 0;
  return buf;
}

void* TStringHeap::AllocText(const char16_t* str, int32_t len) {
  if (str == nullptr) return nullptr;
  if (len < 0) {
    len = 0;
    while (str[len] != 0) ++len;
  }
  return AllocTextLE(reinterpret_cast<const uint8_t*>(str), len);
}

bool TStringHeap::IsNarrowText(const void* buf) {
  const uint16_t word = SizeWord(buf);
  return (word & kNarrowText) != 0 && word != kLargeSize;
}

int32_t TStringHeap::TextLength(const void* buf, int32_t maxLen) {
  if (buf == nullptr) return 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  int32_t n = 0;
  if (IsNarrowText(buf)) {
    const auto* text = reinterpret_cast<const char*>(p);
    return static_cast<int32_t>(maxLen < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(maxLen)));
  } else {
    while ((maxLen < 0 || n < maxLen) && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
  }
  return n;
}

void TStringHeap::CopyText(const void* buf, void* dest, int32_t count) {
  if (buf == nullptr || count <= 0) return;
  const auto n = static_cast<size_t>(count);
  if (!IsNarrowText(buf)) {
    std::memcpy(dest, buf, n * 2);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  auto* d = static_cast<uint8_t*>(dest);
  if (n >= 8) {
    // Eight characters at a time: their bytes interleaved with zeros. The
    // last eight end at the text's end (they may overlap the ones before),
    // so nothing is read or written past the count.
    const __m128i zero = _mm_setzero_si128();
    const auto eight = [&](size_t i) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), _mm_unpacklo_epi8(v, zero));
    };
    for (size_t i = 0; i + 8 < n; i += 8) eight(i);
    eight(n - 8);
    return;
  }
  size_t i = 0;
  if (n >= 4) {
    // Four characters widened at once: each byte into the low byte of its
    // 16-bit unit.
    uint32_t four;
    std::memcpy(&four, p, 4);
    uint64_t w = four;
    w = (w | (w << 16)) & 0x0000FFFF0000FFFFull;
    w = (w | (w << 8)) & 0x00FF00FF00FF00FFull;
    std::memcpy(d, &w, 8);
    i = 4;
  }
  for (; i < n; ++i) {
    d[2 * i] = p[i];
    d[2 * i + 1] = 0;
  }
}

int32_t TStringHeap::WholeTextLength(const void* buf) {
  if (buf == nullptr) return 0;
  if (KeepsLength(buf))
    if (const int32_t n = KeptLength(buf, IsNarrowText(buf) ? 1 : 2); n >= 0) return n;
  return TextLength(buf);
}

int32_t TStringHeap::WholeStrLength(const char* buf) {
  if (buf == nullptr) return 0;
  if (KeepsLength(buf))
    if (const int32_t n = KeptLength(buf, 1); n >= 0) return n;
  return static_cast<int32_t>(std::strlen(buf));
}

String TStringHeap::TextOf(const void* buf, int32_t maxLen) {
  const int32_t n = TextLength(buf, maxLen);
  String s(static_cast<size_t>(n), u'\0');
  CopyText(buf, s.data(), n);
  return s;
}

char* TStringHeap::ReAllocStr(char* str, bool trim) {
  char* result = AllocStr(str, trim, -1);
  DisposeBuf(str);
  return result;
}

char16_t* TStringHeap::ReAllocWideStr(char16_t* str, bool trim) {
  char16_t* result = AllocWideStr(str, trim, -1);
  DisposeBuf(str);
  return result;
}

void TStringHeap::DisposeBuf(void* buf) {
  if (buf == nullptr) return;
  Guard guard(*this);
  const uint16_t ref = BufRefWord(buf);
  JVO_ASSERT_MSG(ref >= kRefOne, u"DisposeBuf failed", kMemDataUnit);
  if (ref != kRefOne) {
    SetRefWord(buf, static_cast<uint16_t>(ref - 1));
    return;
  }
  SetRefWord(buf, kRefFree);
  if (SizeWord(buf) == kLargeSize) {
    std::free(LargeBlockOf(buf));
    return;
  }
  // A page buffer's size is a whole number of steps: its class. It goes back
  // without the text marks.
  const auto size = static_cast<uint16_t>(SizeWord(buf) & ~(kNarrowText | kWholeLength));
  const int32_t cls = size / kClassStep;
  JVO_ASSERT_MSG(cls >= kMinClass && cls <= kSmallClasses, u"SmallTab in DisposeBuf failed", kMemDataUnit);
  SetSizeWord(buf, size);
  ListFree(cls, buf);
}

void TStringHeap::ListFree(int32_t cls, void* buf) {
  SetLink(buf, FSmallTab[cls]);
  FSmallTab[cls] = buf;
  if (cls < FListedLow) FListedLow = cls;
  if (cls > FListedHigh) FListedHigh = cls;
}

void TStringHeap::AddRef(void* buf) {
  if (buf == nullptr) return;
  Guard guard(*this);
  const uint16_t ref = BufRefWord(buf);
  JVO_ASSERT_MSG(ref >= kRefOne, u"AddRefStr failed", kMemDataUnit);
  if (ref == UINT16_MAX) throw ERangeError("String heap reference count overflow");
  SetRefWord(buf, static_cast<uint16_t>(ref + 1));
}

void TStringHeap::Clear() {
  Guard guard(*this);
  if (FEmpty) return;
  // Oldest page first (see TBlockManager::FreeAllBlocks): the chain runs
  // from the newest page back, so it is turned around first.
  uint8_t* page = FRoot;
  uint8_t* oldestFirst = nullptr;
  while (page != nullptr) {
    auto* prev = static_cast<uint8_t*>(LinkOf(page));
    SetLink(page, oldestFirst);
    oldestFirst = page;
    page = prev;
  }
  while (oldestFirst != nullptr) {
    auto* next = static_cast<uint8_t*>(LinkOf(oldestFirst));
    TMemPool::Global().Give(oldestFirst, kPageSize);
    oldestFirst = next;
  }
  FRoot = nullptr;
  FFree = kPageData;
  // Only the classes that had a free list: a heap that never gave a buffer
  // back does not clear the whole table.
  if (FListedLow <= FListedHigh) std::fill(FSmallTab + FListedLow, FSmallTab + FListedHigh + 1, nullptr);
  FListedLow = kSmallClasses + 1;
  FListedHigh = 0;
  FEmpty = true;
  FSysGetMem = false;
}

void TStringHeap::SetThreadSafety(bool value) {
  if (value == FThreadSafety) return;
  if (value) {
    JVO_ASSERT(FThreadSafetyCS == nullptr, kMemDataUnit);
    FThreadSafetyCS = std::make_unique<std::recursive_mutex>();
    FThreadSafety = true;
  } else {
    FThreadSafety = false;
    FThreadSafetyCS.reset();
  }
}

}  // namespace jvo
