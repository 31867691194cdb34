// TData: lifecycle, field list, record layout and the class operations of
// the data type codes.
#include "memdata/data.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "foundation/mem_utils.h"
#include "memdata/memdata_consts.h"
#include "memdata/memdata_utils.h"
#include "rtl/exception.h"

namespace jvo {

// ---- class operations ----

int TDataClassInfo::GetBufferSize(uint16_t dataType, int lengthInChars) const {
  // Sizes are in bytes and leave room for a terminator: a dtWideString of 10 characters takes 2 *
  // 10 + 2 = 22, a dtString of 10 takes 11. The default of 8 also serves the codes whose slot
  // holds only an address, such as heap strings, blobs and Variants, so their length plays no
  // part.
  switch (dataType) {
    case dtString:
      return lengthInChars + 1;
    case dtWideString:
      return 2 * lengthInChars + 2;
    case dtInt8:
    case dtInt16:
    case dtUInt8:
    case dtWord:
    case dtBoolean:
      return 2;
    case dtInt32:
    case dtUInt32:
    case dtSingle:
      return 4;
    case dtExtended:
      return 16;
    case dtSQLTimeStamp:
      return mdutil::kStampSlotSize;
    case dtFMTBCD:
      return mdutil::BcdSlotSize(lengthInChars);
    case dtSQLTimeStampOffset:
      return 20;
    case dtBytes:
      return lengthInChars + 1;
    case dtVarBytes:
      return lengthInChars + 2;
    case dtGUID:
      return 39;
    default:
      return 8;
  }
}

bool TDataClassInfo::IsBlobDataType(uint16_t dataType) const {
  return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo;
}

// No code counts as an object in this class, so IsSharedObjectDataType comes down to the blob
// codes here.
bool TDataClassInfo::IsObjectDataType(uint16_t) const { return false; }

bool TDataClassInfo::IsSharedObjectDataType(uint16_t dataType) const {
  return IsBlobDataType(dataType) || IsObjectDataType(dataType);
}

// Complex means that the slot holds an address and not the value itself, so copying the slot's
// bytes alone does not copy the value.
bool TDataClassInfo::IsComplexDataType(uint16_t dataType) const {
  switch (dataType) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
    case dtVariant:
      return true;
    default:
      return IsSharedObjectDataType(dataType);
  }
}

// The caller's buffer must fit the format: dfMSecs and dfDateTime write 8 bytes, dfTime and dfDate
// write 4. Both buffers are reached with memcpy because they may be unaligned.
void TDataClassInfo::GetDateFromBuf(const void* buf, void* date, bool, TDateFormat format) const {
  double dt;
  std::memcpy(&dt, buf, 8);
  switch (format) {
    case dfMSecs: {
      const TTimeStamp ts = DateTimeToTimeStamp(dt);
      // The day number becomes a double before the multiplication, since a 32-bit count of
      // milliseconds overflows after 24 days.
      const double v = static_cast<double>(ts.Date) * MSecsPerDay + ts.Time;
      std::memcpy(date, &v, 8);
      break;
    }
    case dfDateTime:
      std::memcpy(date, buf, 8);
      break;
    case dfTime: {
      const int32_t v = DateTimeToTimeStamp(dt).Time;
      std::memcpy(date, &v, 4);
      break;
    }
    case dfDate: {
      const int32_t v = DateTimeToTimeStamp(dt).Date;
      std::memcpy(date, &v, 4);
      break;
    }
  }
}

void TDataClassInfo::PutDateToBuf(void* buf, const void* date, bool, TDateFormat format) const {
  double result = 0;
  switch (format) {
    case dfMSecs: {
      double v;
      std::memcpy(&v, date, 8);
      // Rounded to a whole millisecond first, so that the quotient gives the day and the remainder
      // the time of day, undoing what GetDateFromBuf does for dfMSecs.
      const int64_t ms = static_cast<int64_t>(std::nearbyint(v));
      TTimeStamp ts;
      ts.Date = static_cast<int32_t>(ms / MSecsPerDay);
      ts.Time = static_cast<int32_t>(ms % MSecsPerDay);
      result = MemTimeStampToDateTime(ts);
      break;
    }
    case dfDateTime:
      // A value already in the slot's form is copied unchanged, which avoids rounding it to
      // milliseconds through a time stamp.
      std::memcpy(buf, date, 8);
      return;
    case dfTime: {
      TTimeStamp ts;
      std::memcpy(&ts.Time, date, 4);
      // DateDelta is the day number of TDateTime's day zero, so the result keeps just the time
      // fraction.
      ts.Date = DateDelta;
      result = MemTimeStampToDateTime(ts);
      break;
    }
    case dfDate: {
      TTimeStamp ts;
      std::memcpy(&ts.Date, date, 4);
      ts.Time = 0;
      result = MemTimeStampToDateTime(ts);
      break;
    }
    default:
      result = 0;
  }
  std::memcpy(buf, &result, 8);
}

