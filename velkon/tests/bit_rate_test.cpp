// Bit rate and sync timer exports: what they queue for the adapter.
#include "can_handle.h"
#include "usb_protocol.h"

#include "test_support.h"

#include "velkon.h"

namespace {

using velkon_test::Bytes;

// A host frame is the data plus 8 bytes, 7 of them before the data. It is built with the library's
// own builder, so these tests check which frames are sent; the byte positions are checked only
// where a test slices the queue.
Bytes HostFrame(std::uint8_t command, std::uint8_t p1, std::uint8_t p2, std::uint8_t p3, const Bytes& data = {}) {
  Bytes f(data.size() + 8);
  CUSBProtocol::BuildHostFrame(command, p1, p2, p3, data.data(), static_cast<std::uint8_t>(data.size()), f.data());
  return f;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class BitRateTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageBoxRecorder().Clear(); }
  // Runs before the members are destroyed, so the handle is closed while its settings store still
  // exists.
  void TearDown() override { CAN_Close(handle); }
  velkon_test::ScopedSettingsStore store;
  // Never opened in these tests, so whatever the exports queue stays in txQueue until DrainQueue
  // takes it out.
  CAN_HANDLE handle = new CCanHandle;
};

TEST_F(BitRateTest, SnapsToSupportedRateAndSendsBusThenAdapter) {
  struct Case {
    std::uint16_t requested;
    int set;
    std::uint8_t code;
  };
  // Rates snap down to the next supported one: 124 gives 100 with code 2, and 300 gives 250 with
  // code 5. Anything below 100 becomes 0 with code 1, and anything above 1000 is held at 1000.
  for (const Case& c : {Case{0, 0, 1}, Case{99, 0, 1}, Case{100, 100, 2}, Case{124, 100, 2}, Case{125, 125, 3},
                        Case{200, 200, 4}, Case{300, 250, 5}, Case{500, 500, 6}, Case{999, 500, 6},
                        Case{1000, 1000, 7}, Case{65535, 1000, 7}}) {
    EXPECT_EQ(USBCAN_SetBaudrate(handle, c.requested), c.set) << c.requested;
    const Bytes bus = HostFrame(kTransmitCanFrameCommand, 0xFF, 0, 1,
                                {0x1C, static_cast<std::uint8_t>(c.set & 0xFF), static_cast<std::uint8_t>(c.set >> 8)});
    // The bus frame has to come first and the adapter's own change second. Draining also leaves
    // the queue empty for the next rate.
    EXPECT_EQ(velkon_test::DrainQueue(handle->link.txQueue), Concat(bus, HostFrame(c.code, 0, 0, 0)))
        << c.requested;
    EXPECT_EQ(handle->link.adapterBaudrate, c.set);
    EXPECT_EQ(handle->link.activeRate, c.set);
    std::uint32_t stored = 0;
    ASSERT_EQ(handle->link.settings.ReadSettingDword("AdapterBaudrate", &stored), 1);
    EXPECT_EQ(stored, static_cast<std::uint32_t>(c.set)) << c.requested;
  }
  EXPECT_TRUE(velkon_test::RecordedBoxes().empty());
}

TEST_F(BitRateTest, BusPayloadIsLittleEndian) {
  USBCAN_SetBaudrate(handle, 1000);
  const Bytes queued = velkon_test::DrainQueue(handle->link.txQueue);
  // The data starts at offset 7. 1000 is 0x03E8, so E8 precedes 03; 500 is 0x01F4 and gives F4 01.
  EXPECT_EQ(Bytes(queued.begin() + 7, queued.begin() + 10), (Bytes{0x1C, 0xE8, 0x03}));
  USBCAN_SetBaudrate(handle, 500);
  const Bytes again = velkon_test::DrainQueue(handle->link.txQueue);
  EXPECT_EQ(Bytes(again.begin() + 7, again.begin() + 10), (Bytes{0x1C, 0xF4, 0x01}));
}

TEST_F(BitRateTest, NegativeRateIsKeptWithAutoCode) {
  // Calls the link directly with a value below zero. Unlike 99, which becomes 0, -5 comes back
  // unchanged, though both use code 1.
  EXPECT_EQ(handle->link.SetBitRate(-5), -5);
  const Bytes queued = velkon_test::DrainQueue(handle->link.txQueue);
  // The adapter frame carries no data, so it is exactly the last 8 bytes of the queue.
  EXPECT_EQ(Bytes(queued.end() - 8, queued.end()), HostFrame(1, 0, 0, 0));
}

TEST_F(BitRateTest, SyncTimerCodes) {
  struct Case {
    std::int32_t prescaler;
    std::uint8_t code;
  };
  // The codes follow the position in the list of prescalers, not their value; 124 passes through
  // unchanged as the second parameter.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{8, 2}, Case{32, 3}, Case{64, 4}, Case{128, 5}, Case{256, 6},
                        Case{1024, 7}}) {
    EXPECT_EQ(USBCAN_RunSyncTimer(handle, c.prescaler, 124), 1);
    EXPECT_EQ(velkon_test::DrainQueue(handle->link.txQueue), HostFrame(kSyncTimerCommand, c.code, 124, 0))
        << c.prescaler;
  }
  EXPECT_TRUE(velkon_test::RecordedBoxes().empty());
}

TEST_F(BitRateTest, WrongPrescalerIsRefused) {
  // Values between supported ones, one just below 1024, and a supported one with its sign
  // reversed: none is rounded to a neighbour.
  for (std::int32_t bad : {2, -128, 512, 1023}) {
    MessageBoxRecorder().Clear();
    EXPECT_EQ(USBCAN_RunSyncTimer(handle, bad, 49), -1);
    EXPECT_EQ(handle->link.txQueue.Pending(), 0);
    EXPECT_EQ(velkon_test::RecordedBoxes(),
              std::vector<velkon_test::Box>{velkon_test::Warning("velkon: Error, prescaler value is wrong.")});
  }
}

TEST_F(BitRateTest, NullHandle) {
  EXPECT_EQ(USBCAN_SetBaudrate(nullptr, 500), -1);
  EXPECT_EQ(USBCAN_RunSyncTimer(nullptr, 128, 49), -1);
  // The prescaler 2 would normally raise a warning box. None is recorded, so the handle is checked
  // first.
  EXPECT_EQ(USBCAN_RunSyncTimer(nullptr, 2, 49), -1);
  EXPECT_TRUE(velkon_test::RecordedBoxes().empty());
}

}  // namespace
