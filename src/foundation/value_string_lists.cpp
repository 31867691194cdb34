/*
 * Implements two lists of key and value pairs, one with integer values and one with string values,
 * over a shared key search. Lookups by key go through Find, which scans or bisects depending on
 * the sorted flag, and Add uses the same search to choose the insertion place. Sort sets that
 * flag, and from then on the results depend on the pairs staying in key order.
 */
#include "foundation/value_string_lists.h"

#include <algorithm>

#include "rtl/exception.h"

namespace jvo {

namespace detail {

template <class Pairs>
bool FindKey(const Pairs& pairs, bool sorted, StringView key, int& index) {
  index = -1;
  bool found = false;
  if (sorted) {
    int low = 0;
    int high = static_cast<int>(pairs.size()) - 1;
    while (low <= high) {
      // Searching B in A, B, B, C: middle 1 matches and high becomes 0, middle 0 is less and low
      // becomes 1, the first B. For an absent key, low ends on the first greater key, or on the
      // size when there is none.
      const int middle = (low + high) / 2;
      const int c = CompareText(pairs[middle].Key, key);
      if (c < 0) {
        low = middle + 1;
      } else {
        // Keep bisecting below a match: low ends on the first of equal keys
        // (a sorted list may hold duplicates added before Sort).
        high = middle - 1;
        if (c == 0) found = true;
      }
    }
    index = low;
  } else {
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (CompareText(pairs[i].Key, key) == 0) {
        index = static_cast<int>(i);
        found = true;
        break;
      }
    }
  }
  return found;
}

void RaiseDuplicateKey(StringView key) {
  String msg = u"String \"";
  msg += key;
  msg += u"\" is already in the list";
  throw Exception(std::move(msg));
}

}  // namespace detail

// ---- TIntValueStringList ----

void TIntValueStringList::Check(int index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
}

bool TIntValueStringList::Find(StringView key, int& index) const {
  return detail::FindKey(FCodeStrings, FSorted, key, index);
}

void TIntValueStringList::Assign(const TIntValueStringList& source) {
  // Without this test, Clear would empty the source before the copy.
  if (&source == this) return;
  Clear();
  for (const auto& p : source.FCodeStrings) Add(p.Key, p.Value);
}

int TIntValueStringList::Add(const String& s, int32_t code) {
  int index = Count();
  if (FSorted) {
    // Find replaces the append position with the insertion place. An unsorted list skips the
    // search, so index stays at Count().
    if (Find(s, index)) detail::RaiseDuplicateKey(s);
  }
  Insert(index, s, code);
  return index;
}

// An index equal to Count() appends. The key order is not checked, so on a sorted list the caller
// must pass an index that keeps it, or later bisections can miss keys.
void TIntValueStringList::Insert(int index, const String& key, int32_t value) {
  if (index < 0 || index > Count()) RaiseListIndexError(index);
  FCodeStrings.insert(FCodeStrings.begin() + index, TPair{key, value});
  Changed();
}

void TIntValueStringList::Delete(int index) {
  Check(index);
  FCodeStrings.erase(FCodeStrings.begin() + index);
  Changed();
}

void TIntValueStringList::Clear() {
  FCodeStrings.clear();
  Changed();
}

int TIntValueStringList::IndexOf(StringView key) const {
  int index;
  // On a sorted list a failed Find still leaves an insertion place in index, so the returned flag
  // decides, not the index.
  return Find(key, index) ? index : -1;
}

bool TIntValueStringList::TryGetValue(StringView key, int32_t& value) const {
  int index;
  if (Find(key, index)) {
    value = FCodeStrings[index].Value;
    return true;
  }
  // A missing key also yields 0, so only the return value tells it from a stored 0.
  value = 0;
  return false;
}

void TIntValueStringList::Sort() {
  // The stable sort keeps equal keys in their earlier relative order, so the pair that a linear
  // search found first is still the one found after sorting.
  std::stable_sort(FCodeStrings.begin(), FCodeStrings.end(),
                   [](const TPair& a, const TPair& b) { return CompareText(a.Key, b.Key) < 0; });
  FSorted = true;
  // Called after the flag is set, so an override already sees Sorted() as true.
  Changed();
}

const String& TIntValueStringList::GetKey(int index) const {
  Check(index);
  // The reference points into the list's storage; copy the key before changing the list.
  return FCodeStrings[index].Key;
}

int32_t TIntValueStringList::GetValue(int index) const {
  Check(index);
  return FCodeStrings[index].Value;
}

void TIntValueStringList::SetValue(int index, int32_t value) {
  Check(index);
  FCodeStrings[index].Value = value;
}

// ---- TStrValueStringList ----

void TStrValueStringList::Check(int index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
}

bool TStrValueStringList::Find(StringView key, int& index) const {
  return detail::FindKey(FStrValueStrings, FSorted, key, index);
}

void TStrValueStringList::Assign(const TStrValueStringList& source) {
  if (&source == this) return;
  Clear();
  for (const auto& p : source.FStrValueStrings) Add(p.Key, p.Value);
}

int TStrValueStringList::Add(const String& key, const String& value) {
  int index = Count();
  if (FSorted) {
    if (Find(key, index)) detail::RaiseDuplicateKey(key);
  }
  Insert(index, key, value);
  return index;
}

void TStrValueStringList::Insert(int index, const String& key, const String& value) {
  if (index < 0 || index > Count()) RaiseListIndexError(index);
  // The hook runs after the index check and before the insertion, so a rejected pair leaves the
  // list as it was. Add reaches it through this method, while replacing a value in SetValue or
  // SetName does not.
  CheckItem(key, value);
  FStrValueStrings.insert(FStrValueStrings.begin() + index, TPair{key, value});
}

void TStrValueStringList::Delete(int index) {
  Check(index);
  FStrValueStrings.erase(FStrValueStrings.begin() + index);
}

void TStrValueStringList::Clear() { FStrValueStrings.clear(); }

void TStrValueStringList::Remove(StringView key) {
  int index;
  // With duplicate keys one call deletes just the first match.
  if (Find(key, index)) Delete(index);
}

int TStrValueStringList::IndexOf(StringView key) const {
  int index;
  return Find(key, index) ? index : -1;
}

bool TStrValueStringList::TryGetValue(StringView key, String& value) const {
  int index;
  if (Find(key, index)) {
    value = FStrValueStrings[index].Value;
    return true;
  }
  value.clear();
  return false;
}

void TStrValueStringList::Sort() {
  std::stable_sort(FStrValueStrings.begin(), FStrValueStrings.end(),
                   [](const TPair& a, const TPair& b) { return CompareText(a.Key, b.Key) < 0; });
  FSorted = true;
}

const String& TStrValueStringList::GetKey(int index) const {
  Check(index);
  return FStrValueStrings[index].Key;
}

const String& TStrValueStringList::GetValue(int index) const {
  Check(index);
  return FStrValueStrings[index].Value;
}

void TStrValueStringList::SetValue(int index, const String& value) {
  Check(index);
  FStrValueStrings[index].Value = value;
}

String TStrValueStringList::GetName(StringView key) const {
  int index;
  // An absent key and a stored empty value look the same here; TryGetValue tells them apart.
  return Find(key, index) ? FStrValueStrings[index].Value : String();
}

void TStrValueStringList::SetName(const String& key, const String& value) {
  int index;
  if (Find(key, index)) {
    FStrValueStrings[index].Value = value;
  } else {
    // The index from the failed Find is not reused, since it is -1 on an unsorted list; Add works
    // out the place itself.
    Add(key, value);
  }
}

}  // namespace jvo
