// TMSParamDesc: the blob-reference side of SQL Server parameters (see
// zud_command.h).
#include "memdata/blob.h"
#include "memdata/data_types.h"
#include "zud/mssql_command_base.h"
#include "zud/zud_command.h"
#include "zud/zud_params.h"

namespace jvo {

namespace {

bool HoldsLargeValue(uint16_t dataType) {
  return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo || dataType == dtLongText;
}

}  // namespace

TBlob* TMSParamDesc::GetAsBlobRef() { return IsArray() ? nullptr : ValueAsBlob(FData); }

Variant TMSParamDesc::GetValue() {
  TBlob* blob = GetAsBlobRef();
  if (blob == nullptr) return TParamDesc::GetValue();
  if (blob->IsUnicode()) return Variant(blob->GetAsWideString());
  // Binary data is no text: as a byte array it keeps every byte.
  if (GetDataType() == dtBlob) return Variant::FromBytes(blob->GetAsBytes());
  return Variant(blob->GetAsAnsiString());
}

bool TMSParamDesc::GetNull() {
  if (HoldsLargeValue(GetDataType()) && !IsArray() && FData.Deref().VType() == varSharedObject) {
    TBlob* blob = GetAsBlobRef();
    return blob == nullptr || blob->IsNull();
  }
  return TParamDesc::GetNull();
}

void TMSParamDesc::SetNull(bool value) {
  if (value && HoldsLargeValue(GetDataType())) {
    if (TBlob* blob = GetAsBlobRef()) blob->Clear();
  }
  TParamDesc::SetNull(value);
}

}  // namespace jvo
