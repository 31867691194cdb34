// TData: record buffers, complex field values, edit/post/cancel and the
// default bookmark operations.
#include <cstdlib>
#include <cstring>

#include "memdata/blob.h"
#include "memdata/data.h"
#include "memdata/memdata_consts.h"
#include "memdata/memdata_utils.h"
#include "memdata/variant_object.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// Ends the record operations below that have no working body in this class. EditRecord and
// PostRecord call GetRecord, PutRecord and UpdateRecord, so they work only where those are
// supplied by a descendant.
[[noreturn]] void RaiseAbstract() { throw Exception(u"Abstract Error"); }

// SelectComplex: the fields the plural complex-field operations visit.
bool SelectComplex(const TFieldDesc* f, bool withBlob) {
  // Child fields are left out because their values live in the object of the top field, which is
  // visited itself.
  return f != nullptr && f->FIsComplex && !f->FHasParent && f->FFieldDescKind != fdkCalculated &&
         (!f->FIsBlob || withBlob);
}

}  // namespace

void TData::GetRecord(void*) { RaiseAbstract(); }
void TData::GetNextRecord(void*) { RaiseAbstract(); }
void TData::GetPriorRecord(void*) { RaiseAbstract(); }
void TData::PutRecord(void*) { RaiseAbstract(); }
void TData::AppendRecord(void*) { RaiseAbstract(); }
void TData::InsertRecord(void*) { RaiseAbstract(); }
void TData::UpdateRecord(void*) { RaiseAbstract(); }
void TData::DeleteRecord() { RaiseAbstract(); }

void TData::InitRecord(void* recBuf) {
  // SetNull follows the handle in a blob's slot, and for a child field the one in its top field's
  // slot, so leftover bytes must be zeroed first. Zeroing releases nothing: call this before
  // CreateComplexFields, not on a buffer that still owns values.
  if (FHasComplexFields) std::memset(recBuf, 0, static_cast<size_t>(FRecordSize));
  for (TFieldDesc* f : FFields)
    if (f != nullptr) SetNull(f, recBuf, true);
}

// Slots are overwritten without releasing what they held, so the buffer must not own complex
// values yet.
void TData::CreateComplexFields(void* recBuf, bool withBlob) {
  if (!FHasComplexFields) return;
  for (TFieldDesc* f : FFields)
    if (SelectComplex(f, withBlob)) CreateComplexField(recBuf, f);
}

void TData::FreeComplexFields(void* recBuf, bool withBlob) {
  if (!FHasComplexFields) return;
  for (TFieldDesc* f : FFields)
    if (SelectComplex(f, withBlob)) FreeComplexField(recBuf, f);
}

void TData::CopyComplexFields(void* source, void* dest, bool withBlob) {
  if (!FHasComplexFields) return;
  for (TFieldDesc* f : FFields)
    if (SelectComplex(f, withBlob)) CopyComplexField(source, dest, f);
}

// Call this after a record's bytes were duplicated, so that the second buffer counts as a holder
// too. Heap values and objects are counted in different places, hence the two branches. With
// createBlob, an object field whose slot is empty gets a new object.
void TData::AddRefComplexFields(void* recBuf, bool createBlob) {
  if (!FHasComplexFields) return;
  for (TFieldDesc* f : FFields) {
    if (f == nullptr || f->FHasParent || f->FFieldDescKind == fdkCalculated) continue;
    uint8_t* slot = static_cast<uint8_t*>(recBuf) + f->FOffset;
    if (IsHeapDataType(f->FDataType)) {
      FStringHeap.AddRef(ReadPtr(slot));
    } else if (f->FIsComplex) {
      TSharedObject* obj = GetSharedObjectFromBuf(slot);
      if (obj != nullptr) obj->AddRef();
      else if (createBlob) CreateComplexField(recBuf, f);
    }
  }
}

