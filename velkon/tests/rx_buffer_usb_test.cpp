/*
 * Tests a receive channel directly, with no adapter or bus: payloads go in through ChannelWrite,
 * come out through ChannelRead, and an event tells the host when to read. Both calls return the
 * count of unread bytes, which the tests follow through growth, overflow and emptying. The
 * fixture's event is auto-reset, so checking it also clears it, and the order of checks, writes
 * and reads matters.
 */
#include "rx_buffer_usb.h"

#include "test_support.h"

#include "mfc/sync.h"
#include "win/sync.h"

namespace {

using velkon_test::Bytes;

class RxBufferUsbTest : public ::testing::Test {
 protected:
  // A zero time-out polls without blocking. A successful wait consumes the signal, so a second
  // call gives true only if the event was set again in between.
  bool Signalled() { return WaitForSingleObject(event.m_hObject, 0) == WAIT_OBJECT_0; }
  // Returns the unread total after the write, not the size of this payload. Only for channels that
  // have an event, since a report of a missing one fails the test.
  std::int32_t Write(CRxBufferUSB& channel, const Bytes& payload) {
    bool missing = false;
    const auto n = channel.ChannelWrite(payload.data(), static_cast<std::int32_t>(payload.size()), &missing);
    EXPECT_FALSE(missing);
    return n;
  }
  CEvent event{FALSE, FALSE};  // auto-reset, as the host's are
};

TEST_F(RxBufferUsbTest, ThresholdRules) {
  struct Case {
    std::int32_t threshold;
    std::vector<bool> signalAfterEachPayload;  // 3-byte payloads
  };
  // Nothing is read in between, so the unread count runs 3, 6, 9. Threshold 7 is first met at 9,
  // while 6 is met at exactly 6: reaching the threshold is enough.
  for (const Case& c : {Case{-1, {true, true, true}}, Case{0, {true, true, true}}, Case{7, {false, false, true}},
                        Case{6, {false, true, true}}}) {
    CRxBufferUSB channel(&event, c.threshold, false);
    ResetEvent(event.m_hObject);
    for (std::size_t i = 0; i < c.signalAfterEachPayload.size(); ++i) {
      Write(channel, {1, 2, 3});
      EXPECT_EQ(Signalled(), c.signalAfterEachPayload[i]) << "threshold " << c.threshold << " payload " << i;
    }
  }
}

TEST_F(RxBufferUsbTest, EmptyPayloadSignalsWithoutQueueing) {
  CRxBufferUSB channel(&event, 0, false);
  EXPECT_EQ(Write(channel, {}), 0);
  EXPECT_EQ(channel.Available(), 0);
  std::uint8_t out[4];
  EXPECT_EQ(channel.ChannelRead(out, 4), 0);
  // The read found the channel empty and reset the event the payload had set.
  EXPECT_FALSE(Signalled());
}

TEST_F(RxBufferUsbTest, ReadsSetEventWhileBytesRemainAndResetWhenEmptied) {
  CRxBufferUSB channel(&event, -1, false);
  Write(channel, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ASSERT_TRUE(Signalled());
  std::uint8_t out[10] = {};
  EXPECT_EQ(channel.ChannelRead(out, 0), 10);  // copies nothing
  // The check before the read consumed the write's signal, so this one comes from the read itself.
  EXPECT_TRUE(Signalled());
  EXPECT_EQ(channel.ChannelRead(out, 6), 4);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(Signalled());
  // Set by hand, because the last check cleared the event; otherwise the reset by the emptying
  // read could not be seen.
  SetEvent(event.m_hObject);
  EXPECT_EQ(channel.ChannelRead(out, 6), 0);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{7, 8, 9, 10}));
  EXPECT_FALSE(Signalled());
  // An emptied channel starts again at the front.
  Write(channel, {11});
  EXPECT_EQ(channel.ChannelRead(out, 1), 0);
  EXPECT_EQ(out[0], 11);
}

TEST_F(RxBufferUsbTest, GrowsByUnreadBytesOnly) {
  CRxBufferUSB channel(&event, 0, false);
  Bytes payload(8);
  for (int i = 0; i < 256; ++i) {
    for (auto& b : payload) b = static_cast<std::uint8_t>(i);
    Write(channel, payload);
  }
  EXPECT_EQ(channel.Capacity(), 2048);
  // Leaves the last 5 of 2048 bytes, all from the final payload of 255s.
  Bytes out(2043);
  EXPECT_EQ(channel.ChannelRead(out.data(), 2043), 5);
  // 5 unread + 8 new do not fit behind position 2048: 5 + 256 + 8.
  EXPECT_EQ(Write(channel, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}), 13);
  EXPECT_EQ(channel.Capacity(), 269);
  Bytes rest(13);
  EXPECT_EQ(channel.ChannelRead(rest.data(), 13), 0);
  EXPECT_EQ(rest, (Bytes{255, 255, 255, 255, 255, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
}

TEST_F(RxBufferUsbTest, OverflowDiscardsEverythingThenReceivesAgain) {
  CRxBufferUSB channel(&event, 0, false);
  const Bytes payload{1, 2, 3, 4, 5, 6, 7, 8};
  std::int32_t queued = 0;
  int writes = 0;
  while (true) {
    // Cleared before each write, so that after the loop the event shows what the discarding write
    // alone did.
    ResetEvent(event.m_hObject);
    const std::int32_t now = Write(channel, payload);
    ++writes;
    if (now == 0) break;
    ASSERT_EQ(now, queued + 8);
    ASSERT_TRUE(Signalled());
    queued = now;
    ASSERT_LT(writes, 20000) << "never discarded";
  }
  // The write that would have grown the buffer past 65000 bytes.
  EXPECT_GT(queued + 8 + CRxBufferUSB::kGrowStep, CRxBufferUSB::kMaxCapacity);
  EXPECT_LE(channel.Capacity(), CRxBufferUSB::kMaxCapacity);
  EXPECT_EQ(channel.Available(), 0);
  EXPECT_FALSE(Signalled());
  // A host that reads again gets the new data.
  EXPECT_EQ(Write(channel, {9, 9}), 2);
  EXPECT_TRUE(Signalled());
  std::uint8_t out[2];
  EXPECT_EQ(channel.ChannelRead(out, 2), 0);
  EXPECT_EQ(out[0], 9);
}

TEST_F(RxBufferUsbTest, ChannelWithoutEventReportsEachPayloadAndKeepsIt) {
  CRxBufferUSB channel(nullptr, -1, false);
  bool missing = false;
  EXPECT_EQ(channel.ChannelWrite(Bytes{1, 2}.data(), 2, &missing), 2);
  EXPECT_TRUE(missing);
  // Cleared so that the second write has to report the missing event anew.
  missing = false;
  EXPECT_EQ(channel.ChannelWrite(Bytes{3}.data(), 1, &missing), 3);
  EXPECT_TRUE(missing);
  std::uint8_t out[3];
  EXPECT_EQ(channel.ChannelRead(out, 3), 0);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{1, 2, 3}));
}

}  // namespace
