// TCRRecordSet: the in-memory record set (TMemData) as the result set of a
// SQL command. TCRFieldDesc: the access layer's field descriptor.
// TSmartFetchInfo: state holder of a key-first fetch mode (abstract here).
//
// The record set owns one command, executes it when it opens and pulls the
// rows into the record store block by block: a block of FetchRows items is
// taken from the block manager, filled by the derived record set's
// FetchBlock, and linked into the record list with consecutive order
// numbers. FetchAll reads every block during the open; otherwise a block is
// read whenever GetNextRecord runs past the last item. A forward-only
// (UniDirectional) record set, or one whose ReuseFetchBlock answers True,
// reuses the store's first block, so memory stays at one block; its
// FetchBlock may end a block before it is full (FBlockEndedEarly) when the
// rows it holds are large, and the rows after it come with the next block.
// A failing
// block read puts the item list back as it was and frees the block.
//
// FetchRows must lie between 1 and 65535 (a block's item count is 16 bits):
// setting another value through property 11 raises "Invalid FetchRows value"
// and stores nothing.
//
// It also knows the updating table of the query, its key fields and its
// identity field, which the statement generator reads.
//
// Construction: a C++ constructor cannot reach a derived override, so the
// command (CreateCommand) and the table list (whose item class the command
// names) are created on first use through GetCommand and TablesInfo. A
// derived record set closes itself in its own destructor (Close), because
// the base destructor cannot reach the derived InternalClose.
//
// TCRRecordSetClass is the class reference (virtual constructor). The
// record set is used by one thread at a time; BreakFetch only sets a flag
// that the next block reads, so it may come from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "access/cr_command.h"
#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "access/param_desc.h"
#include "access/sql_info.h"
#include "memdata/field_desc.h"
#include "memdata/mem_data.h"
#include "rtl/method.h"

namespace jvo {

class TCRRecordSet;
class TSQLGenerator;

class TCRFieldDesc : public TFieldDesc {
  JVO_CLASS_META(TCRFieldDesc, TFieldDesc, TFieldDescClassOf<TCRFieldDesc>)
 public:
  explicit TCRFieldDesc(TRecordSetClass recordSetClass) : TFieldDesc(recordSetClass) {}

  // ActualNameQuoted: the actual name, quoted when quoteNames or when it
  // needs quotes; cached per quoteNames value.
  virtual String ActualNameQuoted(TSQLInfo* sqlInfo, bool quoteNames);

  TCRTableInfo* TableInfo() const { return FTableInfo; }
  bool IsNational() const { return FIsNational; }

  uint16_t FDBType = 0;
  int32_t FDBLength = 0;
  int32_t FDBScale = 0;
  bool FIsNational = false;
  TCRTableInfo* FTableInfo = nullptr;
  String FActualNameQuoted[2];
  String FDefaultExpr;
};

using TFieldDescArray = std::vector<TFieldDesc*>;

struct TKeyAndDataFields {
  TFieldDescArray KeyFieldDescs;
  TFieldDescArray DataFieldDescs;
};

class TSmartFetchInfo {
 public:
  explicit TSmartFetchInfo(TSQLGenerator* sqlGenerator);
  ~TSmartFetchInfo();
  TSmartFetchInfo(const TSmartFetchInfo&) = delete;
  TSmartFetchInfo& operator=(const TSmartFetchInfo&) = delete;

  TSQLGenerator* SQLGenerator() const { return FSQLGenerator; }
  TDAParamsInfo* ParamsInfo() const { return FParamsInfo; }

