// The least of the dbExpress framework that the driver package plugs into:
// driver properties and the driver registry, the dynalink driver and its
// loader (dlopen of the driver library and its DBXLoader_GetDriver export),
// the class registry and metadata command factory, the metadata reader and
// writer bases with their provider context, tables, scanner and data type
// descriptions. It holds only what the package calls; see
// docs/architecture.md ("Framework-side package") for where it ends.
//
// Texts are UTF-8 std::string; a NULL value is an empty std::optional.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace jvo {

class EDBXError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TDBXValue = std::optional<std::string>;

// Helpers shared by the package and the stand-in.
std::string AsciiLower(std::string s);
std::string AsciiUpper(std::string s);
std::string TrimBlanks(const std::string& s);
bool SameTextAscii(const std::string& a, const std::string& b);
// CheckUtf8: raises EDBXError ("The <what> is not well-formed UTF-8: ...")
// unless Text is well-formed UTF-8: no overlong form (C0 A7 for '), no
// encoded surrogate, nothing past U+10FFFF, no sequence cut short. Every
// text of the package is checked so before it is quoted or decoded, so a
// byte ' or ] is always that character.
void CheckUtf8(const std::string& text, const char* what);
// QuoteSqlLiteral: N'...' with every ' doubled; a value holding NUL is
// (N'...' + NCHAR(0) + N'...'), so that no NUL stands in the text. A value
// that is not well-formed UTF-8 is refused (CheckUtf8).
std::string QuoteSqlLiteral(const std::string& value);
// QuoteSqlIdentifier: [...] with every ] doubled (the name checked first).
std::string QuoteSqlIdentifier(const std::string& name);

// ---- Driver properties and registry -------------------------------------

struct TDBXContext {};

class TDBXProperties {
 public:
  explicit TDBXProperties(TDBXContext* context = nullptr) : FContext(context) {}
  virtual ~TDBXProperties() = default;
  // SetValue replaces the value of an existing name (ASCII case ignored) or
  // appends the pair.
  void SetValue(const std::string& name, const std::string& value);
  // GetValue: the value, or the empty text when the name is absent.
  std::string GetValue(const std::string& name) const;
  int IndexOfName(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& GetProperties() const { return FList; }
  TDBXContext* Context() const { return FContext; }

 private:
  TDBXContext* FContext;
  std::vector<std::pair<std::string, std::string>> FList;
};

struct TDBXDriverDef {
  TDBXContext* FDBXContext = nullptr;
  TDBXProperties* FDriverProperties = nullptr;
};

// The dbExpress 4 loader: loads the library named by "LibraryName" and asks
// its DBXLoader_GetDriver export for the driver named by "GetDriverFunc".
class TDBXDynalinkDriverLoader {
 public:
  static const char* ClassName() { return "TDBXDynalinkDriverLoader"; }
  explicit TDBXDynalinkDriverLoader(const TDBXProperties& properties);
  ~TDBXDynalinkDriverLoader();
  TDBXDynalinkDriverLoader(const TDBXDynalinkDriverLoader&) = delete;
  TDBXDynalinkDriverLoader& operator=(const TDBXDynalinkDriverLoader&) = delete;

  void* LibraryHandle() const { return FLibrary; }
  void* DriverHandle() const { return FDriver; }
  // Symbol: an export of the loaded library, or nullptr.
  void* Symbol(const char* name) const;

 private:
  void* FLibrary = nullptr;
  void* FDriver = nullptr;
};

struct TDBXDriverLoaderClassInfo {
  const char* Name;
  std::unique_ptr<TDBXDynalinkDriverLoader> (*Create)(const TDBXProperties&);
};
using TDBXDriverLoaderClass = const TDBXDriverLoaderClassInfo*;
TDBXDriverLoaderClass DynalinkDriverLoaderClass();

class TDBXDynalinkDriverNative {
 public:
  TDBXDynalinkDriverNative(const TDBXDriverDef& def, TDBXDriverLoaderClass loaderClass,
                           std::unique_ptr<TDBXProperties> properties);
  virtual ~TDBXDynalinkDriverNative() = default;
  TDBXProperties& GetDriverProperties() const { return *FProperties; }
  TDBXDriverLoaderClass LoaderClass() const { return FLoaderClass; }
  TDBXContext* Context() const { return FContext; }
  // Load: runs the loader class over the driver's properties (what the
  // framework does before the first connection).
  std::unique_ptr<TDBXDynalinkDriverLoader> Load() const;

