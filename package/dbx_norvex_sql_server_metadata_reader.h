// The SQL Server metadata reader: catalog SQL chosen by server version and
// edition (names are returned as nvarchar and compared with the values the
// context binds, nvarchar parameters of the statement over a driver
// connection, so no name passes through an 8-bit code page or the text),
// the synonym cursor, the procedure-parameter fetch with its system-table
// fallback, the data type descriptions and the reserved words.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbx_framework.h"

namespace jvo {

class TDBXNorvexMsSqlCustomMetaDataReader : public TDBXBaseMetaDataReader {
 public:
  // The synonym collection: the query's catalog, schema and name, then the
  // base object's catalog, schema and table parsed from its fourth column.
  class TDBXMsSqlSynonymTableCursor : public TDBXCustomMetaDataTable {
   public:
    TDBXMsSqlSynonymTableCursor(TDBXProviderContext* context, TDBXSqlScanner* scanner, const TDBXColumns& columns,
                                std::unique_ptr<TDBXTable> cursor);
    TDBXValue GetWritableValue(int ordinal) const override;
    bool Next() override;
    int64_t FindStringSize(int ordinal) const override;

   protected:
    void ParseBaseObject();

   private:
    TDBXSqlScanner* FScanner;  // the reader's; not owned
    std::string FCatalog, FSchema, FTable;
    std::unique_ptr<TDBXSingleValueRow> FRow;
  };

  void SetContext(TDBXProviderContext* context) override;
  bool IsSPReturnCodeSupported() const override { return true; }
  std::unique_ptr<TDBXTable> FetchSynonyms(const TDBXValue& catalog, const TDBXValue& schema,
                                           const TDBXValue& synonym) override;
  TDBXSqlScanner* CreateScanner();

  bool ParamPrefix() const { return FParamPrefix; }
  bool UseQuoteChar() const { return FUseQuoteChar; }

 protected:
  // IsAzure: the connection's "IsSQLAzureEdition" is "true" (any case).
  bool IsAzure() const;

  std::unique_ptr<TDBXSqlScanner> FScanner;
  bool FParamPrefix = false;
  bool FUseQuoteChar = false;
};

class TDBXNorvexMsSqlMetaDataReader : public TDBXNorvexMsSqlCustomMetaDataReader {
 public:
  std::string GetProductName() const override { return "NorvexSQLServer"; }
  std::string GetSqlIdentifierQuotePrefix() const override { return "["; }
  std::string GetSqlIdentifierQuoteSuffix() const override { return "]"; }
  bool IsLowerCaseIdentifiersSupported() const override { return true; }
  bool IsQuotedIdentifiersSupported() const override { return FUseQuoteChar; }
  std::string GetSqlIdentifierQuoteChar() const override { return FUseQuoteChar ? "\"" : ""; }
  bool IsParameterMetadataSupported() const override { return true; }
  bool AreCatalogsSupported() const override { return true; }
  bool AreSchemasSupported() const override { return true; }
  std::unique_ptr<TDBXTable> FetchProcedureParameters(const TDBXValue& catalog, const TDBXValue& schema,
                                                      const TDBXValue& procedure,
                                                      const TDBXValue& parameter) override;
  std::unique_ptr<TDBXTable> FetchPackages(const TDBXValue& catalog, const TDBXValue& schema,
                                           const TDBXValue& package) override;
  std::unique_ptr<TDBXTable> FetchPackageProcedures(const TDBXValue& catalog, const TDBXValue& schema,
                                                    const TDBXValue& package, const TDBXValue& procedure,
                                                    const TDBXValue& procedureType) override;
  std::unique_ptr<TDBXTable> FetchPackageProcedureParameters(const TDBXValue& catalog, const TDBXValue& schema,
                                                             const TDBXValue& package, const TDBXValue& procedure,
                                                             const TDBXValue& parameter) override;
  std::unique_ptr<TDBXTable> FetchPackageSources(const TDBXValue& catalog, const TDBXValue& schema,
                                                 const TDBXValue& package) override;
  std::string GetTableType() const override { return "U"; }
  std::string GetViewType() const override { return "V"; }
  std::string GetSystemTableType() const override { return "S"; }
  std::string GetSystemViewType() const override { return "V"; }
  std::string GetSynonymType() const override { return "SN"; }
  TDBXDataTypeDescriptions GetDataTypeDescriptions() const override;
  std::vector<std::string> GetReservedWords() const override;
  std::string GetSqlForCatalogs() const override;
  std::string GetSqlForSchemas() const override;
  std::string GetSqlForTables() const override;
  std::string GetSqlForViews() const override;
  std::string GetSqlForColumns() const override;
  std::string GetSqlForColumnConstraints() const override;
  std::string GetSqlForIndexes() const override;
  std::string GetSqlForIndexColumns() const override;
  std::string GetSqlForForeignKeys() const override;
  std::string GetSqlForForeignKeyColumns() const override;
  std::string GetSqlForSynonyms() const override;
  std::string GetSqlForProcedures() const override;
  std::string GetSqlForProcedureSources() const override;
  std::string GetSqlForProcedureParameters() const override;
  std::string GetSqlForUsers() const override;
  std::string GetSqlForRoles() const override;

  // GetSqlForSysProcedureParameters: the parameters as the system tables of
  // the database databasePrefix names ("" for the connection's) list them;
  // rowsCatalog is the SQL of the catalog the rows carry.
  std::string GetSqlForSysProcedureParameters(const std::string& databasePrefix,
                                              const std::string& rowsCatalog = "db_name()") const;
  // GetSqlForListedCatalog: the name of the catalog :ROWS_CATALOG as the
  // catalog list (GetSqlForCatalogs) has it, NULL where it has none.
  std::string GetSqlForListedCatalog() const;
  // NormalizeName: a bracketed or double-quoted identifier that is well
  // formed (its closer doubled inside) stays as it is; any other non-blank
  // name becomes one bracketed identifier with every ] doubled. A name that
  // is not well-formed UTF-8, and an empty quoted one ([] or ""), raise
  // EDBXError.
  std::string NormalizeName(const std::string& name) const;

 private:
  bool Before9() const { return GetVersion() < "09.00.0000"; }
  // OwnerFunction: what names an object's schema, in the SCHEMA_NAME column
  // and in the schema filter alike: schema_name from 9.0 on, where a schema
  // need not be a user's; user_name before.
  std::string OwnerFunction() const;
};

}  // namespace jvo
