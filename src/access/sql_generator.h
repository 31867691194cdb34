// The statement generator: the SQL that keeps a record set's rows in step
// with its updating table (INSERT, UPDATE, DELETE, lock, refresh, changed
// rows, select keys, record count) and a few utility statements.
//
// TSQLGenerator is the abstract interface; TSQLGeneratorService the
// callbacks through which the generator asks its owner for record buffers
// and query texts and reports errors; TDASQLGenerator the dialect-neutral
// implementation. A statement is six builders in order: header, field list,
// middle, parameter list, conditions, footer (AssembleSQL). Every parameter
// marker is described by a TDAParamInfo (field, old/new, name, builder and
// 1-based positions inside its builder; GetParamOffset gives the builder's
// start in the assembled text). Field values never enter the SQL text:
// names are quoted by the dialect (closing quotes doubled), values are
// parameters.
//
// Errors ("TableInfo name must be provided", "Bad statement type", "Key
// fields not found", "No SQL statement provided") go through the service's
// RaiseError; the base service raises a plain exception.
#pragma once

#include <cstdint>
#include <memory>

#include "access/cr_record_set.h"
#include "access/param_desc.h"
#include "foundation/string_builder.h"
#include "rtl/classinfo.h"

namespace jvo {

class TSQLGenerator;
class TSQLGeneratorService;
class TSmartFetchInfo;

// GenerateSQLforUpdTable has no case for _stQuery, _stCustom and _stBatchUpdate and reports them
// as a bad statement type.
enum _TStatementType : uint8_t {
  _stQuery = 0,
  _stInsert = 1,
  _stUpdate = 2,
  _stDelete = 3,
  _stLock = 4,
  _stRefresh = 5,
  _stCustom = 6,
  _stRefreshQuick = 7,
  _stRefreshCheckDeleted = 8,
  _stBatchUpdate = 9,
  _stRecCount = 10
};

inline constexpr const char16_t* kDASQLGeneratorUnit = u"Common\\Source\\DASQLGenerator";

// Lets a generator create its service without knowing the concrete class. CloneGenerator relies on
// this to give the clone the same kind of service.
class TSQLGeneratorServiceClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual TSQLGeneratorService* Create() const;
};

// T needs a default constructor. Base can be another metaclass, so a derived service can keep the
// metaclass additions of its parent.
template <class T, class Base = TSQLGeneratorServiceClass>
class TSQLGeneratorServiceMeta : public Base {
 public:
  using Base::Base;
  TSQLGeneratorService* Create() const override { return new T(); }
};

// The row buffer and query text callbacks raise an abstract error here, so statements that depend
// on a row or on the record set's query need a derived service. Statements made from a table name
// alone work with this one.
class TSQLGeneratorService : public TObject {
  JVO_CLASS_META(TSQLGeneratorService, TObject, TSQLGeneratorServiceClass)
 public:
  ~TSQLGeneratorService() override = default;
  virtual void RaiseError(const String& message);
  virtual void* GetOldRecBuf() { RaiseAbstractError(); }
  virtual void* GetNewRecBuf() { RaiseAbstractError(); }
  // Asked last, when neither cache processing nor the blob itself has settled the question; false
  // leaves the blob out of an update of modified fields only.
  virtual bool BlobFieldModified(TCRFieldDesc* fieldDesc) {
    (void)fieldDesc;
    return false;
  }
  virtual TSharedObject* GetFieldObject(TFieldDesc* fieldDesc) {
    (void)fieldDesc;
    return nullptr;
  }
  virtual TCRCommand* GetUpdateCommand() { return nullptr; }
  virtual String GetDBKeyList(const String& tableName, const String& indexName) {
    (void)tableName, (void)indexName;
    return String();
  }
  // Asked for refresh parameters, with the name before any prefix. True makes AddParam put P_1_ in
  // front of it.
  virtual bool ParamExists(const String& paramName) {
    (void)paramName;
    return false;
  }
  // The query a full refresh adds its row condition to, and the one counted for _stRecCount.
  virtual String BaseSQL() { RaiseAbstractError(); }
  // The query that changed rows and key selection start from; a full refresh also uses it when
  // there is no condition to add.
  virtual String FinalSQL() { RaiseAbstractError(); }
  virtual String FilterSQL() { RaiseAbstractError(); }
};

class TSQLGenerator : public TObject {
  JVO_CLASS(TSQLGenerator, TObject)
 public:
  ~TSQLGenerator() override = default;
  // Returns a new object that the caller must delete.
  virtual TSQLGenerator* CloneGenerator() = 0;
  virtual String GenerateTableSQL(const String& tableName, const String& orderFields) = 0;
  virtual String GenerateRecCountSQL(bool useBaseSQL) = 0;
  virtual String GenerateSelectValues(const String& valuesList) = 0;
  virtual String GenerateEmptyTableSQL(const String& tableName) = 0;
  virtual String GenerateSmartFetchMetaInfoSQL() = 0;
  virtual String GenerateSmartFetchKeyOnlySQL(const TFieldDescArray& prefetchedFields) = 0;
  virtual String GenerateSmartFetchDataByKeySQL(TSmartFetchInfo* info, TDAParamsInfo* paramsInfo,
                                                TItemHeader* firstItem, int32_t rowCount) = 0;
  virtual void PrepareSmartFetchDataByKeySQL(const String& sql, TSmartFetchInfo* info) = 0;
};