  TSQLGenerator* FSQLGenerator;
  bool FGeneratedSmartFetchByKeySQL = false;
  TDAParamsInfo* FParamsInfo;
  TFieldDescArray KeyFieldDescs;
  String SqlBeforeWhere;
  String SqlAfterWhere;
};

class TCRRecordSetClass : public TDataClassInfo {
 public:
  using TDataClassInfo::TDataClassInfo;
  // Create: the virtual constructor; the abstract base raises.
  virtual TCRRecordSet* Create() const;
};

template <class T, class Base = TCRRecordSetClass>
class TCRRecordSetMeta : public Base {
 public:
  using Base::Base;
  TCRRecordSet* Create() const override { return new T(); }
};

using TConnectProc = TMethod<void()>;
using TBeforeFetchProc = TMethod<void(bool& cancel)>;
using TAfterFetchProc = TMethod<void()>;
using TDataChangeProc = TMethod<void()>;
using TGetDBKeyListProc = TMethod<String(const String& tableName, const String& indexName)>;
using TFillExtFieldsInfoProc = TMethod<void()>;

constexpr int32_t kMaxFetchRows = 65535;

class TCRRecordSet : public TMemData {
  JVO_CLASS_META(TCRRecordSet, TMemData, TCRRecordSetClass)
 public:
  TCRRecordSet();
  ~TCRRecordSet() override;

  // ---- overrides of TData / TMemData ----
  void SetTrimFixedChar(bool value) override;
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  void InternalOpen(bool disableInitFields) override;
  void InternalClose() override;
  void Prepare() override;
  void UnPrepare() override;
  bool IsFullReopen() const override { return false; }
  void Reopen() override;
  bool NeedConvertEOL() const override;
  const TFieldDescClass* GetFieldDescType() const override { return TCRFieldDesc::ClassInfo(); }
  void* GetMappedFieldBuf(void* recBuf, TFieldDesc* fieldDesc, uint16_t& dataType, int& fieldLength,
                          bool& hasParent, bool& isFixed, bool& isBlank, bool& nativeBuffer) override;
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  void DeleteRecord() override;
  void FilterUpdated() override;
  void InitSortColumn(TSortColumn* sortColumn) override;
  bool Fetch(bool fetchBack = false) override;
  void SortItems() override;
  // ClearFields: also drops every cached pointer to the old descriptors
  // (key and data lists, identity and key generator field).
  void ClearFields() override;

  // ---- own virtual operations ----
  virtual void CreateCommand() = 0;
  virtual void SetCommand(TCRCommand* value) { FCommand = value; }
  virtual bool ConfirmTableInfo() { return true; }
  virtual bool UseAllKeyFields() { return false; }
  virtual bool CanUpdateIdentityField() { return false; }
  virtual void DetectKeyFieldDescs(TFieldDescArray& list, bool forceUseAllFields);
  virtual void DetectDataFieldDescs(TFieldDescArray& list, bool forceUseAllFields);
  virtual int FindTableInfoIdx(const String& tableName) {
    (void)tableName;
    return -1;
  }
  virtual bool IsCursorCommand();
  virtual void AllocFetchBuffer() {}
  virtual void FreeFetchBuffer();
  // FetchBlock: fills items 0 .. rowsObtained-1 of block with rows. Fewer
  // rows than the block holds mean the end of the result, unless the block
  // was ended early with more rows to come (FBlockEndedEarly set; only a
  // forward-only record set does that). Each row's record is taken with
  // FetchItemRecord (or TakeItemRecord), in item order: the items of a new
  // block are raw until then, and only the items taken are released after a
  // failure.
  virtual void FetchBlock(TBlockHeader* block, bool fetchBack, int& rowsObtained) {
    (void)block, (void)fetchBack;
    rowsObtained = 0;
  }
  virtual void AfterFetchBlock(TBlockHeader* block, bool fetchBack) { (void)block, (void)fetchBack; }
  virtual void FetchEnd(bool fetchBack) { (void)fetchBack; }
  // DropFailedBlock: after a failed fetch into Block (NewBlock: made for
  // it), its complex fields and, for a new one, the block go, and the item
  // list is as it was (OldFirst .. OldLast).
  void DropFailedBlock(TBlockHeader* block, bool newBlock, TItemHeader* oldFirst, TItemHeader* oldLast);
  virtual bool IgnoreFetchError(const std::exception& e) {
    (void)e;
    return false;
  }
  virtual bool InitFetch(bool fetchBack) {
    (void)fetchBack;
    return true;
  }
  virtual bool InternalFetch(bool fetchBack);
  // InitBlock: readies the fill of block (its complex slots are made valid
  // row by row, by FetchItemRecord or the fill itself, not all here).
  virtual void InitBlock(TBlockHeader* block);
  virtual bool ReuseFetchBlock() { return false; }
  virtual void ProcessFetchedBlock(TBlockHeader* block, int count, bool fetchBack);
  virtual void DoBeforeFetch(bool& cancel);
  virtual void DoAfterFetch();
  virtual bool NeedInitFieldsOnFetch() { return FFields.Count() == 0; }
  virtual bool NeedUnPrepareAfterFetch() { return false; }
  virtual bool NeedInitFieldsAfterExec() { return false; }
  virtual void Disconnect();
  virtual void ExecCommand(int32_t iters = 1, int32_t offset = 0);
  virtual void DetectIdentityField();
  virtual void DetectKeyGeneratorField();
  virtual void ExecFetch(bool disableInitFields);
  virtual void FetchAll();
  virtual void BreakFetch() { FWaitForFetchBreak = true; }
  virtual void WaitForFetch() {}
  virtual bool CanDisconnect();
  virtual bool RowsReturn();
  virtual void SetConnection(TCRConnection* value);
  virtual void SetTransaction(TCRTransaction* value);
  virtual void SetSQL(const String& value);
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value);
  virtual bool IsCaseSensitive() { return true; }

