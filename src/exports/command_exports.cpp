// The command's exports: a command (or a metadata object) is created on a
// connection, prepared and run; its readers follow one by one, its rows
// affected after them; its parameters are described here and given values
// through the parameter row (parameter_exports.cpp).
#include <algorithm>
#include <memory>

#include "exports/call_lock.h"
#include "exports/handles.h"

using namespace jvo;
using namespace jvo::exports;

namespace {

// EndReader: the command's current result ends (it runs again, is prepared
// again or moves to its next result): the reader handle given out for it
// leads nowhere from now on (4), and the next result gets a handle of its
// own, so that a kept handle never reads a later result's rows.
void EndReader(TCRSQLCommandWrapper* w) {
  if (w->FCommand->FSQLCursor) w->FCommand->FSQLCursor->DropHandle();
}

// UseParameters: the command was prepared or ran with its text: the
// descriptions used with another text before are forgotten (a setter on one
// of their ordinals gives 8 instead of sending a parameter the new text does
// not have), and the others are this text's from now on. A description made
// since the command last was prepared or ran is the new text's: a host may
// describe the parameters of a statement before it prepares it.
void UseParameters(TCRSQLCommandWrapper* w) {
  if (!w->FCommand->FSQLCursor) return;
  const String& text = w->FCommand->FSQLCursor->FSQL;
  if (text.empty()) return;
  const bool other = text != w->FParametersText;
  bool any = false;
  for (auto& p : w->FParameters) {
    if (p && p->Used && other) p.reset();
    if (!p) continue;
    p->Used = true;
    any = true;
  }
  while (!w->FParameters.empty() && !w->FParameters.back()) w->FParameters.pop_back();
  if (!any) String().swap(w->FParametersText);
  else if (other) w->FParametersText = text;
}

// TForgetParametersOnNewText: a command that ran another text with
// ExecuteImmediate forgets every parameter described before it (those
// described since are the ones it used); with the same text it uses them.
struct TForgetParametersOnNewText {
  explicit TForgetParametersOnNewText(TCRSQLCommandWrapper* w)
      : W(w), Before(w->FCommand->FSQLCursor ? w->FCommand->FSQLCursor->FSQL : String()) {}
  ~TForgetParametersOnNewText() {
    if (W->FCommand->FSQLCursor && W->FCommand->FSQLCursor->FSQL != Before) {
      W->FParameters.clear();
      String().swap(W->FParametersText);
    } else {
      UseParameters(W);
    }
  }
  TForgetParametersOnNewText(const TForgetParametersOnNewText&) = delete;
  TForgetParametersOnNewText& operator=(const TForgetParametersOnNewText&) = delete;
  TCRSQLCommandWrapper* W;
  String Before;
};

}  // namespace

extern "C" {

DBXStatus DBXConnection_CreateCommand(DBXConnection connection, const char16_t* commandType, DBXCommand* command) {
  const TCallLock serial(connection);
  TCRSQLConnection* c = serial.Connection();
  if (c == nullptr) return serial.Missing();
  if (command == nullptr) return DBXERR_FAILURE;
  *command = nullptr;
  return Guard(c, [&]() -> DBXStatus {
    const StringView type = commandType != nullptr ? StringView(commandType) : StringView();
    // The connection's list of its commands (freed with it) has room first.
    if (serial.Calls() == nullptr) return DBXERR_INVALIDHANDLE;
    std::vector<TCRSQLObject*>& commands = serial.Calls()->Commands;
    commands.reserve(commands.size() + 1);
    if (type == u"Dbx.MetaData") {
      std::unique_ptr<TCRSQLObject> meta(c->getSQLMetaData());
      if (meta == nullptr) return DBXERR_NOTSUPPORTED;
      ShareCallGate(meta.get(), c);
      *command = HandleOf(meta.get());
      commands.push_back(meta.release());
      return DBXERR_NONE;
    }
    std::unique_ptr<TCRSQLObject> created(c->getSQLCommand());
    auto* sql = dynamic_cast<TCRSQLCommand*>(created.get());
    if (sql == nullptr) return DBXERR_NOTSUPPORTED;
    created.release();
    auto wrapper = std::make_unique<TCRSQLCommandWrapper>(sql, c->FIdeVer);
    if (type == u"Dbx.StoredProcedure") wrapper->FCommand->SetOption(eCommStoredProc, 1);
    ShareCallGate(wrapper.get(), c);
    *command = HandleOf(wrapper.get());
    commands.push_back(wrapper.release());
    return DBXERR_NONE;
  });
}

DBXStatus DBXCommand_CreateParameterRow(DBXCommand command, DBXParameterRow* row) {
  const TCallLock serial(command);
  TCRSQLObject* o = serial.Object();
  if (o == nullptr) return serial.Missing();
  if (o->FObjectType != otCommand && o->FObjectType != otMetaData) return DBXERR_INVALIDHANDLE;
  if (row == nullptr) return DBXERR_FAILURE;
  *row = command;
  return DBXERR_NONE;
}

DBXStatus DBXCommand_Prepare(DBXCommand command, const char16_t* sql, int32_t parameterCount) {
  const TCallLock serial(command);
  if (TCRSQLMetaData* meta = serial.MetaData())
    return Guard(meta, [&]() -> DBXStatus {
      if (sql == nullptr) return DBXERR_FAILURE;
      meta->SetCommandText(String(sql));
      return DBXERR_NONE;
    });
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (sql == nullptr) return DBXERR_FAILURE;
    EndReader(w);
    const DBXStatus status = w->FCommand->prepare(String(sql), uint16_t(parameterCount));
    UseParameters(w);
    w->FPreparedCount = std::clamp(parameterCount, 0, 65535);
    return status;
  });
}

