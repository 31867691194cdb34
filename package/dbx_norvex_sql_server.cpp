/*
 * Supplies the SQL Server drivers of the package with their default properties and enters them,
 * with the metadata classes, in the framework's registries. The base driver builds a full property
 * set, and the two variants then overwrite three of its values, so all three name the same driver
 * library and differ in the function asked of it. Start-up registers the metadata command factory,
 * the metadata writer and the drivers; shut-down takes registrations back in the opposite order.
 * Both hold one lock and test one flag, so repeated calls do nothing. The typed readers turn
 * property texts into numbers and booleans, with a fallback for texts they can't parse.
 */
#include "dbx_norvex_sql_server.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "dbx_norvex_sql_server_metadata_writer.h"

namespace jvo {

// The words are compared before blanks are trimmed, so " true " falls through to the number parse
// and gives no value, while " 1 " gives true.
std::optional<bool> TryTextToBool(const std::string& text) {
  if (SameTextAscii(text, "true")) return true;
  if (SameTextAscii(text, "false")) return false;
  const std::string t = TrimBlanks(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The whole text must be a number: "0.0" gives false and "2" true, but "1x" stops the parse
  // early and gives no value.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d != 0;
}

// Gives -1 for an absent, empty, malformed or overflowing value, the same result as the default
// "-1". "4096" gives 4096; "64k" leaves the k unread and " 64" fails at the blank, so both give
// -1.
int32_t TDBXNorvexSQLServerProperties::BlobSize() const {
  const std::string t = GetValue("MaxBlobSize");
  int32_t v = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over here.
  if (b != e && *b == '+') ++b;
  const auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec != std::errc() || p != e) return -1;
  return v;
}

// An absent property reads as empty text, which has no boolean value, so it gives the fallback
// just as an unreadable one does.
bool TDBXNorvexSQLServerProperties::ReadBool(const std::string& name, bool fallback) const {
  return TryTextToBool(GetValue(name)).value_or(fallback);
}

namespace {

// Builds a new set for each driver, which then owns it, so changing one driver's values leaves the
// others alone.
std::unique_ptr<TDBXProperties> DefaultProperties(const TDBXDriverDef& def) {
  auto p = std::make_unique<TDBXNorvexSQLServerProperties>(def.FDBXContext);
  p->SetValue("SchemaOverride", "%.dbo");
  p->SetValue("DriverUnit", "DBXNorvexSQLServer");
  p->SetValue("DriverPackageLoader", std::string("TDBXDynalinkDriverLoader,DBXCommonDriver") + kPackageSuffix + ".bpl");
  p->SetValue("MetaDataPackageLoader",
              std::string("TDBXNorvexMSSQLMetaDataCommandFactory,DbxNorvexSQLServerDriver") + kPackageSuffix + ".bpl");
  p->SetValue("ProductName", "NorvexSQLServer");
  p->SetValue("GetDriverFunc", "getSQLDriverSQLServer");
  // The driver library this project builds (the Windows build names
  // dbexpjvo40.dll here).
  p->SetValue("LibraryName", "libdbexpjvo40.so");
  p->SetValue("VendorLib", "sqloledb.dll");
  p->SetValue("LibraryNameOsx", "libdbexpjvo40.dylib");
  p->SetValue("VendorLibOsx", "sqloledb.dylib");
  p->SetValue("HostName", "");
  p->SetValue("Database", "");
  p->SetValue("User_Name", "");
  p->SetValue("Password", "");
  p->SetValue("ErrorResourceFile", "");
  p->SetValue("LocaleCode", "0000");
  p->SetValue("IsolationLevel", "ReadCommitted");
  p->SetValue("MaxBlobSize", "-1");
  p->SetValue("LongStrings", "True");
  p->SetValue("EnableBCD", "True");
  p->SetValue("FetchAll", "True");
  p->SetValue("ParamPrefix", "False");
  p->SetValue("UseUnicode", "True");
  p->SetValue("IPVersion", "IPv4");
  p->SetValue("UseQuoteChar", "True");
  // The definition may come without properties. Only AutoUnloadDriver is taken from it, and only
  // when present; its other values don't replace the defaults above.
  if (def.FDriverProperties) {
    const int i = def.FDriverProperties->IndexOfName("AutoUnloadDriver");
    if (i >= 0) p->SetValue("AutoUnloadDriver", def.FDriverProperties->GetProperties()[i].second);
  }
  return p;
}

// Gives each driver class a plain function of the type that the Create field holds.
template <class D>
std::unique_ptr<TDBXDynalinkDriverNative> Make(const TDBXDriverDef& def) {
  return std::make_unique<D>(def);
}

// The registry works with pointers to these records, so they need static lifetime.
const TDBXDriverClassInfo kDriver{"TDBXNorvexSQLServerDriver", &Make<TDBXNorvexSQLServerDriver>};
const TDBXDriverClassInfo kDirectDriver{"TDBXNorvexSQLServerDirectDriver", &Make<TDBXNorvexSQLServerDirectDriver>};
const TDBXDriverClassInfo kCompactDriver{"TDBXNorvexSQLServerCompactDriver",
                                         &Make<TDBXNorvexSQLServerCompactDriver>};

}  // namespace

TDBXNorvexSQLServerDriver::TDBXNorvexSQLServerDriver(const TDBXDriverDef& def)
    : TDBXDynalinkDriverNative(def, GetDriverLoaderClass(), DefaultProperties(def)) {}

// Must run after the base constructor has filled the set, since it replaces values already there;
// LibraryName and ProductName stay as they were.
void TDBXNorvexSQLServerDriver::SetVariant(const char* getDriverFunc, const char* vendorLib,
                                           const char* vendorLibOsx) {
  GetDriverProperties().SetValue("GetDriverFunc", getDriverFunc);
  GetDriverProperties().SetValue("VendorLib", vendorLib);
  GetDriverProperties().SetValue("VendorLibOsx", vendorLibOsx);
}

TDBXDriverClass TDBXNorvexSQLServerDriver::ClassInfo() { return &kDriver; }

TDBXNorvexSQLServerDirectDriver::TDBXNorvexSQLServerDirectDriver(const TDBXDriverDef& def)
    : TDBXNorvexSQLServerDriver(def) {
  SetVariant("getSQLDriverSQLServerDirect", "not used", "not used");
}

TDBXDriverClass TDBXNorvexSQLServerDirectDriver::ClassInfo() { return &kDirectDriver; }

TDBXNorvexSQLServerCompactDriver::TDBXNorvexSQLServerCompactDriver(const TDBXDriverDef& def)
    : TDBXNorvexSQLServerDriver(def) {
  SetVariant("getSQLDriverSQLServerCompact", "sqlceoledb30.dll", "sqlceoledb30.dylib");
}

TDBXDriverClass TDBXNorvexSQLServerCompactDriver::ClassInfo() { return &kCompactDriver; }

// ---- Package start-up and shut-down ------------------------------------------------------

namespace {
std::mutex gPackageLock;
bool gPackageStarted = false;
// The order must match the classes array in the start-up function, which pairs names and classes
// by index.
const char* const kDriverNames[] = {"NorvexSQLServer", "NorvexSQLServerDirect", "NorvexSQLServerCompact"};
}  // namespace

void DbxNorvexSQLServerPackageStartup() {
  std::lock_guard<std::mutex> g(gPackageLock);
  if (gPackageStarted) return;
  gPackageStarted = true;
  // DbxNorvexSQLServerReadOnlyMetaData, DbxNorvexSQLServerMetaData, then the
  // driver unit.
  TDBXNorvexMSSQLMetaDataCommandFactory::RegisterMetaDataCommandFactory(
      TDBXNorvexMSSQLMetaDataCommandFactory::ClassInfo());
  // This name equals the ProductName default, which the variants keep.
  TDBXMetaDataWriterFactory::RegisterWriter("NorvexSQLServer", TDBXNorvexMsSqlMetaDataWriter::ClassInfo());
  const TDBXDriverClass classes[] = {TDBXNorvexSQLServerDriver::ClassInfo(),
                                     TDBXNorvexSQLServerDirectDriver::ClassInfo(),
                                     TDBXNorvexSQLServerCompactDriver::ClassInfo()};
  for (int i = 0; i < 3; ++i) TDBXDriverRegistry::RegisterDriverClass(kDriverNames[i], classes[i]);
  for (const char* name : kDriverNames) RegisterDriver(name);
}

void DbxNorvexSQLServerPackageShutdown() {
  std::lock_guard<std::mutex> g(gPackageLock);
  if (!gPackageStarted) return;
  // Clearing the flag lets a later start-up register everything again.
  gPackageStarted = false;
  for (const char* name : kDriverNames) TDBXDriverRegistry::UnloadDriver(name);
  TDBXMetaDataWriterFactory::UnRegisterWriter("NorvexSQLServer", TDBXNorvexMsSqlMetaDataWriter::ClassInfo());
  TDBXNorvexMSSQLMetaDataCommandFactory::UnRegisterMetaDataCommandFactory(
      TDBXNorvexMSSQLMetaDataCommandFactory::ClassInfo());
}

}  // namespace jvo
