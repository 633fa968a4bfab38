// The acquisition thread's per-sample push into the blocks of the running
// displays.
#pragma once

#include "displayblocks/oscilloscope_block.h"
#include "displayblocks/spectrum_block.h"

#include <cstdint>

// Pushes the latest values into each block that is given (null: that display
// does not run): the spectrum first, then the three traces.
void PushSensorValues(SpectrumBlock* spectrum, OscilloscopeBlock* oscilloscope,
                      std::uint16_t value1, std::uint16_t value2, std::uint16_t value3);
