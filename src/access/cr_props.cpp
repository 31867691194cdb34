#include "access/cr_props.h"

#include "rtl/exception.h"

namespace jvo {

void RaisePropError(int32_t prop) { RaiseAssertion(IntToStr(prop), kCRAccessUnit, 0); }

void RaiseAbstractError() { throw EInvalidOperation(u"Abstract Error"); }

String TrimStr(StringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return String(s.substr(b, e - b));
}

}  // namespace jvo
