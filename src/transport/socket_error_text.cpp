#include "transport/socket_error_text.h"

#include <atomic>
#include <cstring>

namespace jvo::transport_detail {

String SysErrorText(int32_t code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0)
    return u"System error: " + IntToHex(static_cast<uint32_t>(code), 1);
  return Utf8ToString(text);
}

String CodeText(int32_t code) {
  return IntToStr(code) + u"($" + IntToHex(static_cast<uint32_t>(code), 1) + u")";
}

String SocketErrorMessage(StringView prefix, int32_t code) {
  return String(prefix) + u":\r\n" + SysErrorText(code) + u".\r\nSocket Error Code: " + CodeText(code);
}

namespace {
std::atomic<bool> gUnloading{false};
// Destroyed when the library unloads (static objects die in reverse order).
struct TUnloadMarker {
  ~TUnloadMarker() { gUnloading.store(true); }
} gUnloadMarker;
}  // namespace

bool TransportUnloading() { return gUnloading.load(std::memory_order_relaxed); }

}  // namespace jvo::transport_detail
