// The metadata object without a server: its options, the database
// description it builds itself, the command interpreter's reading of names,
// patterns and trailing words, and the quoting of names for catalogue SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbx/sqlserver_command.h"
#include "dbx/sqlserver_metadata.h"
#include "lexer/parser.h"
#include "zud/mssql_parser.h"

namespace jvo {
namespace {

// TRecordingMetaData: records the catalogue calls the interpreter makes.
class TRecordingMetaData : public TCRSQLMetaData {
 public:
  explicit TRecordingMetaData(TCRSQLConnection* connection) : TCRSQLMetaData(connection) {}
  TParser* CreateParser() override { return new TMSParser(String()); }
  // The catalogue overrides flatten their arguments into one string, so a test checks a whole call
  // with one comparison. The brackets keep an empty name visible as [].
  uint16_t getObjectList(int32_t kind, TMemSQLCursor** c) override { return Record(u"objects " + IntToStr(kind), c); }
  uint16_t getTables(const char16_t* name, uint32_t mask, TMemSQLCursor** c) override {
    return Record(u"tables [" + String(name) + u"] " + IntToStr(mask), c);
  }
  uint16_t getProcedures(const char16_t* name, uint32_t kind, TMemSQLCursor** c) override {
    return Record(u"procedures [" + String(name) + u"] " + IntToStr(kind), c);
  }
  uint16_t getColumns(const char16_t* table, const char16_t* column, uint32_t kind, TMemSQLCursor** c) override {
    return Record(u"columns [" + String(table) + u"] [" + String(column) + u"] " + IntToStr(kind), c);
  }
  uint16_t getProcedureParams(const char16_t* proc, const char16_t* param, TMemSQLCursor** c) override {
    return Record(u"params [" + String(proc) + u"] [" + String(param) + u"]", c);
  }
  uint16_t getIndices(const char16_t* table, uint32_t kind, TMemSQLCursor** c) override {
    return Record(u"indices [" + String(table) + u"] " + IntToStr(kind), c);
  }
  // Both error getters return 0 and leave their output untouched, so a caller gets neither text
  // nor length from this class.
  uint16_t getErrorMessage(char16_t*) override { return 0; }
  uint16_t getErrorMessageLen(int16_t*) override { return 0; }

