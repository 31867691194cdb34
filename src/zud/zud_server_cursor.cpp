/*
 * Runs server-side cursors over RPC: a statement is opened as a cursor, its rows are fetched in
 * blocks, single rows are changed or refreshed by row number, and the cursor is closed. Every
 * operation builds a list of fixed parameters and passes it to Send, which makes the request,
 * reads the response and hands back status, outputs and rows. The state between calls lives in the
 * command: the open flag, the handle, the granted type, the row count and the server session that
 * owns the handle. Open must succeed first, since the handle it stores is a parameter of all later
 * requests.
 */
#include "zud/zud_server_cursor.h"

#include "rtl/format.h"
#include "zud/zud_link.h"
#include "zud/zud_values.h"

namespace jvo {

// The lowest hex digit carries the bit that GrantedCursorType tests: 8 for static, 1 for keyset, 2
// for dynamic. ctBaseTable asks for the same as ctDynamic, and other types give 0.
uint32_t CursorScrollOpt(TMSCursorType type) {
  switch (type) {
    case ctStatic: return 0x00088008;
    case ctKeyset: return 0x00018001;
    case ctDynamic:
    case ctBaseTable: return 0x00038002;
    default: return 0;
  }
}

// Must list the same types as CursorScrollOpt, because Open sends both values for one requested
// type.
uint32_t CursorCcOpt(TMSCursorType type) {
  switch (type) {
    case ctStatic: return 0x00018001;
    case ctKeyset: return 0x0004C004;
    case ctDynamic:
    case ctBaseTable: return 0x00048004;
    default: return 0;
  }
}

// Tests single bits in a fixed order and ignores the higher ones, so 0x00088008 passes the first
// two tests and gives ctStatic, while a value with both 0x1 and 0x8 counts as keyset. With none of
// the three bits set it raises, for example "Unknown cursor type 04" for 4. ctBaseTable is never
// returned: such a request comes back as ctDynamic.
TMSCursorType GrantedCursorType(uint32_t scrollopt) {
  if (scrollopt & 0x1) return ctKeyset;
  if (scrollopt & 0x2) return ctDynamic;
  if (scrollopt & 0x8) return ctStatic;
  throw Exception(Format(u"Unknown cursor type %.2X", int32_t(scrollopt)));
}

namespace {

// One parameter that Send puts in front of the command's own. Its place in the list is also the
// index of its value in TRequestResult::Outputs.
struct TFixed {
  const char16_t* Name;
  TParamDirection Direction;
  uint16_t DataType;
  Variant Value;
};

// Rows stays empty when Send is given a sink, as the rows then go there instead.
struct TRequestResult {
  uint32_t Status = 0;
  std::vector<Variant> Outputs;  // the fixed parameters' values afterwards
  std::vector<std::vector<Variant>> Rows;
};

// The tail of a message that starts with the procedure's name, as in "sp_cursorfetch exception
// Procedure failed."
const char16_t* const kProcFailed = u"Procedure failed.";
const char16_t* const kCursorOfEndedSession =
    u"The server cursor was opened on a session that has ended (the connection logged in again since); the "
    u"statement must be run again";

}  // namespace

// Send: the fixed parameters in front of the command's own ones (and the
// named values behind them), the request, the whole response read. The
// return status is the RETURNSTATUS token's (no result parameter is sent:
// output values are matched to parameters by their position in the
// request).
static TRequestResult Send(TTDS7Command& cmd, uint16_t procId, uint16_t flags, int32_t split,
                           const std::vector<TFixed>& fixed, const std::vector<TCursorColumnValue>& values,
                           bool lock, TTDSRowSink* sink = nullptr, int32_t* rowsSeen = nullptr) {
  const int32_t added = int32_t(fixed.size() + values.size());
  // Takes the added parameters out again on every exit, exceptions included, so that the command
  // keeps only its own. Count grows after each successful insert; if the third insert raises,
  // exactly two are removed.
  struct TRemove {
    TTDS7Command& Cmd;
    int32_t First, Count;
    ~TRemove() { DeleteParams(&Cmd, First, Count); }
  } remove{cmd, 0, 0};
  for (size_t i = 0; i < fixed.size(); ++i) {
    InsertParam(&cmd, int32_t(i), fixed[i].Name, fixed[i].Direction, fixed[i].DataType, fixed[i].Value);
    ++remove.Count;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    InsertParam(&cmd, int32_t(fixed.size() + i), values[i].Name, pdInput, values[i].DataType, values[i].Value);
    ++remove.Count;
  }
  JVO_ASSERT(remove.Count == added, u"SqlServer\\Source\\TdsClasses");
  TTDSConnection* link = lock ? TTDSServerCursor::LockLink(cmd) : nullptr;
  // Declared after remove and therefore destroyed before it: the link is unlocked first, then the
  // parameters are deleted.
  struct TUnlock {
    TTDSConnection* Link;
    ~TUnlock() {
      if (Link != nullptr) Link->Unlock();
    }
  } unlock{link};
  cmd.InitCommandContext();
  TTDS7CommandContext* c = cmd.Context7();
  // A cursor handle is the session's that opened it: on a later session
  // (a new login) the number names another cursor, or none.
  const uint64_t session = c->GetLink() != nullptr ? c->GetLink()->ServerSessionId() : 0;
  if (procId == TDS_PROC_CURSOROPEN) {
    // Recorded before the request goes out; later requests and Close compare their session with
    // this one.
    cmd.FCursorServerSession = session;
  } else if (cmd.FCursorServerSession != session) {
    // Clearing the flag makes a later Close return at once and a later fetch report that the
    // cursor is not open.
    cmd.FCursorOpen = false;
    throw Exception(kCursorOfEndedSession);
  }
  TRequestResult r;
  c->SendCursorRPC(procId, flags, split);
  std::vector<TTDSColumnValue> row;
  for (;;) {
    // FetchRow returning false does not end the response: tokens are processed and rows tried
    // again until the response is complete and the reader has nothing unread. Only then are the
    // return status and the output values taken.
    if (sink != nullptr) {
      if (c->FetchRow(*sink)) {
        if (rowsSeen != nullptr) ++*rowsSeen;
        continue;
      }
    } else if (c->FetchRow(row)) {
      std::vector<Variant> values(row.size());
      // The second bound guards the access to Columns; a cell without a column keeps its default
      // Variant.
      for (size_t i = 0; i < row.size() && i < c->Columns.size(); ++i)
        values[i] = row[i].IsNull ? Variant::Null() : OutputValueToVariant(c->Columns[i], row[i], c->CharConversion);
      r.Rows.push_back(std::move(values));
      continue;
    }
    if (c->GetResponseComplete() && !c->GetReader()->HasUnreadData()) break;
    c->ProcessTokens();
  }
  r.Status = c->ReturnStatus;
  // Has to happen before remove runs, while the fixed parameters still occupy the first positions.
  for (size_t i = 0; i < fixed.size(); ++i) r.Outputs.push_back(cmd.FParams.Items(int32_t(i))->GetValue());
  return r;
}

void TTDSServerCursor::Open(TTDS7Command& command) {
  const TMSCursorType requested = command.FCursorType;
  const TRequestResult r =
      Send(command, TDS_PROC_CURSOROPEN, 0, 0,
           {{u"CursorHandle", pdOutput, dtInt32, Variant()},
            {u"Statement", pdInput, dtWideString, Variant(command.SQL())},
            {u"scrollopt", pdInputOutput, dtInt32, Variant(int32_t(CursorScrollOpt(requested)))},
            {u"ccopt", pdInputOutput, dtInt32, Variant(int32_t(CursorCcOpt(requested)))},
            {u"rowcount", pdOutput, dtInt32, Variant()}},
           {}, false);
  // A non-zero status raises nothing here: the open flag, handle and type keep their earlier
  // values, so the caller has to look at FCursorOpen.
  if (r.Status != 0) return;
  // A NULL or unset output counts as 0.
  auto integer = [](const Variant& v) { return v.IsNull() || v.IsEmpty() ? 0 : v.AsInteger(); };
  // Flag and handle are set before GrantedCursorType, which may raise; Close can then still
  // release the cursor on the server.
  command.FCursorOpen = true;
  command.FCursorHandle = integer(r.Outputs[0]);
  command.Context()->RowsAffected = integer(r.Outputs[4]);
  command.FCursorRowCount = integer(r.Outputs[4]);
  // The server may grant another type than requested: a keyset request sends 0x00018001, and an
  // answer of 8 turns the command's type into ctStatic.
  command.FCursorType = GrantedCursorType(uint32_t(integer(r.Outputs[2])));
}

void TTDSServerCursor::Close(TTDS7Command& command) {
  if (!command.FCursorOpen) return;
  // Cleared before the request, so a close that fails is not sent a second time.
  command.FCursorOpen = false;
  // A cursor of an ended session went with it: nothing to close.
  TTDSConnection* link = command.GetProtocol();
  if (link == nullptr || link->ServerSessionId() != command.FCursorServerSession) return;
  Send(command, TDS_PROC_CURSORCLOSE, 0, 0,
       {{u"CursorHandle", pdInput, dtInt32, Variant(command.FCursorHandle)}},
       {}, true);
}

void TTDSServerCursor::Option(TTDS7Command& command, int32_t code, int32_t value) {
  Send(command, TDS_PROC_CURSOROPTION, 0, 0,
       {{u"CursorHandle", pdInput, dtInt32, Variant(command.FCursorHandle)},
        {u"Code", pdInput, dtInt32, Variant(code)},
        {u"Value", pdInput, dtInt32, Variant(value)}},
       {}, false);
}

// With kCursorFetchInfo in fetchType, rowNum and nRows travel both ways and are overwritten when
// the status is 0, NULL becoming 0. Otherwise they are input only and keep the caller's values.
// Status 1 raises; any other status still returns the rows read.
std::vector<std::vector<Variant>> TTDSServerCursor::Fetch(TTDS7Command& command, int32_t fetchType, int32_t& rowNum,
                                                          int32_t& nRows) {
  if (!command.FCursorOpen) throw Exception(u"The server cursor is not open");
  const TParamDirection dir = (fetchType & kCursorFetchInfo) != 0 ? pdInputOutput : pdInput;
  TRequestResult r = Send(command, TDS_PROC_CURSORFETCH, 2, 0,
                          {{u"CursorHandle", pdInput, dtInt32, Variant(command.FCursorHandle)},
                           {u"FetchType", pdInput, dtInt32, Variant(fetchType)},
                           {u"RowNum", dir, dtInt32, Variant(rowNum)},
                           {u"NRows", dir, dtInt32, Variant(nRows)}},
                          {}, true);
  if (r.Status == 1) throw Exception(String(u"sp_cursorfetch") + u" exception " + kProcFailed);
  if ((fetchType & kCursorFetchInfo) != 0 && r.Status == 0) {
    rowNum = r.Outputs[2].IsNull() ? 0 : r.Outputs[2].AsInteger();
    nRows = r.Outputs[3].IsNull() ? 0 : r.Outputs[3].AsInteger();
  }
  // Rows is a member of a local, which a plain return would copy.
  return std::move(r.Rows);
}

// The same request as Fetch, but rows go straight into sink and the status is returned, so the
// caller can tell 0 from other values. rowsSeen is reset before the request and raised after each
// row, so it holds the number delivered even when an exception cuts the fetch short.
int32_t TTDSServerCursor::FetchTo(TTDS7Command& command, int32_t fetchType, int32_t& rowNum, int32_t& nRows,
                                  TTDSRowSink& sink, int32_t& rowsSeen) {
  if (!command.FCursorOpen) throw Exception(u"The server cursor is not open");
  const TParamDirection dir = (fetchType & kCursorFetchInfo) != 0 ? pdInputOutput : pdInput;
  rowsSeen = 0;
  TRequestResult r = Send(command, TDS_PROC_CURSORFETCH, 2, 0,
                          {{u"CursorHandle", pdInput, dtInt32, Variant(command.FCursorHandle)},
                           {u"FetchType", pdInput, dtInt32, Variant(fetchType)},
                           {u"RowNum", dir, dtInt32, Variant(rowNum)},
                           {u"NRows", dir, dtInt32, Variant(nRows)}},
                          {}, true, &sink, &rowsSeen);
  if (r.Status == 1) throw Exception(String(u"sp_cursorfetch") + u" exception " + kProcFailed);
  if ((fetchType & kCursorFetchInfo) != 0 && r.Status == 0) {
    rowNum = r.Outputs[2].IsNull() ? 0 : r.Outputs[2].AsInteger();
    nRows = r.Outputs[3].IsNull() ? 0 : r.Outputs[3].AsInteger();
  }
  return int32_t(r.Status);
}

// The column values follow the four fixed parameters, the first at index 4, which is also the
// split passed to Send. Row number 0 is sent, as no existing row is addressed.
void TTDSServerCursor::Insert(TTDS7Command& command, const String& table,
                              const std::vector<TCursorColumnValue>& values) {
  if (!command.FCursorOpen) throw Exception(u"The server cursor is not open");
  Send(command, TDS_PROC_CURSOR, 2, 4,
       {{u"CursorHandle", pdInput, dtInt32, Variant(command.FCursorHandle)},
        {u"optype", pdInput, dtInt32, Variant(kCursorOpInsert)},
        {u"rownum", pdInput, dtInt32, Variant(int32_t(0))},
        {u"tablename", pdInput, dtWideString, Variant(table)}},
       values, true);
}

// Laid out like Insert, with rowNum naming the row to change; the split of 4 again equals the
// number of fixed parameters.
void TTDSServerCursor::Update(TTDS7Command& command, const String& table, int32_t rowNum,
                              const std::vector<TCursorColumnValue>& values) {
  if (!command.FCursorOpen) throw Exception(u"The server cursor is not open");
  Send(command, TDS_PROC_CURSOR, 2, 4,
       {{u"CursorHandle", pdInput, dtInt32, Variant(command.FCursorHandle)},
        {u"optype", pdInput, dtInt32, Variant(kCursorOpUpdate)},
        {u"rownum", pdInput, dtInt32, Variant(rowNum)},
        {u"tablename", pdInput, dtWideString, Variant(table)}},
       values, true);
}

// Needs no table name or values, so only three parameters are sent and the split is 0. Status 1
// raises.
void TTDSServerCursor::Delete(TTDS7Command& command, int32_t rowNum) {
  if (!command.FCursorOpen) throw Exception(u"The server cursor is not open");
  const TRequestResult r = Send(command, TDS_PROC_CURSOR, 2, 0,
                                {{u"CursorHandle", pdInput, dtInt32, Variant(command.FCursorHandle)},
                                 {u"optype", pdInput, dtInt32, Variant(kCursorOpDelete)},
                                 {u"rownum", pdInput, dtInt32, Variant(rowNum)}},
                                {}, true);
  if (r.Status == 1) throw Exception(String(u"sp_cursor") + u" exception " + kProcFailed);
}

// Sends the same three parameters as Delete with another optype, and a split of 3, their number.
void TTDSServerCursor::Refresh(TTDS7Command& command, int32_t rowNum) {
  if (!command.FCursorOpen) throw Exception(u"The server cursor is not open");
  Send(command, TDS_PROC_CURSOR, 2, 3,
       {{u"CursorHandle", pdInput, dtInt32, Variant(command.FCursorHandle)},
        {u"optype", pdInput, dtInt32, Variant(kCursorOpRefresh)},
        {u"rownum", pdInput, dtInt32, Variant(rowNum)}},
       {}, true);
}

}  // namespace jvo
