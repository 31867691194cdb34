// Long values without a server: WriteTextBlob by text kind, blob width and
// conversion; the string-heap values of the row copy; the blob-reference
// side of SQL Server parameters; output values delivered into blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "memdata/blob.h"
#include "memdata/data_types.h"
#include "memdata/mem_data.h"
#include "zud/string_heap_value.h"
#include "zud/zud_command.h"
#include "zud/zud_params.h"
#include "zud/zud_text_blob.h"
#include "zud_fixture.h"

namespace jvo {
namespace {

using test::FromHex;
using test::Hex;
using test::Message;

// The bytes are handed over as a bare pointer because the literal holds a zero byte before its
// end: a std::string built from it without a length would stop there. The tests below decode e9 as
// é with this collation, cf f0 e8 as "При" with kCyrillic, and d0 9f as one letter with kUtf8.
const TTDSCollation kLatin1 = TTDSCollation::FromBytes(reinterpret_cast<const uint8_t*>("\x09\x04\xD0\x00\x34"));
const TTDSCollation kCyrillic = TTDSCollation::FromBytes(reinterpret_cast<const uint8_t*>("\x19\x04\xD0\x00\x00"));
const TTDSCollation kUtf8 = TTDSCollation::FromBytes(reinterpret_cast<const uint8_t*>("\x09\x04\xD0\x24\x00"));

// Shows the stored bytes, not the text, so a value kept in the wrong width is seen: é is c3 a9 in
// an 8-bit blob and e9 00 in a Unicode one.
std::string BlobHex(TBlob* Blob) {
  const TBytes b = Blob->GetAsBytes();
  return Hex(b.data(), b.size());
}

TEST(ZudTextBlob, ValueInTheBlobsWidth) {
  // Wire is what arrives and Stored what the blob must hold afterwards. With kCyrillic, cf f0 e8
  // is U+041F U+0440 U+0438: d0 9f d1 80 d0 b8 as UTF-8, and 1f 04 40 04 38 04 as UTF-16 with the
  // low byte first.
  const struct {
    const char* Wire;  // hex
    TTDSCollation Collation;
    TTDSTextKind Kind;
    bool UnicodeBlob;
    // Makes a difference for 8-bit text going into an 8-bit blob: 63 61 66 e9 keeps its e9 when
    // this is off and ends in c3 a9 when it is on. UTF-16 text going into an 8-bit blob becomes
    // UTF-8 either way.
    bool Conversion;
    const char* Stored;  // hex
  } cases[] = {
      // Raw bytes stay as they are, in either blob.
      {"00 ff 80", kLatin1, tkRaw, false, true, "00 ff 80"},
      {"00 ff 80", kLatin1, tkRaw, true, true, "00 ff 80"},
      // 8-bit text is decoded from its code page: UTF-8 in an 8-bit blob,
      // UTF-16 in a Unicode one.
      {"63 61 66 e9", kLatin1, tkAnsi, false, true, "63 61 66 c3 a9"},
      {"63 61 66 e9", kLatin1, tkAnsi, true, true, "63 00 61 00 66 00 e9 00"},
      {"cf f0 e8", kCyrillic, tkAnsi, false, true, "d0 9f d1 80 d0 b8"},
      {"cf f0 e8", kCyrillic, tkAnsi, true, true, "1f 04 40 04 38 04"},
      {"d0 9f", kUtf8, tkAnsi, false, true, "d0 9f"},
      {"d0 9f", kUtf8, tkAnsi, true, true, "1f 04"},
      // Without conversion the bytes are the store's 8-bit text as they are;
      // a Unicode blob still gets UTF-16.
      {"63 61 66 e9", kLatin1, tkAnsi, false, false, "63 61 66 e9"},
      {"41 42", kLatin1, tkAnsi, true, false, "41 00 42 00"},
      // UTF-16 text: as it is in a Unicode blob, UTF-8 in an 8-bit one.
      {"a9 03 41 00", kLatin1, tkUnicode, true, true, "a9 03 41 00"},
      {"a9 03 41 00", kLatin1, tkUnicode, false, true, "ce a9 41"},
      {"a9 03 41 00", kLatin1, tkUnicode, false, false, "ce a9 41"},
      // Nothing: an empty value.
      {"", kLatin1, tkAnsi, true, true, ""},
      {"", kLatin1, tkRaw, false, true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Wire) + " kind " + std::to_string(int(k.Kind)) + (k.UnicodeBlob ? " wide" : "") +
                 (k.Conversion ? "" : " raw"));
    auto* blob = new TBlob(k.UnicodeBlob);
    // Rollback is enabled and the old value committed before the write under test, so the
    // CanRollback check further down speaks of WriteTextBlob alone.
    blob->EnableRollback();
    // At 30,000 bytes the old value is longer than the result of any case, so a write that failed
    // to shorten the blob would leave a tail of 55s in the comparison.
    blob->SetAsBytes(TBytes(30000, 0x55));  // a longer old value
    blob->Commit();
    const std::string wire = FromHex(k.Wire);
    WriteTextBlob(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), blob, k.Collation, k.Kind,
                  k.Conversion);
    // Both sides pass through Hex, so the table may space its digits as it likes.
    EXPECT_EQ(BlobHex(blob), Hex(FromHex(k.Stored)));
    EXPECT_FALSE(blob->IsNull()) << "an empty value is not NULL";
    EXPECT_FALSE(blob->CanRollback()) << "the write keeps no rollback copy";
    EXPECT_TRUE(blob->RollbackEnabled());
    // The test holds the reference that new gave it and gives it up with Free; a blob is counted,
    // not deleted.
    blob->Free();
  }
}

