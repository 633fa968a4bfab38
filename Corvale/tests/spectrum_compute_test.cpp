#include "spectrum_compute.h"
#include "spectrum_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class SpectrumComputeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(block.get(), 0, sizeof *block);
    block->sampleRateHz = 1000.0f;
    block->updatesPerSecond = 25.0f;
    block->averageCount = 5;
    blockView = block.get();
    readPosition = 0;
    elapsedSinceUpdate = 0.0f;
    autoScaleRequested = false;
    autoScaleCount = 0;
    holdPeakOn = false;
    plotBottom = -1.0f;
    plotTop = 1.0f;
    for (int k = 0; k < kTraceVertices; ++k) {
      g_Vertices[k].y = 0.0f;
      g_PeakVertices[k].y = 0.0f;
    }
    ASSERT_TRUE(SpectrumCreateTransform());
    SpectrumResetAveraging();
  }
  void TearDown() override {
    SpectrumFreeTransform();
    blockView = nullptr;
  }

  void SetAverageCount(std::int32_t count) {
    block->averageCount = count;
    SpectrumResetAveraging();
  }
  void ClearSamples() { std::memset(block->samples, 0, sizeof block->samples); }
  void SetPair(int pair, float re) { block->samples[2 * pair] = re; }
  // Window offset of a pair when the window starts at readPosition.
  int PairAt(int offset) { return (readPosition + offset) % kSpectrumPairs; }
  // Amplitude a at the first pair of the window: every bin has magnitude a.
  void ComputeImpulse(float amplitude) {
    ClearSamples();
    SetPair(readPosition, amplitude);
    SpectrumCompute();
  }

  std::unique_ptr<SpectrumBlock> block = std::make_unique<SpectrumBlock>();
};

TEST_F(SpectrumComputeTest, ImpulseGivesHeightZeroWithOneSpectrumAveraged) {
  SetAverageCount(1);
  EXPECT_EQ(dbOffset, 0.0f);
  for (int p : {0, 1488, 1700, 1999}) {
    readPosition = p;
    ComputeImpulse(1.0f);
    for (int k = 0; k < kFftPoints; ++k) {
      ASSERT_NEAR(logSpectrum[k], 0.0f, 1e-6f) << "p " << p << " bin " << k;
      ASSERT_EQ(g_Vertices[k].y, logSpectrum[k]);
    }
  }
}

TEST_F(SpectrumComputeTest, WindowTakesFiveHundredTwelvePairsWrappingAfterLast) {
  // Unit values at window offsets 0 and 511 give |1 + e^(2 pi i k / 512)|;
  // large values just before and just after the window would spoil that.
  SetAverageCount(1);
  for (int p : {0, 1488, 1700}) {
    readPosition = p;
    ClearSamples();
    SetPair(PairAt(0), 1.0f);
    SetPair(PairAt(511), 1.0f);
    SetPair(PairAt(512), 1000.0f);
    SetPair(PairAt(kSpectrumPairs - 1), 1000.0f);
    SpectrumCompute();
    for (int k = 0; k < kFftPoints; ++k) {
      const double expected =
          2.0 * std::fabs(std::cos(std::numbers::pi * k * 511.0 / 512.0));
      ASSERT_NEAR(magnitudeSum[k], expected, 1e-4) << "p " << p << " bin " << k;
    }
  }
}

TEST_F(SpectrumComputeTest, FiveImpulsesAverageToZeroDecibels) {
  EXPECT_NEAR(dbOffset, -13.9794f, 1e-4f);
  for (int i = 1; i <= 7; ++i) {
    ComputeImpulse(1.0f);
    const float expected = std::log10(static_cast<float>(std::min(i, 5)));
    EXPECT_EQ(ringSlot, i % 5);
    for (int k = 0; k < kFftPoints; ++k) ASSERT_NEAR(g_Vertices[k].y, expected, 1e-5f);
    if (i >= 5) {
      EXPECT_NEAR(dbPerDecade * g_Vertices[100].y + dbOffset, 0.0f, 1e-4f);
    }
  }
}

TEST_F(SpectrumComputeTest, AllZeroInputGivesMinusInfinity) {
  ClearSamples();
  SpectrumCompute();
  for (int k = 0; k < kFftPoints; ++k) ASSERT_EQ(g_Vertices[k].y, -kInf) << "bin " << k;
}

