/*
 * Checks rate, interval and label against one table of worked counts, then that the default count
 * lies within its limits.
 */
#include "sample_period.h"

#include <gtest/gtest.h>

namespace {

TEST(SamplePeriodTest, RateIntervalAndLabelFollowTheCount) {
  struct Case {
    int count;
    double rate;
    const char* label;
  };
  // Count 49 gives 50 steps of 8 us: 400 us, or 2500 samples a second.
  for (const Case& c : {Case{49, 2500.0, "Sample period:\n400.0 uS"},
                        Case{99, 1250.0, "Sample period:\n800.0 uS"},
                        Case{100, 16000000.0 / (101 * 128), "Sample period:\n808.0 uS"},
                        Case{255, 488.28125, "Sample period:\n2048.0 uS"}}) {
    EXPECT_DOUBLE_EQ(SampleRateOf(c.count), c.rate) << c.count;
    EXPECT_DOUBLE_EQ(SampleIntervalUs(c.count), 8.0 * (c.count + 1)) << c.count;
    EXPECT_EQ(SamplePeriodLabel(c.count), c.label);
  }
  // 488.28125 is 15625/32, exact in a float, so plain equality holds after narrowing.
  EXPECT_EQ(static_cast<float>(SampleRateOf(255)), 488.28125f);
  EXPECT_GE(kDefaultSamplePeriod, kMinSamplePeriod);
  EXPECT_LE(kDefaultSamplePeriod, kMaxSamplePeriod);
}

}  // namespace
