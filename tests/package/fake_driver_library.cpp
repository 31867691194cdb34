// A library with the driver library's loader exports and nothing behind
// them: DBXLoader_GetDriver answers the three entry names with a driver
// handle that records what it was given, and DBXBase_Close counts closes.
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct TFakeDriver {
  std::u16string Entry, VendorLib, LibraryName, PackageLoader;
  int Refs = 0;
};

TFakeDriver gDrivers[3];
int gCloses = 0;

std::u16string Lookup(int32_t count, const char16_t** names, const char16_t** values, const std::u16string& want) {
  auto lower = [](std::u16string s) {
    for (auto& c : s)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
  };
  for (int32_t i = 0; i < count; ++i)
    if (lower(names[i]) == lower(want)) return values[i] ? std::u16string(values[i]) : std::u16string();
  return std::u16string();
}

}  // namespace

extern "C" {

int32_t DBXLoader_GetDriver(int32_t count, const char16_t** names, const char16_t** values, void*, void** driver) {
  const std::u16string entry = Lookup(count, names, values, u"GetDriverFunc");
  const char16_t* entries[] = {u"getSQLDriverSQLServer", u"getSQLDriverSQLServerDirect",
                               u"getSQLDriverSQLServerCompact"};
  for (int i = 0; i < 3; ++i) {
    if (entry != entries[i]) continue;
    TFakeDriver& d = gDrivers[i];
    d.Entry = entry;
    d.VendorLib = Lookup(count, names, values, u"VendorLib");
    d.LibraryName = Lookup(count, names, values, u"LibraryName");
    d.PackageLoader = Lookup(count, names, values, u"DriverPackageLoader");
    ++d.Refs;
    *driver = &d;
    return 0;
  }
  return 5;
}

int32_t DBXBase_Close(void* handle) {
  ++gCloses;
  static_cast<TFakeDriver*>(handle)->Refs--;
  return 0;
}

// Test access: the recorded texts of a driver handle, as UTF-8 of ASCII.
int32_t FakeDriver_Describe(void* handle, char* out, int32_t size) {
  const TFakeDriver& d = *static_cast<TFakeDriver*>(handle);
  std::string s;
  for (const auto* t : {&d.Entry, &d.VendorLib, &d.LibraryName, &d.PackageLoader}) {
    for (char16_t c : *t) s += static_cast<char>(c < 0x80 ? c : '?');
    s += '|';
  }
  s += std::to_string(d.Refs);
  if (static_cast<int32_t>(s.size()) >= size) return -1;
  s.copy(out, s.size());
  out[s.size()] = 0;
  return static_cast<int32_t>(s.size());
}

int32_t FakeDriver_Closes() { return gCloses; }
}
