// Tracing without a server: what the framework's callback receives and with
// which category, the monitor records built for connections, commands and
// cursors, and the parameter lines of an execute event for every data type.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "access/param_desc.h"
#include "dbx/dbx_object.h"
#include "dbx/dbx_trace.h"
#include "memdata/data_types.h"
#include "rtl/variant.h"

namespace jvo {
namespace {

// Swaps the framework's callback for a recording function, so that a report made by a connection
// lands in gCalls and the tests can compare its text, category and two pointers. The Trace fixture
// empties gCalls and names a monitor on Conn before each test, so a start event sent through Conn
// also gives its caller an id. The TraceParams tests need no connection: they build parameter
// lists and check the text and the TMsgSQLParam records made from them. gCalls is shared by the
// whole program, so a test that reports repeatedly either clears it or counts on from what is
// there.
struct TTraceCall {
  String Text;
  int32_t Category;
  void* Callback;
  void* Info;
};
std::vector<TTraceCall> gCalls;

// Must keep the signature of FDBXCallbackFunc. The first test pins which field arrives where:
// callback is the connection's FSQLMonitorEvent and info its FSQLMonitor.
void Record(void* callback, const String& text, int32_t category, void* info) {
  gCalls.push_back({text, category, callback, info});
}

int gFrameworkCallback;  // its address stands for the framework's function
int gFrameworkHandle;

// A connection with the framework's callback installed (no inner
// connection: only the reporting is exercised).
struct TTracedConnection : TCRSQLConnection {
  TTracedConnection() : TCRSQLConnection(DefaultIdeVer) {
    FDBXCallbackFunc = &Record;
    FSQLMonitorEvent = &gFrameworkCallback;
    FSQLMonitor = &gFrameworkHandle;
  }
};

// An object of another kind (a command or a cursor).
struct TPlainObject : TCRSQLObject {
  // The kind given here decides the object name and type number that a monitor record shows.
  explicit TPlainObject(TCRSQLObjectType t) : TCRSQLObject(t, DefaultIdeVer) {}
};

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    // The host names a monitor (the TrelvinHost and TrelvinPort options);
    // nothing listens there: the monitor drops what it cannot deliver.
    Conn.SetOption(107, reinterpret_cast<intptr_t>(u"127.0.0.1"));
    // Options take an intptr_t: the host name above travels as a pointer to a literal, whose
    // storage lasts for the whole program, while the port is passed as the number itself.
    Conn.SetOption(108, 9);
  }
  // gtest builds a new fixture for each test, so options set on Conn do not carry over to the next
  // one.
  TTracedConnection Conn;
};

TEST_F(Trace, CategoriesFollowTheEventKind) {
  // Each category is a single bit. Kinds 0, 13, 14 and -1 pin the fallback: they have no category
  // of their own and are still reported, as 128.
  const struct {
    int32_t Kind;
    int32_t Category;
  } cases[] = {{2, 16}, {3, 16}, {4, 32}, {5, 32}, {6, 32}, {7, 32}, {8, 1},  {9, 1},
               {10, 2}, {11, 1024}, {12, 64}, {0, 128}, {13, 128}, {14, 128}, {-1, 128}};
  for (const auto& c : cases) {
    gCalls.clear();
    int32_t id = 0;
    TraceConnectionEvent(&Conn, true, c.Kind, u"text", id);
    // ASSERT, because the lines below read gCalls[0], which does not exist if nothing was
    // recorded.
    ASSERT_EQ(gCalls.size(), 1u) << c.Kind;
    EXPECT_EQ(gCalls[0].Category, c.Category) << c.Kind;
    EXPECT_EQ(gCalls[0].Text, u"text");
    EXPECT_EQ(gCalls[0].Callback, &gFrameworkCallback);
    EXPECT_EQ(gCalls[0].Info, &gFrameworkHandle);
  }
}

TEST_F(Trace, EndEventsReachTheFrameworkOnlyWithAnError) {
  // The id is both input and output: the start event writes it, and the end and error reports for
  // the same action are handed it back.
  int32_t id = 0;
  TraceConnectionEvent(&Conn, true, teConnect, u"Connect: user \"u\", server \"s\"", id);
  EXPECT_GT(id, 0) << "the monitor hands out the start event's id";
  const int32_t started = id;
  TraceConnectionEvent(&Conn, false, teConnect, String(), id);
  EXPECT_EQ(id, started) << "an end event keeps the id";
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Text, u"Connect: user \"u\", server \"s\"");
  EXPECT_EQ(gCalls[0].Category, traceCONNECT);

  // An error does make a second call, with "Error: " put before the text and the error category in
  // place of the connect one.
  TraceConnectionError(&Conn, teConnect, u"Login failed", id);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[1].Text, u"Error: Login failed");
  EXPECT_EQ(gCalls[1].Category, traceERROR);

  int32_t next = 0;
  // Only a greater id is asked for, not started + 1, so the test does not depend on how many ids
  // are handed out in between.
  TraceConnectionEvent(&Conn, true, teCommit, u"c", next);
  EXPECT_GT(next, started) << "every start event gets a new id";
}

