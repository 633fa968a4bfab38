// Channel exports and dispatch of decoded frames to the channel table.
#include "can_handle.h"
#include "channels.h"
#include "p_decoder.h"
#include "rx_buffer_usb.h"

#include "test_support.h"

#include "mfc/sync.h"
#include "velkon.h"
#include "win/sync.h"

#include <limits>
#include <memory>
#include <thread>

namespace {

using velkon_test::Box;
using velkon_test::Bytes;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;

// Builds the bytes an adapter would send. For ID 0x81, sub-address 0 and payload 1 2 3, the header
// sum is 0x84 and its inverted check byte 0x7B; adding the payload gives 0x8A and a final 0x75.
// The frame is 0F AA 00 00 81 03 7B 01 02 03 75.
Bytes AdapterFrame(std::uint8_t id, std::uint8_t sub, const Bytes& payload) {
  Bytes f{0x0F, 0xAA, sub, 0, id, static_cast<std::uint8_t>(payload.size())};
  std::uint8_t sum = static_cast<std::uint8_t>(sub + id + payload.size());
  f.push_back(static_cast<std::uint8_t>(~sum));
  // The sum runs on from the header and is not restarted, so the last check byte covers the header
  // fields too.
  for (std::uint8_t b : payload) sum = static_cast<std::uint8_t>(sum + b);
  f.insert(f.end(), payload.begin(), payload.end());
  // An empty payload has no second check byte; such a frame ends after the 7 header bytes.
  if (!payload.empty()) f.push_back(static_cast<std::uint8_t>(~sum));
  return f;
}

class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageBoxRecorder().Clear(); }
  void TearDown() override { CAN_Close(handle); }

  // Decodes one frame and dispatches it as the receive thread does.
  void Deliver(std::uint8_t id, std::uint8_t sub, const Bytes& payload) {
    // A new decoder for each frame, so no state is left from the one before.
    CPDecoder decoder;
    int completed = 0;
    for (std::uint8_t b : AdapterFrame(id, sub, payload)) {
      decoder.DecodeByte(b);
      if (decoder.FrameComplete()) {
        ++completed;
        handle->link.DispatchFrame(decoder);
      }
    }
    // Exactly one completion is required; otherwise a frame the decoder rejected would look like a
    // frame that no channel wanted.
    ASSERT_EQ(completed, 1);
  }
  Bytes Read(std::int32_t id, std::uint8_t n, std::int32_t* left = nullptr) {
    // The buffer starts as zeros, so a read that finds fewer than n bytes leaves zeros at the end.
    // The call's result, the number of bytes still queued, goes to left.
    Bytes out(n);
    const auto rest = CAN_ReadData(handle, id, out.data(), n);
    if (left) *left = rest;
    return out;
  }
  // Lists the keys in table order, which is what the tests on closing order rely on.
  std::vector<std::int64_t> Keys() {
    std::vector<std::int64_t> keys;
    for (std::int32_t i = 0; i < handle->channelTable.Count(); ++i) {
      std::int64_t key;
      CRxBufferUSB* channel;
      handle->channelTable.Entry(i, &key, &channel);
      keys.push_back(key);
    }
    return keys;
  }

  velkon_test::ScopedSettingsStore store;
  // No adapter is opened, so no receive thread runs and Deliver is the only source of frames.
  CAN_HANDLE handle = new CCanHandle;
  CEvent first{FALSE, FALSE};
  CEvent second{FALSE, FALSE};
};

