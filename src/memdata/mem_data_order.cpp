// TMemData: record numbering, the index (sort columns), sorting the item
// list in place and keeping a changed record in its sorted place.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "memdata/field_desc.h"
#include "memdata/mem_data.h"
#include "memdata/memdata_consts.h"
#include "rtl/exception.h"

namespace jvo {

// ---- numbering ----

void TMemData::ReorderItems(TItemHeader* item, TReorderOption option) {
  // Cached record-number lookups depend on Order, so they are dropped before any of the early
  // returns below.
  FRecordNoCache.clear();
  if (FirstItem == nullptr) {
    // On an empty list only a full pass resets the count and offset. For the other options the
    // caller has already adjusted FRecordCount.
    if (option == roFull) {
      FRecordCount = 0;
      FRecordNoOffset = 0;
    }
    return;
  }
  if (item == nullptr && option != roFull) return;
  if (option == roFull) {
    // A full pass rebuilds everything from the list: visible items get 1, 2, 3 and so on, hidden
    // ones get 0, and the count follows from the last number given. Visible, hidden, visible
    // becomes 1, 0, 2 with a count of 2.
    int32_t number = 1;
    FRecordNoOffset = 0;
    for (TItemHeader* p = FirstItem; p != nullptr; p = p->Next) p->Order = OmitRecord(p) ? 0 : number++;
    FRecordCount = number - 1;
    return;
  }
  if (item->Prev == nullptr && item->Next == nullptr) {
    item->Order = OmitRecord(item) ? 0 : 1;
    FRecordNoOffset = 0;
    return;
  }
  // The neighbour's number tells which end of the list is nearer, so that only the shorter side is
  // renumbered. With 100 records, no offset and a neighbour numbered 80, 80 is above 50 and the
  // walk goes from the item to the end. FRecordCount must already include the insertion or
  // deletion.
  const int32_t n = item->Next != nullptr ? item->Next->Order : item->Prev->Order;
  if (n > (FRecordCount + FRecordNoOffset) / 2) {
    // Hidden items carry 0 and give no starting number, so the walk looks for the nearest visible
    // one.
    TItemHeader* p = item->Prev;
    while (p != nullptr && OmitRecord(p)) p = p->Prev;
    int32_t number;
    if (p != nullptr) {
      number = p->Order + 1;
    } else {
      number = 1;
      FRecordNoOffset = 0;
    }
    for (TItemHeader* q = item; q != nullptr; q = q->Next) q->Order = OmitRecord(q) ? 0 : number++;
  } else {
    // Here the numbers run down towards the front. Take items 1 to 5 and an insertion before 2:
    // the count is already 6, so 2 is not above 3. The new item gets 1, the old first item 0, and
    // the offset becomes 1; Order plus offset then reads 2 and 1, while the old 2 reads 3.
    TItemHeader* q = item->Next;
    while (q != nullptr && OmitRecord(q)) q = q->Next;
    int32_t number;
    if (q != nullptr) {
      number = q->Order - 1;
      // The items after keep their numbers; the offset absorbs the shift.
      if (option == roInsert && !OmitRecord(item)) ++FRecordNoOffset;
      else if (option == roDelete) --FRecordNoOffset;
    } else {
      // With no visible item after it, the last visible item up to here must carry the full count.
      number = FRecordCount;
      FRecordNoOffset = 0;
    }
    for (TItemHeader* p = item; p != nullptr; p = p->Prev) p->Order = OmitRecord(p) ? 0 : number--;
  }
}

void TMemData::RenumberItemsFrom(TItemHeader* item, bool noCount, bool backward) {
  if (item == nullptr) return;
  FRecordNoCache.clear();
  if (backward) {
    // Going backward, the item's own Order is the fixed point and the visible items before it
    // count down from it; FRecordCount is not touched.
    int32_t number = item->Order;
    for (TItemHeader* p = item; p != nullptr; p = p->Prev)
      if (!OmitRecord(p)) p->Order = number--;
    return;
  }
  TItemHeader* before = item->Prev;
  while (before != nullptr && OmitRecord(before)) before = before->Prev;
  int32_t number = before != nullptr ? before->Order + 1 : 1;
  for (TItemHeader* p = item; p != nullptr; p = p->Next) {
    // Hidden items are passed over with their Order unchanged, unlike in ReorderItems, which sets
    // it to 0.
    if (OmitRecord(p)) continue;
    p->Order = number++;
    // Each numbered item is added to the count, so a stretch that is already counted has to be
    // passed with noCount set.
    if (!noCount) ++FRecordCount;
  }
}

// ---- comparing records ----

int TMemData::CompareRecords(void* recBuf1, void* recBuf2) {
  // Columns are compared in index order and the first difference decides. The calculated buffers
  // are filled at most once per call, when the first calculated column is reached; later
  // calculated columns read the same buffers.
  bool calcPrepared = false;
  for (TSortColumn* column : FIndexFields) {
    if (column == nullptr || column->FieldDesc == nullptr) continue;
    TFieldDesc* field = column->FieldDesc;
    const int sign = column->DescendingOrder ? -1 : 1;
    const TCompareOptions options = GetSortOptions(column->SortType);
    void* r1 = recBuf1;
    void* r2 = recBuf2;
    if (field->FFieldDescKind == fdkCalculated) {
      void* c1 = CalcBuffer(FCalcRecBuf);
      void* c2 = CalcBuffer(FCalcRecBuf2);
      if (!calcPrepared) {
        if (FOnGetCachedBuffer) {
          FOnGetCachedBuffer(c1, recBuf1);
          FOnGetCachedBuffer(c2, recBuf2);
        }
        calcPrepared = true;
      }
      r1 = c1;
      r2 = c2;
    }
    const int result = CompareFields(r1, r2, field, options);
    // Only the sign of the field comparison is used, so a descending column just swaps -1 and 1.
    if (result != 0) return result < 0 ? -sign : sign;
  }
  return 0;
}

int TMemData::CompareItemsByIndex(TItemHeader* a, TItemHeader* b) { return CompareRecords(ItemRecord(a), ItemRecord(b)); }

// While the saved order is restored, Order holds each item's saved place
// (0: none, sorts last); the full renumbering after the sort rewrites it.
int TMemData::CompareItemsBySavedOrder(TItemHeader* a, TItemHeader* b) {
  const int32_t x = a->Order;
  const int32_t y = b->Order;
  // A place of 0 or less loses against any positive place: 0 against 5 returns 1, which puts the
  // item without a place last. Two such items compare equal and keep their relative order in the
  // stable sort.
  if (x < y) return x <= 0 ? 1 : -1;
  if (y < x) return y <= 0 ? -1 : 1;
  return 0;
}

// ---- moving items ----

void TMemData::ExchangeItems(TItemHeader* item1, TItemHeader* item2) {
  // item1 must stand before item2 in the list: the neighbour test and the updates of FirstItem and
  // LastItem rely on it. Only links change, so Order is stale until the caller renumbers.
  if (item1 == item2) return;
  FRecordNoCache.clear();
  TItemHeader* p1 = item1->Prev;
  TItemHeader* n2 = item2->Next;
  if (item1->Next == item2) {
    // neighbours: p1 item1 item2 n2 -> p1 item2 item1 n2
    item2->Prev = p1;
    item2->Next = item1;
    item1->Prev = item2;
    item1->Next = n2;
    if (p1 != nullptr) p1->Next = item2;
    if (n2 != nullptr) n2->Prev = item1;
  } else {
    // Since item1 comes first and the two are not adjacent, n1 and p2 both exist. They may be the
    // same item, which then gets both of its links rewritten.
    TItemHeader* n1 = item1->Next;
    TItemHeader* p2 = item2->Prev;
    item2->Prev = p1;
    item2->Next = n1;
    item1->Prev = p2;
    item1->Next = n2;
    if (p1 != nullptr) p1->Next = item2;
    n1->Prev = item2;
    p2->Next = item1;
    if (n2 != nullptr) n2->Prev = item1;
  }
  if (FirstItem == item1) FirstItem = item2;
  if (LastItem == item2) LastItem = item1;
}

void TMemData::MoveToSortedPosition(int direction) {
  // The rest of the list must already be sorted, because the item is swapped past one neighbour at
  // a time and stops at the first one it does not pass. In 10, 20, 30, 40 with 40 changed to 15,
  // it passes 30 and 20 and stops after 10. Equal keys are not passed.
  TItemHeader* c = CurrentItem;
  if (c == nullptr || direction == 0) return;
  if (direction < 0) {
    while (c->Prev != nullptr && CompareRecords(ItemRecord(c), ItemRecord(c->Prev)) < 0) ExchangeItems(c->Prev, c);
  } else {
    while (c->Next != nullptr && CompareRecords(ItemRecord(c), ItemRecord(c->Next)) > 0) ExchangeItems(c, c->Next);
  }
}

void TMemData::QuickSort(TItemHeader* l, TItemHeader* r, TItemHeader* pivot, TItemsCompareFunction compare) {
  // The stretch is sorted by relinking items, never by copying records. A
  // merge sort of the links gives the same order as the partitioning sort
  // for distinct keys, keeps equal keys in their order, and never degrades
  // to quadratic time on sorted or equal input.
  (void)pivot;
  if (l == nullptr || r == nullptr || l == r) return;
  QuickSortPlain(l, r, compare);
}

void TMemData::QuickSortPlain(TItemHeader* l, TItemHeader* r, TItemsCompareFunction compare) {
  // Stable, link-only merge sort of the stretch l..r: the stretch is cut
  // out of the list, sorted as a chain and linked back between its
  // neighbours. Equal items keep their order, so equal keys never move.
  TItemHeader* before = l->Prev;
  TItemHeader* after = r->Next;
  // Ending the chain at r confines the merge sort to the stretch; both outer neighbours were read
  // before the cut.
  r->Next = nullptr;
  l->Prev = nullptr;
  TItemHeader* head = MergeSortChain(l, compare);
  TItemHeader* tail = head;
  head->Prev = before;
  // The merge sort maintains only Next, so the Prev links are rebuilt here in one pass that also
  // finds the new tail.
  while (tail->Next != nullptr) {
    tail->Next->Prev = tail;
    tail = tail->Next;
  }
  tail->Next = after;
  if (before != nullptr) before->Next = head;
  else FirstItem = head;
  if (after != nullptr) after->Prev = tail;
  else LastItem = tail;
  FRecordNoCache.clear();
}

TItemHeader* TMemData::MergeSortChain(TItemHeader* head, TItemsCompareFunction compare) {
  if (head == nullptr || head->Next == nullptr) return head;
  // Split with a slow and a fast follower.
  TItemHeader* slow = head;
  // The fast follower starts one item ahead so that two items split into one and one. Starting
  // both at head would leave the second half empty and the recursion would not end. Five items
  // split into three and two.
  TItemHeader* fast = head->Next;
  while (fast != nullptr && fast->Next != nullptr) {
    slow = slow->Next;
    fast = fast->Next->Next;
  }
  TItemHeader* second = slow->Next;
  slow->Next = nullptr;
  TItemHeader* a = MergeSortChain(head, compare);
  TItemHeader* b = MergeSortChain(second, compare);
  TItemHeader dummy{};
  TItemHeader* t = &dummy;
  while (a != nullptr && b != nullptr) {
    // An item from the second half goes first only when it is strictly smaller; ties take the
    // first half, which is what keeps the sort stable.
    if ((this->*compare)(b, a) < 0) {
      t->Next = b;
      b = b->Next;
    } else {
      t->Next = a;
      a = a->Next;
    }
    t = t->Next;
  }
  t->Next = a != nullptr ? a : b;
  return dummy.Next;
}

namespace {
// std::less gives a total order even for pointers to unrelated objects, which the built-in
// operator does not promise.
bool SavedBefore(const std::pair<const TItemHeader*, int32_t>& e, const TItemHeader* item) {
  return std::less<const TItemHeader*>()(e.first, item);
}

// The binary search needs the entries sorted by item address, as SaveArrivalOrder leaves them.
// Being a template, it serves both the const and the changing caller.
template <class V>
auto FindSaved(V& saved, const TItemHeader* item) {
  auto it = std::lower_bound(saved.begin(), saved.end(), item, SavedBefore);
  return it != saved.end() && it->first == item ? it : saved.end();
}
}  // namespace

void TMemData::SortItems() {
  const bool empty = FirstItem == nullptr || LastItem == nullptr;
  if (FIndexFields.Count() > 0) {
    // The order is saved only when the first index is applied. Changing from one index to another
    // keeps that first order, so clearing the index later still restores it.
    if (!FOrderSaved) SaveArrivalOrder();
    if (empty) return;
    QuickSort(FirstItem, LastItem, FirstItem, &TMemData::CompareItemsByIndex);
    ReorderItems(nullptr, roFull);
  } else if (FOrderSaved) {
    if (!empty) {
      // Order is borrowed as the sort key here, which saves a lookup in every comparison. Items
      // without a saved place, such as those added since, get 0 and end up last.
      for (TItemHeader* p = FirstItem; p != nullptr; p = p->Next) p->Order = SavedOrderOf(p);
      QuickSort(FirstItem, LastItem, FirstItem, &TMemData::CompareItemsBySavedOrder);
    }
    FSavedOrder = {};
    FOrderSaved = false;
    ReorderItems(nullptr, roFull);
  }
}

void TMemData::SaveArrivalOrder() {
  FSavedOrder.clear();
  size_t count = 0;
  for (TItemHeader* p = FirstItem; p != nullptr; p = p->Next) ++count;
  FSavedOrder.reserve(count);
  // Places start at 1 because 0 means that an item has none.
  int32_t place = 1;
  for (TItemHeader* p = FirstItem; p != nullptr; p = p->Next) FSavedOrder.emplace_back(p, place++);
  std::sort(FSavedOrder.begin(), FSavedOrder.end(),
            [](const auto& a, const auto& b) { return SavedBefore(a, b.first); });
  FOrderSaved = true;
}

int32_t TMemData::SavedOrderOf(const TItemHeader* item) const {
  auto it = FindSaved(FSavedOrder, item);
  return it != FSavedOrder.end() ? it->second : 0;
}

void TMemData::ForgetSavedOrder(const TItemHeader* item) {
  if (FSavedOrder.empty()) return;
  auto it = FindSaved(FSavedOrder, item);
  // The entry stays with place 0 instead of being erased, so the vector remains sorted without
  // shifting. A later item at the same address then does not inherit the old place.
  if (it != FSavedOrder.end()) it->second = 0;
}

// ---- the index ----

void TMemData::FreeSortData() {
  std::free(FCalcRecBuf);
  FCalcRecBuf = nullptr;
  std::free(FCalcRecBuf2);
  FCalcRecBuf2 = nullptr;
  FIndexFields.Clear();
}

void TMemData::SetIndexFieldNames(const String& value) {
  if (value == FIndexFieldNames) return;
  // The text is stored first because the parser reads it from the field. An active set is parsed
  // and sorted at once; a merely prepared one is only parsed.
  FIndexFieldNames = value;
  if (FActive) {
    ParseIndexFieldNames();
    SortItems();
  } else if (FPrepared) {
    ParseIndexFieldNames();
  }
}

namespace {

// IndexLexer: the lexemes of an index text: names (identifiers, numbers,
// quoted strings with their quotes), bracketed names, the separators ";" and
// ",", and any other symbol.
struct IndexLexeme {
  enum Kind { End, Name, Bracketed, Separator, Other } kind = End;
  String text;
};

bool IsNameChar(char16_t c) {
  // Every character from 0x80 up counts as part of a name, so non-ASCII field names need no quotes
  // or brackets.
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'$' || c == u'#' || c >= 0x80;
}

// Returns the lexeme at pos and moves pos past it; at the end of the text it keeps returning End.
// The text "A DESC;[B C]" yields the name A, the name DESC, a separator and the bracketed name B
// C.
IndexLexeme NextIndexLexeme(const String& s, size_t& pos) {
  IndexLexeme lx;
  while (pos < s.size() && (s[pos] == u' ' || s[pos] == u'\t' || s[pos] == u'\r' || s[pos] == u'\n')) ++pos;
  if (pos >= s.size()) return lx;
  const char16_t c = s[pos];
  if (c == u'[') {
    // The brackets are dropped from the text. Without a closing one, the name runs to the end of
    // the text.
    const size_t close = s.find(u']', pos + 1);
    lx.kind = IndexLexeme::Bracketed;
    lx.text = s.substr(pos + 1, (close == String::npos ? s.size() : close) - pos - 1);
    pos = close == String::npos ? s.size() : close + 1;
  } else if (c == u';' || c == u',') {
    lx.kind = IndexLexeme::Separator;
    lx.text = String(1, c);
    ++pos;
  } else if (c == u'\'' || c == u'"') {
    size_t end = pos + 1;
    while (end < s.size()) {
      if (s[end] == c) {
        // A doubled quote belongs to the name and does not end it.
        if (end + 1 < s.size() && s[end + 1] == c) {
          end += 2;
          continue;
        }
        break;
      }
      ++end;
    }
    lx.kind = IndexLexeme::Name;
    lx.text = s.substr(pos, std::min(end + 1, s.size()) - pos);
    pos = std::min(end + 1, s.size());
  } else if (IsNameChar(c)) {
    size_t end = pos;
    while (end < s.size() && (IsNameChar(s[end]) || s[end] == u'.')) ++end;
    lx.kind = IndexLexeme::Name;
    lx.text = s.substr(pos, end - pos);
    pos = end;
  } else {
    lx.kind = IndexLexeme::Other;
    lx.text = String(1, c);
    ++pos;
  }
  return lx;
}

[[noreturn]] void InvalidIndexFieldNames() { throw Exception(SInvalidIndexFieldNames); }

}  // namespace

void TMemData::ParseIndexFieldNames() {
  FreeSortData();
  const String& text = FIndexFieldNames;
  size_t pos = 0;
  IndexLexeme lx = NextIndexLexeme(text, pos);
  while (lx.kind != IndexLexeme::End) {
    // Separators are skipped wherever a column may start, so "A;;B" and a trailing ";" give no
    // empty columns.
    if (lx.kind == IndexLexeme::Separator) {
      lx = NextIndexLexeme(text, pos);
      continue;
    }
    if (lx.kind != IndexLexeme::Name && lx.kind != IndexLexeme::Bracketed) InvalidIndexFieldNames();
    String name = lx.text;
    TFieldDesc* field = FindField(name);
    // A quoted name is first looked up with its quotes, and only then without them. The length
    // test requires at least one character between the quotes.
    if (field == nullptr && lx.kind == IndexLexeme::Name && name.size() > 2 && (name[0] == u'\'' || name[0] == u'"') &&
        name.back() == name[0]) {
      name = name.substr(1, name.size() - 2);
      field = FindField(name);
    }
    if (field == nullptr) throw Exception(FormatFieldNotFound(name));
    auto* column = new TSortColumn();
    column->FieldDesc = field;
    InitSortColumn(column);
    FIndexFields.Add(column);
    // Each column takes at most one direction and one comparison type, in either order and in any
    // letter case: "A cis desc" is accepted, "A ASC DESC" is rejected. A second field name without
    // a separator is rejected too, as it is not one of these words.
    bool orderSet = false;
    bool typeSet = false;
    lx = NextIndexLexeme(text, pos);
    while (lx.kind != IndexLexeme::End && lx.kind != IndexLexeme::Separator) {
      if (lx.kind != IndexLexeme::Name) InvalidIndexFieldNames();
      const String word = UpperCase(lx.text);
      if (word == u"DESC" || word == u"ASC") {
        if (orderSet) InvalidIndexFieldNames();
        orderSet = true;
        column->DescendingOrder = word == u"DESC";
      } else if (word == u"CIS" || word == u"CS" || word == u"BIN") {
        if (typeSet) InvalidIndexFieldNames();
        typeSet = true;
        column->SortType = word == u"CIS" ? stCaseInsensitive : (word == u"CS" ? stCaseSensitive : stBinary);
      } else {
        InvalidIndexFieldNames();
      }
      lx = NextIndexLexeme(text, pos);
    }
  }
}

}  // namespace jvo