TEST_F(Trace, NothingWithoutTheFrameworksCallback) {
  TTracedConnection quiet;
  // FDBXCallbackFunc still points to Record, so an empty gCalls shows that a null FSQLMonitorEvent
  // is enough to stop the report.
  quiet.FSQLMonitorEvent = nullptr;
  int32_t id = 0;
  TraceConnectionEvent(&quiet, true, teConnect, u"x", id);
  TraceConnectionError(&quiet, teConnect, u"e", id);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(id, 0) << "not even the monitor saw it";
}

// The framework's callback alone does not start the monitor: statements and
// parameter values go there only from a connection that names it, and
// TrelvinPort 0 names none.
TEST_F(Trace, TheMonitorOnlyHearsConnectionsThatNameIt) {
  for (const bool portZero : {false, true}) {
    TTracedConnection quiet;
    // The first round leaves both monitor options untouched; the second sets the port alone, to 0.
    // Both must count as naming no monitor.
    if (portZero) quiet.SetOption(108, 0);
    int32_t id = 0;
    gCalls.clear();
    TraceConnectionEvent(&quiet, true, teConnect, u"x", id);
    EXPECT_EQ(gCalls.size(), 1u) << "the callback still hears it";
    EXPECT_EQ(id, 0) << "the monitor did not";
  }
  // The same event on Conn does get an id, so the zeros above come from the missing monitor
  // options and not from the kind of event.
  int32_t id = 0;
  TraceConnectionEvent(&Conn, true, teConnect, u"x", id);
  EXPECT_GT(id, 0);
}

TEST_F(Trace, MonitorRecordsNameTheObjectAndItsConnection) {
  TTrelvinClient client;
  TPlainObject command(otCommand), cursor(otCursor), metadata(otMetaData);
  // The expected name is the kind and the address in brackets. The address is cut to its low 32
  // bits and read as signed, so on a 64-bit build it may be negative and is not the whole pointer;
  // the ids below use the same cast.
  auto name = [](const char16_t* kind, const void* p) {
    return String(kind) + u" (" + IntToStr(static_cast<int32_t>(reinterpret_cast<uintptr_t>(p))) + u")";
  };
  const TMsgSQLParams params{{u"1", u"Int32", u"IN", u"5"}};

  // After params come the rows affected, the failure flag, the error text and the event id, so the
  // 3 and the 17 must come back in RowsAffected and EventID.
  TMonitorEvent ev = client.BuildEvent(true, teExecute, u"Execute: x", &cursor, &Conn, u"x", params, 3, false,
                                       String(), 17);
  EXPECT_EQ(ev.EventID, 17u);
  EXPECT_EQ(ev.EventType, teExecute);
  EXPECT_EQ(ev.ObjectID, static_cast<int32_t>(reinterpret_cast<uintptr_t>(&cursor)));
  EXPECT_EQ(ev.ObjectName, name(u"Cursor", &cursor));
  EXPECT_EQ(ev.ObjectType, 4);
  EXPECT_EQ(ev.ParentID, static_cast<int32_t>(reinterpret_cast<uintptr_t>(&Conn)));
  EXPECT_EQ(ev.ParentName, name(u"Connection", &Conn));
  EXPECT_EQ(ev.ParentType, 1);
  EXPECT_TRUE(ev.ObjectTypeName.empty());
  EXPECT_TRUE(ev.ParentTypeName.empty());
  EXPECT_EQ(ev.Description, u"Execute: x");
  EXPECT_EQ(ev.SQL, u"x");
  ASSERT_EQ(ev.Params.size(), 1u);
  EXPECT_EQ(ev.Params[0].Value, u"5");
  EXPECT_EQ(ev.RowsAffected, 3);

  ev = client.BuildEvent(true, tePrepare, u"p", &command, &Conn, u"", {}, 0, false, String(), 0);
  EXPECT_EQ(ev.ObjectType, 3);
  EXPECT_EQ(ev.ObjectName, name(u"Command", &command));
  EXPECT_EQ(ev.ParentType, 1);

  ev = client.BuildEvent(true, 14, u"", &command, &Conn, u"", {}, 0, false, String(), 0);
  EXPECT_EQ(ev.ParentID, 0) << "kind 14 names no parent";
  EXPECT_TRUE(ev.ParentName.empty());

  ev = client.BuildEvent(true, teConnect, u"c", &Conn, &Conn, u"", {}, 0, false, String(), 0);
  EXPECT_EQ(ev.ObjectType, 1);
  EXPECT_EQ(ev.ParentID, 0) << "a connection has no parent";

  // A metadata object has no type number or name of its own in the records: it gives 0 and an
  // empty name instead of raising.
  ev = client.BuildEvent(true, 20, u"m", &metadata, &Conn, u"", {}, 0, false, String(), 0);
  EXPECT_EQ(ev.ObjectType, 0);
  EXPECT_TRUE(ev.ObjectName.empty());

  // An end event describes no object; it carries the outcome.
  ev = client.BuildEvent(false, teExecute, u"", &cursor, &Conn, u"", {}, 7, true, u"boom", 17);
  EXPECT_EQ(ev.ObjectID, 0);
  EXPECT_EQ(ev.ParentID, 0);
  EXPECT_TRUE(ev.Failed);
  EXPECT_EQ(ev.ErrorText, u"boom");
  EXPECT_EQ(ev.RowsAffected, 7);
  EXPECT_EQ(ev.EventID, 17u);

  EXPECT_EQ(client.GetCaption(), u"DBX");
  EXPECT_EQ(TMSTrelvinClient().GetCaption(), u"DBXJVO");
}

