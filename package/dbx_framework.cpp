/*
 * Connects metadata code to a database driver library loaded at run time, and builds the SQL text
 * that goes to it. A loader opens the library named in the properties and asks it for a driver; a
 * connection takes its entry points from that loader, so the loader must outlive it. Rows come
 * back as optional texts that table classes step through. Registries, guarded by locks, map names
 * to driver, command factory and writer classes. A reader sends its queries through a context,
 * while a writer uses the reader's quoting and data types to generate DDL.
 */
#include "dbx_framework.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "dbexpjvo40.h"

namespace jvo {

// ---- Helpers ----------------------------------------------------------------

std::string AsciiLower(std::string s) {
  // Only A to Z are changed, by arithmetic and not by the C locale, so every byte from 0x80 up
  // stays as it is and UTF-8 text remains intact. "ÄB" becomes "Äb".
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Two indexes close in on the text from both ends. For a text of blanks alone, b runs up to e and
// the result is empty. The casts to unsigned char matter: with a signed char, a UTF-8 byte from
// 0x80 up would be negative, compare below the space and be trimmed away.
std::string TrimBlanks(const std::string& s) {
  // Blanks: space and the control characters, as the runtime's Trim.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// This is the name comparison of the properties, the registries, the parameter markers and the
// data types. Letters outside ASCII have to match byte for byte, so "É" and "é" are different
// names.
bool SameTextAscii(const std::string& a, const std::string& b) { return AsciiLower(a) == AsciiLower(b); }

// Writes a value as a national character literal. O'Brien becomes N'O''Brien'. A value of A, NUL,
// B becomes (N'A' + NCHAR(0) + N'B').
std::string QuoteSqlLiteral(const std::string& value) {
  // The value is checked whole first: only in well-formed UTF-8 is every
  // byte ' the character ' (an overlong C0 A7 would pass as one undoubled).
  CheckUtf8(value, "value");
  // A NUL would end the text where the C interface reads it: it goes as
  // NCHAR(0) between the literal's pieces.
  std::string r = "N'";
  for (char c : value) {
    if (c == '\0') {
      r += "' + NCHAR(0) + N'";
      continue;
    }
    r += c;
    if (c == '\'') r += '\'';
  }
  r += "'";
  // The parentheses keep the concatenation together as one operand, wherever the literal lands in
  // a larger expression. A value without a NUL is a single literal and needs none.
  return value.find('\0') == std::string::npos ? r : "(" + r + ")";
}

// Only the closing bracket is doubled, since it alone can end the name: a]b becomes [a]]b]. An
// opening bracket inside the name is plain text.
std::string QuoteSqlIdentifier(const std::string& name) {
  CheckUtf8(name, "name");
  std::string r = "[";
  for (char c : name) {
    r += c;
    if (c == ']') r += ']';
  }
  return r + "]";
}

namespace {

// Utf8Error: where and why Text is not well-formed UTF-8 ("" when it is):
// an overlong form (C0 A7 for '), an encoded surrogate (ED A0 80), a value
// past U+10FFFF, a byte that starts no character, or a sequence cut short.
std::string Utf8Error(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Each pass handles one character: its first byte fixes how many bytes must follow (need) and
  // the range allowed for the second byte (lo to hi). The index moves on by the whole character,
  // so b is always a byte where a character should start.
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    const char* why = nullptr;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // Four first bytes narrow the range of the second. After E0, anything below A0 would encode
      // a value that fits in two bytes; after ED, anything above 9F would be a surrogate. After
      // F0, anything below 90 would fit in three bytes; after F4, anything above 8F would pass
      // U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else if (b == 0xC0 || b == 0xC1) {
      why = "an overlong form";
    } else if (b >= 0xF5) {
      why = "a value past U+10FFFF";
    } else {
      why = "a continuation byte where a character starts";
    }
    for (size_t k = 1; !why && k <= need; ++k) {
      if (i + k >= n) {
        why = "a sequence cut short";
      } else if (s[i + k] < lo || s[i + k] > hi) {
        // A second byte that is a continuation byte but outside the narrowed range means a
        // forbidden value, and the first byte tells which kind. ED A0 80 gives "an encoded
        // surrogate at byte 0 (ED)". Any other mismatch means the sequence stopped early, as with
        // E2 41.
        if (k == 1 && s[i + k] >= 0x80 && s[i + k] <= 0xBF)
          why = b == 0xED ? "an encoded surrogate" : b == 0xF4 ? "a value past U+10FFFF" : "an overlong form";
        else
          why = "a sequence cut short";
      }
      // The narrowed range applies to the second byte alone; the later ones may be anything from
      // 80 to BF.
      lo = 0x80;
      hi = 0xBF;
    }
    if (why) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", b);
      return std::string(why) + " at byte " + std::to_string(i) + " (" + hex + ")";
    }
    i += need + 1;
  }
  return std::string();
}

// Utf8ToUtf16: the text decoded; text that is not well-formed UTF-8 is
// refused (EDBXError naming What), never decoded loosely.
std::u16string Utf8ToUtf16(const std::string& s, const char* what = "text") {
  // The decoding below reads s[i + k] without a bounds check and trusts the first byte for the
  // length. It may do so only because this check has already thrown for any cut or malformed
  // sequence.
  CheckUtf8(s, what);
  std::u16string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The mask 0x7F >> n strips the length bits of the first byte: 0x1F for two bytes, 0x0F for
    // three, 0x07 for four. For E2 82 AC, n is 3, E2 leaves 2, and two shifts by six bits give
    // 0x20AC.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Values past the 16-bit range are split into a surrogate pair of ten bits each. U+1F600
      // minus 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower bits 0x200 give DE00.
      cp -= 0x10000;
      r += static_cast<char16_t>(0xD800 + (cp >> 10));
      r += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      r += static_cast<char16_t>(cp);
    }
  }
  return r;
}

}  // namespace

// Turns the description from Utf8Error into an exception. Quoting and conversion to UTF-16 both
// call it first, so malformed text stops before any SQL or driver argument is built from it. The
// parameter what goes into the message as the thing refused.
void CheckUtf8(const std::string& text, const char* what) {
  const std::string why = Utf8Error(text);
  if (!why.empty()) throw EDBXError(std::string("The ") + what + " is not well-formed UTF-8: " + why);
}

// ---- Properties -------------------------------------------------------------

int TDBXProperties::IndexOfName(const std::string& name) const {
  // A linear search that ignores ASCII case and returns the first match, or -1. SetValue relies on
  // it to keep one entry per name.
  for (size_t i = 0; i < FList.size(); ++i)
    if (SameTextAscii(FList[i].first, name)) return static_cast<int>(i);
  return -1;
}

// An existing entry keeps its position and the spelling it was first given; only its value
// changes. Setting "username" after "UserName" therefore leaves a single entry, named "UserName".
void TDBXProperties::SetValue(const std::string& name, const std::string& value) {
  const int i = IndexOfName(name);
  if (i >= 0)
    FList[i].second = value;
  else
    FList.emplace_back(name, value);
}

// A missing name and a name with an empty value both give an empty string. A caller that must tell
// them apart uses IndexOfName, as Open does for TransIsolation.
std::string TDBXProperties::GetValue(const std::string& name) const {
  const int i = IndexOfName(name);
  return i >= 0 ? FList[i].second : std::string();
}

// ---- Loader -------------------------------------------------------------------

namespace {
using TGetDriver = int32_t (*)(int32_t count, const char16_t** names, const char16_t** values, void* errorText,
                               void** driver);
using TBaseClose = int32_t (*)(void* handle);
}  // namespace

// Reads the library name, loads the library and asks it for a driver. An exception in a
// constructor means the destructor never runs, so each failure after the load has to close the
// library itself before it throws.
TDBXDynalinkDriverLoader::TDBXDynalinkDriverLoader(const TDBXProperties& properties) {
  const std::string library = properties.GetValue("LibraryName");
  if (library.empty()) throw EDBXError("The driver properties name no library (LibraryName)");
  // The properties are decoded before anything is loaded: one that is not
  // well-formed UTF-8 refuses the load.
  std::vector<std::u16string> names, values;
  for (const auto& [n, v] : properties.GetProperties()) {
    names.push_back(Utf8ToUtf16(n, "property name"));
    values.push_back(Utf8ToUtf16(v, "property value"));
  }
  // RTLD_NOW resolves the library's undefined symbols here, so a missing dependency fails with a
  // message from dlerror and not later in the middle of a call. RTLD_LOCAL keeps its symbols from
  // being used to resolve libraries loaded afterwards.
  FLibrary = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FLibrary) {
    const char* why = dlerror();
    throw EDBXError("Unable to load " + library + ": " + (why ? why : "unknown error"));
  }
  auto getDriver = reinterpret_cast<TGetDriver>(dlsym(FLibrary, "DBXLoader_GetDriver"));
  if (!getDriver) {
    dlclose(FLibrary);
    FLibrary = nullptr;
    throw EDBXError(library + " does not export DBXLoader_GetDriver");
  }
  // The pointer arrays are filled only after both string vectors are complete. Growing a vector
  // can move its strings, and a pointer taken earlier could then dangle. The strings themselves
  // live until the constructor returns, which covers the call.
  std::vector<const char16_t*> pn, pv;
  for (size_t i = 0; i < names.size(); ++i) {
    pn.push_back(names[i].c_str());
    pv.push_back(values[i].c_str());
  }
  void* driver = nullptr;
  const int32_t status =
      getDriver(static_cast<int32_t>(pn.size()), pn.data(), pv.data(), nullptr, &driver);
  // Success takes both a zero status and a driver handle. A zero status with a null handle is
  // treated as a failure too, so a loader that was constructed always has a driver.
  if (status != 0 || !driver) {
    dlclose(FLibrary);
    FLibrary = nullptr;
    throw EDBXError("The driver library has no driver for " + properties.GetValue("GetDriverFunc") +
                    " (status " + std::to_string(status) + ")");
  }
  FDriver = driver;
}

