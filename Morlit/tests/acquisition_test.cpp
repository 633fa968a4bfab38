#include "acquisition.h"

#include "device_link.h"
#include "display_fixture.h"
#include "panel_bench.h"
#include "sample_period.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <numbers>

namespace {

using morlit_test::Bytes;
using morlit_test::Eventually;

class AcquisitionTest : public morlit_test::PanelBenchTest {
 protected:
  void SetUp() override {
    PanelBenchTest::SetUp();
    Open();
    ASSERT_TRUE(displays.StartOscilloscope(static_cast<float>(SampleRateOf(kPeriod))));
    ASSERT_TRUE(displays.StartSpectrum(static_cast<float>(SampleRateOf(kPeriod))));
  }
  void TearDown() override {
    acquisition.Stop();
    USBCAN_RunSyncTimer(handle, 0, 0);
    displays.CloseOscilloscope();
    displays.CloseSpectrum();
    PanelBenchTest::TearDown();
  }

  void StartReading() {
    acquisition.Start(handle, [this] { lampOn = true; });
    USBCAN_RunSyncTimer(handle, kSyncPrescaler, kPeriod);
  }
  // Stops the timer and waits until every sample sent has made its pass.
  void StopTimerAndSettle(std::uint64_t passesPerSample = 1) {
    USBCAN_RunSyncTimer(handle, 0, 0);
    ASSERT_TRUE(Eventually([&] { return adapter.syncRate() == 0.0; }));
    ASSERT_TRUE(Eventually([&] {
      return acquisition.passes() ==
             (sensor81.SamplesSent() + sensor82.SamplesSent()) * passesPerSample;
    })) << acquisition.passes() << " passes, " << sensor81.SamplesSent() << " + "
        << sensor82.SamplesSent() << " samples";
  }
  const OscilloscopeBlock& osc() const { return *displays.oscilloscopeView(); }
  const SpectrumBlock& spectrum() const { return *displays.spectrumView(); }
  float Pair(int i) const { return spectrum().samples[2 * i]; }