void TData::CreateComplexField(void* recBuf, TFieldDesc* field) {
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
  switch (field->FDataType) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
      WritePtr(slot, nullptr);
      break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      TBlob* blob = new TCompressedBlob(false);
      if (field->FDataType == dtWideMemo) blob->SetIsUnicode(true);
      // Rollback has to be on from the start, as PostRecord later commits the blob and
      // CancelRecord cancels it.
      blob->SetRollbackEnabled(true);
      // The slot receives the handle, which GetSharedObjectFromBuf turns back into the object.
      WritePtr(slot, blob->GCHandle());
      break;
    }
    case dtVariant: {
      auto* obj = new TVariantObject();
      WritePtr(slot, obj->GCHandle());
      break;
    }
    default:
      break;
  }
}

void TData::FreeComplexField(void* recBuf, TFieldDesc* field) {
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
  switch (field->FDataType) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes: {
      if (FStringHeap.Empty()) return;
      void* buf = ReadPtr(slot);
      if (buf == nullptr) return;
      // The count is read before disposal, since the buffer may be gone afterwards. The slot is
      // emptied only when this was the last reference; with two holders it keeps its address.
      const bool last = TStringHeap::BufRefWord(buf) == TStringHeap::kRefOne;
      FStringHeap.DisposeBuf(buf);
      if (last) WritePtr(slot, nullptr);
      break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtVariant: {
      TSharedObject* obj = GetSharedObjectFromBuf(slot);
      if (obj == nullptr) return;
      // Same order as for heap values: RefCount must be read before Free, which can destroy the
      // object.
      const bool last = obj->RefCount() == 1;
      obj->Free();
      if (last) WritePtr(slot, nullptr);
      break;
    }
    default:
      break;
  }
}

// Makes independent copies for heap values and Variants, so changing one record does not affect
// the other. A dest slot is overwritten without disposing its old heap value. Blob types fall to
// the default branch and are not copied.
void TData::CopyComplexField(void* source, void* dest, TFieldDesc* field) {
  uint8_t* src = static_cast<uint8_t*>(source) + field->FOffset;
  uint8_t* dst = static_cast<uint8_t*>(dest) + field->FOffset;
  switch (field->FDataType) {
    case dtExtString:
      WritePtr(dst, FStringHeap.AllocStr(static_cast<const char*>(ReadPtr(src)), false, -1));
      break;
    case dtExtWideString: {
      const void* s = ReadPtr(src);
      WritePtr(dst, s == nullptr ? nullptr : FStringHeap.AllocText(TStringHeap::TextOf(s).c_str()));
      break;
    }
    case dtExtVarBytes: {
      const void* s = ReadPtr(src);
      if (s == nullptr) {
        WritePtr(dst, nullptr);
        break;
      }
      uint16_t n;
      std::memcpy(&n, s, 2);
      // The two-byte count is part of the buffer: a run of 3 bytes needs 5.
      const int32_t bytes = static_cast<int32_t>(n) + 2;
      void* buf = FStringHeap.NewBuf(bytes);
      std::memcpy(buf, s, static_cast<size_t>(bytes));
      WritePtr(dst, buf);
      break;
    }
    case dtVariant: {
      auto* so = dynamic_cast<TVariantObject*>(GetSharedObjectFromBuf(src));
      auto* d = dynamic_cast<TVariantObject*>(GetSharedObjectFromBuf(dst));
      // Variants are copied into an existing object, which is why EditRecord runs
      // CreateComplexFields on temp first.
      JVO_ASSERT(so != nullptr && d != nullptr, kMemDataUnit);
      d->FValue = so->FValue;
      d->FBaseType = so->FBaseType;
      break;
    }
    default:
      break;
  }
}

// The stored record is given its own copies of the heap values and Variants, so edits in recBuf
// can replace theirs freely. GetRecord must come first, as it fills temp and would overwrite the
// new slots. Blobs are not duplicated; their own rollback covers them.
void TData::EditRecord(void* recBuf) {
  void* temp = AllocRecBuf();
  try {
    BeforeRecordChange(recBuf);
    GetRecord(temp);
    CreateComplexFields(temp, false);
    CopyComplexFields(recBuf, temp, false);
    PutRecord(temp);
  } catch (...) {
    FreeRecBuf(temp);
    throw;
  }
  FreeRecBuf(temp);
}

