#include "bench_fixture.h"
#include "live_handles.h"

#include "mfc/sync.h"

#include <array>

namespace {

using velkon_test::Eventually;

class CanHandleTest : public velkon_test::BenchTest {};

TEST_F(CanHandleTest, ConstantsNeedNoHandle) {
  EXPECT_EQ(CAN_GetDllVersion(), 9);
  EXPECT_EQ(CAN_GetLastUsedAdapterName(), nullptr);
  EXPECT_EQ(USBCAN_GetBaudrate(), -1);
  Open();
  USBCAN_SetBaudrate(handle, 250);
  EXPECT_EQ(USBCAN_GetBaudrate(), -1);
}

TEST_F(CanHandleTest, NewHandleIsEmpty) {
  handle = new CCanHandle;
  EXPECT_EQ(handle->scanDeviceCount, 0);
  EXPECT_EQ(handle->openChannelCount, 0);
  EXPECT_EQ(handle->channelTable.Count(), 0);
  EXPECT_EQ(handle->link.owner, handle);
  EXPECT_EQ(handle->link.openFlag, 0);
  EXPECT_EQ(handle->rxHandler, nullptr);
  EXPECT_EQ(WaitForSingleObject(handle->scanDoneEvent, 0), WAIT_TIMEOUT);
}

TEST_F(CanHandleTest, CloseNullDoesNothing) {
  CAN_Close(nullptr);
  EXPECT_TRUE(velkon_test::RecordedBoxes().empty());
}

TEST_F(CanHandleTest, CloseOfUnopenedHandleTouchesNoDevice) {
  handle = new CCanHandle;
  CAN_Close(handle);
  handle = nullptr;
  const sim::LineState line = adapter.line();
  EXPECT_EQ(line.resets, 0u);
  EXPECT_EQ(line.purges, 0u);
  EXPECT_FALSE(line.open);
  EXPECT_TRUE(velkon_test::RecordedBoxes().empty());
}

// A second close of one handle, and a close of a pointer the library never
// issued, are ignored: no freed memory is used and the foreign bytes stay
// as they were.
TEST_F(CanHandleTest, CloseIgnoresHandlesThatAreNotLive) {
  Open();
  CEvent event(FALSE, FALSE);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &event, 0x81), 1);
  const CAN_HANDLE closed = handle;
  EXPECT_TRUE(IsLiveHandle(closed));
  CAN_Close(handle);
  handle = nullptr;
  EXPECT_FALSE(IsLiveHandle(closed));
  const DWORD resets = adapter.line().resets;
  CAN_Close(closed);
  EXPECT_EQ(adapter.line().resets, resets);

  alignas(CCanHandle) std::array<unsigned char, sizeof(CCanHandle)> foreign;
  foreign.fill(0xA5);
  const auto before = foreign;
  CAN_Close(reinterpret_cast<CAN_HANDLE>(foreign.data()));
  EXPECT_EQ(foreign, before);
  EXPECT_TRUE(velkon_test::RecordedBoxes().empty());
}

// Every handle is live from its construction, however it was made, until it
// is freed.
TEST_F(CanHandleTest, HandlesAreLiveUntilFreed) {
  const CCanHandle* first = nullptr;
  {
    CCanHandle onStack;
    first = &onStack;
    EXPECT_TRUE(IsLiveHandle(first));
    RegisterLiveHandle(first);  // again, as CAN_Open may: still one entry
    EXPECT_TRUE(UnregisterLiveHandle(first));
    EXPECT_FALSE(UnregisterLiveHandle(first));
    RegisterLiveHandle(first);
  }
  EXPECT_FALSE(IsLiveHandle(first));
}

TEST_F(CanHandleTest, CloseWithChannelsOpenAndThreadsRunning) {
  auto& sensor = adapter.Add<sim::BasicDevice>(0x81, "Sensor");
  Open();
  CEvent a(FALSE, FALSE), b(FALSE, FALSE);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &a, 0x81), 1);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &b, 0x82), 1);
  sensor.StreamUnasked({1, 2, 3, 4, 5, 6}, std::chrono::microseconds(200));
  ASSERT_TRUE(Eventually([&] { return WaitForSingleObject(a.m_hObject, 0) == WAIT_OBJECT_0; }));
  const DWORD resets = adapter.line().resets;
  CAN_Close(handle);
  handle = nullptr;
  sensor.StopStreaming();
  EXPECT_FALSE(adapter.line().open);
  EXPECT_EQ(adapter.line().resets, resets + 1);
  // Nothing of the library sets the host's events any more.
  ResetEvent(a.m_hObject);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(WaitForSingleObject(a.m_hObject, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(velkon_test::RecordedBoxes().empty());
}

}  // namespace