// The driver is closed before the library is unloaded, because the code that closes it lives in
// that library. If DBXBase_Close is not exported, the driver is left as it is and only the library
// is released.
TDBXDynalinkDriverLoader::~TDBXDynalinkDriverLoader() {
  if (FDriver) {
    if (auto close = reinterpret_cast<TBaseClose>(Symbol("DBXBase_Close"))) close(FDriver);
  }
  if (FLibrary) dlclose(FLibrary);
}

// Pointers from here are valid only while the library stays loaded, so whoever keeps one must not
// outlive this loader.
void* TDBXDynalinkDriverLoader::Symbol(const char* name) const { return FLibrary ? dlsym(FLibrary, name) : nullptr; }

namespace {
std::unique_ptr<TDBXDynalinkDriverLoader> CreateDynalinkLoader(const TDBXProperties& p) {
  return std::make_unique<TDBXDynalinkDriverLoader>(p);
}
// Pairs the loader's class name with its factory function. A driver holds only a pointer to such a
// record, and this one has static storage, so the pointer stays good while the program runs.
const TDBXDriverLoaderClassInfo kDynalinkLoader{"TDBXDynalinkDriverLoader", &CreateDynalinkLoader};
}  // namespace

TDBXDriverLoaderClass DynalinkDriverLoaderClass() { return &kDynalinkLoader; }

TDBXDynalinkDriverNative::TDBXDynalinkDriverNative(const TDBXDriverDef& def, TDBXDriverLoaderClass loaderClass,
                                                   std::unique_ptr<TDBXProperties> properties)
    : FContext(def.FDBXContext), FLoaderClass(loaderClass), FProperties(std::move(properties)) {
  // Load dereferences the properties without a check, so a null argument is replaced here by an
  // empty set tied to the same context.
  if (!FProperties) FProperties = std::make_unique<TDBXProperties>(FContext);
}

// Creates a new loader on every call and hands its ownership to the caller. Nothing is kept here,
// so the caller decides how long the library stays loaded.
std::unique_ptr<TDBXDynalinkDriverLoader> TDBXDynalinkDriverNative::Load() const {
  if (!FLoaderClass || !FLoaderClass->Create) throw EDBXError("The driver has no loader class");
  return FLoaderClass->Create(*FProperties);
}

// ---- Registries -------------------------------------------------------------

namespace {
// One lock covers all three lists: driver classes, the plain names from RegisterDriver, and
// metadata writers. They are independent; a name added to one does not appear in another.
struct TDriverRegistryState {
  std::mutex Lock;
  std::vector<std::pair<std::string, TDBXDriverClass>> Drivers;
  std::vector<std::string> SqlExprDrivers;
  std::vector<std::pair<std::string, TDBXMetaDataWriterClass>> Writers;
};
// The state is built at the first call, and C++ makes that initialization thread-safe. Code that
// registers from a static initializer in another source file therefore finds it ready, whatever
// the order of initialization.
TDriverRegistryState& State() {
  static TDriverRegistryState s;
  return s;
}
template <class List>
auto FindByName(List& list, const std::string& name) {
  // The caller must hold the list's lock, and must go on holding it while it uses the iterator,
  // since another thread's insert or erase would invalidate it.
  return std::find_if(list.begin(), list.end(), [&](const auto& e) { return SameTextAscii(e.first, name); });
}
}  // namespace

// Registering a name again replaces its class and leaves its place in the list, so names stay
// unique without regard to ASCII case and the last registration wins.
void TDBXDriverRegistry::RegisterDriverClass(const std::string& driverName, TDBXDriverClass driverClass) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto it = FindByName(s.Drivers, driverName);
  if (it != s.Drivers.end())
    it->second = driverClass;
  else
    s.Drivers.emplace_back(driverName, driverClass);
}

// Removes the registration alone; drivers already created from the class are not touched. An
// unknown name is ignored.
void TDBXDriverRegistry::UnloadDriver(const std::string& driverName) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto it = FindByName(s.Drivers, driverName);
  if (it != s.Drivers.end()) s.Drivers.erase(it);
}

std::vector<std::string> TDBXDriverRegistry::GetDriverNames() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  std::vector<std::string> r;
  for (const auto& d : s.Drivers) r.push_back(d.first);
  return r;
}

TDBXDriverClass TDBXDriverRegistry::FindDriverClass(const std::string& driverName) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto it = FindByName(s.Drivers, driverName);
  return it != s.Drivers.end() ? it->second : nullptr;
}

// An unknown name gives a null pointer here, not an exception, so the caller has to test the
// result. FindDriverClass has released the lock before Create runs; a factory that used this
// registry under the lock would deadlock, as std::mutex is not recursive.
std::unique_ptr<TDBXDynalinkDriverNative> TDBXDriverRegistry::CreateDriver(const std::string& driverName,
                                                                           const TDBXDriverDef& def) {
  TDBXDriverClass cls = FindDriverClass(driverName);
  return cls ? cls->Create(def) : nullptr;
}

void RegisterDriver(const std::string& driverName) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  // Names in this list are compared exactly, unlike those in the driver class list: "MSSQL" and
  // "mssql" would be two entries. An exact repeat is dropped, and the order of first registration
  // is kept.
  if (std::find(s.SqlExprDrivers.begin(), s.SqlExprDrivers.end(), driverName) == s.SqlExprDrivers.end())
    s.SqlExprDrivers.push_back(driverName);
}

std::vector<std::string> GetRegisteredDrivers() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  // The copy to return is made before the lock guard is destroyed, so the caller gets a consistent
  // snapshot that later registrations do not alter.
  return s.SqlExprDrivers;
}

void ClearRegisteredDrivers() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  s.SqlExprDrivers.clear();
}

// One shared instance, built at first use. It has a lock of its own, separate from the one over
// the driver and writer lists.
TClassRegistry& TClassRegistry::GetClassRegistry() {
  static TClassRegistry r;
  return r;
}

void TClassRegistry::RegisterClass(const std::string& className, TDBXMetaDataCommandFactoryClass cls) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FindByName(FClasses, className);
  if (it != FClasses.end())
    it->second = cls;
  else
    FClasses.emplace_back(className, cls);
}

void TClassRegistry::UnregisterClass(const std::string& className) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FindByName(FClasses, className);
  if (it != FClasses.end()) FClasses.erase(it);
}

TDBXMetaDataCommandFactoryClass TClassRegistry::FindClass(const std::string& className) const {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FindByName(FClasses, className);
  return it != FClasses.end() ? it->second : nullptr;
}

// Here an unregistered name is an error, unlike in CreateDriver, which returns null. The class is
// looked up under the lock but created after its release, so the factory may call the registry.
std::unique_ptr<TDBXMetaDataCommandFactory> TClassRegistry::CreateInstance(const std::string& className) const {
  TDBXMetaDataCommandFactoryClass cls = FindClass(className);
  if (!cls) throw EDBXError("Class " + className + " is not registered");
  return cls->Create();
}

void TDBXMetaDataWriterFactory::RegisterWriter(const std::string& productName, TDBXMetaDataWriterClass writerClass) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto it = FindByName(s.Writers, productName);
  if (it != s.Writers.end())
    it->second = writerClass;
  else
    s.Writers.emplace_back(productName, writerClass);
}

void TDBXMetaDataWriterFactory::UnRegisterWriter(const std::string& productName,
                                                 TDBXMetaDataWriterClass writerClass) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto it = FindByName(s.Writers, productName);
  // The entry goes only if it still holds the class the caller registered. If another module has
  // since put its own writer under the same name, a late unregistration by the first one leaves
  // that replacement in place.
  if (it != s.Writers.end() && it->second == writerClass) s.Writers.erase(it);
}

TDBXMetaDataWriterClass TDBXMetaDataWriterFactory::FindWriter(const std::string& productName) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto it = FindByName(s.Writers, productName);
  return it != s.Writers.end() ? it->second : nullptr;
}

// Looks the product up under the lock and creates the writer outside it. The caller owns the
// result and never receives null for a missing product: that case throws.
std::unique_ptr<TDBXBaseMetaDataWriter> TDBXMetaDataWriterFactory::CreateWriter(const std::string& productName) {
  TDBXMetaDataWriterClass cls = FindWriter(productName);
  if (!cls) throw EDBXError("No metadata writer for " + productName);
  return cls->Create();
}

// ---- Tables -------------------------------------------------------------------

bool TDBXRowsTable::Next() {
  // FPos counts from one: 0 is before the first row and size + 1 is past the last. With two rows,
  // the calls move it to 1, 2 and 3 and return true, true, false; further calls leave it at 3 and
  // go on returning false.
  if (FPos <= FRows.size()) ++FPos;
  return FPos <= FRows.size();
}