// The kind decides how WriteTextBlob reads the bytes: 8-bit text through the collation, UTF-16
// text, or bytes left alone. XML counts as UTF-16 text here, while IMAGE and VARBINARY are raw.
TEST(ZudTextBlob, KindOfAType) {
  const TTDSTypeTable& t = Tds7TypeTable();
  EXPECT_EQ(TextKindOf(t[TDS_TEXTTYPE]), tkAnsi);
  EXPECT_EQ(TextKindOf(t[TDS_BIGVARCHRTYPE]), tkAnsi);
  EXPECT_EQ(TextKindOf(t[TDS_NTEXTTYPE]), tkUnicode);
  EXPECT_EQ(TextKindOf(t[TDS_NVARCHARTYPE]), tkUnicode);
  EXPECT_EQ(TextKindOf(t[TDS_XMLTYPE]), tkUnicode);
  EXPECT_EQ(TextKindOf(t[TDS_IMAGETYPE]), tkRaw);
  EXPECT_EQ(TextKindOf(t[TDS_BIGVARBINTYPE]), tkRaw);
}

// THeapSet: a record set of one field, opened, with one record buffer.
class THeapSet : public TMemData {
 public:
  // The type, length and fixed flag are set before Open, because CreateFieldDescs builds the field
  // from them. The virtual calls reach the overrides below, since the constructor body of this
  // class is already running.
  THeapSet(uint16_t DataType, uint16_t Length, bool Fixed) : FType(DataType), FLen(Length), FFixedLen(Fixed) {
    Open();
    Rec = AllocRecBuf();
  }
  // The record buffer goes back before the set is closed. An exception from Close is swallowed, as
  // one that left a destructor would end the program.
  ~THeapSet() override {
    FreeRecBuf(Rec);
    try {
      Close();
    } catch (...) {
    }
  }
  // Describes the single field by hand, as no server sends a column description. FSize comes from
  // GetBufferSize, so the record has the room that the type and length call for.
  void CreateFieldDescs() override {
    TFieldDesc* f = CreateFieldDesc();
    f->FName = u"F" + IntToStr(1);
    f->SetDataType(FType);
    f->FLength = FLen;
    f->FFixed = FFixedLen;
    f->FSize = GetBufferSize(FType, FLen);
    f->FFieldNo = 1;
    f->FActualFieldNo = 0;
    FFields.Add(f);
  }
  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
  // Nothing is posted in these tests: they write straight into the record buffer, so the three
  // editing hooks stay empty.
  void InternalAppend(void*) override {}
  void InternalDelete() override {}
  void InternalUpdate(void*) override {}
  TFieldDesc* Field() { return FFields.Items(0); }
  // HeapBytes: the heap buffer the slot refers to, Count bytes.
  std::string HeapBytes(size_t Count) {
    // The slot at the field's offset holds a pointer to the value, not the value. Count is not
    // checked against the buffer, so a caller must ask for no more than was stored. A null slot
    // gives "(nil)" whatever Count is.
    const auto* p = static_cast<const char*>(ReadPtr(static_cast<uint8_t*>(Rec) + Field()->FOffset));
    return p == nullptr ? "(nil)" : Hex(reinterpret_cast<const uint8_t*>(p), Count);
  }
  void* Rec = nullptr;