 private:
  TDBXContext* FContext;
  TDBXDriverLoaderClass FLoaderClass;
  std::unique_ptr<TDBXProperties> FProperties;
};

struct TDBXDriverClassInfo {
  const char* Name;
  std::unique_ptr<TDBXDynalinkDriverNative> (*Create)(const TDBXDriverDef&);
};
using TDBXDriverClass = const TDBXDriverClassInfo*;

class TDBXDriverRegistry {
 public:
  static void RegisterDriverClass(const std::string& driverName, TDBXDriverClass driverClass);
  static void UnloadDriver(const std::string& driverName);
  static std::vector<std::string> GetDriverNames();
  static TDBXDriverClass FindDriverClass(const std::string& driverName);
  // CreateDriver: a new driver of the registered class; nullptr when none.
  static std::unique_ptr<TDBXDynalinkDriverNative> CreateDriver(const std::string& driverName,
                                                                const TDBXDriverDef& def);
};

// The SQL-expression layer's list of driver names known to the connection
// components.
void RegisterDriver(const std::string& driverName);
std::vector<std::string> GetRegisteredDrivers();
void ClearRegisteredDrivers();

// ---- Tables and rows -------------------------------------------------------

struct TDBXValueType {
  std::string Name;
  int64_t Size = 0;  // text columns: maximum length
};
using TDBXColumns = std::vector<TDBXValueType>;

class TDBXTable {
 public:
  virtual ~TDBXTable() = default;
  virtual bool Next() = 0;
  virtual TDBXValue GetValue(int ordinal) const = 0;
  virtual int ColumnCount() const = 0;
};

// A table over rows held in memory (what a provider context returns here).
class TDBXRowsTable : public TDBXTable {
 public:
  TDBXRowsTable(int columns, std::vector<std::vector<TDBXValue>> rows)
      : FColumns(columns), FRows(std::move(rows)) {}
  bool Next() override;
  TDBXValue GetValue(int ordinal) const override;
  int ColumnCount() const override { return FColumns; }

 private:
  int FColumns;
  std::vector<std::vector<TDBXValue>> FRows;
  size_t FPos = 0;  // 1-based position; 0 before the first row
};

class TDBXSingleValueRow {
 public:
  explicit TDBXSingleValueRow(TDBXColumns columns) : FColumns(std::move(columns)), FValues(FColumns.size()) {}
  void SetValue(int ordinal, TDBXValue value);
  TDBXValue GetValue(int ordinal) const;
  const TDBXColumns& Columns() const { return FColumns; }

 private:
  TDBXColumns FColumns;
  std::vector<TDBXValue> FValues;
};

// A metadata table: a named collection with its column set over a cursor.
class TDBXCustomMetaDataTable : public TDBXTable {
 public:
  TDBXCustomMetaDataTable(std::string collectionName, TDBXColumns columns, std::unique_ptr<TDBXTable> cursor);
  bool Next() override;
  TDBXValue GetValue(int ordinal) const override { return GetWritableValue(ordinal); }
  int ColumnCount() const override { return static_cast<int>(FColumns.size()); }
  virtual TDBXValue GetWritableValue(int ordinal) const;
  virtual int64_t FindStringSize(int ordinal) const;
  const std::string& CollectionName() const { return FCollectionName; }
  const TDBXColumns& Columns() const { return FColumns; }

 protected:
  const TDBXTable& Cursor() const { return *FCursor; }