DBXStatus DBXCommand_Execute(DBXCommand command, DBXReader* reader) {
  const TCallLock serial(command);
  if (reader != nullptr) *reader = nullptr;
  if (TCRSQLMetaData* meta = serial.MetaData())
    return RunMetaData(meta, meta->GetCommandText(), reader);
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (reader == nullptr) return DBXERR_FAILURE;
    EndReader(w);
    UseParameters(w);
    const DBXStatus declared = DeclareOutputParameters(w);
    if (declared != DBXERR_NONE) return declared;
    TCRSQLCursor* cursor = nullptr;
    const DBXStatus status = w->FCommand->execute(&cursor);
    ShareCallGate(cursor, w);
    *reader = HandleOf(cursor);
    return status;
  });
}

DBXStatus DBXCommand_ExecuteImmediate(DBXCommand command, const char16_t* sql, DBXReader* reader) {
  const TCallLock serial(command);
  if (sql == nullptr && (serial.Wrapper() != nullptr || serial.MetaData() != nullptr)) return DBXERR_FAILURE;
  if (reader != nullptr) *reader = nullptr;
  if (TCRSQLMetaData* meta = serial.MetaData())
    return sql != nullptr ? RunMetaData(meta, String(sql), reader) : DBXStatus(DBXERR_FAILURE);
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (reader == nullptr || sql == nullptr) return DBXERR_FAILURE;
    EndReader(w);
    const DBXStatus declared = DeclareOutputParameters(w);
    if (declared != DBXERR_NONE) return declared;
    TCRSQLCursor* cursor = nullptr;
    w->FText.assign(sql);
    w->FPreparedCount = 0;
    const TForgetParametersOnNewText forget(w);
    const DBXStatus status = w->FCommand->ExecuteImmediate(w->FText, &cursor);
    if (w->FText.capacity() > TCRSQLCommandWrapper::kKeptTextUnits) String().swap(w->FText);
    ShareCallGate(cursor, w);
    *reader = HandleOf(cursor);
    return status;
  });
}

DBXStatus DBXCommand_GetNextReader(DBXCommand command, DBXReader* reader) {
  const TCallLock serial(command);
  TCRSQLObject* o = serial.Object();
  if (o != nullptr && o->FObjectType == otMetaData) {
    if (reader == nullptr) return DBXERR_FAILURE;
    *reader = nullptr;
    return DBXERR_NORESULTSET;
  }
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (reader == nullptr) return DBXERR_FAILURE;
    EndReader(w);
    TCRSQLCursor* cursor = nullptr;
    const DBXStatus status = w->FCommand->getNextCursor(&cursor);
    ShareCallGate(cursor, w);
    *reader = HandleOf(cursor);
    return status;
  });
}

DBXStatus DBXCommand_GetRowsAffected(DBXCommand command, int64_t* rows) {
  const TCallLock serial(command);
  TCRSQLObject* o = serial.Object();
  if (o != nullptr && o->FObjectType == otMetaData) {
    if (rows == nullptr) return DBXERR_FAILURE;
    *rows = 0;
    return DBXERR_NONE;
  }
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (rows == nullptr) return DBXERR_FAILURE;
    return w->FCommand->getRowsAffected(rows);
  });
}

DBXStatus DBXCommand_SetMaxBlobSize(DBXCommand command, int64_t) {
  const TCallLock serial(command);
  return serial.Wrapper() != nullptr || serial.MetaData() != nullptr ? DBXERR_NONE : serial.Missing();
}

DBXStatus DBXCommand_SetRowSetSize(DBXCommand command, int64_t rowSetSize) {
  const TCallLock serial(command);
  TCRSQLCommandWrapper* w = serial.Wrapper();
  if (w == nullptr) return serial.MetaData() != nullptr ? DBXERR_NONE : serial.Missing();
  return Guard(w, [&]() -> DBXStatus { return w->FCommand->SetOption(eCommRowsetSize, static_cast<int32_t>(rowSetSize)); });
}

DBXStatus DBXCommand_GetParameterCount(DBXCommand command, int32_t* count) {
  const TCallLock serial(command);
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (count == nullptr) return DBXERR_FAILURE;
    // The count Prepare was given, or the parameters described or sent
    // where they are more.
    *count = std::max({w->FCommand->GetParameterCount(), int32_t(w->FParameters.size()), w->FPreparedCount});
    return DBXERR_NONE;
  });
}

DBXStatus DBXCommand_GetParameterType(DBXCommand command, int32_t ordinal, int32_t* type, int32_t* subType,
                                      int64_t* size, int64_t* precision, int32_t* scale, int32_t* nullable) {
  const TCallLock serial(command);
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (type == nullptr || subType == nullptr || size == nullptr || precision == nullptr || scale == nullptr ||
        nullable == nullptr)
      return DBXERR_FAILURE;
    int64_t t = 0, st = 0, sc = 0;
    DBXStatus status = w->FCommand->GetParameterType(ordinal, &t, &st, size, precision, &sc, nullable);
    // A parameter described but not set yet: as it was described, null.
    const TCRSQLParameter* d = ParameterOf(w, ordinal);
    if (d != nullptr && !d->Set && (status != DBXERR_NONE || t == 0)) {
      t = d->DBXType;
      st = d->DBXSubType;
      *size = d->Size;
      *precision = d->Precision;
      sc = d->Scale;
      *nullable = -1;
      status = DBXERR_NONE;
    }
    if (status == DBXERR_NONE) {
      *type = int32_t(t);
      *subType = int32_t(st);
      *scale = int32_t(sc);
    }
    return status;
  });
}

}  // extern "C"
