// The cursor's time-stamp and byte getters over an in-memory record set:
// for every field type, each getter hands out what the field's Variant
// (GetFieldAsVariant and its conversion) gives, with the same null state,
// the same byte counts at every offset, and the same failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "dbx/dbx_cursor.h"
#include "foundation/normalize_bcd.h"
#include "memdata/field_desc.h"
#include "memdata/memdata_utils.h"
#include "memdata/string_heap.h"
#include "rtl/bcd.h"

namespace jvo {
namespace {

// TReadout: one getter's answer, or its failure.
struct TReadout {
  int32_t IsNull = 0;
  std::vector<uint8_t> Bytes;
  std::string Failure;

  bool operator==(const TReadout&) const = default;
};

void PrintTo(const TReadout& r, std::ostream* os) {
  *os << "null " << r.IsNull << " bytes";
  for (uint8_t b : r.Bytes) *os << ' ' << int(b);
  if (!r.Failure.empty()) *os << " failure " << r.Failure;
}

template <class F>
TReadout Catch(F&& read) {
  TReadout r;
  try {
    read(r);
  } catch (const Exception& e) {
    r = TReadout{};
    for (char16_t u : e.Message()) r.Failure += char(u);
  }
  return r;
}

// TTestField / OpenWithFields: the cursor's in-memory record set given these
// fields (unnamed ones named f0, f1, ...), laid out and opened.
struct TTestField {
  const char16_t* Name;
  uint16_t DataType;
  int32_t Length = 0, Scale = 0;
};

void OpenWithFields(TMemSQLCursor& c, const std::vector<TTestField>& fields) {
  c.Init(nullptr);
  TData* data = c.FRecordSet;
  for (const TTestField& d : fields) {
    TFieldDesc* f = data->CreateFieldDesc();
    f->FName = d.Name != nullptr ? String(d.Name) : u"f" + IntToStr(data->Fields().Count());
    f->SetDataType(d.DataType);
    f->FLength = d.Length;
    f->FScale = d.Scale;
    f->FSize = data->GetBufferSize(d.DataType, d.Length);
    f->FFieldNo = uint16_t(data->Fields().Count() + 1);
    data->Fields().Add(f);
  }
  data->InitFields();
  data->Open();
}

class DbxCursorValues : public ::testing::Test {
 protected:
  // 0 SQLTimeStamp, 1 SQLTimeStampOffset, 2 DateTime, 3 Bytes(4), 4 VarBytes(10), 5 ExtVarBytes(40),
  // 6 String(8), 7 Int32
  DbxCursorValues() : C(250) {
    OpenWithFields(C, {{u"ts", dtSQLTimeStamp}, {u"tso", dtSQLTimeStampOffset}, {u"dt", dtDateTime},
                       {u"b", dtBytes, 4}, {u"vb", dtVarBytes, 10}, {u"xvb", dtExtVarBytes, 40},
                       {u"s", dtString, 8}, {u"i", dtInt32}});
  }

  // Append: a record with the values given (the stamps stored as they are,
  // Fractions in whatever unit the producer wrote); Null leaves it null.
  void Append(bool null, const TSQLTimeStamp& ts, const TSQLTimeStampOffset& tso, const TBytes& bytes) {
    TData* data = C.FRecordSet;
    void* rec = data->AllocRecBuf();
    data->InitRecord(rec);
    data->CreateComplexFields(rec, true);
    const auto& f = data->Fields();
    if (!null) {
      data->PutField(f.Items(0), rec, &ts);
      data->PutField(f.Items(1), rec, &tso);
      data->PutFieldAsVariant(f.Items(2), rec, Variant::FromDateTime(45000.75));
      data->PutFieldAsVariant(f.Items(3), rec, Variant::FromBytes(TBytes(bytes.begin(), bytes.begin() + 4)));
      data->PutFieldAsVariant(f.Items(4), rec, Variant::FromBytes(bytes));
      data->PutFieldAsVariant(f.Items(5), rec, Variant::FromBytes(bytes));
      data->PutFieldAsVariant(f.Items(6), rec, Variant(std::string("abc")));
      data->PutFieldAsVariant(f.Items(7), rec, Variant(int32_t(7)));
    }
    data->AppendRecord(rec);
    data->FreeRecBuf(rec);
  }

