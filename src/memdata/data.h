// TData: the abstract record set.
//
// TData owns the field list of a result set, the layout of its record
// buffers, the string heap for string-heap values, and the optional handlers
// through which its owner hears of changes. It defines opening, closing and
// re-opening, building and clearing the field list, per-field value access
// in the record store's native form, and the record, bookmark, blob and
// cached-update interface that TMemData implements.
//
// Record buffer: the value slot of each top-level, non-calculated field at
// its FOffset (UTF-16 strings at even offsets), then the null flags, one bit
// per field (1 = null; field number n is bit (n - 1) % 8 of flag byte
// (n - 1) / 8), the whole rounded up to an even RecordSize. Calculated
// fields follow in a region of their own (CalcRecordSize bytes: their
// values, then their null flags numbered by FActualFieldNo).
// Complex fields hold an address in their 8-byte slot: a string-heap buffer
// (codes 2, 4, 29), a TBlob (30 to 32) or a TVariantObject (33).
//
// Slots are reached with memcpy only: record buffers inside items are not
// aligned.
//
// Copies into a record or a caller's buffer are bounded: character and byte
// fields take at most their declared Length (a longer value raises
// EConvertError), and a caller's buffer for a field is assumed to hold the
// field's declared size (Length + 1 characters, Length + 2 bytes for
// VarBytes and ExtVarBytes). Reading a field never changes the record.
//
// Fields are public: the access layer and the SQL Server record sets read
// and set them directly. Destruction: TData's destructor closes with
// TData's own operations; a derived class whose InternalClose or FreeData
// matters calls Close() in its own destructor.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>

#include "foundation/cr_object_list.h"
#include "memdata/condition.h"
#include "memdata/data_class.h"
#include "memdata/data_types.h"
#include "memdata/field_desc.h"
#include "memdata/string_heap.h"
#include "rtl/classinfo.h"
#include "rtl/ustring.h"

namespace jvo {

class TBlob;
class TDBObject;
class TObjectType;
class TSharedObject;
struct TItemHeader;

// TRecBookmark: refresh iteration, item and record number of a record.
struct TRecBookmark {
  int32_t RefreshIteration = 0;
  int32_t Reserved = 0;  // the alignment word; TMemData keeps its freed-item count here
  TItemHeader* Item = nullptr;
  int32_t Order = -1;
};
static_assert(sizeof(TRecBookmark) == 24, "bookmark layout");

using TOnModifyRecord = std::function<void()>;
using TOnApplyRecord = std::function<void(TUpdateRecKind, TUpdateRecAction&, bool)>;
using TOnFieldsChanged = std::function<void()>;
using TOnGetCachedFields = std::function<void()>;
using TOnGetCachedBuffer = std::function<void(void* buffer, void* source)>;
using TFilterFunc = std::function<bool(void* recBuf)>;

class TData : public TObject {
  JVO_CLASS_META(TData, TObject, TDataClassInfo)
 public:
  TData();
  ~TData() override;
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;

  TRecordSetClass RecordSetClass() const { return static_cast<TRecordSetClass>(ClassType()); }

  // ---- lifecycle ----
  // Open: nothing when active; otherwise InitData, InternalOpen(false), and
  // active. A failure frees the data and propagates; the set stays inactive.
  void Open();
  // Close: InternalClose when active; then, whatever happened, inactive,
  // FreeData, and ClearFields when AutoInitFields is on and not prepared.
  void Close();

