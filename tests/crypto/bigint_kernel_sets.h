// A test fixture that runs each test once per big-integer kernel set:
// everything the CPU has (the AVX-512 IFMA exponentiation included), the
// BMI2/ADX rows and fused Montgomery steps alone, and the portable C++ ones.
//
//   class MySuite : public jvo::bigint_test::KernelSetTest {};
//   JVO_INSTANTIATE_KERNEL_SETS(MySuite);
//   TEST_P(MySuite, Case) { ... }
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "crypto/bigint_mpn.h"

namespace jvo::bigint_test {

class KernelSetTest : public ::testing::TestWithParam<bigint::TKernelSet> {
 protected:
  void SetUp() override {
    // A CPU without this set's instructions runs the best set it has under
    // it (the limit is a ceiling): the test still runs, and says so.
    if (!bigint::KernelSetAvailable(GetParam())) {
      RecordProperty("kernels", "the CPU lacks this set: a lower one runs");
      std::printf("[   NOTE   ] this CPU lacks the instructions of this kernel set: a lower set runs again\n");
    }
    bigint::LimitKernels(GetParam());
  }
  void TearDown() override { bigint::LimitKernels(bigint::TKernelSet::Ifma); }
};

inline std::string KernelSetName(const ::testing::TestParamInfo<bigint::TKernelSet>& i) {
  return i.param == bigint::TKernelSet::Ifma     ? "Ifma"
         : i.param == bigint::TKernelSet::BmiAdx ? "BmiAdx"
                                                 : "Portable";
}

}  // namespace jvo::bigint_test

#define JVO_INSTANTIATE_KERNEL_SETS(Suite)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Kernels, Suite,                                                                  \
                           ::testing::Values(::jvo::bigint::TKernelSet::Ifma,                              \
                                             ::jvo::bigint::TKernelSet::BmiAdx,                            \
                                             ::jvo::bigint::TKernelSet::Portable),                         \
                           ::jvo::bigint_test::KernelSetName)
