/*
 * Checks the byte layout of both frame directions against worked examples and then the parser that
 * reads host frames from a stream. The parser tests build their input with the encoder, damage or
 * surround it, and look at which frames reach the callback. The parser keeps its state between
 * calls, so input may be cut at any byte.
 */
#include "sim/frames.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(FramesTest, HostFramesAsTheLibrarySendsThem) {
  // The header check is the inverted low byte of the sum after the sync byte: F5 + 81 + 00 + 01 +
  // 01 = 0x178, so 0x87. The last byte is the plain sum of the data, and it is present as 0 when
  // there are none.
  EXPECT_EQ(EncodeHostFrame({0xF5, 0x81, 0x00, 0x01, {0x0F}}),
            (Bytes{0xAA, 0xF5, 0x81, 0x00, 0x01, 0x01, 0x87, 0x0F, 0x0F}));
  EXPECT_EQ(EncodeHostFrame({0x03, 0, 0, 0, {}}), (Bytes{0xAA, 0x03, 0x00, 0x00, 0x00, 0x00, 0xFC, 0x00}));
  EXPECT_EQ(EncodeHostFrame({0x08, 0x05, 0x31, 0, {}}), (Bytes{0xAA, 0x08, 0x05, 0x31, 0x00, 0x00, 0xC1, 0x00}));
}

TEST(FramesTest, AdapterFrames) {
  // Here the data check continues the header's sum and is inverted too: 0x87 + 21 = 0x9C gives
  // 0x63.
  EXPECT_EQ(EncodeAdapterFrame(0x81, 0, {1, 2, 3, 4, 5, 6}),
            (Bytes{0x0F, 0xAA, 0x00, 0x00, 0x81, 0x06, 0x78, 1, 2, 3, 4, 5, 6, 0x63}));
  const Bytes empty = EncodeAdapterFrame(0x82, 3, {});
  // An adapter frame without payload ends after the header check, unlike a host frame.
  ASSERT_EQ(empty.size(), 7u);
  EXPECT_EQ(empty[2], 3);
  EXPECT_EQ(empty[6], static_cast<std::uint8_t>(~(3 + 0x82)));
}

class HostFrameParserTest : public ::testing::Test {
 protected:
  void Feed(const Bytes& b) {
    parser.Feed(b.data(), b.size(), [this](const HostFrame& f) { frames.push_back(f); });
  }
  HostFrameParser parser;
  std::vector<HostFrame> frames;
};

TEST_F(HostFrameParserTest, FramesSplitAnywhereAndGarbageBetween) {
  // The false sync makes the parser take the start of the first real frame for a header. It must
  // search those bytes again after the check fails, or that frame would be lost.
  Bytes stream = {0x00, 0xAA, 0x13};  // garbage, including a lone sync byte
  for (const auto& f : {HostFrame{0xF5, 0x81, 0, 1, {1, 2, 3}}, HostFrame{0x06, 0, 0, 0, {}},
                        HostFrame{0x08, 5, 49, 0, {}}}) {
    const Bytes b = EncodeHostFrame(f);
    stream.insert(stream.end(), b.begin(), b.end());
    stream.push_back(0x55);
  }
  // One byte per call is the finest split, so each frame is interrupted at each of its positions.
  for (std::uint8_t byte : stream) Feed({byte});
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(frames[0].param1, 0x81);
  EXPECT_EQ(frames[1].command, 0x06);
  EXPECT_EQ(frames[2].param2, 49);
}

TEST_F(HostFrameParserTest, BadChecksAreDroppedAndTheNextFrameIsRead) {
  Bytes badHeader = EncodeHostFrame({0xF5, 0x81, 0, 1, {0x0F}});
  badHeader[6] ^= 0x01;
  Bytes badSum = EncodeHostFrame({0xF5, 0x82, 0, 1, {0x0F}});
  badSum.back() ^= 0x01;
  // The header check is correct for a length of 9, so the length alone, more than a CAN frame's
  // eight bytes, causes the rejection.
  Bytes tooLong = {0xAA, 0xF5, 0x81, 0x00, 0x01, 0x09};
  tooLong.push_back(static_cast<std::uint8_t>(~(0xF5 + 0x81 + 0x01 + 0x09)));
  const Bytes good = EncodeHostFrame({0xF5, 0x83, 0, 1, {0x05}});
  Bytes stream;
  for (const Bytes* b : std::initializer_list<const Bytes*>{&badHeader, &badSum, &tooLong, &good}) stream.insert(stream.end(), b->begin(), b->end());
  Feed(stream);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].param1, 0x83);
  // Each damaged frame counts once, however many of its bytes are searched again.
  EXPECT_EQ(parser.badFrames(), 3u);
}

}  // namespace
}  // namespace sim
