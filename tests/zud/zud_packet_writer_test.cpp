// The byte buffer's growth and compaction, the exact bytes of every typed
// write in both writer classes, and the length limits.
#include <gtest/gtest.h>

#include <functional>

#include "memdata/blob.h"
#include "zud/zud_fixture.h"
#include "zud/zud_packet_writer.h"

namespace jvo {
namespace {

using test::Hex;

// Hex dump of the storage from offset 0 up to WritePos, so space skipped by Reserve shows up too
// and ReadPos plays no part. The tables below compare against this form: upper-case digits, one
// space between bytes, and "" when nothing was written.
std::string WrittenBytes(const TTDSByteBuffer& b) {
  return Hex(b.GetBytes(), size_t(b.WritePos));
}

// TWriterBlobRef: a blob held for one test.
struct TWriterBlobRef {
  // The holder owns the blob and gives it up through Free in the destructor. Lambdas capture the
  // holder by reference, because a copy would call Free on the same blob again.
  TBlob* B = new TBlob();
  ~TWriterBlobRef() { B->Free(); }
  // Overloaded so that `&blob` yields the TBlob pointer the writer methods take, not the address
  // of this holder.
  TBlob* operator&() { return B; }
  TBlob* operator->() { return B; }
};

using test::Message;

// Growth takes the larger of twice the capacity and the size needed. The steps build on each
// other: each expected capacity depends on the one before it.
TEST(TdsByteBuffer, GrowsByDoublingOrToTheExactNeed) {
  TTDSPacketWriter w;
  EXPECT_EQ(w.Capacity, 4096);
  // Reserve advances WritePos without supplying data, so the block that follows starts at offset
  // 4000 and needs 4000 + 6000 = 10000 bytes.
  w.Reserve(4000);
  const std::string block = test::Pattern(6000);
  w.WriteBytes(block.data(), 6000);
  EXPECT_EQ(w.Capacity, 10000);  // doubling to 8192 is not enough
  w.WriteBytes(block.data(), 100);
  // 10100 bytes are needed and doubling 10000 covers that, so here the doubled size wins.
  EXPECT_EQ(w.Capacity, 20000);
  EXPECT_EQ(w.WritePos, 10100);
  // The block was written before the second growth, so this also shows that growing carries the
  // old contents over at the same offsets.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.GetBytes()) + 4000, 6000), block);
  // ResetPositions keeps the storage; Clear gives back a large one.
  w.ResetPositions();
  EXPECT_EQ(w.Capacity, 20000);
  w.Clear();
  EXPECT_EQ(w.Capacity, 20000);  // up to 32768 bytes are kept
  // One byte past the size Clear keeps. The storage has to exceed 32768 here, so the next Clear
  // drops back to the initial 4096.
  w.Reserve(32769);
  w.Clear();
  EXPECT_EQ(w.Capacity, 4096);
  EXPECT_EQ(w.WritePos, 0);
  // 2147483648 is one more than a signed 32-bit integer can hold. Grow must raise instead of
  // wrapping the size to a negative number.
  EXPECT_EQ(Message([&] { w.Grow(int64_t(0x80000000)); }), "Size 2147483648 exceeds limits");
}

// Compact moves the unread bytes to the front, but only once at least 32768 bytes have been read;
// below that it leaves both positions alone.
TEST(TdsByteBuffer, CompactsOnlyFrom32768ReadBytes) {
  TTDSPacketWriter w;
  const std::string data = test::Pattern(40000);
  w.WriteBytes(data.data(), 40000);
  w.ReadPos = 32767;
  w.Compact();
  EXPECT_EQ(w.ReadPos, 32767);
  EXPECT_EQ(w.WritePos, 40000);
  w.ReadPos = 32768;
  w.Compact();
  EXPECT_EQ(w.ReadPos, 0);
  // 40000 written less 32768 read leaves 7232 unread bytes, which now start at offset 0.
  EXPECT_EQ(w.WritePos, 7232);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.GetBytes()), 7232), data.substr(32768));
}