  virtual void SetTrimFixedChar(bool value) { FTrimFixedChar = value; }
  virtual void SetTrimVarChar(bool value) { FTrimVarChar = value; }
  virtual void InternalPrepare() {}
  virtual void InternalUnPrepare() {}
  // InternalOpen: a derived record set builds its fields here (InitFields,
  // unless disableInitFields) and reads its data; TData does nothing.
  virtual void InternalOpen(bool disableInitFields);
  virtual void InternalClose() {}
  virtual void InitData();
  virtual void FreeData() { InitData(); }
  virtual void BeforeRecordChange(void* recBuf) { (void)recBuf; }
  virtual void InitRecordSize();
  virtual void CreateFieldDescs() {}
  virtual String GetArrayFieldName(const TObjectType* objectType, int itemIndex) const;
  // NullFlagBytes: the bytes that hold the null flags of count fields.
  static int NullFlagBytes(int count) { return (count + 7) / 8; }
  virtual int GetIndicatorSize() const { return NullFlagBytes(FFields.Count()); }
  virtual void GetChildField(TFieldDesc* field, void* recBuf, void*& fieldBuf, bool& isBlank, bool& nativeBuffer);
  virtual bool GetChildFieldIsNull(TFieldDesc* field, void* recBuf);
  virtual bool GetEOF() const { return FEOF; }
  virtual bool GetBOF() const { return FBOF; }
  virtual int32_t GetRecordCount() const { return FRecordCount; }
  virtual int32_t GetRecordNo() const { return -1; }
  virtual void SetRecordNo(int32_t value) { (void)value; }
  virtual void InternalAppend(void* recBuf);
  virtual void InternalDelete();
  virtual void InternalUpdate(void* recBuf);
  // SetFilterText: stores the filter text (creating the filter object on
  // first use); on an active record set the text is parsed at once and a
  // syntax error raises (the text stays stored, without an expression). An
  // inactive set parses it on Open. The caller re-filters (FilterUpdated).
  virtual void SetFilterText(const String& value);
  virtual void NotifyRevertRecord();
  virtual void NotifyApplyUpdates();
  virtual void NotifyCancelUpdates();
  virtual bool HasUnappliedUpdates() { return false; }
  virtual void SetFilterItemTypes(TItemTypes value) { FFilterItemTypes = value; }
  virtual void Prepare();
  virtual void UnPrepare();
  virtual bool IsFullReopen() const { return true; }
  virtual void Reopen();
  virtual bool NeedConvertEOL() const { return false; }
  virtual const TFieldDescClass* GetFieldDescType() const { return TFieldDesc::ClassInfo(); }
  virtual void InitFields();
  virtual void ExplicitInitFields() { InitFields(); }
  virtual void ClearFields();
  virtual void InternalInitFieldDescs();
  virtual bool FieldListDependsOnParams() const { return false; }

  // ---- field value access ----
  // GetField: isBlank <- null state; with dest, the value in native form
  // (a null blob field still hands out its blob's address). Dest holds the
  // field's column length: Length + 1 characters for text, Length + 2 bytes
  // for var-bytes. A heap value (ExtString, ExtWideString, ExtVarBytes) that
  // does not fit raises EConvertError, also for a field of length 0; such a
  // field is read whole through GetFieldAsVariant.
  virtual void GetField(TFieldDesc* field, void* recBuf, void* dest, bool needConvert, bool& isBlank);
  virtual void GetFieldData(TFieldDesc* field, void* fieldBuf, void* dest, bool needConvert);
  virtual void* GetMappedFieldBuf(void* recBuf, TFieldDesc* fieldDesc, uint16_t& dataType, int& fieldLength,
                                  bool& hasParent, bool& isFixed, bool& isBlank, bool& nativeBuffer);
  // PutField: source null sets the field null; otherwise stores the value
  // and clears the null flag. A value longer than the field raises
  // EConvertError before anything is written. A Variant source is copied;
  // the caller's Variant is left as it was.
  virtual void PutField(TFieldDesc* field, void* recBuf, const void* source, bool needConvert = false,
                        bool fromServer = false);
  virtual void PutFieldData(TFieldDesc* field, void* fieldBuf, const void* source, bool needConvert = false,
                            bool fromServer = false);
  virtual bool GetNull(TFieldDesc* field, void* recBuf);
  virtual void SetNull(TFieldDesc* field, void* recBuf, bool value);
  virtual bool GetChanged(TFieldDesc* field, void* recBuf) {
    (void)field, (void)recBuf;
    return false;
  }
  virtual void SetChanged(TFieldDesc* field, void* recBuf, bool value) { (void)field, (void)recBuf, (void)value; }

  // Class operations, answered by the record set class.
  int GetBufferSize(uint16_t dataType, int lengthInChars) const {
    return RecordSetClass()->GetBufferSize(dataType, lengthInChars);
  }
  bool IsBlobDataType(uint16_t dt) const { return RecordSetClass()->IsBlobDataType(dt); }
  bool IsObjectDataType(uint16_t dt) const { return RecordSetClass()->IsObjectDataType(dt); }
  bool IsSharedObjectDataType(uint16_t dt) const { return RecordSetClass()->IsSharedObjectDataType(dt); }
  bool IsComplexDataType(uint16_t dt) const { return RecordSetClass()->IsComplexDataType(dt); }

