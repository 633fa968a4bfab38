#include "displayblocks/spectrum_block.h"

#include <cstring>

void PushSpectrumSample(SpectrumBlock& block, std::uint16_t value1) {
  float* s = block.samples;
  // Floats 2..3999 move down by one whole pair, which keeps real parts at even indexes.
  std::memmove(s, s + 2, (2 * kSpectrumPairs - 2) * sizeof s[0]);
  s[2 * kSpectrumPairs - 2] = static_cast<float>(value1);
  s[2 * kSpectrumPairs - 1] = 0.0f;
}
