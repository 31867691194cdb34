// TData: field value access between record buffers and callers' buffers.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/cr_functions.h"
#include "foundation/mem_utils.h"
#include "memdata/blob.h"
#include "memdata/data.h"
#include "memdata/memdata_consts.h"
#include "memdata/memdata_utils.h"
#include "memdata/object_type.h"
#include "memdata/variant_object.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// The length checks of both directions end here: a value that fails one raises EConvertError with
// the field's name instead of being cut. Since this does not return, callers go straight on to the
// copy after the check.
[[noreturn]] void RaiseTooLong(const TFieldDesc* field) {
  throw EConvertError(u"Value of field " + field->FName + u" is too long");
}

// DateFormatOf: how a dtDate, dtTime or dtDateTime value is kept in a record.
TDateFormat DateFormatOf(uint16_t dataType) {
  // Any type other than dtDate and dtTime yields dfMSecs, so a wrong type would not be noticed
  // here; both calls sit under the three date cases.
  return dataType == dtDate ? dfDate : dataType == dtTime ? dfTime : dfMSecs;
}

using mdutil::LoadU16;

// CopyFixed: a fixed-size value; the sizes of the number and flag fields
// are copied inline instead of through a library call.
inline void CopyFixed(void* dest, const void* src, size_t size) {
  // Copying by memcpy rather than by a typed assignment puts no alignment demand on either
  // address. A size without a case, such as 3, gives the same result through the default branch.
  switch (size) {
    case 1: std::memcpy(dest, src, 1); break;
    case 2: std::memcpy(dest, src, 2); break;
    case 4: std::memcpy(dest, src, 4); break;
    case 8: std::memcpy(dest, src, 8); break;
    default: std::memcpy(dest, src, size);
  }
}


// IsPlainValue: a value of the field is its FSize bytes, copied as they
// stand (no text, date, BCD, byte run, blob or Variant; and when put, no
// float, which is rounded to its scale).
inline bool IsPlainValue(const TFieldDesc* field, bool put) {
  // GetFieldData and PutFieldData ask this first. A new type that needs conversion must be listed
  // here as well as in the general functions: otherwise the default branch takes it for plain and
  // its FSize bytes are copied without the conversion being reached.
  switch (field->FDataType) {
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString:
    case dtUInt32:
    case dtFMTBCD:
    case dtSQLTimeStamp:
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtVariant:
      return false;
    // Rounding belongs to the put, so a stored float is read as it stands; when put, it has to
    // reach the code that looks at fromServer and FScale.
    case dtFloat:
      return !put && !field->FIsBlob;
    default:
      // The slot of a blob holds an 8-byte handle and is copied with that size rather than FSize,
      // so blobs are left to the general functions.
      return !field->FIsBlob;
  }
}

// TrimText: the trimming of a text read into dest.
[[gnu::noinline]] void TrimText(const TFieldDesc* field, void* dest) {
  const uint16_t dt = field->FDataType;
  // Fixed narrow text passes the declared length as the limit; variable narrow text and wide text
  // of both kinds pass -1.
  const int limit = (field->FFixed && (dt == dtString || dt == dtExtString)) ? field->FLength : -1;
  if (dt == dtString || dt == dtExtString) StrTrimA(static_cast<char*>(dest), limit);
  else mdutil::StrTrimW(dest, limit);
}

// GetFieldGeneral: GetField of any field (child fields, complex values,
// no destination).
[[gnu::noinline]] void GetFieldGeneral(TData& data, TFieldDesc* field, void* recBuf, void* dest, bool needConvert,
                                       bool& isBlank) {
  isBlank = data.GetNull(field, recBuf);
  // With no destination the call is a pure null test: isBlank is set and no value is fetched.
  if (dest == nullptr) return;
  const uint16_t dt = field->FDataType;
  // A null heap string or Variant leaves dest untouched. A null value of another complex type goes
  // on, because its slot can still hold an object handle that the caller wants, as GetFieldObject
  // does for a blob.
  if (isBlank && !(field->FIsComplex && !IsHeapDataType(dt) && dt != dtVariant)) return;
  bool native = true;
  void* buf = data.ValueBuf(field, recBuf, isBlank, native);
  {
    // The guard has a scope of its own, so a buffer handed out for a child field is dealt with as
    // soon as the value is copied, also when GetFieldData raises. A top-level field has native
    // true and buf pointing into the record.
    const mdutil::ValueBufRelease release(buf, native);
    if (buf != nullptr) data.GetFieldData(field, buf, dest, needConvert);
  }
  // For a child field isBlank may have been set anew by ValueBuf, so it is tested again before
  // dest is treated as text.
  if (!isBlank && IsCharDataType(dt)) {
    if (field->FFixed ? data.FTrimFixedChar : data.FTrimVarChar) TrimText(field, dest);
  }
}

