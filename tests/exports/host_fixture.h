// Helpers of the test host: property sets as the framework passes them,
// output buffers with guard units on both sides, and error messages read
// the way a host reads them.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver_host.h"

namespace jvo::test {

// TProps: a property set (names and values as arrays of text pointers).
class TProps {
 public:
  TProps() = default;
  TProps(std::initializer_list<std::pair<std::u16string, std::u16string>> pairs) {
    for (const auto& p : pairs) Add(p.first, p.second);
  }
  TProps& Add(const std::u16string& name, const std::u16string& value) {
    FNames.push_back(name);
    FValues.push_back(value);
    return *this;
  }
  int32_t Count() const { return static_cast<int32_t>(FNames.size()); }
  const char16_t* const* Names() {
    Refresh();
    return FNamePtrs.data();
  }
  const char16_t* const* Values() {
    Refresh();
    return FValuePtrs.data();
  }

 private:
  void Refresh() {
    FNamePtrs.clear();
    FValuePtrs.clear();
    for (const auto& n : FNames) FNamePtrs.push_back(n.c_str());
    for (const auto& v : FValues) FValuePtrs.push_back(v.c_str());
  }
  std::vector<std::u16string> FNames, FValues;
  std::vector<const char16_t*> FNamePtrs, FValuePtrs;
};

// TGuarded: a buffer of Units UTF-16 units between guard units; Intact()
// says that nothing was written outside it.
class TGuarded {
 public:
  static constexpr char16_t kGuard = 0xA5A5;
  static constexpr size_t kGuards = 8;
  explicit TGuarded(size_t units) : FUnits(units), FData(units + 2 * kGuards, kGuard) {}
  char16_t* Data() { return FData.data() + kGuards; }
  size_t Units() const { return FUnits; }
  bool Intact() const {
    for (size_t i = 0; i < kGuards; ++i)
      if (FData[i] != kGuard || FData[kGuards + FUnits + i] != kGuard) return false;
    return true;
  }
  // Text: the zero-terminated text at the start of the buffer (checked to
  // end inside it).
  std::u16string Text() const {
    const char16_t* p = FData.data() + kGuards;
    size_t n = 0;
    while (n < FUnits && p[n] != 0) ++n;
    EXPECT_LT(n, FUnits) << "no terminator inside the buffer";
    return std::u16string(p, n);
  }
  bool Untouched() const {
    for (size_t i = 0; i < FUnits; ++i)
      if (FData[kGuards + i] != kGuard) return false;
    return true;
  }

 private:
  size_t FUnits;
  std::vector<char16_t> FData;
};

// TBytesGuarded: Size bytes between guard bytes (the buffer starts 16-byte
// aligned, as the heap gives it: any value fits at its start).
class TBytesGuarded {
 public:
  static constexpr uint8_t kGuard = 0x5A;
  static constexpr size_t kGuards = 16;
  explicit TBytesGuarded(size_t size) : FSize(size), FData(size + 2 * kGuards, kGuard) {}
  uint8_t* Data() { return FData.data() + kGuards; }
  const uint8_t* Data() const { return FData.data() + kGuards; }
  size_t Size() const { return FSize; }
  template <class T>
  T* As() {
    return reinterpret_cast<T*>(Data());
  }
  bool Intact() const {
    for (size_t i = 0; i < kGuards; ++i)
      if (FData[i] != kGuard || FData[kGuards + FSize + i] != kGuard) return false;
    return true;
  }
  // Untouched: nothing at all was written, inside or outside.
  bool Untouched() const {
    for (uint8_t b : FData)
      if (b != kGuard) return false;
    return true;
  }

