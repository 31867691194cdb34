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

// The arguments of one metadata command.
struct TMetaDataArgs {
  String ObjectName;
  String SubObjectName;
  std::vector<String> Words;
};

constexpr size_t kMaxNameParts = 4;
constexpr size_t kMaxTrailingWords = 4;

TMetaDataArgs ParseMetaDataArgs(TCRSQLMetaData* meta, const String& text, size_t extraParts, bool package) {
  TParser* parser = meta->GetMetaDataParser();
  parser->SetOmitBlank(true);
  parser->SetUppered(false);
  parser->SetText(text);
  std::vector<String> parts;
  TMetaDataArgs args;
  bool partNext = true, inWords = false;
  String lexem;
  while (parser->GetNext(lexem) != lcEnd) {
    if (inWords) {
      args.Words.push_back(lexem);
    } else if (partNext) {
      parts.push_back(lexem);
      partNext = false;
    } else if (lexem == u".") {
      partNext = true;
    } else {
      inWords = true;
      args.Words.push_back(lexem);
    }
    if (parts.size() > kMaxNameParts || args.Words.size() > kMaxTrailingWords)
      throw EDBXError(DBXERR_INVALIDPARAM, u"Too many names in the metadata command");
  }
  const char16_t quote = meta->FSQLConnection != nullptr ? meta->FSQLConnection->GetQuoteChar() : u'"';
  auto unquote = [quote](const String& s) {
    if (s.size() > 1 && s.front() == quote && s.back() == quote) return s.substr(1, s.size() - 2);
    return s;
  };
  const size_t p = parts.size(), n = extraParts;
  if (p >= n + 1) {
    if (p >= n + 2) meta->SetOption(eMetaSchemaName, unquote(parts[p - n - 2]).c_str());
    if (p >= n + 3) meta->SetOption(eMetaCatalogName, unquote(parts[p - n - 3]).c_str());
    args.ObjectName = unquote(parts[p - n - 1]);
    if (n == 1) args.SubObjectName = unquote(parts[p - 1]);
    if (args.ObjectName == u"%") args.ObjectName.clear();
    if (args.SubObjectName == u"%") args.SubObjectName.clear();
  }
  if (package) meta->SetOption(eMetaPackageName, args.Words.empty() ? u"" : args.Words.front().c_str());
  return args;
}

}  // namespace

uint16_t RunMetaDataCommand(TCRSQLMetaData* meta, const String& text, TMemSQLCursor** reader) {
  *reader = nullptr;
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
    const TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 0, false);
    uint32_t mask = 0;
    for (const String& w : a.Words) {
      if (w == u"Table") mask |= eSQLTable;
      else if (w == u"View") mask |= eSQLView;
      else if (w == u"SystemTable") mask |= eSQLSystemTable;
      else if (w == u"Synonym") mask |= eSQLSynonym;
    }
    return meta->getTables(a.ObjectName.c_str(), mask == 0 ? eSQLTable : mask, reader);
  }
  if (word == u"GetColumns") {
    const TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 1, false);
    return meta->getColumns(a.ObjectName.c_str(), a.SubObjectName.c_str(), 0, reader);
  }
  if (word == u"GetIndexes") {
    const TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 0, false);
    return meta->getIndices(a.ObjectName.c_str(), 0, reader);
  }
  if (word == u"GetProcedures") {
    const TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 0, true);
    return meta->getProcedures(a.ObjectName.c_str(), 0, reader);
  }
  if (word == u"GetProcedureParameters") {
    const TMetaDataArgs a = ParseMetaDataArgs(meta, rest, 1, true);
    return meta->getProcedureParams(a.ObjectName.c_str(), a.SubObjectName.c_str(), reader);
  }
  return DBXERR_NOTSUPPORTED;
}

}  // namespace jvo
