// Test record sets: the shared in-memory record set with a handler log for
// the cached-update tests and helpers over one record buffer.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memdata/mem_data.h"
#include "support/mem_record_set.h"

namespace jvo::test {

using FieldDef = TColumnDef;

class TTestRecordSet : public TMemRecordSet {
 public:
  explicit TTestRecordSet(std::vector<FieldDef> fields) : TMemRecordSet(std::move(fields)) {}
  ~TTestRecordSet() override {
    // Closed before the handlers below are gone.
    try {
      Close();
    } catch (...) {
    }
  }

  void InternalAppend(void* recBuf) override;
  void InternalUpdate(void* recBuf) override;
  void InternalDelete() override;

  // Helpers working on one record buffer.
  TFieldDesc* F(int index) { return FFields.Items(index); }
  void PutInt(void* rec, int field, int32_t v) { PutField(F(field), rec, &v); }
  int32_t GetInt(void* rec, int field) {
    int32_t v = 0;
    bool blank;
    GetField(F(field), rec, &v, false, blank);
    return blank ? INT32_MIN : v;
  }
  void PutStr(void* rec, int field, const std::string& s) { PutField(F(field), rec, s.c_str()); }
  std::string GetStr(void* rec, int field) {
    std::string buf(static_cast<size_t>(F(field)->FLength) + 1, '\0');
    bool blank;
    GetField(F(field), rec, buf.data(), false, blank);
    if (blank) return "<null>";
    return std::string(buf.c_str());
  }
  // AppendInt: appends a record whose first field is v (others null).
  void AppendInt(int32_t v);
  // CurrentInt: the first field of the current record, INT32_MIN when none.
  int32_t CurrentInt();
  // Walk: the first field of every visible record, forwards.
  std::vector<int32_t> Walk();
  std::vector<int32_t> WalkBack();
  // CheckNumbers: every visible record's number equals its position and
  // RecordCount equals the number of visible records.
  ::testing::AssertionResult CheckNumbers();

  std::vector<std::string> Log;  // server calls in direct mode
  bool FailServer = false;
};

}  // namespace jvo::test