// Needs a Next that returned true; before the first row and after the last it throws. The row is
// FRows[FPos - 1], as the position counts from one and the vector from zero.
TDBXValue TDBXRowsTable::GetValue(int ordinal) const {
  if (FPos == 0 || FPos > FRows.size()) throw EDBXError("No current row");
  const auto& row = FRows[FPos - 1];
  // The ordinal is checked against the declared column count and against the row's own size, so a
  // row holding fewer values than there are columns throws and is not read past its end.
  if (ordinal < 0 || ordinal >= FColumns || static_cast<size_t>(ordinal) >= row.size())
    throw EDBXError("Column ordinal out of range");
  return row[ordinal];
}

void TDBXSingleValueRow::SetValue(int ordinal, TDBXValue value) {
  // The number of values is fixed beforehand; setting a value never extends the row, and an
  // ordinal outside it throws.
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= FValues.size()) throw EDBXError("Column ordinal out of range");
  FValues[ordinal] = std::move(value);
}

TDBXValue TDBXSingleValueRow::GetValue(int ordinal) const {
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= FValues.size()) throw EDBXError("Column ordinal out of range");
  return FValues[ordinal];
}

// Takes ownership of the cursor, which may be null. A null cursor stands for a table with columns
// but no rows, and the methods below each allow for it.
TDBXCustomMetaDataTable::TDBXCustomMetaDataTable(std::string collectionName, TDBXColumns columns,
                                                 std::unique_ptr<TDBXTable> cursor)
    : FCollectionName(std::move(collectionName)), FColumns(std::move(columns)), FCursor(std::move(cursor)) {}

bool TDBXCustomMetaDataTable::Next() { return FCursor && FCursor->Next(); }

TDBXValue TDBXCustomMetaDataTable::GetWritableValue(int ordinal) const {
  if (!FCursor) throw EDBXError("No current row");
  return FCursor->GetValue(ordinal);
}

// Answers from the column description alone, so it works before the first Next and on a table
// without a cursor.
int64_t TDBXCustomMetaDataTable::FindStringSize(int ordinal) const {
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= FColumns.size()) throw EDBXError("Column ordinal out of range");
  return FColumns[ordinal].Size;
}

// Passes a null cursor to the base class: Next then returns false at once and GetWritableValue
// throws, while the collection name and the columns can still be asked for.
TDBXEmptyTableCursor::TDBXEmptyTableCursor(std::string collectionName, TDBXColumns columns)
    : TDBXCustomMetaDataTable(std::move(collectionName), std::move(columns), nullptr) {}

namespace {
TDBXColumns Names(std::initializer_list<const char*> names) {
  TDBXColumns r;
  // Every column gets the same size of 128, including those such as Precision or Ordinal, so the
  // sizes say nothing about what a column holds.
  for (const char* n : names) r.push_back({n, 128});
  return r;
}
}  // namespace

TDBXColumns TDBXMetaDataCollectionColumns::CreateSynonymsColumns() {
  return Names({"CatalogName", "SchemaName", "SynonymName", "TableCatalogName", "TableSchemaName", "TableName"});
}
TDBXColumns TDBXMetaDataCollectionColumns::CreateProcedureParametersColumns() {
  return Names({"CatalogName", "SchemaName", "ProcedureName", "ParameterName", "ParameterMode", "TypeName",
                "Precision", "Scale", "Ordinal", "IsNullable"});
}
TDBXColumns TDBXMetaDataCollectionColumns::CreatePackagesColumns() {
  return Names({"CatalogName", "SchemaName", "PackageName"});
}
TDBXColumns TDBXMetaDataCollectionColumns::CreatePackageProceduresColumns() {
  return Names({"CatalogName", "SchemaName", "PackageName", "ProcedureName", "ProcedureType"});
}
TDBXColumns TDBXMetaDataCollectionColumns::CreatePackageProcedureParametersColumns() {
  return Names({"CatalogName", "SchemaName", "PackageName", "ProcedureName", "ParameterName", "ParameterMode",
                "TypeName", "Precision", "Scale", "Ordinal", "IsNullable"});
}
TDBXColumns TDBXMetaDataCollectionColumns::CreatePackageSourcesColumns() {
  return Names({"CatalogName", "SchemaName", "PackageName", "Definition"});
}

// ---- Named parameters ---------------------------------------------------------