 private:
  size_t FSize;
  std::vector<uint8_t> FData;
};

// BcdDigitsText: a TBcd's digits as it holds them, its scale's fraction
// digits after the point (trailing zeros kept), leading zeros of the whole
// part dropped.
inline std::string BcdDigitsText(const TBcd& b) {
  std::string s = (b.SignSpecialPlaces & 0x80) ? "-" : "";
  const int scale = b.SignSpecialPlaces & 0x3F;
  std::string digits;
  for (int k = 0; k < b.Precision; ++k) {
    if (k == b.Precision - scale) digits += '.';
    digits += char('0' + ((k & 1) ? (b.Fraction[k >> 1] & 15) : (b.Fraction[k >> 1] >> 4)));
  }
  size_t first = 0;
  while (first + 1 < digits.size() && digits[first] == '0' && digits[first + 1] != '.') ++first;
  return s + digits.substr(first);
}

// ErrorMessage: the handle's message, read as a host does: the length
// first, then a buffer of length + 1 units.
inline std::string ErrorMessage(DBXHandle handle) {
  TDriverHost& h = Host();
  int64_t length = -1;
  EXPECT_EQ(h.DBXBase_GetErrorMessageLength(handle, 0, &length), 0);
  EXPECT_GE(length, 0);
  TGuarded buffer(static_cast<size_t>(length) + 1);
  EXPECT_EQ(h.DBXBase_GetErrorMessage(handle, 0, buffer.Data()), 0);
  EXPECT_TRUE(buffer.Intact());
  const std::u16string text = buffer.Text();
  EXPECT_EQ(int64_t(text.size()), length);
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

// Utf16: ASCII text as UTF-16.
inline std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Utf8Of: UTF-16 text as UTF-8 (a surrogate pair as one character).
inline std::string Utf8Of(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
      out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
              char(0x80 | (c & 0x3F))};
    }
  }
  return out;
}


// LoadAndConnect: Lib loaded from this tree, the driver through its
// loader and a connection to the test server on Port (as a host that
// loads and unloads the library itself does); "" or what failed.
inline std::string LoadAndConnect(dbxhost::TDbxLibrary& lib, int port, DBXDriver& driver, DBXConnection& connection) {
  std::string error;
  if (!lib.Load(JVO_DRIVER_LIBRARY, error)) return "load: " + error;
  TProps driverProps{{u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl"},
                     {u"GetDriverFunc", u"getSQLDriverSQLServer"},
                     {u"LibraryName", u"libdbexpjvo40.so"}};
  if (lib.DBXLoader_GetDriver(driverProps.Count(), driverProps.Names(), driverProps.Values(), nullptr, &driver) != 0)
    return "no driver";
  if (lib.DBXDriver_CreateConnection(driver, &connection) != 0) return "no connection";
  TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},
               {u"User_Name", u"sa"},        {u"Password", u"Loopback#1"},
               {u"Server Port", Utf16(std::to_string(port))}};
  if (lib.DBXConnection_Connect(connection, props.Count(), props.Names(), props.Values()) != 0) return "connect";
  return "";
}