void TData::PostRecord(void* recBuf) {
  void* temp = AllocRecBuf();
  // The flag holds for the length of the post and is reset on both ways out, before any exception
  // travels on.
  FFilterUseRollBack = true;
  try {
    // The stored record is read before UpdateRecord replaces it, because temp then has the only
    // slots left that lead to its former values. They are released after the update and the blob
    // commits have succeeded.
    GetRecord(temp);
    UpdateRecord(recBuf);
    if (FHasBlobFields) {
      for (TFieldDesc* f : FFields) {
        if (f == nullptr || !f->FIsBlob || f->FHasParent) continue;
        auto* blob = dynamic_cast<TBlob*>(GetFieldObject(f, recBuf));
        // Committing follows UpdateRecord, so if the update raises, the blobs can still be
        // cancelled.
        if (blob != nullptr) blob->Commit();
      }
    }
    FreeComplexFields(temp, false);
  } catch (...) {
    FFilterUseRollBack = false;
    FreeRecBuf(temp);
    throw;
  }
  FFilterUseRollBack = false;
  FreeRecBuf(temp);
}

// Blobs go back to their former content and stay in the buffer; the other complex values in recBuf
// are released, so it must be filled again before those are used.
void TData::CancelRecord(void* recBuf) {
  if (FHasBlobFields) {
    for (TFieldDesc* f : FFields) {
      if (f == nullptr || !f->FIsBlob || f->FHasParent) continue;
      auto* blob = dynamic_cast<TBlob*>(GetFieldObject(f, recBuf));
      if (blob != nullptr) blob->Cancel();
    }
  }
  FreeComplexFields(recBuf, false);
}

int TData::CompareFieldValue(void* valuePtr, uint16_t valueType, TFieldDesc* field, void* recBuf,
                             TCompareOptions options, bool mapped) {
  void* buf;
  uint16_t fieldType = field->FDataType;
  int fieldLength = field->FLength;
  bool hasParent = field->FHasParent;
  bool isFixed = field->FFixed;
  bool isBlank = false;
  bool native = true;
  // The buffer comes from one of three places: the owner of a child field, the mapped lookup,
  // which may also change type and length, or the record slot directly. isBlank plays no part in
  // the result, so nulls are for the caller to handle.
  if (field->FParentField != nullptr) {
    GetChildField(field, recBuf, buf, isBlank, native);
  } else if (mapped) {
    buf = GetMappedFieldBuf(recBuf, field, fieldType, fieldLength, hasParent, isFixed, isBlank, native);
  } else {
    buf = static_cast<uint8_t*>(recBuf) + field->FOffset;
  }
  const mdutil::ValueBufRelease release(buf, native);
  return InternalCompareFieldValue(valuePtr, valueType, buf, fieldType, fieldLength, hasParent, isFixed, options);
}

// Sets the two flags and moves no record; SetToEnd is the mirror image.
void TData::SetToBegin() {
  FBOF = true;
  FEOF = false;
}

void TData::SetToEnd() {
  FEOF = true;
  FBOF = false;
}

// A bookmark is the record number alone, so it marks a position rather than a particular record's
// content.
void TData::GetBookmark(TRecBookmark* bookmark) { bookmark->Order = GetRecordNo(); }

void TData::SetToBookmark(TRecBookmark* bookmark) {
  // An Order of -1 stands for no position; such a bookmark, like a null one, leaves the current
  // record as it is.
  if (bookmark != nullptr && bookmark->Order != -1) SetRecordNo(bookmark->Order);
}

bool TData::BookmarkValid(TRecBookmark* bookmark) { return bookmark != nullptr && bookmark->Order != -1; }

// A null bookmark sorts after any other, and two nulls are equal. Otherwise Order decides: 3
// against 7 gives -1.
int TData::CompareBookmarks(TRecBookmark* bookmark1, TRecBookmark* bookmark2) {
  if (bookmark1 == nullptr && bookmark2 == nullptr) return 0;
  if (bookmark1 == nullptr) return 1;
  if (bookmark2 == nullptr) return -1;
  if (bookmark1->Order < bookmark2->Order) return -1;
  if (bookmark1->Order > bookmark2->Order) return 1;
  return 0;
}

}  // namespace jvo
