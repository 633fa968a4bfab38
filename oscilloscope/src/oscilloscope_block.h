// Layout of the waveform block "MyFileMappingObject", as the panel writes it.
#pragma once

#include <cstddef>
#include <cstdint>

struct OscilloscopeBlock {
  std::uint16_t trace[4][500];    // screen rows; entry 499 is the newest
  std::int32_t traceEnabled[4];   // a slot is drawn only when its flag is exactly 1
  std::int32_t sampleRateHz;
  std::uint32_t viewerWindow;     // the display's window
};

static_assert(sizeof(OscilloscopeBlock) == 4024);
static_assert(offsetof(OscilloscopeBlock, traceEnabled) == 4000);
static_assert(offsetof(OscilloscopeBlock, sampleRateHz) == 4016);
static_assert(offsetof(OscilloscopeBlock, viewerWindow) == 4020);
