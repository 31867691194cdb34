/*
 * Checks the statements a TDASQLGenerator builds against a real SQLite database: most tests
 * compare the exact text, and several also run it and read the table back. The Generator fixture
 * opens a temporary database, a record set over a query and a generator tied to that record set.
 * Row or BlankRow fills an old and a new record buffer and hands both to TTestService, from which
 * the generator reads its values. GenerateSQL then fills Params, and Run binds each entry from the
 * buffer it names. Buffers belong to the record set that allocated them, so they are freed before
 * it is replaced or destroyed.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "access/sql_generator.h"
#include "access/sqlite_fixture.h"

namespace jvo::test {
namespace {

// The owner side of the generator: the old and new record buffers and the
// query texts of the record set under test.
class TTestService : public TSQLGeneratorService {
  JVO_CLASS_META(TTestService, TSQLGeneratorService, TSQLGeneratorServiceMeta<TTestService>)
 public:
  // The buffers are only lent to the service. The fixture allocates them and frees them in
  // FreeBufs.
  void* GetOldRecBuf() override { return OldRec; }
  void* GetNewRecBuf() override { return NewRec; }
  String BaseSQL() override { return Base; }
  // The same text as BaseSQL, because these tests add no filter; the record count test therefore
  // finds the query unchanged inside its subquery.
  String FinalSQL() override { return Base; }
  String FilterSQL() override { return String(); }
  // Reports exactly one name as taken, which lets a test provoke a clash between a generated
  // parameter name and an existing one.
  bool ParamExists(const String& name) override { return name == Existing; }
  void* OldRec = nullptr;
  void* NewRec = nullptr;
  String Base;
  String Existing;
};

class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    Conn.reset(OpenConnection(Db.Path));
    Conn->Exec(
        "CREATE TABLE person (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, age INTEGER, note TEXT);"
        "INSERT INTO person (name, age, note) VALUES ('ann', 30, 'a'), ('bob', 40, NULL), ('cid', 50, 'c');"
        "CREATE TABLE nokey (x INTEGER, y TEXT);"
        "INSERT INTO nokey VALUES (1, 'p'), (2, 'q'), (2, NULL);");
    Open(u"SELECT id, name, age, note FROM person ORDER BY id");
  }
  // Tears down in reverse order of dependence: buffers need the record set to free them, the
  // generator points at the record set, and the record set points at the connection.
  void TearDown() override {
    FreeBufs();
    Gen.reset();
    Rs.reset();
    Conn.reset();
  }
  // Replaces the query under test. The old buffers go first, while the record set that allocated
  // them still exists, and the generator goes before the record set it was given as a plain
  // pointer.
  void Open(const String& sql) {
    FreeBufs();
    Gen.reset();
    Rs = std::make_unique<TSqliteRecordSet>();
    Rs->SetConnection(Conn.get());
    Rs->SetProp(prFetchAll, true);
    Rs->SetSQL(sql);
    Rs->Open();
    // The generator receives the class of its service, not an object. This is what makes the
    // downcast in Service() valid.
    Gen = std::make_unique<TDASQLGenerator>(TTestService::ClassInfo());
    Gen->SetIRecordSet(Rs.get());
    Service()->Base = sql;
  }
  TTestService* Service() { return static_cast<TTestService*>(Gen->Service()); }
  void FreeBufs() {
    if (Rs && OldRec) Rs->FreeRecBuf(OldRec);
    if (Rs && NewRec) Rs->FreeRecBuf(NewRec);
    OldRec = NewRec = nullptr;
  }
  // Row: the buffers of record number n (old and an editable copy).
  void Row(int n) {
    FreeBufs();
    OldRec = Rs->AllocRecBuf();
    NewRec = Rs->AllocRecBuf();
    Rs->SetToBegin();
    for (int i = 0; i < n; ++i) Rs->GetNextRecord(OldRec);
    std::memcpy(NewRec, OldRec, static_cast<size_t>(Rs->RecordSize()));
    Service()->OldRec = OldRec;
    Service()->NewRec = NewRec;
  }
  // Both buffers start as initialised records without values, as for a row about to be inserted;
  // only fields put afterwards carry a value.
  void BlankRow() {
    FreeBufs();
    OldRec = Rs->AllocRecBuf();
    NewRec = Rs->AllocRecBuf();
    Rs->InitRecord(OldRec);
    Rs->InitRecord(NewRec);
    Service()->OldRec = OldRec;
    Service()->NewRec = NewRec;
  }
  void PutText(void* rec, const char16_t* field, const String& v) { Rs->PutField(Rs->FieldByName(field), rec, v.c_str()); }
  void PutInt(void* rec, const char16_t* field, int64_t v) { Rs->PutField(Rs->FieldByName(field), rec, &v); }

  // Run: the statement with every parameter bound from the buffers its
  // entry names; returns the changed row count (or the rows of a query).
  std::vector<std::string> Run(const String& sql, TDAParamsInfo& params, int* changes = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    const std::string text = StringToUtf8(sql);
    EXPECT_EQ(sqlite3_prepare_v2(Conn->Db, text.c_str(), -1, &stmt, nullptr), SQLITE_OK) << text;
    // Markers in the text and entries in the list must match one to one, because the loop below
    // binds entry i to marker i + 1.
    EXPECT_EQ(sqlite3_bind_parameter_count(stmt), params.Count());
    for (int i = 0; i < params.Count(); ++i) {
      TDAParamInfo* p = params[i];
      Variant v;
      // An update mixes both buffers: SET values come from the new record, while the key in WHERE
      // comes from the old one, so the row is still found when its key was edited.
      Rs->GetFieldAsVariant(p->FieldDesc, p->Old ? OldRec : NewRec, v);
      BindVariant(stmt, i + 1, v);
    }
    std::vector<std::string> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* t = sqlite3_column_text(stmt, c);
        if (c > 0) line += '|';  // not ("|" or "") + ...: GCC 12 at -O3 warns falsely of a huge memcpy
        // A NULL column adds nothing, so bob's row with a NULL note reads "2|bob|40|".
        if (t != nullptr) line += reinterpret_cast<const char*>(t);
      }
      rows.push_back(line);
    }
    // The loop also ends when a step fails, so the last code tells a finished statement from a
    // broken one.
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(Conn->Db);
    if (changes != nullptr) *changes = sqlite3_changes(Conn->Db);
    sqlite3_finalize(stmt);
    return rows;
  }
  // Changes: runs the statement with the generated parameters; the changed
  // row count.
  int Changes(const String& sql) {
    int changes = 0;
    Run(sql, Params, &changes);
    return changes;
  }
  // Reads through the connection and not through the record set, so it shows what the database
  // holds now and not the rows fetched earlier.
  std::vector<std::string> Table() { return Conn->Query("SELECT id, name, age, note FROM person ORDER BY id"); }

  TempDb Db;
  std::unique_ptr<TSqliteConnection> Conn;
  std::unique_ptr<TSqliteRecordSet> Rs;
  std::unique_ptr<TDASQLGenerator> Gen;
  void* OldRec = nullptr;
  void* NewRec = nullptr;
  // Refilled by each GenerateSQL call, so a statement has to be run before the next one is
  // generated.
  TDAParamsInfo Params;
};

TEST_F(Generator, RecordSetKnowsTableKeyAndIdentity) {
  ASSERT_EQ(Rs->TablesInfo()->GetCount(), 1);
  EXPECT_EQ(Rs->GetUpdatingTableInfo()->TableName(), u"person");
  ASSERT_NE(Rs->IdentityField(), nullptr);
  EXPECT_EQ(Rs->IdentityField()->FName, u"id");
  TKeyAndDataFields fields;
  Rs->GetKeyAndDataFields(fields, false);
  ASSERT_EQ(fields.KeyFieldDescs.size(), 1u);
  EXPECT_EQ(fields.KeyFieldDescs[0]->FName, u"id");
  ASSERT_EQ(fields.DataFieldDescs.size(), 3u);  // the identity field is not updatable
  EXPECT_EQ(fields.DataFieldDescs[0]->FName, u"name");
}

// Without the modified-only flag, note is listed although it has no value, and it is bound as
// NULL. The new row gets id 4 because the table starts with three rows and numbers them itself.
TEST_F(Generator, InsertRunsInSqlite) {
  BlankRow();
  PutText(NewRec, u"name", u"dan");
  PutInt(NewRec, u"age", 60);
  const String sql = Gen->GenerateSQL(&Params, _stInsert, false);
  EXPECT_EQ(sql, u"INSERT INTO person\n  (name, age, note)\nVALUES\n  (?, ?, ?)");
  EXPECT_EQ(Changes(sql), 1);
  EXPECT_EQ(Table(), (std::vector<std::string>{"1|ann|30|a", "2|bob|40|", "3|cid|50|c", "4|dan|60|"}));
  // Only fields with a value with ModifiedFieldsOnly.
  EXPECT_EQ(Gen->GenerateSQL(&Params, _stInsert, true), u"INSERT INTO person\n  (name, age)\nVALUES\n  (?, ?)");
}

TEST_F(Generator, UpdateChangesExactlyTheRow) {
  Row(2);
  PutText(NewRec, u"name", u"bobby");
  const String sql = Gen->GenerateSQL(&Params, _stUpdate, true);
  EXPECT_EQ(sql, u"UPDATE person\nSET\n  name = ?\nWHERE\n  id = ?");
  ASSERT_EQ(Params.Count(), 2);
  EXPECT_FALSE(Params[0]->Old);
  EXPECT_TRUE(Params[1]->Old);
  // Positions inside the builders plus their offsets point at the markers.
  for (TDAParamInfo* p : Params) EXPECT_EQ(sql[static_cast<size_t>(p->StartPosition + Gen->GetParamOffset(p) - 1)], u'?');
  EXPECT_EQ(Changes(sql), 1);
  EXPECT_EQ(Table(), (std::vector<std::string>{"1|ann|30|a", "2|bobby|40|", "3|cid|50|c"}));
  // Nothing modified: no statement, no parameter.
  Row(1);
  EXPECT_EQ(Gen->GenerateSQL(&Params, _stUpdate, true), u"");
  EXPECT_EQ(Params.Count(), 0);
}

TEST_F(Generator, DeleteRemovesExactlyTheRow) {
  Row(3);
  const String sql = Gen->GenerateSQL(&Params, _stDelete, false);
  EXPECT_EQ(sql, u"DELETE FROM person\nWHERE\n  id = ?");
  EXPECT_EQ(Changes(sql), 1);
  EXPECT_EQ(Table(), (std::vector<std::string>{"1|ann|30|a", "2|bob|40|"}));
}

// The aliases carry the zero-based field position: id is field 0 and serves as the key, so name,
// age and note become _1, _2 and _3. DecodeFieldIndex reads such a name back into its number.
TEST_F(Generator, RefreshAndRecordCount) {
  Row(2);
  const String sql = Gen->GenerateSQL(&Params, _stRefresh, false);
  EXPECT_EQ(sql, u"SELECT name AS _1, age AS _2, note AS _3 FROM person\nWHERE\n  id = ?");
  EXPECT_EQ(Run(sql, Params), (std::vector<std::string>{"bob|40|"}));
  EXPECT_TRUE(Gen->FIsUsedIndexNameForFields);
  const String count = Gen->GenerateSQL(&Params, _stRecCount, false);
  EXPECT_EQ(count, u"SELECT COUNT(*) FROM (SELECT id, name, age, note FROM person ORDER BY id)");
  EXPECT_EQ(Run(count, Params), (std::vector<std::string>{"3"}));
  // A full refresh adds the key condition to the query itself.
  Rs->SetProp(prFullRefresh, true);
  const String full = Gen->GenerateSQL(&Params, _stRefresh, false);
  EXPECT_EQ(Run(full, Params), (std::vector<std::string>{"2|bob|40|"})) << StringToUtf8(full);
}

TEST_F(Generator, NamedParametersAndIndexes) {
  Gen->FSubstituteParamName = false;
  // With substitution off the markers keep their names, and a key taken from the old record gets
  // the prefix Old_.
  Row(1);
  EXPECT_EQ(Gen->GenerateSQL(&Params, _stDelete, false), u"DELETE FROM person\nWHERE\n  id = :Old_id");
  EXPECT_EQ(Gen->GenerateSQL(&Params, _stInsert, false),
            u"INSERT INTO person\n  (name, age, note)\nVALUES\n  (:name, :age, :note)");
  PutText(NewRec, u"name", u"x");
  // The last argument is a statement index that goes into every parameter name, here P_2_, so
  // several statements can share one parameter list without clashes.
  EXPECT_EQ(Gen->GenerateSQL(&Params, _stUpdate, true, 2), u"UPDATE person\nSET\n  name = :P_2_name\nWHERE\n  id = :P_2_Old_id");
  // The refresh would name its parameter id, but the service now reports that name as taken, so it
  // becomes P_1_id.
  Service()->Existing = u"id";
  EXPECT_EQ(Gen->GenerateSQL(&Params, _stRefresh, false),
            u"SELECT name AS _1, age AS _2, note AS _3 FROM person\nWHERE\n  id = :P_1_id");
}

// A comparison with NULL by "=" never matches in SQL, so a null key becomes IS NULL and needs no
// parameter. In design mode the value is ignored and the marker is written even for this row.
TEST_F(Generator, NullKeyAndDesignMode) {
  Open(u"SELECT x, y FROM nokey");
  Rs->SetProp(prKeyFields, Variant(u"y"));
  Row(3);  // y is NULL
  EXPECT_EQ(Gen->GenerateSQL(&Params, _stDelete, false), u"DELETE FROM nokey\nWHERE\n  y IS NULL");
  EXPECT_EQ(Params.Count(), 0);
  Gen->FDesignMode = true;
  EXPECT_EQ(Gen->GenerateSQL(&Params, _stDelete, false), u"DELETE FROM nokey\nWHERE\n  y = ?");
}

// The table has no primary key, so the row is identified by all its fields. Row 1 holds 1 and 'p',
// and only that row disappears.
TEST_F(Generator, WithoutKeyEveryDataFieldIsMatched) {
  Open(u"SELECT x, y FROM nokey");
  Row(1);
  const String sql = Gen->GenerateSQL(&Params, _stDelete, false);
  EXPECT_EQ(sql, u"DELETE FROM nokey\nWHERE\n  x = ? AND y = ?");
  EXPECT_EQ(Changes(sql), 1);
  EXPECT_EQ(Conn->Query("SELECT x, y FROM nokey"), (std::vector<std::string>{"2|q", "2|"}));
}

TEST_F(Generator, Errors) {
  Row(1);
  // The cast lets values through that the generator does not accept as a statement type; each must
  // raise the same message.
  for (uint8_t t : {0, 6, 9, 11}) {
    try {
      Gen->GenerateSQL(&Params, static_cast<_TStatementType>(t), false);
      ADD_FAILURE() << int(t);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Bad statement type");
    }
  }
  // An unknown key field is accepted here and only reported when a statement is generated, whereas
  // an unknown updating table below is refused by SetProp at once.
  Rs->SetProp(prKeyFields, Variant(u"name; missing"));
  try {
    Gen->GenerateSQL(&Params, _stDelete, false);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Field missing not found");
  }
  try {
    Rs->SetProp(prUpdatingTable, Variant(u"other"));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Wrong UpdatingTable value - table other is unknown");
  }
}

TEST_F(Generator, UtilityStatementsAndNames) {
  // An index name is an underscore followed by digits only; anything else gives -1.
  EXPECT_EQ(Gen->DecodeFieldIndex(u"_12"), 12);
  EXPECT_EQ(Gen->DecodeFieldIndex(u"_"), -1);
  EXPECT_EQ(Gen->DecodeFieldIndex(u"12"), -1);
  EXPECT_EQ(Gen->DecodeFieldIndex(u"_1a"), -1);
  EXPECT_EQ(Gen->GenerateTableSQL(u"person", u" id "), u"SELECT * FROM person\nORDER BY id\n");
  EXPECT_EQ(Gen->GenerateEmptyTableSQL(u"my table"), u"DELETE FROM \"my table\"");
  EXPECT_EQ(Gen->GenerateSelectValues(u"1, 2"), u"SELECT 1, 2");
  // A name holding the quote character cannot end the identifier early.
  EXPECT_EQ(Gen->GenerateEmptyTableSQL(u"a\"b"), u"DELETE FROM \"a\"\"b\"");
  Conn->Exec("CREATE TABLE \"a\"\"b\" (v INTEGER); INSERT INTO \"a\"\"b\" VALUES (1);");
  Conn->Exec(StringToUtf8(Gen->GenerateEmptyTableSQL(u"a\"b")));
  EXPECT_TRUE(Conn->Query("SELECT * FROM \"a\"\"b\"").empty());
}

// Two of the three fields come from person, yet FROM names it once. The refresh builder is called
// directly here, so the test clears the generator first and joins the parts with AssembleSQL
// itself.
TEST_F(Generator, RefreshFromFieldTablesListsEachTableOnce) {
  Conn->Exec("CREATE TABLE pet (pid INTEGER PRIMARY KEY, owner INTEGER, pname TEXT); INSERT INTO pet VALUES (1, 1, 'rex');");
  Open(u"SELECT p.id, p.name, q.pname FROM person p JOIN pet q ON q.owner = p.id");
  ASSERT_EQ(Rs->TablesInfo()->GetCount(), 2);
  Gen->Clear();
  Gen->GenerateRefreshSQLFromFieldTables();
  EXPECT_EQ(Gen->AssembleSQL(), u"SELECT p.id AS _0, p.name AS _1, q.pname AS _2 FROM \"person\", \"pet\"");
}

}  // namespace
}  // namespace jvo::test