// GetFieldDataGeneral: GetFieldData of any field.
[[gnu::noinline]] void GetFieldDataGeneral(TData& data, TFieldDesc* field, void* fieldBuf, void* dest) {
  const int length = field->FLength;
  // Dest must have room for the field's full value: Length + 1 units for text, Length + 2 bytes
  // for counted byte runs, 8 bytes for a blob handle, and a constructed Variant for dtVariant.
  switch (field->FDataType) {
    case dtString:
    case dtExtString: {
      const char* src = static_cast<const char*>(fieldBuf);
      if (field->FDataType == dtExtString) {
        // The slot of a heap string holds an address, not characters. GetField returns early for
        // null fields, so an empty address here means the null indicator and the slot disagree,
        // and the assertion stops that.
        src = static_cast<const char*>(TData::ReadPtr(fieldBuf));
        JVO_ASSERT(src != nullptr, kMemDataUnit);
      }
      if (data.NeedConvertEOL()) {
        // Conversion can lengthen the text, and the result is cut at Length instead of raising;
        // the terminator then takes the last of the Length + 1 bytes.
        TData::ConvertLFToCRLFA(src, length, static_cast<char*>(dest), length);
      } else {
        // Dest holds Length + 1 bytes (the column length the caller was
        // given); a heap string that does not fit raises, also for a field
        // of length 0, whose caller has room for the terminator only.
        int n = mdutil::StrLenA(src, field->FDataType == dtString ? length : -1);
        if (field->FDataType == dtExtString && n > length) RaiseTooLong(field);
        std::memcpy(dest, src, static_cast<size_t>(n));
        static_cast<char*>(dest)[n] = 0;
      }
      break;
    }
    case dtExtWideString: {
      const void* src = TData::ReadPtr(fieldBuf);
      JVO_ASSERT(src != nullptr, kMemDataUnit);
      // One unit more than allowed is enough to tell a fitting text from one that is too long.
      // With Length 10, a count of 11 already raises, and the rest of a long text need not be
      // measured.
      const int n = TStringHeap::TextLength(src, length + 1);
      if (n > length) RaiseTooLong(field);
      if (data.NeedConvertEOL()) {
        // The converted text is built in a local string of Length + 1 units and then copied
        // bytewise, so dest need not be aligned for char16_t. The count + 1 units copied include
        // the terminator.
        String out(static_cast<size_t>(length) + 1, u'\0');
        const String in = TStringHeap::TextOf(src, n);
        const int count = TData::ConvertLFToCRLFW(in.data(), n, out.data(), length);
        std::memcpy(dest, out.data(), static_cast<size_t>(count + 1) * 2);
      } else {
        TStringHeap::CopyText(src, dest, n);
        std::memset(static_cast<char*>(dest) + static_cast<size_t>(n) * 2, 0, 2);
      }
      break;
    }
    case dtWideString: {
      const void* src = fieldBuf;
      if (data.NeedConvertEOL()) {
        // Source and destination may be unaligned: convert through copies.
        const int n = mdutil::StrLenW(src, length);
        String in(static_cast<size_t>(n), u'\0');
        std::memcpy(in.data(), src, static_cast<size_t>(n) * 2);
        String out(static_cast<size_t>(length) + 1, u'\0');
        const int count = TData::ConvertLFToCRLFW(in.data(), n, out.data(), length);
        std::memcpy(dest, out.data(), static_cast<size_t>(count + 1) * 2);
      } else {
        mdutil::StrLCopyW(dest, src, length);
      }
      break;
    }
    // Four bytes are read whatever FSize says, while a put of this type takes the default branch
    // and copies FSize bytes; the two agree for an FSize of 4.
    case dtUInt32:
      std::memcpy(dest, fieldBuf, 4);
      break;
    case dtFMTBCD: {
      const TBcd value = mdutil::LoadBcdSlot(fieldBuf, field->FLength);
      std::memcpy(dest, &value, sizeof value);
      break;
    }
    // The slot form goes through LoadStampSlot and the caller receives a whole TSQLTimeStamp, so
    // dest is sized by that struct and not by FSize.
    case dtSQLTimeStamp: {
      const TSQLTimeStamp value = mdutil::LoadStampSlot(fieldBuf);
      std::memcpy(dest, &value, sizeof value);
      break;
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
      data.RecordSetClass()->GetDateFromBuf(fieldBuf, dest, field->FHasParent, DateFormatOf(field->FDataType));
      break;
    case dtBytes:
      std::memcpy(dest, fieldBuf, static_cast<size_t>(length));
      break;
    // The run starts with a two-byte count. The whole slot of Length + 2 bytes is copied without
    // looking at the count, so bytes beyond it in dest carry no meaning.
    case dtVarBytes:
      std::memcpy(dest, fieldBuf, static_cast<size_t>(length) + 2);
      break;
    case dtExtVarBytes: {
      const auto* src = static_cast<const uint8_t*>(TData::ReadPtr(fieldBuf));
      JVO_ASSERT(src != nullptr, kMemDataUnit);
      const uint16_t n = LoadU16(src);
      if (n > length) RaiseTooLong(field);  // Dest holds Length + 2 bytes
      std::memcpy(dest, src, static_cast<size_t>(n) + 2);
      break;
    }
    case dtVariant: {
      auto* value = static_cast<Variant*>(dest);
      // Clearing comes first so that dest ends up empty, not holding its former value, when the
      // slot leads to no TVariantObject.
      value->Clear();
      auto* obj = dynamic_cast<TVariantObject*>(data.GetSharedObjectFromBuf(fieldBuf));
      if (obj != nullptr) *value = obj->FValue;
      break;
    }
    default:
      if (field->FIsBlob) std::memcpy(dest, fieldBuf, 8);
      else CopyFixed(dest, fieldBuf, static_cast<size_t>(field->FSize));
  }
}

// PutFieldGeneral: PutField of any field (constraints, null, child fields).
[[gnu::noinline]] void PutFieldGeneral(TData& data, TFieldDesc* field, void* recBuf, const void* source,
                                       bool needConvert, bool fromServer) {
  TFieldConstraint* constraint = field->FCustomConstraint;
  // The check runs before the slot, the null indicator and the changed mark are touched, so if it
  // raises, the record is as it was. Complex constraints are passed over here.
  if (constraint != nullptr && !constraint->ComplexConstraint())
    data.CheckConstraint(field, recBuf, const_cast<void*>(source), constraint);
  // A null source means "set to null", so no data is copied. For a blob, SetNull also empties the
  // object behind the slot.
  if (source == nullptr) {
    data.SetNull(field, recBuf, true);
    data.SetChanged(field, recBuf, true);
    return;
  }
  // A child value is stored by the object that owns it, not at an offset in this record. The
  // return matters: SetNull on a child field would hand a null to that owner and wipe the value
  // just put.
  if (field->FHasParent) {
    data.PutChildField(field, recBuf, source);
    return;
  }
  data.PutFieldData(field, static_cast<uint8_t*>(recBuf) + field->FOffset, source, needConvert, fromServer);
  data.SetNull(field, recBuf, false);
  data.SetChanged(field, recBuf, true);
}

// PutFieldDataGeneral: PutFieldData of any field.
[[gnu::noinline]] void PutFieldDataGeneral(TData& data, TFieldDesc* field, void* fieldBuf, const void* source,
                                           bool fromServer) {
  const int length = field->FLength;
  switch (field->FDataType) {
    case dtString: {
      // One byte of the slot is kept for the terminator: with FSize 11, at most 10 characters are
      // stored and a longer source is cut without an error. An FSize of 0 would give -1, which is
      // raised to 0.
      const int maxChars = field->FSize - 1;
      const int n = mdutil::StrLenA(source, maxChars < 0 ? 0 : maxChars);
      std::memcpy(fieldBuf, source, static_cast<size_t>(n));
      static_cast<char*>(fieldBuf)[n] = 0;
      mdutil::ClearTextTail<uint8_t>(fieldBuf, field->FSize);
      break;
    }
    case dtExtString: {
      const int n = mdutil::StrLenA(source);
      // A declared length of 0 sets no limit on what is stored. The check precedes the allocation,
      // so a refused value leaves the old one in place and nothing to release.
      if (length > 0 && n > length) RaiseTooLong(field);
      // The new copy is made first: source may be the value being replaced.
      char* copy = data.FStringHeap.AllocStr(static_cast<const char*>(source), false, n);
      data.FStringHeap.DisposeBuf(TData::ReadPtr(fieldBuf));
      TData::WritePtr(fieldBuf, copy);
      break;
    }
    case dtWideString:
      mdutil::StrLCopyW(fieldBuf, source, length);
      mdutil::ClearTextTail<uint16_t>(fieldBuf, field->FSize / 2);
      break;
    case dtExtWideString: {
      const int n = mdutil::StrLenW(source);
      if (length > 0 && n > length) RaiseTooLong(field);
      // The new copy is made first: source may be the value being replaced.
      void* buf = data.FStringHeap.AllocTextLE(static_cast<const uint8_t*>(source), n);
      data.FStringHeap.DisposeBuf(TData::ReadPtr(fieldBuf));
      TData::WritePtr(fieldBuf, buf);
      break;
    }
    case dtFloat: {
      double v;
      std::memcpy(&v, source, 8);
      // Values from the caller are rounded to the field's scale; those from the server keep their
      // exact bits.
      if (!fromServer) v = TData::RoundDouble(v, field->FScale);
      std::memcpy(fieldBuf, &v, 8);
      break;
    }
    case dtFMTBCD:
      mdutil::StoreBcdSlot(fieldBuf, length, mdutil::Load<TBcd>(source), fromServer ? -1 : field->FScale);
      break;
    case dtSQLTimeStamp:
      mdutil::StoreStampSlot(fieldBuf, mdutil::Load<TSQLTimeStamp>(source));
      break;
    case dtDate:
    case dtTime:
    case dtDateTime:
      data.RecordSetClass()->PutDateToBuf(fieldBuf, source, field->FHasParent, DateFormatOf(field->FDataType));
      break;
    case dtBytes:
      std::memcpy(fieldBuf, source, static_cast<size_t>(length));
      break;
    case dtVarBytes: {
      const uint16_t n = LoadU16(source);
      // The count is checked before copying, since the slot has room for Length + 2 bytes. Only
      // the counted bytes are written: a count of 3 copies 5 bytes.
      if (n > length) RaiseTooLong(field);
      std::memcpy(fieldBuf, source, static_cast<size_t>(n) + 2);
      break;
    }
    case dtExtVarBytes: {
      const uint16_t n = LoadU16(source);
      if (length > 0 && n > length) RaiseTooLong(field);
      void* buf = data.FStringHeap.NewBuf(static_cast<int32_t>(n) + 2);
      std::memcpy(buf, source, static_cast<size_t>(n) + 2);
      // The old buffer is given up after the new one is filled, for source may lie inside it; the
      // slot is switched last.
      data.FStringHeap.DisposeBuf(TData::ReadPtr(fieldBuf));
      TData::WritePtr(fieldBuf, buf);
      break;
    }
    case dtVariant: {
      // Source is the caller's Variant and may be const: it is copied, never
      // changed.
      auto* obj = dynamic_cast<TVariantObject*>(data.GetSharedObjectFromBuf(fieldBuf));
      // The object must already exist, as CreateComplexField makes it when the record buffer is
      // set up; a put changes its value and does not create one.
      JVO_ASSERT(obj != nullptr, kMemDataUnit);
      obj->FValue = *static_cast<const Variant*>(source);
      break;
    }
    default:
      if (field->FIsBlob) std::memcpy(fieldBuf, source, 8);
      else CopyFixed(fieldBuf, source, static_cast<size_t>(field->FSize));
  }
}

}  // namespace

