// Requests to the devices of the simulated bus.
#include "bench_fixture.h"

#include "mfc/sync.h"
#include "sensor/bus_protocol.h"

#include <chrono>
#include <functional>

namespace {

using velkon_test::Eventually;

using velkon_test::Box;
using velkon_test::Bytes;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;
using namespace std::chrono_literals;

constexpr std::uint8_t kRequest = 0x13;

class RequestsTest : public velkon_test::BenchTest {
 protected:
  sim::BasicDevice& device = adapter.Add<sim::BasicDevice>(0x81, "Sensor 81");
};

TEST_F(RequestsTest, ReadDeviceResults) {
  struct Case {
    const char* name;
    std::uint16_t rxLength;
    sim::Reply reply;
    int result;
    Bytes rxAfter;
  };
  const Case cases[] = {
      {"exact reply", 2, sim::Reply::Of({0x0D, 0x00}), 1, {0x0D, 0x00, 0xEE}},
      {"one byte too many", 2, sim::Reply::Of({1, 2, 3}), -1, {1, 2, 0xEE}},
      {"one byte short", 2, sim::Reply::Of({1}), -1, {0xEE, 0xEE, 0xEE}},
      {"silent", 2, sim::Reply::Silent(), -1, {0xEE, 0xEE, 0xEE}},
      {"reply in two frames", 10, sim::Reply::Of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 1, {1, 2, 3}},
      {"empty frame for no bytes", 0, sim::Reply::Of({}), 1, {0xEE, 0xEE, 0xEE}},
      {"data for no bytes", 0, sim::Reply::Of({5}), -1, {0xEE, 0xEE, 0xEE}},
  };
  // Each attempt of each case asks a device of its own, so a reply that a
  // loaded machine delivers after its attempt gave up reaches no later one.
  // A case whose reply never came in time (-1, the buffer untouched) is asked
  // again, up to three attempts; any other outcome is checked as it came.
  constexpr std::uint8_t kFirstId = 0x90;
  constexpr std::size_t kAttempts = 3;
  auto idOf = [&](std::size_t c, std::size_t attempt) {
    return static_cast<std::uint8_t>(kFirstId + c * kAttempts + attempt);
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::size_t a = 0; a < kAttempts; ++a) {
      adapter.Add<sim::BasicDevice>(idOf(i, a), "Device").Override(kRequest, cases[i].reply);
    }
  }
  Open();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Bytes untouched(std::max<std::size_t>(c.rxLength, 3), 0xEE);
    Bytes rx;
    int result = 0;
    for (std::size_t a = 0; a < kAttempts; ++a) {
      rx = untouched;
      const std::uint8_t tx[1] = {kRequest};
      result = CAN_ReadDevice(handle, idOf(i, a), rx.data(), c.rxLength, tx, 1, 50);
      // The request's own channel is gone, whatever the outcome.
      EXPECT_EQ(handle->channelTable.Count(), 0);
      if (result != -1 || rx != untouched) break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 3), c.rxAfter);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(RequestsTest, ReadDeviceRefusesLongRequests) {
  Open();
  const std::size_t framesBefore = adapter.hostFrames().size();
  std::uint8_t rx[2];
  const std::uint8_t tx[9] = {kRequest};
  EXPECT_EQ(CAN_ReadDevice(handle, 0x81, rx, 2, tx, 9, 50), 0);
  // A plain system box: no owner, the system's caption, no icon.
  EXPECT_EQ(RecordedBoxes(), (std::vector<Box>{Box{"velkon->CAN_ReadDevice: data_length to large!", "Error", 0}}));
  EXPECT_EQ(handle->channelTable.Count(), 0);
  EXPECT_EQ(adapter.hostFrames().size(), framesBefore);
  EXPECT_EQ(CAN_ReadDevice(nullptr, 0x81, rx, 2, tx, 1, 50), -1);
}