 private:
  std::string FCollectionName;
  TDBXColumns FColumns;
  std::unique_ptr<TDBXTable> FCursor;
};

class TDBXColumnsTableCursor : public TDBXCustomMetaDataTable {
 public:
  using TDBXCustomMetaDataTable::TDBXCustomMetaDataTable;
};

class TDBXEmptyTableCursor : public TDBXCustomMetaDataTable {
 public:
  TDBXEmptyTableCursor(std::string collectionName, TDBXColumns columns);
};

// The framework's column sets of the collections the package builds itself.
struct TDBXMetaDataCollectionColumns {
  static TDBXColumns CreateSynonymsColumns();
  static TDBXColumns CreateProcedureParametersColumns();
  static TDBXColumns CreatePackagesColumns();
  static TDBXColumns CreatePackageProceduresColumns();
  static TDBXColumns CreatePackageProcedureParametersColumns();
  static TDBXColumns CreatePackageSourcesColumns();
};

// ---- Provider context, scanner, data types ---------------------------------

// What the reader sees of the connection: vendor properties, the server
// version and a query with named parameters (":NAME" markers).
class TDBXProviderContext {
 public:
  virtual ~TDBXProviderContext() = default;
  virtual std::string GetVendorProperty(const std::string& name) = 0;
  virtual std::string GetProductVersion() = 0;
  virtual std::unique_ptr<TDBXTable> ExecuteQuery(const std::string& sql, const std::vector<std::string>& names,
                                                  const std::vector<TDBXValue>& values) = 0;
  // BindNamedParameters: the text with every :NAME marker outside quotes,
  // brackets and comments (block comments nest) replaced by its value as an
  // N'...' literal (every ' doubled) or NULL. A marker with no value given raises EDBXError. This is
  // how a context that sends plain text through the driver binds values.
  static std::string BindNamedParameters(const std::string& sql, const std::vector<std::string>& names,
                                         const std::vector<TDBXValue>& values);
  // PositionalParameters: the text with every such marker replaced by a ?
  // marker; Ordered receives the value of each ? in turn (a name used
  // twice is bound twice). This is how a context binds values as
  // parameters of the statement.
  static std::string PositionalParameters(const std::string& sql, const std::vector<std::string>& names,
                                          const std::vector<TDBXValue>& values, std::vector<TDBXValue>& ordered);
};

// The framework's connection and command path over a loaded driver: the
// connection, command and reader exports of the driver library, looked up in
// the loaded library by name. Only what the metadata reader and writer need:
// plain texts without parameters, result sets read whole as texts.
class TDBXDynalinkConnection {
 public:
  // The loader (its library and driver) must outlive the connection.
  explicit TDBXDynalinkConnection(const TDBXDynalinkDriverLoader& loader);
  ~TDBXDynalinkConnection();
  TDBXDynalinkConnection(const TDBXDynalinkConnection&) = delete;
  TDBXDynalinkConnection& operator=(const TDBXDynalinkConnection&) = delete;

  // Open: connects with every property of the set (names and values as
  // UTF-16 texts); a refused connection raises EDBXError with the driver's
  // message.
  void Open(const TDBXProperties& properties);
  void Close();
  bool Connected() const { return FConnected; }
  // GetVendorProperty: the driver's answer, or "" when it has none.
  std::string GetVendorProperty(const std::string& name) const;
  // ExecuteQuery: runs the text and reads its first result set whole (a
  // text without one gives a table without rows or columns); a statement
  // of the text that failed, before or after that result set, raises
  // EDBXError with the driver's message. Values are texts: integers and
  // booleans ("1"/"0") in decimal, floating values in the shortest form
  // that reads back as the same value, exact numbers with their column's
  // scale (money with four decimals, as decimal(19,4) reads),
  // binary values as 0x and hex digits, a uniqueidentifier as the server
  // writes it (no braces), text whole (a NUL character
  // included: 'a' + CHAR(0) + 'b' reads those three characters). Date,
  // time and other column types raise EDBXError naming the type.
  std::unique_ptr<TDBXRowsTable> ExecuteQuery(const std::string& sql);
  // ExecuteQuery with values: the text's ? markers are parameters, one
  // nvarchar value (or NULL) each in turn, sent apart from the text.
  // Texts and values are decoded strictly (CheckUtf8): one that is not
  // well-formed UTF-8 raises EDBXError and nothing is sent.
  std::unique_ptr<TDBXRowsTable> ExecuteQuery(const std::string& sql, const std::vector<TDBXValue>& values);
  // ExecuteUpdate: runs the text (several statements may follow each
  // other), steps over every result set; the rows the last statement that
  // gave a count affected (-1 when none gave one).
  int64_t ExecuteUpdate(const std::string& sql);

