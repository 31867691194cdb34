#include "crypto/cpu_features.h"

#include <atomic>

namespace jvo {

namespace {

std::atomic<unsigned> g_allowed{kCpuAllFeatures};

#if JVO_HAVE_X86_ACCEL
void CpuId(unsigned leaf, unsigned sub, unsigned& a, unsigned& b, unsigned& c, unsigned& d) {
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(sub));
}
#endif

struct TCpuFlags {
  unsigned has = 0;
  TCpuFlags() {
#if JVO_HAVE_X86_ACCEL
    __builtin_cpu_init();
    bool ssse3 = __builtin_cpu_supports("ssse3");
    bool sse41 = __builtin_cpu_supports("sse4.1");
    if (__builtin_cpu_supports("aes") && ssse3 && sse41) has |= cpuAesNi;
    if (__builtin_cpu_supports("pclmul") && ssse3) has |= cpuPclmul;
    // Not every compiler knows the names "sha", "vaes" and "vpclmulqdq" for
    // __builtin_cpu_supports: ask CPUID leaf 7 directly (EBX bit 29; ECX
    // bits 9 and 10). The AVX queries of the compiler's runtime also check
    // that the OS saves the wider registers.
    unsigned a, b, c, d;
    CpuId(0, 0, a, b, c, d);
    unsigned ebx7 = 0, ecx7 = 0;
    if (a >= 7) {
      CpuId(7, 0, a, b, c, d);
      ebx7 = b;
      ecx7 = c;
    }
    if (((ebx7 >> 29) & 1) && ssse3 && sse41) has |= cpuShaNi;
    const bool bmi2 = __builtin_cpu_supports("bmi2");
    if (bmi2) has |= cpuBmi2;
    if (bmi2 && ((ebx7 >> 19) & 1)) has |= cpuAdx;  // ADX: leaf 7 EBX bit 19
    // The AVX2 paths also use BMI1 (andn), which every BMI2 processor has.
    if (bmi2 && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("avx2")) has |= cpuAvx2;
    if ((has & cpuAvx2) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
      has |= cpuAvx512;
    const bool vaes = (ecx7 >> 9) & 1, vpclmul = (ecx7 >> 10) & 1;
    if (vaes && vpclmul && (has & cpuAesNi) && (has & cpuPclmul) && (has & cpuAvx512)) has |= cpuVaes512;
#endif
  }
};

const TCpuFlags& Flags() {
  static const TCpuFlags flags;
  return flags;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gCpuFeaturesAtLoad = (static_cast<void>(Flags()), true);
}  // namespace

bool Has(unsigned feature) { return (g_allowed.load(std::memory_order_relaxed) & Flags().has & feature) != 0; }

}  // namespace

bool CpuHasAesNi() { return Has(cpuAesNi); }
bool CpuHasPclmul() { return Has(cpuPclmul); }
bool CpuHasShaNi() { return Has(cpuShaNi); }
bool CpuHasBmi2() { return Has(cpuBmi2); }
bool CpuHasAdx() { return Has(cpuAdx); }
bool CpuHasAvx2() { return Has(cpuAvx2); }
bool CpuHasAvx512() { return Has(cpuAvx512); }
bool CpuHasVaes512() { return Has(cpuVaes512); }
void SetCpuFeatureMask(unsigned Allowed) { g_allowed.store(Allowed & kCpuAllFeatures); }
unsigned CpuFeatureMask() { return g_allowed.load(); }
unsigned CpuFeaturesPresent() { return Flags().has; }
void SetCpuFeaturesDisabled(bool disabled) { SetCpuFeatureMask(disabled ? 0 : kCpuAllFeatures); }

}  // namespace jvo
