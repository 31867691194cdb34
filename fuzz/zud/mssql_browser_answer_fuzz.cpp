// SQL Browser answers (UDP datagrams from the network) and server texts:
// ParseBrowserAnswer must give 0, a port in 1..65535 or its own error;
// ParseServerAddress / ParseInstancePort must leave a port in range.
//
// Input: byte 0 picks the instance asked for (bit 0: "SQLEXPRESS", else
// "MSSQLSERVER"), the rest is the datagram; its text also serves as the
// server and instance texts.
#include <cstdint>
#include <cstdlib>

#include "rtl/exception.h"
#include "zud/mssql_connector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jvo;
  if (size == 0) return 0;
  const String instance = (data[0] & 1) != 0 ? u"SQLEXPRESS" : u"MSSQLSERVER";
  try {
    bool has = false;
    const int32_t port = ParseBrowserAnswer(data + 1, static_cast<int32_t>(size - 1), instance, has);
    if (port < 0 || port > 65535 || (port != 0 && !has)) std::abort();
  } catch (const Exception&) {
  }
  String text;
  for (size_t i = 1; i < size; ++i) text.push_back(static_cast<char16_t>(data[i]));
  try {
    String host = text;
    int32_t port = 0;
    ParseServerAddress(host, port);
    if (port < 0 || port > 65535) std::abort();
  } catch (const Exception&) {
  }
  String inst = text;
  int32_t port = 0;
  ParseInstancePort(inst, port);
  if (port < 0 || port > 65535) std::abort();
  return 0;
}
