// The filter parser and evaluation on caller text: the input (UTF-8) is a
// filter text over a small record set with fields of several kinds. A parse
// either builds a tree or fails with the library's exception and leaves no
// tree; a tree evaluates on every record or fails with the library's
// exception. A record-store constraint over the same text must behave the
// same way. Anything else (a crash, a leak, another exception) is a fault.
// Oracle: the records the set's filter shows a reader are exactly those
// the expression, evaluated plainly on each record, accepts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <vector>

#include "memdata/condition.h"
#include "fuzz_record_set.h"
#include "memdata/mem_data.h"
#include "rtl/exception.h"

namespace {

using namespace jvo;
using fuzz::MakeSet;
using fuzz::TFuzzRecordSet;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // A new set per input: record slots are unaligned, so a leak checker sees
  // the objects they hold only while the set frees them itself.
  TFuzzRecordSet* rs = MakeSet();
  const String text = Utf8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
  TFilter filter(rs, text);
  bool parsed = true;
  try {
    filter.CreateExpression();
  } catch (const jvo::Exception&) {
    parsed = false;
    Check(filter.Expression() == nullptr);
  }
  if (parsed && filter.Expression() != nullptr) {
    rs->FFilterCaseInsensitive = (size & 1) != 0;
    rs->FFilterNoPartialCompare = (size & 2) != 0;
    // The plain evaluation: the expression on each record, in storage order.
    std::vector<TItemHeader*> expected;
    bool evaluated = true;
    for (TItemHeader* item = rs->GetFirstItem(); item != nullptr; item = item->Next) {
      rs->FilterRecBuf = rs->ItemRecord(item);
      try {
        if (rs->Eval(filter.Expression())) expected.push_back(item);
      } catch (const jvo::Exception&) {
        evaluated = false;
      }
    }
    // The oracle: the records the set's own filter lets a reader see are
    // exactly those.
    std::vector<TItemHeader*> seen;
    try {
      rs->SetFilterText(text);
      rs->FilterUpdated();
      rs->SetToBegin();
      for (;;) {
        rs->GetNextRecord(nullptr);
        if (rs->Eof()) break;
        seen.push_back(rs->GetCurrentItem());
        Check(seen.size() <= 4);
      }
      Check(!evaluated || seen == expected);
    } catch (const jvo::Exception&) {
      Check(!evaluated);  // only an expression that fails on a record may fail here
    }
    rs->SetFilterText(u"");
    rs->FilterUpdated();
  }
  TConstraint constraint(rs, text, u"failed", false);
  bool constraintParsed = true;
  try {
    constraint.CreateExpression();
  } catch (const jvo::Exception&) {
    constraintParsed = false;
    Check(constraint.Expression() == nullptr);
  }
  Check(constraintParsed == parsed);
  filter.FreeExpression();
  constraint.FreeExpression();
  delete rs;
  return 0;
}