  TSharedObject* GetSharedObjectFromBuf(const void* fieldBuf) const;
  TSharedObject* GetFieldObject(TFieldDesc* field, void* recBuf);
  String GetChildFieldPath(TFieldDesc* field, TFieldDesc*& topField) const;
  void PutChildField(TFieldDesc* field, void* recBuf, const void* source);
  void* GetFieldBuf(void* recBuf, TFieldDesc* fieldDesc, uint16_t& dataType, bool& isBlank, bool& nativeBuffer);
  // GetNullByBlob: False when the blob field's blob holds bytes (the
  // indicator is left as it is).
  bool GetNullByBlob(TFieldDesc* field, void* recBuf);

  static double RoundDouble(double value, int digits);
  static int ConvertLFToCRLFA(const char* source, int sourceLen, char* dest, int destLen);
  static int ConvertLFToCRLFW(const char16_t* source, int sourceLen, char16_t* dest, int destLen);

  // ---- fields ----
  TFieldDesc* CreateFieldDesc() const { return GetFieldDescType()->Create(RecordSetClass()); }
  static bool IsEqualDataType(const TFieldDesc* field1, const TFieldDesc* field2);
  TFieldDesc* FindField(StringView name) const { return FFields.FindField(name); }
  TFieldDesc* FieldByName(StringView name) const { return FFields.FieldByName(name); }
  bool HasFields(std::initializer_list<uint16_t> fieldTypes) const;
  bool CheckHasBlobFields();
  bool CheckHasComplexFields();
  void InitCalcDataSize();
  // CheckFieldNames: every top-level field a name of its own. The fields
  // are taken in the order of their names (ASCII letters folded), then
  // field numbers; each of a group of equal names is marked FReserved, the
  // first keeps its name and the others get "_1", "_2"... appended (a
  // field without a name gets "_0" first), skipping any name FindField
  // would already find. Linear in the fields but for the sort.
  void CheckFieldNames();

  // ---- record buffers and records ----
  // AllocRecBuf: RecordSize + CalcRecordSize bytes, contents undefined.
  void AllocRecBuf(void*& recBuf) const;
  void* AllocRecBuf() const {
    void* p;
    AllocRecBuf(p);
    return p;
  }
  void FreeRecBuf(void* recBuf) const;
  void AppendBlankRecord();

  virtual void InitRecord(void* recBuf);
  virtual void GetRecord(void* recBuf);
  virtual void GetNextRecord(void* recBuf);
  virtual void GetPriorRecord(void* recBuf);
  virtual void PutRecord(void* recBuf);
  virtual void AppendRecord(void* recBuf);
  virtual void InsertRecord(void* recBuf);
  virtual void UpdateRecord(void* recBuf);
  virtual void DeleteRecord();
  virtual void EditRecord(void* recBuf);
  virtual void PostRecord(void* recBuf);
  virtual void CancelRecord(void* recBuf);
  virtual void CreateComplexField(void* recBuf, TFieldDesc* field);
  virtual void FreeComplexField(void* recBuf, TFieldDesc* field);
  virtual void CopyComplexField(void* source, void* dest, TFieldDesc* field);
  virtual void AddRef(void* recBuf) { (void)recBuf; }
  virtual void ReleaseRef(void* recBuf, bool isResync, bool withBlob) { (void)recBuf, (void)isResync, (void)withBlob; }
  virtual void SetToBegin();
  virtual void SetToEnd();
  virtual void GetBookmark(TRecBookmark* bookmark);
  virtual void SetToBookmark(TRecBookmark* bookmark);
  virtual bool BookmarkValid(TRecBookmark* bookmark);
  virtual int CompareBookmarks(TRecBookmark* bookmark1, TRecBookmark* bookmark2);
  virtual bool NeedGetRecordAfterGotoBookmark() { return false; }
  virtual TItemStatus GetUpdateStatus() { return isUnmodified; }
  virtual TUpdateRecAction GetUpdateResult() { return urNone; }
  virtual bool HasUpdatedOrDeletedRecords() { return false; }
  virtual void SetCacheRecBuf(void* newBuf, void* oldBuf) { (void)newBuf, (void)oldBuf; }
  virtual void ApplyUpdates(TUpdateRecKinds updateRecKinds) { (void)updateRecKinds; }
  virtual void CommitUpdates() {}
  virtual void CancelUpdates() {}
  virtual void RestoreUpdates() {}
  virtual void RevertRecord() {}
  virtual void ApplyRecord(TUpdateRecKind updateKind, TUpdateRecAction& action, bool lastItem);
  virtual void GetOldRecord(void* recBuf) { (void)recBuf; }
  virtual void FilterUpdated() {}
  virtual TCompareOptions GetSortOptions(TSortType sortType) const;

