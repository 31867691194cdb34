// Table-valued parameters: learning a table type's columns from the server
// (the rows of sp_table_type_columns_100 read into column descriptions) and
// writing a table value into an RPC parameter (type name, column metadata,
// rows).
//
// The column query's rows are read through ITableTypeColumnRows and a
// table value's columns and rows through ITvpRows, so the record set that
// holds them (or a test) plugs in; TDataTvpRows reads a record store.
//
// Decisions:
// - Row values go in row form (TVP_ROW): a DECIMAL or NUMERIC value as a
//   length byte, the sign and the magnitude at the precision and scale the
//   column metadata declares; DATE, TIME, DATETIME2 and DATETIMEOFFSET as a
//   length byte and the value at the column's scale. A value with more
//   fractional digits than the column is rounded half away from zero (as the
//   server converts); one with too many integer digits raises ERangeError.
// - Character columns carry the collation that their 8-bit values are
//   encoded in (the connection's, see ParamCollation), never a fixed one.
// - A character or binary column without a length, or longer than 8000
//   bytes, is declared as a MAX type and its values go in PLP form.
// - Column metadata describes what the row writer sends: a packed decimal
//   (BCD, FMTBcd) as DECIMAL(p,s), unsigned integers as the signed type that
//   holds them (unsigned 64-bit as NUMERIC(20,0)), the one-byte length of
//   fixed-width types from their type.
// - Names travel unquoted; a database, schema or type name above 128
//   characters raises. Protocol 7.3 is the first that carries table values.
// - Learning the columns reads the null flags by column name, refuses a
//   column type it does not know with an error (it comes from the server),
//   and recognises
//   the date and time columns the server reports as wide text
//   (SS_DATA_TYPE 0) by their TYPE_NAME.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "memdata/data.h"
#include "rtl/ustring.h"
#include "rtl/variant.h"
#include "zud/zud_command_context.h"

namespace jvo {

class TMSSQLTableObject;

// The message of a table type the server does not know.
extern const char16_t* const STableTypeNotSupported;

// GetOLEDBTypeForODBCType: the OLE DB type of an ODBC SQL type code (0 for
// codes outside -11..12).
uint16_t GetOLEDBTypeForODBCType(int16_t odbcType);
// GetFixedSizeForDataType: the size of a data type's value; the string,
// byte-string, blob and object types raise "Size should be provided by
// CHARACTER_OCTET_LENGTH".
int32_t GetFixedSizeForDataType(uint16_t dataType);

// A table type's name, unquoted.
struct TTableTypeName {
  String Database;
  String Schema;
  String Name;
};
// SplitTableTypeName: "name", "schema.name" or "database.schema.name" (each
// part bracketed or double-quoted or plain).
TTableTypeName SplitTableTypeName(const String& typeName);
// TableTypeColumnsProcName: "[database].[sys].sp_table_type_columns_100",
// the database quoted.
String TableTypeColumnsProcName(const String& database);

// ITableTypeColumnRows: the result of sp_table_type_columns_100.
class ITableTypeColumnRows {
 public:
  virtual ~ITableTypeColumnRows() = default;
  // Next: moves to the next row; False after the last.
  virtual bool Next() = 0;
  // Value: the named column of the current row (Null for NULL); a column
  // the result lacks raises.
  virtual Variant Value(const String& column) = 0;
};

// One learned column: the description the record set builds its field
// from, the data type that sized it, and whether it is a long column.
struct TTableTypeColumnDesc {
  TTDSFieldInfo Info;
  uint16_t DataType = 0;
  bool IsLong = false;
};

// ReadTableTypeColumns: one description per row (see the header comment).
// No row raises STableTypeNotSupported; a type the OLE DB map lacks "Cannot
// convert OLEDB type %d to internal format" (the OLE DB type); a negative
// length "pFieldInfo.Size < 0".
std::vector<TTableTypeColumnDesc> ReadTableTypeColumns(ITableTypeColumnRows& rows, bool enableBCD,
                                                       bool enableFMTBCD, bool wideMemos);

// One column of a table value as the record set holds it.
struct TTvpColumn {
  String Name;
  uint16_t DataType = 0;
  bool Required = false;
  bool IsTimestamp = false;
  int32_t Length = 0;  // characters or bytes; the precision of a decimal
  int32_t Scale = 0;
  int32_t Size = 0;
};

// ITvpRows: the columns and rows of a table value.
class ITvpRows {
 public:
  virtual ~ITvpRows() = default;
  virtual int32_t ColumnCount() = 0;
  virtual TTvpColumn Column(int32_t index) = 0;
  // ForEachRow: Row is called for every row from the first with the values
  // in column order; the source's current row is the same afterwards, also
  // when Row raises.
  virtual void ForEachRow(const std::function<void(const std::vector<Variant>&)>& row) = 0;
};

// TDataTvpRows: the data fields and records of a record store.
class TDataTvpRows : public ITvpRows {
 public:
  explicit TDataTvpRows(TData* data);
  int32_t ColumnCount() override { return int32_t(FFields.size()); }
  TTvpColumn Column(int32_t index) override;
  void ForEachRow(const std::function<void(const std::vector<Variant>&)>& row) override;

 private:
  TData* FData;
  std::vector<TFieldDesc*> FFields;
};

// WriteTableTypeValue: the type information and value of a table-valued
// RPC parameter after its type byte: TVP_TYPENAME, the column metadata, the
// end byte, the rows and the end byte. The request is abandoned on failure
// (the writer is reset by the next request).
void WriteTableTypeValue(TTDSCommandContext& context, const String& tableTypeName, ITvpRows& rows);
// WriteNullTableTypeValue: a table value without columns (the server takes
// the type's default, an empty table).
void WriteNullTableTypeValue(TTDSCommandContext& context, const String& tableTypeName);
// WriteTableTypeRows: the value of a table object: its record set's fields
// and records, or the null form when the object has no open record set.
void WriteTableTypeRows(TTDSCommandContext& context, TMSSQLTableObject* value);

// TTableTypeRowWriter: the row writer a parameter of type TABLETYPE carries
// (TTDSParamInfo::RowWriter): Key1 selects the table value through Lookup.
class TTableTypeRowWriter {
 public:
  using TLookup = std::function<TMSSQLTableObject*(int32_t key)>;
  TTableTypeRowWriter(TTDSCommandContext* context, TLookup lookup)
      : FContext(context), FLookup(std::move(lookup)) {}
  void Write(int32_t key, TTDSPacketWriter* writer, const TTDSParamInfo& param);
  TTDSParamRowWriter Method() { return TTDSParamRowWriter::Bind<&TTableTypeRowWriter::Write>(this); }

 private:
  TTDSCommandContext* FContext;
  TLookup FLookup;
};

}  // namespace jvo
