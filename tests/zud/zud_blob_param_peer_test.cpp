// Blob values as command parameters against the loopback test server
// (testserver/, Python): a blob reference sent as a VARCHAR(MAX),
// NVARCHAR(MAX) or VARBINARY(MAX) value (and as TEXT, NTEXT and IMAGE below
// protocol 7.2) comes back equal, empty values stay empty and NULL blobs
// stay NULL; output parameters of the (MAX) and text types are read into
// the parameters' blobs, replacing what they held; the rows of a server
// result are sorted by the record set after all are fetched.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "memdata/blob.h"
#include "memdata/data_types.h"
#include "support/testserver_process.h"
#include "zud/mssql_connection.h"
#include "zud/zud_command.h"
#include "zud/zud_record_set.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

std::unique_ptr<TTDS7RecordSet> NewRecordSet(TMSSQLConnection& C, const String& SQL) {
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(&C);
  rs->SetSQL(SQL);
  return rs;
}

std::unique_ptr<TTDS7Command> NewCommand(TMSSQLConnection& C, const String& SQL) {
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(&C);
  cmd->SetSQL(SQL);
  return cmd;
}

// TBlobRef: one blob and the Variant that refers to it (the caller's
// reference is given to the Variant).
struct TBlobRef {
  explicit TBlobRef(bool Unicode) : Blob(new TBlob(Unicode)) {
    Ref = Blob->ToVariant();
    Blob->Free();
  }
  TBlob* Blob;
  Variant Ref;
};

// Payload: n units of the kind the type holds: n bytes of printable ASCII
// text for VARCHAR (any code page reads it alike), n UTF-16 characters
// (2n bytes) with Greek ones among them for NVARCHAR, n bytes of every
// value for VARBINARY.
TBytes Payload(uint16_t DataType, size_t n) {
  if (DataType == dtWideMemo) {
    TBytes b(2 * n);
    for (size_t i = 0; i < n; ++i) {
      const char16_t c = char16_t(0x41 + i % 26 + (i % 5 == 0 ? 0x3A0 : 0));
      b[2 * i] = uint8_t(c);
      b[2 * i + 1] = uint8_t(c >> 8);
    }
    return b;
  }
  TBytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = DataType == dtMemo ? uint8_t(0x20 + (i * 7 + i / 95) % 95) : uint8_t(i * 31 + i / 256);
  return b;
}

// The blob of the first row's field v, or nullptr when it is NULL.
TBytes FirstRowBlob(TTDS7RecordSet& Rs, bool& IsNull, uint16_t& FieldType) {
  void* rec = Rs.AllocRecBuf();
  Rs.SetToBegin();
  Rs.GetNextRecord(rec);
  TBytes out;
  IsNull = true;
  FieldType = 0;
  if (!Rs.Eof()) {
    TFieldDesc* f = Rs.Fields().FindField(u"v");
    if (f != nullptr) {
      FieldType = f->FDataType;
      IsNull = Rs.GetNull(f, rec);
      if (!IsNull) out = Rs.GetBlob(f, rec)->GetAsBytes();
    }
  }
  Rs.FreeRecBuf(rec);
  return out;
}

struct TBlobType {
  uint16_t DataType;
  const char* SqlType;
  uint16_t FieldType;  // what the echoed column reads into
};

constexpr TBlobType kMaxTypes[] = {
    {dtMemo, "varchar(max)", dtMemo},
    {dtWideMemo, "nvarchar(max)", dtWideMemo},
    {dtBlob, "varbinary(max)", dtBlob},
};

constexpr size_t kSizes[] = {0, 1, 8000, 8001, 1000003};

