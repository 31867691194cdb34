/*
 * Copies reads out of one string by advancing FPos and appends writes to another.
 */
#include "transport/cr_vio_memory.h"

#include <algorithm>
#include <cstring>

namespace jvo {

int32_t TCRVioMemory::ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // The smallest limit wins: Count 6, FReadPiece 4 and 10 bytes left give 4; a negative Count
  // gives 0.
  size_t n = std::min({size_t(std::max(Count, 0)), size_t(FReadPiece), FInput.size() - FPos});
  if (n > 0) std::memcpy(Buffer + Offset, FInput.data() + FPos, n);
  FPos += n;
  return int32_t(n);
}

int32_t TCRVioMemory::WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return 0;
  FOutput.append(reinterpret_cast<const char*>(Buffer) + Offset, size_t(Count));
  return Count;
}

}  // namespace jvo
