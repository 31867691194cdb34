// TData: evaluation of filter and constraint expressions, the filter text
// and the constraint checks.
#include <cstdlib>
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
          GetDataAsVariant(valuePtr, dt, f->FSubDataType, f->FLength, f->FHasParent, f->FFixed, v,
                           FFilterUseRollBack);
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
    Variant l, r;
    read(node->LeftOperand, l, dateLeft);
    read(node->RightOperand, r, dateRight);
    if (dateLeft) ToDateTime(r);
    if (dateRight) ToDateTime(l);
    if (FFilterCaseInsensitive) {
      UpperIfText(l);
      if (r.IsArray() && r.VType() == varVariantArray) {
        TVariantArray items = r.VariantItems();
        for (Variant& item : items) UpperIfText(item);
        r = VarArrayOf(std::move(items));
      } else {
        UpperIfText(r);
      }
    }
    ApplyModifier(node->LeftOperand, l);
    ApplyModifier(node->RightOperand, r);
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
    const bool isList = r.VType() == varVariantArray;
    const int count = (type == ntIn || type == ntNotIn) && isList ? r.ArrayHighBound() : 0;
    const bool like = type == ntLike || type == ntNotLike;
    bool matched = false;
    for (int i = 0; i <= count && !matched; ++i) {
      const Variant e = isList ? (r.ArrayCount() > 0 ? r.ArrayGet(i) : Variant()) : r;
      const bool lText = VarIsTextKind(VarType(l));
      const bool eText = VarIsTextKind(VarType(e));
      if ((!FFilterNoPartialCompare || like) && (lText || (eText && type != ntEqual))) {
        matched = LikeMatch(VarToStr(l), VarToStr(e), FFilterNoPartialCompare);
      } else if (booleanField && !VarIsNull(l) && !VarIsNull(e)) {
        matched = l.AsBoolean() == e.AsBoolean();
      } else {
        matched = VarSameValue(l, e);
      }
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
