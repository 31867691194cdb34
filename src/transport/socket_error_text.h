// Texts of system errors as the transports report them.
#pragma once

#include <cstdint>

#include "rtl/ustring.h"

namespace jvo::transport_detail {

// SysErrorText: the system's message for an errno value (strerror); when the
// system has none, "System error: " and the number in hexadecimal.
String SysErrorText(int32_t code);

// CodeSuffix: "%d($%X)" of the code, as every socket message ends.
String CodeText(int32_t code);

// SocketErrorMessage: "<prefix>:\r\n<system text>.\r\nSocket Error Code: %d($%X)".
String SocketErrorMessage(StringView prefix, int32_t code);

// TransportUnloading: True once the transport unit's finalisation has run;
// failed receive and send calls then record nothing.
bool TransportUnloading();

}  // namespace jvo::transport_detail
