// The filter parser and evaluation on caller text: the input (UTF-8) is a
// filter text over a small record set with fields of several kinds. A parse
// either builds a tree or fails with the library's exception and leaves no
// tree; a tree evaluates on every record or fails with the library's
// exception. A record-store constraint over the same text must behave the
// same way. Anything else (a crash, a leak, another exception) is a fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memdata/condition.h"
#include "memdata/mem_data.h"
#include "rtl/exception.h"

namespace {

using namespace jvo;

class TFuzzRecordSet : public TMemData {
 public:
  void CreateFieldDescs() override {
    const struct {
      const char16_t* Name;
      uint16_t Type;
      uint16_t Length;
    } defs[] = {{u"a", dtInt32, 0},     {u"b", dtString, 12},     {u"c", dtFloat, 0},  {u"d", dtDateTime, 0},
                {u"e", dtBoolean, 0},   {u"w", dtExtWideString, 12}, {u"Order Date", dtDate, 0},
                {u"m", dtMemo, 0},      {u"v", dtVariant, 0}};
    uint16_t no = 1;
    for (const auto& d : defs) {
      TFieldDesc* f = CreateFieldDesc();
      f->FName = d.Name;
      f->SetDataType(d.Type);
      f->FLength = d.Length;
      f->FSize = GetBufferSize(d.Type, d.Length);
      f->FFieldNo = no++;
      FFields.Add(f);
    }
  }
  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
};

TFuzzRecordSet* MakeSet() {
  auto* rs = new TFuzzRecordSet();
  rs->Open();
  for (int i = 0; i < 4; ++i) {
    void* rec = rs->AllocRecBuf();
    rs->InitRecord(rec);
    rs->CreateComplexFields(rec, true);
    if (i != 3) {
      rs->PutFieldAsVariant(rs->FFields.Items(0), rec, Variant(int32_t{i * 7 - 3}));
      rs->PutFieldAsVariant(rs->FFields.Items(1), rec, Variant(String(i == 1 ? u"it's" : u"A_1")));
      rs->PutFieldAsVariant(rs->FFields.Items(2), rec, Variant(i * 1.25));
      rs->PutFieldAsVariant(rs->FFields.Items(3), rec, Variant::FromDateTime(45000.5 + i));
      rs->PutFieldAsVariant(rs->FFields.Items(4), rec, Variant(i % 2 == 0));
      rs->PutFieldAsVariant(rs->FFields.Items(5), rec, Variant(String(u"\u00e9x")));
      rs->PutFieldAsVariant(rs->FFields.Items(6), rec, Variant::FromDateTime(40000.0 + i));
      rs->PutFieldAsVariant(rs->FFields.Items(7), rec, Variant(String(u"memo")));
      rs->PutFieldAsVariant(rs->FFields.Items(8), rec, Variant(String(u"5")));
    }
    rs->AppendRecord(rec);
    rs->FreeRecBuf(rec);
  }
  return rs;
}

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
    for (TItemHeader* item = rs->GetFirstItem(); item != nullptr; item = item->Next) {
      rs->FilterRecBuf = rs->ItemRecord(item);
      try {
        (void)rs->Eval(filter.Expression());
      } catch (const jvo::Exception&) {
      }
    }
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