TEST_F(RequestsTest, HostChannelOnSameIdKeepsItsBytesAndSeesTheReply) {
  Open();
  CEvent hostEvent(FALSE, FALSE);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &hostEvent, 0x81), 1);
  adapter.InjectGarbage(sim::EncodeAdapterFrame(0x81, 0, {0x55}));  // data the host had before
  ASSERT_TRUE(Eventually([&] {
    std::uint8_t none[1];
    return CAN_ReadData(handle, 0x81, none, 0) == 1;
  }));
  device.Override(kRequest, sim::Reply::Of({0x0D, 0x00}));
  std::uint8_t rx[2] = {};
  const std::uint8_t tx[1] = {kRequest};
  // A reply that missed the window (-1, nothing read) is asked for again, up
  // to three asks; the late one lands in the host's channel after the first.
  int result = -1;
  int asks = 0;
  while (asks < 3 && result == -1 && rx[0] == 0 && rx[1] == 0) {
    result = CAN_ReadDevice(handle, 0x81, rx, 2, tx, 1, 200);
    ++asks;
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Bytes(rx, rx + 2), (Bytes{0x0D, 0x00}));
  std::uint8_t host[3] = {};
  const int left = CAN_ReadData(handle, 0x81, host, 3);
  EXPECT_EQ(Bytes(host, host + 3), (Bytes{0x55, 0x0D, 0x00}));
  // Behind it, at most the replies of the asks that gave up.
  EXPECT_LE(left, 2 * (asks - 1));
  Bytes rest(static_cast<std::size_t>(std::max(left, 0)));
  if (left > 0) {
    EXPECT_EQ(CAN_ReadData(handle, 0x81, rest.data(), static_cast<std::uint8_t>(left)), 0);
  }
  for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
    EXPECT_EQ(Bytes(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.begin() + static_cast<std::ptrdiff_t>(i) + 2),
              (Bytes{0x0D, 0x00}));
  }
  EXPECT_EQ(handle->channelTable.Count(), 1);
  EXPECT_EQ(handle->openChannelCount, 1);
}