  // ---- value comparison (data_compare.cpp) ----
  // Results: negative, 0 (equal or matching) or positive; the key (first
  // value) is compared with the field's value.
  // CompareFields: the field in two records; a null in the first orders
  // before a value (-1), in the second after (1), with coInvertNullOrder
  // the other way round; two nulls are equal.
  int CompareFields(void* recBuf1, void* recBuf2, TFieldDesc* field, TCompareOptions options, bool mapped = false);
  // CompareFieldValue: a key value in record form (valuePtr, valueType)
  // against the field of recBuf; null states are not looked at.
  int CompareFieldValue(void* valuePtr, uint16_t valueType, TFieldDesc* field, void* recBuf, TCompareOptions options,
                        bool mapped = false);
  // InternalCompareFieldValue: the rules by the key's data type code. For
  // numeric, date, Boolean, byte and BCD keys the field buffer is read as a
  // value of the key's code; text keys (1 to 4, 38) compare with the text
  // of a field of any code. A key of code 5, 6, 34 to 37, 39 or 0 fails an
  // assertion; a field value without a text form raises EConvertError
  // "Cannot convert type".
  virtual int InternalCompareFieldValue(void* valuePtr, uint16_t valueType, void* fieldBuf, uint16_t fieldType,
                                        int fieldLength, bool hasParent, bool isFixed, TCompareOptions options);
  // Text comparisons. Without coOrdinalCompare text compares by code point
  // (case-insensitively with coCaseInsensitive, folding with the fixed
  // C.UTF-8 simple mapping), never by the machine's locale; with it by bytes
  // (8-bit, UTF-8) or code units (UTF-16). coPartialKey: the key matches a
  // value that starts with it; coPartialCompare: a value that contains it.
  virtual int CompareAnsiStrPtr(const char* s1, const char* s2, TCompareOptions options);
  virtual int CompareAnsiStr(const std::string& s1, const std::string& s2, TCompareOptions options);
  virtual int CompareWideStrPrefix(const String& s1, const String& s2, TCompareOptions options);
  virtual int CompareWideStr(const String& s1, const String& s2, TCompareOptions options);
  virtual int CompareAnsiStrings(const std::string& s1, const std::string& s2, TCompareOptions options);
  virtual int CompareWideStrings(const String& s1, const String& s2, TCompareOptions options);

