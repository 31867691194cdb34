// PRELOGIN answers (the first bytes a server sends): ParsePreloginAnswer
// must read only inside the answer and give an encryption state of 0, 1 or 2,
// or its own error.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtl/exception.h"
#include "zud/zud7_login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jvo;
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> copy(data, data + size);
  try {
    const TPreloginAnswer a = ParsePreloginAnswer(copy.data(), copy.size());
    if (a.EncryptionState > 2) std::abort();
  } catch (const Exception&) {
  }
  return 0;
}
