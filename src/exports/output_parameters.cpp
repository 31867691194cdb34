// Output parameters through the row getters on a command handle: each
// getter reads a parameter as it reads a reader's column of the type the
// parameter was declared with (the same rule for other types, the same
// refusal of a text longer than its buffer, bytes with their length and
// offsets).
#include <algorithm>
#include <cstring>

#include "exports/handles.h"
#include "exports/reader_values.h"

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

// ConvertParameter: parameter P (of framework type Type) through Getter:
// text through PutText into the Length bytes of Buffer, a date through
// GetTimeStamp, numbers through PutNumber. Nothing is written on a refusal.
DBXStatus ConvertParameter(TCRSQLCommandWrapper* w, int32_t ordinal, uint16_t type, void* buffer, int32_t length,
                           int32_t* isNull, uint16_t getter) {
  if (!GetterConverts(type, getter)) RaiseGetterMismatch(getter, type);
  const Variant v = ValueOf(w, ordinal);
  if (v.IsNull()) {
    *isNull = 1;
    return DBXERR_NONE;
  }
  if (getter == dtString || getter == dtWideString) {
    const int32_t unit = getter == dtWideString ? 2 : 1;
    if (!PutText(v.AsString(), unit, buffer, length / unit)) RaiseGetterRange(getter, type);
  } else if (getter == dtSQLTimeStamp) {
    const jvo::TSQLTimeStamp stamp = v.AsSQLTimeStamp();
    std::memcpy(buffer, &stamp, sizeof stamp);
  } else {
    TNumber n;
    if (!NumberOfVariant(v, n)) RaiseGetterMismatch(getter, type);
    if (!PutNumber(n, getter, buffer)) RaiseGetterRange(getter, type);
  }
  *isNull = 0;
  return DBXERR_NONE;
}

}  // namespace

DBXStatus GetRowParameter(TCRSQLCommandWrapper* w, int32_t ordinal, void* buffer, int32_t* isNull, uint16_t dataType,
                          int32_t natural) {
  TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  int32_t length = static_cast<int32_t>(p->Size);
  if (length <= 0 && natural > 0) length = natural;
  const uint16_t type = uint16_t(p->DBXType);
  // Text always goes this way: it is refused, not cut, when the buffer is
  // too small for it.
  if (dataType != dtUnknown &&
      (NativeGetterOf(type) != dataType || dataType == dtString || dataType == dtWideString))
    return ConvertParameter(w, ordinal, type, buffer, length, isNull, dataType);
  int32_t null = 0;
  const DBXStatus status = w->FCommand->getParameter(uint16_t(ordinal + 1), uint16_t(p->ChildPosition), buffer,
                                                     length, &null, dataType);
  *isNull = null != 0 ? 1 : 0;
  return status;
}

DBXStatus ParameterBytes(TCRSQLCommandWrapper* w, int32_t ordinal, TBytes& bytes, bool& null) {
  TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  if (p->DBXType != fldBLOB && p->DBXType != fldBYTES && p->DBXType != fldVARBYTES) return DBXERR_NOTSUPPORTED;
  const Variant v = ValueOf(w, ordinal);
  null = v.IsNull();
  bytes.clear();
  if (null) return DBXERR_NONE;
  if (v.IsArray()) {
    bytes = v.AsBytes();
  } else if (p->DBXSubType == fldstWIDEMEMO) {
    // A wide text as a reader's wide memo reads: its UTF-16 units.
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
