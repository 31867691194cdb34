/*
 * Writes and reads the bodies of the monitor messages field by field, estimates their size in
 * memory, and links the nodes of the call-stack tree. Each Write or Read handles the parent
 * class's fields first, then its own. Nothing in a body names its fields, so a change to a Write
 * needs the same change, at the same place, in the matching Read. MessageType is not part of what
 * these methods write.
 */
#include "transport/monitor_messages.h"

#include <algorithm>

#include "rtl/exception.h"

namespace jvo {

namespace {
void WriteParams(TMessagePacker& p, const TMsgSQLParams& params) {
  p.WriteInteger(int32_t(params.size()));
  for (const TMsgSQLParam& param : params) {
    p.WriteString(param.Name);
    p.WriteString(param.DataType);
    p.WriteString(param.ParamType);
    p.WriteString(param.Value);
  }
}

// Counts UTF-16 code units in memory, two bytes each; the size of the UTF-8 text on the wire can
// differ.
size_t TextBytes(const String& s) { return s.size() * sizeof(char16_t); }

size_t ParamsBytes(const TMsgSQLParams& params) {
  size_t n = params.size() * sizeof(TMsgSQLParam);
  for (const TMsgSQLParam& p : params)
    n += TextBytes(p.Name) + TextBytes(p.DataType) + TextBytes(p.ParamType) + TextBytes(p.Value);
  return n;
}

// ReadCount: a count from the stream; a negative one is malformed input.
int32_t ReadCount(TMessageUnPacker& p) {
  int32_t n = 0;
  p.ReadInteger(n);
  if (n < 0) throw EStreamError(u"Invalid monitor message: negative count");
  return n;
}

void ReadParams(TMessageUnPacker& p, TMsgSQLParams& params) {
  int32_t n = ReadCount(p);
  params.clear();
  // Entries are appended as they are read and no room is reserved for n, so a huge count allocates
  // only as far as the input really supplies strings; the unpacker raises once it runs out.
  for (int32_t i = 0; i < n; ++i) {
    TMsgSQLParam param;
    p.ReadString(param.Name);
    p.ReadString(param.DataType);
    p.ReadString(param.ParamType);
    p.ReadString(param.Value);
    params.push_back(std::move(param));
  }
}
}  // namespace

void TMonitorMessage::Write(TMessagePacker& Packer) const { Packer.WriteInteger(ProcessId); }
void TMonitorMessage::Read(TMessageUnPacker& Packer) { Packer.ReadInteger(ProcessId); }

void TEventMessage::Write(TMessagePacker& Packer) const {
  TMonitorMessage::Write(Packer);
  Packer.WriteInteger(EventType);
  Packer.WriteString(Description);
}
void TEventMessage::Read(TMessageUnPacker& Packer) {
  TMonitorMessage::Read(Packer);
  Packer.ReadInteger(EventType);
  Packer.ReadString(Description);
}

size_t TEventMessage::Footprint() const { return sizeof(*this) + TextBytes(Description); }

void TStartupMessage::Write(TMessagePacker& Packer) const {
  TEventMessage::Write(Packer);
  Packer.WriteString(ExeName);
}
void TStartupMessage::Read(TMessageUnPacker& Packer) {
  TEventMessage::Read(Packer);
  Packer.ReadString(ExeName);
}

void TEventStartMessage::Write(TMessagePacker& Packer) const {
  TEventMessage::Write(Packer);
  Packer.WriteInteger(EventID);
  // The cast keeps all 32 bits, and ReadCardinal takes them back as unsigned: 4294967295 goes out
  // as -1 and is read as 4294967295 again.
  Packer.WriteInteger(int32_t(StartTime));
  Packer.WriteInteger(ObjectID);
  Packer.WriteString(ObjectName);
  Packer.WriteInteger(ObjectType);
  Packer.WriteString(ObjectTypeName);
  Packer.WriteInteger(ParentID);
  Packer.WriteString(ParentName);
  Packer.WriteInteger(ParentType);
  Packer.WriteString(ParentTypeName);
  // Goes through StatementText because SQL is empty when the statement is held inside Description.
  Packer.WriteString(StatementText());
  WriteParams(Packer, Params);
  Packer.WriteInteger(int32_t(CallStack.size()));
  for (const String& entry : CallStack) Packer.WriteString(entry);
}
void TEventStartMessage::Read(TMessageUnPacker& Packer) {
  TEventMessage::Read(Packer);
  Packer.ReadInteger(EventID);
  Packer.ReadCardinal(StartTime);
  Packer.ReadInteger(ObjectID);
  Packer.ReadString(ObjectName);
  Packer.ReadInteger(ObjectType);
  Packer.ReadString(ObjectTypeName);
  Packer.ReadInteger(ParentID);
  Packer.ReadString(ParentName);
  Packer.ReadInteger(ParentType);
  Packer.ReadString(ParentTypeName);
  Packer.ReadString(SQL);
  // The statement now stands in SQL itself. An offset left from an earlier SetSQL would make
  // StatementText cut its result out of the newly read Description instead.
  SQLAt = String::npos;
  SQLLength = 0;
  ReadParams(Packer, Params);
  int32_t n = ReadCount(Packer);
  CallStack.clear();
  for (int32_t i = 0; i < n; ++i) {
    String entry;
    Packer.ReadString(entry);
    CallStack.push_back(std::move(entry));
  }
}

// A statement found in Description adds nothing here, since SetSQL has then cleared SQL; it is
// counted once, with the description.
size_t TEventStartMessage::Footprint() const {
  size_t n = sizeof(*this) + TextBytes(Description) + TextBytes(ObjectName) + TextBytes(ObjectTypeName) +
             TextBytes(ParentName) + TextBytes(ParentTypeName) + TextBytes(SQL) + ParamsBytes(Params);
  for (const String& entry : CallStack) n += sizeof(String) + TextBytes(entry);
  return n;
}

// For example, with Description "Execute: SELECT 1" (17 characters) and Value "SELECT 1" (8), last
// is 9 and the match is at 9: SQL becomes empty, SQLAt 9 and SQLLength 8. Without a match the
// statement is copied into SQL.
void TEventStartMessage::SetSQL(const String& Value) {
  // The description holds the statement after a short head ("Execute: "):
  // only the first places are tried, so that the search stays linear.
  size_t at = String::npos;
  // The length test keeps the unsigned subtraction below from wrapping round. An empty statement
  // skips the search and is stored as an empty SQL.
  if (!Value.empty() && Value.size() <= Description.size()) {
    const size_t last = std::min<size_t>(Description.size() - Value.size(), 64);
    for (size_t p = 0; p <= last && at == String::npos; ++p)
      if (Description.compare(p, Value.size(), Value) == 0) at = p;
  }
  if (at == String::npos) {
    SQL = Value;
    SQLAt = String::npos;
    SQLLength = 0;
    return;
  }
  SQL.clear();
  SQLAt = at;
  SQLLength = Value.size();
}

String TEventStartMessage::StatementText() const {
  // The second test keeps the start of substr within Description should it have been shortened
  // since SetSQL. The offsets are not adjusted when Description changes, so set it before the
  // statement and leave it alone afterwards.
  if (SQLAt == String::npos || SQLAt > Description.size()) return SQL;
  return Description.substr(SQLAt, SQLLength);
}

size_t TEventEndMessage::Footprint() const {
  return sizeof(*this) + TextBytes(Description) + TextBytes(ErrorText) + ParamsBytes(Params);
}

// The order on the wire differs from a plain "own fields, then lists": RowsAffected comes after
// the parameters, and Read relies on that.
void TEventEndMessage::Write(TMessagePacker& Packer) const {
  TEventMessage::Write(Packer);
  Packer.WriteInteger(EventID);
  Packer.WriteInteger(int32_t(EndTime));
  Packer.WriteInteger(Failed);
  Packer.WriteString(ErrorText);
  WriteParams(Packer, Params);
  Packer.WriteInteger(RowsAffected);
}
void TEventEndMessage::Read(TMessageUnPacker& Packer) {
  TEventMessage::Read(Packer);
  Packer.ReadInteger(EventID);
  Packer.ReadCardinal(EndTime);
  Packer.ReadInteger(Failed);
  Packer.ReadString(ErrorText);
  ReadParams(Packer, Params);
  Packer.ReadInteger(RowsAffected);
}

// The parent's list takes ownership through a unique_ptr, so this item must have been created with
// new and have no other owner. Setting the same parent again returns early, which prevents a
// second owning entry. Once a parent is set, any other value, null included, trips the assertion.
void TCallStackItem::SetParent(TCallStackItem* Value) {
  if (Value == FParent) return;
  JVO_ASSERT(FParent == nullptr, u"Trelvin\\Source\\TrelvinMessages");
  FParent = Value;
  if (Value != nullptr) Value->Childs.emplace_back(this);
}

// Starts at the parent, so the item's own flags play no part; null means that no ancestor
// qualifies. Only Excluded is tested: a parent that is merely Shortened is returned here, whereas
// ParentNotExcludedFromTree passes over it to the next ancestor.
TCallStackItem* TCallStackItem::ParentNotExcluded() const {
  TCallStackItem* p = FParent;
  while (p != nullptr && p->Excluded) p = p->FParent;
  return p;
}

TCallStackItem* TCallStackItem::ParentNotExcludedFromTree() const {
  TCallStackItem* p = FParent;
  while (p != nullptr && p->ExcludedFromTree()) p = p->FParent;
  return p;
}

}  // namespace jvo