// One parameter of the execute text.
TParamDesc* AddParam(TParamDescs& list, uint16_t dataType, TParamDirection direction, const Variant& value,
                     bool isNull = false) {
  auto* p = new TParamDesc();
  p->SetDataType(dataType);
  p->SetParamType(direction);
  p->SetValue(value);
  // The flag is set on top of the value, so a parameter can hold 'abc' and still count as null,
  // which one row of the table below needs.
  if (isNull) p->SetNull(true);
  list.Add(p);
  return p;
}

// Gives the text for a lone parameter. The list index 0 is printed as 1, hence the ":1" in the
// expected lines. The last argument is null, so the base description is used.
String Line(uint16_t dataType, TParamDirection direction, const Variant& value, bool isNull = false) {
  TParamDescs list;
  AddParam(list, dataType, direction, value, isNull);
  TMsgSQLParam entry;
  return TraceParamLine(list, 0, entry, nullptr);
}

TEST(TraceParams, LinesOfTheParameters) {
  // A length appears only for a dtString with a value: 'abc' gives String[3] and quotes, while the
  // null flag or an empty Variant gives plain String and <NULL>. dtWideString gets neither length
  // nor quotes. Blobs and memos show their size alone, so "12345" becomes <BLOB:5>. An unknown
  // direction drops the comma too. 1 << 40 shows that a 64-bit value is not cut to 32 bits.
  const struct {
    uint16_t Type;
    TParamDirection Direction;
    Variant Value;
    bool Null;
    const char16_t* Expected;
  } cases[] = {
      {dtString, pdInput, Variant(String(u"abc")), false, u":1 (String[3],IN) = 'abc'"},
      {dtString, pdInput, Variant(String(u"abc")), true, u":1 (String,IN) = <NULL>"},
      {dtString, pdInput, Variant(String(u"")), false, u":1 (String[0],IN) = ''"},
      {dtString, pdInput, Variant(), false, u":1 (String,IN) = <NULL>"},
      {dtInt32, pdOutput, Variant(int32_t(-5)), false, u":1 (Int32,OUT) = -5"},
      {dtInt64, pdInputOutput, Variant(int64_t(1) << 40), false, u":1 (Int64,IN/OUT) = 1099511627776"},
      {dtWideString, pdResult, Variant(String(u"x")), false, u":1 (WideString,RESULT) = x"},
      {dtBoolean, pdUnknown, Variant(true), false, u":1 (Boolean) = True"},
      {dtBlob, pdInput, Variant(String(u"12345")), false, u":1 (Blob,IN) = <BLOB:5>"},
      {dtMemo, pdInput, Variant(String(u"12")), false, u":1 (Memo,IN) = <MEMO:2>"},
      {dtFloat, pdInput, Variant(1.5), false, u":1 (Float,IN) = 1.5"},
      {dtUnknown, pdInput, Variant::Null(), false, u":1 (Unknown,IN) = <NULL>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.Type, c.Direction, c.Value, c.Null), String(c.Expected));
}

TEST(TraceParams, EveryDataTypeHasADescription) {
  // Codes the record store knows, and codes it does not: none asserts.
  for (uint16_t dt = 0; dt <= 45; ++dt) {
    TParamDescs list;
    auto* p = new TParamDesc();
    p->SetDataType(dt);
    p->SetParamType(pdInput);
    list.Add(p);
    // The value is an integer whatever the data type says, so the two often disagree; a line must
    // come out all the same.
    p->SetValue(Variant(int32_t(7)));
    TMsgSQLParam entry;
    String line;
    ASSERT_NO_THROW(line = TraceParamLine(list, 0, entry, nullptr)) << dt;
    EXPECT_FALSE(entry.DataType.empty()) << dt;
    EXPECT_EQ(entry.ParamType, u"IN");
    EXPECT_EQ(line.substr(0, 4), u":1 (") << dt;
  }
  EXPECT_EQ(DataTypeTraceName(dtFMTBCD), u"FMTBCD");
  EXPECT_EQ(DataTypeTraceName(dtCursor), u"Cursor");
  // A code without a name is printed with its number, so different unknown codes can be told apart
  // in a trace.
  EXPECT_EQ(DataTypeTraceName(200), u"Unknown (200)");
}

TEST(TraceParams, AValueWithoutTextIsNamedByItsKind) {
  // A byte array has no text: the line names its kind and nothing raises.
  uint8_t bytes[3] = {1, 2, 3};
  const String line = Line(dtBytes, pdInput, Variant::FromBytes(bytes, 3));
  EXPECT_EQ(line.substr(0, 16), u":1 (Bytes,IN) = ");
  // Only the closing bracket is checked, which leaves the wording of the kind open.
  EXPECT_EQ(line.back(), u'>');
}

TEST(TraceParams, ExecuteTextAndRecords) {
  TParamDescs list;
  AddParam(list, dtString, pdInput, Variant(String(u"abc")));
  AddParam(list, dtInt32, pdOutput, Variant(), true);
  TMsgSQLParams entries;
  // Each parameter line ends with a space before its line break, and one record is added per
  // parameter in list order.
  const String text = TraceExecuteText(u"select ?, ?", &list, entries, nullptr);
  EXPECT_EQ(text, u"Execute: select ?, ?\r\n:1 (String[3],IN) = 'abc' \r\n:2 (Int32,OUT) = <NULL> \r\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, u"1");
  EXPECT_EQ(entries[0].DataType, u"String[3]");
  EXPECT_EQ(entries[0].ParamType, u"IN");
  EXPECT_EQ(entries[0].Value, u"'abc'");
  EXPECT_EQ(entries[1].Name, u"2");
  EXPECT_EQ(entries[1].Value, u"<NULL>");

  // A null list still gives the statement line, and the two records left from the call above are
  // removed rather than kept.
  EXPECT_EQ(TraceExecuteText(u"go", nullptr, entries, nullptr), u"Execute: go\r\n");
  EXPECT_TRUE(entries.empty());

  // A cursor's own description replaces the base one.
  const TParamToString own = [](TParamDesc&, String& type, String& value) {
    type = u"T";
    value = u"V";
  };
  TParamDescs one;
  AddParam(one, dtInt32, pdInput, Variant(int32_t(1)));
  // T and V replace Int32 and 1, while the number, the direction and the layout still come from
  // the base text.
  EXPECT_EQ(TraceExecuteText(u"s", &one, entries, own), u"Execute: s\r\n:1 (T,IN) = V \r\n");
  TMsgSQLParam entry;
  // The list holds one parameter, so index 1 is the first one past its end.
  EXPECT_THROW(TraceParamLine(one, 1, entry, nullptr), EAssertionFailed) << "a missing parameter";
}

TEST_F(Trace, ExecuteEventReachesTheFramework) {
  TParamDescs list;
  AddParam(list, dtString, pdInput, Variant(String(u"abc")));
  TPlainObject cursor(otCursor);
  int32_t id = 0;
  TraceExecuteEvent(&Conn, &cursor, true, u"select ?", &list, -1, nullptr, id);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Category, traceQEXECUTE);
  EXPECT_EQ(gCalls[0].Text, u"Execute: select ?\r\n:1 (String[3],IN) = 'abc' \r\n");
  EXPECT_GT(id, 0);
  // The end event adds no call, so the count stays at the one made by the start event.
  TraceExecuteEvent(&Conn, &cursor, false, u"select ?", &list, 1, nullptr, id);
  EXPECT_EQ(gCalls.size(), 1u);

  // A description that fails does not fail the report.
  const TParamToString failing = [](TParamDesc&, String&, String&) { throw Exception(u"cannot describe"); };
  gCalls.clear();
  TraceExecuteEvent(&Conn, &cursor, true, u"s", &list, 0, failing, id);
  ASSERT_EQ(gCalls.size(), 1u);
  // The exception stays inside TraceExecuteEvent: the statement line survives and the parameter
  // line is left out.
  EXPECT_EQ(gCalls[0].Text, u"Execute: s\r\n");
}

}  // namespace
}  // namespace jvo
