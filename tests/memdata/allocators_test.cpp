// Block manager and string heap: layouts, free lists, reference words.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "memdata/block_manager.h"
#include "memdata/string_heap.h"
#include "rtl/exception.h"

namespace jvo {
namespace {

// Val: a copy of a packed header field (gtest binds references, which a
// packed field cannot take).
template <class T>
T Val(T v) {
  return v;
}

TEST(BlockManager, ItemsFollowEachOtherAtRecordSizePlusTheHeader) {
  TBlockManager bm;
  bm.RecordSize = 16;
  TBlockHeader* block;
  bm.AllocBlock(block, 3, true);
  EXPECT_EQ(Val(block->ItemCount), 3);
  EXPECT_EQ(Val(block->UsedItems), 0);
  EXPECT_EQ(Val(block->Prev), nullptr);
  EXPECT_EQ(Val(block->Next), nullptr);
  EXPECT_EQ(bm.FirstBlock, nullptr);  // stand-alone blocks stay outside the chain
  auto* base = reinterpret_cast<uint8_t*>(block);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(bm.ItemAt(block, 0)), base + 20);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(bm.ItemAt(block, 2)), base + 20 + 2 * (16 + 26));
  EXPECT_EQ(static_cast<uint8_t*>(TBlockManager::GetRecordPtr(bm.ItemAt(block, 1))), base + 20 + 42 + 26);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bm.BlockOf(bm.ItemAt(block, i)), block);
  bm.FreeBlock(block, true);
}

TEST(BlockManager, TwentySixItemsMakeTwoBlocksAndAFreedBlockGoes) {
  TBlockManager bm;
  bm.RecordSize = 8;
  std::vector<TItemHeader*> items;
  for (int i = 0; i < 26; ++i) items.push_back(bm.AllocItem());
  int blocks = 0;
  for (TBlockHeader* b = bm.FirstBlock; b != nullptr; b = b->Next) ++blocks;
  EXPECT_EQ(blocks, 2);
  // The last item of a new block is handed out first.
  EXPECT_EQ(items[0], bm.ItemAt(bm.BlockOf(items[0]), 24));
  TBlockHeader* first = bm.BlockOf(items[0]);
  EXPECT_EQ(Val(first->UsedItems), 25);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(Val(items[i]->Flag), kItemFlagUsed);
    bm.FreeItem(items[i]);
  }
  blocks = 0;
  for (TBlockHeader* b = bm.FirstBlock; b != nullptr; b = b->Next) {
    EXPECT_NE(b, first);
    ++blocks;
  }
  EXPECT_EQ(blocks, 1);
  // The other block's free items are still handed out.
  std::set<TItemHeader*> seen;
  for (int i = 0; i < 24; ++i) seen.insert(bm.AllocItem());
  EXPECT_EQ(seen.size(), 24u);
  for (TItemHeader* item : seen) EXPECT_EQ(bm.BlockOf(item), bm.BlockOf(items[25]));
}

TEST(BlockManager, FreeingAFreeItemFailsTheCheck) {
  TBlockManager bm;
  bm.RecordSize = 4;
  TItemHeader* a = bm.AllocItem();
  TItemHeader* b = bm.AllocItem();
  bm.FreeItem(a);
  EXPECT_THROW(bm.FreeItem(a), EAssertionFailed);
  bm.FreeItem(b);
}

TEST(BlockManager, RecordsCopyThroughItems) {
  TBlockManager bm;
  bm.RecordSize = 6;
  TItemHeader* a = bm.AllocItem();
  TItemHeader* b = bm.AllocItem();
  const uint8_t rec[6] = {1, 2, 3, 4, 5, 6};
  bm.PutRecord(a, rec);
  bm.CopyRecord(a, b);
  uint8_t out[6] = {};
  bm.GetRecord(b, out);
  EXPECT_EQ(std::memcmp(rec, out, 6), 0);
}

TEST(StringHeap, SizeClassesAndNull) {
  TStringHeap heap;
  EXPECT_EQ(heap.NewBuf(0), nullptr);
  EXPECT_EQ(heap.NewBuf(-5), nullptr);
  EXPECT_TRUE(heap.Empty());
  void* one = heap.NewBuf(1);
  EXPECT_EQ(TStringHeap::BufSize(one), 8);
  EXPECT_EQ(TStringHeap::BufRefWord(one), 101);
  void* small = heap.NewBuf(2000);
  EXPECT_EQ(TStringHeap::BufSize(small), 2000);
  EXPECT_FALSE(heap.SysGetMem());
  void* large = heap.NewBuf(2001);
  EXPECT_EQ(TStringHeap::BufSize(large), 2001);
  EXPECT_TRUE(heap.SysGetMem());
  heap.DisposeBuf(large);
  heap.Clear();
  EXPECT_TRUE(heap.Empty());
  EXPECT_FALSE(heap.SysGetMem());
  heap.Clear();  // nothing on an empty heap
}