 private:
  uint16_t FType, FLen;
  bool FFixedLen;
};

TEST(ZudStringHeapValue, CountThenBytesPaddedForFixedFields) {
  {
    THeapSet s(dtExtVarBytes, 6, true);
    const uint8_t b[] = {1, 2, 3};
    StoreStringHeapValue(s, s.Field(), s.Rec, b, 3);
    // A 16-bit count with the low byte first (03 00), the three bytes, then zeros up to the field
    // length of 6: 2 + 6 = 8 bytes in all.
    EXPECT_EQ(s.HeapBytes(8), "03 00 01 02 03 00 00 00");
    // The test gives the heap buffer back itself; the slot still holds the old pointer afterwards
    // and must not be read again.
    s.StringHeap()->DisposeBuf(TData::ReadPtr(static_cast<uint8_t*>(s.Rec) + s.Field()->FOffset));
  }
  {
    THeapSet s(dtExtVarBytes, 6, false);
    StoreStringHeapValue(s, s.Field(), s.Rec, nullptr, 0);
    // An empty value from a null source is a buffer with a count of 0, not a null slot, so it
    // stays apart from NULL.
    EXPECT_EQ(s.HeapBytes(2), "00 00");
    s.StringHeap()->DisposeBuf(TData::ReadPtr(static_cast<uint8_t*>(s.Rec) + s.Field()->FOffset));
    // Longer than the field: raises, the slot is left alone.
    TData::WritePtr(static_cast<uint8_t*>(s.Rec) + s.Field()->FOffset, nullptr);
    const TBytes seven(7, 9);
    EXPECT_EQ(Message([&] { StoreStringHeapValue(s, s.Field(), s.Rec, seven.data(), seven.size()); }),
              "Broken packet, data length 7 exceeds field length 6");
    // The slot was set to null just before the failing call, so a pointer written ahead of the
    // length check would show here. With Count 0 no byte is read.
    EXPECT_EQ(s.HeapBytes(0), "(nil)");
  }
  {
    THeapSet s(dtExtVarBytes, 0, false);  // no declared length: the 16-bit count bounds it
    // 0x10000 is 65,536, one more than a 16-bit count can hold, so the value must be refused even
    // though the field sets no limit of its own.
    const TBytes big(0x10000, 1);
    EXPECT_EQ(Message([&] { StoreStringHeapValue(s, s.Field(), s.Rec, big.data(), big.size()); }),
              "Broken packet, data length 65536 exceeds field length 0");
  }
}