TEST_F(SpectrumComputeTest, SixthSpectrumReplacesTheFirstSlot) {
  for (float a : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) ComputeImpulse(a);
  EXPECT_NEAR(magnitudeSum[7], 15.0f, 1e-4f);
  EXPECT_EQ(ringSlot, 0);
  ComputeImpulse(10.0f);
  EXPECT_EQ(ringSlot, 1);
  EXPECT_NEAR(magnitudeRing[0][7], 10.0f, 1e-4f);
  EXPECT_NEAR(magnitudeRing[1][7], 2.0f, 1e-4f);
  EXPECT_NEAR(magnitudeSum[7], 24.0f, 1e-4f);
  EXPECT_NEAR(logSpectrum[7], std::log10(24.0f), 1e-5f);
}

TEST_F(SpectrumComputeTest, OneSpectrumAveragedKeepsOnlyTheNewest) {
  SetAverageCount(1);
  ComputeImpulse(3.0f);
  ComputeImpulse(7.0f);
  EXPECT_EQ(ringSlot, 0);
  EXPECT_NEAR(magnitudeSum[300], 7.0f, 1e-5f);
}

TEST_F(SpectrumComputeTest, ResetRestartsAveragingAndRereadsSettings) {
  for (int i = 0; i < 3; ++i) ComputeImpulse(2.0f);
  const float height = g_Vertices[5].y;
  readPosition = 123;
  block->updatesPerSecond = 10.0f;
  block->averageCount = 1;
  SpectrumResetAveraging();
  EXPECT_EQ(ringSlot, 0);
  EXPECT_EQ(updatePeriod, 0.1f);
  EXPECT_EQ(dbPerDecade, 20.0f);
  EXPECT_EQ(dbOffset, 0.0f);
  EXPECT_EQ(readPosition, 123);
  EXPECT_EQ(g_Vertices[5].y, height);
  for (int s = 0; s < kRingSlots; ++s) {
    for (int k = 0; k < kFftPoints; ++k) ASSERT_EQ(magnitudeRing[s][k], 0.0f);
  }
  for (int k = 0; k < kFftPoints; ++k) ASSERT_EQ(magnitudeSum[k], 0.0f);
}

// Another program may write any averageCount; the ring has 21 slots.
TEST_F(SpectrumComputeTest, AverageCountOutsideOneToTwentyOneIsHeldInRange) {
  struct Case {
    std::int32_t written;
    int used;
  };
  const Case cases[] = {{0, 1},   {-3, 1},    {std::numeric_limits<std::int32_t>::min(), 1},
                        {22, 21}, {1000, 21}, {std::numeric_limits<std::int32_t>::max(), 21}};
  for (const Case& c : cases) {
    SetAverageCount(c.written);
    EXPECT_NEAR(dbOffset, -20.0f * std::log10(static_cast<float>(c.used)), 1e-4f);
    for (int i = 0; i < 25; ++i) {
      ComputeImpulse(1.0f);
      ASSERT_GE(ringSlot, 0);
      ASSERT_LT(ringSlot, c.used) << "written " << c.written;
    }
    EXPECT_NEAR(g_Vertices[9].y, std::log10(static_cast<float>(c.used)), 1e-5f);
  }
  // A change between spectra, without a reset, is held in range as well.
  SetAverageCount(21);
  for (int i = 0; i < 20; ++i) ComputeImpulse(1.0f);
  block->averageCount = 0;
  ComputeImpulse(1.0f);
  EXPECT_EQ(ringSlot, 0);
  block->averageCount = -7;
  ComputeImpulse(1.0f);
  EXPECT_EQ(ringSlot, 0);
}

TEST_F(SpectrumComputeTest, SixtyFramesPerSecondMoveEveryThirdFrame) {
  std::int32_t expected = 0;
  for (int frame = 1; frame <= 9; ++frame) {
    const bool moved = SpectrumAdvanceReadPosition(1.0f / 60.0f);
    EXPECT_EQ(moved, frame % 3 == 0) << "frame " << frame;
    if (moved) expected += 50;  // 1000 samples per second over 0.05 s
    EXPECT_EQ(readPosition, expected) << "frame " << frame;
  }
  EXPECT_EQ(elapsedSinceUpdate, 0.0f);
}

