/*
 * Builds and probes the lookup index behind a list of lexeme texts, and keeps a plain ordered list
 * of codes. MakeIndex fills position buckets by key length for GetIndex, and a hash table with
 * first-character filters that Find consults before it calls Probe. PublishIndex installs the
 * result in one atomic pointer, which readers share without a lock until Changed deletes it. The
 * hash slots point into the list's own key strings, so an index must not outlive a change to the
 * list.
 */
#include "lexer/lexem_list.h"

#include <algorithm>

namespace jvo {

namespace {

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// A cheap hash of the folded text: its length and three of its characters
// (equal hashes are compared in full).
[[gnu::always_inline]] inline uint32_t HashFolded(const char16_t* text, int len) {
  // Needs len of at least 1, which Find and MakeIndex check first; for a length of 1 all three
  // reads hit the same character.
  const uint32_t h = ((static_cast<uint32_t>(FoldAscii(text[0])) * 31u + FoldAscii(text[len >> 1])) * 31u +
                      FoldAscii(text[len - 1])) * 31u + static_cast<uint32_t>(len);
  return (h * 0x9E3779B1u) >> 7;
}

}  // namespace

// ---- TLexemList ----

TLexemList::~TLexemList() { delete FIndexes.exchange(nullptr); }

void TLexemList::Changed() {
  TIntValueStringList::Changed();
  delete FIndexes.exchange(nullptr);
}

TLexemList::TIndex* TLexemList::MakeIndex() const {
  auto* index = new TIndex;
  std::fill(std::begin(index->Single), std::end(index->Single), -1);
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
    // Keys with lower-case letters and duplicates get a position here too, though the hash table
    // below leaves them out.
    bucket->push_back(i);
  }
  index->MaxLength = index->Lists.Count() - 1;
  // A power of two lets Mask replace a modulo, and at least half the slots stay empty, which is
  // what ends Probe's loop: 8 keys get 16 slots, 9 get 32.
  uint32_t slots = 16;
  while (slots < 2u * static_cast<uint32_t>(Count())) slots *= 2;
  index->Slots.assign(slots, TIndex::TSlot{});
  index->Mask = slots - 1;
  for (int i = 0; i < Count(); ++i) {
    const String& key = GetKey(i);
    if (key.empty() || std::any_of(key.begin(), key.end(), [](char16_t c) { return c >= u'a' && c <= u'z'; }))
      continue;  // a lookup folds to upper case: such a key can never match
    const uint32_t hash = HashFolded(key.data(), static_cast<int>(key.size()));
    uint32_t at = hash & index->Mask;
    bool duplicate = false;
    while (index->Slots[at].Key != nullptr && !duplicate) {
      duplicate = GetKey(index->Slots[at].Position) == key;
      at = (at + 1) & index->Mask;
    }
    if (!duplicate) index->Slots[at] = {key.data(), hash, static_cast<int32_t>(key.size()), i};
    // Set before the length test below, so that keys of 64 characters and more count for HasLonger
    // too.
    if (key.size() >= 2 && key[0] < 128) index->Longer[key[0]] = true;
    if (key[0] >= 128 || key.size() >= 64) continue;
    if (key.size() == 1 && index->Single[key[0]] < 0) index->Single[key[0]] = i;
    // "AS" sets bit 2 of entry 'A'. The shift needs a length below 64; Find skips this filter for
    // longer spans.
    index->LengthsByFirst[key[0]] |= uint64_t{1} << key.size();
  }
  return index;
}

const TLexemList::TIndex* TLexemList::PublishIndex() const {
  // Two readers may both build; the first to publish wins and the other
  // drops its copy. Both copies are equal, since the list does not change
  // while it is read.
  TIndex* built = MakeIndex();
  TIndex* expected = nullptr;
  // The strong form matters: a spurious failure would leave expected null, and null would be
  // returned. On a real failure expected receives the other thread's index.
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


int TLexemList::Probe(const TIndex* index, const char16_t* Text, int Len) {
  const uint32_t hash = HashFolded(Text, Len);
  for (uint32_t at = hash & index->Mask;; at = (at + 1) & index->Mask) {
    const TIndex::TSlot& slot = index->Slots[at];
    // Slots are never emptied singly, so the first empty one proves the key absent.
    if (slot.Key == nullptr) return -1;
    if (slot.Hash != hash || slot.Length != Len) continue;
    int i = 0;
    while (i < Len && slot.Key[i] == FoldAscii(Text[i])) ++i;
    if (i == Len) return slot.Position;
  }
}

bool TLexemList::HasLonger(char16_t Ch) const {
  // Longer covers only ASCII; a needless true merely costs the caller further lookups.
  if (Ch >= 128) return true;
  return Index()->Longer[FoldAscii(Ch)];
}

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
  // Put only replaces: an Index equal to Count() raises, so the list grows through Add alone.
  if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
  FItems[Index] = Item;
}

}  // namespace jvo
