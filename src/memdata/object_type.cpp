/*
 * Resolves attribute paths such as "Items[2].Name" against nested object types. FindAttributeChain
 * walks the path one step at a time, moving from each attribute to that attribute's own type, and
 * records the steps as a doubly linked chain. The Find methods report failure as null, while the
 * Get methods turn it into an exception naming the path. A chain is owned as a whole: deleting one
 * link deletes its neighbours too. The TDBObject accessors here give blank results whatever the
 * name.
 */
#include "memdata/object_type.h"

#include "memdata/data_types.h"
#include "memdata/memdata_consts.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// Replaces the first %s; a text without one comes back unchanged.
String FormatName(const char16_t* fmt, const String& name) {
  String s(fmt);
  const size_t at = s.find(u"%s");
  if (at != String::npos) s.replace(at, 2, name);
  return s;
}

bool IsStructured(uint16_t dt) { return dt == dtObject || dt == dtReference || dt == dtArray || dt == dtTable; }

// ParseInt32: the whole text as a decimal 32-bit integer (optional sign).
bool ParseInt32(StringView s, int32_t& value) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) neg = s[i++] == u'-';
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    v = v * 10 + (s[i] - u'0');
    // Checking after each digit keeps v far from 64-bit overflow. 2147483648 itself must pass
    // here, because with a minus sign it is INT32_MIN; without one the range check below rejects
    // it.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// TAttribute

TAttribute::~TAttribute() { FreeShared(FObjectType); }

void TAttribute::SetObjectType(TObjectType* value) {
  // Releasing the type already held could destroy it before it is referenced again, so setting the
  // same one does nothing.
  if (value == FObjectType) return;
  FreeShared(FObjectType);
  FObjectType = value;
  if (value != nullptr) value->AddRef();
}

// TAttributeChain

TAttributeChain::TAttributeChain(TAttribute* attribute, TAttributeChain* prev, int32_t index)
    : FAttribute(attribute), FIndex(index), FPrev(prev) {
  if (prev != nullptr) prev->FNext = this;
}

TAttributeChain::~TAttributeChain() {
  // Both sides of the connection are cleared before the neighbour is deleted; otherwise its
  // destructor would come back and delete this link again. Deleting the middle of three links thus
  // frees the first, then the last.
  if (FPrev != nullptr) {
    TAttributeChain* prev = FPrev;
    FPrev = nullptr;
    prev->FNext = nullptr;
    delete prev;
  }
  if (FNext != nullptr) {
    TAttributeChain* next = FNext;
    FNext = nullptr;
    next->FPrev = nullptr;
    delete next;
  }
}

TAttributeChain* TAttributeChain::First() {
  TAttributeChain* link = this;
  while (link->FPrev != nullptr) link = link->FPrev;
  return link;
}

TAttributeChain* TAttributeChain::Last() {
  TAttributeChain* link = this;
  while (link->FNext != nullptr) link = link->FNext;
  return link;
}

// Starts at this link, not at the head, so the full path needs First(). A link with an index
// prints as [2] without its attribute's name, which is how an ELEMENT step reads back as written.
String TAttributeChain::AsString() const {
  String s;
  for (const TAttributeChain* link = this; link != nullptr; link = link->FNext) {
    if (link->FIndex < 0) {
      if (!s.empty()) s += u'.';
      s += link->FAttribute->FName;
    } else {
      s += u'[' + IntToStr(link->FIndex) + u']';
    }
  }
  return s;
}

// TObjectType

TObjectType::~TObjectType() { ClearAttributes(); }

TAttribute* TObjectType::AddAttribute(TAttribute* attribute) {
  attribute->FOwner = this;
  FAttributes.Add(attribute);
  return attribute;
}

