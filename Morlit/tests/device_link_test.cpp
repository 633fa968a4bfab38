/*
 * Checks the exchange between the panel's link functions and simulated devices on a bench adapter.
 * The first fixture opens the adapter in SetUp, sends commands or reads settings, and compares the
 * result with what the device received or holds. Overrides replace single device answers to
 * provoke failed or short reads. The second fixture leaves opening to its test, because extra
 * devices are added first, and then checks which scan positions can be selected, both from the
 * live handle and from a copied id list.
 */
#include "device_link.h"

#include "panel_bench.h"

#include "discovery.h"

#include <gtest/gtest.h>

namespace {

using morlit_test::Bytes;
using morlit_test::Eventually;

class DeviceLinkTest : public morlit_test::PanelBenchTest {
 protected:
  void SetUp() override {
    PanelBenchTest::SetUp();
    Open();
  }

  // Waits until the device has heard `count` payloads and returns the last.
  Bytes LastHeard(const sim::BasicDevice& device, std::size_t count) {
    // A time-out is recorded as a failure but does not stop the test, so the list may still be
    // empty below and back() needs the guard.
    EXPECT_TRUE(Eventually([&] { return device.Received().size() >= count; }));
    const auto heard = device.Received();
    return heard.empty() ? Bytes{} : heard.back();
  }

  // A read whose reply missed its 20 ms window on a loaded machine fails and
  // leaves the record alone, so a failed read is made again, up to three
  // reads; a read that fills the record wrongly still fails.
  static bool ReadAgain(CAN_HANDLE h, std::uint8_t id, sensor::DeviceSettings& record) {
    bool read = false;
    for (int i = 0; i < 3 && !read; ++i) read = ReadDeviceSettings(h, id, record);
    return read;
  }
};

TEST_F(DeviceLinkTest, CommandsReachTheDeviceWithTheirExactPayloads) {
  struct Case {
    std::function<void()> send;
    Bytes payload;
  };
  // Word values travel low byte first: 1023 is 0x03FF and goes out as FF 03. 70000 does not fit 16
  // bits; the cast keeps 70000 - 65536 = 4464, which is 0x1170, sent as 70 11.
  const std::vector<Case> cases = {
      {[&] { SendPlainCommand(handle, 0x81, sensor::SetReset); }, {0xF0, 0, 0, 0x04}},
      {[&] { SendPlainCommand(handle, 0x81, sensor::TxRun); }, {0xE8, 0, 0, 0x04}},
      {[&] { SendWordCommand(handle, 0x81, sensor::SetA, 1023); }, {0xF1, 0xFF, 0x03}},
      {[&] { SendWordCommand(handle, 0x81, sensor::SetB, 0); }, {0xF2, 0x00, 0x00}},
      {[&] { SendWordCommand(handle, 0x81, sensor::SetDataSendPosition, static_cast<std::uint16_t>(70000)); },
       {0xEB, 0x70, 0x11}},
      {[&] { SendByteCommand(handle, 0x81, sensor::SetPositive, 255); }, {0xEF, 0xFF}},
      {[&] { SendByteCommand(handle, 0x81, sensor::SetDelay, 0); }, {0xED, 0x00}},
  };
  // Received() accumulates over the cases, so case i waits for i + 1 payloads. One additional or
  // lost message would shift the later comparisons.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].send();
    EXPECT_EQ(LastHeard(sensor81, i + 1), cases[i].payload) << i;
  }
  // The commands were addressed to 0x81, so the other sensor must have heard none of them.
  EXPECT_TRUE(sensor82.Received().empty());
}

TEST_F(DeviceLinkTest, SettingsAreReadIntoTheRecord) {
  SendWordCommand(handle, 0x81, sensor::SetA, 0x234);
  SendByteCommand(handle, 0x81, sensor::SetNegative, 5);
  sensor::DeviceSettings record;
  EXPECT_TRUE(ReadAgain(handle, 0x81, record));
  // Starting from the defaults also proves that the two commands changed no other field.
  sensor::DeviceSettings expected = sim::SensorDevice::kDefaults;
  expected.a = 0x234;
  expected.negative = 5;
  EXPECT_EQ(record, expected);
  EXPECT_EQ(record, sensor81.Settings());
}