TEST_F(ChannelsTest, NullHandleAndIdZeroAreRefused) {
  EXPECT_EQ(CAN_RxChannelOpen(nullptr, &first, 0x81), -1);
  EXPECT_EQ(CAN_RxChannelClose(nullptr, 0x81), -1);
  EXPECT_EQ(CAN_RxChannelOpen(handle, &first, 0), -1);
  EXPECT_EQ(CAN_RxChannelClose(handle, 0), -1);
  // A refused open must leave both the table and the separate count as they were.
  EXPECT_EQ(handle->channelTable.Count(), 0);
  EXPECT_EQ(handle->openChannelCount, 0);
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(ChannelsTest, HandlerAndFilterResults) {
  const CAN_HANDLER h = +[] {};
  EXPECT_EQ(CAN_SetRxFilter(nullptr), -1);
  EXPECT_EQ(CAN_SetRxMask(nullptr), -1);
  EXPECT_EQ(CAN_AddRxID(nullptr), -1);
  EXPECT_EQ(CAN_AddRxHandler(nullptr, h), -1);
  EXPECT_EQ(CAN_AddEventHandler(nullptr, h), -1);
  // These return nothing, so the test can only show that a null handle does no harm.
  CAN_RemoveRxHandler(nullptr);
  CAN_RemoveEventHandler(nullptr);

  // The filter call answers 1, while the mask and ID calls answer 0 even for a valid handle; -1 is
  // kept for the null handle.
  EXPECT_EQ(CAN_SetRxFilter(handle), 1);
  EXPECT_EQ(CAN_SetRxMask(handle), 0);
  EXPECT_EQ(CAN_AddRxID(handle), 0);
  EXPECT_EQ(CAN_AddRxHandler(handle, h), 1);
  EXPECT_EQ(handle->rxHandler, h);
  EXPECT_EQ(CAN_AddEventHandler(handle, h), 1);
  EXPECT_EQ(handle->eventHandler, h);
  CAN_RemoveRxHandler(handle);
  CAN_RemoveEventHandler(handle);
  EXPECT_EQ(handle->rxHandler, nullptr);
  EXPECT_EQ(handle->eventHandler, nullptr);
}

TEST_F(ChannelsTest, TwoChannelsOnOneIdBothReceiveAndCloseInOpeningOrder) {
  ASSERT_EQ(CAN_RxChannelOpen(handle, &first, 0x81), 1);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &second, 0x81), 1);
  EXPECT_EQ(handle->openChannelCount, 2);
  Deliver(0x81, 0, {1, 2, 3});
  // The events reset themselves, so a successful wait also consumes the signal. Each channel has
  // to signal its own event for both waits to succeed.
  EXPECT_EQ(WaitForSingleObject(first.m_hObject, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second.m_hObject, 0), WAIT_OBJECT_0);

  CRxBufferUSB* channels[2];
  std::int64_t key;
  handle->channelTable.Entry(0, &key, &channels[0]);
  handle->channelTable.Entry(1, &key, &channels[1]);
  // Each channel holds its own copy of the three bytes; reading one does not drain the other.
  EXPECT_EQ(channels[0]->Available(), 3);
  EXPECT_EQ(channels[1]->Available(), 3);

  // The first close removes the channel opened first.
  EXPECT_EQ(CAN_RxChannelClose(handle, 0x81), 1);
  ASSERT_EQ(handle->channelTable.Count(), 1);
  CRxBufferUSB* remaining;
  handle->channelTable.Entry(0, &key, &remaining);
  // The two channels share a key, so the event pointer is what tells them apart.
  EXPECT_EQ(remaining->rxEvent, &second);
  EXPECT_EQ(CAN_RxChannelClose(handle, 0x81), 1);
  // Checked before the third close, so the warning that follows can only come from that one.
  EXPECT_TRUE(RecordedBoxes().empty());
  EXPECT_EQ(CAN_RxChannelClose(handle, 0x81), 0);
  EXPECT_EQ(handle->openChannelCount, 0);
  EXPECT_EQ(RecordedBoxes(),
            std::vector<Box>{Warning(
                "velkon: Can`t close communication channel.\r\nDevice ID: 0x81\r\nNot found in the channel list")});
}