 private:
  struct TApi;
  void* Command();
  // StepOverResults: the command's remaining results; a failed statement
  // among them raises.
  void StepOverResults(void* command, const char* what);
  [[noreturn]] void Fail(void* handle, int32_t status, const std::string& what) const;
  std::unique_ptr<TDBXRowsTable> ExecuteQuery(const std::string& sql, const std::vector<TDBXValue>& values,
                                              bool bound);
  std::unique_ptr<TApi> FApi;
  void* FConnection = nullptr;
  bool FConnected = false;
};

// The provider context of a metadata reader over a driver connection: the
// connection's vendor properties, "ProductVersion" as the server version, and
// queries whose values go as parameters of the statement, never in its text.
class TDBXDynalinkProviderContext : public TDBXProviderContext {
 public:
  explicit TDBXDynalinkProviderContext(TDBXDynalinkConnection& connection) : FConnection(connection) {}
  std::string GetVendorProperty(const std::string& name) override { return FConnection.GetVendorProperty(name); }
  // GetProductVersion: the driver's "ProductVersion" in the form the
  // readers compare, "NN.NN.NNNN" (NormalizeVersion).
  std::string GetProductVersion() override { return NormalizeVersion(FConnection.GetVendorProperty("ProductVersion")); }
  // NormalizeVersion: "major.minor.build" with the major and minor numbers
  // widened to two digits and the build to four ("9.0.1399" gives
  // "09.00.1399"), so that texts compare as the versions do; a text of
  // another form is kept as it is.
  static std::string NormalizeVersion(const std::string& version);
  std::unique_ptr<TDBXTable> ExecuteQuery(const std::string& sql, const std::vector<std::string>& names,
                                          const std::vector<TDBXValue>& values) override {
    std::vector<TDBXValue> ordered;
    const std::string text = PositionalParameters(sql, names, values, ordered);
    return FConnection.ExecuteQuery(text, ordered);
  }

 private:
  TDBXDynalinkConnection& FConnection;
};

class TDBXSqlScanner {
 public:
  enum TToken { TokenEos, TokenId, TokenSymbol, TokenOther };
  TDBXSqlScanner(std::string quoteChar, std::string quotePrefix, std::string quoteSuffix);
  void Init(const std::string& text);
  TToken NextToken();
  // GetId: the last identifier, delimiters removed and doubled closers undone.
  const std::string& GetId() const { return FId; }
  char GetSymbol() const { return FSymbol; }

 private:
  std::string FQuoteChar, FPrefix, FSuffix, FText, FId;
  size_t FPos = 0;
  char FSymbol = 0;
};

class TDBXDataTypeDescription {
 public:
  TDBXDataTypeDescription(std::string typeName, int dbxDataType, int64_t columnSize, std::string createFormat,
                          std::string createParameters, int maximumScale, int minimumScale,
                          std::string literalPrefix, std::string literalSuffix, std::string maximumVersion,
                          std::string minimumVersion, int typeFlags)
      : TypeName(std::move(typeName)), DbxDataType(dbxDataType), ColumnSize(columnSize),
        CreateFormat(std::move(createFormat)), CreateParameters(std::move(createParameters)),
        MaximumScale(maximumScale), MinimumScale(minimumScale), LiteralPrefix(std::move(literalPrefix)),
        LiteralSuffix(std::move(literalSuffix)), MaximumVersion(std::move(maximumVersion)),
        MinimumVersion(std::move(minimumVersion)), TypeFlags(typeFlags) {}
  std::string TypeName;
  int DbxDataType;
  int64_t ColumnSize;
  std::string CreateFormat, CreateParameters;
  int MaximumScale, MinimumScale;
  std::string LiteralPrefix, LiteralSuffix, MaximumVersion, MinimumVersion;
  int TypeFlags;
  // AppliesTo: the server version lies within the row's version range.
  bool AppliesTo(const std::string& version) const;
};
using TDBXDataTypeDescriptions = std::vector<std::unique_ptr<TDBXDataTypeDescription>>;

// ---- Metadata reader --------------------------------------------------------

class TDBXBaseMetaDataReader {
 public:
  virtual ~TDBXBaseMetaDataReader() = default;
  virtual void SetContext(TDBXProviderContext* context) { FContext = context; }
  TDBXProviderContext* GetContext() const { return FContext; }
  // GetVersion: the server version text; a reader without a context has "".
  virtual std::string GetVersion() const;
  void SetVersion(std::string version) { FVersion = std::move(version); }

