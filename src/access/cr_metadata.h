// TCRMetaData: the base of a metadata provider. Given a connection, a
// transaction, a kind ("tables", "columns", ...) and restrictions, it returns
// a row set describing database objects. The base answers the list of kinds
// and the list of restrictions itself, defines the columns of every other
// row set and leaves the catalog queries to a derived provider.
// TDataHelper: a record buffer over a record set, to write and read rows.
// TCRCursor: the abstract shared cursor a command may hand out.
//
// Restrictions are name/value pairs. The kind whose restrictions are asked
// for is the value of "METAINFO_NAME", or of "METADATA_NAME" (the name the
// restrictions row set advertises).
//
// The catalog record set is made by the virtual CreateRecordSet, so it is
// created on first use (a constructor cannot reach the override).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "access/cr_record_set.h"
#include "foundation/value_string_lists.h"
#include "memdata/mem_data.h"
#include "memdata/shared_object.h"

namespace jvo {

class TCRConnection;
class TCRTransaction;

// TDataHelper: one record buffer of a record set (owned; the record set is
// not). Field numbers count from 1.
//
// Field values travel as Variants through the record set's own Variant
// access (GetFieldAsVariant / PutFieldAsVariant): its kinds, conversions and
// errors. Null and Empty make the field null.
class TDataHelper {
 public:
  explicit TDataHelper(TData* data) : FData(data) {}
  ~TDataHelper() { FreeBuffer(); }
  TDataHelper(const TDataHelper&) = delete;
  TDataHelper& operator=(const TDataHelper&) = delete;

  void AllocBuffer();
  void InitRecord();
  void AppendRecord();
  bool NextRecord();
  Variant GetFieldValue(int fieldNo);
  void SetFieldValue(int fieldNo, const Variant& value);
  void* RecBuf() const { return FRecBuf; }

 private:
  void FreeBuffer();
  TData* FData;
  void* FRecBuf = nullptr;
};

class TCRCursor : public TSharedObject {
  JVO_CLASS(TCRCursor, TSharedObject)
 public:
  virtual bool CanFetch() = 0;

 protected:
  ~TCRCursor() override = default;
};

// Restrictions of a metadata request: name/value pairs.
using TRestrictions = TStrValueStringList;

class TCRMetaData {
 public:
  TCRMetaData();
  virtual ~TCRMetaData();
  TCRMetaData(const TCRMetaData&) = delete;
  TCRMetaData& operator=(const TCRMetaData&) = delete;

  virtual TCRRecordSet* CreateRecordSet() = 0;
  virtual TData* InternalGetMetaData(const String& kind, TRestrictions& restrictions);
  virtual void CreateMetaDataKindsFields();
  virtual void InternalGetMetaDataKindsList(std::vector<String>& list);
  virtual TData* GetMetaDataKinds(TRestrictions& restrictions);
  virtual void CreateRestrictionsFields();
  virtual void InternalGetRestrictionsList(std::vector<String>& list, const String& kind);
  virtual TData* GetRestrictions(TRestrictions& restrictions);
  virtual void CreateTablesFields();
  virtual TData* GetTables(TRestrictions& restrictions) = 0;
  virtual void CreateColumnsFields();
  virtual TData* GetColumns(TRestrictions& restrictions) = 0;
  virtual void CreateProceduresFields();
  virtual TData* GetProcedures(TRestrictions& restrictions) = 0;
  virtual void CreateProcedureParametersFields();
  virtual TData* GetProcedureParameters(TRestrictions& restrictions) = 0;
  virtual void CreateIndexesFields();
  virtual TData* GetIndexes(TRestrictions& restrictions) = 0;
  virtual void CreateIndexColumnsFields();
  virtual TData* GetIndexColumns(TRestrictions& restrictions) = 0;
  virtual void CreateConstraintsFields();
  virtual TData* GetConstraints(TRestrictions& restrictions) = 0;
  virtual void CreateConstraintColumnsFields();
  virtual TData* GetConstraintColumns(TRestrictions& restrictions);
  virtual TData* GetDatabases(TRestrictions& restrictions);
  virtual void CreateDatabasesFields();
  virtual TData* GetDataTypes(TRestrictions& restrictions);
  virtual TData* GetUsers(TRestrictions& restrictions);
  virtual TData* GetRoles(TRestrictions& restrictions);
  virtual TData* GetUserDefinedTypes(TRestrictions& restrictions);
  virtual TData* GetOtherMetaData(const String& kind, TRestrictions& restrictions);
  virtual void CreateObjectListFields();
  // GetMetaData: closes both row sets, gives the catalog record set the
  // connection and transaction, and answers the kind trimmed and
  // lower-cased.
  virtual TData* GetMetaData(TCRConnection* connection, TCRTransaction* transaction, const String& kind,
                             TRestrictions& restrictions);

  void GetMetaDataKindsList(std::vector<String>& list);
  void GetRestrictionsList(std::vector<String>& list, const String& kind);
  // AddField: a field of the row set; code 1 takes length + 1 bytes, code 3
  // 2 x length + 2, codes 7 and 11 one byte, 8, 12 and 26 (Boolean, 16-bit
  // in the record) two, 9 four, others eight; a length above 0 is stored.
  void AddField(const String& name, uint16_t dataType, int length = -1);

  TMemData* MemData() const { return FMemData.get(); }
  TCRRecordSet* RecordSet();

 protected:
  void BeginFields();
  void EndFields();
  // AddTypedItemFields: the columns describing a typed item (a table column
  // or a procedure parameter), each name led by prefix and "_": NAME,
  // POSITION, TYPE, DATATYPE, TYPENAME, SUBTYPE, LENGTH, PRECISION, SCALE,
  // NULLABLE.
  void AddTypedItemFields(const String& prefix);

  std::unique_ptr<TMemData> FMemData;
  std::unique_ptr<TDataHelper> FMemDataHelper;
  TCRRecordSet* FRecordSet = nullptr;
  std::unique_ptr<TDataHelper> FRecordSetHelper;
  String FOperator = u"=";
};

}  // namespace jvo