// ---- TData ----

TData::TData() = default;

TData::~TData() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the data is freed all the same.
  }
  // Close keeps the fields of a prepared set, or when FAutoInitFields is off, so they are cleared
  // here in any case.
  FFields.Clear();
  FStringHeap.Clear();
  delete FFilterCondition;
  FFilterCondition = nullptr;
}

void TData::Open() {
  if (FActive) return;
  try {
    InitData();
    InternalOpen(false);
  } catch (...) {
    FreeData();
    if (FFilterCondition != nullptr) FFilterCondition->FreeExpression();
    throw;
  }
  // The filter is parsed after InternalOpen because a derived set builds its fields there, and the
  // expression refers to fields.
  if (FFilterCondition != nullptr && !FFilterCondition->Text().empty()) {
    try {
      FFilterCondition->CreateExpression();
    } catch (...) {
      try {
        // InternalClose is called directly: FActive is still false, so Close would skip it.
        InternalClose();
      } catch (const abi::__forced_unwind&) {
        // Thread cancellation unwinds with this exception, and the runtime aborts the process if a
        // handler swallows it.
        throw;
      } catch (...) {
        // Best-effort close: the filter's error is the one passed on.
      }
      FreeData();
      FFilterCondition->FreeExpression();
      throw;
    }
  }
  // Set last, so a failure anywhere above leaves the set inactive.
  FActive = true;
}