TEST(StringHeap, ReleasedBufferIsReusedAndReferencesCount) {
  TStringHeap heap;
  void* a = heap.NewBuf(20);
  heap.DisposeBuf(a);
  EXPECT_EQ(TStringHeap::BufRefWord(a), 100);
  void* b = heap.NewBuf(17);  // same class (20 bytes)
  EXPECT_EQ(a, b);
  EXPECT_EQ(TStringHeap::BufRefWord(b), 101);
  heap.AddRef(b);
  heap.DisposeBuf(b);
  EXPECT_EQ(TStringHeap::BufRefWord(b), 101);
  heap.DisposeBuf(b);
  EXPECT_EQ(TStringHeap::BufRefWord(b), 100);
  try {
    heap.DisposeBuf(b);
    FAIL() << "released buffer accepted";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message().find(u"DisposeBuf failed"), String::npos);
  }
  EXPECT_THROW(heap.AddRef(b), EAssertionFailed);
}

// Clear empties every free list that was used, at either end of the size
// classes and in between, both for released buffers and for the rest of a
// page that a larger request did not fit; a heap cleared and used again
// does the same (a list left behind would hand out a buffer of a freed page).
TEST(StringHeap, ClearEmptiesEveryFreeListUsed) {
  const struct {
    const char* name;
    std::vector<int> released;  // sizes of buffers taken and given back
    int wholeBuffers;           // 2,000-byte buffers kept (9 leave a page rest)
  } cases[] = {
      {"smallest class", {1}, 0},
      {"largest class", {2000}, 0},
      {"both ends and between", {1, 700, 2000, 33}, 0},
      {"rest of a page", {}, 9},
      {"all", {5, 1999}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStringHeap heap;
    for (int round = 0; round < 2; ++round) {
      std::vector<void*> taken;
      for (int size : c.released) taken.push_back(heap.NewBuf(size));
      for (void* p : taken) heap.DisposeBuf(p);
      for (int i = 0; i < c.wholeBuffers; ++i) heap.NewBuf(2000);
      int listed = 0;
      for (void* head : heap.FSmallTab) listed += head != nullptr;
      EXPECT_GT(listed, 0);
      heap.Clear();
      for (int cls = 0; cls <= TStringHeap::kSmallClasses; ++cls) EXPECT_EQ(heap.FSmallTab[cls], nullptr) << cls;
    }
  }
}

// Texts with zero characters of their own keep their whole length, small
// and large, narrow and wide, whatever buffer they land in (a fresh one, one
// given back by another text); the zero-terminated readers still stop at
// the first zero, and the buffers go back to their lists.
TEST(StringHeap, TextsWithZerosKeepTheirLength) {
  TStringHeap heap;
  for (const int32_t length : {0, 1, 3, 4, 7, 8, 17, 1995, 1996, 1999, 2000, 2500}) {
    for (const int32_t zeroAt : {-1, 0, length / 2, length - 1}) {
      if (zeroAt >= length) continue;
      SCOPED_TRACE("length " + std::to_string(length) + ", zero at " + std::to_string(zeroAt));
      for (const char16_t high : {u'\0', u'\u0416'}) {
        std::u16string text(size_t(length), u'a');
        if (length > 2) text[1] = char16_t(u'b' | high);
        if (zeroAt >= 0) text[size_t(zeroAt)] = 0;
        const int32_t first = zeroAt >= 0 ? zeroAt : length;
        void* wide = heap.AllocTextLE(reinterpret_cast<const uint8_t*>(text.data()), length);
        EXPECT_EQ(TStringHeap::WholeTextLength(wide), length);
        EXPECT_EQ(TStringHeap::TextLength(wide), first);
        std::u16string back(size_t(length), u'?');
        TStringHeap::CopyText(wide, back.data(), length);
        EXPECT_EQ(back, text);
        heap.DisposeBuf(wide);
        const std::string narrow(text.begin(), text.end());
        char* str = heap.AllocStr(narrow.data(), false, length);
        EXPECT_EQ(TStringHeap::WholeStrLength(str), length);
        EXPECT_EQ(std::strlen(str), size_t(first));
        EXPECT_EQ(std::string(str, size_t(length)), narrow);
        heap.DisposeBuf(str);
      }
    }
  }
  // A text measured up to its terminator keeps nothing more.
  char* str = heap.AllocStr("ab");
  EXPECT_EQ(TStringHeap::WholeStrLength(str), 2);
  heap.DisposeBuf(str);
}

TEST(StringHeap, AllocStrTrimsOnRequest) {
  TStringHeap heap;
  char* t = heap.AllocStr("ab  ", true, -1);
  EXPECT_EQ(std::string(t), "ab");
  EXPECT_EQ(t[2], 0);
  char* u = heap.AllocStr("ab  ", false, -1);
  EXPECT_EQ(std::string(u), "ab  ");
  EXPECT_EQ(heap.AllocStr(nullptr), nullptr);
  char16_t* w = heap.AllocWideStr(u"xy ", true, -1);
  char16_t copy[3];
  std::memcpy(copy, w, 6);
  EXPECT_EQ(String(copy), u"xy");
}

// Text buffers: one byte per character while every character is below
// U+0100 and the text fits a page buffer, UTF-16 otherwise; every form
// reads back the same text.
TEST(StringHeap, TextIsHeldNarrowWhenEveryCharacterAllows) {
  struct TCase {
    const char* What;
    String Text;
    bool Narrow;
  };
  const TCase cases[] = {
      {"empty", u"", true},
      {"ASCII", u"code-12345", true},
      {"Latin-1 up to U+00FF", u"caf\u00e9 \u00ff\u0080\u0001", true},
      {"U+0100 keeps it wide", u"caf\u00e9\u0100", false},
      {"a surrogate pair", u"a\U0001F600b", false},
      {"a high byte alone", u"\u4e00", false},
      {"the longest narrow text", String(1999, u'n'), true},
      {"longer: a general-heap buffer, wide", String(2000, u'n'), false},
      {"long and not Latin-1", String(1500, u'\u0416'), false},
  };
  TStringHeap heap;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const auto n = static_cast<int32_t>(c.Text.size());
    void* buf = heap.AllocText(c.Text.c_str(), n);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(TStringHeap::IsNarrowText(buf), c.Narrow);
    EXPECT_GE(TStringHeap::BufSize(buf), (n + 1) * (c.Narrow ? 1 : 2));
    EXPECT_EQ(TStringHeap::TextLength(buf), n);
    EXPECT_EQ(TStringHeap::TextOf(buf), c.Text);
    EXPECT_EQ(TStringHeap::TextOf(buf, 3), c.Text.substr(0, 3));
    // From unaligned little-endian bytes, as the wire gives them.
    std::vector<uint8_t> wire(c.Text.size() * 2 + 1);
    std::memcpy(wire.data() + 1, c.Text.data(), c.Text.size() * 2);
    void* fromWire = heap.AllocTextLE(wire.data() + 1, n);
    EXPECT_EQ(TStringHeap::IsNarrowText(fromWire), c.Narrow);
    EXPECT_EQ(TStringHeap::TextOf(fromWire), c.Text);
    // Into an unaligned destination.
    std::vector<uint8_t> out(c.Text.size() * 2 + 1, 0xCC);
    TStringHeap::CopyText(buf, out.data() + 1, n);
    EXPECT_EQ(std::memcmp(out.data() + 1, c.Text.data(), c.Text.size() * 2), 0);
    EXPECT_EQ(out[0], 0xCC);
    heap.DisposeBuf(buf);
    heap.DisposeBuf(fromWire);
  }
  EXPECT_EQ(heap.AllocText(nullptr), nullptr);
  EXPECT_EQ(TStringHeap::TextOf(nullptr), u"");
  // Narrow text of every length around the steps of eight characters in
  // which it is checked and narrowed (the last step overlapping the one
  // before): each character in its place, nothing written past the text.
  for (int32_t n = 1; n <= 25; ++n) {
    SCOPED_TRACE(n);
    String text;
    for (int32_t i = 0; i < n; ++i) text += static_cast<char16_t>(0xF0 - 7 * i);
    void* buf = heap.AllocTextLE(reinterpret_cast<const uint8_t*>(text.data()), n);
    ASSERT_TRUE(TStringHeap::IsNarrowText(buf));
    EXPECT_EQ(TStringHeap::TextLength(buf), n);
    EXPECT_EQ(TStringHeap::TextLength(buf, n - 1), n - 1);
    EXPECT_EQ(TStringHeap::TextOf(buf), text);
    std::vector<uint8_t> out(text.size() * 2 + 2, 0xCC);
    TStringHeap::CopyText(buf, out.data(), n);
    EXPECT_EQ(std::memcmp(out.data(), text.data(), text.size() * 2), 0);
    EXPECT_EQ(out[out.size() - 2], 0xCC);
    heap.DisposeBuf(buf);
    // One character at or above U+0100, in each place: the text stays wide.
    for (int32_t at = 0; at < n; ++at) {
      String wide = text;
      wide[static_cast<size_t>(at)] = static_cast<char16_t>(0x100 + at);
      void* w = heap.AllocTextLE(reinterpret_cast<const uint8_t*>(wide.data()), n);
      EXPECT_FALSE(TStringHeap::IsNarrowText(w)) << "at " << at;
      EXPECT_EQ(TStringHeap::TextOf(w), wide) << "at " << at;
      heap.DisposeBuf(w);
    }
  }
}

