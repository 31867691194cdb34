#include "pki/oid_registry.h"

#include <optional>

#include "foundation/value_string_lists.h"
#include "rtl/fork_locks.h"

namespace jvo {

namespace {

struct TOID_DESC {
  const char16_t* OId;
  const char16_t* Desc;
};

const TOID_DESC kOids[] = {
#include "pki/oid_table.inc"
};

// The lookup list: keys are the OIDs, values the names, sorted by key.
struct TOidList {
  TStrValueStringList List;
  TOidList() {
    for (const auto& row : kOids) List.Add(row.OId, row.Desc);
    List.Sort();
  }
};

// Built by the first lookup under the build lock (held across fork, so a
// child never meets it half made); freed when the library unloads. A
// process that reads no certificate never builds it.
constinit TOnceFlag gOidListOnce;
constinit std::optional<TOidList> gOidList;

const TStrValueStringList& OidList() {
  CallOnce(gOidListOnce, [] { gOidList.emplace(); });
  return gOidList->List;
}

}  // namespace

String OidToName(StringView Oid) {
  const TStrValueStringList& l = OidList();
  const int i = l.IndexOf(Oid);
  return i < 0 ? String() : l.GetValue(i);
}

String NameToOid(StringView Name) {
  for (const auto& row : kOids)
    if (SameText(row.Desc, Name)) return row.OId;
  return String();
}

int OidRegistryCount() { return static_cast<int>(sizeof kOids / sizeof kOids[0]); }

}  // namespace jvo
