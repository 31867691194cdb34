// Parameters, transactions and the metadata base.
#include <memory>

#include <gtest/gtest.h>

#include "access/cr_metadata.h"
#include "access/sqlite_fixture.h"
#include "memdata/blob.h"

namespace jvo::test {
namespace {

// Checks parameter descriptors, the transaction base, metadata row sets, field descriptors and the
// key fields of a record set, mostly on objects built in memory. The metadata tests share a small
// provider whose catalog methods hand back its one in-memory row set. Rows are written and read
// through a TDataHelper over that set, so a test opens the set, allocates the helper's buffer and
// then moves through the records. A SQLite database is created where a connection is needed, for
// the metadata kinds and the key fields.
TEST(ParamDesc, NewParameterAndScalarValue) {
  TParamDesc p;
  EXPECT_TRUE(p.GetNull());
  EXPECT_TRUE(p.GetIsBound());
  EXPECT_EQ(p.GetParamType(), pdUnknown);
  EXPECT_EQ(p.GetArraySize(), 1);
  p.SetValue(int32_t(7));
  EXPECT_FALSE(p.GetNull());
  EXPECT_EQ(p.GetItemValue(0).AsInteger(), 7);
  p.SetNull(false);  // an empty value, not the previous one
  EXPECT_TRUE(p.GetValue().IsEmpty());
  p.SetValue(int32_t(7));
  p.SetItemNull(0, false);  // changes nothing
  EXPECT_EQ(p.GetValue().AsInteger(), 7);
  p.SetNull(true);
  EXPECT_TRUE(p.GetValue().IsNull());
  // A scalar parameter counts as an array of one, so index 0 is the sole valid one: both 1 and -1
  // are refused.
  EXPECT_THROW(p.SetItemValue(1, int32_t(1)), ERangeError);
  EXPECT_THROW(p.GetItemPtr(-1), ERangeError);
}

TEST(ParamDesc, ArrayModeSharesTheArray) {
  TParamDesc p;
  auto array = std::make_shared<Variant>(VarArrayOf({int32_t(1), int32_t(2), int32_t(3), int32_t(4), int32_t(5)}));
  p.SetArrayValue(array);
  EXPECT_EQ(p.GetArraySize(), 5);
  try {
    // Five elements give indexes 0 to 4, so 5 is the first one past the end.
    p.SetItemValue(5, int32_t(0));
    FAIL();
  } catch (const ERangeError& e) {
    EXPECT_EQ(e.Message(), u"Array index out of range");
  }
  p.SetItemValue(4, int32_t(40));
  EXPECT_EQ(array->VariantItems()[4].AsInteger(), 40);  // the caller's holder sees it
  array.reset();  // the parameter keeps the array alive
  EXPECT_EQ(p.GetItemValue(4).AsInteger(), 40);
  p.SetItemNull(1, true);
  EXPECT_TRUE(p.GetItemNull(1));
  EXPECT_FALSE(p.GetItemNull(0));
  // An array with a lower bound other than 0 counts its elements.
  Variant v = VarArrayCreate(1, 3, varVariant);
  TParamDesc q;
  q.SetValue(v);
  EXPECT_EQ(q.GetArraySize(), 3);
  // Item indexes start at 0 whatever the array's own bounds are. With bounds 1 to 3 the valid
  // indexes are 0, 1 and 2, so 3 fails although it is the array's upper bound.
  EXPECT_THROW(q.GetItemPtr(3), ERangeError);
  q.Clear();
  EXPECT_EQ(q.GetArraySize(), 1);
}

TEST(ParamDesc, ObjectValues) {
  TParamDesc p;
  p.SetDataType(dtBlob);
  EXPECT_TRUE(p.IsObjectValue());
  EXPECT_EQ(p.GetObject(), nullptr);
  auto* blob = new TBlob();
  p.SetObject(blob);
  EXPECT_EQ(p.GetObject(), blob);
  blob->Free();  // the parameter's Variant keeps its own reference
  EXPECT_EQ(p.GetObject(), blob);
  // The data type is still dtBlob here, but the value is now an integer, and GetObject asserts on
  // what the value holds.
  p.SetValue(int32_t(1));
  EXPECT_THROW(p.GetObject(), EAssertionFailed);
}

TEST(ParamDesc, ListsAndAssign) {
  TParamDescs list;
  auto* a = new TParamDesc();
  a->SetName(u"Abc");
  auto* b = new TParamDesc();
  b->SetName(u"abc");
  list.Add(a);
  list.Add(b);
  // Both names match when case is ignored; the parameter added first is returned.
  EXPECT_EQ(list.FindParam(u"aBC"), a);
  EXPECT_EQ(list.FindParam(u"x"), nullptr);
  // FindParam answers null for an unknown name, while ParamByName asserts, so code that merely
  // probes for a name needs FindParam.
  EXPECT_THROW(list.ParamByName(u"x"), EAssertionFailed);
  TParamDesc target;
  // Set before Assign to show that the name and parameter type are copied over while the target's
  // own value survives.
  target.SetValue(int32_t(5));
  a->SetDataType(dtInt32);
  a->SetParamType(pdOutput);
  target.Assign(a);
  EXPECT_EQ(target.GetName(), u"Abc");
  EXPECT_EQ(target.GetParamType(), pdOutput);
  EXPECT_EQ(target.GetValue().AsInteger(), 5);  // the value stays

  TDAParamInfo i1, i2;
  i1.ParamName = u"p";
  i1.StartPosition = 3;
  i2.Assign(&i1);
  EXPECT_EQ(i2.ParamName, u"p");
  EXPECT_EQ(i2.StartPosition, 3);
  // Assign accepts a matching class; a TParamDesc given to a TDAParamInfo raises a conversion
  // error.
  EXPECT_THROW(i2.Assign(a), EConvertError);
}

TEST(Transaction, BaseBehaviour) {
  TSqliteTransaction t;
  TSqliteConnection c1, c2;
  EXPECT_TRUE(t.AddConnection(&c1));
  // The results tell whether the list changed: adding a connection twice, or removing one that was
  // never added, returns false.
  EXPECT_FALSE(t.AddConnection(&c1));
  EXPECT_FALSE(t.RemoveConnection(&c2));
  EXPECT_TRUE(t.RemoveConnection(&c1));
  try {
    t.CheckActive();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Can't perform operation on inactive transaction");
  }
  t.CheckInactive();
  TSqliteTransaction active;
  // Setting the flag directly gives an active transaction without opening a database.
  active.FActive = true;
  // Taking over from an active transaction makes t active as well and clears FNativeTransaction.
  // With the inactive source below, FNativeTransaction stays true.
  t.AssignConnect(&active);
  EXPECT_TRUE(t.GetInTransaction());
  EXPECT_FALSE(t.FNativeTransaction);
  TSqliteTransaction u;
  TSqliteTransaction inactive;
  u.AssignConnect(&inactive);
  EXPECT_TRUE(u.FNativeTransaction);
  EXPECT_THROW(u.ReleaseSavepoint(u"s"), Exception);
  EXPECT_THROW(u.CommitRetaining(), Exception);
  TCRTransaction base;
  EXPECT_THROW(base.StartTransaction(), EAssertionFailed);
}

// A provider over the SQLite record set with no catalog queries.
class TTestMetaData : public TCRMetaData {
 public:
  TCRRecordSet* CreateRecordSet() override { return new TSqliteRecordSet(); }
  TData* GetTables(TRestrictions&) override {
    ++TablesCalls;
    return MemData();
  }
  TData* GetColumns(TRestrictions&) override { return MemData(); }
  TData* GetProcedures(TRestrictions&) override { return MemData(); }
  TData* GetProcedureParameters(TRestrictions&) override { return MemData(); }
  TData* GetIndexes(TRestrictions&) override { return MemData(); }
  TData* GetIndexColumns(TRestrictions&) override { return MemData(); }
  TData* GetConstraints(TRestrictions&) override { return MemData(); }
  using TCRMetaData::BeginFields;
  using TCRMetaData::EndFields;
  // Shows that a request really reached GetTables, which the returned row set alone would not
  // tell.
  int TablesCalls = 0;
};

// Reads the first count columns of each row as text joined by '|', so a row set can be compared
// with plain strings. Field numbers start at 1. For example, two columns give "Tables|TABLE_TYPE".
std::vector<std::string> Column(TData* data, int count) {
  TDataHelper h(data);
  h.AllocBuffer();
  data->SetToBegin();
  std::vector<std::string> out;
  while (h.NextRecord()) {
    std::string line;
    // Separator appended on its own: ("|" or "") + ... makes GCC 12 at -O3 warn falsely of a huge memcpy.
    for (int i = 1; i <= count; ++i) {
      if (i > 1) line += '|';
      line += StringToUtf8(h.GetFieldValue(i).AsString());
    }
    out.push_back(line);
  }
  return out;
}

// HelperRows: an open row set of the given columns and a helper over it
// holding a fresh record.
struct HelperRows {
  struct Column {
    const char16_t* Name;
    uint16_t Type;
    int Length = -1;
  };
  // The order matters: the fields are complete before the row set opens, and the helper's buffer
  // exists before InitRecord prepares a record in it.
  explicit HelperRows(std::initializer_list<Column> columns) {
    Md.BeginFields();
    for (const Column& c : columns) Md.AddField(c.Name, c.Type, c.Length);
    Md.EndFields();
    Md.MemData()->Open();
    H.AllocBuffer();
    H.InitRecord();
  }
  TTestMetaData Md;
  // Must stay declared after Md: members are built in declaration order and this initializer calls
  // Md.MemData(). Destruction runs in reverse, so the helper goes before the row set it refers to.
  TDataHelper H{Md.MemData()};
};

TEST(MetaData, KindsAndRestrictions) {
  TempDb db;
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  TTestMetaData md;
  TRestrictions none;
  // An empty kind gives the same answer as asking for the list of kinds.
  TData* kinds = md.GetMetaData(c.get(), nullptr, u"", none);
  EXPECT_EQ(Column(kinds, 1),
            (std::vector<std::string>{"Columns", "ConstraintColumns", "Constraints", "IndexColumns", "Indexes",
                                      "MetaDataKinds", "ProcedureParameters", "Procedures", "Restrictions",
                                      "Tables"}));
  TData* all = md.GetMetaData(c.get(), nullptr, u"restrictions", none);
  const std::vector<std::string> rows = Column(all, 2);
  ASSERT_EQ(rows.size(), 35u);
  EXPECT_EQ(rows.front(), "Columns|TABLE_CATALOG");
  EXPECT_EQ(rows.back(), "Tables|TABLE_TYPE");
  // Either key restricts the list to one kind. The value is trimmed and matched without regard to
  // case, and the rows carry it in lower case, "tables", where the unrestricted list shows
  // "Tables".
  for (const char16_t* key : {u"METAINFO_NAME", u"METADATA_NAME"}) {
    TRestrictions r;
    r.Add(key, u" Tables ");
    EXPECT_EQ(Column(md.GetMetaData(c.get(), nullptr, u"Restrictions", r), 2),
              (std::vector<std::string>{"tables|TABLE_CATALOG", "tables|TABLE_SCHEMA", "tables|TABLE_NAME",
                                        "tables|TABLE_TYPE"}));
  }
  md.GetMetaData(c.get(), nullptr, u"  Tables ", none);
  EXPECT_EQ(md.TablesCalls, 1);
  // Being in the list of kinds does not mean a kind can be requested: ConstraintColumns is listed
  // above and still refused here.
  for (const char16_t* kind : {u"packages", u"constraintcolumns", u"users", u"whatever"}) {
    try {
      md.GetMetaData(c.get(), nullptr, kind, none);
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Unsupported metadata kind");
    }
  }
}

TEST(MetaData, AddFieldSizes) {
  TTestMetaData md;
  md.AddField(u"S", dtString, 100);
  md.AddField(u"W", dtWideString, 10);
  md.AddField(u"I", dtInt32, -1);
  md.AddField(u"B", dtBoolean);
  TFieldDescs& f = md.MemData()->Fields();
  // Text sizes include the terminator: 100 characters take 101 bytes, and 10 wide characters take
  // (10 + 1) * 2 = 22. An integer has its fixed 4 bytes, and its length of -1 is stored as 0.
  EXPECT_EQ(f[0]->FSize, 101);
  EXPECT_EQ(f[0]->FLength, 100);
  EXPECT_EQ(f[1]->FSize, 22);
  EXPECT_EQ(f[2]->FSize, 4);
  EXPECT_EQ(f[2]->FLength, 0);
  EXPECT_EQ(f[3]->FSize, 2);
  EXPECT_EQ(f[3]->FFieldNo, 4);
}

// Table columns and procedure parameters are described by the same typed
// columns after their owner's name.
TEST(MetaData, TypedItemColumns) {
  TTestMetaData md;
  // Writes each field as name:type:size, so a changed order, type or size shows up in a single
  // comparison.
  auto layout = [&md] {
    std::string out;
    for (TFieldDesc* f : md.MemData()->Fields())
      out += StringToUtf8(f->FName) + ":" + std::to_string(f->FDataType) + ":" + std::to_string(f->FSize) + " ";
    return out;
  };
  md.CreateColumnsFields();
  EXPECT_EQ(layout(),
            "RECNO:9:4 CATALOG_NAME:1:101 SCHEMA_NAME:1:101 TABLE_NAME:1:101 COLUMN_NAME:1:101 COLUMN_POSITION:9:4 "
            "COLUMN_TYPE:9:4 COLUMN_DATATYPE:9:4 COLUMN_TYPENAME:1:51 COLUMN_SUBTYPE:9:4 COLUMN_LENGTH:9:4 "
            "COLUMN_PRECISION:9:4 COLUMN_SCALE:9:4 COLUMN_NULLABLE:9:4 ");
  // Called on the same provider without a reset: the expected text holds just the parameter
  // columns, so the earlier column layout must have been replaced.
  md.CreateProcedureParametersFields();
  EXPECT_EQ(layout(),
            "RECNO:9:4 CATALOG_NAME:1:101 SCHEMA_NAME:1:101 PROC_NAME:1:101 PARAM_NAME:1:101 PARAM_POSITION:9:4 "
            "PARAM_TYPE:9:4 PARAM_DATATYPE:9:4 PARAM_TYPENAME:1:51 PARAM_SUBTYPE:9:4 PARAM_LENGTH:9:4 "
            "PARAM_PRECISION:9:4 PARAM_SCALE:9:4 PARAM_NULLABLE:9:4 ");
}

// A Boolean written through the helper keeps to its slot: the 16-bit value
// leaves the field after it intact.
TEST(MetaData, BooleanLeavesItsNeighbourIntact) {
  HelperRows rows{{u"B", dtBoolean}, {u"W", dtWord}};
  TDataHelper& h = rows.H;
  // The neighbour is filled first with all bits set, so a Boolean write running past its 2 bytes
  // would change it.
  h.SetFieldValue(2, Variant(uint16_t(0xFFFF)));
  h.SetFieldValue(1, Variant(true));
  EXPECT_TRUE(h.GetFieldValue(1).AsBoolean());
  EXPECT_EQ(h.GetFieldValue(2).AsInteger(), 0xFFFF);
}

// Rows written and read by the helper go through the row set's own Variant
// conversions: text into an integer column is parsed, each code answers its
// own Variant kind, Null and Empty make a field null, and text that is no
// number fails without touching the record.
TEST(MetaData, HelperUsesTheRowSetVariantAccess) {
  HelperRows rows{{u"N", dtInt32}, {u"S", dtString, 5}};
  TDataHelper& h = rows.H;
  TMemData* data = rows.Md.MemData();
  h.SetFieldValue(1, Variant(u"12"));
  h.SetFieldValue(2, Variant(u"abc"));
  // The record has not been appended yet and already holds 12; the first row read back below still
  // shows 12, so the failed conversion left it alone.
  EXPECT_THROW(h.SetFieldValue(1, Variant(u"x")), EConvertError);
  h.AppendRecord();
  // Starts the second record afresh, so the values of the first cannot stand in for the nulls
  // written next.
  h.InitRecord();
  h.SetFieldValue(1, Variant::Null());
  h.SetFieldValue(2, Variant());
  h.AppendRecord();
  data->SetToBegin();
  ASSERT_TRUE(h.NextRecord());
  const Variant n = h.GetFieldValue(1);
  EXPECT_EQ(n.VType(), varInteger);
  EXPECT_EQ(n.AsInteger(), 12);
  const Variant s = h.GetFieldValue(2);
  EXPECT_EQ(s.VType(), varString);
  EXPECT_EQ(s.AsString(), u"abc");
  ASSERT_TRUE(h.NextRecord());
  EXPECT_TRUE(h.GetFieldValue(1).IsNull());
  EXPECT_TRUE(h.GetFieldValue(2).IsNull());
  EXPECT_FALSE(h.NextRecord());
}

TEST(CRFieldDesc, ActualNameQuotedIsCached) {
  TCRFieldDesc f(TSqliteRecordSet::ClassInfo());
  TSQLInfo info(nullptr);
  f.FActualName = u"col";
  EXPECT_EQ(f.ActualNameQuoted(&info, false), u"col");
  EXPECT_EQ(f.ActualNameQuoted(&info, true), u"\"col\"");
  // Both forms were cached by the calls above, so renaming the field afterwards changes neither
  // answer.
  f.FActualName = u"other";
  EXPECT_EQ(f.ActualNameQuoted(&info, false), u"col");
  EXPECT_EQ(f.ActualNameQuoted(&info, true), u"\"col\"");
  TCRFieldDesc g(TSqliteRecordSet::ClassInfo());
  g.FDBType = 7;
  g.FDefaultExpr = u"1";
  // Assign copies the actual name but leaves the target's database type and default expression.
  // The name copied is the current "other", not the cached "col".
  g.Assign(&f);
  EXPECT_EQ(g.FDBType, 7);
  EXPECT_EQ(g.FDefaultExpr, u"1");
  EXPECT_EQ(g.FActualName, u"other");
}

TEST(RecordSetKeys, ArtificialUpdatingTableAndKeyFields) {
  TempDb db;
  std::unique_ptr<TSqliteConnection> c(OpenConnection(db.Path));
  // The key order (b, a) is deliberately the reverse of the column order, so the test can tell
  // which of the two the key list follows.
  c->Exec("CREATE TABLE k (a INTEGER, b TEXT, PRIMARY KEY (b, a)); INSERT INTO k VALUES (1, 'x');");
  TSqliteRecordSet rs;
  rs.SetConnection(c.get());
  rs.SetSQL(u"SELECT 1 AS one");  // a query without tables
  // The query names no table, so the updating table given here becomes the single entry in
  // TablesInfo and is marked artificial.
  rs.SetProp(prUpdatingTable, Variant(u"k"));
  rs.Open();
  EXPECT_TRUE(rs.UpdTableIsArtificial());
  EXPECT_EQ(rs.TablesInfo()->GetCount(), 1);
  rs.Close();
  TSqliteRecordSet ks;
  ks.SetConnection(c.get());
  ks.SetSQL(u"SELECT a, b FROM k");
  ks.Open();
  TFieldDescArray keys;
  ks.GetKeyFieldDescs(keys);  // from the table's key list
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]->FName, u"b");
  ks.SetProp(prKeyFields, Variant(u"\"a\""));  // compared after unquoting
  // The array still holds two keys from the call before; the size of 1 shows that its contents are
  // replaced, not appended to.
  ks.GetKeyFieldDescs(keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]->FName, u"a");
  // With a single key field left, that field is chosen as the generator field.
  ks.DetectKeyGeneratorField();
  EXPECT_EQ(ks.KeyGeneratorField(), keys[0]);
}

}  // namespace
}  // namespace jvo::test