namespace {

// ReplaceMarkers: the text with every :NAME marker outside quotes, brackets
// and comments replaced by what Put writes for its value.
template <class TPut>
std::string ReplaceMarkers(const std::string& sql, const std::vector<std::string>& names,
                           const std::vector<TDBXValue>& values, TPut put) {
  // Names and values are paired by index, so a difference in count would bind the wrong values or
  // read past the end. A name that no marker uses is allowed and ignored; a marker without a name
  // throws further down.
  if (names.size() != values.size()) throw EDBXError("Parameter names and values differ in number");
  auto isNameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string r;
  size_t i = 0;
  const size_t n = sql.size();
  // A single pass over the text, where each branch copies or replaces one piece and moves i past
  // it. What put writes goes straight to the result and is never scanned again, so a value
  // containing ":NAME" is not taken for a marker.
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '[') {
      // Copy a quoted text or delimited identifier whole; a doubled closer
      // stays inside.
      const char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == close) {
          if (j + 1 < n && sql[j + 1] == close) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // The loop above stops either on the closer or at the end of the text, and only the end
      // leaves j at n. For 'it''s' the doubled quote is skipped as a pair, and the last quote ends
      // the piece.
      if (j >= n) throw EDBXError("Unterminated quoted text in SQL");
      r.append(sql, i, j + 1 - i);
      i = j + 1;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const size_t j = sql.find_first_of("\r\n", i);  // a line ends at CR or LF
      const size_t e = j == std::string::npos ? n : j;
      r.append(sql, i, e - i);
      i = e;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // Block comments nest as the server reads them: each "/*" inside
      // needs its own "*/".
      size_t j = i + 2;
      for (size_t depth = 1; depth > 0;) {
        if (j + 1 >= n) throw EDBXError("Unterminated comment in SQL");
        if (sql[j] == '/' && sql[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (sql[j] == '*' && sql[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      r.append(sql, i, j - i);
      i = j;
    } else if (c == ':' && i + 1 < n && (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_') &&
               (i == 0 || sql[i - 1] != ':')) {
      // A marker needs a letter or underscore after its colon and no colon before it. In
      // "geography::Parse" the first colon is followed by a colon and the second is preceded by
      // one, so both are copied as they stand.
      size_t j = i + 1;
      while (j < n && isNameChar(sql[j])) ++j;
      const std::string name = sql.substr(i + 1, j - i - 1);
      size_t k = 0;
      while (k < names.size() && !SameTextAscii(names[k], name)) ++k;
      if (k == names.size()) throw EDBXError("No value for parameter " + name);
      // The same name may occur many times in the text; put runs once for each occurrence, in the
      // order of the text.
      put(r, values[k]);
      i = j;
    } else {
      r += c;
      ++i;
    }
  }
  return r;
}

}  // namespace

// Writes the values into the text itself: a present value as a quoted literal, an absent one as
// the bare word NULL. With T = O'Brien, "x = :T" becomes "x = N'O''Brien'".
std::string TDBXProviderContext::BindNamedParameters(const std::string& sql, const std::vector<std::string>& names,
                                                     const std::vector<TDBXValue>& values) {
  return ReplaceMarkers(sql, names, values, [](std::string& r, const TDBXValue& v) {
    r += v ? QuoteSqlLiteral(*v) : std::string("NULL");
  });
}

// Leaves the values out of the text and returns them separately, one for each question mark. For
// "a = :X OR b = :Y OR c = :X" the text gets three question marks and ordered holds the values of
// X, Y and X.
std::string TDBXProviderContext::PositionalParameters(const std::string& sql, const std::vector<std::string>& names,
                                                      const std::vector<TDBXValue>& values,
                                                      std::vector<TDBXValue>& ordered) {
  // Any earlier content of ordered is dropped first. It must not be the same vector as values,
  // which this would empty before it is read. If a marker has no value and the call throws,
  // ordered may be left partly filled.
  ordered.clear();
  return ReplaceMarkers(sql, names, values, [&ordered](std::string& r, const TDBXValue& v) {
    r += '?';
    ordered.push_back(v);
  });
}

// ---- Scanner --------------------------------------------------------------------

TDBXSqlScanner::TDBXSqlScanner(std::string quoteChar, std::string quotePrefix, std::string quoteSuffix)
    : FQuoteChar(std::move(quoteChar)), FPrefix(std::move(quotePrefix)), FSuffix(std::move(quoteSuffix)) {}

// Restarts the scanner on a copy of the text and forgets the last identifier and symbol, so the
// caller's string need not outlive the call.
void TDBXSqlScanner::Init(const std::string& text) {
  FText = text;
  FPos = 0;
  FId.clear();
  FSymbol = 0;
}

TDBXSqlScanner::TToken TDBXSqlScanner::NextToken() {
  while (FPos < FText.size() && static_cast<unsigned char>(FText[FPos]) <= ' ') ++FPos;
  // The kind of token returned tells which field to read: FId after TokenId, FSymbol after
  // TokenSymbol or TokenOther. At the end of the text the position stays put, so every further
  // call returns TokenEos again.
  if (FPos >= FText.size()) return TokenEos;
  const char c = FText[FPos];
  auto delimited = [&](char close) {
    // A delimited identifier; a doubled closer stands for itself. An
    // unterminated one takes the rest of the text.
    FId.clear();
    // Starts behind the opening quote and builds the name without its quotes. With brackets as
    // prefix and suffix, [a]]b] gives the identifier a]b, and the scan goes on after the last
    // bracket.
    size_t j = FPos + 1;
    while (j < FText.size()) {
      if (FText[j] == close) {
        if (j + 1 < FText.size() && FText[j + 1] == close) {
          FId += close;
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      FId += FText[j++];
    }
    FPos = j;
    return TokenId;
  };
  // Only the first character of the prefix, the suffix and the quote character is used. With an
  // empty suffix the prefix closes the name as well. The prefix is tried before the quote
  // character, so it decides when both are the same.
  if (!FPrefix.empty() && c == FPrefix[0]) return delimited(FSuffix.empty() ? FPrefix[0] : FSuffix[0]);
  if (!FQuoteChar.empty() && c == FQuoteChar[0]) return delimited(FQuoteChar[0]);
  // Bytes from 0x80 up count as letters, which keeps a name with multi-byte UTF-8 characters in
  // one token. The characters # and @ are accepted as well, so #temp and @name each come out as
  // one identifier.
  auto isIdStart = [](char ch) {
    return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_' || ch == '#' || ch == '@' ||
           static_cast<unsigned char>(ch) >= 0x80;
  };
  if (isIdStart(c)) {
    size_t j = FPos;
    // Digits and $ may continue a name but not begin one. "a1$" is one identifier, while "1a"
    // gives the digit as TokenOther and then the identifier a.
    while (j < FText.size() && (isIdStart(FText[j]) || std::isdigit(static_cast<unsigned char>(FText[j])) ||
                                FText[j] == '$'))
      ++j;
    FId = FText.substr(FPos, j - FPos);
    FPos = j;
    return TokenId;
  }
  FSymbol = c;
  ++FPos;
  return std::ispunct(static_cast<unsigned char>(c)) ? TokenSymbol : TokenOther;
}

// ---- Data types -----------------------------------------------------------------

bool TDBXDataTypeDescription::AppliesTo(const std::string& version) const {
  // Versions are compared as texts, which orders them correctly only when their parts have fixed
  // widths, as NormalizeVersion makes them: "09.00.0000" sorts before "10.00.0000", but "9" sorts
  // after "10". Both limits are inclusive, and an empty limit leaves that side open.
  if (!MaximumVersion.empty() && version > MaximumVersion) return false;
  if (!MinimumVersion.empty() && version < MinimumVersion) return false;
  return true;
}

// ---- Reader ------------------------------------------------------------------------

std::string TDBXBaseMetaDataReader::GetVersion() const {
  // A version set on the reader itself takes precedence over the one the context reports. With
  // neither, the result is empty, and AppliesTo then rejects every data type that has a minimum
  // version.
  if (!FVersion.empty()) return FVersion;
  return FContext ? FContext->GetProductVersion() : std::string();
}

// All the fetch methods that run SQL pass through here. Names and values are matched by position,
// so each fetch method must list its values in the order of its names, and the names must cover
// the markers its SQL uses.
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::Query(const std::string& sql,
                                                         const std::vector<std::string>& names,
                                                         const std::vector<TDBXValue>& values) const {
  if (!FContext) throw EDBXError("The metadata reader has no context");
  return FContext->ExecuteQuery(sql, names, values);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchCatalogs() { return Query(GetSqlForCatalogs(), {}, {}); }

// A catalog without a value is passed on as it is and not left out, so the SQL has a value for its
// marker either way. The other fetch methods treat their filters alike.
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchSchemas(const TDBXValue& catalog) {
  return Query(GetSqlForSchemas(), {"CATALOG_NAME"}, {catalog});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchTables(const TDBXValue& catalog, const TDBXValue& schema,
                                                               const TDBXValue& table,
                                                               const std::vector<std::string>& tableTypes) {
  auto wanted = [&](const char* kind, const std::string& code) -> TDBXValue {
    // Each kind of table has a parameter that carries either its type code or no value. An empty
    // list asks for all kinds. With the list {"view"}, VIEWS gets the code from GetViewType and
    // the other four get no value; the comparison ignores ASCII case.
    if (tableTypes.empty()) return code;
    for (const auto& t : tableTypes)
      if (SameTextAscii(t, kind)) return code;
    return std::nullopt;
  };
  return Query(GetSqlForTables(),
               {"CATALOG_NAME", "SCHEMA_NAME", "TABLE_NAME", "TABLES", "VIEWS", "SYSTEM_TABLES", "SYSTEM_VIEWS",
                "SYNONYMS"},
               {catalog, schema, table, wanted("TABLE", GetTableType()), wanted("VIEW", GetViewType()),
                wanted("SYSTEM TABLE", GetSystemTableType()), wanted("SYSTEM VIEW", GetSystemViewType()),
                wanted("SYNONYM", GetSynonymType())});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchViews(const TDBXValue& catalog, const TDBXValue& schema,
                                                              const TDBXValue& view) {
  return Query(GetSqlForViews(), {"CATALOG_NAME", "SCHEMA_NAME", "VIEW_NAME"}, {catalog, schema, view});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchColumns(const TDBXValue& catalog, const TDBXValue& schema,
                                                                const TDBXValue& table) {
  return Query(GetSqlForColumns(), {"CATALOG_NAME", "SCHEMA_NAME", "TABLE_NAME"}, {catalog, schema, table});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchColumnConstraints(const TDBXValue& catalog,
                                                                          const TDBXValue& schema,
                                                                          const TDBXValue& table) {
  return Query(GetSqlForColumnConstraints(), {"CATALOG_NAME", "SCHEMA_NAME", "TABLE_NAME"},
               {catalog, schema, table});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchIndexes(const TDBXValue& catalog, const TDBXValue& schema,
                                                                const TDBXValue& table) {
  return Query(GetSqlForIndexes(), {"CATALOG_NAME", "SCHEMA_NAME", "TABLE_NAME"}, {catalog, schema, table});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchIndexColumns(const TDBXValue& catalog,
                                                                     const TDBXValue& schema,
                                                                     const TDBXValue& table,
                                                                     const TDBXValue& index) {
  return Query(GetSqlForIndexColumns(), {"CATALOG_NAME", "SCHEMA_NAME", "TABLE_NAME", "INDEX_NAME"},
               {catalog, schema, table, index});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchForeignKeys(const TDBXValue& catalog,
                                                                    const TDBXValue& schema,
                                                                    const TDBXValue& table) {
  return Query(GetSqlForForeignKeys(), {"CATALOG_NAME", "SCHEMA_NAME", "TABLE_NAME"}, {catalog, schema, table});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchForeignKeyColumns(
    const TDBXValue& catalog, const TDBXValue& schema, const TDBXValue& table, const TDBXValue& foreignKey,
    const TDBXValue& primaryCatalog, const TDBXValue& primarySchema, const TDBXValue& primaryTable,
    const TDBXValue& primaryKey) {
  // Eight filters in two groups: the first four describe the table that holds the foreign key, the
  // last four the table and key it points to. They share one type, so a swapped pair would compile
  // and quietly filter on the wrong column.
  return Query(GetSqlForForeignKeyColumns(),
               {"CATALOG_NAME", "SCHEMA_NAME", "TABLE_NAME", "FOREIGN_KEY_NAME", "PRIMARY_CATALOG_NAME",
                "PRIMARY_SCHEMA_NAME", "PRIMARY_TABLE_NAME", "PRIMARY_KEY_NAME"},
               {catalog, schema, table, foreignKey, primaryCatalog, primarySchema, primaryTable, primaryKey});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchProcedures(const TDBXValue& catalog,
                                                                   const TDBXValue& schema,
                                                                   const TDBXValue& procedure,
                                                                   const TDBXValue& procedureType) {
  return Query(GetSqlForProcedures(), {"CATALOG_NAME", "SCHEMA_NAME", "PROCEDURE_NAME", "PROCEDURE_TYPE"},
               {catalog, schema, procedure, procedureType});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchProcedureSources(const TDBXValue& catalog,
                                                                         const TDBXValue& schema,
                                                                         const TDBXValue& procedure) {
  return Query(GetSqlForProcedureSources(), {"CATALOG_NAME", "SCHEMA_NAME", "PROCEDURE_NAME"},
               {catalog, schema, procedure});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchUsers() { return Query(GetSqlForUsers(), {}, {}); }
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchRoles() { return Query(GetSqlForRoles(), {}, {}); }

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchSynonyms(const TDBXValue& catalog, const TDBXValue& schema,
                                                                 const TDBXValue& synonym) {
  return Query(GetSqlForSynonyms(), {"CATALOG_NAME", "SCHEMA_NAME", "SYNONYM_NAME"}, {catalog, schema, synonym});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchProcedureParameters(const TDBXValue& catalog,
                                                                            const TDBXValue& schema,
                                                                            const TDBXValue& procedure,
                                                                            const TDBXValue& parameter) {
  return Query(GetSqlForProcedureParameters(), {"CATALOG_NAME", "SCHEMA_NAME", "PROCEDURE_NAME", "PARAMETER_NAME"},
               {catalog, schema, procedure, parameter});
}

// The base reader has no SQL for packages, so this and the next three methods ignore their filters
// and return a table with the right columns and no rows. Callers can treat the result like any
// other and need no null test.
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackages(const TDBXValue&, const TDBXValue&,
                                                                 const TDBXValue&) {
  return std::make_unique<TDBXEmptyTableCursor>("Packages", TDBXMetaDataCollectionColumns::CreatePackagesColumns());
}
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackageProcedures(const TDBXValue&, const TDBXValue&,
                                                                          const TDBXValue&, const TDBXValue&,
                                                                          const TDBXValue&) {
  return std::make_unique<TDBXEmptyTableCursor>("PackageProcedures",
                                                TDBXMetaDataCollectionColumns::CreatePackageProceduresColumns());
}
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackageProcedureParameters(const TDBXValue&,
                                                                                   const TDBXValue&,
                                                                                   const TDBXValue&,
                                                                                   const TDBXValue&,
                                                                                   const TDBXValue&) {
  return std::make_unique<TDBXEmptyTableCursor>(
      "PackageProcedureParameters", TDBXMetaDataCollectionColumns::CreatePackageProcedureParametersColumns());
}
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackageSources(const TDBXValue&, const TDBXValue&,
                                                                       const TDBXValue&) {
  return std::make_unique<TDBXEmptyTableCursor>("PackageSources",
                                                TDBXMetaDataCollectionColumns::CreatePackageSourcesColumns());
}

// ---- Writer --------------------------------------------------------------------------

std::string TDBXBaseMetaDataWriter::MakeSqlIdentifier(const std::string& name) const {
  // Without a reader the name is put in double quotes. With one, the reader's prefix and suffix
  // are used, so names are quoted as its server expects.
  const TDBXBaseMetaDataReader* reader = FReader.get();
  const std::string prefix = reader ? reader->GetSqlIdentifierQuotePrefix() : "\"";
  const std::string suffix = reader ? reader->GetSqlIdentifierQuoteSuffix() : "\"";
  CheckUtf8(name, "name");
  std::string r = prefix;
  for (char c : name) {
    r += c;
    // The closer is doubled only when the suffix is a single character. With brackets, a]b becomes
    // [a]]b]; with double quotes, a"b becomes "a""b".
    if (suffix.size() == 1 && c == suffix[0]) r += c;
  }
  return r + suffix;
}

std::string TDBXBaseMetaDataWriter::QualifiedName(const std::string& catalog, const std::string& schema,
                                                  const std::string& name) const {
  // A catalog given without a schema still needs the schema's place, which becomes an empty part.
  // With double quotes, catalog db and table T give "db".."T"; adding schema s gives "db"."s"."T".
  // A part the server does not support is dropped even when a value is given.
  std::string r;
  if (IsCatalogsSupported() && !catalog.empty()) r += MakeSqlIdentifier(catalog) + ".";
  if (IsSchemasSupported() && !schema.empty())
    r += MakeSqlIdentifier(schema) + ".";
  else if (!r.empty())
    r += ".";
  return r + MakeSqlIdentifier(name);
}

void TDBXBaseMetaDataWriter::MakeSqlDropSecondaryIndex(std::string& buffer, const TDBXTableRow& index) const {
  // The index row is read by position: catalog, schema, table, index name. A position past the
  // row's end and a null value both count as empty text, so a row without a catalog or schema
  // gives a shorter table name.
  auto text = [&](size_t i) { return i < index.size() && index[i] ? *index[i] : std::string(); };
  buffer += "DROP INDEX " + MakeSqlIdentifier(text(3)) + " ON " + QualifiedName(text(0), text(1), text(2)) + ";\n";
}

std::string TDBXBaseMetaDataWriter::ColumnType(const TDBXColumnDef& column) const {
  if (!FReader) throw EDBXError("The metadata writer has no reader");
  const std::string version = FReader->GetVersion();
  // The first description whose name matches and whose version range includes the server's version
  // decides. One type name can therefore have several descriptions, each for its own range of
  // versions, and their order counts when ranges overlap.
  for (const auto& d : FReader->GetDataTypeDescriptions()) {
    if (!SameTextAscii(d->TypeName, column.TypeName) || !d->AppliesTo(version)) continue;
    std::string f = d->CreateFormat;
    auto put = [&](const std::string& marker, const std::string& value) {
      // Replaces the first occurrence of the marker, and does nothing when the format has none. A
      // format such as "decimal({0},{1})" with precision 10 and scale 2 gives "decimal(10,2)",
      // while a plain "int" passes through unchanged.
      const size_t p = f.find(marker);
      if (p != std::string::npos) f.replace(p, marker.size(), value);
    };
    // A (max) column of a variable type reports no length (0 or -1): it is
    // written as (max), never as a length the server refuses.
    const std::string type = AsciiLower(d->TypeName);
    const bool variable = type == "varchar" || type == "nvarchar" || type == "varbinary";
    put("{0}", variable && column.Precision <= 0 ? std::string("max") : std::to_string(column.Precision));
    put("{1}", std::to_string(column.Scale));
    return f;
  }
  // Reached when no description has the name, and also when one has it but not for the server's
  // version.
  throw EDBXError("Unknown data type " + column.TypeName);
}

// Produces a script in a fixed order: the table with its primary key, then its indexes, then its
// foreign keys. The later statements name the table, so they have to follow its creation. Nothing
// is sent from here.
std::string TDBXBaseMetaDataWriter::MakeSqlCreate(const TDBXTableDef& table) const {
  const std::string tableName = QualifiedName(table.Catalog, table.Schema, table.Name);
  auto list = [&](const std::vector<std::string>& names) {
    std::string r;
    for (size_t i = 0; i < names.size(); ++i) r += (i ? ", " : "") + MakeSqlIdentifier(names[i]);
    return r;
  };
  std::string r = "CREATE TABLE " + tableName + " (";
  for (size_t i = 0; i < table.Columns.size(); ++i) {
    const TDBXColumnDef& c = table.Columns[i];
    r += (i ? ",\n  " : "\n  ") + MakeSqlIdentifier(c.Name) + " " + ColumnType(c);
    if (c.AutoIncrement) r += " " + GetSqlAutoIncrementKeyword();
    // The default goes into the script exactly as given, as an SQL expression and not as a value.
    // A text default has to arrive with its own quotes, and an empty string here means that the
    // column has no default.
    if (!c.DefaultValue.empty()) r += " DEFAULT " + c.DefaultValue;
    // NULL or NOT NULL is written for every column, so the result does not depend on what the
    // server or session assumes when neither is stated.
    r += c.Nullable ? " NULL" : " NOT NULL";
  }
  if (!table.PrimaryKey.empty()) {
    r += ",\n  ";
    if (!table.PrimaryKeyName.empty()) r += "CONSTRAINT " + MakeSqlIdentifier(table.PrimaryKeyName) + " ";
    // The key columns appear in the order of PrimaryKey, which need not be the order of the
    // table's columns. Without a constraint name, the naming is left to the server.
    r += "PRIMARY KEY (" + list(table.PrimaryKey) + ")";
  }
  r += "\n);\n";
  for (const auto& ix : table.Indexes) {
    r += std::string("CREATE ") + (ix.Unique ? "UNIQUE " : "") + "INDEX " + MakeSqlIdentifier(ix.Name) + " ON " +
         tableName + " (";
    // Ascending order is the SQL default and goes unwritten; a descending column gets DESC. Two
    // columns a and b, the second descending, give "a, b DESC", each name in its quotes.
    for (size_t i = 0; i < ix.Columns.size(); ++i)
      r += (i ? ", " : "") + MakeSqlIdentifier(ix.Columns[i].Name) + (ix.Columns[i].Ascending ? "" : " DESC");
    r += ");\n";
  }
  for (const auto& fk : table.ForeignKeys) {
    // The referenced table is named by schema and table alone; the empty catalog makes
    // QualifiedName leave that part out. Columns and PrimaryColumns pair up by position.
    r += "ALTER TABLE " + tableName + " ADD CONSTRAINT " + MakeSqlIdentifier(fk.Name) + " FOREIGN KEY (" +
         list(fk.Columns) + ") REFERENCES " + QualifiedName(std::string(), fk.PrimarySchema, fk.PrimaryTable) +
         " (" + list(fk.PrimaryColumns) + ");\n";
  }
  return r;
}

std::string TDBXBaseMetaDataWriter::MakeSqlRenameTable(const std::string& schema, const std::string& table,
                                                       const std::string& newName) const {
  // The markers sit inside quoted texts: each value is written as literal
  // content, its ' doubled.
  auto content = [](const std::string& v) {
    CheckUtf8(v, "name");
    std::string r;
    for (char c : v) {
      r += c;
      if (c == '\'') r += '\'';
    }
    return r;
  };
  // The old name is an object name the server parses again: bracketed.
  std::string s = GetSqlRenameTable();
  // The old names are bracketed first and then have their quotes doubled, as they sit as
  // identifiers inside a literal: a]b'c becomes [a]]b'c] and then [a]]b''c]. The new name is put
  // in without brackets, so its characters are taken literally as the name.
  const std::pair<const char*, std::string> marks[] = {{":NEW_TABLE_NAME", content(newName)},
                                                       {":SCHEMA_NAME", content(QuoteSqlIdentifier(schema))},
                                                       {":TABLE_NAME", content(QuoteSqlIdentifier(table))}};
  std::string r;
  // Goes through the template once and compares every marker at each position, copying one
  // character where none fits. Inserted values are not scanned again, so a table whose name
  // contains ":NEW_TABLE_NAME" is not replaced a second time.
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    for (const auto& [m, v] : marks) {
      const size_t len = std::char_traits<char>::length(m);
      if (s.compare(i, len, m) == 0) {
        r += v;
        i += len;
        done = true;
        break;
      }
    }
    if (!done) r += s[i++];
  }
  return r;
}

}  // namespace jvo

// ---- Connection and command path ---------------------------------------------------

namespace jvo {

namespace {

std::string Utf16ToUtf8(const char16_t* p, size_t n) {
  // The opposite of Utf8ToUtf16 but tolerant: half a surrogate pair becomes U+FFFD and does not
  // throw, so the result is well-formed UTF-8 whatever the driver returned. The length n rules, so
  // a NUL inside the text is kept.
  std::string r;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = p[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      // Joins a pair into one value and skips its second half. D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      r += static_cast<char>(cp);
    } else if (cp < 0x800) {
      r += static_cast<char>(0xC0 | (cp >> 6));
      r += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      r += static_cast<char>(0xE0 | (cp >> 12));
      r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      r += static_cast<char>(0xF0 | (cp >> 18));
      r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return r;
}

// IsBracedGuid: text is a GUID in braces ("{6F9619FF-8B86-D011-B42D-00C04FC964FF}").
bool IsBracedGuid(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // A braced GUID has 38 characters, and with the opening brace at 0 its dashes fall on 9, 14,
    // 19 and 24. All other positions between the braces must be hexadecimal digits, of either
    // case.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// BcdText: a TBcd as decimal text with its scale ("-12.50", "0"), and at
// least minScale decimals (its column's scale: money's four).
std::string BcdText(const TBcd& b, int minScale) {
  // Each byte of Fraction holds two digits, so 64 digits take 32 bytes. The cap on precision, and
  // the scale held to at most the precision, keep the loop and the substr calls below within
  // range.
  const int precision = std::min<int>(b.Precision, 64);
  // The low six bits of SignSpecialPlaces are the number of decimals and bit 0x80 is the sign.
  // Precision 4, digits 1250 and the byte 0x82 give scale 2, "12" before the point, "50" after it,
  // and so "-12.50".
  const int scale = std::min<int>(b.SignSpecialPlaces & 0x3F, precision);
  std::string digits;
  for (int i = 0; i < precision; ++i) {
    const uint8_t byte = b.Fraction[i / 2];
    // The upper half of a byte comes first, then the lower. The remainder by ten keeps the result
    // a decimal digit even for a half byte from 10 to 15.
    digits += static_cast<char>('0' + ((i % 2 == 0 ? byte >> 4 : byte & 0x0F) % 10));
  }
  std::string whole = digits.substr(0, precision - scale);
  const size_t nz = whole.find_first_not_of('0');
  // Leading zeros go, but at least one digit stays before the point. With scale equal to precision
  // the whole part is empty, so digits 50 with scale 2 read "0.50".
  whole = nz == std::string::npos ? "0" : whole.substr(nz);
  std::string r = whole;
  if (scale > 0 || minScale > 0) r += "." + digits.substr(precision - scale);
  // Fills up with zeros to the column's scale: 12.5 stored with scale 1 in a column of scale 4
  // becomes "12.5000". Decimals beyond minScale are kept, never cut.
  if (minScale > scale) r.append(static_cast<size_t>(std::min(minScale, 64) - scale), '0');
  // A minus sign is written only when some digit is not zero, so a negative zero reads "0.00" and
  // not "-0.00".
  if ((b.SignSpecialPlaces & 0x80) && r.find_first_not_of("0.") != std::string::npos) r = "-" + r;
  return r;
}

// TypeName: the name of a column type ExecuteQuery does not read, with
// its number ("date (2)").
std::string TypeName(int32_t type) {
  static const std::pair<int32_t, const char*> names[] = {
      {DBX_TYPE_DATE, "date"},         {DBX_TYPE_TIME, "time"},
      {DBX_TYPE_DATETIME, "datetime"}, {DBX_TYPE_TIMESTAMP, "timestamp"},
      {DBX_TYPE_TIMESTAMPOFFSET, "timestamp with offset"}, {DBX_TYPE_VARIANT, "variant"},
      {DBX_TYPE_UINT16, "unsigned 16-bit integer"}, {DBX_TYPE_UINT32, "unsigned 32-bit integer"},
      {DBX_TYPE_CURSOR, "cursor"},     {DBX_TYPE_ADT, "object"},
      {DBX_TYPE_ARRAY, "array"},       {DBX_TYPE_REF, "reference"},
      {DBX_TYPE_TABLE, "table"},
  };
  for (const auto& [number, name] : names)
    if (number == type) return std::string(name) + " (" + std::to_string(type) + ")";
  return "number " + std::to_string(type);
}

}  // namespace

std::string TDBXDynalinkProviderContext::NormalizeVersion(const std::string& version) {
  // Pads the three parts to two, two and four digits, so that versions can be compared as plain
  // texts: "9.0.1399" becomes "09.00.1399". Anything of another shape, such as "9.0", a fourth
  // part or a part with letters, is returned unchanged.
  const size_t widths[] = {2, 2, 4};
  std::string r;
  size_t part = 0, start = 0;
  for (;;) {
    const size_t end = std::min(version.find('.', start), version.size());
    const std::string digits = version.substr(start, end - start);
    if (part >= 3 || digits.empty() || digits.size() > widths[part] ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return version;
    r += (part ? "." : "") + std::string(widths[part] - digits.size(), '0') + digits;
    ++part;
    if (end == version.size()) break;
    start = end + 1;
  }
  return part == 3 ? r : version;
}

// Holds the driver library's entry points, one function pointer per name in the list. The list is
// expanded twice, here to declare the members and in the constructor to load them, so a new
// function is added in one place only.
struct TDBXDynalinkConnection::TApi {
  void* Driver = nullptr;
#define DBX_API_FUNCTIONS(X)                                                                              \
  X(DBXDriver_CreateConnection) X(DBXConnection_Connect) X(DBXConnection_Disconnect)                     \
  X(DBXConnection_GetVendorProperty) X(DBXConnection_CreateCommand) X(DBXCommand_ExecuteImmediate)       \
  X(DBXCommand_GetNextReader) X(DBXCommand_GetRowsAffected) X(DBXReader_GetColumnCount)                  \
  X(DBXCommand_Prepare) X(DBXCommand_Execute) X(DBXParameterRow_SetParameterType)                        \
  X(DBXWritableRow_SetWideString) X(DBXWritableRow_SetNull)                                              \
  X(DBXReader_GetColumnMetadata) X(DBXReader_Next) X(DBXRow_GetString) X(DBXRow_GetWideString)           \
  X(DBXRow_GetBoolean) X(DBXRow_GetUInt8) X(DBXRow_GetInt8) X(DBXRow_GetInt16) X(DBXRow_GetInt32)       \
  X(DBXRow_GetInt64) X(DBXRow_GetSingle) X(DBXRow_GetDouble) X(DBXRow_GetBcd) X(DBXRow_GetBytes)         \
  X(DBXRow_GetByteLength) X(DBXBase_Close) X(DBXBase_GetErrorMessageLength) X(DBXBase_GetErrorMessage)
// The type of each pointer comes from the function's declaration in the header, so calls through
// it are checked against the true signature.
#define DBX_API_MEMBER(name) decltype(&::name) name = nullptr;
  DBX_API_FUNCTIONS(DBX_API_MEMBER)
#undef DBX_API_MEMBER
};

// Fetches all entry points up front, so a library that lacks one is refused here and later calls
// need no null tests. The pointers and the driver handle belong to the loader's library, which
// must stay loaded for as long as this connection exists.
TDBXDynalinkConnection::TDBXDynalinkConnection(const TDBXDynalinkDriverLoader& loader)
    : FApi(std::make_unique<TApi>()) {
  FApi->Driver = loader.DriverHandle();
#define DBX_API_LOAD(name)                                                      \
  FApi->name = reinterpret_cast<decltype(&::name)>(loader.Symbol(#name));      \
  if (!FApi->name) throw EDBXError("The driver library does not export " #name);
  DBX_API_FUNCTIONS(DBX_API_LOAD)
#undef DBX_API_LOAD
  DBXConnection c = nullptr;
  const int32_t status = FApi->DBXDriver_CreateConnection(static_cast<DBXDriver>(FApi->Driver), &c);
  // Fail can be used at this point only because the error functions were loaded just above. A null
  // connection with a success status counts as a failure, too.
  if (status != DBX_SUCCESS || !c) Fail(FApi->Driver, status, "create a connection");
  FConnection = c;
}

TDBXDynalinkConnection::~TDBXDynalinkConnection() {
  if (FConnection) FApi->DBXBase_Close(static_cast<DBXHandle>(FConnection));
}

// Always throws, so callers rely on no code running after it. The handle should be the one the
// failing call was made on, as the driver is asked for its message there. Without a message, the
// exception still carries the action and the status.
void TDBXDynalinkConnection::Fail(void* handle, int32_t status, const std::string& what) const {
  std::string message;
  int64_t length = 0;
  // The length comes from the driver, so it is limited before it sizes a buffer. A null handle, a
  // failed call or a length outside the limit only costs the message, never the exception.
  if (handle && FApi->DBXBase_GetErrorMessageLength(static_cast<DBXHandle>(handle), status, &length) == 0 &&
      length > 0 && length <= 32767) {
    // One extra unit, set to zero like the rest, makes sure that measuring the text finds an end
    // even if the driver fills the whole stated length.
    std::vector<char16_t> buffer(static_cast<size_t>(length) + 1, 0);
    if (FApi->DBXBase_GetErrorMessage(static_cast<DBXHandle>(handle), status, buffer.data()) == 0)
      message = Utf16ToUtf8(buffer.data(), std::char_traits<char16_t>::length(buffer.data()));
  }
  throw EDBXError("Unable to " + what + " (status " + std::to_string(status) + ")" +
                  (message.empty() ? std::string() : ": " + message));
}

void TDBXDynalinkConnection::Open(const TDBXProperties& properties) {
  std::vector<std::u16string> names, values;
  // The framework's IsolationLevel is the driver's TransIsolation: it goes
  // under that name (and the driver refuses a level it does not take), unless
  // TransIsolation itself is given.
  const bool transIsolation = properties.IndexOfName("TransIsolation") >= 0;
  for (const auto& [n, v] : properties.GetProperties()) {
    // "IsolationLevel=x" is sent as "TransIsolation=x" when the caller gave no TransIsolation.
    // When both are given, each goes under its own name, and the driver never receives
    // TransIsolation twice.
    const bool isolation = !transIsolation && AsciiLower(n) == "isolationlevel";
    names.push_back(Utf8ToUtf16(isolation ? std::string("TransIsolation") : n, "property name"));
    values.push_back(Utf8ToUtf16(v, "property value"));
  }
  std::vector<const char16_t*> pn, pv;
  for (size_t i = 0; i < names.size(); ++i) {
    pn.push_back(names[i].c_str());
    pv.push_back(values[i].c_str());
  }
  const int32_t status = FApi->DBXConnection_Connect(static_cast<DBXConnection>(FConnection),
                                                     static_cast<int32_t>(pn.size()), pn.data(), pv.data());
  if (status != DBX_SUCCESS) Fail(FConnection, status, "connect");
  // Set only after the driver accepted the connection. Command and Close both go by this flag, so
  // after a failed Open no command can be made and there is nothing to disconnect.
  FConnected = true;
}

// Can be called again without effect. It ends the session but keeps the connection handle, which
// the destructor releases.
void TDBXDynalinkConnection::Close() {
  if (!FConnected) return;
  FConnected = false;
  FApi->DBXConnection_Disconnect(static_cast<DBXConnection>(FConnection));
}

// A failing status gives an empty string and no exception, so an unknown property looks the same
// as an empty one. The buffer holds 1024 UTF-16 units including the terminator, and its size is
// passed to the driver.
std::string TDBXDynalinkConnection::GetVendorProperty(const std::string& name) const {
  const std::u16string n = Utf8ToUtf16(name, "property name");
  std::vector<char16_t> value(1024, 0);
  const int32_t status = FApi->DBXConnection_GetVendorProperty(static_cast<DBXConnection>(FConnection), n.c_str(),
                                                               value.data(), static_cast<int32_t>(value.size()));
  if (status != DBX_SUCCESS) return std::string();
  return Utf16ToUtf8(value.data(), std::char_traits<char16_t>::length(value.data()));
}

// Returns a new command handle that the caller must close, which the methods below do through
// TCommandHolder. It throws if Open has not succeeded or Close has been called since.
void* TDBXDynalinkConnection::Command() {
  if (!FConnected) throw EDBXError("The connection is not open");
  DBXCommand command = nullptr;
  const int32_t status =
      FApi->DBXConnection_CreateCommand(static_cast<DBXConnection>(FConnection), u"Dbx.SQL", &command);
  if (status != DBX_SUCCESS || !command) Fail(FConnection, status, "create a command");
  return command;
}

namespace {
// Closes a command handle when the scope ends.
struct TCommandHolder {
  decltype(&::DBXBase_Close) Close;
  DBXHandle Handle;
  // Runs on an exception as well. Each Fail or throw after the command is made leaves through
  // here, so no error path has to close the handle itself.
  ~TCommandHolder() {
    if (Handle) Close(Handle);
  }
};
}  // namespace

std::unique_ptr<TDBXRowsTable> TDBXDynalinkConnection::ExecuteQuery(const std::string& sql) {
  // Sends the text as it is, without preparing it. The overload with values prepares the statement
  // even when the list is empty.
  return ExecuteQuery(sql, {}, false);
}

std::unique_ptr<TDBXRowsTable> TDBXDynalinkConnection::ExecuteQuery(const std::string& sql,
                                                                    const std::vector<TDBXValue>& values) {
  return ExecuteQuery(sql, values, true);
}

std::unique_ptr<TDBXRowsTable> TDBXDynalinkConnection::ExecuteQuery(const std::string& sql,
                                                                    const std::vector<TDBXValue>& values,
                                                                    bool bound) {
  // Everything is decoded before the command is made: text that is not
  // well-formed UTF-8 sends nothing.
  const std::u16string text = Utf8ToUtf16(sql, "query");
  std::vector<std::u16string> units;
  // An absent value gets an empty placeholder, so that units and values keep the same indexes;
  // which of the two it was is decided later from values. The vector lives until the method
  // returns, so the pointers handed to the driver stay valid through the execution.
  for (const TDBXValue& v : values) units.push_back(v ? Utf8ToUtf16(*v, "value") : std::u16string());
  if (values.size() > 65535) throw EDBXError("A query takes at most 65,535 values");
  TCommandHolder command{FApi->DBXBase_Close, static_cast<DBXHandle>(Command())};
  DBXReader reader = nullptr;
  int32_t status = DBX_SUCCESS;
  if (!bound) {
    status = FApi->DBXCommand_ExecuteImmediate(command.Handle, text.c_str(), &reader);
  } else {
    // Each value is an nvarchar parameter of the statement (the driver
    // sends it with sp_executesql), never a part of its text.
    status = FApi->DBXCommand_Prepare(command.Handle, text.c_str(), static_cast<int32_t>(values.size()));
    if (status != DBX_SUCCESS) Fail(command.Handle, status, "prepare the query");
    for (size_t i = 0; i < values.size(); ++i) {
      const auto ordinal = static_cast<int32_t>(i);
      // The size is in bytes, two for each UTF-16 unit: "abc" states 6. The call that sets the
      // value takes its length in units, 3 for the same text.
      const int64_t size = static_cast<int64_t>(units[i].size()) * 2;
      status = FApi->DBXParameterRow_SetParameterType(command.Handle, ordinal, u"", 0, DBX_PARAM_IN,
                                                      DBX_TYPE_WIDESTRING, 0, size, 0, 0);
      if (status != DBX_SUCCESS) Fail(command.Handle, status, "describe a parameter of the query");
      // An empty text and an absent value differ here: the first is sent as a string of length
      // zero, the second as NULL.
      status = values[i] ? FApi->DBXWritableRow_SetWideString(command.Handle, ordinal, units[i].data(),
                                                              static_cast<int64_t>(units[i].size()))
                         : FApi->DBXWritableRow_SetNull(command.Handle, ordinal);
      if (status != DBX_SUCCESS) Fail(command.Handle, status, "set a parameter of the query");
    }
    status = FApi->DBXCommand_Execute(command.Handle, &reader);
  }
  if (status != DBX_SUCCESS) Fail(command.Handle, status, "run the query");
  // Statements before the first result set (counts) are stepped over.
  while (!reader) {
    status = FApi->DBXCommand_GetNextReader(command.Handle, &reader);
    // A batch that gives no result set yields a table with no columns and no rows, so the caller
    // gets an object whose Next returns false and not a null pointer.
    if (status == DBX_NO_MORE_RESULTS) return std::make_unique<TDBXRowsTable>(0, std::vector<std::vector<TDBXValue>>());
    if (status != DBX_SUCCESS) Fail(command.Handle, status, "run the query");
  }
  int32_t columns = 0;
  status = FApi->DBXReader_GetColumnCount(reader, &columns);
  if (status != DBX_SUCCESS || columns < 0) Fail(reader, status, "count the result's columns");
  struct TColumn {
    int32_t Type = 0, SubType = 0, Precision = 0, Scale = 0, Flags = 0;
    int64_t Length = 0;
  };
  std::vector<TColumn> meta(static_cast<size_t>(columns));
  // The columns are described once, before the first row. The types read here decide, for every
  // row, which driver call is used.
  for (int32_t i = 0; i < columns; ++i) {
    TColumn& m = meta[i];
    status = FApi->DBXReader_GetColumnMetadata(reader, i, nullptr, &m.Type, &m.SubType, &m.Length, &m.Precision,
                                               &m.Scale, &m.Flags);
    if (status != DBX_SUCCESS) Fail(reader, status, "describe a result column");
    // Text columns are read into buffers of the stated length; a length
    // beyond any catalog text is refused rather than allocated.
    if ((m.Type == DBX_TYPE_ANSISTRING || m.Type == DBX_TYPE_WIDESTRING) && (m.Length < 0 || m.Length > (1 << 20)))
      throw EDBXError("Column " + std::to_string(i + 1) + " states a text length of " + std::to_string(m.Length));
  }
  std::vector<std::vector<TDBXValue>> rows;
  // The loop ends on any status but success, whether the data is finished or a read failed; the
  // test after it tells the two apart.
  while ((status = FApi->DBXReader_Next(reader)) == DBX_SUCCESS) {
    std::vector<TDBXValue> row;
    for (int32_t i = 0; i < columns; ++i) {
      const TColumn& m = meta[i];
      int32_t isNull = 0;
      std::string value;
      auto check = [&](int32_t s) {
        if (s != DBX_SUCCESS) Fail(reader, s, "read column " + std::to_string(i + 1));
      };
      switch (m.Type) {
        case DBX_TYPE_BOOLEAN:
        case DBX_TYPE_UINT8:
        case DBX_TYPE_INT8:
        case DBX_TYPE_INT16: {
          // All four types are read into 16 bits, which has room for the full range of each: an
          // unsigned byte of 255 stays 255 and does not turn negative. A boolean becomes "1" or
          // "0", not a word.
          int16_t v = 0;
          check(m.Type == DBX_TYPE_BOOLEAN ? FApi->DBXRow_GetBoolean(reader, i, &v, &isNull)
                : m.Type == DBX_TYPE_UINT8 ? FApi->DBXRow_GetUInt8(reader, i, &v, &isNull)
                : m.Type == DBX_TYPE_INT8  ? FApi->DBXRow_GetInt8(reader, i, &v, &isNull)
                                           : FApi->DBXRow_GetInt16(reader, i, &v, &isNull));
          value = m.Type == DBX_TYPE_BOOLEAN ? (v != 0 ? "1" : "0") : std::to_string(v);
          break;
        }
        case DBX_TYPE_INT32: {
          int32_t v = 0;
          check(FApi->DBXRow_GetInt32(reader, i, &v, &isNull));
          value = std::to_string(v);
          break;
        }
        case DBX_TYPE_INT64: {
          int64_t v = 0;
          check(FApi->DBXRow_GetInt64(reader, i, &v, &isNull));
          value = std::to_string(v);
          break;
        }
        case DBX_TYPE_SINGLE:
        case DBX_TYPE_DOUBLE: {
          double v = 0;
          if (m.Type == DBX_TYPE_SINGLE) {
            float f = 0;
            check(FApi->DBXRow_GetSingle(reader, i, &f, &isNull));
            v = f;
          } else {
            check(FApi->DBXRow_GetDouble(reader, i, &v, &isNull));
          }
          // The shortest text that reads back as the same value (as the
          // driver writes floating values as text).
          char b[64];
          // A single is formatted as a float again, since as a double it would show digits it
          // never had: 0.1 would read 0.10000000149011612 and not 0.1.
          const std::to_chars_result r = m.Type == DBX_TYPE_SINGLE ? std::to_chars(b, b + sizeof b, float(v))
                                                                   : std::to_chars(b, b + sizeof b, v);
          value.assign(b, r.ptr);
          break;
        }
        case DBX_TYPE_BCD:
        case DBX_TYPE_FMTBCD: {
          TBcd v{};
          check(FApi->DBXRow_GetBcd(reader, i, &v, &isNull));
          // Passing the column's scale gives all values of one column at least the same number of
          // decimals.
          value = BcdText(v, m.Scale);
          break;
        }
        case DBX_TYPE_ANSISTRING:
        case DBX_TYPE_WIDESTRING:
        case DBX_TYPE_BLOB:
        case DBX_TYPE_BYTES:
        case DBX_TYPE_VARBYTES: {
          // Text too is read by its length, whole (GetString and
          // GetWideString end a value at a NUL of its own).
          int64_t length = 0;
          check(FApi->DBXRow_GetByteLength(reader, i, &length, &isNull));
          // A NULL has no bytes to read, so the switch is left before the buffer is made; the push
          // after it adds an absent value.
          if (isNull) break;
          if (length < 0 || length > (int64_t(1) << 30)) Fail(reader, DBX_FAILURE, "read a value this long");
          // The extra byte means that the buffer is never empty, so its data pointer can be passed
          // on even for a value of length zero.
          std::vector<uint8_t> b(static_cast<size_t>(length) + 1, 0);
          int64_t got = 0;
          check(FApi->DBXRow_GetBytes(reader, i, 0, b.data(), length + 1, 0, length, &got, &isNull));
          // The count comes from the driver and sizes the copies below, so it is held between zero
          // and the length the buffer was made for.
          got = std::clamp<int64_t>(got, 0, length);
          if (m.Type == DBX_TYPE_WIDESTRING || (m.Type == DBX_TYPE_BLOB && m.SubType == DBX_SUBTYPE_WIDEMEMO)) {
            // Two bytes make one unit, and a single byte left over at the end is dropped: 7 bytes
            // give 3 units.
            std::vector<char16_t> u(static_cast<size_t>(got) / 2);
            // An empty text has no storage to copy into (a null pointer).
            if (!u.empty()) std::memcpy(u.data(), b.data(), u.size() * 2);
            value = Utf16ToUtf8(u.data(), u.size());
          } else if (m.Type == DBX_TYPE_ANSISTRING || (m.Type == DBX_TYPE_BLOB && m.SubType == DBX_SUBTYPE_MEMO)) {
            value.assign(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(got));
            // A uniqueidentifier: the driver gives its text in braces; the
            // server's own form, which other clients read, has none.
            if (m.Type == DBX_TYPE_ANSISTRING && m.SubType == DBX_SUBTYPE_FIXED && m.Precision == 38 &&
                m.Length == 39 && IsBracedGuid(value))
              value = value.substr(1, 36);
          } else {
            // Binary values become hexadecimal text behind "0x", two digits a byte with the upper
            // half first. The bytes 0A FF give "0x0AFF", and an empty value gives "0x" alone,
            // which still differs from NULL.
            static const char* const hex = "0123456789ABCDEF";
            value = "0x";
            for (int64_t k = 0; k < got; ++k) {
              value += hex[b[k] >> 4];
              value += hex[b[k] & 15];
            }
          }
          break;
        }
        default:
          // The type is tested as rows are read, so a query with such a column fails at its first
          // row, even where the value is NULL, but succeeds when it returns no rows.
          throw EDBXError("Column " + std::to_string(i + 1) + " is of type " + TypeName(m.Type) +
                          ", which the stand-in does not read");
      }
      // The null flag decides, not the text: a NULL integer has produced "0" by now, and that text
      // is thrown away here.
      row.push_back(isNull ? TDBXValue() : TDBXValue(std::move(value)));
    }
    rows.push_back(std::move(row));
  }
  // Anything but the end of the data is an error, so rows read before a failure are not returned
  // as if they were the full result.
  if (status != DBX_END_OF_DATA) Fail(reader, status, "read the next row");
  // The rest of the batch runs to its end: a statement of it that failed
  // fails the query.
  StepOverResults(command.Handle, "run the query");
  return std::make_unique<TDBXRowsTable>(columns, std::move(rows));
}

// Steps to the end of the batch, ignoring any result sets on the way. Errors of later statements
// show up only while stepping, so stopping early would hide them. The text in what completes the
// message that Fail throws.
void TDBXDynalinkConnection::StepOverResults(void* command, const char* what) {
  for (;;) {
    DBXReader reader = nullptr;
    const int32_t status = FApi->DBXCommand_GetNextReader(static_cast<DBXCommand>(command), &reader);
    if (status == DBX_NO_MORE_RESULTS) return;
    if (status != DBX_SUCCESS) Fail(command, status, what);
  }
}

int64_t TDBXDynalinkConnection::ExecuteUpdate(const std::string& sql) {
  TCommandHolder command{FApi->DBXBase_Close, static_cast<DBXHandle>(Command())};
  const std::u16string text = Utf8ToUtf16(sql, "statement");
  DBXReader reader = nullptr;
  int32_t status = FApi->DBXCommand_ExecuteImmediate(command.Handle, text.c_str(), &reader);
  if (status != DBX_SUCCESS) Fail(command.Handle, status, "run the statement");
  // The count of the last statement that gave one: a PRINT, SET or other
  // statement without a count after it does not take it away.
  int64_t rows = -1;
  for (;;) {
    // Only a statement without a result set is asked for its count. For an UPDATE of 3 rows
    // followed by a statement that reports -1, rows becomes 3 and stays 3.
    if (reader == nullptr) {
      int64_t count = -1;
      status = FApi->DBXCommand_GetRowsAffected(command.Handle, &count);
      if (status != DBX_SUCCESS) Fail(command.Handle, status, "count the rows affected");
      if (count >= 0) rows = count;
    }
    // Cleared before each step, so that a non-null reader afterwards can only come from the new
    // result and not from the one before.
    reader = nullptr;
    status = FApi->DBXCommand_GetNextReader(command.Handle, &reader);
    // Returns -1 when no statement of the batch gave a count, which keeps that case apart from a
    // statement that affected 0 rows.
    if (status == DBX_NO_MORE_RESULTS) return rows;
    if (status != DBX_SUCCESS) Fail(command.Handle, status, "step to the next result");
  }
}

}  // namespace jvo
