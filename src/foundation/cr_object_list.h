// TCRObjectList: an ordered list of objects that owns its entries.
//
// Delete, Remove, Clear, lowering Count and assigning over an entry destroy
// the objects that leave; Extract hands an object back alive (ExtractAll
// every object at once); destroying the list destroys every entry still in
// it. Null entries are allowed and skipped when destroying. Indexes are
// 0-based; an index outside the list raises EListError and leaves the list
// unchanged.
//
// T is the static type of the entries (TObject-derived or any class with a
// virtual destructor when derived classes are stored).
#pragma once

#include <utility>
#include <vector>

#include "rtl/exception.h"

namespace jvo {

template <class T>
class TCRObjectList {
 public:
  TCRObjectList() = default;
  TCRObjectList(const TCRObjectList&) = delete;
  TCRObjectList& operator=(const TCRObjectList&) = delete;
  virtual ~TCRObjectList() { Clear(); }

  int Count() const { return static_cast<int>(FItems.size()); }
  T* Items(int index) const {
    Check(index);
    return FItems[index];
  }
  T* operator[](int index) const { return Items(index); }

  // SetItems: replaces the entry; the old one is destroyed (unless it is the
  // same object).
  void SetItems(int index, T* item) {
    Check(index);
    T* old = FItems[index];
    FItems[index] = item;
    if (old != item) delete old;
  }

  // Reserve: room for count entries, so that adding them allocates once.
  void Reserve(int count) {
    if (count > 0) FItems.reserve(static_cast<size_t>(count));
  }
  int Add(T* item) {
    FItems.push_back(item);
    return Count() - 1;
  }
  void Insert(int index, T* item) {
    if (index < 0 || index > Count()) RaiseListIndexError(index);
    FItems.insert(FItems.begin() + index, item);
  }
  void Delete(int index) {
    Check(index);
    T* old = FItems[index];
    FItems.erase(FItems.begin() + index);
    delete old;
  }
  int IndexOf(const T* item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i] == item) return static_cast<int>(i);
    return -1;
  }
  // Remove: deletes the first entry equal to item; returns its former index
  // or -1.
  int Remove(T* item) {
    const int index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }
  // Extract: takes item out of the list without destroying it; null when it
  // is not in the list.
  T* Extract(T* item) {
    const int index = IndexOf(item);
    if (index < 0) return nullptr;
    FItems.erase(FItems.begin() + index);
    return item;
  }
  // ExtractAll: takes every entry out of the list without destroying it,
  // in the list's order; the list is left empty.
  std::vector<T*> ExtractAll() noexcept {
    std::vector<T*> items;
    items.swap(FItems);
    return items;
  }
  void Clear() {
    std::vector<T*> items;
    items.swap(FItems);
    for (T* item : items) delete item;
  }
  // SetCount: growing adds null entries, shrinking destroys the tail.
  void SetCount(int count) {
    if (count < 0) RaiseListIndexError(count);
    while (Count() > count) Delete(Count() - 1);
    FItems.resize(count, nullptr);
  }
  void Exchange(int a, int b) {
    Check(a);
    Check(b);
    std::swap(FItems[a], FItems[b]);
  }
  T* First() const { return Items(0); }
  T* Last() const { return Items(Count() - 1); }

  typename std::vector<T*>::const_iterator begin() const { return FItems.begin(); }
  typename std::vector<T*>::const_iterator end() const { return FItems.end(); }

 private:
  void Check(int index) const {
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
  }
  std::vector<T*> FItems;
};

}  // namespace jvo
