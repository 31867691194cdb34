#include "foundation/cr_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace jvo {
namespace {

TEST(CRFunctions, TickIntervalAcrossTheWrap) {
  EXPECT_EQ(GetTickInterval(0xFFFFFFF0u, 0x10u), 32u);
  EXPECT_EQ(GetTickInterval(5, 5), 0u);
  EXPECT_EQ(GetTickInterval(100, 250), 150u);
  const uint32_t a = GetTickCount();
  Sleep(20);
  const uint32_t elapsed = GetTickInterval(a, GetTickCount());
  EXPECT_GE(elapsed, 19u);
  EXPECT_LT(elapsed, 60000u);  // a hang guard with room for a busy machine
}

TEST(CRFunctions, PowerOfTenFollowsTheTableAndProducts) {
  EXPECT_EQ(PowerOfTen(0), 1.0);
  EXPECT_EQ(PowerOfTen(1), 10.0);
  EXPECT_EQ(PowerOfTen(18), 1e18);
  EXPECT_EQ(PowerOfTen(19), 1e19);
  // Beyond the table the value is the rounded product the algorithm builds,
  // 1e18 * 1e18 * 10 for 37, which is one step away from the literal 1e37:
  // the algorithm holds, not the nearest double.
  volatile double p36 = 1e18;
  p36 = p36 * 1e18;
  EXPECT_EQ(PowerOfTen(37), p36 * 10.0);
  EXPECT_NEAR(PowerOfTen(37) / 1e37, 1.0, 1e-15);
  EXPECT_EQ(PowerOfTen(36), p36);
  EXPECT_EQ(PowerOfTen(400), std::numeric_limits<double>::infinity());
}

TEST(CRFunctions, CreateEventIsManualResetInTheAskedState) {
  auto on = CreateEvent(true);
  EXPECT_EQ(on->WaitFor(0), wrSignaled);
  EXPECT_EQ(on->WaitFor(0), wrSignaled);  // manual reset: stays signalled
  EXPECT_TRUE(on->IsManualReset());
  auto off = CreateEvent(false);
  EXPECT_EQ(off->WaitFor(0), wrTimeout);
}

TEST(CRFunctions, ThreadTests) {
  EXPECT_TRUE(IsCurrentThread(GetCurrentThreadID()));
  EXPECT_FALSE(IsCurrentThread(GetCurrentThreadID() + 1));
  EXPECT_TRUE(IsMainThread());  // gtest runs the cases on the main thread
}

class TBase : public TObject {
  JVO_CLASS(TBase, TObject)
};
class TDerived : public TBase {
  JVO_CLASS(TDerived, TBase)
};
namespace other {
// A different class with the same name as TBase.
class TBase : public TObject {
  JVO_CLASS(TBase, TObject)
};
}  // namespace other

TEST(CRFunctions, IsClassByNameWalksTheAncestorsByExactName) {
  TDerived d;
  other::TBase twin;
  EXPECT_TRUE(IsClassByName(&d, u"TDerived"));
  EXPECT_TRUE(IsClassByName(&d, u"TBase"));
  EXPECT_TRUE(IsClassByName(&d, u"TObject"));
  EXPECT_FALSE(IsClassByName(&d, u"tbase"));
  EXPECT_FALSE(IsClassByName(&twin, u"TDerived"));
  EXPECT_FALSE(IsClassByName(nullptr, u"TObject"));
  EXPECT_TRUE(IsClass(&twin, TBase::ClassInfo()));  // same name, different class
}

TEST(CRFunctions, BitReinterpretation) {
  EXPECT_EQ(CRBitConverter::SingleToInt32Bits(1.0f), 0x3F800000);
  EXPECT_EQ(CRBitConverter::Int32BitsToSingle(0x40000000), 2.0f);
  const TBytes ext = CRBitConverter::ExtendedToBytes(1.5L);
  ASSERT_EQ(ext.size(), 16u);
  // 1.5 in x87 format: mantissa C000000000000000, exponent 3FFF.
  EXPECT_EQ(ext, (TBytes{0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CRBitConverter::BytesToExtended(ext), 1.5L);
  EXPECT_THROW(CRBitConverter::BytesToExtended(TBytes(9)), ERangeError);
}

}  // namespace
}  // namespace jvo
