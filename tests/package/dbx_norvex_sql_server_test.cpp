// Driver registration, the default connection properties of the three
// drivers, the typed property view and the dynalink loading path.
#include "dbx_norvex_sql_server.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "dbx_norvex_sql_server_metadata_reader.h"
#include "dbx_norvex_sql_server_metadata_writer.h"

namespace jvo {
namespace {

using TPairs = std::vector<std::pair<std::string, std::string>>;

// The defaults in their order; the variant columns are patched per driver.
TPairs Defaults(const std::string& func, const std::string& vendor, const std::string& vendorOsx) {
  // The list is compared as a whole, so the order of the pairs matters as much as their values. It
  // holds 25 entries, the size the AutoUnloadDriver test relies on. ProductName stays the same for
  // all three drivers; only the entry function and the two vendor libraries vary.
  return {{"SchemaOverride", "%.dbo"},
          {"DriverUnit", "DBXNorvexSQLServer"},
          {"DriverPackageLoader", "TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl"},
          {"MetaDataPackageLoader", "TDBXNorvexMSSQLMetaDataCommandFactory,DbxNorvexSQLServerDriver250.bpl"},
          {"ProductName", "NorvexSQLServer"},
          {"GetDriverFunc", func},
          {"LibraryName", "libdbexpjvo40.so"},
          {"VendorLib", vendor},
          {"LibraryNameOsx", "libdbexpjvo40.dylib"},
          {"VendorLibOsx", vendorOsx},
          {"HostName", ""},
          {"Database", ""},
          {"User_Name", ""},
          {"Password", ""},
          {"ErrorResourceFile", ""},
          {"LocaleCode", "0000"},
          {"IsolationLevel", "ReadCommitted"},
          {"MaxBlobSize", "-1"},
          {"LongStrings", "True"},
          {"EnableBCD", "True"},
          {"FetchAll", "True"},
          {"ParamPrefix", "False"},
          {"UseUnicode", "True"},
          {"IPVersion", "IPv4"},
          {"UseQuoteChar", "True"}};
}

struct TDriverCase {
  const char* Name;
  const char* Class;
  const char* Func;
  const char* Vendor;
  const char* VendorOsx;
};
// The text "not used" is a real property value, expected back from the driver like any library
// name.
const TDriverCase kDrivers[] = {
    {"NorvexSQLServer", "TDBXNorvexSQLServerDriver", "getSQLDriverSQLServer", "sqloledb.dll", "sqloledb.dylib"},
    {"NorvexSQLServerDirect", "TDBXNorvexSQLServerDirectDriver", "getSQLDriverSQLServerDirect", "not used",
     "not used"},
    {"NorvexSQLServerCompact", "TDBXNorvexSQLServerCompactDriver", "getSQLDriverSQLServerCompact",
     "sqlceoledb30.dll", "sqlceoledb30.dylib"},
};

// The registries are shared by the whole process, so each test starts from a fresh registration
// and removes it afterwards.
class PackageTest : public ::testing::Test {
 protected:
  // Shutdown comes first because a repeated start-up does nothing while the package is still
  // registered. The list of registered driver names is cleared separately, before start-up fills
  // it again.
  void SetUp() override {
    DbxNorvexSQLServerPackageShutdown();
    ClearRegisteredDrivers();
    DbxNorvexSQLServerPackageStartup();
  }
  void TearDown() override { DbxNorvexSQLServerPackageShutdown(); }
};

TEST_F(PackageTest, StartupRegistersTheThreeNamesWithTheirDefaults) {
  // Asked twice, the start-up registers once.
  DbxNorvexSQLServerPackageStartup();
  // Both name lists must show registration order without duplicates, even after the second
  // start-up.
  const std::vector<std::string> names{"NorvexSQLServer", "NorvexSQLServerDirect", "NorvexSQLServerCompact"};
  EXPECT_EQ(TDBXDriverRegistry::GetDriverNames(), names);
  EXPECT_EQ(GetRegisteredDrivers(), names);
  // The properties hand back this very pointer, so the context is declared outside the loop and
  // outlives each driver.
  TDBXContext context;
  for (const auto& c : kDrivers) {
    SCOPED_TRACE(c.Name);
    // A fatal check, because the next line dereferences the result.
    ASSERT_NE(TDBXDriverRegistry::FindDriverClass(c.Name), nullptr);
    EXPECT_STREQ(TDBXDriverRegistry::FindDriverClass(c.Name)->Name, c.Class);
    auto driver = TDBXDriverRegistry::CreateDriver(c.Name, TDBXDriverDef{&context, nullptr});
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->GetDriverProperties().GetProperties(), Defaults(c.Func, c.Vendor, c.VendorOsx));
    EXPECT_EQ(driver->GetDriverProperties().Context(), &context);
    // The definition carries no properties here, so the optional entry is absent and the lookup
    // gives -1.
    EXPECT_EQ(driver->GetDriverProperties().IndexOfName("AutoUnloadDriver"), -1);
    EXPECT_STREQ(driver->LoaderClass()->Name, "TDBXDynalinkDriverLoader");
  }
  // The metadata side is registered with them.
  EXPECT_NE(TClassRegistry::GetClassRegistry().FindClass("TDBXNorvexMSSQLMetaDataCommandFactory"), nullptr);
  // The factory instance is a temporary that is gone after this statement; the reader it made is
  // owned separately and can still be examined.
  auto reader = TClassRegistry::GetClassRegistry()
                    .CreateInstance("TDBXNorvexMSSQLMetaDataCommandFactory")
                    ->CreateMetaDataReader();
  EXPECT_NE(dynamic_cast<TDBXNorvexMsSqlMetaDataReader*>(reader.get()), nullptr);
  // The writer is looked up by NorvexSQLServer, the ProductName value that all three drivers
  // share.
  EXPECT_NE(dynamic_cast<TDBXNorvexMsSqlMetaDataWriter*>(TDBXMetaDataWriterFactory::CreateWriter("NorvexSQLServer").get()),
            nullptr);
}

// The second call must find nothing left to do, and TearDown adds a third. Afterwards a Find call
// answers null for the missing name, whereas CreateWriter throws.
TEST_F(PackageTest, ShutdownUnregistersEverythingOnce) {
  DbxNorvexSQLServerPackageShutdown();
  DbxNorvexSQLServerPackageShutdown();
  EXPECT_TRUE(TDBXDriverRegistry::GetDriverNames().empty());
  EXPECT_EQ(TDBXMetaDataWriterFactory::FindWriter("NorvexSQLServer"), nullptr);
  EXPECT_EQ(TClassRegistry::GetClassRegistry().FindClass("TDBXNorvexMSSQLMetaDataCommandFactory"), nullptr);
  EXPECT_THROW(TDBXMetaDataWriterFactory::CreateWriter("NorvexSQLServer"), EDBXError);
}

TEST_F(PackageTest, AutoUnloadDriverIsCopiedOnlyWhenTheDefinitionHoldsIt) {
  TDBXProperties given;
  // The key is given in lower case, yet the driver stores it as AutoUnloadDriver, so the name
  // comes from the driver and only the value from the definition.
  given.SetValue("autounloaddriver", "False");  // name lookup ignores case
  for (const auto& c : kDrivers) {
    auto driver = TDBXDriverRegistry::CreateDriver(c.Name, TDBXDriverDef{nullptr, &given});
    const auto& props = driver->GetDriverProperties().GetProperties();
    // The 25 defaults plus the copied entry, which is appended at the end.
    ASSERT_EQ(props.size(), 26u);
    EXPECT_EQ(props.back(), (std::pair<std::string, std::string>("AutoUnloadDriver", "False")));
  }
  // Other properties in the definition are not merged: HostName keeps its empty default and the
  // count stays at 25.
  TDBXProperties other;
  other.SetValue("HostName", "elsewhere");
  auto driver = TDBXDriverRegistry::CreateDriver("NorvexSQLServer", TDBXDriverDef{nullptr, &other});
  EXPECT_EQ(driver->GetDriverProperties().GetProperties().size(), 25u);
  EXPECT_EQ(driver->GetDriverProperties().GetValue("HostName"), "");
}

// All seven properties receive the same text in each round, so one row shows how it reads as a
// number, as a flag defaulting to true and as a flag defaulting to false.
TEST(PackageProperties, TypedAccessorsReadWithTheirDefaultsAndWriteText) {
  struct TCase {
    const char* Text;
    int32_t Blob;
    bool TrueDefault;   // LongStrings, EnableBCD, FetchAll, UseUnicode, UseQuoteChar
    bool ParamPrefix;   // default False
  };
  // Text that cannot be read gives the default: "12abc" yields -1, true and false. For flags any
  // nonzero number is true and case is ignored. 2147483648 is one above the 32-bit maximum, so the
  // blob size falls back to -1 while the flags still read true. "0.0" counts as zero for a flag
  // but is no integer, so the blob size is again -1.
  const TCase cases[] = {
      {"", -1, true, false},          {"abc", -1, true, false},       {"True", -1, true, true},
      {"FALSE", -1, false, false},    {"0", 0, false, false},         {"1", 1, true, true},
      {"-1", -1, true, true},         {"4096", 4096, true, true},     {"2147483648", -1, true, true},
      {"12abc", -1, true, false},     {"0.0", -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TDBXNorvexSQLServerProperties p(nullptr);
    for (const char* n : {"MaxBlobSize", "LongStrings", "EnableBCD", "FetchAll", "ParamPrefix", "UseUnicode",
                          "UseQuoteChar"})
      p.SetValue(n, c.Text);
    EXPECT_EQ(p.BlobSize(), c.Blob);
    EXPECT_EQ(p.LongStrings(), c.TrueDefault);
    EXPECT_EQ(p.EnableBCD(), c.TrueDefault);
    EXPECT_EQ(p.FetchAll(), c.TrueDefault);
    EXPECT_EQ(p.UseUnicode(), c.TrueDefault);
    EXPECT_EQ(p.UseQuoteChar(), c.TrueDefault);
    EXPECT_EQ(p.ParamPrefix(), c.ParamPrefix);
  }
  // The setters store plain text under the property names, some of which differ from the method
  // names: SetBlobSize writes MaxBlobSize and SetUserName writes User_Name. Flags become "True" or
  // "False", and a negative size is kept as given.
  TDBXNorvexSQLServerProperties p(nullptr);
  p.SetBlobSize(-7);
  p.SetParamPrefix(true);
  p.SetUseUnicode(false);
  p.SetDataBase("srv/db");
  p.SetUserName("sa");
  EXPECT_EQ(p.GetValue("MaxBlobSize"), "-7");
  EXPECT_EQ(p.GetValue("ParamPrefix"), "True");
  EXPECT_EQ(p.GetValue("UseUnicode"), "False");
  EXPECT_EQ(p.GetValue("Database"), "srv/db");
  EXPECT_EQ(p.GetValue("User_Name"), "sa");
}

// ---- Loading through the properties ----------------------------------------------

std::string Describe(const TDBXDynalinkDriverLoader& loader) {
  using TDescribe = int32_t (*)(void*, char*, int32_t);
  // The function is found by name in the loaded library, so the compiler cannot check this
  // signature; it must match the library's export exactly. The loader has to stay alive during the
  // call.
  auto describe = reinterpret_cast<TDescribe>(loader.Symbol("FakeDriver_Describe"));
  char buf[512];
  // A missing export or a negative result gives "?", which matches no expected description, so the
  // calling test fails with a readable difference.
  if (!describe || describe(loader.DriverHandle(), buf, sizeof buf) < 0) return "?";
  return buf;
}

TEST_F(PackageTest, LoaderGetsADriverForEachEntryFunctionThroughTheLibraryExports) {
  for (const auto& c : kDrivers) {
    SCOPED_TRACE(c.Name);
    auto driver = TDBXDriverRegistry::CreateDriver(c.Name, TDBXDriverDef{});
    // The library name is replaced before Load, which reads the properties at that moment. The
    // other defaults stay, so the description shows what was passed on to the library.
    driver->GetDriverProperties().SetValue("LibraryName", JVO_FAKE_DRIVER);
    auto loader = driver->Load();
    ASSERT_NE(loader->DriverHandle(), nullptr);
    // The fields are separated by bars and begin with the entry function, the vendor library and
    // the library name. For the first driver the text starts with
    // getSQLDriverSQLServer|sqloledb.dll|.
    EXPECT_EQ(Describe(*loader), std::string(c.Func) + "|" + c.Vendor + "|" + JVO_FAKE_DRIVER +
                                     "|TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl|1");
  }
}

// One driver object is used for all three failures, with only its properties changed between
// calls. A path that does not exist and an empty name fail at the library itself; the last case
// has a library that opens but rejects the entry name.
TEST_F(PackageTest, LoaderFailuresAreErrors) {
  auto driver = TDBXDriverRegistry::CreateDriver("NorvexSQLServer", TDBXDriverDef{});
  driver->GetDriverProperties().SetValue("LibraryName", "/nonexistent/libdbexpjvo40.so");
  EXPECT_THROW(driver->Load(), EDBXError);
  driver->GetDriverProperties().SetValue("LibraryName", "");
  EXPECT_THROW(driver->Load(), EDBXError);
  // An entry name the library does not know: status 5, no driver.
  driver->GetDriverProperties().SetValue("LibraryName", JVO_FAKE_DRIVER);
  driver->GetDriverProperties().SetValue("GetDriverFunc", "getSQLDriverOther");
  EXPECT_THROW(driver->Load(), EDBXError);
}

// The driver states the server's version as it came in the login answer
// ("16.0.1000"); the readers compare "NN.NN.NNNN" texts, so an 8.0 server
// must not read as newer than "09.00.0000".
TEST(PackageProviderContext, ProductVersionIsWidenedToTheFormTheReadersCompare) {
  // Only three numeric parts that fit the two, two and four digit widths are padded, so 8.0.2039
  // becomes 08.00.2039. Everything else passes through unchanged: empty text, too few or too many
  // parts, an empty or non-numeric part, or a part that is too long, such as 123 or 12345.
  const std::pair<const char*, const char*> cases[] = {
      {"16.0.1000", "16.00.1000"}, {"8.0.2039", "08.00.2039"}, {"9.0.1399", "09.00.1399"},
      {"10.50.1600", "10.50.1600"}, {"09.00.1399", "09.00.1399"}, {"", ""},
      {"8.0", "8.0"},               {"8.0.1.2", "8.0.1.2"},     {"x.0.1", "x.0.1"},
      {"8..1", "8..1"},             {"123.0.1", "123.0.1"},     {"8.0.12345", "8.0.12345"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TDBXDynalinkProviderContext::NormalizeVersion(in), out) << in;
  // The comparison goes character by character. Unpadded, "8" would sort after the leading "0" of
  // "09.00.0000" and the old server would look newer; with padding, the second characters 8 and 9
  // decide correctly.
  EXPECT_LT(TDBXDynalinkProviderContext::NormalizeVersion("8.0.2039"), "09.00.0000");
}

}  // namespace
}  // namespace jvo