  virtual std::string GetProductName() const { return std::string(); }
  virtual std::string GetSqlIdentifierQuotePrefix() const { return "\""; }
  virtual std::string GetSqlIdentifierQuoteSuffix() const { return "\""; }
  virtual std::string GetSqlIdentifierQuoteChar() const { return "\""; }
  virtual bool IsLowerCaseIdentifiersSupported() const { return false; }
  virtual bool IsQuotedIdentifiersSupported() const { return true; }
  virtual bool IsParameterMetadataSupported() const { return false; }
  virtual bool AreCatalogsSupported() const { return false; }
  virtual bool AreSchemasSupported() const { return false; }
  virtual bool IsSPReturnCodeSupported() const { return false; }
  virtual std::string GetTableType() const { return "TABLE"; }
  virtual std::string GetViewType() const { return "VIEW"; }
  virtual std::string GetSystemTableType() const { return "SYSTEM TABLE"; }
  virtual std::string GetSystemViewType() const { return "SYSTEM VIEW"; }
  virtual std::string GetSynonymType() const { return "SYNONYM"; }
  virtual TDBXDataTypeDescriptions GetDataTypeDescriptions() const { return {}; }
  virtual std::vector<std::string> GetReservedWords() const { return {}; }

  virtual std::string GetSqlForCatalogs() const { return std::string(); }
  virtual std::string GetSqlForSchemas() const { return std::string(); }
  virtual std::string GetSqlForTables() const { return std::string(); }
  virtual std::string GetSqlForViews() const { return std::string(); }
  virtual std::string GetSqlForColumns() const { return std::string(); }
  virtual std::string GetSqlForColumnConstraints() const { return std::string(); }
  virtual std::string GetSqlForIndexes() const { return std::string(); }
  virtual std::string GetSqlForIndexColumns() const { return std::string(); }
  virtual std::string GetSqlForForeignKeys() const { return std::string(); }
  virtual std::string GetSqlForForeignKeyColumns() const { return std::string(); }
  virtual std::string GetSqlForSynonyms() const { return std::string(); }
  virtual std::string GetSqlForProcedures() const { return std::string(); }
  virtual std::string GetSqlForProcedureSources() const { return std::string(); }
  virtual std::string GetSqlForProcedureParameters() const { return std::string(); }
  virtual std::string GetSqlForUsers() const { return std::string(); }
  virtual std::string GetSqlForRoles() const { return std::string(); }

