#include "dbx/sqlserver_driver.h"

#include "dbx/sqlserver_connection.h"
#include "rtl/fork_locks.h"

namespace jvo {

namespace {

TMSSQLDriver* gSlots[3] = {nullptr, nullptr, nullptr};

TDriverVariant SlotOf(TMSProvider provider) {
  switch (provider) {
    case prCompact: return dvCompact;
    case prDirect: return dvDirect;
    default: return dvSQLServer;
  }
}

// VendorIs: Vendor (already lower-case) is Name or Name.dll.
bool VendorIs(const String& vendor, const char16_t* name) {
  return vendor == name || vendor == String(name) + u".dll";
}

}  // namespace

TCriticalSection& DriverLock() {
  // Held across fork before the handle table's lock (a driver's last close
  // takes both in this order).
  static TForkSafeSection lock(frOuter);
  // A child no fork handler ran in is adopted before it takes the lock (a
  // thread of its parent may have held it).
  SeeProcess();
  return lock;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gSqlserverDriverAtLoad = (static_cast<void>(DriverLock()), true);
}  // namespace

constinit TCallGate gDriverGate;

void EnterDriverLock() noexcept { DriverLock().Enter(); }
void LeaveDriverLock() noexcept { DriverLock().Leave(); }

TMSSQLDriver::TMSSQLDriver(TMSProvider provider, TCompactVersion compactVersion,
                           TNativeClientVersion nativeClientVersion)
    : FProvider(provider), FCompactVersion(compactVersion), FNativeClientVersion(nativeClientVersion) {
  TCriticalSectionLock lock(DriverLock());
  gSlots[SlotOf(provider)] = this;
}

TMSSQLDriver::~TMSSQLDriver() {
  TCriticalSectionLock lock(DriverLock());
  if (gSlots[SlotOf(FProvider)] == this) gSlots[SlotOf(FProvider)] = nullptr;
}

TCRSQLConnection* TMSSQLDriver::getSQLConnection() {
  auto* connection = new TSQLServerSQLConnection(FIdeVer);
  connection->SetProvider(FProvider);
  if (FProvider == prCompact) connection->SetCompactVersion(FCompactVersion);
  else if (FProvider == prNativeClient) connection->SetNativeClientVersion(FNativeClientVersion);
  return connection;
}

TMSSQLDriver* GetSharedDriver(TDriverVariant variant, const char16_t* vendorLib) {
  TCriticalSectionLock lock(DriverLock());
  if (gSlots[variant] != nullptr) return gSlots[variant];
  const String vendor = LowerCase(vendorLib != nullptr ? StringView(vendorLib) : StringView());
  TMSProvider provider = prAuto;
  TCompactVersion compact = cvAuto;
  TNativeClientVersion native = ncAuto;
  switch (variant) {
    case dvSQLServer:
      if (VendorIs(vendor, u"sqloledb")) {
        provider = prSQL;
      } else if (VendorIs(vendor, u"sqlncli")) {
        provider = prNativeClient;
      } else if (VendorIs(vendor, u"sqlncli10")) {
        provider = prNativeClient;
        native = nc2008;
      } else if (VendorIs(vendor, u"sqlncli11")) {
        provider = prNativeClient;
        native = nc2012;
      } else if (VendorIs(vendor, u"msoledbsql")) {
        provider = prMSOLEDB;
      }
      break;
    case dvDirect: provider = prDirect; break;
    case dvCompact:
      provider = prCompact;
      if (VendorIs(vendor, u"sqlceoledb30")) compact = cv30;
      else if (VendorIs(vendor, u"sqlceoledb35")) compact = cv35;
      else if (VendorIs(vendor, u"sqlceoledb40")) compact = cv40;
      break;
  }
  return new TMSSQLDriver(provider, compact, native);  // registers itself in its slot
}

}  // namespace jvo
