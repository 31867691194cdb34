/*
 * Supplies the reader and writer for SQL Server metadata, and lets them be made by class name. Two
 * class-info records pair a name with a creator function, and the register calls key a factory's
 * record by that name. The writer gives itself a reader when opened, and it needs that reader's
 * version to choose the form of an index drop.
 */
#include "dbx_norvex_sql_server_metadata_writer.h"

#include "dbx_norvex_sql_server_metadata_reader.h"

namespace jvo {

namespace {
std::unique_ptr<TDBXMetaDataCommandFactory> MakeFactory() {
  return std::make_unique<TDBXNorvexMSSQLMetaDataCommandFactory>();
}
std::unique_ptr<TDBXBaseMetaDataWriter> MakeWriter() { return std::make_unique<TDBXNorvexMsSqlMetaDataWriter>(); }

const TDBXMetaDataCommandFactoryClassInfo kFactory{"TDBXNorvexMSSQLMetaDataCommandFactory", &MakeFactory};
const TDBXMetaDataWriterClassInfo kWriter{"TDBXNorvexMsSqlMetaDataWriter", &MakeWriter};
}  // namespace

std::unique_ptr<TDBXBaseMetaDataReader> TDBXNorvexMSSQLMetaDataCommandFactory::CreateMetaDataReader() {
  return std::make_unique<TDBXNorvexMsSqlMetaDataReader>();
}

TDBXMetaDataCommandFactoryClass TDBXNorvexMSSQLMetaDataCommandFactory::ClassInfo() { return &kFactory; }

void TDBXNorvexMSSQLMetaDataCommandFactory::RegisterMetaDataCommandFactory(
    TDBXMetaDataCommandFactoryClass objectClass) {
  TClassRegistry::GetClassRegistry().RegisterClass(objectClass->Name, objectClass);
}

void TDBXNorvexMSSQLMetaDataCommandFactory::UnRegisterMetaDataCommandFactory(
    TDBXMetaDataCommandFactoryClass objectClass) {
  TClassRegistry::GetClassRegistry().UnregisterClass(objectClass->Name);
}

void TDBXNorvexMsSqlCustomMetaDataWriter::MakeSqlDropSecondaryIndex(std::string& buffer,
                                                                    const TDBXTableRow& index) const {
  const TDBXBaseMetaDataReader* reader = GetMetaDataReader();
  // With no reader the version is unknown, so the base's form is used. The versions compare as
  // text, which works because the major part has two digits: "08.00.0194" sorts below
  // "09.00.0000", and "10.00.0000" above it.
  if (!reader || !(reader->GetVersion() < "09.00.0000")) {
    TDBXBaseMetaDataWriter::MakeSqlDropSecondaryIndex(buffer, index);
    return;
  }
  // A row that is too short, or a null cell, gives an empty string instead of a bad access.
  auto text = [&](size_t i) { return i < index.size() && index[i] ? *index[i] : std::string(); };
  buffer += "DROP";
  buffer += " ";
  buffer += "INDEX";
  buffer += " ";
  buffer += MakeSqlIdentifier(text(2));
  buffer += ".";
  buffer += MakeSqlIdentifier(text(3));
  buffer += ";";
  buffer += "\n";
}

void TDBXNorvexMsSqlMetaDataWriter::Open() {
  // A reader that is already set is kept, so a second call does no harm.
  if (!GetMetaDataReader()) SetMetaDataReader(std::make_unique<TDBXNorvexMsSqlMetaDataReader>());
}

TDBXMetaDataWriterClass TDBXNorvexMsSqlMetaDataWriter::ClassInfo() { return &kWriter; }

}  // namespace jvo