// Changes one bit and keeps those of the neighbouring fields. With flags 0x05 and mask 0x02, null
// gives 0x07 and not null gives 0x05 again.
void TData::SetIndicator(TFieldDesc* field, void* recBuf, bool isNull) const {
  size_t byte;
  uint8_t mask;
  IndicatorBit(field, byte, mask);
  uint8_t& flags = static_cast<uint8_t*>(recBuf)[byte];
  flags = static_cast<uint8_t>(isNull ? flags | mask : flags & ~mask);
}

bool TData::GetNull(TFieldDesc* field, void* recBuf) {
  if (field->FHasParent) return GetChildFieldIsNull(field, recBuf);
  bool result = IndicatorNull(field, recBuf);
  // The indicator alone does not settle a blob: its content can be filled through the object
  // without the bit being cleared, so a marked blob counts as null only if GetNullByBlob finds it
  // missing or empty.
  if (result && field->FIsBlob) result = GetNullByBlob(field, recBuf);
  return result;
}

void TData::SetNull(TFieldDesc* field, void* recBuf, bool value) {
  // For a child field value is not looked at: the owner is passed a null source in either case.
  // PutFieldGeneral therefore returns before its own SetNull(false).
  if (field->FHasParent) {
    PutChildField(field, recBuf, nullptr);
    return;
  }
  SetIndicator(field, recBuf, value);
  if (value && field->FIsBlob) {
    // Nulling empties the blob but keeps the object and its handle in the slot, so the field can
    // be filled again without a new object.
    auto* blob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(static_cast<uint8_t*>(recBuf) + field->FOffset));
    if (blob != nullptr) blob->Clear();
  }
}

