/*
 * Zeroes the calling thread's vector registers with the widest instructions that both the
 * processor and the operating system support. The width is detected once, kept in a function's
 * static and already fetched while the library loads; ClearVectorRegisters then picks one of three
 * assembly routines by it. On other architectures the function is empty.
 */
#include "zud/vector_registers.h"

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstdint>
#endif

namespace jvo {

#if defined(__x86_64__)

namespace {

enum TVectorWidth { vwSse, vwAvx, vwAvx512 };

// Width: the widest register file the CPU has and the OS saves (XCR0).
TVectorWidth DetectWidth() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return vwSse;
  // This test must come before xgetbv, which is an undefined instruction unless the OS has enabled
  // XSAVE.
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return vwSse;
  uint32_t lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const uint64_t xcr0 = (uint64_t(hi) << 32) | lo;
  if ((xcr0 & 0x6) != 0x6) return vwSse;  // the OS does not save the ymm state
  // 0xE6 is the 0x6 tested above plus three more bits, the AVX-512 state. With xcr0 = 0x7 the
  // first test passes (0x7 & 0x6 = 0x6) but this one fails (0x7 & 0xE6 = 0x6), so the answer is
  // vwAvx even on a processor with AVX-512.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX512F) != 0 && (xcr0 & 0xE6) == 0xE6)
    return vwAvx512;
  return vwAvx;
}

TVectorWidth Width() {
  static const TVectorWidth width = DetectWidth();
  return width;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gVectorRegistersAtLoad = (static_cast<void>(Width()), true);
}  // namespace

// pxor clears the low 128 bits only, which is enough where no wider registers are usable. The
// clobber list makes the compiler keep no live value in these registers across the block.
void ClearSse() noexcept {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
            "xmm12", "xmm13", "xmm14", "xmm15");
}

// The target attribute applies to this function alone, so the rest of the unit can still run on a
// processor without AVX; call it only after Width has answered at least vwAvx.
__attribute__((target("avx"))) void ClearAvx() noexcept {
  asm volatile("vzeroall" ::
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                     "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// ClearAvx512: vzeroall clears zmm0-15 whole; zmm16-31 (which the C
// library's string functions use) are cleared one by one.
__attribute__((target("avx512f"))) void ClearAvx512() noexcept {
  // vzeroall does not reach registers 16 to 31, hence the sixteen separate instructions after it.
  asm volatile(
      "vzeroall\n\t"
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
            "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22",
            "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

}  // namespace

void ClearVectorRegisters() noexcept {
  switch (Width()) {
    case vwAvx512: ClearAvx512(); break;
    case vwAvx: ClearAvx(); break;
    case vwSse: ClearSse(); break;
  }
}

#else

void ClearVectorRegisters() noexcept {}

#endif

}  // namespace jvo
