// TData: evaluation of filter and constraint expressions, the filter text
// and the constraint checks.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "memdata/data.h"
#include "memdata/like_matcher.h"
#include "memdata/memdata_consts.h"
#include "memdata/variant_compare.h"
#include "rtl/datetime.h"

namespace jvo {

namespace {

bool IsDateTimeType(uint16_t dt) { return dt == dtDate || dt == dtTime || dt == dtDateTime; }

bool IsComparison(TExpressionType t) {
  switch (t) {
    case ntEqual:
    case ntMore:
    case ntLess:
    case ntMoreEqual:
    case ntLessEqual:
    case ntNoEqual:
    case ntLike:
    case ntNotLike:
    case ntIn:
    case ntNotIn:
      return true;
    default:
      return false;
  }
}

// ToDateTime: text becomes a date-time (the fixed settings first, then the
// Variant conversion, which raises for text that is no date); other values
// stay as they are.
void ToDateTime(Variant& v) {
  if (!VarIsTextKind(VarType(v))) return;
  TDateTime dt;
  if (TryStrToDateTime(v.AsString(), dt)) v = Variant::FromDateTime(dt);
  else v = Variant::FromDateTime(v.AsDateTime());
}

void UpperIfText(Variant& v) {
  if (VarIsTextKind(VarType(v))) v = Variant(FoldUpper(v.AsString()));
}

void ApplyModifier(const TExpressionNode* operand, Variant& v) {
  if (operand == nullptr || (operand->NodeType != ntField && operand->NodeType != ntValue)) return;
  const TExpressionNode* m = operand->LeftOperand;
  if (m == nullptr || VarIsNull(v)) return;
  if (m->NodeType == ntLower) v = Variant(FoldLower(VarToStr(v)));
  else if (m->NodeType == ntUpper) v = Variant(FoldUpper(VarToStr(v)));
}

}  // namespace

// TInListIndex: a constant IN list prepared for the left values the lookup
// answers exactly as the item-by-item test does: a signed integer or a
// text. Per item that test is: with partial compare (not
// FFilterNoPartialCompare) and text on either side, LikeMatch of the two
// texts; else equality of the values. A pattern without '%', '*' and '_'
// matches only the equal text, so such items are looked up in a sorted
// list; the others stay patterns. An integer equals an integer item exactly
// when their 64-bit values are equal. Lists with other items (floats,
// dates, Null, Boolean fields, or texts compared without partial compare)
// are not prepared and take the item-by-item test.
struct TInListIndex {
  bool CaseInsensitive = false;  // built from the upper-case list
  bool NoPartialCompare = false;
  bool Usable = false;           // false: take the item-by-item test
  bool IntegersOnly = true;      // every item is an integer (no text)
  std::vector<int64_t> Integers;  // sorted
  std::vector<String> Literals;  // sorted: the texts of the items without wildcards
  std::vector<String> Patterns;  // the texts of the other items
  // The same for a text on the left: every item's text.
  std::vector<String> AllLiterals;
  std::vector<String> AllPatterns;
};

namespace {

bool IsSignedIntegerKind(TVarType t) {
  return t == varSmallint || t == varInteger || t == varShortInt || t == varByte || t == varWord ||
         t == varLongWord || t == varInt64;
}

bool HasWildcard(const String& s) {
  for (const char16_t c : s)
    if (c == u'%' || c == u'*' || c == u'_') return true;
  return false;
}

std::shared_ptr<TInListIndex> BuildInListIndex(const Variant& list, bool caseInsensitive, bool noPartialCompare) {
  auto index = std::make_shared<TInListIndex>();
  index->CaseInsensitive = caseInsensitive;
  index->NoPartialCompare = noPartialCompare;
  index->Usable = true;
  for (const Variant& item : list.VariantItems()) {
    const Variant& e = item.Deref();
    const TVarType t = e.VType();
    const String text = VarToStr(item);
    (HasWildcard(text) ? index->AllPatterns : index->AllLiterals).push_back(text);
    if (IsSignedIntegerKind(t)) {
      index->Integers.push_back(e.AsInt64());
    } else if (VarIsTextKind(t) && !noPartialCompare) {
      index->IntegersOnly = false;
      (HasWildcard(text) ? index->Patterns : index->Literals).push_back(text);
    } else {
      index->Usable = false;
    }
  }
  std::sort(index->Integers.begin(), index->Integers.end());
  std::sort(index->Literals.begin(), index->Literals.end());
  std::sort(index->AllLiterals.begin(), index->AllLiterals.end());
  return index;
}

bool MatchesText(const String& value, const std::vector<String>& literals, const std::vector<String>& patterns) {
  if (std::binary_search(literals.begin(), literals.end(), value)) return true;
  for (const String& p : patterns)
    if (LikeMatch(value, p, false)) return true;
  return false;
}

}  // namespace

bool TData::Eval(TExpressionNode* node, TFieldDesc* constraintField, void* valuePtr) {
  JVO_ASSERT(node != nullptr, kMemDataUnit);
  const TExpressionType type = node->NodeType;
  if (IsComparison(type)) {
    JVO_ASSERT(node->LeftOperand != nullptr && node->RightOperand != nullptr, kMemDataUnit);
    bool booleanField = false;
    bool dateLeft = false, dateRight = false;
    auto read = [&](const TExpressionNode* operand, Variant& v, bool& isDate) {
      if (operand->NodeType == ntField) {
        TFieldDesc* f = operand->FieldDesc;
        JVO_ASSERT(f != nullptr, kMemDataUnit);
        if (f == constraintField && valuePtr != nullptr) {
          // A proposed value: in place, not null (the caller's buffer holds
          // no null indicator).
          uint16_t dt = f->FDataType;
          if (dt == dtExtString) dt = dtString;
          else if (dt == dtExtWideString) dt = dtWideString;
          else if (dt == dtExtVarBytes) dt = dtVarBytes;
          // A packed decimal or a time stamp here is the caller's whole
          // TBcd or TSQLTimeStamp, not a record's slot.
          if (dt == dtSQLTimeStamp) {
            TSQLTimeStamp ts;
            std::memcpy(&ts, valuePtr, sizeof ts);
            v = Variant(ts);
          } else {
            GetDataAsVariant(valuePtr, dt, f->FSubDataType, dt == dtFMTBCD ? 0 : f->FLength, f->FHasParent, f->FFixed,
                             v, FFilterUseRollBack);
          }
        } else {
          GetMappedFieldAsVariant(f, FilterRecBuf, v, FFilterUseRollBack, false);
        }
        isDate = IsDateTimeType(f->FDataType);
        if (f->FDataType == dtBoolean) booleanField = true;
      } else if (operand->NodeType == ntValue) {
        v = operand->Value;
      } else {
        v.Clear();
      }
    };
    Variant l, rRead;
    read(node->LeftOperand, l, dateLeft);
    // A constant value list (the right side of IN) is read in place, and
    // its upper-case form is made once, not per record.
    TExpressionNode* const right = node->RightOperand;
    const bool valueList =
        right->NodeType == ntValue && right->LeftOperand == nullptr && right->Value.VType() == varVariantArray;
    const Variant* rightValue = &rRead;
    if (valueList) {
      if (FFilterCaseInsensitive) {
        if (!right->UpperValueReady) {
          TVariantArray items = right->Value.VariantItems();
          for (Variant& item : items) UpperIfText(item);
          right->UpperValue = VarArrayOf(std::move(items));
          right->UpperValueReady = true;
        }
        rightValue = &right->UpperValue;
      } else {
        rightValue = &right->Value;
      }
      // (A date on the left turns text on the right into a date: a list is
      // no text, so it stays as it is.)
    } else {
      read(right, rRead, dateRight);
      if (dateLeft) ToDateTime(rRead);
      if (dateRight) ToDateTime(l);
    }
    if (FFilterCaseInsensitive) {
      UpperIfText(l);
      if (!valueList) UpperIfText(rRead);
    }
    ApplyModifier(node->LeftOperand, l);
    if (!valueList) ApplyModifier(right, rRead);
    const Variant& r = *rightValue;
    const bool lNull = VarIsNull(l);
    const bool rNull = VarIsNull(r);
    switch (type) {
      case ntMore:
        return !lNull && !rNull && VarCompareValue(l, r) > 0;
      case ntLess:
        return !lNull && !rNull && VarCompareValue(l, r) < 0;
      case ntMoreEqual:
        return !lNull && !rNull && VarCompareValue(l, r) >= 0;
      case ntLessEqual:
        return !lNull && !rNull && VarCompareValue(l, r) <= 0;
      default:
        break;
    }
    if ((type == ntIn || type == ntNotIn) && valueList && !booleanField) {
      const TVarType lt = l.Deref().VType();
      const bool lInteger = IsSignedIntegerKind(lt);
      const bool lTextKind = VarIsTextKind(lt);
      if (lInteger || (lTextKind && !FFilterNoPartialCompare)) {
        std::shared_ptr<TInListIndex>& index = right->InIndex;
        if (index == nullptr || index->CaseInsensitive != FFilterCaseInsensitive ||
            index->NoPartialCompare != FFilterNoPartialCompare)
          index = BuildInListIndex(r, FFilterCaseInsensitive, FFilterNoPartialCompare);
        if (lTextKind) {
          // Every item is a pattern for the text on the left.
          const bool found = MatchesText(VarToStr(l), index->AllLiterals, index->AllPatterns);
          return type == ntIn ? found : !found;
        }
        if (index->Usable) {
          bool found = std::binary_search(index->Integers.begin(), index->Integers.end(), l.Deref().AsInt64());
          if (!found && !index->IntegersOnly) found = MatchesText(VarToStr(l), index->Literals, index->Patterns);
          return type == ntIn ? found : !found;
        }
      }
    }
    const bool isList = r.VType() == varVariantArray;
    const bool like = type == ntLike || type == ntNotLike;
    const bool lText = VarIsTextKind(VarType(l));
    String lString;  // the left side as text, made once when a pattern test needs it
    bool lStringReady = false;
    auto test = [&](const Variant& e) {
      const bool eText = VarIsTextKind(VarType(e));
      if ((!FFilterNoPartialCompare || like) && (lText || (eText && type != ntEqual))) {
        if (!lStringReady) {
          lString = VarToStr(l);
          lStringReady = true;
        }
        return LikeMatch(lString, VarToStr(e), FFilterNoPartialCompare);
      }
      if (booleanField && !VarIsNull(l) && !VarIsNull(e)) return l.AsBoolean() == e.AsBoolean();
      return VarSameValue(l, e);
    };
    bool matched = false;
    if ((type == ntIn || type == ntNotIn) && isList) {
      for (const Variant& e : r.VariantItems()) {
        if (test(e)) {
          matched = true;
          break;
        }
      }
    } else if (isList) {
      // Any other comparison with a list compares with its first item.
      matched = test(r.ArrayCount() > 0 ? r.ArrayGet(0) : Variant());
    } else {
      matched = test(r);
    }
    return (type == ntNoEqual || type == ntNotLike || type == ntNotIn) ? !matched : matched;
  }
  switch (type) {
    case ntAnd:
      return Eval(node->LeftOperand, constraintField, valuePtr) && Eval(node->RightOperand, constraintField, valuePtr);
    case ntOr:
      return Eval(node->LeftOperand, constraintField, valuePtr) || Eval(node->RightOperand, constraintField, valuePtr);
    case ntNot:
      return !Eval(node->LeftOperand, constraintField, valuePtr);
    case ntTrue:
      return true;
    case ntFalse:
      return false;
    default:
      JVO_ASSERT(false, kMemDataUnit);
      return false;
  }
}

bool TData::IsFiltered() const {
  return FCachedUpdates || static_cast<bool>(FFilterFunc) || static_cast<bool>(FFilterMDFunc) ||
         (FFilterCondition != nullptr && FFilterCondition->Expression() != nullptr);
}

void TData::SetFilterText(const String& value) {
  if (FFilterCondition == nullptr) FFilterCondition = new TFilter(this, value);
  FFilterCondition->SetText(value);
  FFilterText = value;
  if (FActive) FFilterCondition->CreateExpression();
  else FFilterCondition->FreeExpression();
}

void TData::CheckConstraint(TFieldDesc* field, void* recBuf, void* valuePtr, TFieldConstraint* fieldConstraint) {
  FilterRecBuf = recBuf;
  if (fieldConstraint == nullptr || fieldConstraint->Expression() == nullptr) return;
  if (!Eval(fieldConstraint->Expression(), field, valuePtr)) fieldConstraint->ConstraintError();
}

void TData::CheckConstraints(void* recBuf, TCRObjectList<TConstraint>* constraints) {
  if (constraints == nullptr) return;
  for (TConstraint* c : *constraints) {
    FilterRecBuf = recBuf;
    if (c == nullptr || c->Expression() == nullptr) continue;
    if (!Eval(c->Expression(), nullptr, nullptr)) c->ConstraintError();
  }
}

}  // namespace jvo
