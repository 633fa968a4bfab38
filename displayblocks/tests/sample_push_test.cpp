/*
 * Checks that one call feeds both display blocks and that a null pointer leaves that display out.
 * Both blocks start zeroed and outlive the calls, so a block not passed in can still be inspected
 * for stray writes.
 */
#include "displayblocks/sample_push.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class SamplePushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(spectrum.get(), 0, sizeof *spectrum);
    std::memset(oscilloscope.get(), 0, sizeof *oscilloscope);
  }
  std::unique_ptr<SpectrumBlock> spectrum = std::make_unique<SpectrumBlock>();
  std::unique_ptr<OscilloscopeBlock> oscilloscope = std::make_unique<OscilloscopeBlock>();
};

TEST_F(SamplePushTest, BothBlocksGetTheSameSample) {
  PushSensorValues(spectrum.get(), oscilloscope.get(), 32768, 164, 65535);
  // Float 3998 is the real part of the newest pair, 2 * 1999.
  EXPECT_EQ(spectrum->samples[3998], 32768.0f);
  EXPECT_EQ(oscilloscope->trace[0][499], 216);
  EXPECT_EQ(oscilloscope->trace[1][499], 414);
  EXPECT_EQ(oscilloscope->trace[2][499], 16);
  EXPECT_EQ(oscilloscope->trace[3][499], 0);
}

TEST_F(SamplePushTest, OnlyRunningDisplaysArePushed) {
  PushSensorValues(nullptr, oscilloscope.get(), 1000, 0, 0);
  EXPECT_EQ(spectrum->samples[3998], 0.0f);
  EXPECT_EQ(oscilloscope->trace[0][499], ScreenRowOf(1000));

  PushSensorValues(spectrum.get(), nullptr, 2000, 0, 0);
  EXPECT_EQ(spectrum->samples[3998], 2000.0f);
  // A push into this block would have moved the row of 1000 from entry 499 to 498, so the 0 here
  // shows that nothing was shifted.
  EXPECT_EQ(oscilloscope->trace[0][498], 0);
  EXPECT_EQ(oscilloscope->trace[0][499], ScreenRowOf(1000));

  PushSensorValues(nullptr, nullptr, 3000, 0, 0);
  EXPECT_EQ(spectrum->samples[3998], 2000.0f);
}

}  // namespace