TEST_F(ChannelsTest, KeysOfIdsAbove255) {
  ASSERT_EQ(CAN_RxChannelOpen(handle, &first, 0x81), 1);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &second, 0x181), 1);
  // A key is the full ID times 8: 0x81 gives 0x408 and 0x181 gives 0xC08.
  EXPECT_EQ(Keys(), (std::vector<std::int64_t>{0x408, 0xC08}));
  // Closing 0x181 looks for (0x181 mod 256) * 8 and so takes 0x81's channel.
  EXPECT_EQ(CAN_RxChannelClose(handle, 0x181), 1);
  EXPECT_EQ(Keys(), (std::vector<std::int64_t>{0xC08}));
  // 0x100 passes the zero test and looks for key 0.
  EXPECT_EQ(CAN_RxChannelClose(handle, 0x100), 0);
  EXPECT_EQ(RecordedBoxes(),
            std::vector<Box>{Warning(
                "velkon: Can`t close communication channel.\r\nDevice ID: 0x100\r\nNot found in the channel list")});
  // A negative ID is shown as its 32-bit two's complement.
  MessageBoxRecorder().Clear();
  EXPECT_EQ(CAN_RxChannelClose(handle, -2), 0);
  EXPECT_EQ(RecordedBoxes()[0].text,
            "velkon: Can`t close communication channel.\r\nDevice ID: 0xFFFFFFFE\r\nNot found in the channel list");
}