// A freed narrow buffer goes back to its class unmarked: whatever takes it
// next is not read as narrow text.
TEST(StringHeap, ReusedBuffersDoNotKeepTheNarrowMark) {
  TStringHeap heap;
  void* narrow = heap.AllocText(u"abcdefghijklmno", 15);  // 16 bytes
  ASSERT_TRUE(TStringHeap::IsNarrowText(narrow));
  heap.DisposeBuf(narrow);
  void* wide = heap.AllocText(u"\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05\u4e06", 7);  // 16 bytes: the same class
  EXPECT_EQ(wide, narrow);
  EXPECT_FALSE(TStringHeap::IsNarrowText(wide));
  EXPECT_EQ(TStringHeap::TextOf(wide), u"\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05\u4e06");
  EXPECT_EQ(TStringHeap::BufSize(wide), 16);
  heap.DisposeBuf(wide);
  void* plain = heap.NewBuf(16);
  EXPECT_EQ(plain, narrow);
  EXPECT_FALSE(TStringHeap::IsNarrowText(plain));
  EXPECT_EQ(TStringHeap::BufSize(plain), 16);
}

TEST(StringHeap, PagesAreCarvedWithoutOverlap) {
  // Fill several pages with mixed sizes and releases; every live buffer
  // keeps its own bytes.
  TStringHeap heap;
  struct Buf {
    uint8_t* p;
    int size;
    uint8_t fill;
  };
  std::vector<Buf> bufs;
  for (int i = 0; i < 3000; ++i) {
    const int size = 1 + (i * 37) % 2000;
    auto* p = static_cast<uint8_t*>(heap.NewBuf(size));
    const auto fill = static_cast<uint8_t>(i & 0xFF);
    std::memset(p, fill, static_cast<size_t>(size));
    bufs.push_back({p, size, fill});
    if (i % 3 == 0) {
      const size_t k = bufs.size() / 2;
      heap.DisposeBuf(bufs[k].p);
      bufs.erase(bufs.begin() + static_cast<long>(k));
    }
  }
  for (const Buf& b : bufs) {
    EXPECT_GE(TStringHeap::BufSize(b.p), b.size);
    EXPECT_EQ(TStringHeap::BufRefWord(b.p), 101);
    for (int k = 0; k < b.size; ++k)
      if (b.p[k] != b.fill) {
        ADD_FAILURE() << "buffer overwritten";
        return;
      }
  }
}