  // ---- further operations ----
  void CloseCommand();
  void CheckFieldDescs() { InitFields(); }
  void* GetBufForDataMappingConverter(void* source, uint16_t dataType, bool hasParent, bool needConvert);
  void PutBufAfterDataMappingConverter(void* source, void* dest, uint16_t dataType, bool hasParent);
  void InitUpdatingTableIdx();
  void ClearCachedFieldDescs();
  void GetKeyFieldDescs(TFieldDescArray& list, bool forceUseAllFields = false);
  void GetDataFieldDescs(TFieldDescArray& list, bool forceUseAllFields = false);
  void GetKeyAndDataFields(TKeyAndDataFields& fields, bool forceUseAllFields);
  void ClearKeyGeneratorField() { FKeyGeneratorField = nullptr; }
  void SetFieldsReadOnly();
  void SetIdentityField(TCRFieldDesc* value) { FIdentityField = value; }
  // GetCommand: the command, created by CreateCommand on first use.
  TCRCommand* GetCommand();
  TCRConnection* GetConnection();
  TCRTableInfo* GetUpdatingTableInfo();
  TCRTablesInfo* TablesInfo();
  TCRFieldDesc* IdentityField() const { return FIdentityField; }
  TCRFieldDesc* KeyGeneratorField() const { return FKeyGeneratorField; }
  int32_t UpdatingTableInfoIdx() const { return FUpdatingTableInfoIdx; }
  bool UpdTableIsArtificial() const { return FUpdTableIsArtificial; }
  TSQLGenerator* SQLGenerator() const { return FSQLGenerator; }
  void SetSQLGenerator(TSQLGenerator* value) { FSQLGenerator = value; }
  void* Component();
  void SetComponent(void* value);
  int32_t FetchRows() const { return FFetchRows; }
  bool IsUpdatableField(TFieldDesc* field, bool forceUseAllFields);

