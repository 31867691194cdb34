/*
 * Answers property calls for the base alerter, which stores no property values of its own.
 */
#include "access/cr_alerter.h"

namespace jvo {

bool TCRAlerter::SetProp(int32_t prop, const Variant& value) {
  (void)value;
  if (prop == prAutoCommit) return true;
  RaisePropError(prop);
}

bool TCRAlerter::GetProp(int32_t prop, Variant& value) {
  (void)value;
  RaisePropError(prop);
}

}  // namespace jvo