// Slots hold handles, not object addresses. Callers apply dynamic_cast to the result, so an absent
// object and one of another type both come out as null.
TSharedObject* TData::GetSharedObjectFromBuf(const void* fieldBuf) const {
  return static_cast<TSharedObject*>(GetObjectFromHandle(ReadPtr(fieldBuf)));
}

// Meant for fields whose value is a handle, such as blobs: GetField copies it into the 8 bytes of
// local. A dtVariant field would have a whole Variant written there instead. The zeroed bytes give
// an empty handle when GetField leaves them untouched.
TSharedObject* TData::GetFieldObject(TFieldDesc* field, void* recBuf) {
  uint8_t local[8] = {};
  bool isBlank;
  GetField(field, recBuf, local, false, isBlank);
  return GetSharedObjectFromBuf(local);
}

// Climbs to the outermost parent, which is returned in topField and left out of the path. For
// Person > Addr > City the result is "Addr.City" with topField Person. Under an array parent no
// dot is added, so an element named "[0]" of Phones gives "Phones[0]". A field without parent
// returns its own name and itself.
String TData::GetChildFieldPath(TFieldDesc* field, TFieldDesc*& topField) const {
  String path = field->FName;
  TFieldDesc* f = field;
  while (f->FHasParent) {
    TFieldDesc* parent = f->FParentField;
    if (!parent->FHasParent) {
      topField = parent;
      return path;
    }
    if (parent->FDataType == dtArray) path = parent->FName + path;
    else path = parent->FName + u"." + path;
    f = parent;
  }
  topField = f;
  return path;
}

