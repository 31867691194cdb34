/*
 * Turns a failure code into an ECRError with its fixed text; a code outside the three known ones,
 * such as 7, leaves as code 1, "Internal Error".
 */
#include "tls/sc_error_fallback.h"

#include "foundation/cr_error.h"

namespace jvo::sc_fallback {

void RaiseScErrorFallback(uint8_t code) {
  const char16_t* text = u"Internal Error";
  switch (code) {
    case InvalidInputArgs:
      text = u"Invalid input arguments";
      break;
    case NotEnoughData:
      text = u"There is no enough data to read";
      break;
    case PositionMoreSize:
      text = u"Position can not be more than Size";
      break;
    default:
      code = 1;
      break;
  }
  throw ECRError(code, text);
}

}  // namespace jvo::sc_fallback
