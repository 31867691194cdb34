// CPU feature detection for the instruction-set paths of AES, GHASH and SHA.
//
// Each accelerated routine is compiled with its own target attribute and is
// called only when the running CPU has the instructions, so the library runs
// on any x86-64. SetCpuFeaturesDisabled(true) forces the portable paths (tests
// use it to run the same vectors through both).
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

// SetCpuFeaturesDisabled: true makes every Cpu* query above answer false
// until it is set back to false. Takes effect for objects keyed afterwards
// and for digests initialised afterwards.
void SetCpuFeaturesDisabled(bool disabled);

}  // namespace jvo
