#include "crypto/cpu_features.h"

#include <atomic>

namespace jvo {

namespace {

std::atomic<bool> g_disabled{false};

struct TCpuFlags {
  bool aes = false, pclmul = false, sha = false;
  TCpuFlags() {
#if JVO_HAVE_X86_ACCEL
    __builtin_cpu_init();
    bool ssse3 = __builtin_cpu_supports("ssse3");
    bool sse41 = __builtin_cpu_supports("sse4.1");
    aes = __builtin_cpu_supports("aes") && ssse3 && sse41;
    pclmul = __builtin_cpu_supports("pclmul") && ssse3;
    // __builtin_cpu_supports("sha") is not known to every compiler: ask
    // CPUID leaf 7 directly (EBX bit 29).
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0));
    if (a >= 7) {
      __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
      sha = ((b >> 29) & 1) && ssse3 && sse41;
    }
#endif
  }
};

const TCpuFlags& Flags() {
  static const TCpuFlags flags;
  return flags;
}

}  // namespace

bool CpuHasAesNi() { return !g_disabled.load(std::memory_order_relaxed) && Flags().aes; }
bool CpuHasPclmul() { return !g_disabled.load(std::memory_order_relaxed) && Flags().pclmul; }
bool CpuHasShaNi() { return !g_disabled.load(std::memory_order_relaxed) && Flags().sha; }
void SetCpuFeaturesDisabled(bool disabled) { g_disabled.store(disabled); }

}  // namespace jvo
