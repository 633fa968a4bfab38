// The open adapter pulled out while a device streams at the line's full rate.
#include "hot_plug_fixture.h"

#include "mfc/sync.h"
#include "sim/devices.h"

#include <atomic>
#include <thread>

namespace velkon_test {
namespace {

class HotPlugStreamTest : public HotPlugHost<true> {
 protected:
  // Reads device 0x81's channel as a host's acquisition thread does, until
  // told to stop; every wait is bounded, so the thread always ends.
  void StartReader() {
    reader_ = std::thread([this] {
      std::uint8_t chunk[255];
      while (!stop_) {
        if (WaitForSingleObject(event_.m_hObject, 50) != WAIT_OBJECT_0) continue;
        if (CAN_ReadData(handle, 0x81, chunk, sizeof chunk) < 0) failures_++;
        ++reads_;
      }
    });
  }
  void StopReader() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  void TearDown() override {
    StopReader();
    HotPlugHost<true>::TearDown();
  }

  CEvent event_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reads_{0};  // reads after the event was set
  std::atomic<int> failures_{0};
  std::thread reader_;
};

TEST_F(HotPlugStreamTest, UnplugClosesTheLinkAndReplugResumesTheStream) {
  second.Detach();
  auto& sensor = first.Add<sim::BasicDevice>(0x81, "CAN sensor");
  // Faster than the 921600-baud line can carry: the line runs full.
  sensor.StreamUnasked({1, 2, 3, 4, 5, 6, 7, 8}, std::chrono::microseconds(50));
  Open("CAN USB Adapter");
  ASSERT_EQ(CAN_RxChannelOpen(handle, &event_, 0x81), 1);
  StartReader();
  ASSERT_TRUE(PumpUntil([&] { return reads_ > 200; }));

  EXPECT_EQ(Unplug(first), std::vector<int>{-1});
  EXPECT_EQ(link().openFlag, 0);
  EXPECT_EQ(link().rxThread, nullptr);
  EXPECT_EQ(link().txThread, nullptr);

  // The host's channel calls go on working while the adapter is away.
  CEvent other;
  EXPECT_EQ(CAN_RxChannelOpen(handle, &other, 0x82), 1);
  EXPECT_EQ(CAN_SendCommand(handle, 0x81, 0x10, 0, 0), 1);
  std::uint8_t bytes[8];
  EXPECT_GE(CAN_ReadData(handle, 0x82, bytes, sizeof bytes), 0);
  EXPECT_EQ(CAN_RxChannelClose(handle, 0x82), 1);

  EXPECT_EQ(Plug(first), std::vector<int>{1});
  EXPECT_EQ(link().openFlag, 1);
  const long atReplug = reads_;
  EXPECT_TRUE(PumpUntil([&] { return reads_ > atReplug + 200; }));
  StopReader();
  EXPECT_EQ(failures_, 0);
  EXPECT_TRUE(RecordedBoxes().empty());
}

}  // namespace
}  // namespace velkon_test
