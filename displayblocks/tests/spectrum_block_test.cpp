/*
 * Checks the spectrum block's sliding window of pairs: where a new sample lands, what order the
 * older ones keep, and that the settings behind the samples stay as they were. Each test starts
 * from a zeroed block.
 */
#include "displayblocks/spectrum_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class SpectrumBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(block.get(), 0, sizeof *block); }
  std::unique_ptr<SpectrumBlock> block = std::make_unique<SpectrumBlock>();
};

TEST_F(SpectrumBlockTest, FirstSampleLandsInNewestPair) {
  PushSpectrumSample(*block, 1000);
  EXPECT_EQ(block->samples[3998], 1000.0f);
  EXPECT_EQ(block->samples[3999], 0.0f);
  for (int i = 0; i < 3998; ++i) ASSERT_EQ(block->samples[i], 0.0f) << "float " << i;
}

TEST_F(SpectrumBlockTest, RingKeepsLastTwoThousandOldestFirst) {
  // Imaginary parts left over from another writer are overwritten with 0.
  for (int i = 0; i < 2 * kSpectrumPairs; ++i) block->samples[i] = -1.0f;
  // 2500 pushes into 2000 pairs drop the first 500, so pair 0 ends with sample 500 (3500) and pair
  // 1999 with sample 2499 (17493, still within 16 bits).
  for (int i = 0; i < 2500; ++i) PushSpectrumSample(*block, static_cast<std::uint16_t>(i * 7));
  for (int pair = 0; pair < kSpectrumPairs; ++pair) {
    ASSERT_EQ(block->samples[2 * pair], static_cast<float>((500 + pair) * 7)) << "pair " << pair;
    ASSERT_EQ(block->samples[2 * pair + 1], 0.0f) << "pair " << pair;
  }
  // The settings after the ring are untouched.
  EXPECT_EQ(block->sampleRateHz, 0.0f);
  EXPECT_EQ(block->updatesPerSecond, 0.0f);
  EXPECT_EQ(block->averageCount, 0);
  EXPECT_EQ(block->viewerWindow, 0u);
}

// A float's significand holds 24 bits, so 16-bit values convert without rounding and can be
// compared with exact equality.
TEST_F(SpectrumBlockTest, LargestValueIsExactAsFloat) {
  PushSpectrumSample(*block, 65535);
  EXPECT_EQ(block->samples[3998], 65535.0f);
}

}  // namespace
