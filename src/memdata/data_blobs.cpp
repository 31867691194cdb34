// TData: blob field access, in the caller's representation (8-bit or
// UTF-16) whatever the blob holds.
#include <algorithm>
#include <cstring>
#include <vector>

#include "memdata/blob.h"
#include "memdata/data.h"
#include "memdata/memdata_consts.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// Reads, writes, truncates and sizes blob fields for a caller who counts in its own text form,
// UTF-16 when trueUnicode is set and 8-bit otherwise. When the blob's IsUnicode matches, calls go
// straight to the TBlob; otherwise positions and sizes are translated first and text is converted
// on its way in or out. The overloads taking a field find the object through GetBlob, delegate to
// the TBlob overloads, and add the handling of the record's null indicator. Reads and size calls
// can address the rollback copy, a view that is switched on in the blob itself for the length of
// the call.
[[noreturn]] void RaiseNotBlob() { throw Exception(SNotBlob); }

// UseRollbackScope: shows the blob's rollback copy for one operation.
class UseRollbackScope {
 public:
  // The flag lives in the blob, so the destructor must clear it even when a read throws. It sets
  // false rather than restoring an earlier value, so scopes on the same blob must not be nested.
  UseRollbackScope(TBlob* blob, bool fromRollback) : FBlob(blob) { FBlob->SetUseRollback(fromRollback); }
  ~UseRollbackScope() { FBlob->SetUseRollback(false); }
  UseRollbackScope(const UseRollbackScope&) = delete;
  UseRollbackScope& operator=(const UseRollbackScope&) = delete;

 private:
  TBlob* FBlob;
};

// A trailing odd byte is dropped: 7 bytes give 3 code units, and 6 bytes are copied. The memcpy
// spares the caller's buffer any alignment requirement.
std::string Utf16BytesToUtf8(const uint8_t* bytes, size_t count) {
  String s(count / 2, u'\0');
  std::memcpy(s.data(), bytes, (count / 2) * 2);
  return StringToUtf8(s);
}