// DriverLoaded: the library of this tree is loaded in this process (asked
// without loading it).
inline bool DriverLoaded() {
  void* loaded = dlopen(JVO_DRIVER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (loaded != nullptr) dlclose(loaded);
  return loaded != nullptr;
}

// LoadDriver: the SQL Server driver through the loader, as a framework host
// asks for it (with the given package loader name); null when it fails.
inline DBXDriver LoadDriver(const char16_t* loader = u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl") {
  TProps props{{u"DriverPackageLoader", loader},
               {u"GetDriverFunc", u"getSQLDriverSQLServer"},
               {u"LibraryName", u"libdbexpjvo40.so"}};
  DBXDriver driver = nullptr;
  EXPECT_EQ(Host().DBXLoader_GetDriver(props.Count(), props.Names(), props.Values(), nullptr, &driver), 0);
  return driver;
}

// TDriverSession: a driver from the loader (with the given package loader
// name) and one connection of it, both closed at the end; Connect logs in to
// the test server as "sa", database master, with extra properties after the
// usual ones.
struct TDriverSession {
  TDriverHost& H = Host();
  DBXDriver Driver = nullptr;
  DBXConnection Connection = nullptr;

  explicit TDriverSession(const char16_t* loader = u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl")
      : Driver(LoadDriver(loader)) {
    EXPECT_EQ(H.DBXDriver_CreateConnection(Driver, &Connection), 0);
  }
  ~TDriverSession() {
    if (Connection != nullptr) {
      EXPECT_EQ(H.DBXBase_Close(Connection), 0);
    }
    if (Driver != nullptr) {
      EXPECT_EQ(H.DBXBase_Close(Driver), 0);
    }
  }
  TDriverSession(const TDriverSession&) = delete;
  TDriverSession& operator=(const TDriverSession&) = delete;

  DBXStatus Connect(int port, TProps extra = {}) {
    TProps props{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"},
                 {u"User_Name", u"sa"},        {u"Password", u"Loopback#1"},
                 {u"Server Port", Utf16(std::to_string(port))}};
    for (int32_t i = 0; i < extra.Count(); ++i) props.Add(extra.Names()[i], extra.Values()[i]);
    return H.DBXConnection_Connect(Connection, props.Count(), props.Names(), props.Values());
  }
  DBXCommand NewCommand(const char16_t* type = u"Dbx.SQL") {
    DBXCommand c = nullptr;
    EXPECT_EQ(H.DBXConnection_CreateCommand(Connection, type, &c), 0);
    return c;
  }
  // Run: a statement without parameters; its status.
  DBXStatus Run(const char16_t* sql) {
    DBXCommand c = NewCommand();
    DBXReader r = nullptr;
    const DBXStatus status = H.DBXCommand_ExecuteImmediate(c, sql, &r);
    H.DBXBase_Close(c);
    return status;
  }
};

// RunOnNewCommand: "ok", or "fail: " and the message of a statement run on
// a new command (the rows of its first result read to the end; the
// reader and the command closed after it).
inline std::string RunOnNewCommand(TDriverSession& s, const std::u16string& sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
  std::string out = st == 0 ? "ok" : "fail: " + ErrorMessage(c);
  if (st == 0 && r != nullptr) {
    while ((st = s.H.DBXReader_Next(r)) == 0) {
    }
    if (st != DBX_END_OF_DATA) out = "fail: " + ErrorMessage(r);
  }
  if (r != nullptr) s.H.DBXBase_Close(r);
  s.H.DBXBase_Close(c);
  return out;
}

// RunBatchOnNewCommand: "ok", or "fail: " and the message of the first
// failure among the results of a batch run on a new command (each result's
// rows read to their end, as a careful host reads them; the walk bounded: a
// link that died may answer every step with a failure); the command closed
// after it.
inline std::string RunBatchOnNewCommand(TDriverSession& s, const std::u16string& sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
  std::string text = st == 0 ? "ok" : "fail: " + ErrorMessage(c);
  for (int step = 0; step < 50 && st != DBX_NO_MORE_RESULTS && st != DBX_INVALID_HANDLE; ++step) {
    if (r != nullptr) {
      // (an error of a result set's rows - SQL Server sends it after the
      // description - fails its Next)
      DBXStatus next = 0;
      while ((next = s.H.DBXReader_Next(r)) == 0) {
      }
      if (next != DBX_END_OF_DATA && text == "ok") text = "fail: " + ErrorMessage(r);
      r = nullptr;
    }
    st = s.H.DBXCommand_GetNextReader(c, &r);
    if (st != 0 && st != DBX_NO_MORE_RESULTS && text == "ok") text = "fail: " + ErrorMessage(c);
  }
  s.H.DBXBase_Close(c);
  return text;
}

// Scalar: the first column of the first row of Sql, run on a new command of
// S, as an integer's text; "fail: " and the message when a step fails
// ("fail: no row" for an empty result).
inline std::string Scalar(TDriverSession& s, const char16_t* sql) {
  DBXCommand c = s.NewCommand();
  DBXReader r = nullptr;
  std::string out;
  DBXStatus st = s.H.DBXCommand_ExecuteImmediate(c, sql, &r);
  if (st != 0) {
    out = "fail: " + ErrorMessage(c);
  } else if (r == nullptr) {
    out = "fail: no reader";
  } else if ((st = s.H.DBXReader_Next(r)) != 0) {
    out = st == DBX_END_OF_DATA ? "fail: no row" : "fail: " + ErrorMessage(r);
  } else {
    int32_t v = 0, isNull = 0;
    st = s.H.DBXRow_GetInt32(r, 0, &v, &isNull);
    out = st == 0 ? std::to_string(v) : "fail: " + ErrorMessage(r);
  }
  s.H.DBXBase_Close(c);
  return out;
}

// MakePaddedTable: on a new connection to port, the table Name (id int NOT
// NULL, pad char(Width)) with Rows rows, ids 0 to Rows - 1.
inline ::testing::AssertionResult MakePaddedTable(int port, const TProps& extra, const std::u16string& name,
                                                  int width, int rows) {
  TDriverSession s;
  if (s.Connect(port, extra) != 0) return ::testing::AssertionFailure() << ErrorMessage(s.Connection);
  const std::u16string create =
      u"CREATE TABLE " + name + u" (id int NOT NULL, pad char(" + Utf16(std::to_string(width)) + u"))";
  if (s.Run(create.c_str()) != 0) return ::testing::AssertionFailure() << "CREATE TABLE failed";
  std::u16string insert = u"INSERT INTO " + name + u" VALUES (0, 'x')";
  for (int i = 1; i < rows; ++i) insert += u", (" + Utf16(std::to_string(i)) + u", 'x')";
  if (s.Run(insert.c_str()) != 0) return ::testing::AssertionFailure() << "INSERT failed";
  return ::testing::AssertionSuccess();
}
}  // namespace jvo::test
