// The synonym cursor over base object names as the server's catalog gives
// them: the scanner splits any text into at most three parts without
// reading outside it. The first byte picks the quote-character setting.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbx_norvex_sql_server_metadata_reader.h"

namespace {

class TOneRowContext : public jvo::TDBXProviderContext {
 public:
  std::string Base, QuoteChar;
  std::string GetVendorProperty(const std::string& name) override {
    return name == "UseQuoteChar" ? QuoteChar : std::string();
  }
  std::string GetProductVersion() override { return "15.00.2000"; }
  std::unique_ptr<jvo::TDBXTable> ExecuteQuery(const std::string&, const std::vector<std::string>&,
                                               const std::vector<jvo::TDBXValue>&) override {
    return std::make_unique<jvo::TDBXRowsTable>(
        4, std::vector<std::vector<jvo::TDBXValue>>{{"cat", "sch", "syn", Base}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TOneRowContext context;
  context.QuoteChar = (data[0] & 1) ? "True" : "False";
  context.Base.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  jvo::TDBXNorvexMsSqlMetaDataReader reader;
  reader.SetContext(&context);
  auto cursor = reader.FetchSynonyms(std::nullopt, std::nullopt, std::nullopt);
  while (cursor->Next())
    for (int i = 0; i < 6; ++i) (void)cursor->GetValue(i);
  // The name also goes through NormalizeName and the parameter binding,
  // which refuse (EDBXError) a name that is not well-formed UTF-8 or an
  // empty quoted one, and nothing else.
  try {
    (void)reader.NormalizeName(context.Base);
    (void)jvo::TDBXProviderContext::BindNamedParameters("SELECT :A", {"A"}, {context.Base});
  } catch (const jvo::EDBXError&) {
  }
  std::vector<jvo::TDBXValue> ordered;
  (void)jvo::TDBXProviderContext::PositionalParameters("SELECT :A, ':A' + :A", {"A"}, {context.Base}, ordered);
  if (ordered.size() != 2) __builtin_trap();
  return 0;
}
