// The rows of the table-type column query, as a server may send them, read
// into column descriptions: every column of every row comes from the input
// (or is NULL). Oracles: every failure is a jvo::Exception; a description
// that comes back has a known type row and a size that is not negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "rtl/exception.h"
#include "zud/zud_tvp.h"

namespace {

using namespace jvo;

class TBytes {
 public:
  TBytes(const uint8_t* p, size_t n) : FP(p), FN(n) {}
  bool Empty() const { return FAt >= FN; }
  uint8_t U8() { return FAt < FN ? FP[FAt++] : 0; }
  int32_t I32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(U8()) << (8 * i);
    return int32_t(v);
  }

 private:
  const uint8_t* FP;
  size_t FN;
  size_t FAt = 0;
};

class TRows : public ITableTypeColumnRows {
 public:
  std::vector<std::map<String, Variant>> Rows;
  bool Next() override { return ++FAt < int(Rows.size()); }
  Variant Value(const String& column) override {
    auto it = Rows[size_t(FAt)].find(column);
    if (it == Rows[size_t(FAt)].end()) throw Exception(u"missing " + column);
    return it->second;
  }

 private:
  int FAt = -1;
};

const char16_t* const kTypeNames[] = {u"int", u"nvarchar", u"date", u"time", u"datetime2", u"datetimeoffset",
                                      u"decimal", u"", u"DATETIME2"};
const char16_t* const kColumns[] = {u"ORDINAL_POSITION", u"COLUMN_NAME", u"DATA_TYPE", u"TYPE_NAME",
                                    u"PRECISION",        u"LENGTH",      u"SCALE",     u"NULLABLE",
                                    u"CHAR_OCTET_LENGTH", u"SS_DATA_TYPE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TBytes in(data, size);
  TRows rows;
  const uint8_t flags = in.U8();
  while (!in.Empty() && rows.Rows.size() < 64) {
    std::map<String, Variant> row;
    const uint16_t nulls = uint16_t(in.U8() | (in.U8() << 8));
    for (size_t k = 0; k < std::size(kColumns); ++k) {
      if (nulls & (1u << k)) {
        row[kColumns[k]] = Variant::Null();
        continue;
      }
      if (k == 1) {
        String name(in.U8() % 8, u'\0');
        for (char16_t& c : name) c = char16_t(in.U8());
        row[kColumns[k]] = Variant(name);
      } else if (k == 3) {
        row[kColumns[k]] = Variant(String(kTypeNames[in.U8() % std::size(kTypeNames)]));
      } else {
        row[kColumns[k]] = Variant(in.I32());
      }
    }
    if (flags & 0x80) row.erase(kColumns[in.U8() % std::size(kColumns)]);
    rows.Rows.push_back(std::move(row));
  }
  try {
    const auto cols = ReadTableTypeColumns(rows, flags & 1, flags & 2, flags & 4);
    for (const auto& c : cols)
      if (c.Info.Desc == nullptr || c.Info.Desc->TypeName.empty() || c.Info.Size < 0) abort();
  } catch (const Exception&) {
  }
  return 0;
}
