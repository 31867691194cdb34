// CPU feature detection for the instruction-set paths of AES, GHASH and SHA.
//
// Each accelerated routine is compiled with its own target attribute and is
// called only when the running CPU has the instructions, so the library runs
// on any x86-64. SetCpuFeaturesDisabled(true) forces the portable paths, and
// SetCpuFeatureMask forces any mix in between (tests use them to run the
// same vectors through every path).
#pragma once

// JVO_HAVE_X86_ACCEL: the instruction-set routines are compiled in (x86-64
// only). Everywhere else every Cpu* query answers false, so dispatch can only
// pick the portable paths; the accelerated entry points stop the process if
// anything calls them anyway.
#if defined(__x86_64__)
#define JVO_HAVE_X86_ACCEL 1
#else
#define JVO_HAVE_X86_ACCEL 0
#endif

namespace jvo {

bool CpuHasAesNi();      // AES-NI + SSSE3 + SSE4.1
bool CpuHasPclmul();     // PCLMULQDQ + SSSE3
bool CpuHasShaNi();      // SHA extensions + SSSE3 + SSE4.1
bool CpuHasBmi2();       // BMI2 (rorx and friends)
bool CpuHasAdx();        // ADX + BMI2 (adcx, adox, mulx)
bool CpuHasAvx2();       // AVX2 + BMI2, with the OS saving the ymm state
bool CpuHasAvx512();     // AVX-512 F, BW and VL + AVX2, with the OS saving the zmm state
// CpuHasVaes512: VAES + VPCLMULQDQ on 512-bit registers (AVX-512 F, BW and
// VL, with the OS saving the zmm state), plus AES-NI and PCLMULQDQ.
bool CpuHasVaes512();

// The features as bits of a mask, for SetCpuFeatureMask.
enum TCpuFeature : unsigned {
  cpuAesNi = 1u << 0,
  cpuPclmul = 1u << 1,
  cpuShaNi = 1u << 2,
  cpuBmi2 = 1u << 3,
  cpuAvx2 = 1u << 4,
  cpuVaes512 = 1u << 5,
  cpuAvx512 = 1u << 6,
  cpuAdx = 1u << 7,
};
constexpr unsigned kCpuAllFeatures =
    cpuAesNi | cpuPclmul | cpuShaNi | cpuBmi2 | cpuAvx2 | cpuVaes512 | cpuAvx512 | cpuAdx;
// The features that work on vector registers wider than 128 bits.
constexpr unsigned kCpuWideFeatures = cpuAvx2 | cpuVaes512 | cpuAvx512;

// SetCpuFeatureMask: the queries above answer false for every feature not in
// Allowed (kCpuAllFeatures: whatever the CPU has). Takes effect for objects
// keyed afterwards and for digests initialised afterwards.
void SetCpuFeatureMask(unsigned Allowed);
unsigned CpuFeatureMask();

// CpuFeaturesPresent: the features the CPU has, whatever the mask allows
// (the big-integer kernels' own switch, LimitKernels, starts from this).
unsigned CpuFeaturesPresent();

// SetCpuFeaturesDisabled: true makes every Cpu* query above answer false
// until it is set back to false (SetCpuFeatureMask(0) / (kCpuAllFeatures)).
void SetCpuFeaturesDisabled(bool disabled);

}  // namespace jvo
