// The three driver classes the package registers, their default connection
// properties and the typed view of those properties; the package's start-up
// and shut-down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dbx_framework.h"

namespace jvo {

// The framework version this package is built for; it ends the package file
// names in the loader properties.
inline constexpr const char* kPackageSuffix = "250";

class TDBXNorvexSQLServerProperties : public TDBXProperties {
 public:
  explicit TDBXNorvexSQLServerProperties(TDBXContext* context) : TDBXProperties(context) {}
  std::string SchemaOverride() const { return GetValue("SchemaOverride"); }
  void SetSchemaOverride(const std::string& v) { SetValue("SchemaOverride", v); }
  std::string HostName() const { return GetValue("HostName"); }
  void SetHostName(const std::string& v) { SetValue("HostName", v); }
  std::string DataBase() const { return GetValue("Database"); }
  void SetDataBase(const std::string& v) { SetValue("Database", v); }
  std::string UserName() const { return GetValue("User_Name"); }
  void SetUserName(const std::string& v) { SetValue("User_Name", v); }
  std::string Password() const { return GetValue("Password"); }
  void SetPassword(const std::string& v) { SetValue("Password", v); }
  std::string IPVersion() const { return GetValue("IPVersion"); }
  void SetIPVersion(const std::string& v) { SetValue("IPVersion", v); }
  // BlobSize: "MaxBlobSize" as a decimal integer; -1 when it is not one.
  int32_t BlobSize() const;
  void SetBlobSize(int32_t v) { SetValue("MaxBlobSize", std::to_string(v)); }
  bool LongStrings() const { return ReadBool("LongStrings", true); }
  void SetLongStrings(bool v) { WriteBool("LongStrings", v); }
  bool EnableBCD() const { return ReadBool("EnableBCD", true); }
  void SetEnableBCD(bool v) { WriteBool("EnableBCD", v); }
  bool FetchAll() const { return ReadBool("FetchAll", true); }
  void SetFetchAll(bool v) { WriteBool("FetchAll", v); }
  bool ParamPrefix() const { return ReadBool("ParamPrefix", false); }
  void SetParamPrefix(bool v) { WriteBool("ParamPrefix", v); }
  bool UseUnicode() const { return ReadBool("UseUnicode", true); }
  void SetUseUnicode(bool v) { WriteBool("UseUnicode", v); }
  bool UseQuoteChar() const { return ReadBool("UseQuoteChar", true); }
  void SetUseQuoteChar(bool v) { WriteBool("UseQuoteChar", v); }

 private:
  bool ReadBool(const std::string& name, bool fallback) const;
  void WriteBool(const std::string& name, bool v) { SetValue(name, v ? "True" : "False"); }
};

// TryTextToBool: "True"/"False" in any letter case, or a number (zero is
// False); nullopt for anything else.
std::optional<bool> TryTextToBool(const std::string& text);

class TDBXNorvexSQLServerDriver : public TDBXDynalinkDriverNative {
 public:
  explicit TDBXNorvexSQLServerDriver(const TDBXDriverDef& def);
  static TDBXDriverLoaderClass GetDriverLoaderClass() { return DynalinkDriverLoaderClass(); }
  static TDBXDriverClass ClassInfo();

 protected:
  // SetVariant: the entry function and vendor libraries of a variant.
  void SetVariant(const char* getDriverFunc, const char* vendorLib, const char* vendorLibOsx);
};

class TDBXNorvexSQLServerDirectDriver : public TDBXNorvexSQLServerDriver {
 public:
  explicit TDBXNorvexSQLServerDirectDriver(const TDBXDriverDef& def);
  static TDBXDriverClass ClassInfo();
};

class TDBXNorvexSQLServerCompactDriver : public TDBXNorvexSQLServerDriver {
 public:
  explicit TDBXNorvexSQLServerCompactDriver(const TDBXDriverDef& def);
  static TDBXDriverClass ClassInfo();
};

// The package's unit start-up and shut-down, each run once however often it
// is asked: the metadata command factory, the metadata writer and the three
// drivers are registered in this order and released in the reverse order.
void DbxNorvexSQLServerPackageStartup();
void DbxNorvexSQLServerPackageShutdown();

}  // namespace jvo