TEST_F(SpectrumComputeTest, ReadPositionWrapsAtTwoThousand) {
  readPosition = 1990;
  EXPECT_TRUE(SpectrumAdvanceReadPosition(0.05f));
  EXPECT_EQ(readPosition, 40);
}

TEST_F(SpectrumComputeTest, ElapsedEqualToPeriodDoesNotAdvance) {
  block->updatesPerSecond = 16.0f;  // a period of 0.0625 s, exact in binary
  SpectrumResetAveraging();
  EXPECT_FALSE(SpectrumAdvanceReadPosition(0.0625f));
  EXPECT_EQ(readPosition, 0);
  EXPECT_TRUE(SpectrumAdvanceReadPosition(0.0625f));
  EXPECT_EQ(readPosition, 125);
}

TEST_F(SpectrumComputeTest, ZeroSpectraPerSecondNeverAdvances) {
  block->updatesPerSecond = 0.0f;
  SpectrumResetAveraging();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(SpectrumAdvanceReadPosition(1.0f));
  EXPECT_EQ(readPosition, 0);
}

// Another program may write any sampleRateHz; the position must stay in
// 0..1999 so the window never reads outside the block.
TEST_F(SpectrumComputeTest, BadSampleRateKeepsReadPositionInRange) {
  const float stays[] = {-1000.0f, -0.5f, -kInf, kInf, kNaN};
  for (float rate : stays) {
    block->sampleRateHz = rate;
    readPosition = 1234;
    EXPECT_TRUE(SpectrumAdvanceReadPosition(0.05f)) << "rate " << rate;
    EXPECT_EQ(readPosition, 1234) << "rate " << rate;
    EXPECT_EQ(elapsedSinceUpdate, 0.0f);
  }
  const float huge[] = {1e12f, 3.4e38f, 2147483647.0f};
  for (float rate : huge) {
    block->sampleRateHz = rate;
    readPosition = 1999;
    EXPECT_TRUE(SpectrumAdvanceReadPosition(0.05f));
    const double step = std::fmod(std::trunc(static_cast<double>(rate * 0.05f)), 2000.0);
    EXPECT_EQ(readPosition, static_cast<std::int32_t>(std::fmod(1999.0 + step, 2000.0)))
        << "rate " << rate;
    ComputeImpulse(1.0f);
  }
}

TEST_F(SpectrumComputeTest, AutoScaleTakesRangeInSixthSpectrum) {
  // Held peaks restarted from silence; Hold Peak itself stays off.
  for (PlotVertex& v : g_PeakVertices) v.y = -kInf;
  SetAverageCount(1);
  autoScaleRequested = true;
  // 0.4 at offset 0 and 0.1 at offset 256: even bins 0.5, odd bins 0.3.
  auto compute = [&] {
    ClearSamples();
    SetPair(PairAt(0), 0.4f);
    SetPair(PairAt(256), 0.1f);
    SpectrumCompute();
  };
  for (int i = 1; i <= 5; ++i) {
    compute();
    EXPECT_EQ(autoScaleCount, i);
    EXPECT_FALSE(SpectrumTakeAutoScale());
    EXPECT_EQ(plotTop, 1.0f);
    EXPECT_EQ(plotBottom, -1.0f);
  }
  EXPECT_NEAR(g_PeakVertices[2].y, std::log10(0.5f), 1e-5f);
  compute();
  EXPECT_EQ(autoScaleCount, 6);
  EXPECT_NEAR(plotBottom, std::log10(0.3f), 1e-5f);
  // 1.1 times a negative peak lies below it.
  EXPECT_NEAR(plotTop, 1.1f * std::log10(0.5f), 1e-5f);
  compute();
  EXPECT_EQ(autoScaleCount, 6);

  viewCenterX = 0.3f;
  viewHalfWidth = 0.1f;
  nearPlane = 0.5f;
  ASSERT_TRUE(SpectrumTakeAutoScale());
  EXPECT_EQ(autoScaleCount, 0);
  EXPECT_FALSE(autoScaleRequested);
  EXPECT_EQ(viewCenterX, 0.0f);
  EXPECT_EQ(viewCenterY, (plotTop + plotBottom) / 2.0f);
  EXPECT_EQ(viewHalfWidth, 0.5f);
  EXPECT_EQ(viewHalfHeight, (plotTop - plotBottom) / 2.0f);
  EXPECT_EQ(nearPlane, 0.1f);
  EXPECT_FALSE(SpectrumTakeAutoScale());

  // Neither Hold Peak nor a request: the held heights stay.
  const float held = g_PeakVertices[2].y;
  ComputeImpulse(100.0f);
  EXPECT_EQ(g_PeakVertices[2].y, held);
  EXPECT_EQ(autoScaleCount, 0);
}