  // ---- field values as Variants (data_variant.cpp) ----
  // GetDataAsVariant: the value at dataBuf of the code as a Variant; codes
  // 0, 5, 6, 34 to 37, 39 and above raise EConvertError "Cannot convert
  // type <code>".
  virtual void GetDataAsVariant(void* dataBuf, uint16_t dataType, uint16_t subDataType, int fieldLength,
                                bool hasParent, bool isFixed, Variant& value, bool useRollback);
  // GetFieldAsVariant: Null for a null field, else GetDataAsVariant.
  virtual void GetFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useRollback = false);
  // GetMappedFieldAsVariant: as GetFieldAsVariant through GetMappedFieldBuf;
  // with flatRecBuf the character and byte values are in place (2 read as
  // 1, 4 as 3, 29 as 28).
  virtual void GetMappedFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useRollback = false,
                                       bool flatRecBuf = false);
  // PutDataAsVariant: stores value at dataBuf as the code. Nothing is cut:
  // text longer than the slot raises EConvertError, integers outside the
  // code's range raise ERangeError, text that does not parse raises
  // EConvertError; a kind that has no meaning for the code raises
  // EConvertError "Cannot convert type". On failure the slot is unchanged.
  virtual void PutDataAsVariant(void* dataBuf, uint16_t dataType, int dataSize, int len, uint16_t scale,
                                bool hasParent, const Variant& value, bool fromServer);
  // PutFieldAsVariant: Empty or Null sets the field null; otherwise
  // PutDataAsVariant, then not null and changed.
  virtual void PutFieldAsVariant(TFieldDesc* field, void* recBuf, const Variant& value, bool fromServer = false);

  // ---- filters and constraints (data_eval.cpp) ----
  // Eval: whether the record at FilterRecBuf satisfies the tree below node;
  // with constraintField and valuePtr, that field's value is the one at
  // valuePtr (in place, not null) instead of the record's.
  bool Eval(TExpressionNode* node, TFieldDesc* constraintField = nullptr, void* valuePtr = nullptr);
  // IsFiltered: cached updates, a filter function or a parsed filter hide
  // records.
  bool IsFiltered() const;
  void CheckConstraint(TFieldDesc* field, void* recBuf, void* valuePtr, TFieldConstraint* fieldConstraint);
  void CheckConstraints(void* recBuf, TCRObjectList<TConstraint>* constraints);
  TExpressionNode* GetFilterExpression() const {
    return FFilterCondition != nullptr ? FFilterCondition->Expression() : nullptr;
  }
  TCRObjectList<TConstraint>& Constraints() { return FConstraints; }
  TCRObjectList<TFieldConstraint>& FieldConstraints() { return FFieldConstraints; }

  void CreateComplexFields(void* recBuf, bool withBlob);
  void FreeComplexFields(void* recBuf, bool withBlob);
  void CopyComplexFields(void* source, void* dest, bool withBlob);
  void AddRefComplexFields(void* recBuf, bool createBlob = false);
  void DoAfterApplyUpdates();
  void SetCachedUpdates(bool value);

  // ---- blobs ----
  TBlob* GetBlob(TFieldDesc* field, void* recBuf);
  void SetBlob(TFieldDesc* field, void* recBuf, TBlob* blob);
  uint32_t ReadBlob(TBlob* blob, uint32_t position, uint32_t count, void* dest, bool fromRollback = false,
                    bool trueUnicode = false);
  uint32_t ReadBlob(TFieldDesc* field, void* recBuf, uint32_t position, uint32_t count, void* dest,
                    bool fromRollback = false, bool trueUnicode = false);
  void WriteBlob(TBlob* blob, uint32_t position, uint32_t count, const void* source, bool trueUnicode = false);
  void WriteBlob(TFieldDesc* field, void* recBuf, uint32_t position, uint32_t count, const void* source,
                 bool trueUnicode = false);
  uint32_t TruncateBlob(TBlob* blob, uint32_t size, bool trueUnicode = false);
  uint32_t TruncateBlob(TFieldDesc* field, void* recBuf, uint32_t size, bool trueUnicode = false);
  uint32_t GetBlobSize(TBlob* blob, bool fromRollback = false, bool trueUnicode = false);
  uint32_t GetBlobSize(TFieldDesc* field, void* recBuf, bool fromRollback = false, bool trueUnicode = false);
  void SetBlobSize(TBlob* blob, uint32_t newSize, bool fromRollback = false, bool trueUnicode = false);
  void SetBlobSize(TFieldDesc* field, void* recBuf, uint32_t newSize, bool fromRollback = false,
                   bool trueUnicode = false);

  // ---- properties ----
  bool Active() const { return FActive; }
  bool Prepared() const { return FPrepared; }
  bool CachedUpdates() const { return FCachedUpdates; }
  int32_t RecordSize() const { return FRecordSize; }
  int32_t DataSize() const { return FDataSize; }
  int32_t CalcRecordSize() const { return FCalcRecordSize; }
  TStringHeap* StringHeap() { return &FStringHeap; }
  TFieldDescs& Fields() { return FFields; }
  int32_t RecordCount() const { return GetRecordCount(); }
  int32_t RecordNo() const { return GetRecordNo(); }
  bool Eof() const { return GetEOF(); }
  bool Bof() const { return GetBOF(); }
  bool UpdatesPending() { return HasUnappliedUpdates(); }
  const String& GetFilterText() const { return FFilterText; }
  bool HasBlobFields() const { return FHasBlobFields; }
  bool HasComplexFields() const { return FHasComplexFields; }
  // FieldsGeneration: moves on whenever the fields are cleared, made or laid
  // out again (ClearFields, InitFields, InitRecordSize), so that a reader
  // that keeps answers per field knows when they are stale.
  uint32_t FieldsGeneration() const { return FFieldsGeneration; }

  // Slot access on possibly unaligned record buffers.
  static void* ReadPtr(const void* slot) {
    void* p;
    std::memcpy(&p, slot, sizeof(p));
    return p;
  }
  static void WritePtr(void* slot, const void* p) { std::memcpy(slot, &p, sizeof(p)); }
  // The null flag of a top-level or calculated field, as stored (for a blob
  // field GetNull also looks at the blob).
  bool IndicatorNull(TFieldDesc* field, const void* recBuf) const {
    size_t byte;
    uint8_t mask;
    IndicatorBit(field, byte, mask);
    return (static_cast<const uint8_t*>(recBuf)[byte] & mask) != 0;
  }
  void SetIndicator(TFieldDesc* field, void* recBuf, bool isNull) const;
  // IndicatorBit: the byte of a record (from its start) and the bit in it
  // that hold the null flag of a top-level or calculated field, the one
  // SetIndicator sets; for a caller that sets it in many records.
  void IndicatorBit(const TFieldDesc* field, size_t& byte, uint8_t& mask) const {
    size_t bit;
    if (field->FFieldDescKind == fdkCalculated) {
      byte = static_cast<size_t>(FRecordSize) + static_cast<size_t>(FCalcDataSize);
      bit = static_cast<size_t>(field->FActualFieldNo - 1);
    } else {
      byte = static_cast<size_t>(FDataSize);
      bit = static_cast<size_t>(field->FFieldNo - 1);
    }
    byte += bit / 8;
    mask = static_cast<uint8_t>(1u << (bit % 8));
  }
  // ValueBuf: where a field's value is read: its bytes in recBuf, or for a
  // child field the buffer its top object hands out through GetChildField
  // (which sets isBlank; nativeBuffer false: the caller frees the buffer
  // with free). For a top-level field isBlank is left as it is.
  void* ValueBuf(TFieldDesc* field, void* recBuf, bool& isBlank, bool& nativeBuffer);
  // ChildOwner: the object value of a child field's top-level field (null
  // when that field holds none), and the field's path inside it.
  TDBObject* ChildOwner(TFieldDesc* field, void* recBuf, String& path);

  bool FActive = false;
  bool FPrepared = false;
  bool FCachedUpdates = false;
  bool FLocalUpdate = false;
  bool FInCacheProcessing = false;
  void* FNewCacheRecBuf = nullptr;
  void* FOldCacheRecBuf = nullptr;
  TOnModifyRecord FOnAppend, FOnDelete, FOnUpdate;
  TOnApplyRecord FOnApplyRecord;
  TOnModifyRecord FOnCacheChanged, FOnCacheApplied, FOnCacheCanceled;
  TOnModifyRecord FAfterApplyUpdates;
  bool FAutoInitFields = true;
  bool FTrimFixedChar = false;
  bool FTrimVarChar = false;
  TOnFieldsChanged FOnFieldsChanged;
  TFilterFunc FFilterFunc, FFilterMDFunc, FFilterRangeFunc;
  bool FFilterCaseInsensitive = false;
  bool FFilterNoPartialCompare = false;
  TItemTypes FFilterItemTypes = 0;
  bool FFilterUseRollBack = false;
  String FFilterText;
  bool FHasBlobFields = false;
  bool FHasComplexFields = false;
  TOnGetCachedFields FOnGetCachedFields;
  TOnGetCachedBuffer FOnGetCachedBuffer;
  // FFieldNamesChecked: set by CreateFieldDescs when the fields it gave are
  // the ones of the last run, with the names CheckFieldNames gave them
  // then, and nothing they were checked against has changed;
  // InternalInitFieldDescs then does not check them again (unless
  // FOnGetCachedFields may have changed them). Cleared before each
  // CreateFieldDescs.
  bool FFieldNamesChecked = false;
  int32_t FDataSize = 0;
  int32_t FRecordSize = 0;
  int32_t FCalcDataSize = 0;
  int32_t FCalcRecordSize = 0;
  uint32_t FFieldsGeneration = 0;
  void* FilterRecBuf = nullptr;
  TStringHeap FStringHeap;
  int32_t FRecordNoOffset = 0;
  int32_t FRecordCount = 0;
  bool FBOF = true;
  bool FEOF = true;
  TFieldDescs FFields;
  TFilter* FFilterCondition = nullptr;  // owned; created by the first SetFilterText
  TCRObjectList<TConstraint> FConstraints;
  TCRObjectList<TFieldConstraint> FFieldConstraints;
};

}  // namespace jvo