TEST(TdsPacketWriter, WritesExactBytes) {
  TWriterBlobRef blob;
  blob->Write(0, 3, "\x0A\x0B\x0C");
  TWriterBlobRef empty;
  const uint8_t abc[] = {1, 2, 3};
  struct Case {
    const char* name;
    // Takes the base class by reference, so one lambda drives both writers and any difference in
    // output comes from the overrides.
    std::function<void(TTDSPacketWriter&)> write;
    // The base writer has no separate form for NULL: null and empty values both come out as a zero
    // length.
    const char* base;  // TTDSPacketWriter
    // Here NULL is a length of all FF bytes. The PLP form is an 8-byte total length, a 4-byte
    // chunk length, the data and a 4-byte zero terminator. An empty value has no chunk, just total
    // and terminator (12 zero bytes), while NULL is eight FF bytes with no terminator.
    const char* tds7;  // TTDS7PacketWriter
  } cases[] = {
      {"byte", [](TTDSPacketWriter& w) { w.WriteByte(0xAB); }, "AB", "AB"},
      {"word", [](TTDSPacketWriter& w) { w.WriteWord(0x1234); }, "34 12", "34 12"},
      {"longword", [](TTDSPacketWriter& w) { w.WriteLongWord(0x12345678); }, "78 56 34 12", "78 56 34 12"},
      {"int64", [](TTDSPacketWriter& w) { w.WriteInt64(-2); }, "FE FF FF FF FF FF FF FF", "FE FF FF FF FF FF FF FF"},
      {"single", [](TTDSPacketWriter& w) { w.WriteSingle(1.0f); }, "00 00 80 3F", "00 00 80 3F"},
      {"double", [](TTDSPacketWriter& w) { w.WriteDouble(-2.5); }, "00 00 00 00 00 00 04 C0",
       "00 00 00 00 00 00 04 C0"},
      {"wide chars", [](TTDSPacketWriter& w) { w.WriteWideChars(u"A\u00E9"); }, "41 00 E9 00", "41 00 E9 00"},
      {"wide chars empty", [](TTDSPacketWriter& w) { w.WriteWideChars(u""); }, "", ""},
      {"ansi chars", [](TTDSPacketWriter& w) { w.WriteAnsiChars("ab"); }, "61 62", "61 62"},
      {"bvar bytes", [&](TTDSPacketWriter& w) { w.WriteBVarBytes(abc, 3); }, "03 01 02 03", "03 01 02 03"},
      {"bvar wide", [](TTDSPacketWriter& w) { w.WriteBVarWideString(u"AB"); }, "04 41 00 42 00",
       "04 41 00 42 00"},
      {"bvar blob", [&](TTDSPacketWriter& w) { w.WriteBVarBlob(&blob); }, "03 0A 0B 0C", "03 0A 0B 0C"},
      {"us nullable", [&](TTDSPacketWriter& w) { w.WriteUSVarNullableBytes(abc, 3); }, "03 00 01 02 03",
       "03 00 01 02 03"},
      // An empty value is empty; only a null pointer or blob is NULL.
      {"us nullable empty", [&](TTDSPacketWriter& w) { w.WriteUSVarNullableBytes(abc, 0); }, "00 00", "00 00"},
      {"us nullable null", [&](TTDSPacketWriter& w) { w.WriteUSVarNullableBytes(nullptr, 0); }, "00 00", "FF FF"},
      {"us blob empty", [&](TTDSPacketWriter& w) { w.WriteUSVarBlob(&empty); }, "00 00", "00 00"},
      {"us blob null", [&](TTDSPacketWriter& w) { w.WriteUSVarBlob(nullptr); }, "00 00", "FF FF"},
      {"us blob", [&](TTDSPacketWriter& w) { w.WriteUSVarBlob(&blob); }, "03 00 0A 0B 0C", "03 00 0A 0B 0C"},
      {"us bytes empty", [&](TTDSPacketWriter& w) { w.WriteUSVarBytes(abc, 0); }, "00 00", "00 00"},
      {"us bytes string", [](TTDSPacketWriter& w) { w.WriteUSVarBytes(std::string("xy")); }, "02 00 78 79",
       "02 00 78 79"},
      {"us wide", [](TTDSPacketWriter& w) { w.WriteUSVarWideString(u"Z"); }, "02 00 5A 00", "02 00 5A 00"},
      {"long bytes", [&](TTDSPacketWriter& w) { w.WriteLongBytes(abc, 2); }, "02 00 00 00 01 02",
       "02 00 00 00 01 02"},
      {"long bytes empty", [&](TTDSPacketWriter& w) { w.WriteLongBytes(abc, 0); }, "00 00 00 00", "00 00 00 00"},
      {"long wide", [](TTDSPacketWriter& w) { w.WriteLongWideString(u"Z"); }, "02 00 00 00 5A 00",
       "02 00 00 00 5A 00"},
      {"long nullable empty", [&](TTDSPacketWriter& w) { w.WriteLongNullableBytes(abc, 0); }, "00 00 00 00",
       "FF FF FF FF"},
      {"long blob empty", [&](TTDSPacketWriter& w) { w.WriteLongBlob(&empty); }, "00 00 00 00", "FF FF FF FF"},
      {"long blob", [&](TTDSPacketWriter& w) { w.WriteLongBlob(&blob); }, "03 00 00 00 0A 0B 0C",
       "03 00 00 00 0A 0B 0C"},
      {"blob data", [&](TTDSPacketWriter& w) { w.WriteBlobData(&blob); }, "0A 0B 0C", "0A 0B 0C"},
      // The PLP form (ignored by the base writer).
      {"plp bytes", [&](TTDSPacketWriter& w) { w.WriteUSVarBytes(abc, 3, true); }, "03 00 01 02 03",
       "03 00 00 00 00 00 00 00 03 00 00 00 01 02 03 00 00 00 00"},
      {"plp empty", [&](TTDSPacketWriter& w) { w.WriteUSVarBytes(abc, 0, true); }, "00 00",
       "00 00 00 00 00 00 00 00 00 00 00 00"},
      {"plp nil bytes", [&](TTDSPacketWriter& w) { w.WriteUSVarBytes(nullptr, 0, true); }, "00 00",
       "00 00 00 00 00 00 00 00 00 00 00 00"},
      {"plp null", [&](TTDSPacketWriter& w) { w.WriteUSVarNullableBytes(nullptr, 0, true); }, "00 00",
       "FF FF FF FF FF FF FF FF"},
      {"plp null blob", [&](TTDSPacketWriter& w) { w.WriteUSVarBlob(nullptr, true); }, "00 00",
       "FF FF FF FF FF FF FF FF"},
      {"plp blob", [&](TTDSPacketWriter& w) { w.WriteUSVarBlob(&blob, true); }, "03 00 0A 0B 0C",
       "03 00 00 00 00 00 00 00 03 00 00 00 0A 0B 0C 00 00 00 00"},
      {"plp wide", [](TTDSPacketWriter& w) { w.WriteUSVarWideString(u"Z", true); }, "02 00 5A 00",
       "02 00 00 00 00 00 00 00 02 00 00 00 5A 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh writers for each case, so the expected string is the entire buffer content.
    TTDSPacketWriter base;
    TTDS7PacketWriter tds7;
    c.write(base);
    c.write(tds7);
    EXPECT_EQ(WrittenBytes(base), c.base);
    EXPECT_EQ(WrittenBytes(tds7), c.tds7);
  }
}

// Each limit is tried at the last size that fits and the first that does not. Lengths count bytes,
// so 32767 wide characters (65534 bytes) fit the base writer's 65535 and 32768 (65536 bytes) do
// not. The TDS7 wide string check reports characters instead: 4001 against 4000. The PLP form is
// not bound by the 8000-byte limit.
TEST(TdsPacketWriter, LengthLimitsRaiseAndWriteNothing) {
  // Longer than the largest count passed with its pointer (65536), so no case reads past the end.
  const std::string big(70000, 'x');
  const String wide4001(4001, u'w'), wide4000(4000, u'w'), wide32768(32768, u'w'), wide32767(32767, u'w');
  struct Case {
    const char* name;
    bool tds7;
    std::function<void(TTDSPacketWriter&)> write;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"tds7 8000 bytes", true, [&](TTDSPacketWriter& w) { w.WriteUSVarBytes(big.data(), 8000); }, nullptr},
      {"tds7 8001 bytes", true, [&](TTDSPacketWriter& w) { w.WriteUSVarBytes(big.data(), 8001); },
       "US_VARBYTE size 8001 exceeds max length 8000"},
      {"tds7 8001 nullable", true, [&](TTDSPacketWriter& w) { w.WriteUSVarNullableBytes(big.data(), 8001); },
       "US_VARBYTE size 8001 exceeds max length 8000"},
      {"tds7 8001 as PLP", true, [&](TTDSPacketWriter& w) { w.WriteUSVarBytes(big.data(), 8001, true); }, nullptr},
      {"tds7 4000 chars", true, [&](TTDSPacketWriter& w) { w.WriteUSVarWideString(wide4000); }, nullptr},
      {"tds7 4001 chars", true, [&](TTDSPacketWriter& w) { w.WriteUSVarWideString(wide4001); },
       "US_VARBYTE size 4001 exceeds max length 4000"},
      {"tds7 4001 chars as PLP", true, [&](TTDSPacketWriter& w) { w.WriteUSVarWideString(wide4001, true); },
       nullptr},
      {"base 32767 chars", false, [&](TTDSPacketWriter& w) { w.WriteUSVarWideString(wide32767); }, nullptr},
      {"base 32768 chars", false, [&](TTDSPacketWriter& w) { w.WriteUSVarWideString(wide32768); },
       "US_VARBYTE size 65536 exceeds max length 65535"},
      {"base 65536 bytes", false, [&](TTDSPacketWriter& w) { w.WriteUSVarBytes(big.data(), 65536); },
       "US_VARBYTE size 65536 exceeds max length 65535"},
      {"bvar 255 bytes", false, [&](TTDSPacketWriter& w) { w.WriteBVarBytes(big.data(), 255); }, nullptr},
      {"bvar 256 bytes", false, [&](TTDSPacketWriter& w) { w.WriteBVarBytes(big.data(), 256); },
       "B_VARBYTE size 256 exceeds max length 255"},
      {"bvar ansi 300", false, [&](TTDSPacketWriter& w) { w.WriteBVarAnsiString(big.substr(0, 300)); },
       "B_VARBYTE size 300 exceeds max length 255"},
      {"bvar wide 127 chars", false, [&](TTDSPacketWriter& w) { w.WriteBVarWideString(String(127, u'a')); },
       nullptr},
      {"bvar wide 128 chars", false, [&](TTDSPacketWriter& w) { w.WriteBVarWideString(String(128, u'a')); },
       "B_VARBYTE size 256 exceeds max length 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TTDSPacketWriter> w =
        c.tds7 ? std::unique_ptr<TTDSPacketWriter>(new TTDS7PacketWriter) : std::make_unique<TTDSPacketWriter>();
    // A byte already in the buffer makes the starting position 1, so a failed write that reset
    // WritePos to 0 would be noticed as well.
    w->WriteByte(0x55);
    if (c.error) {
      EXPECT_EQ(Message([&] { c.write(*w); }), c.error);
      // Holds only if the length is checked before its prefix goes out; otherwise a broken value
      // would be left in the packet.
      EXPECT_EQ(w->WritePos, 1);  // nothing written
    } else {
      EXPECT_EQ(Message([&] { c.write(*w); }), "no error");
      EXPECT_GT(w->WritePos, 1);
    }
  }
  TWriterBlobRef blob;
  // 256 bytes is the first size a one-byte length cannot express. The blob overload gets its own
  // check here, on an empty writer.
  blob->Write(0, 256, big.data());
  TTDSPacketWriter w;
  EXPECT_EQ(Message([&] { w.WriteBVarBlob(&blob); }), "B_VARBYTE size 256 exceeds max length 255");
  EXPECT_EQ(w.WritePos, 0);
}

// WriteAt overwrites at an absolute offset, as needed for filling in a length once it is known.
TEST(TdsPacketWriter, WriteAtPatchesWithoutMovingWritePos) {
  TTDSPacketWriter w;
  w.Reserve(8);
  w.WriteLongWord(0);
  const uint8_t len[] = {0x10, 0x20};
  // Offset 8 is where the longword begins, after the 8 reserved bytes. Two of its four bytes are
  // replaced, and the dump still ends at byte 12.
  w.WriteAt(len, 2, 8);
  EXPECT_EQ(WrittenBytes(w), "00 00 00 00 00 00 00 00 10 20 00 00");
  w.WriteAt(len, 2, 5000);  // beyond the storage: grows, WritePos stays
  // Only the minimum, 5000 + 2, is checked, as growth may round up further by doubling.
  EXPECT_GE(w.Capacity, 5002);
  EXPECT_EQ(w.WritePos, 12);
  EXPECT_EQ(w.GetBytes()[5001], 0x20);
  EXPECT_EQ(Message([&] { w.WriteAt(len, 2, -1); }), "Negative write offset");
  // Create gives a writer of the same class.
  TTDS7PacketWriter t7;
  // NullMarker tells the classes apart: -1 is all FF bytes at any width, matching the NULL lengths
  // expected above, and 0 gives the base writer's zero length.
  EXPECT_EQ(t7.Create()->NullMarker, -1);
  EXPECT_EQ(w.Create()->NullMarker, 0);
}

}  // namespace
}  // namespace jvo