TEST_F(DeviceLinkTest, ABadSettingsAnswerLeavesTheRecordAlone) {
  // The nonzero values all differ, so a field overwritten by a failed read shows up in the
  // comparison.
  const sensor::DeviceSettings earlier{1, 2, 3, 4, 0, 6, 7, 8, 9};
  struct Case {
    const char* what;
    std::optional<sim::Reply> sizeReply;
    std::optional<sim::Reply> settingsReply;
  };
  const Bytes block(13, 0x11);
  const std::vector<Case> cases = {
      {"no answer to the size request", sim::Reply::Silent(), std::nullopt},
      {"no answer to the settings request", std::nullopt, sim::Reply::Silent()},
      {"a short block", std::nullopt, sim::Reply::Of(Bytes(7, 0x11))},
      {"announced size 0", sim::Reply::Of({0, 0}), std::nullopt},
      {"announced 20, sends 20", sim::Reply::Of({20, 0}), sim::Reply::Of(Bytes(20, 0x11))},
  };
  // An empty optional leaves the device's regular answer in place, so a case disturbs just the
  // request it names.
  for (const Case& c : cases) {
    if (c.sizeReply) sensor81.Override(sensor::GetSettingsSize, *c.sizeReply);
    if (c.settingsReply) sensor81.Override(sensor::GetSettings, *c.settingsReply);
    sensor::DeviceSettings record = earlier;
    EXPECT_FALSE(ReadDeviceSettings(handle, 0x81, record)) << c.what;
    EXPECT_EQ(record, earlier) << c.what;
    // Both overrides are dropped so that the next case does not inherit this one's answers.
    sensor81.ClearOverride(sensor::GetSettingsSize);
    sensor81.ClearOverride(sensor::GetSettings);
  }
}

TEST_F(DeviceLinkTest, AShorterBlockChangesOnlyItsOwnBytes) {
  sensor81.Override(sensor::GetSettingsSize, sim::Reply::Of({2, 0}));
  // The two bytes are the low and high half of the first field: 34 02 becomes 0x234, and the
  // remaining eight fields keep their values.
  sensor81.Override(sensor::GetSettings, sim::Reply::Of({0x34, 0x02}));
  sensor::DeviceSettings record{1, 2, 3, 4, 0, 6, 7, 8, 9};
  EXPECT_TRUE(ReadAgain(handle, 0x81, record));
  EXPECT_EQ(record, (sensor::DeviceSettings{0x234, 2, 3, 4, 0, 6, 7, 8, 9}));
}

}  // namespace

namespace {

class DeviceSelectionTest : public morlit_test::PanelBenchTest {};

TEST_F(DeviceSelectionTest, OnlyListedDevicesWithARecordAreSelected) {
  // Together with the bench's sensors 0x81 and 0x82 these eight make ten devices, 0x80 to 0x89
  // without a gap, so position p must hold id 0x80 + p.
  for (std::uint8_t id : {0x80, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89}) {
    adapter.Add<sim::BasicDevice>(id, "Device " + std::to_string(id));
  }
  Open();
  // Before any scan the handle has no results: the -1 of CAN_ReturnDeviceID
  // never becomes device 255.
  EXPECT_FALSE(SelectionAt(handle, 0).has_value());

  // A loaded machine can make a device miss the scan's short time-outs: such a
  // scan is repeated (at most three times).
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(RunScan(handle, sensor::FirstScanId, sensor::LastScanId), ScanOutcome::kCompleted);
    if (CAN_ReturnDeviceCount(handle) == 10) break;
  }
  ASSERT_EQ(CAN_ReturnDeviceCount(handle), 10);
  PublishDeviceCount(handle, 10);
  for (int position = 0; position < kSettingsRecords; ++position) {
    const auto selection = SelectionAt(handle, position);
    ASSERT_TRUE(selection.has_value()) << position;
    EXPECT_EQ(selection->index, position);
    EXPECT_EQ(selection->deviceId, 0x80 + position);
  }
  // Positions 8 and 9 are listed by the scan but have no settings record; 10 and -1 lie outside
  // the list.
  for (int position : {8, 9, 10, -1}) EXPECT_FALSE(SelectionAt(handle, position).has_value()) << position;
  // The scan does know the device at position 9, so its refusal above comes from the record limit
  // and not from a missing result.
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 9), 0x89);

  // The panel's copy of the scan selects the same, and no -1 becomes 255.
  const std::vector<int> ids = ScannedDeviceIds(handle);
  ASSERT_EQ(ids.size(), 10u);
  // Runs one step past either end of the list, so both lookups must also agree on refusing -1 and
  // 10.
  for (int position = -1; position <= 10; ++position) {
    const auto kept = SelectionIn(ids, position);
    const auto live = SelectionAt(handle, position);
    ASSERT_EQ(kept.has_value(), live.has_value()) << position;
    if (kept) {
      EXPECT_EQ(kept->deviceId, live->deviceId) << position;
    }
  }
  // Position 1 exists here but holds -1, which would turn into 255 if narrowed to a byte; the next
  // check asks past the end.
  EXPECT_FALSE(SelectionIn({0x81, -1}, 1).has_value());
  EXPECT_FALSE(SelectionIn({0x81}, 1).has_value());
}

}  // namespace
