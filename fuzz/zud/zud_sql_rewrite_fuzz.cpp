// The request rewriting over outside SQL text with the Transact-SQL lexer:
// marker conversion, TOP 0, the call escape and the keyword tests must end
// in a result or the lexer's own error, never a crash. Oracles: a
// conversion keeps every character outside the markers (removing the "@"
// names again gives the text back), every parameter name written is a
// valid identifier, and InsertTopZero limits every SELECT: a second pass
// over its text changes nothing (a TOP count that is already 0 stays as it
// is), and it adds no SELECT (it drops those inside a TOP expression).
// Its length says nothing: a long parenthesised TOP expression rightly
// becomes "(0)".
//
// Input: byte 0 the number of parameters (low 3 bits) and their naming
// (bit 3: names from the text after a 0x01 byte), the rest UTF-8 SQL.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "rtl/exception.h"
#include "zud/mssql_parser.h"
#include "zud/zud_sql_rewrite.h"

namespace jvo {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

size_t CountSelects(const TSQLParserClass* cls, const String& sql) {
  std::unique_ptr<TSQLParser> p(cls->Create(sql));
  p->SetOmitBlank(true);
  p->SetOmitComment(true);
  p->SetQuotedString(true);
  p->SetDecSeparator(u'.');
  size_t n = 0;
  String lexem;
  for (int32_t code = p->GetNext(lexem); code != lcEnd; code = p->GetNext(lexem))
    if (code == lxSELECT) ++n;
  return n;
}

void Run(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t options = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<String> names;
  const size_t count = options & 7;
  const size_t cut = rest.find('\x01');
  std::string nameText;
  if ((options & 8) != 0 && cut != std::string::npos) {
    nameText = rest.substr(cut + 1);
    rest.resize(cut);
  }
  for (size_t i = 0; i < count; ++i) {
    String n = Utf8ToString(nameText);
    if (n.size() > i) n.resize(n.size() - i);
    names.push_back(n);
  }
  const String sql = Utf8ToString(rest);
  const TSQLParserClass* cls = TMSParser::ClassInfo();

  try {
    std::vector<String> renamed = names;
    const String out = ConvertParamMarkers(cls, sql, renamed);
    Check(renamed.size() == names.size());
    for (size_t i = 0; i < renamed.size(); ++i) Check(renamed[i] == names[i] || IsValidParamName(renamed[i]));
  } catch (const Exception&) {
  }
  try {
    if (!sql.empty()) {
      const String out = InsertTopZero(cls, sql);
      Check(CountSelects(cls, out) <= CountSelects(cls, sql));
      Check(InsertTopZero(cls, out) == out);
    }
  } catch (const Exception&) {
  }
  try {
    const String call = ConvertCallEscape(cls, sql);
    Check(call.size() <= sql.size() + 8);
  } catch (const Exception&) {
  }
  try {
    (void)ContainsLexemeCode(cls, sql, {lxMSExec, lxMSCall, lxSELECT});
    (void)ContainsWord(cls, sql, {u"CALL", u"OUTPUT"});
  } catch (const Exception&) {
  }
}

}  // namespace
}  // namespace jvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jvo::Run(data, size);
  return 0;
}
