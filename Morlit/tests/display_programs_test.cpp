/*
 * Tests the object that starts the two display programs and feeds them through named shared memory
 * blocks. Each test points the program directory at a temporary one, starts displays or fails to,
 * and reads the mapped views directly to see what a push wrote. Block names and recorded message
 * boxes are state shared between tests, so displays are closed and the recorder is cleared.
 */
#include "display_programs.h"

#include "display_fixture.h"
#include "test_support.h"

#include "win/filemapping.h"

#include <gtest/gtest.h>


namespace {

using velkon_test::Box;
using velkon_test::RecordedBoxes;

// Probes by opening the mapping by name; the handle is closed at once so the probe itself does not
// keep the block in existence.
bool BlockExists(const char* name) {
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

Box ErrorBox(const char* text) { return {text, "Error", MB_ICONERROR}; }

class DisplayProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageBoxRecorder().Clear(); }
};

TEST_F(DisplayProgramsTest, StartedDisplaysGetTheirBlocksFilled) {
  morlit_test::ScopedDisplayDirectory programs(true);
  DisplayPrograms displays;
  ASSERT_TRUE(displays.StartOscilloscope(488.28125f));
  ASSERT_TRUE(displays.StartSpectrum(488.28125f));
  EXPECT_TRUE(displays.oscilloscopeRunning());
  EXPECT_TRUE(displays.spectrumRunning());

  // These references point into the mapped views, so they show later writes, but must not be read
  // once the displays are closed and the views are null.
  const OscilloscopeBlock& osc = *displays.oscilloscopeView();
  EXPECT_EQ(osc.sampleRateHz, 488);
  for (int slot = 0; slot < kTraceSlots; ++slot) {
    EXPECT_EQ(IsTraceEnabled(osc, slot), slot < 3) << slot;
    for (int i = 0; i < kTraceLength; ++i) ASSERT_EQ(osc.trace[slot][i], 0) << slot << " " << i;
  }
  const SpectrumBlock& spectrum = *displays.spectrumView();
  EXPECT_EQ(spectrum.sampleRateHz, 488.28125f);
  EXPECT_EQ(spectrum.updatesPerSecond, 25.0f);
  EXPECT_EQ(spectrum.averageCount, 5);

  // Traces hold screen rows, 415 - value / 164 in whole numbers: 1000 gives 415 - 6 = 409, 32768
  // gives 415 - 199 = 216, 65535 gives 415 - 399 = 16. The spectrum keeps the raw first value.
  displays.Push(1000, 32768, 65535);
  EXPECT_EQ(spectrum.samples[3998], 1000.0f);
  EXPECT_EQ(spectrum.samples[3999], 0.0f);
  EXPECT_EQ(osc.trace[0][499], 409);
  EXPECT_EQ(osc.trace[1][499], 216);
  EXPECT_EQ(osc.trace[2][499], 16);
  EXPECT_EQ(osc.trace[3][499], 0);

  displays.SetSpectrumSampleRate(2500.0f);
  EXPECT_EQ(spectrum.sampleRateHz, 2500.0f);
  EXPECT_EQ(osc.sampleRateHz, 488);

  // viewerWindow is still 0: nothing is posted, the panel's side goes.
  displays.CloseOscilloscope();
  displays.CloseSpectrum();
  EXPECT_FALSE(displays.oscilloscopeRunning());
  EXPECT_FALSE(displays.spectrumRunning());
  EXPECT_EQ(displays.oscilloscopeView(), nullptr);
  EXPECT_EQ(displays.spectrumView(), nullptr);
  EXPECT_FALSE(BlockExists(kOscilloscopeBlockName));
  EXPECT_FALSE(BlockExists(kSpectrumBlockName));
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(DisplayProgramsTest, AMissingProgramLeavesNoBlockAndCanBeTriedAgain) {
  DisplayPrograms displays;
  {
    morlit_test::ScopedDisplayDirectory empty(false);
    EXPECT_FALSE(displays.StartOscilloscope(1250.0f));
    EXPECT_FALSE(displays.StartSpectrum(1250.0f));
    EXPECT_FALSE(displays.oscilloscopeRunning());
    EXPECT_FALSE(displays.spectrumRunning());
    EXPECT_FALSE(BlockExists(kOscilloscopeBlockName));
    EXPECT_FALSE(BlockExists(kSpectrumBlockName));
    EXPECT_TRUE(RecordedBoxes().empty());
  }
  // Made only after the inner scope has ended, because the destructor of the empty directory
  // resets the program directory and would undo this one.
  morlit_test::ScopedDisplayDirectory programs(true);
  EXPECT_TRUE(displays.StartOscilloscope(1250.0f));
  EXPECT_TRUE(displays.oscilloscopeRunning());
  displays.CloseOscilloscope();
}

TEST_F(DisplayProgramsTest, PushGoesOnlyIntoRunningDisplays) {
  morlit_test::ScopedDisplayDirectory programs(true);
  DisplayPrograms displays;
  ASSERT_TRUE(displays.CreateSpectrumBlock());  // mapped, but no display runs
  displays.Push(1000, 1000, 1000);
  EXPECT_EQ(displays.spectrumView()->samples[3998], 0.0f);
  ASSERT_TRUE(displays.StartOscilloscope(2500.0f));
  // A zero value draws at row 415, which differs from the 0 of a fresh trace, so the write can be
  // told apart.
  displays.Push(0, 0, 0);
  EXPECT_EQ(displays.oscilloscopeView()->trace[0][499], 415);
  EXPECT_EQ(displays.spectrumView()->samples[3998], 0.0f);
  displays.CloseOscilloscope();
}

TEST_F(DisplayProgramsTest, ABlockThatCannotBeMadeStopsTheStart) {
  morlit_test::ScopedDisplayDirectory programs(true);
  // A smaller mapping held under the block's name: it is not the block.
  HANDLE other = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100,
                                    kSpectrumBlockName);
  ASSERT_NE(other, nullptr);

  DisplayPrograms displays;
  EXPECT_FALSE(displays.StartSpectrum(2500.0f));
  EXPECT_FALSE(displays.spectrumRunning());
  // Must close before the check below, or the test's own handle would keep the name findable.
  CloseHandle(other);
  EXPECT_FALSE(BlockExists(kSpectrumBlockName));
  EXPECT_EQ(RecordedBoxes(), std::vector<Box>{ErrorBox("Could not open file mapping object.")});
}

}  // namespace
