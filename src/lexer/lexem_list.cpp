#include "lexer/lexem_list.h"

#include <algorithm>

namespace jvo {

// ---- TLexemList ----

TLexemList::~TLexemList() { delete FIndexes.exchange(nullptr); }

void TLexemList::Changed() {
  TIntValueStringList::Changed();
  delete FIndexes.exchange(nullptr);
}

TLexemList::TIndex* TLexemList::MakeIndex() const {
  auto* index = new TIndex;
  index->Lists.Add(nullptr);
  for (int i = 0; i < Count(); ++i) {
    const int len = static_cast<int>(GetKey(i).size());
    if (len == 0) continue;
    if (index->Lists.Count() < len + 1) index->Lists.SetCount(len + 1);
    TPositions* bucket = index->Lists[len];
    if (bucket == nullptr) {
      bucket = new TPositions;
      index->Lists.SetItems(len, bucket);
    }
    bucket->push_back(i);
  }
  index->MaxLength = index->Lists.Count() - 1;
  return index;
}

const TLexemList::TIndex* TLexemList::Index() const {
  TIndex* index = FIndexes.load(std::memory_order_acquire);
  if (index != nullptr) return index;
  // Two readers may both build; the first to publish wins and the other
  // drops its copy. Both copies are equal, since the list does not change
  // while it is read.
  TIndex* built = MakeIndex();
  TIndex* expected = nullptr;
  if (FIndexes.compare_exchange_strong(expected, built, std::memory_order_acq_rel, std::memory_order_acquire))
    return built;
  delete built;
  return expected;
}

void TLexemList::BuildIndex() const { Index(); }

const TLexemList::TPositions* TLexemList::GetIndex(int Len) const {
  const TIndex* index = Index();
  if (Len < 0 || Len >= index->Lists.Count()) return nullptr;
  return index->Lists[Len];
}

int TLexemList::MaxLength() const { return Index()->MaxLength; }

// ---- TClauseList ----

int TClauseList::IndexOf(int32_t Item) const {
  const auto it = std::find(FItems.begin(), FItems.end(), Item);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

int TClauseList::Add(int32_t Item) {
  FItems.push_back(Item);
  return Count() - 1;
}

int32_t TClauseList::Get(int Index) const {
  if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
  return FItems[Index];
}

void TClauseList::Put(int Index, int32_t Item) {
  if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
  FItems[Index] = Item;
}

}  // namespace jvo