TEST(ZudBlobParamPeer, MaxTypeBlobsOfEverySizeEchoEqual) {
  std::vector<std::string> args;
  for (const TBlobType& t : kMaxTypes) {
    args.push_back("--procedure");
    args.push_back(std::string("CREATE PROCEDURE echo_") + std::to_string(t.DataType) + " @v " + t.SqlType +
                   " AS SELECT @v AS v");
  }
  test::TPeerServer srv(args);
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  for (const TBlobType& t : kMaxTypes) {
    for (size_t n : kSizes) {
      for (bool byName : {true, false}) {
        SCOPED_TRACE(std::string(t.SqlType) + " " + std::to_string(n) + (byName ? " EXEC" : " sp_executesql"));
        const String sql = byName ? Utf8ToString("EXEC echo_" + std::to_string(t.DataType) + " :v")
                                  : String(u"SELECT :v AS v");
        auto rs = NewRecordSet(*c, sql);
        TParamDesc* p = rs->GetCommand()->Params().FindParam(u"v");
        ASSERT_NE(p, nullptr);
        p->SetDataType(t.DataType);
        p->SetParamType(pdInput);
        // A declared size never cuts a blob (sp_executesql declares MAX).
        p->SetSize(10);
        TBlobRef b(t.DataType == dtWideMemo);
        b.Blob->SetAsBytes(Payload(t.DataType, n));
        p->SetValue(b.Ref);
        ASSERT_EQ(static_cast<TMSParamDesc*>(p)->GetAsBlobRef(), b.Blob) << "the reference is kept";
        EXPECT_FALSE(p->GetNull());
        rs->Open();
        bool isNull = true;
        uint16_t fieldType = 0;
        const TBytes back = FirstRowBlob(*rs, isNull, fieldType);
        rs->Close();
        EXPECT_EQ(fieldType, t.FieldType);
        EXPECT_FALSE(isNull) << "an empty value is not NULL";
        EXPECT_EQ(back.size(), t.DataType == dtWideMemo ? 2 * n : n);
        EXPECT_TRUE(back == Payload(t.DataType, n));
      }
    }
  }
}

TEST(ZudBlobParamPeer, NullBlobsGoAsNull) {
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  for (const TBlobType& t : kMaxTypes) {
    SCOPED_TRACE(t.SqlType);
    auto rs = NewRecordSet(*c, u"SELECT :v AS v");
    TParamDesc* p = rs->GetCommand()->Params().FindParam(u"v");
    p->SetDataType(t.DataType);
    p->SetParamType(pdInput);
    TBlobRef b(t.DataType == dtWideMemo);
    b.Blob->SetAsBytes(Payload(t.DataType, 5));
    p->SetValue(b.Ref);
    p->SetNull(true);  // clears the blob the parameter refers to
    EXPECT_TRUE(b.Blob->IsNull());
    EXPECT_TRUE(p->GetNull());
    rs->Open();
    bool isNull = false;
    uint16_t fieldType = 0;
    FirstRowBlob(*rs, isNull, fieldType);
    rs->Close();
    EXPECT_TRUE(isNull);
    // A blob that was never written is NULL as well.
    TBlobRef fresh(false);
    p->SetValue(fresh.Ref);
    EXPECT_TRUE(p->GetNull());
  }
}

constexpr const char* kOutProc =
    "CREATE PROCEDURE outs @i1 varchar(max), @i2 nvarchar(max), @i3 varbinary(max), "
    "@o1 varchar(max) OUTPUT, @o2 nvarchar(max) OUTPUT, @o3 varbinary(max) OUTPUT AS BEGIN "
    "SET @o1 = @i1; SET @o2 = @i2; SET @o3 = @i3 END";

// PlainValue: the payload as the Variant a caller would pass without a
// blob: 8-bit text, UTF-16 text or a byte array.
Variant PlainValue(uint16_t DataType, const TBytes& b) {
  if (DataType == dtMemo) return Variant(std::string(b.begin(), b.end()));
  if (DataType == dtWideMemo) {
    String s(b.size() / 2, u'\0');
    for (size_t k = 0; k < s.size(); ++k) s[k] = char16_t(b[2 * k] | (b[2 * k + 1] << 8));
    return Variant(s);
  }
  return Variant::FromBytes(b);
}