  static constexpr int kPeriod = kMinSamplePeriod;  // 2500 samples/s
  const double period = 1.0 / SampleRateOf(kPeriod);
  morlit_test::ScopedDisplayDirectory programs{true};
  DisplayPrograms displays;
  Acquisition acquisition{displays};
  std::atomic<bool> lampOn{false};
};

// Amplitude of the `frequency` component of the last `count` pairs.
double AmplitudeAt(const SpectrumBlock& block, int count, double rate, double frequency) {
  std::complex<double> sum;
  for (int i = 0; i < count; ++i) {
    const double v = block.samples[2 * (kSpectrumPairs - count + i)];
    sum += v * std::polar(1.0, -2.0 * std::numbers::pi * frequency * i / rate);
  }
  return 2.0 * std::abs(sum) / count;
}

TEST_F(AcquisitionTest, TheSensorsSignalsFillBothBlocksOneSampleAPass) {
  SendPlainCommand(handle, 0x81, sensor::TxRun);
  StartReading();
  ASSERT_TRUE(Eventually([&] { return sensor81.SamplesSent() >= 2000; }));
  StopTimerAndSettle();
  EXPECT_TRUE(lampOn);

  const std::uint64_t sent = sensor81.SamplesSent();
  for (int j = 0; j < kTraceLength; ++j) {
    const auto s = sensor81.Expected(sent - 1 - j, period);
    ASSERT_EQ(osc().trace[0][499 - j], ScreenRowOf(s.value1)) << j;
    ASSERT_EQ(osc().trace[1][499 - j], ScreenRowOf(s.value2)) << j;
    ASSERT_EQ(osc().trace[2][499 - j], ScreenRowOf(s.value3)) << j;
    ASSERT_EQ(osc().trace[3][499 - j], 0) << j;
  }
  for (int j = 0; j < kSpectrumPairs; ++j) {
    ASSERT_EQ(Pair(1999 - j), static_cast<float>(sensor81.Expected(sent - 1 - j, period).value1)) << j;
    ASSERT_EQ(spectrum().samples[2 * j + 1], 0.0f) << j;
  }
  // 2000 samples at 2500/s hold 40 whole periods of the 50 Hz signal.
  EXPECT_NEAR(AmplitudeAt(spectrum(), 2000, 2500.0, 50.0), 20000.0, 100.0);
  EXPECT_NEAR(AmplitudeAt(spectrum(), 2000, 2500.0, 120.0), 0.0, 100.0);
}

TEST_F(AcquisitionTest, OtherChannelsRepeatTheLatestValuesAndZerosBeforeTheFirst) {
  SendPlainCommand(handle, 0x82, sensor::TxRun);
  StartReading();
  ASSERT_TRUE(Eventually([&] { return sensor82.SamplesSent() >= 20; }));
  StopTimerAndSettle();
  // Nothing from 0x81 yet: every pass pushed zeros.
  for (int j = 0; j < 20; ++j) {
    ASSERT_EQ(osc().trace[0][499 - j], 415) << j;
    ASSERT_EQ(Pair(1999 - j), 0.0f) << j;
  }

  SendPlainCommand(handle, 0x81, sensor::TxRun);
  USBCAN_RunSyncTimer(handle, kSyncPrescaler, kPeriod);
  ASSERT_TRUE(Eventually([&] { return sensor81.SamplesSent() >= 50; }));
  StopTimerAndSettle();
  // Every value in the ring is one that 0x81 sent (or the zeros from before),
  // and 0x82's passes add repeats: more pairs changed than 0x81 sent.
  const std::uint64_t sent81 = sensor81.SamplesSent();
  const float last = static_cast<float>(sensor81.Expected(sent81 - 1, period).value1);
  EXPECT_EQ(Pair(1999), last);
  int repeats = 0;
  for (int j = 1999; j > 1999 - static_cast<int>(sent81); --j) repeats += Pair(j) == Pair(j - 1);
  EXPECT_GT(repeats, 0);
}

TEST_F(AcquisitionTest, SamplesSplitAcrossFramesAreJoinedBeforeDecoding) {
  // 0x81 streams four bytes a frame.
  acquisition.Start(handle, {});
  sensor81.StreamUnasked({0x01, 0x02, 0x03, 0x04}, std::chrono::milliseconds(2));
  ASSERT_TRUE(Eventually([&] { return acquisition.passes() >= 6; }));
  sensor81.StopStreaming();
  acquisition.Stop();
  // Bytes 01 02 03 04 | 01 02 03 04 | 01 02 03 04 ... make the samples
  // (0x0201, 0x0403, 0x0201) and (0x0403, 0x0201, 0x0403) in turn.
  const std::uint16_t ra = ScreenRowOf(0x0201), rb = ScreenRowOf(0x0403);
  int decoded = 0;
  for (int j = 0; j < kTraceLength; ++j) {
    const std::uint16_t r0 = osc().trace[0][j], r1 = osc().trace[1][j], r2 = osc().trace[2][j];
    if (r0 == 0 || (r0 == 415 && r1 == 415 && r2 == 415)) continue;  // before the first sample
    ++decoded;
    ASSERT_TRUE((r0 == ra && r1 == rb && r2 == ra) || (r0 == rb && r1 == ra && r2 == rb))
        << j << ": " << r0 << " " << r1 << " " << r2;
  }
  EXPECT_GT(decoded, 0);
}

TEST_F(AcquisitionTest, ARestartedThreadStartsFromZeroAndStopEndsIt) {
  SendPlainCommand(handle, 0x81, sensor::TxRun);
  StartReading();
  ASSERT_TRUE(Eventually([&] { return sensor81.SamplesSent() >= 10; }));
  // Every sample of 0x81 sent has reached this thread: on a loaded machine
  // one still on its way would reach the fresh thread first.
  StopTimerAndSettle();
  acquisition.Stop();
  EXPECT_FALSE(acquisition.running());
  EXPECT_NE(osc().trace[0][499], 0);

  // 0x82 wakes the fresh thread before any sample of 0x81: zeros again.
  SendPlainCommand(handle, 0x81, sensor::TxStop);
  SendPlainCommand(handle, 0x82, sensor::TxRun);
  const std::uint64_t before = sensor82.SamplesSent();
  StartReading();
  ASSERT_TRUE(Eventually([&] { return sensor82.SamplesSent() >= before + 5 && acquisition.passes() >= 5; }));
  acquisition.Stop();
  EXPECT_EQ(osc().trace[0][499], 415);
  EXPECT_EQ(Pair(1999), 0.0f);
}

TEST_F(AcquisitionTest, AnUnpluggedAdapterEndsNothingButTheSamples) {
  SendPlainCommand(handle, 0x81, sensor::TxRun);
  StartReading();
  ASSERT_TRUE(Eventually([&] { return sensor81.SamplesSent() >= 10; }));
  adapter.Detach();
  const std::uint64_t passes = acquisition.passes();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  acquisition.Stop();
  EXPECT_FALSE(acquisition.running());
  EXPECT_GE(acquisition.passes(), passes);
}

}  // namespace
