/*
 * Tests ancestry by following Parent links until the null above the root; the address match is
 * only a shortcut ahead of the name comparison.
 */
#include "rtl/classinfo.h"

namespace jvo {

bool TClassInfo::InheritsFrom(const TClassInfo* cls) const {
  if (cls == nullptr) return false;
  const StringView wanted(cls->Name);
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent) {
    if (c == cls || StringView(c->Name) == wanted) return true;
  }
  return false;
}

bool IsClass(const TObject* obj, const TClassInfo* cls) {
  return obj != nullptr && obj->ClassType()->InheritsFrom(cls);
}

}  // namespace jvo
