/*
 * Turns sensor values into screen rows and keeps each of the first three traces as a sliding
 * window, oldest entry first.
 */
#include "displayblocks/oscilloscope_block.h"

#include <cstring>

std::uint16_t ScreenRowOf(std::uint16_t value) {
  return static_cast<std::uint16_t>(415 - value / 164);
}

void PushOscilloscopeSample(OscilloscopeBlock& block, std::uint16_t value1,
                            std::uint16_t value2, std::uint16_t value3) {
  const std::uint16_t values[3] = {value1, value2, value3};
  for (int k = 0; k < 3; ++k) {
    std::uint16_t* slot = block.trace[k];
    // Source and destination overlap, so this has to be memmove; entries 1..499 land on 0..498 and
    // free the last one.
    std::memmove(slot, slot + 1, (kTraceLength - 1) * sizeof slot[0]);
    slot[kTraceLength - 1] = ScreenRowOf(values[k]);
  }
}

void EnableOscilloscopeTraces(OscilloscopeBlock& block) {
  block.traceEnabled[0] = 1;
  block.traceEnabled[1] = 1;
  block.traceEnabled[2] = 1;
  block.traceEnabled[3] = 0;
}

bool IsTraceEnabled(const OscilloscopeBlock& block, int slot) {
  // The range test comes first, so an out-of-range slot never indexes the array.
  return slot >= 0 && slot < kTraceSlots && block.traceEnabled[slot] == 1;
}