String Utf8BytesToUtf16(const uint8_t* bytes, size_t count) {
  return Utf8ToString(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

}  // namespace

// The result is never null: a field that is no blob, an empty slot and an object of another class
// each raise.
TBlob* TData::GetBlob(TFieldDesc* field, void* recBuf) {
  if (!field->FIsBlob) RaiseNotBlob();
  TSharedObject* obj = GetFieldObject(field, recBuf);
  if (obj == nullptr)
    RaiseAssertion(u"Object for field " + field->FName + u" (" + IntToStr(field->FFieldNo - 1) + u") = nil",
                   kMemDataUnit, __LINE__);
  auto* blob = dynamic_cast<TBlob*>(obj);
  if (blob == nullptr) throw EConvertError("Invalid class typecast");
  return blob;
}

void TData::SetBlob(TFieldDesc* field, void* recBuf, TBlob* blob) {
  if (!field->FIsBlob) RaiseNotBlob();
  // Only the pointer slot changes. The null indicator stays as it was, so a caller who needs it
  // changed calls SetNull too.
  WritePtr(static_cast<uint8_t*>(recBuf) + field->FOffset, blob != nullptr ? blob->GCHandle() : nullptr);
}

uint32_t TData::ReadBlob(TBlob* blob, uint32_t position, uint32_t count, void* dest, bool fromRollback,
                         bool trueUnicode) {
  UseRollbackScope scope(blob, fromRollback);
  if (blob->IsUnicode() == trueUnicode) return blob->Read(position, count, dest);
  uint32_t start, end;
  // Both ends are translated separately because the two forms have no fixed ratio of bytes per
  // character. A count of 0 means up to the end of the blob.
  if (trueUnicode) {
    start = blob->TranslatePositionToUni(position);
    end = count == 0 ? blob->GetSize() : blob->TranslatePositionToUni(position + count);
  } else {
    start = blob->TranslatePositionToAnsi(position);
    end = count == 0 ? blob->GetSize() : blob->TranslatePositionToAnsi(position + count);
  }
  if (end <= start) return 0;
  std::vector<uint8_t> raw(end - start);
  const uint32_t got = blob->Read(start, end - start, raw.data());
  size_t produced;
  if (trueUnicode) {
    const String s = Utf8BytesToUtf16(raw.data(), got);
    produced = s.size() * 2;
    // Conversion can yield more bytes than were asked for, so the copy is capped at count. With
    // count 0 there is no cap, and dest must have room for the whole converted text.
    if (count != 0) produced = std::min<size_t>(produced, count);
    std::memcpy(dest, s.data(), produced);
  } else {
    const std::string s = Utf16BytesToUtf8(raw.data(), got);
    produced = s.size();
    if (count != 0) produced = std::min<size_t>(produced, count);
    std::memcpy(dest, s.data(), produced);
  }
  return static_cast<uint32_t>(produced);
}

uint32_t TData::ReadBlob(TFieldDesc* field, void* recBuf, uint32_t position, uint32_t count, void* dest,
                         bool fromRollback, bool trueUnicode) {
  return ReadBlob(GetBlob(field, recBuf), position, count, dest, fromRollback, trueUnicode);
}

void TData::WriteBlob(TBlob* blob, uint32_t position, uint32_t count, const void* source, bool trueUnicode) {
  // Rollback is enabled before either branch writes, so that this change is already made under it.
  blob->SetRollbackEnabled(true);
  if (blob->IsUnicode() == trueUnicode) {
    blob->Write(position, count, source);
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(source);
  if (trueUnicode) {
    const std::string s = Utf16BytesToUtf8(bytes, count);
    blob->Write(blob->TranslatePositionToUni(position), static_cast<uint32_t>(s.size()), s.data());
  } else {
    // A count above INT32_MAX is a negative length passed as unsigned, such as -1 arriving as
    // 4294967295. The source is then taken as NUL-terminated, and its length must be known before
    // the conversion below.
    if (count > static_cast<uint32_t>(INT32_MAX)) count = static_cast<uint32_t>(std::strlen(static_cast<const char*>(source)));
    const String s = Utf8BytesToUtf16(bytes, count);
    blob->Write(blob->TranslatePositionToAnsi(position), static_cast<uint32_t>(s.size() * 2), s.data());
  }
}

void TData::WriteBlob(TFieldDesc* field, void* recBuf, uint32_t position, uint32_t count, const void* source,
                      bool trueUnicode) {
  WriteBlob(GetBlob(field, recBuf), position, count, source, trueUnicode);
  // The indicator is cleared last, so a write that throws leaves the field's null state unchanged.
  SetNull(field, recBuf, false);
}

// The returned size is counted in the blob's own bytes, after translation, and not in the caller's
// form.
uint32_t TData::TruncateBlob(TBlob* blob, uint32_t size, bool trueUnicode) {
  blob->SetRollbackEnabled(true);
  if (blob->IsUnicode() != trueUnicode)
    size = trueUnicode ? blob->TranslatePositionToUni(size) : blob->TranslatePositionToAnsi(size);
  blob->Truncate(size);
  return size;
}

uint32_t TData::TruncateBlob(TFieldDesc* field, void* recBuf, uint32_t size, bool trueUnicode) {
  const uint32_t result = TruncateBlob(GetBlob(field, recBuf), size, trueUnicode);
  // A blob cut to nothing makes the field null; any other size leaves the indicator alone.
  if (result == 0) SetNull(field, recBuf, true);
  return result;
}

uint32_t TData::GetBlobSize(TBlob* blob, bool fromRollback, bool trueUnicode) {
  UseRollbackScope scope(blob, fromRollback);
  if (blob->IsUnicode() == trueUnicode) return blob->GetSize();
  return trueUnicode ? blob->GetSizeUni() : blob->GetSizeAnsi();
}

uint32_t TData::GetBlobSize(TFieldDesc* field, void* recBuf, bool fromRollback, bool trueUnicode) {
  if (!field->FIsBlob) RaiseNotBlob();
  // The null indicator decides, whatever the blob object holds.
  const bool isNull = field->FHasParent ? GetNull(field, recBuf) : IndicatorNull(field, recBuf);
  if (isNull) return 0;
  return GetBlobSize(GetBlob(field, recBuf), fromRollback, trueUnicode);
}

void TData::SetBlobSize(TBlob* blob, uint32_t newSize, bool fromRollback, bool trueUnicode) {
  UseRollbackScope scope(blob, fromRollback);
  if (blob->IsUnicode() == trueUnicode) {
    blob->SetSize(newSize);
  } else if (!trueUnicode) {
    const uint32_t current = blob->GetSizeAnsi();
    // Growth counts each added 8-bit character as one UTF-16 unit: going from 10 to 14 adds 2 * 4
    // = 8 bytes. Shrinking cannot use that ratio, since existing characters vary in width, so it
    // translates the position.
    if (current < newSize) blob->SetSize(blob->GetSize() + 2 * (newSize - current));
    else blob->SetSize(blob->TranslatePositionToAnsi(newSize));
  } else {
    const uint32_t current = blob->GetSizeUni();
    // The reverse ratio: growing from 20 to 26 UTF-16 bytes adds 3 stored bytes, and an odd
    // remainder is dropped.
    if (current < newSize) blob->SetSize(blob->GetSize() + (newSize - current) / 2);
    else blob->SetSize(blob->TranslatePositionToUni(newSize));
  }
}

void TData::SetBlobSize(TFieldDesc* field, void* recBuf, uint32_t newSize, bool fromRollback, bool trueUnicode) {
  TBlob* blob = GetBlob(field, recBuf);
  // GetBlob comes first so that a field that is no blob raises before its null indicator is
  // touched.
  SetNull(field, recBuf, false);
  SetBlobSize(blob, newSize, fromRollback, trueUnicode);
}

}  // namespace jvo