class TDASQLGenerator;

// Creation takes a service class because a generator cannot exist without a service; the
// constructor creates it at once.
class TSQLGeneratorClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual TDASQLGenerator* Create(const TSQLGeneratorServiceClass* serviceClass) const;
};

// T must have a constructor that takes the service class.
template <class T, class Base = TSQLGeneratorClass>
class TSQLGeneratorMeta : public Base {
 public:
  using Base::Base;
  TDASQLGenerator* Create(const TSQLGeneratorServiceClass* serviceClass) const override {
    return new T(serviceClass);
  }
};

// Builders, FTableInfo and the cached row buffers are shared by all Generate methods, so
// statements must be built one after another. Each TDAParamInfo points at one of this object's
// builders: its SB is valid only while the generator lives, and its positions only fit the text
// until the next Clear.
class TDASQLGenerator : public TSQLGenerator {
  JVO_CLASS_META(TDASQLGenerator, TSQLGenerator, TSQLGeneratorClass)
 public:
  explicit TDASQLGenerator(const TSQLGeneratorServiceClass* serviceClass);
  ~TDASQLGenerator() override;

  TSQLGenerator* CloneGenerator() override;
  String GenerateTableSQL(const String& tableName, const String& orderFields) override;
  String GenerateRecCountSQL(bool useBaseSQL) override;
  String GenerateSelectValues(const String& valuesList) override { return u"SELECT " + valuesList; }
  String GenerateEmptyTableSQL(const String& tableName) override;
  // The key-first fetch statements have no SQL in this layer.
  String GenerateSmartFetchMetaInfoSQL() override { RaiseAbstractError(); }
  String GenerateSmartFetchKeyOnlySQL(const TFieldDescArray&) override { RaiseAbstractError(); }
  String GenerateSmartFetchDataByKeySQL(TSmartFetchInfo*, TDAParamsInfo*, TItemHeader*, int32_t) override {
    RaiseAbstractError();
  }
  void PrepareSmartFetchDataByKeySQL(const String&, TSmartFetchInfo*) override { RaiseAbstractError(); }

