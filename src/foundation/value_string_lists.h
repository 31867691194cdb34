// TIntValueStringList, TStrValueStringList: ordered (key, value) pair lists.
//
// Unsorted after creation: Add appends and duplicate keys are allowed, and a
// key search is linear and finds the first match. After Sort the keys stand in
// ascending CompareText order (ASCII letters folded to upper case, no locale),
// a search is a bisection that ends on the first of equal keys, and Add
// inserts at the key's place, raising "String "<key>" is already in the list"
// for a key that is present. Nothing switches a sorted list back.
//
// Indexes are 0-based; an index outside the list raises EListError and leaves
// the list unchanged. Neither class locks.
#pragma once

#include <cstdint>
#include <vector>

#include "rtl/ustring.h"

namespace jvo {

namespace detail {
// The search shared by both lists: returns whether key was found and the
// index of the first equal key, or the insertion place (sorted) / -1
// (unsorted) when absent.
template <class Pairs>
bool FindKey(const Pairs& pairs, bool sorted, StringView key, int& index);
[[noreturn]] void RaiseDuplicateKey(StringView key);
}  // namespace detail

class TIntValueStringList {
 public:
  TIntValueStringList() = default;
  virtual ~TIntValueStringList() = default;
  TIntValueStringList(const TIntValueStringList&) = delete;
  TIntValueStringList& operator=(const TIntValueStringList&) = delete;

  // Assign: Clear, then Add of every pair of source in index order; the
  // sorted mode of this list is kept.
  void Assign(const TIntValueStringList& source);
  int Add(const String& s, int32_t code);
  void Insert(int index, const String& key, int32_t value);
  void Delete(int index);
  void Clear();
  int IndexOf(StringView key) const;
  bool TryGetValue(StringView key, int32_t& value) const;
  void Sort();

  const String& GetKey(int index) const;
  int32_t GetValue(int index) const;
  void SetValue(int index, int32_t value);  // does not call Changed
  int Count() const { return static_cast<int>(FCodeStrings.size()); }
  bool Sorted() const { return FSorted; }

 protected:
  // Changed: called after every Insert, Delete, Clear and Sort.
  virtual void Changed() {}
  bool Find(StringView key, int& index) const;

 private:
  struct TPair {
    String Key;
    int32_t Value;
  };
  void Check(int index) const;
  std::vector<TPair> FCodeStrings;
  bool FSorted = false;
};

class TStrValueStringList {
 public:
  TStrValueStringList() = default;
  virtual ~TStrValueStringList() = default;
  TStrValueStringList(const TStrValueStringList&) = delete;
  TStrValueStringList& operator=(const TStrValueStringList&) = delete;

  void Assign(const TStrValueStringList& source);
  int Add(const String& key, const String& value);
  // Insert: CheckItem(key, value) first, then stores the pair at index.
  void Insert(int index, const String& key, const String& value);
  void Delete(int index);
  void Clear();
  // Remove: deletes the pair found by key; nothing when it is absent.
  void Remove(StringView key);
  int IndexOf(StringView key) const;
  bool TryGetValue(StringView key, String& value) const;
  void Sort();

  const String& GetKey(int index) const;
  const String& GetValue(int index) const;
  void SetValue(int index, const String& value);
  // GetName: the value of the pair with that key, or the empty string.
  String GetName(StringView key) const;
  // SetName: replaces the value of the pair with that key, or adds the pair
  // where Add would put it.
  void SetName(const String& key, const String& value);
  int Count() const { return static_cast<int>(FStrValueStrings.size()); }
  bool Sorted() const { return FSorted; }

 protected:
  // CheckItem: validation hook of Insert; raise to reject the pair.
  virtual void CheckItem(const String& key, const String& value) {
    (void)key;
    (void)value;
  }
  bool Find(StringView key, int& index) const;

 private:
  struct TPair {
    String Key;
    String Value;
  };
  void Check(int index) const;
  std::vector<TPair> FStrValueStrings;
  bool FSorted = false;
};

}  // namespace jvo