  // Clears the caller's cursor and reports success with 0, as if the query ran without giving a
  // reader. c is written unconditionally and must not be null.
  uint16_t Record(const String& call, TMemSQLCursor** c) {
    Calls.push_back(call);
    *c = nullptr;
    return 0;
  }
  // Kept in call order and not cleared by this class, so a test that needs a clean list makes a
  // new object.
  std::vector<String> Calls;
};

TEST(DbxMetaData, OptionsKeepNamesInUpperCaseAndCheckTheCapacity) {
  TCRSQLConnection connection(250);
  TRecordingMetaData m(&connection);
  EXPECT_EQ(m.SetOption(eMetaSchemaName, u"dbo"), 0);
  EXPECT_EQ(m.FSchemaName, u"DBO");
  EXPECT_EQ(m.SetOption(eMetaCatalogName, u"S\u00e4les"), 0);
  EXPECT_EQ(m.FCatalogName, u"S\u00e4LES") << "only a to z change";
  // A null value is accepted and reads back as empty text.
  EXPECT_EQ(m.SetOption(eMetaPackageName, nullptr), 0);
  EXPECT_EQ(m.FPackageName, u"");
  char16_t buffer[8];
  // The filler shows whether a refused GetOption wrote anything to the buffer.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  int16_t length = -1;
  // DBO needs four units with its terminator, so a capacity of 3 is refused with 14 and the buffer
  // keeps its filler; a capacity of 4 just fits.
  EXPECT_EQ(m.GetOption(eMetaSchemaName, buffer, 3, &length), 14);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(m.GetOption(eMetaSchemaName, buffer, 4, &length), 0);
  EXPECT_EQ(String(buffer), u"DBO");
  // The schema name option leaves length alone even on success, while the quote character option
  // below does set it.
  EXPECT_EQ(length, -1);
  EXPECT_EQ(m.GetOption(eMetaObjectQuoteChar, buffer, 8, &length), 0);
  EXPECT_EQ(String(buffer), u" ");
  EXPECT_EQ(length, 4);
  // The flag is read from the connection at the time of the call, so changing it after m was built
  // turns the blank into a double quote.
  connection.FUseQuoteChar = true;
  EXPECT_EQ(m.GetOption(eMetaObjectQuoteChar, buffer, 8, &length), 0);
  EXPECT_EQ(String(buffer), u"\"");
}

TEST(DbxMetaData, TheDatabaseDescriptionIsOneRow) {
  TCRSQLConnection connection(250);
  TRecordingMetaData m(&connection);
  for (int round = 0; round < 2; ++round) {  // the cursor is reused
    TMemSQLCursor* c = nullptr;
    ASSERT_EQ(m.GetDatabaseInfo(&c), 0);
    // The cursor belongs to the metadata object, so the caller must not free it.
    ASSERT_EQ(c, m.FMemCursor.get());
    int32_t columns = 0;
    c->getColumnCount(&columns);
    ASSERT_EQ(columns, 6);
    ASSERT_EQ(c->next(), 0);
    // The outputs start with values other than the expected ones, so a getValue that writes
    // nothing fails the test.
    int32_t maxCommands = 0, isNull = 1;
    c->getValue(3, &maxCommands, &isNull);
    EXPECT_EQ(maxCommands, 2147483647);
    int16_t nested = 1;
    c->getValue(5, &nested, &isNull);
    EXPECT_EQ(nested, 0);
    char16_t quote[4] = {u'#', u'#'};
    c->getValue(1, quote, &isNull);
    EXPECT_EQ(isNull, 0);
    // The quote column is empty text and not null: isNull is 0 while the first unit is the
    // terminator.
    EXPECT_EQ(quote[0], 0);
    // A second next must find the end. The next round then passes only if the reused cursor stands
    // before its row again.
    EXPECT_EQ(c->next(), DBXERR_EOF);
  }
}

TEST(DbxMetaData, TheInterpreterReadsNamesPatternsAndWords) {
  // Each row pairs a command with the one call it must cause and the names it leaves behind.
  // GetColumns sales.dbo.orders.id reads its parts from the right: column id, table orders, schema
  // dbo.
  struct {
    const char16_t* Text;
    // The text built by Record. A lone % arrives as an empty name, and trailing words combine into
    // the mask: View gives 2, View SystemTable gives 6, no word gives 1. Quoted [t_1] becomes
    // t[_]1 for tables, but [p_1] stays as it is for GetProcedures.
    const char16_t* Call;
    // Upper case, as SetOption stores it. It stays empty when the owner is left out, as in
    // master..orders.%.
    const char16_t* Schema;
    const char16_t* Package;
  } cases[] = {
      {u"GetTables dbo.orders", u"tables [orders] 1", u"DBO", u""},
      {u"GetTables % View SystemTable", u"tables [] 6", u"", u""},
      {u"GetTables orders Table Synonym", u"tables [orders] 9", u"", u""},
      // Unquoted parts are patterns as written; quoted ones are names, their
      // pattern characters made literal.
      {u"GetTables t%", u"tables [t%] 1", u"", u""},
      {u"GetTables %x View", u"tables [%x] 2", u"", u""},
      {u"GetTables [t_1]", u"tables [t[_]1] 1", u"", u""},
      {u"GetTables  dbo . [a[b]  ", u"tables [a[[]b] 1", u"DBO", u""},
      {u"GetColumns [we]]ird tab].\"c%\"\"\"", u"columns [we]ird tab] [c[%]\"] 0", u"", u""},
      {u"GetProcedures [p_1]", u"procedures [p_1] 0", u"", u""},
      {u"GetTables \"my table\"", u"tables [my table] 1", u"", u""},
      {u"GetTables", u"tables [] 1", u"", u""},
      {u"GetColumns dbo.orders.%", u"columns [orders] [] 0", u"DBO", u""},
      {u"GetColumns sales.dbo.orders.id", u"columns [orders] [id] 0", u"DBO", u""},
      {u"GetColumns orders", u"columns [orders] [] 0", u"", u""},  // one part: the table
      {u"GetColumns master..orders.%", u"columns [orders] [] 0", u"", u""},
      {u"GetIndexes orders", u"indices [orders] 0", u"", u""},
      {u"GetProcedures p1 pkg", u"procedures [p1] 0", u"", u"PKG"},
      {u"GetProcedureParameters dbo.p1.a pkg", u"params [p1] [a]", u"DBO", u"PKG"},
      {u"GetProcedureParameters p1.", u"params [p1] []", u"", u""},
      // A quoted procedure name reaches the operation quoted, so a dot in it
      // does not split it into database, owner and name.
      {u"GetProcedureParameters [my.proc].%", u"params [[my.proc]] []", u"", u""},
      {u"GetProcedureParameters dbo.\"a]b.c\".x", u"params [[a]]b.c]] [x]", u"DBO", u""},
      {u"GetDataTypes", u"objects 1", u"", u""},
      {u"GetUsers", u"objects 6", u"", u""},
      {u"GetPackages", u"objects 9", u"", u""},
  };
  TCRSQLConnection connection(250);
  for (const auto& k : cases) {
    // Narrows each unit to a char, which keeps the text readable because the commands are plain
    // ASCII.
    SCOPED_TRACE(std::string(k.Text, k.Text + std::char_traits<char16_t>::length(k.Text)));
    // A new object for each case, so names and calls from one command cannot satisfy the checks of
    // the next.
    TRecordingMetaData m(&connection);
    // A deliberately wrong non-null pointer: the null check below then proves that the command
    // wrote the reader. It must not be dereferenced.
    TMemSQLCursor* reader = reinterpret_cast<TMemSQLCursor*>(&m);
    ASSERT_EQ(RunMetaDataCommand(&m, k.Text, &reader), 0);
    EXPECT_EQ(reader, nullptr);
    // Fatal, because indexing Calls[0] in an empty vector would be undefined.
    ASSERT_EQ(m.Calls.size(), 1u);
    EXPECT_EQ(m.Calls[0], k.Call);
    EXPECT_EQ(m.FSchemaName, k.Schema);
    EXPECT_EQ(m.FPackageName, k.Package);
  }
  // The schema and catalogue parts as written scope the query; a command
  // without them leaves none from the one before.
  TRecordingMetaData m2(&connection);
  TMemSQLCursor* r2 = nullptr;
  ASSERT_EQ(RunMetaDataCommand(&m2, u"GetColumns [Sales].dbo.t.%", &r2), 0);
  // The scope fields drop the brackets but keep the case as written, while FCatalogName holds the
  // same part in upper case.
  EXPECT_EQ(m2.FScopeCatalog, u"Sales");
  EXPECT_EQ(m2.FScopeSchema, u"dbo");
  EXPECT_EQ(m2.FCatalogName, u"SALES");
  ASSERT_EQ(RunMetaDataCommand(&m2, u"GetTables t", &r2), 0);
  EXPECT_EQ(m2.FScopeCatalog, u"");
  EXPECT_EQ(m2.FScopeSchema, u"");
  TRecordingMetaData m(&connection);
  TMemSQLCursor* reader = nullptr;
  // An unknown command word is answered with the return code 5; a known command with a malformed
  // argument throws EDBXError instead.
  EXPECT_EQ(RunMetaDataCommand(&m, u"GetTriggers orders", &reader), 5);
  EXPECT_EQ(RunMetaDataCommand(&m, u"gettables orders", &reader), 5) << "command words are exact";
  EXPECT_THROW(RunMetaDataCommand(&m, u"GetTables a.b.c.d.e", &reader), EDBXError);
  EXPECT_THROW(RunMetaDataCommand(&m, u"GetTables a w1 w2 w3 w4 w5", &reader), EDBXError);
  // Unreadable, an empty quoted part, or more parts than the command takes
  // (a four-part GetTables would name a linked server).
  for (const char16_t* bad :
       {u"GetTables a Other", u"GetTables [a", u"GetTables \"a", u"GetTables [a]b", u"GetColumns a.[b", u"GetTables []",
        u"GetTables \"\"", u"GetTables [].t", u"GetColumns t.[]", u"GetProcedures [] pkg",
        u"GetProcedureParameters [].%", u"GetIndexes \"\"", u"GetTables srv.db.dbo.t", u"GetIndexes srv.db.dbo.t",
        u"GetProcedures srv.db.dbo.p", u"GetPackages srv.db.dbo.p"})
    EXPECT_THROW(RunMetaDataCommand(&m, bad, &reader), EDBXError)
        << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
  // One object served all the refused commands, so an empty list shows that each failed before it
  // reached a catalogue method.
  EXPECT_TRUE(m.Calls.empty());
}

TEST(DbxMetaData, NamesAreQuotedForTheCatalogueSql) {
  EXPECT_EQ(QuoteLiteralText(u"it's"), u"it''s");
  // Quotes that are already doubled are doubled again, so a text must go through this function
  // only once.
  EXPECT_EQ(QuoteLiteralText(u"''"), u"''''");
  EXPECT_EQ(QuoteLiteralText(u"plain%"), u"plain%");
  EXPECT_EQ(QuoteIdentifierText(u"mydb"), u"[mydb]");
  EXPECT_EQ(QuoteIdentifierText(u"a]b"), u"[a]]b]");
  // A name that is already bracketed comes back unchanged, so quoting an identifier twice does no
  // harm.
  EXPECT_EQ(QuoteIdentifierText(u"[a]]b]"), u"[a]]b]");
  // The closing bracket inside the name is doubled, so the whole text stays one identifier and the
  // rest is not read as SQL.
  EXPECT_EQ(QuoteIdentifierText(u"x]; DROP TABLE t; --"), u"[x]]; DROP TABLE t; --]");
}

TEST(DbxMetaData, ServerTypesMapToOleDbTypes) {
  EXPECT_EQ(ServerTypeToOLEDBType(56), 3);
  EXPECT_EQ(ServerTypeToOLEDBType(231), 130);
  EXPECT_EQ(ServerTypeToOLEDBType(106), 131);
  EXPECT_EQ(ServerTypeToOLEDBType(189), 128);
  EXPECT_EQ(ServerTypeToOLEDBType(243), 143);
  // A type number without a mapping throws; there is no default type to fall back on.
  EXPECT_THROW(ServerTypeToOLEDBType(7), Exception);
}

TEST(DbxMetaData, AMetaDataObjectThatOutlivesItsConnectionClosesSafely) {
  auto connection = std::make_unique<TSQLServerSQLConnection>(250);
  auto first = std::make_unique<TSQLServerSQLMetaData>(connection.get());
  auto second = std::make_unique<TSQLServerSQLMetaData>(connection.get());
  // The first metadata object registers itself with the connection, and creating a second one does
  // not replace it.
  EXPECT_EQ(connection->FMetaData, first.get());
  // The text travels as a pointer inside the integer argument; "10,2" is split into precision 10
  // and scale 2 on the registered object's cursor.
  ASSERT_EQ(connection->SetOption(208, reinterpret_cast<intptr_t>(u"10,2")), 0);
  EXPECT_EQ(first->Cursor()->FBCDPrecision, 10);
  EXPECT_EQ(first->Cursor()->FBCDScale, 2);
  EXPECT_EQ(second->Cursor()->FBCDPrecision, 14) << "only the first follows the connection";
  ASSERT_EQ(connection->SetOption(102, 0), 0);
  EXPECT_FALSE(first->Cursor()->FEnableBCD);
  // Destroying the unregistered object must leave the connection's link to the first one in place.
  second.reset();
  EXPECT_EQ(connection->FMetaData, first.get());
  connection.reset();
  // The dying connection clears the back pointer, which lets later calls fail with an error text
  // instead of following a dangling pointer.
  EXPECT_EQ(first->FSQLConnection, nullptr);
  TMemSQLCursor* c = nullptr;
  EXPECT_EQ(first->getTables(u"t", 0, &c), DBXERR_FAILURE);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(first->GetErrorText().find(u"closed"), String::npos);
  // Destroyed last on purpose: its destructor has to cope with a connection that is already gone.
  first.reset();
}

}  // namespace
}  // namespace jvo
