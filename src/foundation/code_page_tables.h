// The tables of the single-byte Windows code pages and the DOS code pages 437
// and 850 (generated; see gen_code_page_tables.py). Bytes below 0x80 are
// ASCII in all of them.
#pragma once

#include <cstdint>

namespace jvo {
namespace detail {

struct TSingleByteTable {
  uint32_t CodePage;
  char16_t Upper[128];  // the unit of byte 0x80 + i; U+FFFD when undefined
};

extern const TSingleByteTable kSingleByteTables[];
extern const int kSingleByteTableCount;

}  // namespace detail
}  // namespace jvo
