// The waveform display's shared block: written by the panel, read by the
// oscilloscope. No lock guards it; each side reads what the other last wrote.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kOscilloscopeBlockName[] = "MyFileMappingObject";
inline constexpr std::size_t kOscilloscopeBlockSize = 4024;
inline constexpr int kTraceSlots = 4;
inline constexpr int kTraceLength = 500;

struct OscilloscopeBlock {
  // Screen rows counted from the top of the display; entry 499 is the newest.
  std::uint16_t trace[kTraceSlots][kTraceLength];
  // A slot is drawn only when its flag is exactly 1.
  std::int32_t traceEnabled[kTraceSlots];
  // Whole samples per second.
  std::int32_t sampleRateHz;
  // The display's 32-bit window handle; 0 until the display has written it.
  std::uint32_t viewerWindow;
};

static_assert(sizeof(OscilloscopeBlock) == kOscilloscopeBlockSize);
static_assert(offsetof(OscilloscopeBlock, trace) == 0);
static_assert(offsetof(OscilloscopeBlock, trace[1]) == 1000);
static_assert(offsetof(OscilloscopeBlock, traceEnabled) == 4000);
static_assert(offsetof(OscilloscopeBlock, sampleRateHz) == 4016);
static_assert(offsetof(OscilloscopeBlock, viewerWindow) == 4020);

// Screen row of a sensor value: 415 - value / 164 (integer division), so
// values 0..163 give 415 and 65535 gives 16; a larger value is drawn higher.
std::uint16_t ScreenRowOf(std::uint16_t value);

// Moves slots 0..2 one entry toward the start and stores the rows of the three
// values as their entry 499. Slot 3 is never touched.
void PushOscilloscopeSample(OscilloscopeBlock& block, std::uint16_t value1,
                            std::uint16_t value2, std::uint16_t value3);

// The panel's flags once the display runs: slots 0..2 shown, slot 3 hidden.
void EnableOscilloscopeTraces(OscilloscopeBlock& block);

// True when the display draws slot k (0..3): its flag is exactly 1.
bool IsTraceEnabled(const OscilloscopeBlock& block, int slot);