TEST_F(SpectrumComputeTest, HoldPeakKeepsTheHighestHeight) {
  SetAverageCount(1);
  holdPeakOn = true;
  g_PeakVertices[3].y = kNaN;
  ComputeImpulse(10.0f);
  EXPECT_NEAR(g_PeakVertices[0].y, 1.0f, 1e-5f);
  EXPECT_NEAR(g_PeakVertices[3].y, 1.0f, 1e-5f);
  ComputeImpulse(2.0f);
  EXPECT_NEAR(g_PeakVertices[0].y, 1.0f, 1e-5f);
  EXPECT_NEAR(g_Vertices[0].y, std::log10(2.0f), 1e-5f);
  ComputeImpulse(100.0f);
  EXPECT_NEAR(g_PeakVertices[511].y, 2.0f, 1e-5f);
}

// The averaging reset from the user-interface thread must not meet the moving
// sum half way: afterwards the sum still equals the sum of the ring.
TEST_F(SpectrumComputeTest, ResetDuringSpectraKeepsSumEqualToRing) {
  for (int i = 0; i < 2000; ++i) SetPair(i, static_cast<float>(i % 37));
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) SpectrumCompute();
  });
  for (int i = 0; i < 300; ++i) {
    SpectrumResetAveraging();
    SpectrumAdvanceReadPosition(0.05f);
    std::this_thread::yield();
  }
  stop = true;
  worker.join();
  for (int k = 0; k < kFftPoints; ++k) {
    float sum = 0.0f;
    for (int s = 0; s < kRingSlots; ++s) sum += magnitudeRing[s][k];
    ASSERT_NEAR(magnitudeSum[k], sum, 1e-3f * std::max(1.0f, sum)) << "bin " << k;
  }
}

// Silence gives heights of minus infinity, rounding may give values that are
// not numbers, and held peaks may hold either: the automatic scaling takes the
// finite heights only and keeps the old range when they leave no room, so the
// fitted view stays finite with a height above 0.
TEST_F(SpectrumComputeTest, AutoScaleOverNonFiniteHeightsKeepsAFiniteRange) {
  struct Case {
    const char* name;
    float amplitude;     // impulse of every spectrum; 0 is silence
    float heldPeak;      // held height of every bin before the request
    float oddBinPeak;    // held height of bin 5
    float bottom, top;   // expected range
  };
  const Case cases[] = {
      {"silence, peaks restarted from silence", 0.0f, -kInf, -kInf, -1.0f, 1.0f},
      {"silence under held peaks", 0.0f, 2.0f, 2.5f, -1.0f, 1.0f},
      {"infinite held peak", 10.0f, -kInf, kInf, 1.0f, 1.1f},
      {"held peak not a number", 10.0f, -kInf, kNaN, 1.0f, 1.1f},
      {"flat at height 0", 1.0f, -kInf, -kInf, -1.0f, 1.0f},
  };
  SetAverageCount(1);
  for (const Case& c : cases) {
    plotBottom = -1.0f;
    plotTop = 1.0f;
    for (PlotVertex& v : g_PeakVertices) v.y = c.heldPeak;
    g_PeakVertices[5].y = c.oddBinPeak;
    autoScaleRequested = true;
    for (int i = 0; i < 6; ++i) ComputeImpulse(c.amplitude);
    ASSERT_TRUE(SpectrumTakeAutoScale()) << c.name;
    EXPECT_NEAR(plotBottom, c.bottom, 1e-5f) << c.name;
    EXPECT_NEAR(plotTop, c.top, 1e-5f) << c.name;
    EXPECT_TRUE(std::isfinite(viewCenterY)) << c.name;
    EXPECT_GT(viewHalfHeight, 0.0f) << c.name;
    EXPECT_TRUE(std::isfinite(viewHalfHeight)) << c.name;
  }
}

}  // namespace
