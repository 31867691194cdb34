// SocketException: the exception of the socket transports and of the TLS
// channel over them, a message plus the system error number (errno) of the
// failure that caused it, 0 when there is none. It sits below both so that
// the TLS and key layers can raise and copy it without the transport layer.
#pragma once

#include <cstdint>
#include <span>

#include "rtl/exception.h"
#include "rtl/format.h"

namespace jvo {

class SocketException : public Exception {
 public:
  explicit SocketException(String msg) : Exception(std::move(msg)), FErrorCode(0) {}
  // AHelpContext has no effect; it is kept for the callers that pass one.
  SocketException(String msg, int32_t errorCode, int32_t AHelpContext = 0)
      : Exception(std::move(msg)), FErrorCode(errorCode) {
    (void)AHelpContext;
  }
  // CreateFmt: the message formatted from Msg and Args (Format of the
  // runtime layer).
  static SocketException CreateFmt(StringView Msg, std::span<const FormatArg> Args, int32_t ErrorCode) {
    return SocketException(FormatV(Msg, Args), ErrorCode);
  }
  int32_t ErrorCode() const noexcept { return FErrorCode; }

  JVO_EXCEPTION(SocketException)
 private:
  int32_t FErrorCode;
};

}  // namespace jvo