TEST(ZudStringHeapValue, CharacterValues) {
  TStringHeap heap;
  // The field descriptions are filled in by hand with what the conversion needs: the wire type,
  // its table entry and, for 8-bit text, the collation that names the code page.
  TTDSFieldInfo ansi;
  ansi.TdsFieldType = TDS_BIGVARCHRTYPE;
  ansi.Desc = &Tds7TypeTable()[TDS_BIGVARCHRTYPE];
  ansi.Collation = kCyrillic;
  TTDSFieldInfo wide;
  wide.TdsFieldType = TDS_NVARCHARTYPE;
  wide.Desc = &Tds7TypeTable()[TDS_NVARCHARTYPE];
  const std::string cyr = FromHex("cf f0 e8 20 20");  // "При  " in code page 1251
  const std::string utf16 = FromHex("a9 03 41 00 20 00");

  // size goes in as the number of wire bytes and comes out as the number of bytes of the value, so
  // it must be set again before the next call. Here 5 goes in; the two blanks are trimmed and
  // three letters of two UTF-8 bytes each make 6.
  int64_t size = int64_t(cyr.size());
  char* a = StoreAnsiCharValue(ansi, reinterpret_cast<const uint8_t*>(cyr.data()), size, 20, true, false, true, heap);
  EXPECT_EQ(std::string(a), "\xD0\x9F\xD1\x80\xD0\xB8");
  EXPECT_EQ(size, 6);
  heap.DisposeBuf(a);

  size = int64_t(cyr.size());
  // Of the three flags the first trims trailing blanks and the last converts. With both off the
  // five bytes come back untouched, blanks included, and size stays 5.
  a = StoreAnsiCharValue(ansi, reinterpret_cast<const uint8_t*>(cyr.data()), size, 20, false, false, false, heap);
  EXPECT_EQ(Hex(reinterpret_cast<uint8_t*>(a), size_t(size)), Hex(cyr)) << "no conversion, no trim";
  heap.DisposeBuf(a);

  size = int64_t(utf16.size());
  a = StoreAnsiCharValue(wide, reinterpret_cast<const uint8_t*>(utf16.data()), size, 20, true, false, true, heap);
  // The literal is split because a hex escape takes as many hex digits as follow it: written in
  // one piece, the A would be read as part of the escape.
  EXPECT_EQ(std::string(a), "\xCE\xA9" "A");
  heap.DisposeBuf(a);

  size = int64_t(cyr.size());
  void* w = StoreWideCharValue(ansi, reinterpret_cast<const uint8_t*>(cyr.data()), size, 20, true, false, true, heap);
  EXPECT_EQ(TStringHeap::TextOf(w), u"\u041F\u0440\u0438");
  // Bytes of UTF-16, not characters: three letters of two bytes each.
  EXPECT_EQ(size, 6);
  heap.DisposeBuf(w);

  size = 0;
  // A null source with size 0 is a valid empty value, and a bound of 0 does not make it raise.
  w = StoreWideCharValue(wide, nullptr, size, 0, false, false, true, heap);
  EXPECT_EQ(TStringHeap::TextOf(w), u"");
  EXPECT_EQ(size, 0);
  heap.DisposeBuf(w);

  // A converted value above its bound raises; nothing is cut.
  size = int64_t(cyr.size());
  // The bound applies to the converted value, not to the wire bytes: five bytes arrive, but three
  // letters of two UTF-8 bytes and two untrimmed blanks make 8, above the bound of 5.
  EXPECT_EQ(Message([&] {
              StoreAnsiCharValue(ansi, reinterpret_cast<const uint8_t*>(cyr.data()), size, 5, false, false, true,
                                 heap);
            }),
            "Broken packet, data length 8 exceeds field length 5");
}

