// Fuzz target of the record store's index field-name parser: the input
// (UTF-8) is an IndexFieldNames text ("a DESC; [Order Date] CIS, 'b'") over
// a small record set.
// Oracles: a text is accepted or refused with the library's error; an
// accepted one orders the records so that CompareRecords never sees a later
// record before an earlier one, and the reader still sees every record
// once.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz_record_set.h"
#include "rtl/exception.h"

namespace {

using namespace jvo;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  fuzz::TFuzzRecordSet* rs = fuzz::MakeSet();
  const String text = Utf8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
  bool accepted = true;
  try {
    rs->SetIndexFieldNames(text);
  } catch (const jvo::Exception&) {
    accepted = false;
  }
  if (accepted) {
    std::set<TItemHeader*> seen;
    void* previous = nullptr;
    rs->SetToBegin();
    for (;;) {
      rs->GetNextRecord(nullptr);
      if (rs->Eof()) break;
      TItemHeader* item = rs->GetCurrentItem();
      Check(seen.insert(item).second);
      void* rec = rs->ItemRecord(item);
      if (previous != nullptr) Check(rs->CompareRecords(previous, rec) <= 0);
      previous = rec;
    }
    Check(seen.size() == 4);
  }
  delete rs;
  return 0;
}
