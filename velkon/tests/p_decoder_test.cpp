#include "p_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
  std::uint16_t key;
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

void PrintTo(const Frame& f, std::ostream* os) {
  *os << "key 0x" << std::hex << f.key << " [";
  for (std::uint8_t b : f.payload) *os << ' ' << int(b);
  *os << " ]" << std::dec;
}

// An adapter frame with correct checks; `breakFinal` spoils the final check.
Bytes AdapterFrame(std::uint8_t sub, std::uint8_t reserved, std::uint8_t id, const Bytes& payload,
                   bool breakFinal = false, int lengthOverride = -1) {
  const auto len = static_cast<std::uint8_t>(lengthOverride >= 0 ? lengthOverride : payload.size());
  Bytes f{0x0F, 0xAA, sub, reserved, id, len};
  std::uint8_t sum = static_cast<std::uint8_t>(sub + reserved + id + len);
  f.push_back(static_cast<std::uint8_t>(~sum));
  if (payload.empty()) return f;
  for (std::uint8_t b : payload) {
    f.push_back(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  f.push_back(static_cast<std::uint8_t>(~sum + (breakFinal ? 1 : 0)));
  return f;
}

class PDecoderTest : public ::testing::Test {
 protected:
  // Feeds the bytes; returns every completed frame.
  std::vector<Frame> Feed(const Bytes& bytes) {
    std::vector<Frame> frames;
    for (std::uint8_t b : bytes) {
      decoder.DecodeByte(b);
      if (decoder.FrameComplete()) {
        frames.push_back({decoder.DispatchKey(),
                          Bytes(decoder.Payload(), decoder.Payload() + decoder.PayloadLength())});
      }
    }
    return frames;
  }
  CPDecoder decoder;
};

TEST_F(PDecoderTest, DecodesExampleFrameOnlyAtItsLastByte) {
  const Bytes frame{0x0F, 0xAA, 0x00, 0x00, 0x81, 0x06, 0x78, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x63};
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    decoder.DecodeByte(frame[i]);
    EXPECT_FALSE(decoder.FrameComplete()) << "after byte " << i;
  }
  decoder.DecodeByte(frame.back());
  ASSERT_TRUE(decoder.FrameComplete());
  EXPECT_EQ(decoder.DeviceId(), 0x81);
  EXPECT_EQ(decoder.SubAddress(), 0);
  EXPECT_EQ(decoder.DispatchKey(), 0x408);
  EXPECT_EQ(Bytes(decoder.Payload(), decoder.Payload() + decoder.PayloadLength()),
            (Bytes{1, 2, 3, 4, 5, 6}));
  // The indication lasts one byte only.
  decoder.DecodeByte(0x00);
  EXPECT_FALSE(decoder.FrameComplete());
}

TEST_F(PDecoderTest, EmptyFrameCompletesAtSeventhByteWithSubAddressInKey) {
  const Bytes frame = AdapterFrame(0x03, 0x55, 0x82, {});
  ASSERT_EQ(frame.size(), 7u);
  EXPECT_EQ(Feed(frame), (std::vector<Frame>{{0x82 * 8 | 3, {}}}));
}

TEST_F(PDecoderTest, BackToBackFramesAndGarbageBetweenThemAreAllDecoded) {
  Bytes stream;
  const Bytes garbage{0x0F, 0x0F, 0x12, 0xAA, 0xAA, 0x0F, 0x00, 0xAA};  // lone sync bytes, no 0F AA pair
  const Bytes a = AdapterFrame(0, 0, 0x81, {1, 2});
  const Bytes b = AdapterFrame(0, 0, 0x82, {0x0F, 0xAA, 0x0F});  // sync bytes inside a payload
  const Bytes c = AdapterFrame(1, 0, 0x83, {});
  for (const Bytes* part : {&garbage, &a, &b, &garbage, &c, &a}) stream.insert(stream.end(), part->begin(), part->end());
  // Ends with a 0x0F so the next frame's 0x0F 0xAA follows a sync byte.
  stream.push_back(0x0F);
  stream.insert(stream.end(), b.begin(), b.end());
  EXPECT_EQ(Feed(stream), (std::vector<Frame>{{0x408, {1, 2}},
                                              {0x410, {0x0F, 0xAA, 0x0F}},
                                              {0x419, {}},
                                              {0x408, {1, 2}},
                                              {0x410, {0x0F, 0xAA, 0x0F}}}));
}

TEST_F(PDecoderTest, BadFinalCheckDropsFrameAndNextFrameIsDecoded) {
  Bytes stream = AdapterFrame(0, 0, 0x81, {9, 8, 7}, /*breakFinal=*/true);
  const Bytes good = AdapterFrame(0, 0, 0x84, {5});
  stream.insert(stream.end(), good.begin(), good.end());
  EXPECT_EQ(Feed(stream), (std::vector<Frame>{{0x420, {5}}}));
}

TEST_F(PDecoderTest, TruncatedFrameIsNeverReported) {
  const Bytes frame = AdapterFrame(0, 0, 0x81, {1, 2, 3, 4, 5, 6, 7, 8});
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    CPDecoder fresh;
    for (std::size_t i = 0; i < cut; ++i) {
      fresh.DecodeByte(frame[i]);
      ASSERT_FALSE(fresh.FrameComplete()) << "cut " << cut << " byte " << i;
    }
  }
}

