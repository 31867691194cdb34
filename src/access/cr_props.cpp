/*
 * Raises the access layer's two shared failures; neither function returns to its caller.
 */
#include "access/cr_props.h"

#include "rtl/exception.h"

namespace jvo {

void RaisePropError(int32_t prop) { RaiseAssertion(IntToStr(prop), kCRAccessUnit, 0); }

void RaiseAbstractError() { throw EInvalidOperation(u"Abstract Error"); }

}  // namespace jvo