  // The collections. Each binds its named parameters and runs its text.
  std::unique_ptr<TDBXTable> FetchCatalogs();
  std::unique_ptr<TDBXTable> FetchSchemas(const TDBXValue& catalog);
  // tableTypes: any of "TABLE", "VIEW", "SYSTEM TABLE", "SYSTEM VIEW",
  // "SYNONYM" (empty: all).
  std::unique_ptr<TDBXTable> FetchTables(const TDBXValue& catalog, const TDBXValue& schema, const TDBXValue& table,
                                         const std::vector<std::string>& tableTypes);
  std::unique_ptr<TDBXTable> FetchViews(const TDBXValue& catalog, const TDBXValue& schema, const TDBXValue& view);
  std::unique_ptr<TDBXTable> FetchColumns(const TDBXValue& catalog, const TDBXValue& schema, const TDBXValue& table);
  std::unique_ptr<TDBXTable> FetchColumnConstraints(const TDBXValue& catalog, const TDBXValue& schema,
                                                    const TDBXValue& table);
  std::unique_ptr<TDBXTable> FetchIndexes(const TDBXValue& catalog, const TDBXValue& schema, const TDBXValue& table);
  std::unique_ptr<TDBXTable> FetchIndexColumns(const TDBXValue& catalog, const TDBXValue& schema,
                                               const TDBXValue& table, const TDBXValue& index);
  std::unique_ptr<TDBXTable> FetchForeignKeys(const TDBXValue& catalog, const TDBXValue& schema,
                                              const TDBXValue& table);
  std::unique_ptr<TDBXTable> FetchForeignKeyColumns(const TDBXValue& catalog, const TDBXValue& schema,
                                                    const TDBXValue& table, const TDBXValue& foreignKey,
                                                    const TDBXValue& primaryCatalog, const TDBXValue& primarySchema,
                                                    const TDBXValue& primaryTable, const TDBXValue& primaryKey);
  std::unique_ptr<TDBXTable> FetchProcedures(const TDBXValue& catalog, const TDBXValue& schema,
                                             const TDBXValue& procedure, const TDBXValue& procedureType);
  std::unique_ptr<TDBXTable> FetchProcedureSources(const TDBXValue& catalog, const TDBXValue& schema,
                                                   const TDBXValue& procedure);
  std::unique_ptr<TDBXTable> FetchUsers();
  std::unique_ptr<TDBXTable> FetchRoles();
  virtual std::unique_ptr<TDBXTable> FetchSynonyms(const TDBXValue& catalog, const TDBXValue& schema,
                                                   const TDBXValue& synonym);
  virtual std::unique_ptr<TDBXTable> FetchProcedureParameters(const TDBXValue& catalog, const TDBXValue& schema,
                                                              const TDBXValue& procedure,
                                                              const TDBXValue& parameter);
  virtual std::unique_ptr<TDBXTable> FetchPackages(const TDBXValue& catalog, const TDBXValue& schema,
                                                   const TDBXValue& package);
  virtual std::unique_ptr<TDBXTable> FetchPackageProcedures(const TDBXValue& catalog, const TDBXValue& schema,
                                                            const TDBXValue& package, const TDBXValue& procedure,
                                                            const TDBXValue& procedureType);
  virtual std::unique_ptr<TDBXTable> FetchPackageProcedureParameters(const TDBXValue& catalog,
                                                                     const TDBXValue& schema,
                                                                     const TDBXValue& package,
                                                                     const TDBXValue& procedure,
                                                                     const TDBXValue& parameter);
  virtual std::unique_ptr<TDBXTable> FetchPackageSources(const TDBXValue& catalog, const TDBXValue& schema,
                                                         const TDBXValue& package);

 protected:
  std::unique_ptr<TDBXTable> Query(const std::string& sql, const std::vector<std::string>& names,
                                   const std::vector<TDBXValue>& values) const;

 private:
  TDBXProviderContext* FContext = nullptr;
  std::string FVersion;
};

class TDBXMetaDataCommandFactory {
 public:
  virtual ~TDBXMetaDataCommandFactory() = default;
  virtual std::unique_ptr<TDBXBaseMetaDataReader> CreateMetaDataReader() = 0;
};

struct TDBXMetaDataCommandFactoryClassInfo {
  const char* Name;
  std::unique_ptr<TDBXMetaDataCommandFactory> (*Create)();
};
using TDBXMetaDataCommandFactoryClass = const TDBXMetaDataCommandFactoryClassInfo*;

// The framework's class registry, reduced to the classes it creates by name
// from "MetaDataPackageLoader".
class TClassRegistry {
 public:
  static TClassRegistry& GetClassRegistry();
  void RegisterClass(const std::string& className, TDBXMetaDataCommandFactoryClass cls);
  void UnregisterClass(const std::string& className);
  TDBXMetaDataCommandFactoryClass FindClass(const std::string& className) const;
  std::unique_ptr<TDBXMetaDataCommandFactory> CreateInstance(const std::string& className) const;