// Returns the last link of the chain, or null when a step can't be resolved. The caller owns the
// chain and may delete it through that link. Names match without regard to case. "Items[2].Name"
// takes three rounds: ITEMS leaves "[2].NAME", the bracket becomes member ELEMENT with index 2 and
// leaves "NAME", and NAME ends the path.
TAttributeChain* TObjectType::FindAttributeChain(const String& name) {
  String s = UpperCase(name);
  TAttributeChain* chain = nullptr;
  TObjectType* type = this;
  auto fail = [&chain]() -> TAttributeChain* {
    // chain is the newest link, and deleting it frees the earlier ones as well; before the first
    // match it is null.
    delete chain;
    return nullptr;
  };
  for (;;) {
    // Blanks are dropped at the front of each step but not at its end, so "A. B" finds B while "A
    // .B" looks for a name ending in a blank.
    const size_t firstNonBlank = s.find_first_not_of(u' ');
    s = firstNonBlank == String::npos ? String() : s.substr(firstNonBlank);
    int32_t index = -1;
    // Both positions describe the text before this step is cut off. The tests after the lookup
    // rely on that to tell whether more steps follow.
    const size_t dotPos = s.find(u'.');
    const size_t brPos = s.find(u'[');
    String member;
    if (!s.empty() && s[0] == u'[') {
      const size_t closePos = s.find(u']');
      if (closePos == String::npos) return fail();
      if (!ParseInt32(StringView(s).substr(1, closePos - 1), index)) return fail();
      size_t rest = closePos + 1;
      // The dot after a bracket is consumed here, so the next round starts at a name; in "[1][2]"
      // the next round starts at the second bracket.
      if (rest < s.size() && s[rest] == u'.') ++rest;
      member = u"ELEMENT";
      s = s.substr(rest);
    } else if (dotPos == String::npos || (brPos != String::npos && brPos < dotPos)) {
      if (brPos == String::npos) {
        member = s;
        s.clear();
      } else {
        member = s.substr(0, brPos);
        s = s.substr(brPos);
      }
    } else {
      member = s.substr(0, dotPos);
      s = s.substr(dotPos + 1);
    }
    // A step further down needs a structured type to search in: a path like
    // "X[1]" or "X.Y" on a plain member is unresolvable.
    if (type == nullptr) return fail();
    TAttribute* found = nullptr;
    for (int i = 0; i < type->AttributeCount(); ++i) {
      TAttribute* attr = type->GetAttributes(i);
      if (attr != nullptr && UpperCase(attr->FName) == member) {
        found = attr;
        break;
      }
    }
    if (found == nullptr) return fail();
    chain = new TAttributeChain(found, chain, index);
    if (dotPos != String::npos && !IsStructured(found->FDataType)) return fail();
    type = found->ObjectType();
    // The path ends when this step's text had no dot and no bracket is left over. After a trailing
    // dot the loop runs once more and looks for an empty name.
    if (dotPos == String::npos && (brPos == String::npos || s.empty())) return chain;
    if (type == nullptr || !IsStructured(found->FDataType)) return fail();
  }
}

TAttribute* TObjectType::FindAttribute(const String& name) {
  TAttributeChain* chain = FindAttributeChain(name);
  if (chain == nullptr) return nullptr;
  TAttribute* result = chain->Attribute();
  // The chain only points at its attributes, so result outlives it.
  delete chain;
  return result;
}

TAttribute* TObjectType::GetAttribute(const String& name) {
  TAttribute* attr = FindAttribute(name);
  if (attr == nullptr) throw Exception(FormatName(SAttributeNotFound, name));
  return attr;
}

TAttributeChain* TObjectType::GetAttributeChain(const String& name) {
  TAttributeChain* chain = FindAttributeChain(name);
  if (chain == nullptr) throw Exception(FormatName(SAttributeNotFound, name));
  // Unlike FindAttributeChain, hands out the head, ready for walking forward or for AsString.
  return chain->First();
}

// TDBObject

TDBObject::~TDBObject() { FreeShared(FObjectType); }

void TDBObject::SetObjectType(TObjectType* value) {
  if (value == FObjectType) return;
  FreeShared(FObjectType);
  FObjectType = value;
  if (value != nullptr) value->AddRef();
}

void TDBObject::GetAttributeValue(const String&, void*& attrBuf, bool& isBlank, bool& nativeBuffer) {
  attrBuf = nullptr;
  isBlank = true;
  // Marking the null buffer as native tells a caller using ValueBufRelease that there is nothing
  // to free.
  nativeBuffer = true;
}

void TDBObject::SetAttributeValue(const String&, const void*) {}

bool TDBObject::GetAttributeIsNull(const String&) { return true; }

}  // namespace jvo