TEST_F(RequestsTest, CheckDevice) {
  adapter.Add<sim::BasicDevice>(0x00, "Bootloader");
  auto& echo = adapter.Add<sim::BasicDevice>(0x84, "Echo");
  echo.Override(sensor::Ping, sim::Reply::Of({sensor::Ping}));
  auto& chatty = adapter.Add<sim::BasicDevice>(0x86, "Chatty");
  chatty.Override(sensor::Ping, sim::Reply::Of({sensor::PresenceAnswer, 0x01}));
  Open();
  // A device that should be there and was not heard in time (0, as a miss
  // looks) is asked again, up to three asks; a 1 where 0 is due still fails.
  std::size_t asks81 = 0;
  auto present = [&](std::uint8_t id, std::size_t* asks = nullptr) {
    int result = 0;
    for (int i = 0; i < 3 && result == 0; ++i) {
      result = CAN_CheckDevice(handle, id);
      if (asks != nullptr) ++*asks;
    }
    return result;
  };
  EXPECT_EQ(present(0x81, &asks81), 1);
  EXPECT_EQ(present(0x00), 1);
  EXPECT_EQ(CAN_CheckDevice(handle, 0x85), 0);  // nobody there
  EXPECT_EQ(CAN_CheckDevice(handle, 0x84), 0);  // answers, but not with the presence answer
  EXPECT_EQ(present(0x86), 1);  // surplus bytes: the first one decides
  EXPECT_EQ(CAN_CheckDevice(nullptr, 0x81), -1);
  // An ask that gave up may still be on its way to the device.
  EXPECT_TRUE(Eventually([&] { return device.Received().size() >= asks81; }));
  EXPECT_EQ(device.Received(), std::vector<Bytes>(asks81, Bytes{sensor::Ping}));
  EXPECT_EQ(handle->channelTable.Count(), 0);
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(RequestsTest, SendDataAndCommandFrames) {
  Open();
  const std::uint8_t data[3] = {0xF1, 0x00, 0x02};
  EXPECT_EQ(CAN_SendData(handle, 0x81, data, 3), WAIT_OBJECT_0);
  EXPECT_EQ(CAN_SendData(handle, 0x81, nullptr, 0), WAIT_OBJECT_0);
  EXPECT_EQ(CAN_SendCommand(handle, 0x81, 0xF0, 0, 0), 1);
  ASSERT_TRUE(Eventually([&] { return device.Received().size() == 3; }));
  EXPECT_EQ(device.Received(), (std::vector<Bytes>{{0xF1, 0x00, 0x02}, {}, {0xF0, 0x00, 0x00, 0x04}}));
  for (const sim::HostFrame& f : adapter.hostFrames()) {
    if (f.command != 0xF5) continue;
    EXPECT_EQ(f.param1, 0x81);
    EXPECT_EQ(f.param2, 0);
    EXPECT_EQ(f.param3, 1);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(RequestsTest, SendDataRefusals) {
  Open();
  const std::size_t framesBefore = adapter.hostFrames().size();
  const std::uint8_t data[9] = {};
  EXPECT_EQ(CAN_SendData(nullptr, 0x81, data, 1), 1u);
  EXPECT_EQ(CAN_SendData(handle, 0x81, data, 9), 1u);
  handle->link.adapterCount = 0;
  EXPECT_EQ(CAN_SendData(handle, 0x81, data, 1), 1u);
  EXPECT_EQ(RecordedBoxes(),
            (std::vector<Box>{Warning("CAN adapter handle is lost!"), Warning("data size must be 0..8 bytes"),
                              Warning("CAN adapter not connected!")}));
  EXPECT_EQ(CAN_SendCommand(nullptr, 0x81, 0xF0, 0, 0), -1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(adapter.hostFrames().size(), framesBefore);
  EXPECT_EQ(handle->link.txQueue.Pending(), 0);
}

// A transmit queue that nothing drains refuses frames once it is full: both
// senders show the overflow warning and give their error without waiting.
TEST_F(RequestsTest, FullQueueRefusesFrames) {
  handle = new CCanHandle;
  handle->link.adapterCount = 1;
  CTxBufferUSB& queue = handle->link.txQueue;
  const Bytes block(1 << 20, 0x55);
  while (queue.Pending() < CTxBufferUSB::kMaxPending) {
    ASSERT_TRUE(queue.QueueTx(block.data(), static_cast<std::int32_t>(block.size())));
  }
  MessageBoxRecorder().Clear();
  const std::uint8_t data[1] = {0x0F};
  EXPECT_EQ(CAN_SendCommand(handle, 0x81, 0xF0, 0, 0), -1);
  EXPECT_EQ(CAN_SendData(handle, 0x81, data, 1), 1u);
  EXPECT_EQ(RecordedBoxes(), std::vector<Box>(2, velkon_test::ErrorBox("Data Out Buffer overflow!")));
  EXPECT_EQ(queue.Pending(), CTxBufferUSB::kMaxPending);
  // Once a frame's worth has gone out, a command is queued again.
  std::uint8_t chunk[12];
  bool more = false;
  ASSERT_EQ(queue.TakeChunk(chunk, sizeof chunk, &more), 12);
  EXPECT_EQ(CAN_SendCommand(handle, 0x81, 0xF0, 0, 0), 1);
  EXPECT_EQ(queue.Pending(), CTxBufferUSB::kMaxPending);
}

// A null buffer with a length is refused before anything is queued, sent or
// read; the bytes waiting in the host's channel stay there.
TEST_F(RequestsTest, NullBuffersWithLengthsAreRefused) {
  Open();
  CEvent hostEvent(FALSE, FALSE);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &hostEvent, 0x81), 1);
  adapter.InjectGarbage(sim::EncodeAdapterFrame(0x81, 0, {1, 2, 3}));
  ASSERT_TRUE(Eventually([&] { return CAN_ReadData(handle, 0x81, nullptr, 0) == 3; }));
  const std::size_t framesBefore = adapter.hostFrames().size();
  std::uint8_t buffer[4] = {};
  struct Case {
    const char* name;
    std::function<std::int64_t()> call;
    std::int64_t result;
  };
  const Case cases[] = {
      {"ReadData", [&] { return CAN_ReadData(handle, 0x81, nullptr, 2); }, -1},
      {"ReadDevice, reply", [&] { return CAN_ReadDevice(handle, 0x81, nullptr, 2, buffer, 1, 50); }, -1},
      {"ReadDevice, request", [&] { return CAN_ReadDevice(handle, 0x81, buffer, 2, nullptr, 1, 50); }, -1},
      {"SendData", [&] { return CAN_SendData(handle, 0x81, nullptr, 3); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(handle->channelTable.Count(), 1);
    EXPECT_EQ(handle->link.txQueue.Pending(), 0);
  }
  EXPECT_EQ(RecordedBoxes(), std::vector<Box>{Warning("data size must be 0..8 bytes")});
  EXPECT_EQ(CAN_ReadData(handle, 0x81, nullptr, 0), 3);
  EXPECT_EQ(CAN_ReadData(handle, 0x81, buffer, 4), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(adapter.hostFrames().size(), framesBefore);
}

// The one long time-out of the suite: nothing takes frames off the queue.
TEST_F(RequestsTest, SendDataTimesOutWithoutTransmitThread) {
  handle = new CCanHandle;
  handle->link.adapterCount = 1;
  const std::uint8_t data[1] = {0x0F};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CAN_SendData(handle, 0x81, data, 1), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19900ms);
  EXPECT_EQ(handle->link.txQueue.Pending(), 9);
}

}  // namespace