// The object in the top field's slot answers for all levels below it, with path as the key. Null
// comes back when the slot has no object or one that is not a TDBObject.
TDBObject* TData::ChildOwner(TFieldDesc* field, void* recBuf, String& path) {
  TFieldDesc* top;
  path = GetChildFieldPath(field, top);
  return dynamic_cast<TDBObject*>(GetSharedObjectFromBuf(static_cast<uint8_t*>(recBuf) + top->FOffset));
}

void TData::GetChildField(TFieldDesc* field, void* recBuf, void*& fieldBuf, bool& isBlank, bool& nativeBuffer) {
  String path;
  TDBObject* obj = ChildOwner(field, recBuf, path);
  // A missing owner makes the child read as null rather than raising; GetChildFieldIsNull follows
  // the same rule.
  if (obj == nullptr) {
    fieldBuf = nullptr;
    isBlank = true;
    nativeBuffer = true;
    return;
  }
  obj->GetAttributeValue(path, fieldBuf, isBlank, nativeBuffer);
}

bool TData::GetChildFieldIsNull(TFieldDesc* field, void* recBuf) {
  String path;
  TDBObject* obj = ChildOwner(field, recBuf, path);
  if (obj == nullptr) return true;
  return obj->GetAttributeIsNull(path);
}

void TData::PutChildField(TFieldDesc* field, void* recBuf, const void* source) {
  String path;
  TDBObject* obj = ChildOwner(field, recBuf, path);
  // Without an owner there is nowhere to store the value, and the call ends without an error.
  if (obj == nullptr) return;
  obj->SetAttributeValue(path, source);
}