// A channel gets the frames of its own ID with sub-address 0 and nothing else:
// no sub-address carries a frame into a neighbour's channel, and no ID a host
// passes wraps onto another ID's key.
TEST_F(ChannelsTest, ChannelsGetOnlyTheirOwnIdsFramesWithSubAddressZero) {
  CEvent events[4];
  // 0x2001 times 8 is 0x10008, whose low 16 bits equal 0x01's key of 8. A key cut to 16 bits would
  // mix these two channels.
  const std::int16_t ids[4] = {0x81, 0x82, 0x01, 0x2001};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(CAN_RxChannelOpen(handle, &events[i], ids[i]), 1);
  struct Frame {
    std::uint8_t id;
    std::uint8_t sub;
    std::uint8_t byte;
  };
  const Frame frames[] = {
      {0x81, 0, 1},
      {0x81, 3, 2},     // 0x81's own, but not sub-address 0
      {0x80, 8, 3},     // (0x80 * 8) | 8 is 0x81's key
      {0x80, 0x10, 4},  // (0x80 * 8) | 0x10 is 0x82's key
      {0x01, 0, 5},     // 0x2001 * 8 is 0x01's key modulo 65536
      {0x82, 0, 6},
      {0x83, 0, 7},     // no channel
  };
  for (const Frame& f : frames) Deliver(f.id, f.sub, {f.byte});
  // In the order of ids. Only the frames with bytes 1, 6 and 5 have a matching channel; 0x2001
  // stays empty because a frame's ID is a single byte.
  const Bytes expected[4] = {{1}, {6}, {5}, {}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(ids[i]);
    // Asking for 0 bytes with no buffer returns the queued count and removes nothing, so the Read
    // below still finds every byte.
    const auto queued = CAN_ReadData(handle, ids[i], nullptr, 0);
    ASSERT_EQ(queued, static_cast<std::int32_t>(expected[i].size()));
    EXPECT_EQ(Read(ids[i], static_cast<std::uint8_t>(queued)), expected[i]);
  }
  // IDs whose key would overflow find no channel; the others' bytes stay.
  Deliver(0x81, 0, {8});
  Bytes untouched(1, 0xEE);
  // 0x20000081 times 8 is 0x100000408, which cut to 32 bits would be 0x81's key 0x408 and would
  // hand out the byte just delivered. The two limits cover the same overflow at both ends of the
  // range.
  for (std::int32_t id : {0x20000081, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(CAN_ReadData(handle, id, untouched.data(), 1), 0);
    EXPECT_EQ(untouched, Bytes(1, 0xEE));
  }
  EXPECT_EQ(Read(0x81, 1), Bytes{8});
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(ChannelsTest, ReadDataCopiesAndReportsRest) {
  ASSERT_EQ(CAN_RxChannelOpen(handle, &first, 0x81), 1);
  // Ten bytes in two frames. The channel is a byte stream: the first read of 6 leaves 4, and the
  // next one crosses the frame border and returns 7 to 10.
  Deliver(0x81, 0, {1, 2, 3, 4, 5, 6, 7, 8});
  Deliver(0x81, 0, {9, 10});
  std::int32_t left = -1;
  EXPECT_EQ(Read(0x81, 6, &left), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(left, 4);
  EXPECT_EQ(Read(0x81, 0, &left), Bytes{});
  EXPECT_EQ(left, 4);
  EXPECT_EQ(Read(0x81, 6, &left), (Bytes{7, 8, 9, 10, 0, 0}));
  EXPECT_EQ(left, 0);
  Bytes untouched(3, 0xEE);
  // An ID without a channel gives 0 and leaves the buffer alone, while a null handle gives -1.
  EXPECT_EQ(CAN_ReadData(handle, 0x85, untouched.data(), 3), 0);
  EXPECT_EQ(untouched, Bytes(3, 0xEE));
  EXPECT_EQ(CAN_ReadData(nullptr, 0x81, untouched.data(), 3), -1);
}

TEST_F(ChannelsTest, RequestChannelIsNeitherClosedNorReadByHostCalls) {
  CRxBufferUSB* request = nullptr;
  // A temporary channel receives frames by the same key as a host's channel, but reads and closes
  // by ID pass over it. Otherwise a host call could take the bytes of a request in progress.
  ASSERT_EQ(AddChannel(handle, &second, 0x81, 2, /*temporary=*/true, &request), 1);
  Deliver(0x81, 0, {7, 7});
  std::uint8_t out[2] = {};
  EXPECT_EQ(CAN_ReadData(handle, 0x81, out, 2), 0);
  EXPECT_EQ(request->Available(), 2);
  EXPECT_EQ(CAN_RxChannelClose(handle, 0x81), 0);
  EXPECT_EQ(handle->channelTable.Count(), 1);
  // Removal goes by the object itself, because closing by ID does not find a temporary channel.
  EXPECT_EQ(RemoveChannelObject(handle, request), 1);
  EXPECT_EQ(handle->channelTable.Count(), 0);
}

// Hosts open and close channels from several threads at once; every change
// of the open-channel count counts (ThreadSanitizer sees any unguarded one).
TEST_F(ChannelsTest, OpenAndCloseFromSeveralThreadsKeepTheCount) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([this, t] {
      // Each thread has its own ID, so a close can only hit a channel of the same thread while the
      // table and the count are shared by all.
      const auto id = static_cast<std::int16_t>(0x81 + t);
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(CAN_RxChannelOpen(handle, &first, id), 1);
        ASSERT_EQ(CAN_RxChannelOpen(handle, &second, id), 1);
        ASSERT_EQ(CAN_RxChannelClose(handle, id), 1);
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  // A round opens two channels and closes one, so each adds one: 4 threads times 300 rounds leave
  // 1200.
  EXPECT_EQ(handle->openChannelCount, kThreads * kRounds);
  EXPECT_EQ(handle->channelTable.Count(), kThreads * kRounds);
}

TEST_F(ChannelsTest, CloseRemovesAllChannels) {
  ASSERT_EQ(CAN_RxChannelOpen(handle, &first, 0x81), 1);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &second, 0x82), 1);
  // Called directly and not through CAN_Close, so that the handle still exists when the table and
  // the count are checked.
  EXPECT_EQ(RemoveAllChannels(handle), 1);
  EXPECT_EQ(handle->channelTable.Count(), 0);
  EXPECT_EQ(handle->openChannelCount, 0);
}

}  // namespace