  TCRCommand* FCommand = nullptr;
  TSQLGenerator* FSQLGenerator = nullptr;
  TFieldDescs* FTmpFields = nullptr;
  bool FUniDirectional = false;
  int32_t FFetchRows = 0;
  bool FFetchAll = false;
  bool FLockFetchAll = false;
  TConnectProc FOnConnectRequest, FOnDisconnectRequest;
  bool FNoCountData = false;
  bool FBlockEndedEarly = false;
  bool FLongStrings = true;
  bool FFlatBuffers = true;
  bool FExtendedFieldsInfo = false;
  bool FDefaultValues = false;
  TFieldOrigins FFieldOrigins = foNone;
  bool FReadOnly = false;
  bool FFullRefresh = false;
  bool FSetFieldsReadOnly = false;
  String FKeyFields;
  String FUpdatingTable;
  void* FFetchBuffer = nullptr;
  int32_t FFetchBufferSize = 0;
  TBoolProc FAfterExecFetch, FAfterFetchAll;
  TBeforeFetchProc FOnBeforeFetch;
  TAfterFetchProc FOnAfterFetch;
  TDataChangeProc FOnDataChanged, FOnReopen;
  std::atomic<bool> FWaitForFetchBreak{false};
  int32_t FLastRowsObtained = 0;
  TCRTablesInfo* FTablesInfo = nullptr;
  bool FUpdTableIsArtificial = false;
  int32_t FUpdatingTableInfoIdx = 0;
  TCRFieldDesc* FIdentityField = nullptr;
  bool FIdentityIsPartOfComplexPK = false;
  TCRFieldDesc* FKeyGeneratorField = nullptr;
  TGetDBKeyListProc FGetDBKeyList;
  TFillExtFieldsInfoProc FFillExtFieldsInfo;
  bool FExtFieldsInfoInited = false;
  TFieldDescArray FCachedKeyFieldDescs[2];
  bool FKeyFieldDescsIsCached[2] = {false, false};
  TFieldDescArray FCachedDataFieldDescs[2];
  bool FDataFieldDescsIsCached[2] = {false, false};

 protected:
  void LinkFetchedBlock(TBlockHeader* block, int count, bool fetchBack);
  // FetchItemRecord: the record of the index-th item of the block being
  // filled, its complex slots (string-heap buffers, blobs, objects) null, so
  // that a row given up part way can be released like a whole one.
  void* FetchItemRecord(TBlockHeader* block, int index) {
    auto* rec = static_cast<uint8_t*>(TakeItemRecord(block, index));
    const int32_t* const end = FFillSlots.data() + FFillSlots.size();
    for (const int32_t* slot = FFillSlots.data(); slot != end; ++slot) WritePtr(rec + *slot, nullptr);
    return rec;
  }
  // TakeItemRecord: FetchItemRecord without the nulling of the complex
  // slots, for a fill that writes each slot itself as it puts the record's
  // values. Such a fill owns the slots' validity: when FetchBlock returns or
  // raises, every complex slot (IsFillSlotField) of every record taken is
  // null or holds a value of its own, also in a record whose row was given
  // up part way or never came, since the release reads them all.
  void* TakeItemRecord(TBlockHeader* block, int index) {
    if (index >= FFillReached) FFillReached = index + 1;
    return ItemRecord(BlockMan.ItemAt(block, index));
  }
  // IsFillSlotField: the field's record slot is one that FreeComplexFields
  // reads (a string-heap buffer, blob or object of a top-level field that
  // is not calculated), in a record set with complex fields.
  bool IsFillSlotField(const TFieldDesc* f) const {
    return FHasComplexFields && f != nullptr && f->FIsComplex && !f->FHasParent && f->FFieldDescKind != fdkCalculated;
  }
  // FreeBlockComplexFields: releases the complex values of the items the
  // current fill of block has taken (FetchItemRecord); the other items own
  // none (a reused block's were released before the fill, see ReleaseReusedBlock).
  void FreeBlockComplexFields(TBlockHeader* block);
  void ParseKeyFieldList(TFieldDescArray& list, const String& names, bool raiseOnUnknown);
  bool IsFiltered() const { return static_cast<bool>(FFilterFunc) || static_cast<bool>(FFilterMDFunc); }
  // Advance: the next visible item after from (or the first), fetching
  // blocks when the list runs out; null at the end.
  TItemHeader* NextVisible(TItemHeader* from, bool fromStart);
  TItemHeader* PriorVisible(TItemHeader* from, bool fromEnd);

 private:
  // ReleaseReusedBlock: before the store's first block is filled again, the
  // values of its items in use are released (their slots left null, as the
  // record list may keep those items when the fill fails) and its free
  // items leave the free list.
  void ReleaseReusedBlock(TBlockHeader* block);

  // The record offsets of the complex slots (those FreeComplexFields reads),
  // found by InitBlock; kept between fills so that its room is reused.
  std::vector<int32_t> FFillSlots;
  // Items 0 .. FFillReached-1 of the block being filled were taken by the
  // fill: their slots are valid.
  int FFillReached = 0;
};

}  // namespace jvo