  virtual void Clear();
  virtual bool FieldIsNull(TFieldDesc* fieldDesc, bool oldValue, TData* data, void* oldRecBuf, void* newRecBuf);
  // Works on the attached record set with the service's row buffers; the longer overload lets the
  // caller name the data and buffers.
  virtual bool FieldIsNull(TFieldDesc* fieldDesc, bool oldValue);
  virtual bool FieldModified(TFieldDesc* fieldDesc, TData* data, void* oldRecBuf, void* newRecBuf);
  virtual bool FieldModified(TFieldDesc* fieldDesc);
  virtual String GetFieldTableName(TCRFieldDesc* fieldDesc);
  // DecodeFieldIndex expects exactly this form, an underscore followed by digits, so an override
  // of one needs a matching override of the other.
  virtual String EncodeFieldIndex(const String& index) { return u"_" + index; }
  // The limit covers the prefix and the name without quotes. With this default AddParam never
  // shortens a name.
  virtual int32_t MaxParamNameLength() { return INT32_MAX; }
  // Written before the name, and only when UseSubstituteParamName is false.
  virtual char16_t ParamMarker() { return u':'; }
  virtual bool UseSubstituteParamName() { return FSubstituteParamName; }
  // Called before the new entry joins paramsInfo, so a dialect with numbered markers can use the
  // count plus one: with two entries present it is writing the third.
  virtual String SubstituteParamMarker(TDAParamsInfo* paramsInfo) {
    (void)paramsInfo;
    return u"?";
  }
  // With alwaysAdd false, a field already listed under the same name gets a marker but no second
  // entry. The statement builders in this class pass true, so each of their markers has its own
  // entry.
  virtual void AddParam(TDAParamsInfo* paramsInfo, WideStringBuilder* sb, TFieldDesc* fieldDesc,
                        _TStatementType statementType, TParamDirection paramType, int32_t index, bool old,
                        bool alwaysAdd);
  virtual void AddFieldToInsertSQL(TDAParamsInfo* paramsInfo, TFieldDesc* fieldDesc, int32_t index);
  virtual void AddFieldToUpdateSQL(TDAParamsInfo* paramsInfo, TFieldDesc* fieldDesc, int32_t index);
  virtual void AddFieldToRefreshSQL(TFieldDesc* fieldDesc);
  virtual void AddFieldToCondition(TDAParamsInfo* paramsInfo, WideStringBuilder* sb, TFieldDesc* fieldDesc,
                                   _TStatementType statementType, int32_t index);
  virtual void GenerateInsertSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields, bool modifiedFieldsOnly,
                                 int32_t index);
  virtual void GenerateUpdateSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields, bool modifiedFieldsOnly,
                                 int32_t index);
  virtual void GenerateDeleteSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields, bool modifiedFieldsOnly,
                                 int32_t index);
  // The base writes nothing, so _stLock gives an empty string unless a dialect overrides this.
  virtual void GenerateLockSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields, int32_t index) {
    (void)paramsInfo, (void)fields, (void)index;
  }
  virtual void GenerateRefreshSQLSelectPart(const TKeyAndDataFields& fields);
  // Writes the table and its alias only; the caller has already put FROM in the middle builder.
  virtual void GenerateRefreshSQLFromPart();
  virtual void GenerateRefreshSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields);
  virtual void GenerateChangedRowsSQL(TDAParamsInfo* paramsInfo, const TKeyAndDataFields& fields);
  virtual void GenerateSelectKeysSQL(const TKeyAndDataFields& fields);
  // Appends to sb with AND between the terms, so a builder that already holds a condition is
  // extended. It raises an error if no field can identify the row.
  virtual void GenerateConditions(TDAParamsInfo* paramsInfo, WideStringBuilder* sb, _TStatementType statementType,
                                  const TKeyAndDataFields& fields, int32_t index);
  virtual int32_t DecodeFieldIndex(const String& fieldName);
  // An index of 0 or more puts P_, the index and an underscore before the names, so several rows
  // can share one batch: ID becomes P_0_ID, P_1_ID. The default of -1 adds nothing. The result is
  // empty when there is no updating table or nothing to update.
  virtual String GenerateSQL(TDAParamsInfo* paramsInfo, _TStatementType statementType, bool modifiedFieldsOnly,
                             int32_t index = -1);

  static String IndexedPrefix() { return u"P_"; }
  int32_t GetParamOffset(const TDAParamInfo* paramInfo);
  // For callers that choose the table and fields themselves. It does not reset
  // FIsUsedIndexNameForFields, which GenerateSQL does.
  String GenerateSQLforUpdTable(TDAParamsInfo* paramsInfo, TCRTableInfo* updatingTableInfo,
                                const TKeyAndDataFields& fields, _TStatementType statementType,
                                bool modifiedFieldsOnly, int32_t index);
  TCRConnection* GetConnection();
  virtual TSQLInfo* GetSQLInfo();
  const TSQLParserClass* GetParserClass();
  bool IsFullRefresh();
  virtual bool GetQuoteNames();
  String QuoteName(const String& name);
  bool GetCachedUpdates();
  bool GetInCacheProcessing();
  void* GetOldRecBuf();
  void* GetNewRecBuf();
  String AssembleSQL();
  bool IsFieldChanged(TFieldDesc* fieldDesc);
  bool BlobFieldModified(TFieldDesc* fieldDesc, TData* data, void* oldRecBuf, void* newRecBuf);
  String GetActualFieldName(TFieldDesc* fieldDesc, bool useTablePrefix);
  String GetFromClause(const String& sql);
  String GetWhereClause(const String& sql);
  String AddWhere(const String& sql, const String& condition);
  String SetOrderBy(const String& sql, const String& fields);
  // Selects the data fields that have a table and lists those tables in FROM, taking any condition
  // already present in FCondSB.
  void GenerateRefreshSQLFromFieldTables();

  void SetIRecordSet(TCRRecordSet* value);
  TCRRecordSet* IRecordSet() const { return FIRecordSet; }
  TSQLGeneratorService* Service() const { return FService.get(); }
  String TableName();  // T: the updating table's full name, normalised

  std::unique_ptr<TSQLGeneratorService> FService;
  // The record set, command and table info are borrowed: the destructor frees none of them, so
  // they must outlive their use here.
  TCRRecordSet* FIRecordSet = nullptr;
  TCRCommand* FICommand = nullptr;
  TCRTableInfo* FTableInfo = nullptr;
  String FKeySequence;
  // Allocated once in the constructor and only emptied by Clear, so the pointers kept in
  // TDAParamInfo::SB stay valid from one statement to the next.
  std::unique_ptr<WideStringBuilder> FHeaderSB;
  std::unique_ptr<WideStringBuilder> FFldSB;
  std::unique_ptr<WideStringBuilder> FMiddleSB;
  std::unique_ptr<WideStringBuilder> FFldParamSB;
  std::unique_ptr<WideStringBuilder> FCondSB;
  std::unique_ptr<WideStringBuilder> FFooterSB;
  // Cached answers of the service, null until first asked for. Code that moves to another row must
  // go through Clear before it reads them again.
  void* FOldRecBuf = nullptr;
  void* FNewRecBuf = nullptr;
  // Builds text without looking at a row: conditions skip the null test, and refresh columns get
  // no index alias.
  bool FDesignMode = false;
  bool FDMLRefresh = false;
  // When true the text holds "?" and the parameter's name exists only in its TDAParamInfo; when
  // false the text holds ":" and the name.
  bool FSubstituteParamName = true;
  String FRefreshSQLFields;
  // Set when the select list was built for index aliases, so result columns are matched through
  // DecodeFieldIndex and not by name.
  bool FIsUsedIndexNameForFields = false;
};

}  // namespace jvo
