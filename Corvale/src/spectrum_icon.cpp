// The program's icon group 101: a small spectrum over a grid, made as a 32 x 32
// BMP at compile time so the program carries no binary file.
#include "dxkit/resources.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr int kSide = 32;
constexpr std::size_t kHeaderBytes = 54;
constexpr std::size_t kPixelBytes = kSide * kSide * 3;

constexpr void Put32(std::array<unsigned char, kHeaderBytes + kPixelBytes>& out, std::size_t at,
                     std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Height (in pixels from the bottom) of the trace at column x.
constexpr int TraceHeight(int x) {
  const int d = x > 22 ? x - 22 : 22 - x;
  const int peak = d == 0 ? 26 : d == 1 ? 14 : 0;
  const int floor = 4 + (x * 7) % 3;
  return peak > floor ? peak : floor;
}

constexpr std::array<unsigned char, kHeaderBytes + kPixelBytes> MakeIcon() {
  std::array<unsigned char, kHeaderBytes + kPixelBytes> bmp{};
  bmp[0] = 'B';
  bmp[1] = 'M';
  Put32(bmp, 2, static_cast<std::uint32_t>(bmp.size()));
  Put32(bmp, 10, kHeaderBytes);
  Put32(bmp, 14, 40);  // info header
  Put32(bmp, 18, kSide);
  Put32(bmp, 22, kSide);  // rows bottom-up
  bmp[26] = 1;            // planes
  bmp[28] = 24;           // bits per pixel
  Put32(bmp, 34, static_cast<std::uint32_t>(kPixelBytes));
  for (int row = 0; row < kSide; ++row) {
    for (int x = 0; x < kSide; ++x) {
      unsigned char level = 0;
      if (row % 8 == 3 || x % 8 == 3) level = 0x33;  // the grid
      if (row == TraceHeight(x) || (row < TraceHeight(x) && row > TraceHeight(x) - 2)) level = 0xFF;
      if (x > 0 && row <= TraceHeight(x) && row >= TraceHeight(x - 1)) level = 0xFF;
      if (x > 0 && row <= TraceHeight(x - 1) && row >= TraceHeight(x)) level = 0xFF;
      const std::size_t at = kHeaderBytes + static_cast<std::size_t>(row * kSide + x) * 3;
      bmp[at] = level;
      bmp[at + 1] = level;
      bmp[at + 2] = level;
    }
  }
  return bmp;
}

constexpr std::array<unsigned char, kHeaderBytes + kPixelBytes> kIcon = MakeIcon();
const dxkit::ResourceRegistration kIconRegistration(101, dxkit::ResourceKind::Icon, kIcon.data(),
                                                    kIcon.size());

}  // namespace
