// Variant access paths that the Python round trip does not reach: blob
// rollback reads, flat record buffers, the empty GUID, byte-array checks,
// null writes and values from the server.
#include <gtest/gtest.h>

#include <cstring>

#include "memdata/blob.h"
#include "memdata_fixture.h"

namespace jvo::test {
namespace {

// Every test gets a fresh record set and one loose record buffer, Rec, that is not appended to the
// set. Tests write a field with PutFieldAsVariant and read it back through Get. The steps in
// TearDown mirror those in SetUp: the complex fields are freed while the buffer that holds them
// still exists.
class DataVariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Rs.Open();
    Rec = Rs.AllocRecBuf();
    Rs.InitRecord(Rec);
    Rs.CreateComplexFields(Rec, true);
  }
  void TearDown() override {
    Rs.FreeComplexFields(Rec, true);
    Rs.FreeRecBuf(Rec);
  }
  Variant Get(int field, bool useRollback = false) {
    Variant v;
    Rs.GetFieldAsVariant(Rs.F(field), Rec, v, useRollback);
    return v;
  }
  // 0 GUID, 1 Blob, 2 ExtString, 3 Bytes(5), 4 VarBytes(5), 5 Float scale 1, 6 Reserved5, 7 Int32
  TTestRecordSet Rs{{{u"g", dtGUID},
                     {u"m", dtMemo},
                     {u"e", dtExtString, 10},
                     {u"b", dtBytes, 5},
                     {u"vb", dtVarBytes, 5},
                     {u"f", dtFloat, 0, false, 1},
                     {u"r", dtReserved5},
                     {u"i", dtInt32}}};
  void* Rec = nullptr;
};

TEST_F(DataVariantTest, EmptyGuidReadsAsTheNullGuid) {
  Rs.PutFieldAsVariant(Rs.F(0), Rec, Variant(std::string()));
  const Variant v = Get(0);
  EXPECT_EQ(v.VType(), varUString);
  EXPECT_EQ(v.AsString(), u"{00000000-0000-0000-0000-000000000000}");
}

TEST_F(DataVariantTest, BlobReadsItsRollbackCopyOnlyWhenAsked) {
  Rs.PutFieldAsVariant(Rs.F(1), Rec, Variant(String(u"old")));
  auto* blob = Rs.GetBlob(Rs.F(1), Rec);
  // Committing makes "old" the settled content, so the next write has something to keep as a
  // rollback copy.
  blob->Commit();
  EXPECT_FALSE(blob->CanRollback());
  EXPECT_EQ(Get(1, true).AsString(), u"old");  // no rollback copy: the current content
  Rs.PutFieldAsVariant(Rs.F(1), Rec, Variant(String(u"new")));
  // Fatal on purpose: without a rollback copy the next read falls back to the current content, as
  // above, and would prove nothing about the copy.
  ASSERT_TRUE(blob->CanRollback());
  EXPECT_EQ(Get(1, true).AsString(), u"old");
  EXPECT_FALSE(blob->GetUseRollback());  // switched back after the read
  EXPECT_EQ(Get(1).AsString(), u"new");
}

TEST_F(DataVariantTest, FlatBufferHoldsTextInPlace) {
  char flat[16] = "in place";
  // An ExtString field read from a buffer that holds the text itself.
  const int32_t saved = Rs.F(2)->FOffset;
  // With offset 0 the field's data starts at the first byte of rec, where the text is copied. The
  // field belongs to the shared Rs, so the offset is put back after the read.
  Rs.F(2)->FOffset = 0;
  Variant v;
  // The 16 extra bytes make room for the whole flat array whatever the record size is.
  std::vector<uint8_t> rec(static_cast<size_t>(Rs.RecordSize()) + 16, 0);
  std::memcpy(rec.data(), flat, sizeof flat);
  Rs.GetMappedFieldAsVariant(Rs.F(2), rec.data(), v, false, true);
  Rs.F(2)->FOffset = saved;
  EXPECT_EQ(v.AsAnsiString(), "in place");
}

TEST_F(DataVariantTest, ByteValuesAreChecked) {
  EXPECT_THROW(Rs.PutFieldAsVariant(Rs.F(3), Rec, Variant::FromBytes(TBytes{1, 2, 3, 4})), EAssertionFailed);
  EXPECT_THROW(Rs.PutFieldAsVariant(Rs.F(3), Rec, Variant(int32_t{1})), EAssertionFailed);
  // VarBytes(5) takes four bytes, which Bytes(5) has just refused; six are too many for it.
  Rs.PutFieldAsVariant(Rs.F(4), Rec, Variant::FromBytes(TBytes{1, 2, 3, 4}));
  EXPECT_EQ(Get(4).ByteItems(), (TBytes{1, 2, 3, 4}));
  EXPECT_THROW(Rs.PutFieldAsVariant(Rs.F(4), Rec, Variant::FromBytes(TBytes(6, 0))), EAssertionFailed);
  // The refused write left the earlier four bytes in place.
  EXPECT_EQ(Get(4).ByteItems(), (TBytes{1, 2, 3, 4}));
}

TEST_F(DataVariantTest, NullWritesAndServerValues) {
  Rs.PutFieldAsVariant(Rs.F(7), Rec, Variant(int32_t{12}));
  Rs.PutFieldAsVariant(Rs.F(7), Rec, Variant::Null());
  EXPECT_TRUE(Get(7).IsNull());
  Rs.SetNull(Rs.F(7), Rec, false);
  EXPECT_EQ(Get(7).AsInteger(), 12);  // the slot kept its value
  // An unassigned variant writes null just as Variant::Null() does.
  Rs.PutFieldAsVariant(Rs.F(7), Rec, Variant());
  EXPECT_TRUE(Get(7).IsNull());

  // Scale 1 rounds 1.25 up to 1.3. The value is exact in binary, so this is a true tie.
  Rs.PutFieldAsVariant(Rs.F(5), Rec, Variant(1.25));
  EXPECT_EQ(Get(5).AsDouble(), 1.3);
  // The extra true marks a value from the server, which is stored unrounded.
  Rs.PutFieldAsVariant(Rs.F(5), Rec, Variant(1.25), true);
  EXPECT_EQ(Get(5).AsDouble(), 1.25);
  EXPECT_THROW(Rs.PutFieldAsVariant(Rs.F(5), Rec, Variant(String(u"abc"))), EConvertError);
  EXPECT_EQ(Get(5).AsDouble(), 1.25);
}

TEST_F(DataVariantTest, UnsupportedCodesRaise) {
  try {
    // A null field reads as a null variant, so the null mark is cleared first to make the read
    // attempt a conversion.
    Rs.SetNull(Rs.F(6), Rec, false);
    Get(6);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot convert type 5");
  }
  try {
    Rs.PutFieldAsVariant(Rs.F(6), Rec, Variant(int32_t{1}));
    FAIL();
  } catch (const EConvertError& e) {
    // The write's message lacks the type number that the read's message carries.
    EXPECT_STREQ(e.what(), "Cannot convert type");
  }
}

}  // namespace
}  // namespace jvo::test
