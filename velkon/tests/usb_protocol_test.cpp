/*
 * Runs the host frame builder over a table of cases and compares each result with a hand-written
 * byte string, so header, length, both checksums and frame size are checked together.
 */
#include "usb_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct HostFrameCase {
  const char* name;
  std::uint8_t command, p1, p2, p3;
  std::vector<std::uint8_t> data;
  // Whole frame: 0xAA, command, p1 to p3, data length, header check, data, data sum.
  std::vector<std::uint8_t> expected;
};

// Found by GoogleTest through argument-dependent lookup; failures then show the case name.
void PrintTo(const HostFrameCase& c, std::ostream* os) { *os << c.name; }

class UsbProtocolTest : public ::testing::TestWithParam<HostFrameCase> {};

TEST_P(UsbProtocolTest, BuildsFrameByteForByte) {
  const HostFrameCase& c = GetParam();
  // Guard bytes behind the frame show that nothing is written past L + 8.
  std::vector<std::uint8_t> out(c.expected.size() + 4, 0xEE);
  const int n = CUSBProtocol::BuildHostFrame(c.command, c.p1, c.p2, c.p3,
                                             c.data.empty() ? nullptr : c.data.data(),
                                             static_cast<std::uint8_t>(c.data.size()), out.data());
  // Must stop the test on a mismatch, since n bounds the range read next.
  ASSERT_EQ(n, static_cast<int>(c.data.size() + 8));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), c.expected);
  for (std::size_t i = c.expected.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
}

// The header check is the inverted 8-bit sum from command through length: F5+81+00+01+01 = 0x178,
// kept as 0x78, gives 0x87. Case names become test names, so keep them unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Frames, UsbProtocolTest,
    ::testing::Values(
        HostFrameCase{"TransmitOneByte", kTransmitCanFrameCommand, 0x81, 0, 1, {0x0F},
                      {0xAA, 0xF5, 0x81, 0x00, 0x01, 0x01, 0x87, 0x0F, 0x0F}},
        HostFrameCase{"BitRate125", 0x03, 0, 0, 0, {}, {0xAA, 0x03, 0x00, 0x00, 0x00, 0x00, 0xFC, 0x00}},
        HostFrameCase{"SyncTimer128", kSyncTimerCommand, 5, 0x31, 0, {},
                      {0xAA, 0x08, 0x05, 0x31, 0x00, 0x00, 0xC1, 0x00}},
        // Data sum wraps at 8 bits and is not inverted.
        HostFrameCase{"EightBytesSumWraps", kTransmitCanFrameCommand, 0xFF, 0, 1,
                      {0x1C, 0xE8, 0x03, 0xFF, 0xFF, 0x80, 0x01, 0x02},
                      {0xAA, 0xF5, 0xFF, 0x00, 0x01, 0x08, 0x02, 0x1C, 0xE8, 0x03, 0xFF, 0xFF, 0x80, 0x01,
                       0x02, 0x88}}),
    [](const ::testing::TestParamInfo<HostFrameCase>& i) { return std::string(i.param.name); });

}  // namespace