// CallOuts: outs called with inputs of n bytes (NULL for n < 0); each
// output parameter holds Prefill (a blob with a longer value, so a shorter
// result must replace it), or nothing.
void CallOuts(TMSSQLConnection& C, long n, bool Prefill, const std::string& Sql = "EXEC outs :i1, :i2, :i3, "
                                                                                  ":o1, :o2, :o3") {
  auto cmd = NewCommand(C, Utf8ToString(Sql));
  TParamDescs& ps = cmd->Params();
  ASSERT_EQ(ps.Count(), 6);
  std::vector<std::unique_ptr<TBlobRef>> outs;
  for (int i = 0; i < 3; ++i) {
    const TBlobType& t = kMaxTypes[i];
    TParamDesc* in = ps.Items(i);
    in->SetDataType(t.DataType);
    in->SetParamType(pdInput);
    in->SetValue(n >= 0 ? PlainValue(t.DataType, Payload(t.DataType, size_t(n))) : Variant::Null());
    TParamDesc* out = ps.Items(3 + i);
    out->SetDataType(t.DataType);
    out->SetParamType(pdInputOutput);
    if (Prefill) {
      outs.push_back(std::make_unique<TBlobRef>(t.DataType == dtWideMemo));
      outs.back()->Blob->SetAsBytes(Payload(t.DataType, 20000));
      out->SetValue(outs.back()->Ref);
    }
  }
  cmd->Execute();
  for (int i = 0; i < 3; ++i) {
    const TBlobType& t = kMaxTypes[i];
    SCOPED_TRACE(std::string(t.SqlType) + " output");
    auto* out = static_cast<TMSParamDesc*>(ps.Items(3 + i));
    TBlob* blob = out->GetAsBlobRef();
    if (Prefill) {
      EXPECT_EQ(blob, outs[size_t(i)]->Blob) << "the parameter's own blob";
    }
    if (n < 0) {
      EXPECT_TRUE(out->GetNull());
      if (blob != nullptr) {
        EXPECT_TRUE(blob->IsNull()) << "NULL clears the blob";
      }
      continue;
    }
    ASSERT_NE(blob, nullptr) << "the output went into a blob";
    EXPECT_FALSE(out->GetNull());
    const TBytes expected = Payload(t.DataType, size_t(n));
    EXPECT_TRUE(blob->GetAsBytes() == expected) << blob->GetSize() << " bytes";
    // GetValue reads the blob: text, or the bytes of a Blob parameter.
    const Variant v = out->GetValue();
    if (t.DataType == dtBlob) {
      EXPECT_TRUE(v.AsBytes() == expected);
    } else if (t.DataType == dtMemo) {
      EXPECT_EQ(v.AsAnsiString(), std::string(expected.begin(), expected.end()));
    } else {
      EXPECT_EQ(v.AsString().size() * 2, expected.size());
    }
  }
}

TEST(ZudBlobParamPeer, MaxTypeOutputsGoIntoBlobs) {
  test::TPeerServer srv({"--procedure", kOutProc});
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  for (long n : {0L, 1L, 8001L, 1000003L, -1L}) {
    for (bool prefill : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (prefill ? " into a longer blob" : " into a new blob"));
      CallOuts(*c, n, prefill);
    }
  }
}

TEST(ZudBlobParamPeer, TextTypeOutputsBelow72GoIntoBlobs) {
  // Below 7.2 the server sends (MAX) values as TEXT, NTEXT and IMAGE, and
  // the driver sends Memo, WideMemo and Blob parameters so too.
  test::TPeerServer srv({"--tds", "7.1", "--procedure", kOutProc});
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  for (long n : {0L, 1L, 8001L, 300007L, -1L}) {
    for (bool prefill : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (prefill ? " into a longer blob" : " into a new blob"));
      CallOuts(*c, n, prefill);
    }
  }
}