 private:
  mutable std::mutex FLock;
  std::vector<std::pair<std::string, TDBXMetaDataCommandFactoryClass>> FClasses;
};

// ---- Metadata writer --------------------------------------------------------

// A row of a metadata collection handed to the writer; for an index:
// catalog, schema, table, index name.
using TDBXTableRow = std::vector<TDBXValue>;

struct TDBXColumnDef {
  std::string Name;
  std::string TypeName;
  int64_t Precision = 0;
  int Scale = 0;
  bool Nullable = true;
  bool AutoIncrement = false;
  std::string DefaultValue;  // an SQL expression, written as given; empty: none
};
struct TDBXIndexColumnDef {
  std::string Name;
  bool Ascending = true;
};
struct TDBXIndexDef {
  std::string Name;
  bool Unique = false;
  std::vector<TDBXIndexColumnDef> Columns;
};
struct TDBXForeignKeyDef {
  std::string Name;
  std::vector<std::string> Columns;
  std::string PrimarySchema, PrimaryTable;
  std::vector<std::string> PrimaryColumns;
};
struct TDBXTableDef {
  std::string Catalog, Schema, Name;
  std::vector<TDBXColumnDef> Columns;
  std::string PrimaryKeyName;
  std::vector<std::string> PrimaryKey;
  std::vector<TDBXIndexDef> Indexes;
  std::vector<TDBXForeignKeyDef> ForeignKeys;
};

class TDBXBaseMetaDataWriter {
 public:
  virtual ~TDBXBaseMetaDataWriter() = default;
  virtual void Open() {}
  TDBXBaseMetaDataReader* GetMetaDataReader() const { return FReader.get(); }
  void SetMetaDataReader(std::unique_ptr<TDBXBaseMetaDataReader> reader) { FReader = std::move(reader); }

  virtual std::string GetSqlRenameTable() const { return std::string(); }
  virtual std::string GetSqlAutoIncrementInserts() const { return std::string(); }
  virtual std::string GetSqlAutoIncrementKeyword() const { return std::string(); }
  virtual bool IsCatalogsSupported() const { return false; }
  virtual bool IsSchemasSupported() const { return false; }
  virtual bool IsMultipleStatementsSupported() const { return false; }

  // MakeSqlIdentifier: the name quoted with the reader's prefix and suffix,
  // the suffix doubled inside.
  std::string MakeSqlIdentifier(const std::string& name) const;
  // MakeSqlDropSecondaryIndex: "DROP INDEX <index> ON <table>;" and LF.
  virtual void MakeSqlDropSecondaryIndex(std::string& buffer, const TDBXTableRow& index) const;
  // MakeSqlCreate: CREATE TABLE with columns and primary key, then the
  // indexes and foreign keys, each statement ended by ";" and LF.
  std::string MakeSqlCreate(const TDBXTableDef& table) const;
  // MakeSqlRenameTable: the rename text with its markers filled as literals'
  // contents (every ' doubled); schema and table are bracketed first.
  std::string MakeSqlRenameTable(const std::string& schema, const std::string& table,
                                 const std::string& newName) const;

 protected:
  std::string QualifiedName(const std::string& catalog, const std::string& schema, const std::string& name) const;
  std::string ColumnType(const TDBXColumnDef& column) const;

 private:
  std::unique_ptr<TDBXBaseMetaDataReader> FReader;
};

struct TDBXMetaDataWriterClassInfo {
  const char* Name;
  std::unique_ptr<TDBXBaseMetaDataWriter> (*Create)();
};
using TDBXMetaDataWriterClass = const TDBXMetaDataWriterClassInfo*;

class TDBXMetaDataWriterFactory {
 public:
  static void RegisterWriter(const std::string& productName, TDBXMetaDataWriterClass writerClass);
  static void UnRegisterWriter(const std::string& productName, TDBXMetaDataWriterClass writerClass);
  static TDBXMetaDataWriterClass FindWriter(const std::string& productName);
  static std::unique_ptr<TDBXBaseMetaDataWriter> CreateWriter(const std::string& productName);
};

}  // namespace jvo
