/*
 * Checks the oscilloscope block's row conversion, sliding traces and enable flags. Each test
 * starts from a zeroed block, so a zero found later in slot 3 or in the fields behind the traces
 * shows that the pushes left them alone.
 */
#include "displayblocks/oscilloscope_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class OscilloscopeBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(block.get(), 0, sizeof *block); }
  std::unique_ptr<OscilloscopeBlock> block = std::make_unique<OscilloscopeBlock>();
};

TEST_F(OscilloscopeBlockTest, ScreenRowsOfValues) {
  struct Case {
    std::uint16_t value;
    std::uint16_t row;
  };
  // 163 and 164 sit on either side of the first integer-division step: 163 / 164 is 0, 164 / 164
  // is 1.
  const Case cases[] = {{0, 415}, {163, 415}, {164, 414}, {32768, 216}, {65535, 16}};
  for (const Case& c : cases) EXPECT_EQ(ScreenRowOf(c.value), c.row) << "value " << c.value;
}

TEST_F(OscilloscopeBlockTest, PushShiftsSlotsAndAppendsNewest) {
  for (int i = 0; i < 600; ++i) {
    // The factor 164 makes each step of i one screen row, and the modulus keeps the largest value
    // at 164 * 399 = 65436, inside 16 bits. Slot 1 runs one step ahead of slot 0, so swapped slots
    // would show.
    PushOscilloscopeSample(*block, static_cast<std::uint16_t>(164 * (i % 400)),
                           static_cast<std::uint16_t>(164 * ((i + 1) % 400)), 65535);
  }
  // Entry j of slot k holds sample 100 + j (the last 500 of 600), oldest first.
  for (int j = 0; j < kTraceLength; ++j) {
    const int i = 100 + j;
    // For j = 499, i is 599 and the row is 415 - 199 = 216.
    ASSERT_EQ(block->trace[0][j], 415 - i % 400) << "entry " << j;
    ASSERT_EQ(block->trace[1][j], 415 - (i + 1) % 400) << "entry " << j;
    ASSERT_EQ(block->trace[2][j], 16) << "entry " << j;
    ASSERT_EQ(block->trace[3][j], 0) << "entry " << j;
  }
  // Nothing beyond the traces is written.
  for (int k = 0; k < kTraceSlots; ++k) EXPECT_EQ(block->traceEnabled[k], 0);
  EXPECT_EQ(block->sampleRateHz, 0);
  EXPECT_EQ(block->viewerWindow, 0u);
}

TEST_F(OscilloscopeBlockTest, ZeroSamplesFillSlotWithBottomRow) {
  for (int i = 0; i < kTraceLength; ++i) PushOscilloscopeSample(*block, 0, 0, 0);
  for (int j = 0; j < kTraceLength; ++j) {
    EXPECT_EQ(block->trace[0][j], 415);
    EXPECT_EQ(block->trace[3][j], 0);
  }
}

TEST_F(OscilloscopeBlockTest, OnlyFlagOneEnablesATrace) {
  EnableOscilloscopeTraces(*block);
  EXPECT_EQ(block->traceEnabled[0], 1);
  EXPECT_EQ(block->traceEnabled[1], 1);
  EXPECT_EQ(block->traceEnabled[2], 1);
  EXPECT_EQ(block->traceEnabled[3], 0);
  EXPECT_TRUE(IsTraceEnabled(*block, 0));
  EXPECT_FALSE(IsTraceEnabled(*block, 3));

  // 0x101 has a low byte of 1, so it would pass a check of that byte alone; 2 and -1 would pass a
  // plain nonzero check.
  const std::int32_t others[] = {0, 2, -1, 0x101, 0x7FFFFFFF};
  for (std::int32_t flag : others) {
    block->traceEnabled[1] = flag;
    EXPECT_FALSE(IsTraceEnabled(*block, 1)) << "flag " << flag;
  }
  block->traceEnabled[3] = 1;
  EXPECT_TRUE(IsTraceEnabled(*block, 3));
  EXPECT_FALSE(IsTraceEnabled(*block, 4));
  EXPECT_FALSE(IsTraceEnabled(*block, -1));
}

}  // namespace
