// The OID registry: display names of object identifiers and back. A
// constant table (sorted by OID text) and one sorted lookup list built from
// it on first use; both are only read afterwards, so lookups need no lock.
#pragma once

#include "rtl/ustring.h"

namespace jvo {

// OidToName: the name of the OID's row, empty when there is none.
String OidToName(StringView Oid);
// NameToOid: the OID of the first row (in table order) whose name equals
// Name without regard to ASCII case; empty when there is none.
String NameToOid(StringView Name);
// OidRegistryCount: the number of rows.
int OidRegistryCount();

}  // namespace jvo
