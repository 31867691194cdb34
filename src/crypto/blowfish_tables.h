// kBlowfishInitP, kBlowfishInitS: Blowfish's initial P-array and S-boxes.
#pragma once
#include <cstdint>
namespace jvo {
extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];
}  // namespace jvo
