// The package's check of host text against the library's strict decoder:
// both accept exactly the well-formed UTF-8, whatever the bytes; a text the
// check refuses never reaches a quote (QuoteSqlLiteral refuses it too).
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbx_framework.h"
#include "rtl/ustring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool packageAccepts = true;
  try {
    jvo::CheckUtf8(text, "text");
  } catch (const jvo::EDBXError&) {
    packageAccepts = false;
  }
  const bool libraryAccepts = jvo::Utf8InvalidAt(text) == std::string::npos;
  if (packageAccepts != libraryAccepts) __builtin_trap();
  bool quoted = true;
  try {
    (void)jvo::QuoteSqlLiteral(text);
  } catch (const jvo::EDBXError&) {
    quoted = false;
  }
  if (quoted != libraryAccepts) __builtin_trap();
  // Well-formed text round-trips through the library's own codec.
  if (libraryAccepts && jvo::StringToUtf8(jvo::Utf8ToString(text)) != text) __builtin_trap();
  return 0;
}
