// Blob storage (piece chains) and blob values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/stream.h"
#include "memdata/blob.h"
#include "rtl/exception.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"

namespace jvo {
namespace {

// Holder: a blob data object released at the end of a test.
struct DataHolder {
  TCRBlobData* d = new TCRBlobData();
  ~DataHolder() { d->Free(); }
  TCRBlobData* operator->() { return d; }
};

struct BlobHolder {
  TBlob* b;
  explicit BlobHolder(bool unicode = false) : b(new TBlob(unicode)) {}
  ~BlobHolder() { b->Free(); }
  TBlob* operator->() { return b; }
};

std::string ReadAll(TCRBlobData* d) {
  std::string s(d->GetSize(), '\0');
  d->Read(0, 0, s.data());
  return s;
}

int PieceCount(TCRBlobData* d) {
  int n = 0;
  for (PPieceHeader p = d->FirstPiece(); p != nullptr; p = p->Next) ++n;
  return n;
}

// Split: writes text in pieces of the given sizes (each write at the end).
void WriteInPieces(TCRBlobData* d, const std::string& text, const std::vector<int>& sizes) {
  size_t pos = 0;
  for (int n : sizes) {
    d->FPieceSize = n;  // each write makes one piece of exactly n bytes
    d->Write(static_cast<uint32_t>(pos), static_cast<uint32_t>(n), text.data() + pos);
    pos += static_cast<size_t>(n);
  }
  ASSERT_EQ(pos, text.size());
}

TEST(BlobData, ReadWriteAndNullState) {
  DataHolder d;
  EXPECT_TRUE(d->IsNull());
  d->Write(0, 0, "");
  EXPECT_FALSE(d->IsNull());
  EXPECT_TRUE(d->IsEmpty());
  EXPECT_EQ(d->FirstPiece(), nullptr);
  WriteInPieces(d.d, "hello world", {5, 6});
  EXPECT_EQ(PieceCount(d.d), 2);
  char buf[16] = {};
  EXPECT_EQ(d->Read(11, 5, buf), 0u);  // at the end
  EXPECT_EQ(d->Read(3, 0, buf), 8u);   // Count 0: the rest
  EXPECT_EQ(std::string(buf, 8), "lo world");
  // A write past the end appends at the end.
  d->Write(100, 1, "!");
  EXPECT_EQ(ReadAll(d.d), "hello world!");
}

TEST(BlobData, WriteInsideTheValueOverwrites) {
  // Pieces "abcde" (capacity 10) and "fghij": a write at 3 running past the
  // first piece's used bytes overwrites "de" and "fg", it never inserts.
  DataHolder d;
  PPieceHeader p1, p2;
  TCRBlobData::AllocPiece(p1, 10);
  std::memcpy(TCRBlobData::PieceData(p1), "abcde", 5);
  p1->Used = 5;
  d->AppendPiece(p1);
  TCRBlobData::AllocPiece(p2, 5);
  std::memcpy(TCRBlobData::PieceData(p2), "fghij", 5);
  p2->Used = 5;
  d->AppendPiece(p2);
  d->Write(3, 4, "WXYZ");
  EXPECT_EQ(ReadAll(d.d), "abcWXYZhij");
  // A write reaching past the end grows the value after its last byte.
  d->Write(8, 4, "1234");
  EXPECT_EQ(ReadAll(d.d), "abcWXYZh1234");
}

TEST(BlobData, ValueNeverGrowsPast4GiB) {
  // The length is 32-bit: a write or an appended piece that would carry it
  // past 2^32 - 1 raises before anything changes, so the size is never
  // reported modulo 2^32. Nothing here allocates or reads gigabytes: the
  // checks come first.
  DataHolder d;
  d->Write(0, 3, "abc");
  EXPECT_THROW(d->Write(3, UINT32_MAX - 2, "x"), Exception);
  EXPECT_THROW(d->Write(UINT32_MAX, UINT32_MAX, "x"), Exception);  // clamped to the end, still too long
  EXPECT_EQ(ReadAll(d.d), "abc");
  EXPECT_EQ(PieceCount(d.d), 1);
  PPieceHeader huge;
  TCRBlobData::AllocPiece(huge, 1);
  huge->Used = INT32_MAX;  // as a reader that filled it would report
  EXPECT_NO_THROW(d->AppendPiece(huge));
  PPieceHeader more;
  TCRBlobData::AllocPiece(more, 1);
  more->Used = INT32_MAX;
  EXPECT_THROW(d->AppendPiece(more), Exception);
  EXPECT_EQ(more->Blob, 0);  // not linked: still the caller's
  TCRBlobData::ReleasePieceMemory(more);
  EXPECT_EQ(d->GetSize(), 3u + INT32_MAX);
  d->DeletePiece(huge);
  TCRBlobData::ReleasePieceMemory(huge);
  EXPECT_EQ(ReadAll(d.d), "abc");
}

TEST(BlobData, SizeTruncateDefragCopy) {
  DataHolder d;
  WriteInPieces(d.d, "abcdefghij", {3, 3, 4});
  d->SetSize(12);
  EXPECT_EQ(ReadAll(d.d), std::string("abcdefghij\0\0", 12));
  d->Truncate(4);  // middle of the second piece; later pieces stay, empty
  EXPECT_EQ(ReadAll(d.d), "abcd");
  EXPECT_EQ(PieceCount(d.d), 4);
  EXPECT_FALSE(d->IsEmpty());
  d->Write(4, 2, "XY");
  EXPECT_EQ(ReadAll(d.d), "abcdXY");
  d->Defrag(0);
  EXPECT_EQ(PieceCount(d.d), 1);
  EXPECT_EQ(ReadAll(d.d), "abcdXY");
  WriteInPieces(d.d, std::string("abcdXY") + "0123456789", {6, 2, 2, 2, 2, 2});
  d->Defrag(5);
  EXPECT_EQ(ReadAll(d.d), "abcdXY0123456789");
  for (PPieceHeader p = d->FirstPiece(); p != nullptr; p = p->Next) {
    if (p->Next != nullptr) {
      EXPECT_GE(static_cast<int32_t>(p->Used), 5);
    }
  }
  DataHolder dest;
  d->CopyTo(dest.d);
  EXPECT_EQ(ReadAll(dest.d), "abcdXY0123456789");
  EXPECT_EQ(PieceCount(d.d), 1);
  EXPECT_EQ(d->FirstPiece()->Size, 16);
  EXPECT_EQ(ReadAll(d.d), "abcdXY0123456789");
  d->SetSize(0);
  EXPECT_FALSE(d->IsNull());  // SetSize keeps the null flag
  d->Clear();
  EXPECT_TRUE(d->IsNull());
}

TEST(BlobData, LineEndsAcrossPieces) {
  struct Case {
    const char* in;
    std::initializer_list<int> pieces;
    const char* add;
    const char* remove;
  } cases[] = {
      {"a\nb", {3}, "a\r\nb", "a\nb"},
      {"a\r\nb", {2, 2}, "a\r\nb", "a\nb"},     // CR ends one piece, LF starts the next
      {"\r\n\r\n", {1, 1, 1, 1}, "\r\n\r\n", "\n\n"},
      {"x\ry", {3}, "x\ry", "x\ry"},            // a lone CR stays
      {"ab\n", {1, 2}, "ab\r\n", "ab\n"},
      {"ab\r", {3}, "ab\r\n", "ab\r"},          // a CR ending the value becomes CR LF (8-bit form)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    DataHolder a;
    WriteInPieces(a.d, c.in, c.pieces);
    a->AddCRString();
    EXPECT_EQ(ReadAll(a.d), c.add);
    DataHolder r;
    WriteInPieces(r.d, c.in, c.pieces);
    r->RemoveCRString();
    EXPECT_EQ(ReadAll(r.d), c.remove);
  }
  // UTF-16 forms: a CR LF pair split between pieces, and a trailing CR kept.
  const std::u16string text = u"a\r\nb\nc\r";
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  DataHolder w;
  WriteInPieces(w.d, bytes, {4, 4, 6});
  w->AddCRUnicode();
  const std::string out = ReadAll(w.d);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data()), out.size() / 2), u"a\r\nb\r\nc\r");
  w->RemoveCRUnicode();
  const std::string back = ReadAll(w.d);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(back.data()), back.size() / 2), u"a\nb\nc\r");
}

