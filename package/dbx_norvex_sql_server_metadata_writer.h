// The metadata command factory that makes the SQL Server reader, and the SQL
// Server metadata writer.
#pragma once

#include <memory>
#include <string>

#include "dbx_framework.h"

namespace jvo {

class TDBXNorvexMSSQLMetaDataCommandFactory : public TDBXMetaDataCommandFactory {
 public:
  // Each call makes a new reader, which the caller owns.
  std::unique_ptr<TDBXBaseMetaDataReader> CreateMetaDataReader() override;
  static TDBXMetaDataCommandFactoryClass ClassInfo();
  // The class info is registered by pointer under its Name, so it must stay alive while it is
  // registered; UnRegisterMetaDataCommandFactory finds it by the same Name.
  static void RegisterMetaDataCommandFactory(TDBXMetaDataCommandFactoryClass objectClass);
  static void UnRegisterMetaDataCommandFactory(TDBXMetaDataCommandFactoryClass objectClass);
};

class TDBXNorvexMsSqlCustomMetaDataWriter : public TDBXBaseMetaDataWriter {
 public:
  // Servers before 9.0: "DROP INDEX <table>.<index>;" and LF.
  void MakeSqlDropSecondaryIndex(std::string& buffer, const TDBXTableRow& index) const override;
};

class TDBXNorvexMsSqlMetaDataWriter : public TDBXNorvexMsSqlCustomMetaDataWriter {
 public:
  // The writer has a reader as soon as it is built. During construction the virtual call reaches
  // this class's Open, even when the object is of a derived class, so an override further down is
  // not run here.
  TDBXNorvexMsSqlMetaDataWriter() { Open(); }
  void Open() override;
  std::string GetSqlRenameTable() const override {
    return "EXEC sp_rename ':SCHEMA_NAME.:TABLE_NAME', ':NEW_TABLE_NAME', 'OBJECT'";
  }
  std::string GetSqlAutoIncrementInserts() const override { return "IDENTITY_INSERT"; }
  std::string GetSqlAutoIncrementKeyword() const override { return "IDENTITY"; }
  bool IsCatalogsSupported() const override { return true; }
  bool IsSchemasSupported() const override { return true; }
  bool IsMultipleStatementsSupported() const override { return true; }
  static TDBXMetaDataWriterClass ClassInfo();
};

}  // namespace jvo
