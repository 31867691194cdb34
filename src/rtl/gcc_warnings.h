// Line-local silencing of a GCC warning known to be a false positive.
//
// GCC's middle-end warnings (-Wstringop-overflow, -Warray-bounds,
// -Wrestrict, -Wmaybe-uninitialized...) depend on what its optimiser
// inlined, so -O3 reports cases that -O2 does not, often inside the
// standard library on paths the caller rules out. Wrap the smallest span
// that triggers one, with a comment saying why it cannot happen:
//
//   JVO_GCC_IGNORE_BEGIN("-Wstringop-overflow")
//   ...
//   JVO_GCC_IGNORE_END
//
// Clang does not know most of these names and would warn about the
// pragma itself, so there the macros expand to nothing.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define JVO_GCC_PRAGMA_(x) _Pragma(#x)
#define JVO_GCC_IGNORE_BEGIN(warning) \
  _Pragma("GCC diagnostic push") JVO_GCC_PRAGMA_(GCC diagnostic ignored warning)
#define JVO_GCC_IGNORE_END _Pragma("GCC diagnostic pop")
#else
#define JVO_GCC_IGNORE_BEGIN(warning)
#define JVO_GCC_IGNORE_END
#endif