// The inline carve of NewBuf (no lock on) and the locked way must hand out
// the same buffers: the same sizes, the same room left on the page after
// each, the same pages, and a released buffer taken back at the same point.
// Sizes cover every edge of the carve: the smallest classes, the largest
// page buffer, large buffers, and ends of pages where the rest is recycled or
// given to the buffer carved last.
TEST(StringHeap, TheInlineCarveGivesTheBuffersOfTheLockedWay) {
  TStringHeap plain, locked;
  locked.SetThreadSafety(true);
  std::vector<void*> plainBufs, lockedBufs;
  std::map<void*, size_t> plainIndex, lockedIndex;
  std::vector<int> sizes;
  for (int i = 0; i < 6000; ++i) {
    const int pick = (i * 7919) % 23;
    sizes.push_back(pick < 4 ? pick + 1 : pick < 8 ? 2000 - pick : pick == 8 ? 2001 : 1 + (i * 37) % 600);
  }
  int pages = 0;
  const uint8_t* lastRoot = nullptr;
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "allocation " << i << " of " << sizes[i] << " bytes");
    void* a = plain.NewBuf(sizes[i]);
    void* b = locked.NewBuf(sizes[i]);
    ASSERT_EQ(TStringHeap::BufSize(a), TStringHeap::BufSize(b));
    ASSERT_EQ(TStringHeap::BufRefWord(a), TStringHeap::BufRefWord(b));
    ASSERT_EQ(plain.FFree, locked.FFree);
    // A buffer taken back from a free list is the same earlier one.
    const auto ra = plainIndex.find(a), rb = lockedIndex.find(b);
    ASSERT_EQ(ra == plainIndex.end(), rb == lockedIndex.end());
    if (ra != plainIndex.end()) {
      ASSERT_EQ(ra->second, rb->second);
    }
    // Where both carve from a page, at the same place in it.
    if (TStringHeap::BufSize(a) <= 2000 && ra == plainIndex.end() &&
        static_cast<uint8_t*>(a) > plain.FRoot && static_cast<uint8_t*>(a) < plain.FRoot + TStringHeap::kPageSize) {
      ASSERT_EQ(static_cast<uint8_t*>(a) - plain.FRoot, static_cast<uint8_t*>(b) - locked.FRoot);
    }
    if (plain.FRoot != lastRoot) ++pages, lastRoot = plain.FRoot;
    plainIndex[a] = lockedIndex[b] = i;
    plainBufs.push_back(a);
    lockedBufs.push_back(b);
    if (i % 5 == 4) {
      const size_t k = (i * 31) % plainBufs.size();
      if (plainBufs[k] != nullptr) {
        plainIndex.erase(plainBufs[k]);
        lockedIndex.erase(lockedBufs[k]);
        plain.DisposeBuf(plainBufs[k]);
        locked.DisposeBuf(lockedBufs[k]);
        plainBufs[k] = lockedBufs[k] = nullptr;
      }
    }
  }
  EXPECT_GT(pages, 50);
  for (size_t k = 0; k < plainBufs.size(); ++k) {
    if (plainBufs[k] != nullptr && TStringHeap::BufSize(plainBufs[k]) > 2000) {
      plain.DisposeBuf(plainBufs[k]);
      locked.DisposeBuf(lockedBufs[k]);
    }
  }
}

