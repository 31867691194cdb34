// The Custom String and the driver options as a host passes them: the
// input (UTF-8) is split at its first newline into an option name and a
// value text; the option goes through the option table to a connection's
// SetOption, and the whole text is also read as a Custom String and as a
// connection string of the common keys (written back out after). Failures
// must be exceptions of the library (or statuses), never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dbx/connection_string.h"
#include "dbx/custom_string.h"
#include "dbx/dbx_options.h"
#include "dbx/sqlserver_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jvo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const String text = Utf8ToString(input);
  static TSQLServerSQLConnection connection(110);
  try {
    ParseCustomString(text, connection);
  } catch (const Exception&) {
  }
  struct TStore {
    Variant Values[8];
    Variant Get(int32_t code) { return Values[-code]; }
    void Set(int32_t code, const Variant& v) { Values[-code] = v; }
  };
  static TStore store;
  static TCRConnectionStringBuilder builder(TGetConnectionStringParamMethod::Bind<&TStore::Get>(&store),
                                            TSetConnectionStringParamMethod::Bind<&TStore::Set>(&store));
  try {
    builder.ReadConnectionString(text);
    (void)builder.GetConnectionString();
  } catch (const Exception&) {
  }
  const size_t newline = text.find(u'\n');
  const String name = newline == String::npos ? text : text.substr(0, newline);
  const String value = newline == String::npos ? String() : text.substr(newline + 1);
  try {
    int32_t code = 0;
    TOptionValue v;
    ParseDriverOption(name, value, code, v);
    // Options that reach the network or the monitor are left out.
    if (code != 0 && code != 9 && code != 12 && code != 107 && code != 108) {
      const intptr_t word = v.IsText ? reinterpret_cast<intptr_t>(v.Text.c_str()) : static_cast<intptr_t>(v.Number);
      connection.SetOption(code, word);
    }
  } catch (const Exception&) {
  }
  return 0;
}
