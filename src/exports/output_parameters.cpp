// Output parameters through the row getters on a command handle: each
// getter reads a parameter as it reads a reader's column of the type the
// parameter was declared with (the same rule for other types, the same
// refusal of a text longer than its buffer, bytes with their length and
// offsets).
#include <algorithm>
#include <cstring>

#include "exports/handles.h"
#include "exports/reader_values.h"
#include "rtl/datetime.h"

using namespace jvo;

namespace jvo::exports {
namespace {

// ValueOf: the value of output parameter Ordinal as the command holds it
// (Null when it is null).
Variant ValueOf(TCRSQLCommandWrapper* w, int32_t ordinal) {
  TParamDescs& list = w->FCommand->Params();
  if (ordinal < 0 || ordinal >= list.Count() || list.Items(ordinal) == nullptr) return Variant::Null();
  TParamDesc* d = list.Items(ordinal);
  Variant v = d->GetValue();
  if (d->GetNull() || v.IsEmpty()) return Variant::Null();
  return v;
}

// PutParameterValue: value V of an output parameter of framework type
// Type through Getter into Buffer (Length bytes for text), as the getter
// reads a column of that type whose record holds the value: a number
// through PutNumber (the narrow getters fill their 16-bit slot), a
// boolean as 0 or 1 in its slot, a decimal in the precision and scale the
// parameter was described with (as a column's, at most 32 digits), text
// up to a NUL through PutText (refused, not cut, when longer than its
// buffer), date
// and time by the record store's split of a date-time, time stamps with
// their 100-nanosecond steps and offset. Nothing is written on a refusal.
void PutParameterValue(const TCRSQLParameter& p, const Variant& v, uint16_t type, uint16_t getter, void* buffer,
                       int32_t length) {
  switch (getter) {
    case dtString:
    case dtWideString: {
      // A text column's getter ends at a NUL character: its text is
      // zero-terminated (GetBytes reads all of it).
      const int32_t unit = getter == dtWideString ? 2 : 1;
      const String text = v.AsString();
      const StringView upToNul(text.data(), std::min(text.size(), text.find(u'\0')));
      if (!PutText(upToNul, unit, buffer, length / unit)) RaiseGetterRange(getter, type);
      return;
    }
    case dtBoolean: {
      if (VarType(v) != varBoolean) RaiseGetterMismatch(getter, type);
      const int16_t b = v.AsBoolean() ? 1 : 0;
      std::memcpy(buffer, &b, sizeof b);
      return;
    }
    case dtSQLTimeStamp: {
      const jvo::TSQLTimeStamp stamp = v.AsSQLTimeStamp();
      std::memcpy(buffer, &stamp, sizeof stamp);
      return;
    }
    case dtSQLTimeStampOffset: {
      const jvo::TSQLTimeStampOffset stamp = v.AsSQLTimeStampOffset();
      std::memcpy(buffer, &stamp, sizeof stamp);
      return;
    }
    case dtDate:
    case dtTime: {
      const TTimeStamp split = DateTimeToTimeStamp(v.AsDateTime());
      const int32_t part = getter == dtDate ? split.Date : split.Time;
      std::memcpy(buffer, &part, sizeof part);
      return;
    }
    default: break;
  }
  if (type == fldTIMESTAMP && getter == dtFloat && (VarType(v) == varDate || VarType(v) == varSQLTimeStamp)) {
    // A date-time as a double, as SetDouble gives it: milliseconds counted
    // from day 0, so Date * 86,400,000 + Time of the day numbers of
    // DBX_TYPE_DATE (0001-01-01 00:00 is 86,400,000); whatever the type the
    // server returned it as (datetime before TDS 7.3, datetime2 from it).
    const TTimeStamp split = DateTimeToTimeStamp(v.AsDateTime());
    const double ms = double(split.Date) * MSecsPerDay + split.Time;
    std::memcpy(buffer, &ms, sizeof ms);
    return;
  }
  TNumber n;
  if (!NumberOfVariant(v, n)) RaiseGetterMismatch(getter, type);
  if (getter == dtFMTBCD && NativeGetterOf(type) == dtFMTBCD && n.Kind == TNumber::nkDecimal)
    n.Decimal = BcdInColumnForm(n.Decimal, int(std::min<int64_t>(p.Precision, 32)), p.Scale);
  if (!PutNumber(n, getter, buffer)) RaiseGetterRange(getter, type);
}

// FixedWidth: the bytes PutParameterValue writes through Getter (0 for
// text, which PutText keeps within its buffer).
int32_t FixedWidth(uint16_t getter) {
  switch (getter) {
    case dtString:
    case dtWideString: return 0;
    case dtInt32:
    case dtSingle:
    case dtDate:
    case dtTime: return 4;
    case dtInt64:
    case dtFloat: return 8;
    case dtFMTBCD: return int32_t(sizeof(TBcd));
    case dtSQLTimeStamp: return int32_t(sizeof(jvo::TSQLTimeStamp));
    case dtSQLTimeStampOffset: return int32_t(sizeof(jvo::TSQLTimeStampOffset));
    default: return 2;  // the 16-bit slot of GetBoolean, GetInt8, GetUInt8, GetInt16
  }
}

}  // namespace

DBXStatus ParameterTypeName(TCRSQLCommandWrapper* w, int32_t ordinal, String& name) {
  name.clear();
  const TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  if (p->DBXType != fldVARIANT) return DBXERR_NONE;
  TParamDescs& list = w->FCommand->Params();
  if (ordinal >= list.Count() || list.Items(ordinal) == nullptr) return DBXERR_NONE;
  TParamDesc* d = list.Items(ordinal);
  if (!ValueOf(w, ordinal).IsNull()) name = d->FVariantBaseType;
  return DBXERR_NONE;
}

DBXStatus GetRowParameter(TCRSQLCommandWrapper* w, int32_t ordinal, void* buffer, int32_t* isNull, uint16_t dataType,
                          int32_t natural) {
  TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  int32_t length = static_cast<int32_t>(p->Size);
  if (length <= 0 && natural > 0) length = natural;
  const uint16_t type = uint16_t(p->DBXType);
  const uint16_t getter = dataType != dtUnknown ? dataType : NativeGetterOf(type);
  if (type == fldVARIANT && getter != dtUnknown) {
    // A sql_variant by its value, as a reader's sql_variant column.
    const Variant v = ValueOf(w, ordinal);
    String baseType;
    ParameterTypeName(w, ordinal, baseType);
    int32_t null = 0;
    const DBXStatus status = getter == dtString || getter == dtWideString
                                 ? PutVariantText(v, baseType, buffer, &null, getter == dtWideString ? 2 : 1,
                                                  length / (getter == dtWideString ? 2 : 1))
                                 : PutVariantFixed(v, baseType, buffer, &null, getter);
    if (status == DBXERR_NONE) *isNull = null != 0 ? 1 : 0;
    return status;
  }
  if (getter == dtUnknown) {
    // Bytes and blobs in their own layout (GetFixedBytes).
    int32_t null = 0;
    const DBXStatus status = w->FCommand->getParameter(uint16_t(ordinal + 1), uint16_t(p->ChildPosition), buffer,
                                                       length, &null, dataType);
    *isNull = null != 0 ? 1 : 0;
    return status;
  }
  if (!GetterConverts(type, getter)) RaiseGetterMismatch(getter, type);
  // GetFixedBytes: the value in its own layout into the room the host gave.
  if (dataType == dtUnknown && natural < FixedWidth(getter)) return DBXERR_BUFFERTOOSMALL;
  const Variant v = ValueOf(w, ordinal);
  if (v.IsNull()) {
    *isNull = 1;
    return DBXERR_NONE;
  }
  PutParameterValue(*p, v, type, getter, buffer, length);
  *isNull = 0;
  return DBXERR_NONE;
}

DBXStatus ParameterBytes(TCRSQLCommandWrapper* w, int32_t ordinal, TBytes& bytes, bool& null) {
  TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  if (p->DBXType != fldBLOB && p->DBXType != fldBYTES && p->DBXType != fldVARBYTES && p->DBXType != fldZSTRING &&
      p->DBXType != fldWIDESTRING)
    return DBXERR_NOTSUPPORTED;
  const Variant v = ValueOf(w, ordinal);
  null = v.IsNull();
  bytes.clear();
  if (null) return DBXERR_NONE;
  if (v.IsArray()) {
    bytes = v.AsBytes();
  } else if (p->DBXSubType == fldstWIDEMEMO || p->DBXType == fldWIDESTRING) {
    // A wide text as a reader's wide memo or wide text column reads: its
    // UTF-16 units, a NUL among them too.
    const String text = v.AsString();
    bytes.resize(text.size() * sizeof(char16_t));
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
  } else {
    const std::string text = v.AsAnsiString();
    bytes.assign(text.begin(), text.end());
  }
  return DBXERR_NONE;
}

}  // namespace jvo::exports
