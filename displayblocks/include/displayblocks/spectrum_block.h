// The spectrum display's shared block: written by the panel, read by Corvale.
// No lock guards it; each side reads what the other last wrote.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kSpectrumBlockName[] = "DirectX Corvale";
inline constexpr std::size_t kSpectrumBlockSize = 16016;
inline constexpr int kSpectrumPairs = 2000;

struct SpectrumBlock {
  // 2000 (real, imaginary) pairs; pair i is floats 2i and 2i+1; pair 1999 is
  // the newest.
  float samples[2 * kSpectrumPairs];
  float sampleRateHz;
  // Spectra per second.
  float updatesPerSecond;
  // Spectra averaged; the reader keeps at most 21.
  std::int32_t averageCount;
  // Corvale's 32-bit window handle; 0 before it has one and after it ended.
  std::uint32_t viewerWindow;
};

static_assert(sizeof(SpectrumBlock) == kSpectrumBlockSize);
static_assert(offsetof(SpectrumBlock, samples) == 0);
static_assert(offsetof(SpectrumBlock, sampleRateHz) == 16000);
static_assert(offsetof(SpectrumBlock, updatesPerSecond) == 16004);
static_assert(offsetof(SpectrumBlock, averageCount) == 16008);
static_assert(offsetof(SpectrumBlock, viewerWindow) == 16012);

// Drops the oldest pair, moves the others one pair toward the start and stores
// (value1, 0.0) as pair 1999.
void PushSpectrumSample(SpectrumBlock& block, std::uint16_t value1);