// An inactive set skips InternalClose but still has its data freed and, under the same conditions,
// its fields cleared. An error from InternalClose is held back until this cleanup is done, then
// rethrown.
void TData::Close() {
  std::exception_ptr failure;
  if (FActive) {
    try {
      InternalClose();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  FActive = false;
  FreeData();
  // A prepared set keeps its fields, so that it can be opened again without describing them anew;
  // UnPrepare clears them later.
  if (FAutoInitFields && !FPrepared) ClearFields();
  if (FFilterCondition != nullptr) FFilterCondition->FreeExpression();
  if (failure) std::rethrow_exception(failure);
}

void TData::InternalOpen(bool disableInitFields) { (void)disableInitFields; }

void TData::InitData() {
  // Both flags true with a count of zero is the state of an empty set. FreeData falls back on this
  // method, so a closed set looks the same.
  FBOF = true;
  FEOF = true;
  FRecordCount = 0;
  FRecordNoOffset = 0;
}

void TData::Prepare() {
  InternalPrepare();
  // Set only once InternalPrepare has succeeded; if it throws, UnPrepare has nothing to undo.
  FPrepared = true;
}

void TData::UnPrepare() {
  if (!FPrepared) return;
  // Cleared before the steps that may throw, so the set counts as unprepared even if one of them
  // fails.
  FPrepared = false;
  if (FAutoInitFields) ClearFields();
  InternalUnPrepare();
}

void TData::Reopen() {
  Close();
  Open();
}

void TData::InternalAppend(void*) {
  // Handlers are optional, and calling an empty std::function throws, hence the test here and in
  // the methods below.
  if (FOnAppend) FOnAppend();
}
void TData::InternalDelete() {
  if (FOnDelete) FOnDelete();
}
void TData::InternalUpdate(void*) {
  if (FOnUpdate) FOnUpdate();
}
void TData::NotifyRevertRecord() {
  if (FOnCacheChanged) FOnCacheChanged();
}
void TData::NotifyApplyUpdates() {
  if (FOnCacheApplied) FOnCacheApplied();
}
void TData::NotifyCancelUpdates() {
  if (FOnCacheCanceled) FOnCacheCanceled();
}
void TData::DoAfterApplyUpdates() {
  if (FAfterApplyUpdates) FAfterApplyUpdates();
}

String TData::GetArrayFieldName(const TObjectType*, int itemIndex) const {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on the
  // chained operator+ of a literal and a temporary at -O2.
  String name(u"[");
  name += IntToStr(itemIndex);
  name += u']';
  return name;
}

void TData::InitFields() {
  InternalInitFieldDescs();
  // The order matters: sizes need the finished field list, and calculated offsets start at the
  // FRecordSize computed here.
  InitRecordSize();
  InitCalcDataSize();
  ++FFieldsGeneration;
  if (FOnFieldsChanged) FOnFieldsChanged();
}

void TData::ClearFields() {
  FFields.Clear();
  ++FFieldsGeneration;
  if (FOnFieldsChanged) FOnFieldsChanged();
}

void TData::InternalInitFieldDescs() {
  if (FAutoInitFields) {
    // The handler is set aside so that the owner is not told of the emptied list; InitFields
    // notifies it once the layout is complete. It is put back on failure as well.
    TOnFieldsChanged handler = std::move(FOnFieldsChanged);
    FOnFieldsChanged = nullptr;
    try {
      ClearFields();
    } catch (...) {
      FOnFieldsChanged = std::move(handler);
      throw;
    }
    FOnFieldsChanged = std::move(handler);
    FFieldNamesChecked = false;
    CreateFieldDescs();
    // This handler may change the fields, which is why the names are checked below whenever it is
    // set, even if CreateFieldDescs vouched for them.
    if (FOnGetCachedFields) FOnGetCachedFields();
    if (!FFieldNamesChecked || FOnGetCachedFields) CheckFieldNames();
  }
  // Recomputed even when FAutoInitFields is off, since the fields may then have been set up by
  // other code.
  CheckHasBlobFields();
  CheckHasComplexFields();
}

void TData::CheckFieldNames() {
  std::vector<TFieldDesc*> list;
  list.reserve(static_cast<size_t>(FFields.Count()));
  for (TFieldDesc* f : FFields)
    if (f != nullptr && f->FParentField == nullptr) list.push_back(f);
  // Sorted by (name, field number); every field of a group of equal names
  // is marked reserved.
  std::stable_sort(list.begin(), list.end(), [](const TFieldDesc* a, const TFieldDesc* b) {
    const int c = CompareText(a->FName, b->FName);
    if (c != 0) return c < 0;
    return a->FFieldNo < b->FFieldNo;
  });
  for (size_t i = 1; i < list.size(); ++i)
    if (CompareText(list[i - 1]->FName, list[i]->FName) == 0) {
      list[i - 1]->FReserved = true;
      list[i]->FReserved = true;
    }
  // taken: how many fields FindField would find by each name (any field's
  // name or actual name, ASCII letters folded), made at the first rename
  // and kept as the fields are renamed, so that a new name is tried in
  // constant time, not by a pass over every field. A few fields are
  // passed over instead (FindField itself): cheaper than the count's
  // allocations.
  constexpr int kFewFields = 32;
  const bool few = FFields.Count() <= kFewFields;
  std::unordered_map<String, int32_t> taken;
  bool counted = false;
  auto count = [&] {
    taken.reserve(static_cast<size_t>(FFields.Count()) * 2);
    for (TFieldDesc* f : FFields) {
      if (f == nullptr) continue;
      ++taken[UpperCase(f->FName)];
      if (!f->FActualName.empty()) ++taken[UpperCase(f->FActualName)];
    }
    counted = true;
  };
  auto isTaken = [&](const String& name) {
    if (few) return FindField(name) != nullptr;
    if (!counted) count();
    const auto it = taken.find(UpperCase(name));
    // A renamed field leaves its old entry behind with a lower count, so finding the key is not
    // enough.
    return it != taken.end() && it->second > 0;
  };
  int n = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    TFieldDesc* f = list[i];
    if (!f->FReserved && !f->FName.empty()) {
      n = 0;
      continue;
    }
    // Finds out whether a new group has begun. After "A", "A_1" the counter n is 2; cutting 1 + 1
    // characters from "A_1" gives "A". If the next field is also "A" it becomes "A_2"; if it is
    // "B", n returns to 0 and "B" keeps its name.
    if (n >= 2 && i > 0) {
      const String& prevName = list[i - 1]->FName;
      const size_t cut = 1 + IntToStr(n - 1).size();
      const String base = prevName.size() >= cut ? prevName.substr(0, prevName.size() - cut) : String();
      if (!SameText(base, f->FName)) n = 0;
    }
    if (n != 0 || f->FName.empty()) {
      String name = f->FName + u"_" + IntToStr(n);
      while (isTaken(name)) {
        ++n;
        name = f->FName + u"_" + IntToStr(n);
      }
      // Keeps the counts in step with the rename, so later candidates are tested against current
      // names.
      if (counted) {
        --taken[UpperCase(f->FName)];
        ++taken[UpperCase(name)];
      }
      f->FName = std::move(name);
    }
    ++n;
  }
}

// Fields of sizes 4, 3 and 12, the last a dtWideString, get offsets 0, 4 and 8: offset 7 is odd,
// so one byte is skipped. FDataSize is then 20, one flag byte makes 21, and FRecordSize is rounded
// up to 22. Child fields take no slot, as their values live in the top field's object.
void TData::InitRecordSize() {
  ++FFieldsGeneration;
  FDataSize = 0;
  for (TFieldDesc* f : FFields) {
    if (f == nullptr || f->FFieldDescKind == fdkCalculated || f->FHasParent) continue;
    f->FOffset = FDataSize;
    if (f->FDataType == dtWideString && (f->FOffset & 1) != 0) {
      ++f->FOffset;
      ++FDataSize;
    }
    FDataSize += f->FSize;
  }
  FRecordSize = FDataSize + GetIndicatorSize();
  if ((FRecordSize & 1) != 0) ++FRecordSize;
}

void TData::InitCalcDataSize() {
  FCalcDataSize = 0;
  int k = 0;
  for (TFieldDesc* f : FFields) {
    if (f == nullptr || f->FFieldDescKind != fdkCalculated) continue;
    // Offsets count from the start of the whole buffer, so InitRecordSize must have run first.
    // With FRecordSize 22, a single 8-byte field sits at 22, and FCalcRecordSize is 8 + 1 = 9,
    // rounded to 10.
    f->FOffset = FRecordSize + FCalcDataSize;
    if (f->FDataType == dtWideString && (f->FOffset & 1) != 0) {
      ++f->FOffset;
      ++FCalcDataSize;
    }
    FCalcDataSize += f->FSize;
    ++k;
    // Numbers the calculated fields from 1 in list order; IndicatorBit uses this number to find
    // their null flags.
    f->FActualFieldNo = k;
  }
  FCalcRecordSize = FCalcDataSize + NullFlagBytes(k);
  if (FCalcRecordSize > 0 && (FCalcRecordSize & 1) != 0) ++FCalcRecordSize;
}

bool TData::IsEqualDataType(const TFieldDesc* field1, const TFieldDesc* field2) {
  // Byte fields must also agree in length, and a blob field never counts as equal, not even to
  // itself.
  return field1->FDataType == field2->FDataType &&
         (field1->FDataType != dtBytes || field1->FLength == field2->FLength) && !field1->FIsBlob;
}

bool TData::HasFields(std::initializer_list<uint16_t> fieldTypes) const {
  for (TFieldDesc* f : FFields)
    if (f != nullptr && std::find(fieldTypes.begin(), fieldTypes.end(), f->FDataType) != fieldTypes.end())
      return true;
  return false;
}

bool TData::CheckHasBlobFields() {
  FHasBlobFields = false;
  for (TFieldDesc* f : FFields)
    if (f != nullptr && f->FIsBlob) FHasBlobFields = true;
  return FHasBlobFields;
}

bool TData::CheckHasComplexFields() {
  FHasComplexFields = false;
  for (TFieldDesc* f : FFields)
    if (f != nullptr && f->FIsComplex) FHasComplexFields = true;
  return FHasComplexFields;
}

void TData::AllocRecBuf(void*& recBuf) const {
  // At least one byte is requested, because malloc(0) may return null and would be mistaken for a
  // lack of memory.
  const size_t size = static_cast<size_t>(std::max(FRecordSize + FCalcRecordSize, 1));
  recBuf = std::malloc(size);
  if (recBuf == nullptr) throw EOutOfMemory("Out of memory");
}

// Releases the buffer alone; values that its complex slots point to are not touched.
void TData::FreeRecBuf(void* recBuf) const { std::free(recBuf); }

void TData::AppendBlankRecord() {
  void* buf = AllocRecBuf();
  try {
    InitRecord(buf);
    AppendRecord(buf);
  } catch (...) {
    FreeRecBuf(buf);
    throw;
  }
  FreeRecBuf(buf);
}

TCompareOptions TData::GetSortOptions(TSortType sortType) const {
  switch (sortType) {
    case stCaseInsensitive:
      return CompareOptionBit(coCaseInsensitive);
    case stBinary:
      return CompareOptionBit(coOrdinalCompare);
    default:
      return 0;
  }
}

void TData::SetCachedUpdates(bool value) {
  if (value == FCachedUpdates) return;
  // Pending changes are cancelled while FCachedUpdates is still true, before the mode switches
  // off.
  if (FCachedUpdates) CancelUpdates();
  FCachedUpdates = value;
  SetFilterItemTypes(ItemTypeBit(isUnmodified) | ItemTypeBit(isUpdated) | ItemTypeBit(isAppended));
}

void TData::ApplyRecord(TUpdateRecKind updateKind, TUpdateRecAction& action, bool lastItem) {
  // The handler answers through action, which is passed by reference; without a handler it keeps
  // the caller's value.
  if (FOnApplyRecord) FOnApplyRecord(updateKind, action, lastItem);
}

}  // namespace jvo
