/*
 * Holds the payload builders and the settings and sample codecs to bytes written out by hand, so a
 * swapped byte shows even where an encoder and its decoder agree with each other.
 */
#include "sensor/vocabulary.h"

#include <gtest/gtest.h>

namespace sensor {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(VocabularyTest, ValuePayloads) {
  struct Case {
    Bytes got;
    Bytes want;
  };
  // 261 (0x105) gives the same bytes as 5, since only the low eight bits travel; 70000 is 0x11170,
  // which leaves 0x1170.
  const Case cases[] = {
      {ParameterPayload(SetA, 1023), {0xF1, 0xFF, 0x03}},
      {ParameterPayload(SetA, 0), {0xF1, 0x00, 0x00}},
      {ParameterPayload(SetB, 0x0234), {0xF2, 0x34, 0x02}},
      {ParameterPayload(SetC, 86), {0xF3, 0x56, 0x00}},
      {BytePayload(SetPositive, 200), {0xEF, 200}},
      {BytePayload(SetNegative, 5), {0xEE, 5}},
      {BytePayload(SetDelay, 255), {0xED, 255}},
      {AdcReadPositionPayload(300), {0xEC, 0x2C, 0x04}},
      {AdcReadPositionPayload(5), {0xEC, 0x05, 0x04}},
      {AdcReadPositionPayload(261), {0xEC, 0x05, 0x04}},
      {DataSendPositionPayload(70000), {0xEB, 0x70, 0x11}},
      {DataSendPositionPayload(10000), {0xEB, 0x10, 0x27}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Adds the row's index to a failure, as all rows share one check.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

TEST(VocabularyTest, SettingsReplyDecodesFieldByField) {
  // Each field has a different value, so two fields read in the wrong order cannot pass.
  const Bytes reply = {0x34, 0x02, 0x56, 0x00, 0xFF, 0x03, 0x07, 0x09, 0x10, 0x27, 0x05, 0x06, 0x08};
  const auto s = DecodeSettings(reply);
  // Stops the test here on an empty result, before s is dereferenced.
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->a, 564);
  EXPECT_EQ(s->b, 86);
  EXPECT_EQ(s->c, 1023);
  EXPECT_EQ(s->adcReadPosition, 7);
  EXPECT_EQ(s->dataSendPosition, 10000);
  EXPECT_EQ(s->negative, 5);
  EXPECT_EQ(s->positive, 6);
  EXPECT_EQ(s->delay, 8);
  // Also covers reserved (0x09), which has no check of its own above.
  const auto again = EncodeSettings(*s);
  EXPECT_EQ(Bytes(again.begin(), again.end()), reply);
}

TEST(VocabularyTest, SettingsOfTheWrongLengthAreRefused) {
  // One byte either side of the 13 that are accepted.
  const Bytes shortBlock(12, 0);
  const Bytes longBlock(14, 0);
  EXPECT_FALSE(DecodeSettings(shortBlock).has_value());
  EXPECT_FALSE(DecodeSettings(longBlock).has_value());
}

TEST(VocabularyTest, SampleIsThreeLittleEndianValues) {
  const std::uint8_t chunk[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  const SensorSample s = DecodeSample(chunk);
  EXPECT_EQ(s.value1, 0x0201);
  EXPECT_EQ(s.value2, 0x0403);
  EXPECT_EQ(s.value3, 0x0605);
  const auto bytes = EncodeSample(s);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), chunk));
}

}  // namespace
}  // namespace sensor
