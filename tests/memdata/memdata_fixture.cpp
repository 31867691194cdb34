/*
 * Simulates the server side of a record set for tests: the Internal hooks log each change, or
 * throw when FailServer is set. AppendInt drives the append path, the two walks read values
 * through the cursor, and CheckNumbers checks the numbering against the item list itself.
 */
#include "memdata/memdata_fixture.h"

#include <climits>

#include "rtl/exception.h"

namespace jvo::test {

void TTestRecordSet::InternalAppend(void* rec) {
  // Throwing before the push keeps refused operations out of Log.
  if (FailServer) throw Exception("server refused");
  Log.push_back("append " + std::to_string(GetInt(rec, 0)));
}

void TTestRecordSet::InternalUpdate(void* rec) {
  if (FailServer) throw Exception("server refused");
  Log.push_back("update " + std::to_string(GetInt(rec, 0)));
}

void TTestRecordSet::InternalDelete() {
  if (FailServer) throw Exception("server refused");
  Log.push_back("delete");
}

void TTestRecordSet::AppendInt(int32_t v) {
  void* rec = AllocRecBuf();
  InitRecord(rec);
  CreateComplexFields(rec, true);
  PutInt(rec, 0, v);
  try {
    AppendRecord(rec);
  } catch (...) {
    // Only a failed append frees the complex fields here, and before their buffer; after success
    // just the buffer goes.
    FreeComplexFields(rec, true);
    FreeRecBuf(rec);
    throw;
  }
  FreeRecBuf(rec);
}

int32_t TTestRecordSet::CurrentInt() {
  if (CurrentItem == nullptr) return INT32_MIN;
  return GetInt(ItemRecord(CurrentItem), 0);
}

std::vector<int32_t> TTestRecordSet::Walk() {
  std::vector<int32_t> out;
  SetToBegin();
  for (;;) {
    // Moving before testing Eof makes an empty set give an empty list.
    GetNextRecord(nullptr);
    if (Eof()) break;
    out.push_back(CurrentInt());
  }
  return out;
}

std::vector<int32_t> TTestRecordSet::WalkBack() {
  std::vector<int32_t> out;
  SetToEnd();
  for (;;) {
    GetPriorRecord(nullptr);
    if (Bof()) break;
    out.push_back(CurrentInt());
  }
  return out;
}

::testing::AssertionResult TTestRecordSet::CheckNumbers() {
  int32_t pos = 0;
  for (TItemHeader* item = FirstItem; item != nullptr; item = item->Next) {
    if (OmitRecord(item)) continue;
    ++pos;
    // Omitted items take no number: with an offset of -2, the first visible item needs Order 3.
    if (item->Order + FRecordNoOffset != pos)
      return ::testing::AssertionFailure() << "record at position " << pos << " has number "
                                           << item->Order + FRecordNoOffset;
  }
  if (pos != FRecordCount)
    return ::testing::AssertionFailure() << "RecordCount " << FRecordCount << " but " << pos << " visible records";
  return ::testing::AssertionSuccess();
}

}  // namespace jvo::test