  // The answers of the Variant of the field.
  Variant FieldVariant(int32_t column) {
    Variant v;
    if (C.FRecBuf != nullptr && !C.FRecordSet->Eof())
      C.FRecordSet->GetFieldAsVariant(C.FieldOf(column), C.FRecBuf, v);
    return v;
  }
  template <class T, class Convert>
  TReadout ExpectedStamp(int32_t column, Convert convert) {
    return Catch([&](TReadout& r) {
      r.IsNull = -1;
      const Variant v = FieldVariant(column);
      if (v.IsNull() || v.IsEmpty()) return;
      r.IsNull = 0;
      const T ts = convert(v);
      r.Bytes.resize(sizeof ts);
      std::memcpy(r.Bytes.data(), &ts, sizeof ts);
    });
  }
  TReadout ExpectedSize(int32_t column) {
    return Catch([&](TReadout& r) {
      r.IsNull = -1;
      const Variant v = FieldVariant(column);
      if (v.IsNull() || v.IsEmpty()) return;
      r.IsNull = 0;
      const uint32_t n = v.IsArray() ? uint32_t(v.AsBytes().size()) : uint32_t(v.AsAnsiString().size());
      r.Bytes.assign(reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    });
  }
  TReadout ExpectedBlob(int32_t column, uint32_t offset, uint32_t length) {
    return Catch([&](TReadout& r) {
      r.IsNull = -1;
      const Variant v = FieldVariant(column);
      if (v.IsNull() || v.IsEmpty()) return;
      r.IsNull = 0;
      const TBytes bytes = v.IsArray() ? v.AsBytes() : TBytes();
      if (offset < bytes.size()) {
        const size_t n = std::min<size_t>(length, bytes.size() - offset);
        r.Bytes.assign(bytes.begin() + offset, bytes.begin() + offset + n);
      }
    });
  }

  // The getters' answers (a sentinel-filled buffer: the bytes written).
  template <class T>
  TReadout Stamp(int32_t column, uint16_t (TMemSQLCursor::*get)(int32_t, void*, int32_t*)) {
    return Catch([&](TReadout& r) {
      std::vector<uint8_t> b(sizeof(T) + 8, 0xA5);
      r.IsNull = 99;
      EXPECT_EQ((C.*get)(column, b.data(), &r.IsNull), DBXERR_NONE);
      for (size_t i = sizeof(T); i < b.size(); ++i) EXPECT_EQ(b[i], 0xA5) << "written past the record";
      if (r.IsNull == 0) r.Bytes.assign(b.begin(), b.begin() + sizeof(T));
    });
  }
  TReadout Size(int32_t column) {
    return Catch([&](TReadout& r) {
      uint32_t n = 12345;
      r.IsNull = 99;
      EXPECT_EQ(C.getBlobSize(column, &n, &r.IsNull), DBXERR_NONE);
      if (r.IsNull == 0) r.Bytes.assign(reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
      else EXPECT_EQ(n, 0u);
    });
  }
  TReadout Blob(int32_t column, uint32_t offset, uint32_t length) {
    return Catch([&](TReadout& r) {
      std::vector<uint8_t> b(size_t(length) + 8, 0xA5);
      uint32_t got = 12345;
      r.IsNull = 99;
      EXPECT_EQ(C.getBlob(column, b.data(), &r.IsNull, offset, length, &got), DBXERR_NONE);
      EXPECT_LE(got, length);
      for (size_t i = got; i < b.size(); ++i) EXPECT_EQ(b[i], 0xA5) << "written past the count";
      if (r.IsNull == 0) r.Bytes.assign(b.begin(), b.begin() + got);
      else EXPECT_EQ(got, 0u);
    });
  }

  // CheckRow: every getter on every field of the current position.
  void CheckRow() {
    const int32_t count = C.FRecordSet->Fields().Count();
    for (int32_t column = 1; column <= count; ++column) {
      SCOPED_TRACE("column " + std::to_string(column));
      EXPECT_EQ(Stamp<TSQLTimeStamp>(column, &TMemSQLCursor::getTimeStamp),
                ExpectedStamp<TSQLTimeStamp>(column, [](const Variant& v) { return v.AsSQLTimeStamp(); }));
      EXPECT_EQ(Stamp<TSQLTimeStampOffset>(column, &TMemSQLCursor::getTimeStampOffset),
                ExpectedStamp<TSQLTimeStampOffset>(column, [](const Variant& v) { return v.AsSQLTimeStampOffset(); }));
      EXPECT_EQ(Size(column), ExpectedSize(column));
      const struct {
        uint32_t Offset, Length;
      } reads[] = {{0, 100}, {0, 0}, {1, 2}, {3, 100}, {9, 1}, {10, 5}, {40, 5}, {UINT32_MAX, 5}};
      for (const auto& k : reads) {
        SCOPED_TRACE("offset " + std::to_string(k.Offset) + " length " + std::to_string(k.Length));
        EXPECT_EQ(Blob(column, k.Offset, k.Length), ExpectedBlob(column, k.Offset, k.Length));
      }
    }
  }

  TMemSQLCursor C;
};

TEST_F(DbxCursorValues, GettersAnswerAsTheFieldVariantDoesForEveryType) {
  // Fractions beyond milliseconds and offsets of either sign are handed out as stored.
  const TSQLTimeStamp ts{2024, 2, 29, 23, 59, 58, 123456789};
  const TSQLTimeStampOffset tso{1999, 12, 31, 1, 2, 3, 999, -5, -30};
  const TBytes bytes{0x00, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  Append(false, ts, tso, bytes);
  Append(true, ts, tso, bytes);
  Append(false, TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}, TSQLTimeStampOffset{9999, 12, 31, 23, 59, 59, 7, 14, 0},
         TBytes{0xAB, 0xCD, 0xEF, 0x01});
  C.FRecordSet->SetToBegin();
  {
    SCOPED_TRACE("before the first row");
    CheckRow();
  }
  for (int row = 1; row <= 3; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    ASSERT_EQ(C.next(), DBXERR_NONE);
    CheckRow();
  }
  ASSERT_EQ(C.next(), DBXERR_EOF);
  {
    SCOPED_TRACE("after the last row");
    CheckRow();
  }
}

TEST_F(DbxCursorValues, StampsAndBytesAreTheStoredValues) {
  const TSQLTimeStamp ts{2024, 2, 29, 23, 59, 58, 123456789};
  const TSQLTimeStampOffset tso{1999, 12, 31, 1, 2, 3, 999, -5, -30};
  Append(false, ts, tso, TBytes{1, 2, 3, 4, 5, 6, 7});
  C.FRecordSet->SetToBegin();
  ASSERT_EQ(C.next(), DBXERR_NONE);
  int32_t isNull = 99;
  TSQLTimeStamp s{};
  ASSERT_EQ(C.getTimeStamp(1, &s, &isNull), DBXERR_NONE);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(std::memcmp(&s, &ts, sizeof s), 0);
  ASSERT_EQ(C.getTimeStamp(2, &s, &isNull), DBXERR_NONE);
  EXPECT_EQ(std::memcmp(&s, &tso, sizeof s), 0) << "the offset's date and time";
  TSQLTimeStampOffset o{};
  o.TimeZoneHour = o.TimeZoneMinute = 0x5A5A;
  ASSERT_EQ(C.getTimeStampOffset(1, &o, &isNull), DBXERR_NONE);
  EXPECT_EQ(std::memcmp(&o, &ts, sizeof ts), 0);
  EXPECT_EQ(o.TimeZoneHour, 0);
  EXPECT_EQ(o.TimeZoneMinute, 0);
  ASSERT_EQ(C.getTimeStampOffset(2, &o, &isNull), DBXERR_NONE);
  EXPECT_EQ(std::memcmp(&o, &tso, sizeof o), 0);
  // Fixed bytes are the field's whole length; var bytes their own.
  uint32_t size = 0;
  ASSERT_EQ(C.getBlobSize(4, &size, &isNull), DBXERR_NONE);
  EXPECT_EQ(size, 4u);
  for (int32_t column : {5, 6}) {
    ASSERT_EQ(C.getBlobSize(column, &size, &isNull), DBXERR_NONE);
    EXPECT_EQ(size, 7u);
    uint8_t b[8] = {};
    uint32_t got = 0;
    ASSERT_EQ(C.getBlob(column, b, &isNull, 2, 8, &got), DBXERR_NONE);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::memcmp(b, "\3\4\5\6\7", 5), 0);
  }
}

// Numbers, flags and BCDs are read straight into the caller's buffer when it
// holds ValueSize bytes: GetFieldData must write every one of those bytes
// for a value (whatever the buffer held before), none past them, and none
// for a null, in each framework mode that converts them.
TEST(DbxCursorWholeValues, EveryByteOfTheValueIsWrittenAndNoOther) {
  const TBcd bcd = StrToBcd(u"-1234.5");
  const struct {
    uint16_t DataType;
    int64_t Value;  // the stored bytes (FSize of them), or the BCD
  } cases[] = {{dtInt8, -5},       {dtUInt8, 250},   {dtInt16, -300},       {dtWord, 65000},
               {dtBoolean, 0x0101}, {dtInt32, -70000}, {dtUInt32, 4000000000}, {dtInt64, -5000000000},
               {dtUInt64, 1LL << 40}, {dtSingle, 0},    {dtFloat, 0},           {dtFMTBCD, 0}};
  const struct {
    int32_t IdeVer;
    bool Largeint;
  } modes[] = {{250, true}, {250, false}, {110, true}};
  for (const auto& m : modes) {
    SCOPED_TRACE("framework " + std::to_string(m.IdeVer) + (m.Largeint ? " large ints" : " ints as BCD"));
    TMemSQLCursor c(m.IdeVer);
    c.FEnableLargeint = m.Largeint;
    c.Init(nullptr);
    TData* data = c.FRecordSet;
    for (const auto& k : cases) {
      TFieldDesc* f = data->CreateFieldDesc();
      f->FName = u"f" + IntToStr(data->Fields().Count());
      f->SetDataType(k.DataType);
      f->FLength = k.DataType == dtFMTBCD ? 18 : 0;
      f->FScale = k.DataType == dtFMTBCD ? 4 : 0;
      f->FSize = data->GetBufferSize(k.DataType, f->FLength);
      f->FFieldNo = uint16_t(data->Fields().Count() + 1);
      data->Fields().Add(f);
    }
    data->InitFields();
    data->Open();
    for (bool null : {false, true}) {
      void* rec = data->AllocRecBuf();
      data->InitRecord(rec);
      if (!null) {
        for (int i = 0; i < data->Fields().Count(); ++i) {
          TFieldDesc* f = data->Fields().Items(i);
          const float single = -1.5f;
          const double dbl = 1e300;
          const void* v = &cases[i].Value;
          if (f->FDataType == dtSingle) v = &single;
          if (f->FDataType == dtFloat) v = &dbl;
          if (f->FDataType == dtFMTBCD) v = &bcd;
          data->PutField(f, rec, v);
        }
      }
      data->AppendRecord(rec);
      data->FreeRecBuf(rec);
    }
    data->SetToBegin();
    for (int row = 0; row <= 2; ++row) {  // a value, a null, the end
      SCOPED_TRACE("row " + std::to_string(row));
      ASSERT_EQ(c.next(), row < 2 ? DBXERR_NONE : DBXERR_EOF);
      for (int32_t column = 1; column <= data->Fields().Count(); ++column) {
        SCOPED_TRACE("column " + std::to_string(column));
        TFieldDesc* f = c.FieldOf(column);
        ASSERT_TRUE(TMemSQLCursor::WritesWholeValue(f));
        const size_t size = size_t(c.ValueSize(f));
        std::vector<uint8_t> zeros(size + 8, 0x00), ones(size + 8, 0xFF);
        int32_t nullZeros = 99, nullOnes = 99;
        c.GetFieldData(f, zeros.data(), &nullZeros);
        c.GetFieldData(f, ones.data(), &nullOnes);
        ASSERT_EQ(nullZeros, nullOnes);
        EXPECT_EQ(nullZeros, row == 0 ? 0 : -1);
        const size_t written = nullZeros == 0 ? size : 0;
        EXPECT_TRUE(std::equal(zeros.begin(), zeros.begin() + ptrdiff_t(written), ones.begin()));
        EXPECT_TRUE(std::all_of(zeros.begin() + ptrdiff_t(written), zeros.end(), [](uint8_t b) { return b == 0x00; }));
        EXPECT_TRUE(std::all_of(ones.begin() + ptrdiff_t(written), ones.end(), [](uint8_t b) { return b == 0xFF; }));
      }
    }
  }
}

// TColumnCursor: a cursor over an in-memory record set of the fields
// given ({data type, length, scale}), whose records the test writes slot by
// slot.
struct TColumnCursor {
  struct TField {
    uint16_t DataType;
    int32_t Length, Scale;
  };
  explicit TColumnCursor(const std::vector<TField>& fields) : C(250) {
    std::vector<TTestField> named;
    for (const TField& d : fields) named.push_back({nullptr, d.DataType, d.Length, d.Scale});
    OpenWithFields(C, named);
  }
  // Append: a record whose slots Write fills (a field it leaves alone is
  // null).
  template <class F>
  void Append(F&& write) {
    TData* data = C.FRecordSet;
    void* rec = data->AllocRecBuf();
    data->InitRecord(rec);
    write(data, static_cast<uint8_t*>(rec));
    data->AppendRecord(rec);
    data->FreeRecBuf(rec);
  }
  // Read: column Column of the current row through Read(buffer, isNull),
  // into a buffer of the column's ValueSize and 8 bytes more, every byte
  // set to Fill first: the whole buffer afterwards (or the failure).
  template <class F>
  TReadout Read(int32_t column, uint8_t fill, F&& read) {
    return Catch([&](TReadout& r) {
      r.Bytes.assign(size_t(C.ValueSize(C.FieldOf(column))) + 8, fill);
      r.IsNull = 99;
      read(r.Bytes.data(), &r.IsNull);
    });
  }
  // CheckRow: every column of the current row read by its column read (of
  // Kind) and by GetFieldData, the general way, into buffers of either
  // fill: the same bytes, null state and failure.
  void CheckRow(TMemSQLCursor::TColumnReadKind kind) {
    for (int32_t column = 1; column <= C.FRecordSet->Fields().Count(); ++column) {
      SCOPED_TRACE("column " + std::to_string(column));
      const TMemSQLCursor::TColumnRead* r = C.ColumnRead(column);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(r->Kind, kind);
      for (uint8_t fill : {0x00, 0xA5}) {
        const TReadout general = Read(column, fill, [&](void* b, int32_t* n) { C.GetFieldData(column, b, n); });
        const TReadout known = Read(column, fill, [&](void* b, int32_t* n) {
          if (kind == TMemSQLCursor::crText) C.ReadColumnText(*r, b, n);
          else if (kind == TMemSQLCursor::crInt64Bcd) C.ReadColumnInt64Bcd(*r, b, n);
          else C.ReadColumnBcd(*r, b, n);
        });
        EXPECT_EQ(known, general);
      }
    }
  }
  TMemSQLCursor C;
};

// A text read by its column read is copied from its slot or its heap
// buffer without GetFieldData's steps: it must give GetFieldData's bytes
// for texts of every length up to the field's (the widening of one-byte
// heap texts at each length around its eight-character steps), wide heap
// texts, nulls, and the refusal of a heap text longer than its field.
TEST(DbxCursorColumnReads, TextsAreTheBytesGetFieldDataGives) {
  constexpr int32_t kLength = 17;
  TColumnCursor t({{dtString, kLength, 0}, {dtWideString, kLength, 0}, {dtExtString, kLength, 0},
                   {dtExtWideString, kLength, 0}});
  std::vector<String> texts;
  for (int32_t n = 0; n <= kLength + 1; ++n) {
    String s;
    for (int32_t i = 0; i < n; ++i) s += char16_t(i % 3 == 2 ? 0xE0 + i : u'a' + i);  // some above 0x7F
    texts.push_back(s);
  }
  texts.push_back(u"wide \u0416\u20AC");  // a heap text of two bytes a character
  texts.push_back(String(size_t(kLength) + 1, u'\u0416'));
  for (const String& text : texts) {
    t.Append([&](TData* data, uint8_t* rec) {
      const auto& f = data->Fields();
      const String inline16 = text.substr(0, kLength);
      std::string inline8;
      for (char16_t u : inline16) inline8 += char(u);
      std::memcpy(rec + f.Items(0)->FOffset, inline8.c_str(), inline8.size() + 1);
      std::memcpy(rec + f.Items(1)->FOffset, inline16.c_str(), 2 * inline16.size() + 2);
      // The heap slots are written as they stand, a text longer than the
      // field too (no put would store one).
      std::string narrow;
      for (char16_t u : text) narrow += char(u);
      TData::WritePtr(rec + f.Items(2)->FOffset, data->StringHeap()->AllocStr(narrow.c_str()));
      TData::WritePtr(rec + f.Items(3)->FOffset, data->StringHeap()->AllocText(text.c_str()));
      for (int i = 0; i < 4; ++i) data->SetNull(f.Items(i), rec, false);
    });
  }
  t.Append([](TData*, uint8_t*) {});  // every column null
  t.C.FRecordSet->SetToBegin();
  for (size_t row = 0; row <= texts.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    ASSERT_EQ(t.C.next(), DBXERR_NONE);
    t.CheckRow(TMemSQLCursor::crText);
  }
}

// A decimal read by its column read skips the column form's normalisation
// when the stored precision and scale are the column's: for every column
// precision 1..38 and scales at both ends, values in the column's form
// (zero, the largest of either sign, a stray half byte after the digits),
// in another form, flagged special, and null must read as GetFieldData
// reads them.
TEST(DbxCursorColumnReads, DecimalsAreTheBytesGetFieldDataGives) {
  for (int32_t precision = 1; precision <= 38; ++precision) {
    for (int32_t scale : {0, precision / 2, precision}) {
      SCOPED_TRACE("decimal(" + std::to_string(precision) + "," + std::to_string(scale) + ")");
      TColumnCursor t({{dtFMTBCD, precision, scale}});
      const String nines(size_t(precision), u'9');
      const size_t integers = size_t(precision - scale);
      const String largest = (integers > 0 ? nines.substr(0, integers) : String(u"0")) +
                             (scale > 0 ? u"." + nines.substr(integers) : String());
      std::vector<TBcd> values;
      for (const String& text : {String(u"0"), largest, u"-" + largest, String(u"-7")}) {
        TBcd in;
        ASSERT_TRUE(NormalizeBcd(StrToBcd(text), in, precision, scale) || text == u"-7");
        values.push_back(in);
      }
      values.push_back(StrToBcd(u"7"));  // its own precision and scale
      TBcd special = values[1];
      special.SignSpecialPlaces |= 0x40;
      values.push_back(special);
      // A stray half byte after an odd count of digits is not part of the
      // value.
      TBcd stray = values[2];
      stray.Fraction[precision / 2] |= (precision & 1) != 0 ? 0x0F : 0x00;
      values.push_back(stray);
      for (const TBcd& v : values) {
        t.Append([&](TData* data, uint8_t* rec) {
          TFieldDesc* f = data->Fields().Items(0);
          std::memcpy(rec + f->FOffset, &v, size_t(mdutil::BcdSlotSize(f->FLength)));
          data->SetNull(f, rec, false);
        });
      }
      t.Append([](TData*, uint8_t*) {});
      t.C.FRecordSet->SetToBegin();
      for (size_t row = 0; row <= values.size(); ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        ASSERT_EQ(t.C.next(), DBXERR_NONE);
        t.CheckRow(TMemSQLCursor::crBcd);
      }
    }
  }
}

// The BIGINT values a host reads as decimals (no large ints), all through
// (19, 0), get their digits written straight into the column's form: for
// forms with room to spare, exactly the room, too little (where the value
// keeps its own precision), a whole part of none, and forms the
// normalisation refuses, each value must be the record that normalising
// its own (Int64ToBcd) gives, byte for byte.
TEST(DbxCursorColumnReads, BigintsInTheColumnFormAreTheNormalisedRecords) {
  const int64_t values[] = {0,       1,          -1,          9,           -10,           99,
                            12345,   -1234567890123LL,         999999999999999999LL, 1000000000000000000LL,
                            INT64_MAX, INT64_MIN, INT64_MIN + 1, -100000000000000000LL};
  const struct {
    int Precision, Scale;
  } forms[] = {{19, 0}, {20, 0}, {18, 0}, {21, 2}, {40, 21}, {64, 0},  {64, 45}, {64, 63}, {5, 0},
               {1, 0},  {2, 2},  {0, 0},  {3, 4},  {65, 0},  {-1, 0}, {19, -1}, {70, 64}};
  for (const auto& f : forms) {
    for (int64_t v : values) {
      SCOPED_TRACE("(" + std::to_string(f.Precision) + "," + std::to_string(f.Scale) + ") " + std::to_string(v));
      const TBcd expected = BcdInColumnForm(Int64ToBcd(v), f.Precision, f.Scale);
      const TBcd ours = Int64InColumnForm(v, f.Precision, f.Scale);
      EXPECT_EQ(std::memcmp(&ours, &expected, sizeof ours), 0)
          << StringToUtf8(BcdToStr(ours)) << " against " << StringToUtf8(BcdToStr(expected));
    }
  }
  // The common case spelled out: -42 as bigint's (19, 0).
  const TBcd b = Int64InColumnForm(-42, 19, 0);
  EXPECT_EQ(b.Precision, 19);
  EXPECT_EQ(b.SignSpecialPlaces, 0x80);
  EXPECT_EQ(b.Fraction[8], 0x04);
  EXPECT_EQ(b.Fraction[9], 0x20);
  EXPECT_TRUE(std::all_of(b.Fraction, b.Fraction + 8, [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::all_of(b.Fraction + 10, std::end(b.Fraction), [](uint8_t x) { return x == 0; }));
}

// A BIGINT read as a decimal by its column read must give GetFieldData's
// bytes, for the column's own form and forms that fit the value or not,
// and for a null.
TEST(DbxCursorColumnReads, BigintsAsDecimalsAreTheBytesGetFieldDataGives) {
  TColumnCursor t({{dtInt64, 0, 0}, {dtInt64, 21, 2}, {dtInt64, 5, 0}, {dtInt64, 65, 0}});
  const int64_t values[] = {0, -7, 12345, 123456, INT64_MAX, INT64_MIN};
  for (int64_t v : values) {
    t.Append([&](TData* data, uint8_t* rec) {
      for (int i = 0; i < data->Fields().Count(); ++i) {
        TFieldDesc* f = data->Fields().Items(i);
        std::memcpy(rec + f->FOffset, &v, sizeof v);
        data->SetNull(f, rec, false);
      }
    });
  }
  t.Append([](TData*, uint8_t*) {});
  t.C.FRecordSet->SetToBegin();
  for (size_t row = 0; row <= std::size(values); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    ASSERT_EQ(t.C.next(), DBXERR_NONE);
    t.CheckRow(TMemSQLCursor::crInt64Bcd);
  }
}

}  // namespace
}  // namespace jvo
