// ECRError: the library's exception with a signed 32-bit error code.
// ETDSError of the SQL Server client derives from it.
#pragma once

#include <cstdint>

#include "rtl/exception.h"

namespace jvo {

class ECRError : public Exception {
 public:
  ECRError(int32_t errorCode, String msg) : Exception(std::move(msg)), FErrorCode(errorCode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }

  JVO_EXCEPTION(ECRError)
 protected:
  int32_t FErrorCode;
};

}  // namespace jvo
