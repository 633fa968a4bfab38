/*
 * Hands one set of values to whichever blocks are given; the spectrum takes value1 alone, the
 * oscilloscope all three.
 */
#include "displayblocks/sample_push.h"

void PushSensorValues(SpectrumBlock* spectrum, OscilloscopeBlock* oscilloscope,
                      std::uint16_t value1, std::uint16_t value2, std::uint16_t value3) {
  if (spectrum != nullptr) PushSpectrumSample(*spectrum, value1);
  if (oscilloscope != nullptr) PushOscilloscopeSample(*oscilloscope, value1, value2, value3);
}