// ASCII 8-bit text and UTF-16 text go into the heap as they came: trimmed,
// bounded and terminated exactly as a converted value is. UTF-16 text whose
// characters are all below U+0100 is held one byte per character and reads
// back the same.
TEST(ZudStringHeapValue, TextTakenAsItCame) {
  TTDSFieldInfo ansi;
  ansi.TdsFieldType = TDS_BIGVARCHRTYPE;
  ansi.Desc = &Tds7TypeTable()[TDS_BIGVARCHRTYPE];
  ansi.Collation = kLatin1;
  TTDSFieldInfo wide;
  wide.TdsFieldType = TDS_NVARCHARTYPE;
  wide.Desc = &Tds7TypeTable()[TDS_NVARCHARTYPE];
  struct TCase {
    const char* What;
    bool Wide;
    const char* Wire;  // hex
    bool Trim;
    // Counted in bytes, also for UTF-16: a bound of 4 admits two characters and refuses three. It
    // is compared after the trim, so five letters and two blanks pass a bound of 5.
    int64_t Bound;
    // For UTF-16 cases this is the two-byte form even where the heap holds the text in one byte
    // per character, because the check reads it back through CopyText.
    const char* Stored;  // hex of the value's bytes
    // Left null, the case must succeed; otherwise the call must raise just this text, and there is
    // no buffer to dispose of.
    const char* Raises = nullptr;
  };
  const TCase cases[] = {
      {"8-bit as it came", false, "63 6f 64 65 2d 31", false, 20, "63 6f 64 65 2d 31"},
      {"8-bit trailing blanks kept", false, "61 62 20 20", false, 20, "61 62 20 20"},
      {"8-bit trailing blanks trimmed", false, "61 62 20 20", true, 20, "61 62"},
      {"8-bit blanks only, trimmed", false, "20 20", true, 20, ""},
      {"8-bit control bytes kept", false, "09 00 7f", false, 20, "09 00 7f"},
      {"8-bit at its bound", false, "61 62 63 64 65", false, 5, "61 62 63 64 65"},
      {"8-bit bound after the trim", false, "61 62 63 64 65 20 20", true, 5, "61 62 63 64 65"},
      {"8-bit past its bound", false, "61 62 63 64 65 66", false, 5, "",
       "Broken packet, data length 6 exceeds field length 5"},
      {"UTF-16 as it came", true, "72 00 31 00 a9 03", false, 20, "72 00 31 00 a9 03"},
      {"UTF-16 Latin-1 held narrow", true, "72 00 ff 00 e9 00 31 00", false, 20, "72 00 ff 00 e9 00 31 00"},
      {"UTF-16 U+0100 keeps it wide", true, "72 00 ff 00 00 01", false, 20, "72 00 ff 00 00 01"},
      {"UTF-16 surrogate pair", true, "3d d8 00 de 61 00", false, 20, "3d d8 00 de 61 00"},
      {"UTF-16 trailing blanks trimmed", true, "61 00 20 00 20 00", true, 20, "61 00"},
      {"UTF-16 U+2000 is no blank", true, "61 00 00 20", true, 20, "61 00 00 20"},
      {"UTF-16 odd last byte dropped", true, "61 00 62", false, 20, "61 00"},
      {"UTF-16 inner zero kept", true, "61 00 00 00 62 00", false, 20, "61 00 00 00 62 00"},
      {"UTF-16 at its bound", true, "61 00 62 00", false, 4, "61 00 62 00"},
      {"UTF-16 past its bound", true, "61 00 62 00 63 00", false, 4, "",
       "Broken packet, data length 6 exceeds field length 4"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TStringHeap heap;
    const std::string wire = FromHex(c.Wire);
    const auto* bytes = reinterpret_cast<const uint8_t*>(wire.data());
    int64_t size = int64_t(wire.size());
    if (c.Raises != nullptr) {
      const std::string message = Message([&] {
        if (c.Wide)
          StoreWideCharValue(wide, bytes, size, c.Bound, c.Trim, false, true, heap);
        else
          StoreAnsiCharValue(ansi, bytes, size, c.Bound, c.Trim, false, true, heap);
      });
      EXPECT_EQ(message, c.Raises);
      continue;
    }
    const std::string stored = FromHex(c.Stored);
    void* buf = c.Wide ? StoreWideCharValue(wide, bytes, size, c.Bound, c.Trim, false, true, heap)
                       : static_cast<void*>(StoreAnsiCharValue(ansi, bytes, size, c.Bound, c.Trim, false, true, heap));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, int64_t(stored.size()));
    if (c.Wide) {
      // Every character and the terminator, read back as UTF-16.
      const size_t chars = stored.size() / 2;
      // Works out from the expected bytes how the heap should hold the text: narrow if the high
      // byte of each character is 0. 72 00 ff 00 passes, but 00 01 (U+0100) makes the whole value
      // wide.
      bool narrow = true;
      for (size_t i = 0; i < chars; ++i) narrow = narrow && stored[2 * i + 1] == 0;
      EXPECT_EQ(TStringHeap::IsNarrowText(buf), narrow);
      // Room for the characters and a terminator at the width in use: four narrow characters need
      // at least 5 bytes, three wide ones at least 8.
      EXPECT_GE(TStringHeap::BufSize(buf), int32_t((chars + 1) * (narrow ? 1 : 2)));
      // Filled with x beforehand, so a terminator that CopyText did not write would show as an x
      // at the end.
      String text(chars + 1, u'x');
      TStringHeap::CopyText(buf, text.data(), int32_t(chars + 1));
      EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size() * 2), Hex(stored + std::string(2, '\0')));
    } else {
      EXPECT_GE(TStringHeap::BufSize(buf), int32_t(stored.size() + 1));
      // Compared by length rather than as a C string, because a value may hold zero bytes inside,
      // as 09 00 7f does.
      EXPECT_EQ(Hex(static_cast<const uint8_t*>(buf), stored.size() + 1), Hex(stored + std::string(1, '\0')));
    }
    heap.DisposeBuf(buf);
  }
}