// isBlank is written for child fields only; for a top-level field the caller must have set it.
// GetNullByBlob depends on this split, as it can ask for the buffer without calling GetNull again.
void* TData::ValueBuf(TFieldDesc* field, void* recBuf, bool& isBlank, bool& nativeBuffer) {
  if (field->FHasParent) {
    void* buf;
    GetChildField(field, recBuf, buf, isBlank, nativeBuffer);
    return buf;
  }
  nativeBuffer = true;
  return static_cast<uint8_t*>(recBuf) + field->FOffset;
}

void* TData::GetFieldBuf(void* recBuf, TFieldDesc* fieldDesc, uint16_t& dataType, bool& isBlank,
                         bool& nativeBuffer) {
  dataType = fieldDesc->FDataType;
  // Child fields are skipped because ValueBuf sets isBlank for them, which saves a second lookup
  // through the owner.
  if (!fieldDesc->FHasParent) isBlank = GetNull(fieldDesc, recBuf);
  return ValueBuf(fieldDesc, recBuf, isBlank, nativeBuffer);
}

bool TData::GetNullByBlob(TFieldDesc* field, void* recBuf) {
  if (!field->FIsBlob) return true;
  bool isBlank;
  bool native = true;
  void* buf = ValueBuf(field, recBuf, isBlank, native);
  const mdutil::ValueBufRelease release(buf, native);
  if (buf == nullptr) return true;
  auto* blob = dynamic_cast<TBlob*>(GetSharedObjectFromBuf(buf));
  return blob == nullptr || blob->GetSize() == 0;
}

// CompareFieldValue takes type, length and flags from these outputs instead of from the field, so
// what is returned here must describe the buffer that is returned.
void* TData::GetMappedFieldBuf(void* recBuf, TFieldDesc* fieldDesc, uint16_t& dataType, int& fieldLength,
                               bool& hasParent, bool& isFixed, bool& isBlank, bool& nativeBuffer) {
  fieldLength = fieldDesc->FLength;
  isFixed = fieldDesc->FFixed;
  hasParent = fieldDesc->FHasParent;
  return GetFieldBuf(recBuf, fieldDesc, dataType, isBlank, nativeBuffer);
}

void TData::GetField(TFieldDesc* field, void* recBuf, void* dest, bool needConvert, bool& isBlank) {
  // A top-level simple field or heap string here (its slot holds the
  // text's address, read by GetFieldData); the rest, and every rare step,
  // in functions of their own, so that this one saves few registers.
  if (field->FHasParent || dest == nullptr || (field->FIsComplex && !IsHeapDataType(field->FDataType))) {
    GetFieldGeneral(*this, field, recBuf, dest, needConvert, isBlank);
    return;
  }
  isBlank = GetNull(field, recBuf);
  // Dest is left as it was for a null value, so callers must look at isBlank before using it.
  if (isBlank) return;
  GetFieldData(field, static_cast<uint8_t*>(recBuf) + field->FOffset, dest, needConvert);
  if (IsCharDataType(field->FDataType) && (field->FFixed ? FTrimFixedChar : FTrimVarChar)) TrimText(field, dest);
}

void TData::GetFieldData(TFieldDesc* field, void* fieldBuf, void* dest, bool needConvert) {
  (void)needConvert;
  if (IsPlainValue(field, false)) {
    CopyFixed(dest, fieldBuf, static_cast<size_t>(field->FSize));
    return;
  }
  // The common case of inline text without line-end conversion is handled here. Dest needs FLength
  // + 1 bytes, since n can reach FLength and the terminator follows.
  if (field->FDataType == dtString && !NeedConvertEOL()) {
    const int n = mdutil::StrLenA(fieldBuf, field->FLength);
    std::memcpy(dest, fieldBuf, static_cast<size_t>(n));
    static_cast<char*>(dest)[n] = 0;
    return;
  }
  GetFieldDataGeneral(*this, field, fieldBuf, dest);
}