// The failed header holds 0x0F 0xAA at one of its byte pairs: a new header
// starts there, with the failed check byte as its first (sub-address) byte.
struct ResyncCase {
  const char* name;
  Bytes failedHeader;  // 0F AA plus four header bytes; the check that follows is 0x00
};

void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }

class PDecoderResyncTest : public PDecoderTest, public ::testing::WithParamInterface<ResyncCase> {};

TEST_P(PDecoderResyncTest, RestartsAtSyncInsideFailedHeader) {
  const ResyncCase& c = GetParam();
  Bytes stream = c.failedHeader;
  stream.push_back(0x00);  // wrong header check; becomes the new sub-address
  // The rest of the new frame: reserved, ID, length, check, payload, final.
  const Bytes rest = AdapterFrame(0x00, 0x00, 0x81, {0x55});
  stream.insert(stream.end(), rest.begin() + 3, rest.end());
  EXPECT_EQ(Feed(stream), (std::vector<Frame>{{0x408, {0x55}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PDecoderResyncTest,
    ::testing::Values(ResyncCase{"IdAndLength", {0x0F, 0xAA, 0x11, 0x22, 0x0F, 0xAA}},
                      ResyncCase{"ReservedAndId", {0x0F, 0xAA, 0x11, 0x0F, 0xAA, 0x33}},
                      ResyncCase{"SubAddressAndReserved", {0x0F, 0xAA, 0x0F, 0xAA, 0x22, 0x33}}),
    [](const ::testing::TestParamInfo<ResyncCase>& i) { return std::string(i.param.name); });

TEST_F(PDecoderTest, FailedHeaderWithoutSyncHuntsOnFromItsLengthByte) {
  // Length byte 0x0F, bad check: the next byte 0xAA completes a sync pair.
  Bytes stream{0x0F, 0xAA, 0x00, 0x00, 0x81, 0x0F, 0x00, 0xAA};
  const Bytes rest = AdapterFrame(0x02, 0x00, 0x85, {0x66, 0x77});
  stream.insert(stream.end(), rest.begin() + 2, rest.end());
  EXPECT_EQ(Feed(stream), (std::vector<Frame>{{0x85 * 8 | 2, {0x66, 0x77}}}));
}

TEST_F(PDecoderTest, OversizedHeaderIsSkippedAndNextFrameDecoded) {
  for (int len : {17, 24, 200, 255}) {
    Bytes stream = AdapterFrame(0, 0, 0x81, {}, false, len);
    Bytes filler(300, 0x33);  // what the oversized frame would have carried
    stream.insert(stream.end(), filler.begin(), filler.end());
    const Bytes good = AdapterFrame(0, 0, 0x86, {1, 2, 3, 4, 5, 6, 7, 8});
    stream.insert(stream.end(), good.begin(), good.end());
    EXPECT_EQ(Feed(stream), (std::vector<Frame>{{0x430, {1, 2, 3, 4, 5, 6, 7, 8}}})) << "length " << len;
  }
}

TEST_F(PDecoderTest, SixteenBytePayloadFillsTheBuffer) {
  Bytes payload(16);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xF0 + i);
  EXPECT_EQ(Feed(AdapterFrame(0, 0, 0x81, payload)), (std::vector<Frame>{{0x408, payload}}));
}

// Valid frames embedded in random garbage, frames with a bad final check and
// headers announcing more than 16 bytes: exactly the valid frames come out, in
// order. Out-of-buffer writes would be caught by the address sanitizer.
TEST_F(PDecoderTest, RandomisedStreamYieldsExactlyTheValidFrames) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
    Bytes stream;
    std::vector<Frame> expected;
    std::uint8_t prev = 0;  // last garbage byte, 0 after a frame
    for (int item = 0; item < 500; ++item) {
      const unsigned kind = rng() % 4;
      if (kind == 0) {
        // Garbage, biased towards sync bytes, never a 0x0F 0xAA pair.
        const unsigned n = rng() % 24;
        for (unsigned i = 0; i < n; ++i) {
          std::uint8_t g = (rng() % 3 == 0) ? ((rng() & 1) ? 0x0F : 0xAA) : byte();
          if (prev == 0x0F && g == 0xAA) g = 0x0F;
          stream.push_back(g);
          prev = g;
        }
      } else {
        prev = 0;
        Bytes payload(rng() % 17);
        for (auto& b : payload) b = byte();
        const std::uint8_t sub = byte(), res = byte(), id = byte();
        if (kind == 1 || kind == 2) {
          const Bytes f = AdapterFrame(sub, res, id, payload);
          stream.insert(stream.end(), f.begin(), f.end());
          expected.push_back({static_cast<std::uint16_t>((id * 8) | sub), payload});
        } else if (payload.empty() || (rng() & 1)) {
          const Bytes f = AdapterFrame(sub, res, id, {}, false, 17 + static_cast<int>(rng() % 239));
          stream.insert(stream.end(), f.begin(), f.end());
        } else {
          const Bytes f = AdapterFrame(sub, res, id, payload, /*breakFinal=*/true);
          stream.insert(stream.end(), f.begin(), f.end());
        }
      }
    }
    CPDecoder fresh;
    std::vector<Frame> found;
    for (std::uint8_t b : stream) {
      fresh.DecodeByte(b);
      if (fresh.FrameComplete()) {
        found.push_back({fresh.DispatchKey(), Bytes(fresh.Payload(), fresh.Payload() + fresh.PayloadLength())});
      }
    }
    ASSERT_EQ(found, expected) << "seed " << seed;
  }
}

}  // namespace