// TBlobRef: one blob and the Variant that holds the only reference.
struct TBlobRef {
  // ToVariant must come before Free: the Variant takes its own reference first, so giving up the
  // first one does not destroy the blob. The Blob pointer is then valid as long as Ref keeps that
  // reference.
  explicit TBlobRef(bool Unicode) : Blob(new TBlob(Unicode)) {
    Ref = Blob->ToVariant();
    Blob->Free();
  }
  TBlob* Blob;
  Variant Ref;
};

// A blob reference is kept for the string types too, not just for the blob and memo ones. GetValue
// then reads through it: bytes for dtBlob, text for the others, whatever width the blob has.
TEST(ZudBlobParam, BlobReferenceValues) {
  for (uint16_t dt : {dtBlob, dtMemo, dtWideMemo, dtString, dtWideString}) {
    SCOPED_TRACE(dt);
    TTDS7ParamDesc p;
    p.SetDataType(dt);
    p.SetParamType(pdInput);
    TBlobRef b(dt == dtWideMemo || dt == dtWideString);
    b.Blob->SetAsWideString(u"caf\u00E9");
    p.SetValue(b.Ref);
    ASSERT_EQ(p.GetAsBlobRef(), b.Blob) << "kept as a reference";
    EXPECT_FALSE(p.GetNull());
    const Variant v = p.GetValue();
    if (dt == dtBlob) {
      EXPECT_EQ(v.VType(), varByteArray);
      EXPECT_TRUE(v.AsBytes() == b.Blob->GetAsBytes());
    } else {
      EXPECT_EQ(v.AsString(), u"caf\u00E9");
    }
  }
}

TEST(ZudBlobParam, NullStateFollowsTheBlob) {
  TTDS7ParamDesc p;
  p.SetDataType(dtMemo);
  p.SetParamType(pdInputOutput);
  TBlobRef b(false);
  p.SetValue(b.Ref);
  EXPECT_TRUE(p.GetNull()) << "a blob never written";
  // Written to the blob directly, behind the parameter's back: GetNull has to ask the blob, as a
  // null flag remembered from SetValue would now be out of date.
  b.Blob->SetAsAnsiString("");
  EXPECT_FALSE(p.GetNull()) << "an empty value";
  b.Blob->SetAsAnsiString("abc");
  EXPECT_FALSE(p.GetNull());
  p.SetNull(true);
  EXPECT_TRUE(b.Blob->IsNull()) << "SetNull clears the blob";
  EXPECT_TRUE(p.GetNull());
  EXPECT_EQ(p.GetAsBlobRef(), b.Blob) << "and keeps the reference";
  // A plain value is not a blob reference.
  p.SetValue(Variant(std::string("x")));
  EXPECT_EQ(p.GetAsBlobRef(), nullptr);
  EXPECT_FALSE(p.GetNull());
  EXPECT_EQ(p.GetValue().AsAnsiString(), "x");
}