TEST(StringHeap, ThreadSafetySwitch) {
  TStringHeap heap;
  heap.SetThreadSafety(true);
  EXPECT_TRUE(heap.ThreadSafety());
  void* p = heap.NewBuf(10);
  heap.AddRef(p);
  heap.DisposeBuf(p);
  heap.DisposeBuf(p);
  heap.SetThreadSafety(false);
  EXPECT_FALSE(heap.ThreadSafety());
}

TEST(StringHeap, BuffersAreSizedInFourByteStepsAndLargeOnesKeepTheirWholeSize) {
  // Page buffers round up to four bytes (eight at least, room for the free
  // list's link); buffers beyond 2,000 bytes come from the general heap and
  // keep their size whole, also above what a 16-bit size word holds.
  TStringHeap heap;
  const struct {
    int32_t Asked, Size;
  } cases[] = {{1, 8}, {8, 8}, {9, 12}, {11, 12}, {37, 40}, {1999, 2000}, {2000, 2000},
               {2001, 2001}, {65535, 65535}, {65536, 65536}, {200003, 200003}};
  std::vector<void*> bufs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Asked);
    void* b = heap.NewBuf(c.Asked);
    EXPECT_EQ(TStringHeap::BufSize(b), c.Size);
    EXPECT_EQ(TStringHeap::BufRefWord(b), TStringHeap::kRefOne);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4, 0u);
    std::memset(b, 0x5A, static_cast<size_t>(c.Asked));
    bufs.push_back(b);
  }
  // A second reference and its release, then the last one: the large buffer
  // goes back to the general heap (the address sanitizer checks the free),
  // a page buffer to its class, where a request of the same class finds it.
  for (void* b : bufs) {
    heap.AddRef(b);
    heap.DisposeBuf(b);
    EXPECT_EQ(TStringHeap::BufRefWord(b), TStringHeap::kRefOne);
    heap.DisposeBuf(b);
  }
  EXPECT_EQ(heap.NewBuf(10), bufs[3]);  // the 12-byte class: the last one released first
  EXPECT_EQ(heap.NewBuf(38), bufs[4]);
  heap.Clear();
}

}  // namespace
}  // namespace jvo