TEST(BlobData, PositionTranslationAcrossPieces) {
  // "aé€😀b" in UTF-8: 1 + 2 + 3 + 4 + 1 bytes; in UTF-16: 1 + 1 + 1 + 2 + 1 units.
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
  for (auto pieces : {std::initializer_list<int>{11}, {2, 3, 6}, {3, 4, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}) {
    DataHolder d;
    WriteInPieces(d.d, utf8, pieces);
    EXPECT_EQ(d->GetSizeUni(), 12u);
    const struct {
      uint32_t uni, ansi;
    } map[] = {{0, 0}, {2, 1}, {4, 3}, {6, 6}, {10, 10}, {12, 11}};
    for (auto m : map) EXPECT_EQ(d->TranslatePositionToUni(m.uni), m.ansi) << m.uni;
    for (uint32_t bad : {1u, 8u, 14u}) EXPECT_THROW(d->TranslatePositionToUni(bad), Exception) << bad;
  }
  const std::u16string text = u"a\u00e9\u20ac\U0001F600b";
  const std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  for (auto pieces : {std::initializer_list<int>{12}, {3, 5, 4}, {2, 2, 2, 2, 2, 2}, {7, 5}}) {
    DataHolder d;
    WriteInPieces(d.d, bytes, pieces);
    EXPECT_EQ(d->GetSizeAnsi(), 11u);
    const struct {
      uint32_t ansi, uni;
    } map[] = {{0, 0}, {1, 2}, {3, 4}, {6, 6}, {10, 10}, {11, 12}};
    for (auto m : map) EXPECT_EQ(d->TranslatePositionToAnsi(m.ansi), m.uni) << m.ansi;
    for (uint32_t bad : {2u, 4u, 7u, 12u}) EXPECT_THROW(d->TranslatePositionToAnsi(bad), Exception) << bad;
  }
}

TEST(BlobData, Utf16SizeOfIllFormedUtf8AgreesWithTheDecoder) {
  // Each value's UTF-16 size is what Utf8ToString makes of it, whether the
  // bytes lie in one piece or one per piece; a maximal subpart ("E2 82"
  // before 'A', a cut 4-byte form) is one U+FFFD, not one per byte.
  const std::string cases[] = {"\xE2\x82" "A",     "x\xF0\x9F\x98",  "\xC0\x80",   "\xED\xA0\x80" "z",
                               "\xF4\x90\x80\x80", "\xE0\xA0" "\xE2\x82\xAC", "\xEF\xBF\xBD\x80", "\xF5\x80\xFF"};
  for (const std::string& utf8 : cases) {
    const uint32_t expected = static_cast<uint32_t>(Utf8ToString(utf8).size() * 2);
    const int total = static_cast<int>(utf8.size());
    for (auto pieces : {std::vector<int>{total}, std::vector<int>(utf8.size(), 1)}) {
      SCOPED_TRACE(testing::PrintToString(utf8) + " pieces " + std::to_string(pieces.size()));
      DataHolder d;
      WriteInPieces(d.d, utf8, pieces);
      EXPECT_EQ(d->GetSizeUni(), expected);
      EXPECT_EQ(d->TranslatePositionToUni(expected), static_cast<uint32_t>(utf8.size()));
    }
  }
}

TEST(Blob, CachedModeCommitAndCancel) {
  BlobHolder b;
  EXPECT_TRUE(b->IsNull());
  b->Write(0, 3, "old");
  b->EnableRollback();
  b->Write(0, 3, "new");
  b->Write(3, 1, "!");
  EXPECT_EQ(b->GetAsAnsiString(), "new!");
  b->SetUseRollback(true);
  EXPECT_EQ(b->GetAsAnsiString(), "old");
  b->SetUseRollback(false);
  b->Cancel();
  EXPECT_EQ(b->GetAsAnsiString(), "old");
  b->Write(0, 3, "NEW");
  b->Commit();
  b->Cancel();
  EXPECT_EQ(b->GetAsAnsiString(), "NEW");
  EXPECT_TRUE(b->RollbackEnabled());
}

TEST(Blob, RollbackEdgesAndErrors) {
  BlobHolder b;
  b->EnableRollback();
  b->Clear();  // null without pieces: no rollback copy
  EXPECT_FALSE(b->CanRollback());
  b->SetUseRollback(true);
  EXPECT_FALSE(b->GetUseRollback());
  BlobHolder plain;
  plain->Write(0, 2, "ab");
  EXPECT_THROW(plain->SaveRollback(), Exception);
  plain->SetIsUnicode(false);  // same value on a non-empty blob succeeds
  try {
    plain->SetIsUnicode(true);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Cannot change IsUnicode if Size > 0");
  }
  EXPECT_THROW(plain->GetSizeAnsi(), EAssertionFailed);
}

TEST(Blob, StringAccessAndClones) {
  BlobHolder b;
  b->SetAsWideString(u"h\u00e9llo");
  EXPECT_EQ(b->GetSize(), 6u);  // UTF-8
  EXPECT_EQ(b->GetAsWideString(), u"h\u00e9llo");
  EXPECT_EQ(b->GetAsAnsiString(), "h\xC3\xA9llo");
  BlobHolder w(true);
  w->Write(0, 3, "a\0b");
  EXPECT_EQ(w->GetAsWideString().size(), 2u);  // (3 + 1) / 2 characters
  EXPECT_EQ(w->GetAsWideString()[1], u'b');
  TBlob* empty = b->Clone(false, false);
  EXPECT_TRUE(empty->IsNull());
  EXPECT_FALSE(empty->IsUnicode());
  empty->Free();
  TBlob* shared = b->Clone(false, true);
  shared->Write(0, 1, "H");
  EXPECT_EQ(b->GetAsAnsiString()[0], 'H');
  shared->Free();
  BlobHolder copy;
  copy->Assign(b.b);
  EXPECT_EQ(copy->GetAsWideString(), u"H\u00e9llo");
}

TEST(Blob, FilesRoundTripAndShortReads) {
  JVO_REQUIRE_PYTHON();
  const std::string dir = test::ProcessScratchDir();
  const std::string path = dir + "/jvo_blob_test.bin";
  const std::string pyPath = dir + "/jvo_blob_test_py.bin";
  BlobHolder b;
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  b->Write(0, static_cast<uint32_t>(big.size()), big.data());
  b->SaveToFile(path);
  // The bytes on disk are those an independent writer puts there.
  int status = -1;
  test::RunPythonScript("import sys\nopen(sys.stdin.readline().strip(), 'wb').write(bytes(i * 7 % 256 for i in range(200000)))\n",
                        pyPath + "\n", &status);
  ASSERT_EQ(status, 0);
  const std::string written = test::ReadFileText(path);
  EXPECT_EQ(written.size(), big.size());
  EXPECT_TRUE(written == test::ReadFileText(pyPath));
  // ... and the other writer's file loads as the same value.
  BlobHolder c;
  c->LoadFromFile(pyPath);
  EXPECT_TRUE(c->GetAsAnsiString() == big);
  BlobHolder e;
  e->SaveToFile(path);
  EXPECT_EQ(test::ReadFileText(path), "");
  c->LoadFromFile(path);
  EXPECT_EQ(c->GetSize(), 0u);
  EXPECT_THROW(c->LoadFromFile(path + ".missing"), EFileError);
  // A file that delivers fewer bytes than its size says: a sysfs attribute
  // reports a page (4096 bytes) and reads back a few. The load raises and
  // keeps nothing that was not read.
  const std::string shortFile = "/sys/devices/system/cpu/online";
  const std::string content = test::ReadFileText(shortFile);
  ASSERT_LT(content.size(), 4096u) << shortFile << " is not short on this machine";
  c->Write(0, 3, "old");
  EXPECT_THROW(c->LoadFromFile(shortFile), EStreamError);
  EXPECT_LE(c->GetSize(), content.size());
  EXPECT_EQ(c->GetAsAnsiString(), content.substr(0, c->GetSize()));
  std::remove(path.c_str());
  std::remove(pyPath.c_str());
}

// ShortStream: announces more bytes than it delivers.
class ShortStream : public TBytesStream {
 public:
  using TBytesStream::TBytesStream;
  int64_t GetSize() override { return TBytesStream::GetSize() + 10; }
};

TEST(Blob, StreamsRoundTripAndShortReadsRaise) {
  BlobHolder b;
  b->Write(0, 5, "12345");
  TBytesStream out(TBytes{9, 9, 9, 9, 9, 9, 9, 9});
  b->SaveToStream(&out);
  EXPECT_EQ(out.Bytes(), (TBytes{'1', '2', '3', '4', '5'}));
  BlobHolder c;
  TBytesStream in(TBytes{'a', 'b', 'c'});
  c->LoadFromStream(&in);
  EXPECT_EQ(c->GetAsAnsiString(), "abc");
  ShortStream shortIn(TBytes{'x', 'y'});
  EXPECT_THROW(c->LoadFromStream(&shortIn), EStreamError);
  EXPECT_LE(c->GetSize(), 2u);  // nothing beyond what was read
  BlobHolder e;
  TBytesStream empty;
  e->SaveToStream(&empty);
  EXPECT_TRUE(empty.Bytes().empty());
}

}  // namespace
}  // namespace jvo
