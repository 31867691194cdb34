#include "dbx/dbx_metadata.h"

#include <cstring>
#include <vector>

#include "lexer/parser.h"
#include "memdata/data.h"

namespace jvo {

String UpperCaseAscii(StringView text) {
  String out(text);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return out;
}

TCRSQLMetaData::TCRSQLMetaData(TCRSQLConnection* connection)
    : TCRSQLObject(otMetaData, connection != nullptr ? connection->FIdeVer : DefaultIdeVer),
      FSQLConnection(connection) {
  FMemCursor = std::make_unique<TMemSQLCursor>(FIdeVer);
  FMemCursor->Init(nullptr);
}

TCRSQLMetaData::~TCRSQLMetaData() {
  FMemCursor.reset();
  FParser.reset();
}

uint16_t TCRSQLMetaData::SetOption(int32_t code, const char16_t* text) {
  const String value = text != nullptr ? UpperCaseAscii(text) : String();
  switch (code) {
    case eMetaCatalogName: FCatalogName = value; break;
    case eMetaSchemaName: FSchemaName = value; break;
    case eMetaPackageName: FPackageName = value; break;
    default: break;
  }
  return DBXERR_NONE;
}

uint16_t TCRSQLMetaData::GetOption(int32_t code, void* buffer, int32_t capacity, int16_t* length) {
  const String* name = nullptr;
  switch (code) {
    case eMetaCatalogName: name = &FCatalogName; break;
    case eMetaSchemaName: name = &FSchemaName; break;
    case eMetaPackageName: name = &FPackageName; break;
    case eMetaObjectQuoteChar: {
      const bool quoted = FSQLConnection != nullptr && FSQLConnection->GetUseQuoteChar();
      const char16_t text[2] = {quoted ? FSQLConnection->GetQuoteChar() : u' ', 0};
      if (buffer != nullptr && capacity >= 2) std::memcpy(buffer, text, sizeof text);
      if (length != nullptr) *length = 4;
      return DBXERR_NONE;
    }
    default: return DBXERR_NONE;
  }
  if (capacity < int64_t(name->size()) + 1) return DBXERR_BUFFERTOOSMALL;
  if (buffer != nullptr) CopyStringToBuffer(*name, static_cast<char16_t*>(buffer), capacity);
  return DBXERR_NONE;
}

TParser* TCRSQLMetaData::GetMetaDataParser() {
  if (!FParser) {
    FParser.reset(CreateParser());
    FParser->SetOmitBlank(true);
    FParser->SetUppered(false);
  }
  return FParser.get();
}

void TCRSQLMetaData::AddMetaField(const String& name, uint16_t dataType, int32_t length) {
  TData* data = FMemCursor->FRecordSet;
  TFieldDesc* field = data->CreateFieldDesc();
  field->FName = name;
  field->FActualName = name;
  field->SetDataType(dataType);
  field->FSize = dataType == dtInt8 ? 1 : 0;
  if (length > 0) field->FLength = length;
  switch (dataType) {
    case dtString:
    case dtWideString:
    case dtInt16:
    case dtInt32:
    case dtInt64:
    case dtFloat:
    case dtCurrency:
    case dtDateTime:
    case dtBoolean: field->FSize = data->GetBufferSize(dataType, field->FLength); break;
    default: break;
  }
  field->FFieldNo = uint16_t(data->Fields().Count() + 1);
  data->Fields().Add(field);
}

uint16_t TCRSQLMetaData::GetDatabaseInfo(TMemSQLCursor** cursor) {
  *cursor = nullptr;
  TMemSQLCursor* c = FMemCursor.get();
  TData* data = c->FRecordSet;
  c->DropRowBuffer();
  data->Close();
  data->ClearFields();
  AddMetaField(u"QuoteChar", dtWideString, 1);
  AddMetaField(u"ProcedureQuoteChar", dtWideString, 1);
  AddMetaField(u"MaxCommands", dtInt32);
  AddMetaField(u"SupportsTransactions", dtBoolean);
  AddMetaField(u"SupportsNestedTransactions", dtBoolean);
  AddMetaField(u"SupportsRowSetSize", dtBoolean);
  data->InitFields();
  data->Open();
  void* rec = data->AllocRecBuf();
  try {
    data->InitRecord(rec);
    const bool quoted = FSQLConnection != nullptr && FSQLConnection->GetUseQuoteChar();
    const String quote = quoted ? String(1, FSQLConnection->GetQuoteChar()) : String();
    const auto& fields = data->Fields();
    data->PutFieldAsVariant(fields.Items(0), rec, Variant(quote));
    data->PutFieldAsVariant(fields.Items(1), rec, Variant(quote));
    data->PutFieldAsVariant(fields.Items(2), rec, Variant(int32_t(2147483647)));
    data->PutFieldAsVariant(fields.Items(3), rec, Variant(true));
    data->PutFieldAsVariant(fields.Items(4), rec, Variant(SupportsNestedTransactions()));
    data->PutFieldAsVariant(fields.Items(5), rec, Variant(true));
    data->AppendRecord(rec);
  } catch (...) {
    data->FreeRecBuf(rec);
    throw;
  }
  data->FreeRecBuf(rec);
  data->SetToBegin();
  *cursor = c;
  return DBXERR_NONE;
}

namespace {

// One dotted part of a metadata command's name, unquoted. Quoted marks a
// part written in [ ] or " ": a name, never a pattern.
struct TMetaDataName {
  String Text;
  bool Quoted = false;
};

// The arguments of one metadata command.
struct TMetaDataArgs {
  std::vector<TMetaDataName> Parts;
  std::vector<String> Words;
  String ObjectName;  // the catalogue operation's argument (a pattern where it is matched by LIKE)
  String SubObjectName;
  String ObjectText;  // the object part as a name (quotes removed, nothing escaped)
  // The object part as one name that a dotted-name split keeps whole: a
  // quoted part in [ ] (] doubled), an unquoted one (which holds no dot) as
  // it is.
  String ObjectWhole;
};

constexpr size_t kMaxNameParts = 4;
constexpr size_t kMaxTrailingWords = 4;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

[[noreturn]] void BadCommand(const String& why) { throw EDBXError(DBXERR_INVALIDPARAM, why); }

// ScanMetaDataArgs: the dotted name (up to four parts) and the blank
// separated words after it. A part is a run of characters other than blanks
// and '.', or a name in [ ] (] doubled inside) or in " " ("" inside).
TMetaDataArgs ScanMetaDataArgs(const String& text) {
  TMetaDataArgs args;
  size_t i = 0;
  const size_t n = text.size();
  auto skipBlanks = [&] {
    while (i < n && IsBlank(text[i])) ++i;
  };
  skipBlanks();
  if (i == n) return args;
  for (;;) {
    TMetaDataName part;
    if (i < n && (text[i] == u'[' || text[i] == u'"')) {
      const char16_t close = text[i] == u'[' ? u']' : u'"';
      part.Quoted = true;
      for (++i;; ++i) {
        if (i == n) BadCommand(u"The quoted name in the metadata command has no closing " + String(1, close));
        if (text[i] == close) {
          if (i + 1 < n && text[i + 1] == close) {
            part.Text += close;
            ++i;
            continue;
          }
          ++i;
          break;
        }
        part.Text += text[i];
      }
      if (i < n && !IsBlank(text[i]) && text[i] != u'.')
        BadCommand(u"Unexpected text after the quoted name in the metadata command: " + text.substr(i));
      // As the server refuses a delimited identifier of no characters: a
      // quoted part names one object, never every one.
      if (part.Text.empty())
        BadCommand(String(u"An empty quoted name (") + (close == u']' ? u"[]" : u"\"\"") +
                   u") in the metadata command names no object");
    } else {
      while (i < n && !IsBlank(text[i]) && text[i] != u'.') part.Text += text[i++];
    }
    args.Parts.push_back(std::move(part));
    if (args.Parts.size() > kMaxNameParts) BadCommand(u"Too many names in the metadata command");
    skipBlanks();
    if (i < n && text[i] == u'.') {
      ++i;
      skipBlanks();
      continue;
    }
    break;
  }
  while (i < n) {
    const size_t from = i;
    while (i < n && !IsBlank(text[i])) ++i;
    args.Words.push_back(text.substr(from, i - from));
    if (args.Words.size() > kMaxTrailingWords) BadCommand(u"Too many names in the metadata command");
    skipBlanks();
  }
  return args;
}

// NameOf: a part as a name; an unquoted % stands for every name (empty).
String NameOf(const TMetaDataName& part) { return !part.Quoted && part.Text == u"%" ? String() : part.Text; }

// PatternOf: a part as a LIKE pattern: unquoted as written (an unquoted %
// is every name, empty), quoted with the pattern characters made literal.
String PatternOf(const TMetaDataName& part) {
  if (!part.Quoted) return NameOf(part);
  String out;
  for (char16_t c : part.Text) {
    if (c == u'%' || c == u'_' || c == u'[') out += String(u"[") + c + u"]";
    else out += c;
  }
  return out;
}

// ParseMetaDataArgs: the name parts after the object (ExtraParts: 1 for a
// column or parameter), the schema and catalogue before it, the package as
// the first word. With ExtraParts 1 a single part names the object (all
// its columns or parameters). A name of more parts than catalogue, schema,
// object and the extra parts is refused (a server would read the first as
// a linked server's).
TMetaDataArgs ParseMetaDataArgs(TCRSQLMetaData* meta, const String& text, size_t extraParts, bool package) {
  TMetaDataArgs args = ScanMetaDataArgs(text);
  const auto& parts = args.Parts;
  const size_t p = parts.size(), n = extraParts;
  if (p > 3 + n)
    BadCommand(u"The name in the metadata command has " + IntToStr(int64_t(p)) + u" parts; at most " +
               IntToStr(int64_t(3 + n)) + u" ([[catalog.]schema.]object" + (n == 1 ? u"[.part]" : u"") +
               u") are taken");
  if (p >= 1) {
    // Where the object part is: the last part but the sub-object's; a
    // command with one part has no sub-object part.
    const size_t object = p >= n + 1 ? p - n - 1 : 0;
    if (object >= 1) {
      meta->SetOption(eMetaSchemaName, parts[object - 1].Text.c_str());
      meta->FScopeSchema = NameOf(parts[object - 1]);
    }
    if (object >= 2) {
      meta->SetOption(eMetaCatalogName, parts[object - 2].Text.c_str());
      meta->FScopeCatalog = NameOf(parts[object - 2]);
    }
    args.ObjectName = PatternOf(parts[object]);
    args.ObjectText = NameOf(parts[object]);
    args.ObjectWhole = args.ObjectText;
    if (parts[object].Quoted) {
      args.ObjectWhole = u"[";
      for (char16_t c : parts[object].Text) args.ObjectWhole += c == u']' ? String(u"]]") : String(1, c);
      args.ObjectWhole += u']';
    }
    if (n == 1 && p >= 2) args.SubObjectName = PatternOf(parts[p - 1]);
  }
  if (package) meta->SetOption(eMetaPackageName, args.Words.empty() ? u"" : args.Words.front().c_str());
  return args;
}

// TableTypeOf: the type mask bit of a GetTables type word; 0 for another word.
uint32_t TableTypeOf(const String& word) {
  if (word == u"Table") return eSQLTable;
  if (word == u"View") return eSQLView;
  if (word == u"SystemTable") return eSQLSystemTable;
  if (word == u"Synonym") return eSQLSynonym;
  return 0;
}

uint32_t TableTypeMask(const std::vector<String>& words) {
  uint32_t mask = 0;
  for (const String& w : words) {
    const uint32_t type = TableTypeOf(w);
    if (type == 0)
      BadCommand(u"Unknown table type in the metadata command: " + w + u" (Table, View, SystemTable or Synonym)");
    mask |= type;
  }
  return mask == 0 ? eSQLTable : mask;
}

// TypeWordsOnly: the GetTables arguments, without a name, start with a type
// word ("GetTables View", "GetTables Table View"): the name is optional,
// so a lone plain part that is a type word is the first type (a table of
// that name is written quoted, [View]).
bool TypeWordsOnly(const TMetaDataArgs& args) {
  return args.Parts.size() == 1 && !args.Parts[0].Quoted && TableTypeOf(args.Parts[0].Text) != 0;
}

}  // namespace

uint16_t RunMetaDataCommand(TCRSQLMetaData* meta, const String& text, TMemSQLCursor** reader) {
  *reader = nullptr;
  meta->FScopeSchema.clear();
  meta->FScopeCatalog.clear();
  const size_t space = text.find(u' ');
  const String word = text.substr(0, space);
  const String rest = space == String::npos ? String() : text.substr(space + 1);
  if (word == u"GetDatabase") return meta->GetDatabaseInfo(reader);
  if (word == u"GetDataTypes") return meta->getObjectList(eObjTypeDataType, reader);
  if (word == u"GetUsers") return meta->getObjectList(eObjTypeUser, reader);
  if (word == u"GetPackages") {
    ParseMetaDataArgs(meta, rest, 0, false);
    return meta->getObjectList(eObjTypePackage, reader);
  }
  if (word == u"GetTables") {
    TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 0, false);
    if (TypeWordsOnly(a)) {
      a.Words.insert(a.Words.begin(), a.Parts[0].Text);
      a.ObjectName.clear();
    }
    return meta->getTables(a.ObjectName.c_str(), TableTypeMask(a.Words), reader);
  }
  if (word == u"GetColumns") {
    const TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 1, false);
    return meta->getColumns(a.ObjectName.c_str(), a.SubObjectName.c_str(), 0, reader);
  }
  if (word == u"GetIndexes") {
    const TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 0, false);
    return meta->getIndices(a.ObjectName.c_str(), 0, reader);
  }
  // Procedures are found by name (=), not by pattern.
  if (word == u"GetProcedures") {
    const TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 0, true);
    return meta->getProcedures(a.ObjectText.c_str(), 0, reader);
  }
  if (word == u"GetProcedureParameters") {
    const TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 1, true);
    // The operation splits a dotted name into database, owner and procedure;
    // the command's own parts are already apart, so a quoted part holding a
    // dot is passed quoted and stays one name.
    return meta->getProcedureParams(a.ObjectWhole.c_str(), a.SubObjectName.c_str(), reader);
  }
  return DBXERR_NOTSUPPORTED;
}

}  // namespace jvo
