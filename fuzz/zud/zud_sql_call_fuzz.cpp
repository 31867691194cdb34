// Procedure calls and table lists read from SQL text: the call test, the
// call-text parser (plain and escape forms), the name splitter on what it
// found, and the FROM-list reader of a record set, over any text. Oracles:
// every failure is a jvo::Exception; the table list only holds named
// entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zud/mssql_command_base.h"
#include "zud/mssql_parser.h"
#include "zud/zud_procedure_call.h"

namespace {

using namespace jvo;

class TFuzzCommandClass : public TSqlCommandClass {
 public:
  using TSqlCommandClass::TSqlCommandClass;
  TCRCommand* Create() const override;
  const TSQLParserClass* GetParserClass() const override { return TMSParser::ClassInfo(); }
};

class TFuzzCommand : public TSqlCommand {
  JVO_CLASS_META(TFuzzCommand, TSqlCommand, TFuzzCommandClass)
 public:
  void ProcessExecError(const std::exception&, bool&) override {}
  void WaitAsyncEnd() override {}
  void SendAttention() override {}
  int64_t GetRowsAffected() override { return 0; }
  void SetRowsAffected(int64_t) override {}
  bool GetPrepared() override { return false; }
  void Execute() override {}
  String CreateProcCall(const String&, bool, bool) override { return String(); }
};

TCRCommand* TFuzzCommandClass::Create() const { return new TFuzzCommand(); }

class TFuzzRecordSet : public TSqlRecordSet {
  using TMeta = TCRRecordSetMeta<TFuzzRecordSet, TSqlRecordSetClass>;
  JVO_CLASS_META(TFuzzRecordSet, TSqlRecordSet, TMeta)
 public:
  ~TFuzzRecordSet() override {
    try {
      Close();
    } catch (...) {
    }
  }
  void CreateCommand() override { SetCommand(new TFuzzCommand()); }
  bool IsUnicodeField(const TFieldDesc*) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String sql = Utf8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    IsProcCallSQL(sql);
  } catch (const Exception&) {
  }
  std::vector<TTDSParamInfo> params(1);
  String name;
  bool isCall = false;
  try {
    ParseProcCallSQL(sql, name, isCall, params);
    if (isCall && !name.empty()) ParseProcName(name, false, u"db");
  } catch (const Exception&) {
  }
  try {
    TFuzzRecordSet rs;
    rs.GetCommand()->SetSQL(sql);
    FillTablesInfoFromSQL(&rs, u"db");
    for (int i = 0; i < rs.TablesInfo()->Count(); ++i)
      if (rs.TablesInfo()->GetItem(i)->FTableName.empty()) std::abort();
  } catch (const Exception&) {
  }
  return 0;
}