// Data goes in first, then the null indicator and changed mark. If PutFieldData raises, for
// instance on a text that is too long, both marks still tell of the former value.
void TData::PutField(TFieldDesc* field, void* recBuf, const void* source, bool needConvert, bool fromServer) {
  if (field->FCustomConstraint != nullptr || source == nullptr || field->FHasParent) {
    PutFieldGeneral(*this, field, recBuf, source, needConvert, fromServer);
    return;
  }
  PutFieldData(field, static_cast<uint8_t*>(recBuf) + field->FOffset, source, needConvert, fromServer);
  SetNull(field, recBuf, false);
  SetChanged(field, recBuf, true);
}

// Writes the slot alone; the null indicator and changed mark are left to the caller, as PutField
// does.
void TData::PutFieldData(TFieldDesc* field, void* fieldBuf, const void* source, bool needConvert, bool fromServer) {
  (void)needConvert;
  if (IsPlainValue(field, true)) {
    CopyFixed(fieldBuf, source, static_cast<size_t>(field->FSize));
    return;
  }
  if (fromServer && field->FDataType == dtFloat) {
    std::memcpy(fieldBuf, source, 8);  // a float from the server is stored as it came, not rounded
    return;
  }
  if (field->FDataType == dtString) {
    const int maxChars = field->FSize - 1;
    const int n = mdutil::StrLenA(source, maxChars < 0 ? 0 : maxChars);
    std::memcpy(fieldBuf, source, static_cast<size_t>(n));
    static_cast<char*>(fieldBuf)[n] = 0;
    mdutil::ClearTextTail<uint8_t>(fieldBuf, field->FSize);
    return;
  }
  PutFieldDataGeneral(*this, field, fieldBuf, source, fromServer);
}

// Rounds half away from zero. For 1.256 and 2 digits: times 100 is 125.6, plus 0.5 is 126.1, cut
// to 126, giving 1.26; for -1.256 the 0.5 is subtracted, giving -1.26.
double TData::RoundDouble(double value, int digits) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  // The exponent bits are tested directly. A biased exponent of 0 means zero or a subnormal; an
  // unbiased one above 49 covers magnitudes from 2^50 up as well as infinities and NaN. These come
  // back unchanged, as does any value when digits is 0 or less.
  if (digits <= 0 || biased == 0 || biased - 1023 > 49) return value;
  const long double p = PowerOfTen(static_cast<uint32_t>(digits));
  const double v = static_cast<double>(static_cast<long double>(value) * p);
  // The product was narrowed to double, which absorbs tiny binary errors: 0.1 with 1 digit gives
  // exactly 1. Such a value already fits the scale and is returned with its bits untouched.
  if (v == std::trunc(v)) return value;
  const long double shifted = value < 0 ? static_cast<long double>(v) - 0.5L : static_cast<long double>(v) + 0.5L;
  return static_cast<double>(std::trunc(shifted) / p);
}

namespace {

// Dest must have destLen + 1 units. Existing CR LF pairs are kept as one line end, so converted
// text is not doubled, and a lone CR is copied as it is. Stops at a zero unit, at sourceLen or
// when dest is full.
template <class Unit>
int ConvertLFToCRLF(const Unit* source, int sourceLen, Unit* dest, int destLen) {
  int i = 0;
  int count = 0;
  while (i < sourceLen && count < destLen) {
    const Unit c = source[i];
    if (c == 0) break;
    if (c == 13 && i + 1 < sourceLen && source[i + 1] == 10) {
      dest[count++] = 13;
      dest[count++] = 10;
      i += 2;
    } else if (c == 10) {
      dest[count++] = 13;
      dest[count++] = 10;
      ++i;
    } else {
      dest[count++] = c;
      ++i;
    }
  }
  // A pair begun in the last free unit takes count one past destLen. For "a", LF and destLen 2, CR
  // lands at 1 and LF at 2; count 3 is brought back to 2 and the terminator replaces the LF, still
  // inside the buffer.
  if (count > destLen) count = destLen;
  dest[count] = 0;
  return count;
}

}  // namespace

int TData::ConvertLFToCRLFA(const char* source, int sourceLen, char* dest, int destLen) {
  return ConvertLFToCRLF(source, sourceLen, dest, destLen);
}

int TData::ConvertLFToCRLFW(const char16_t* source, int sourceLen, char16_t* dest, int destLen) {
  return ConvertLFToCRLF(source, sourceLen, dest, destLen);
}

}  // namespace jvo