// TParamSink: the command side of the context's parameter callbacks.
struct TParamSink {
  TBlob* Blob = nullptr;  // what OnGetParamBlob answers
  Variant Value;
  // Counts the Variants delivered. A value that went into a blob leaves it unchanged, which is how
  // the test tells the two routes apart.
  int Values = 0;
  bool IsNull = false;
  void ParamIsNull(int32_t, int32_t, bool n) { IsNull = n; }
  void ParamValue(int32_t, int32_t, const Variant& v) {
    Value = v;
    ++Values;
  }
  TBlob* ParamBlob(int32_t, int32_t) { return Blob; }
};

TEST(ZudBlobParam, LongOutputValuesGoIntoTheParametersBlob) {
  TTDSCommandContext c;
  TParamSink sink;
  // The callbacks keep a pointer to sink, so sink has to live as long as the context may call
  // them.
  c.OnParamIsNull = TTDSParamIsNullEvent::Bind<&TParamSink::ParamIsNull>(&sink);
  c.OnParamValue = TTDSParamValueEvent::Bind<&TParamSink::ParamValue>(&sink);
  c.OnGetParamBlob = TTDSGetParamBlobEvent::Bind<&TParamSink::ParamBlob>(&sink);
  TTDSParamInfo param;
  auto field = [](uint8_t type, int32_t size) {
    TTDSFieldInfo f;
    f.TdsFieldType = type;
    f.Desc = &Tds7TypeTable()[type];
    f.Size = size;
    f.Collation = kLatin1;
    return f;
  };
  TTDSColumnValue v;
  // Two bytes, "cé" in the Latin-1 code page of the field: c3 a9 for the second letter shows that
  // it was decoded.
  v.Data = {0x63, 0xE9};

  // TEXT without a blob: a new 8-bit blob handed over as the value.
  c.DeliverOutputValue(param, field(TDS_TEXTTYPE, 0x7FFFFFFF), v);
  ASSERT_EQ(sink.Values, 1);
  // The blob belongs to sink.Value; made is good until the next Variant is delivered.
  TBlob* made = ValueAsBlob(sink.Value);
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(made->IsUnicode());
  EXPECT_EQ(made->GetAsAnsiString(), "c\xC3\xA9");

  // A (MAX) value into the parameter's blob: no Variant goes out.
  TBlobRef wide(true);
  sink.Blob = wide.Blob;
  v.IsPLP = true;
  c.DeliverOutputValue(param, field(TDS_BIGVARCHRTYPE, 0xFFFF), v);
  // Still 1: the value was written into the blob that OnGetParamBlob answered, so no second
  // Variant arrived.
  EXPECT_EQ(sink.Values, 1);
  EXPECT_EQ(wide.Blob->GetAsWideString(), u"c\u00E9");

  // A short VARCHAR stays a Variant, blob or not.
  v.IsPLP = false;
  c.DeliverOutputValue(param, field(TDS_BIGVARCHRTYPE, 10), v);
  // sink.Blob is still set here, so it is the short type that decides for a Variant, not the lack
  // of a blob.
  EXPECT_EQ(sink.Values, 2);
  EXPECT_EQ(sink.Value.AsAnsiString(), "c\xC3\xA9");

  // Without OnGetParamBlob a TEXT value arrives as 8-bit text.
  c.OnGetParamBlob = TTDSGetParamBlobEvent();
  c.DeliverOutputValue(param, field(TDS_TEXTTYPE, 0x7FFFFFFF), v);
  EXPECT_EQ(sink.Values, 3);
  EXPECT_EQ(sink.Value.AsAnsiString(), "c\xC3\xA9");

  // NULL: only the null state.
  TTDSColumnValue null;
  null.IsNull = true;
  c.DeliverOutputValue(param, field(TDS_TEXTTYPE, 0x7FFFFFFF), null);
  EXPECT_TRUE(sink.IsNull);
  // The count stays at 3, so a NULL is reported through OnParamIsNull alone.
  EXPECT_EQ(sink.Values, 3);
}

}  // namespace
}  // namespace jvo
