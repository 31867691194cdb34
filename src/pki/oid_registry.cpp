#include "pki/oid_registry.h"

#include "foundation/value_string_lists.h"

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

const TStrValueStringList& OidList() {
  static const TOidList list;
  return list.List;
}

// Built when the library loads, so the first lookups do not race to build it.
[[maybe_unused]] const TStrValueStringList& kInitOidList = OidList();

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