TEST(ZudBlobParamPeer, TextOutputOfANonBlobParameterArrivesAsABlob) {
  test::TPeerServer srv({"--procedure",
                               "CREATE PROCEDURE tout @i varchar(50), @o text OUTPUT, @n ntext OUTPUT, "
                               "@g image OUTPUT AS BEGIN SET @o = @i; SET @n = N'\xCE\xA9' + @i; "
                               "SET @g = 0x00FF10 END"});
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  auto cmd = NewCommand(*c, u"EXEC tout :i, :o, :n, :g");
  TParamDescs& ps = cmd->Params();
  ASSERT_EQ(ps.Count(), 4);
  ps.Items(0)->SetDataType(dtString);
  ps.Items(0)->SetParamType(pdInput);
  ps.Items(0)->SetValue(Variant(std::string("caf\xC3\xA9")));
  // TEXT into a String parameter: a new 8-bit blob carries it.
  ps.Items(1)->SetDataType(dtString);
  ps.Items(1)->SetParamType(pdOutput);
  // NTEXT into a WideMemo parameter: a new UTF-16 blob.
  ps.Items(2)->SetDataType(dtWideMemo);
  ps.Items(2)->SetParamType(pdOutput);
  // IMAGE into a Blob parameter.
  ps.Items(3)->SetDataType(dtBlob);
  ps.Items(3)->SetParamType(pdOutput);
  cmd->Execute();
  TBlob* text = static_cast<TMSParamDesc*>(ps.Items(1))->GetAsBlobRef();
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(text->IsUnicode());
  EXPECT_EQ(text->GetAsAnsiString(), "caf\xC3\xA9") << "decoded from the column's code page";
  EXPECT_EQ(ps.Items(1)->GetValue().AsAnsiString(), "caf\xC3\xA9");
  TBlob* ntext = static_cast<TMSParamDesc*>(ps.Items(2))->GetAsBlobRef();
  ASSERT_NE(ntext, nullptr);
  EXPECT_TRUE(ntext->IsUnicode());
  EXPECT_EQ(ntext->GetAsWideString(), u"\u03A9caf\u00E9");
  TBlob* image = static_cast<TMSParamDesc*>(ps.Items(3))->GetAsBlobRef();
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->GetAsBytes() == (TBytes{0x00, 0xFF, 0x10}));
  EXPECT_TRUE(ps.Items(3)->GetValue().AsBytes() == (TBytes{0x00, 0xFF, 0x10}));
}

// The rows of a result sorted by the record set: forward fetching in blocks
// of 3 rows, so the sort must fetch the rest first.
TEST(ZudBlobParamPeer, SortItemsOrdersAllRowsOfAResult) {
  test::TPeerServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = srv.Connect();
  c->ExecuteSQL(u"CREATE TABLE s (id int, name nvarchar(20), amount decimal(10,2), at datetime)");
  c->ExecuteSQL(
      u"INSERT INTO s VALUES (1, N'beta', 5.5, '2020-01-03'), (2, N'Alpha', 5.5, '2020-01-01'), "
      u"(3, N'alpha', NULL, '2020-01-02'), (4, N'gamma', -1, '2019-12-31'), (5, N'Beta', 10, '2020-01-05'), "
      u"(6, NULL, 0, '2020-01-04'), (7, N'delta', 5.5, '2020-01-06'), (8, N'alpha', 3, '2020-01-07')");
  const struct {
    const char16_t* Index;
    const char* Expected;  // ids in order
  } cases[] = {
      {u"id DESC", "8,7,6,5,4,3,2,1"},
      {u"at", "4,2,3,1,6,5,7,8"},
      {u"amount;id", "3,4,6,8,1,2,7,5"},         // NULL first, ties by id
      {u"amount DESC;id DESC", "5,7,2,1,8,6,4,3"},
      {u"name CIS;id", "6,2,3,8,1,5,7,4"},        // case folded, NULL first
      {u"name CS;id", "6,2,5,3,8,1,7,4"},         // by code point: upper case first
  };
  for (bool nonBlocking : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(StringToUtf8(k.Index) + (nonBlocking ? " non-blocking" : ""));
      auto rs = NewRecordSet(*c, u"SELECT id, name, amount, at FROM s");
      rs->FFetchAll = false;
      rs->FFetchRows = 3;
      rs->GetCommand()->SetProp(prNonBlocking, nonBlocking);
      rs->Open();
      rs->SetIndexFieldNames(k.Index);
      // In non-blocking mode the rows arrive on a worker and are sorted when
      // it ends.
      if (nonBlocking) rs->WaitForFetch();
      void* rec = rs->AllocRecBuf();
      rs->SetToBegin();
      std::string ids;
      for (;;) {
        rs->GetNextRecord(rec);
        if (rs->Eof()) break;
        Variant v;
        rs->GetFieldAsVariant(rs->Fields().FindField(u"id"), rec, v);
        if (!ids.empty()) ids += ",";
        ids += std::to_string(v.AsInteger());
      }
      rs->FreeRecBuf(rec);
      EXPECT_EQ(ids, k.Expected);
      EXPECT_EQ(rs->GetCommand()->GetCursorState(), csFetched) << "every row was fetched";
      rs->Close();
    }
  }
}

}  // namespace
}  // namespace jvo
