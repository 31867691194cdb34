// TMSSQLDriver: the driver object of one variant of the SQL Server driver
// (the SQL Server, Direct and Compact entries), and the three process-wide
// slots that hold the driver of each variant while it is referenced.
//
// GetSharedDriver is what the entry functions do: under one process-wide
// lock, the slot's driver, or a new one made from the variant and VendorLib
// (read only when the slot is empty). The driver's reference count belongs
// to the exports; a driver empties its slot when it is destroyed.
#pragma once

#include "dbx/dbx_object.h"
#include "zud/mssql_connection.h"

namespace jvo {

enum TDriverVariant : uint8_t { dvSQLServer, dvDirect, dvCompact };

class TMSSQLDriver : public TCRSQLDriver {
 public:
  TMSSQLDriver(TMSProvider provider, TCompactVersion compactVersion, TNativeClientVersion nativeClientVersion);
  ~TMSSQLDriver() override;
  TCRSQLConnection* getSQLConnection() override;

  TMSProvider FProvider;
  TCompactVersion FCompactVersion;
  TNativeClientVersion FNativeClientVersion;
};

// GetSharedDriver: the driver of the variant (see above).
TMSSQLDriver* GetSharedDriver(TDriverVariant variant, const char16_t* vendorLib);

// The process-wide lock of the driver slots, the loader references and the
// transaction counter.
TCriticalSection& DriverLock();

// gDriverGate: the call gate the exports give every driver they hand out
// (TCRSQLObject::FCallGate). Its own lock is never taken: a call on a
// driver holds DriverLock instead, under which drivers are made and freed
// and which a fork holds across itself. EnterDriverLock, LeaveDriverLock:
// DriverLock taken and let go of, out of line (the exports' call lock
// stays small enough to be inlined into every export).
extern TCallGate gDriverGate;
[[gnu::cold]] void EnterDriverLock() noexcept;
[[gnu::cold]] void LeaveDriverLock() noexcept;

}  // namespace jvo
