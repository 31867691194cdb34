// TLexemList, TClauseList: the tables of the lexer.
//
// TLexemList is a (lexeme text, lexeme code) pair list with a length index:
// GetIndex(Len) gives the pair positions of all keys of exactly Len
// characters, in ascending position order, so a lookup bisects only the keys
// of the scanned length. Once the list is sorted (Sort), each length bucket
// holds its keys in ascending key order and the lexer bisects it.
//
// Every Insert, Delete, Clear and Sort drops the index (Changed); the next
// GetIndex builds it again. Building publishes the index atomically, so
// concurrent readers of an unchanged list never race; the shared tables
// build theirs while the library loads (BuildIndex) and are never changed
// afterwards. Changing a list while another thread reads it is not allowed.
//
// Find looks a span of text up by hashing: ASCII letters of the span are
// folded to upper case and compared with the keys as they stand (a key with
// lower-case letters never matches). Among equal keys the first wins.
//
// TClauseList holds lexeme codes in the order in which the clauses stand in
// a SELECT statement.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/cr_object_list.h"
#include "foundation/value_string_lists.h"

namespace jvo {

class TLexemList : public TIntValueStringList {
 public:
  // Positions (in the pair list) of the keys of one length.
  using TPositions = std::vector<int32_t>;

  TLexemList() = default;
  ~TLexemList() override;

  // GetIndex: the positions of all keys of length Len, or null when there is
  // none or Len is not below the number of index entries (MaxLength + 1).
  // Builds the index first when it is absent. Entry 0 is always null.
  const TPositions* GetIndex(int Len) const;
  // MaxLength: length of the longest key (0 for an empty list); builds the
  // index when it is absent.
  int MaxLength() const { return Index()->MaxLength; }
  // BuildIndex: builds the index now when it is absent.
  void BuildIndex() const;
  // Find: the pair position of the key equal to the Len characters at Text
  // (ASCII letters folded to upper case), -1 when there is none.
  int Find(const char16_t* Text, int Len) const {
    const TIndex* index = Index();
    if (Len <= 0 || Len > index->MaxLength) return -1;
    const char16_t first = Text[0];
    if (first < 128 && Len < 64) {
      const char16_t folded = (first >= u'a' && first <= u'z') ? static_cast<char16_t>(first - 32) : first;
      if (Len == 1) return index->Single[folded];
      if (((index->LengthsByFirst[folded] >> Len) & 1u) == 0) return -1;
    }
    return Probe(index, Text, Len);
  }
  // HasLonger: some key of two or more characters starts with Ch (an ASCII
  // letter folded to upper case); always true for Ch of 128 and above.
  bool HasLonger(char16_t Ch) const;

 protected:
  // Changed: the inherited notification, then the index is dropped.
  void Changed() override;

 private:
  struct TIndex {
    TCRObjectList<TPositions> Lists;  // entry N: keys of length N, or null
    int MaxLength = 0;
    struct TSlot {
      const char16_t* Key = nullptr;  // null: empty slot
      uint32_t Hash = 0;
      int32_t Length = 0;
      int32_t Position = -1;
    };
    std::vector<TSlot> Slots;  // open addressing over the folded hash
    bool Longer[128] = {};      // a key of 2+ characters starts with the character
    // Bit N of entry C: a key of N characters (N below 64) starts with C;
    // most identifiers are no keyword and are turned away here.
    uint64_t LengthsByFirst[128] = {};
    int32_t Single[128];  // the position of the one-character key C, -1 when none
    uint32_t Mask = 0;
  };
  const TIndex* Index() const {
    const TIndex* index = FIndexes.load(std::memory_order_acquire);
    return index != nullptr ? index : PublishIndex();
  }
  const TIndex* PublishIndex() const;
  static int Probe(const TIndex* index, const char16_t* Text, int Len);
  TIndex* MakeIndex() const;

  mutable std::atomic<TIndex*> FIndexes{nullptr};
};

class TClauseList {
 public:
  // IndexOf: position of the first entry equal to Item, -1 when none.
  int IndexOf(int32_t Item) const;
  int Add(int32_t Item);
  // Get/Put: entry at Index (0-based); an index outside raises EListError.
  int32_t Get(int Index) const;
  void Put(int Index, int32_t Item);
  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<int32_t> FItems;
};

}  // namespace jvo
