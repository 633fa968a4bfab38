// The driver layer loads libvelkon_sim.so when VELKON_SIMULATOR is set; this
// program links the driver layer only, as libvelkon.so does.
#include "ftdi/d2xx.h"
#include "sensor/bus_protocol.h"
#include "win/sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The first call gives the count that sizes the records, the second fills them. A driver error
// counts as not listed.
bool SimulatedAdapterListed() {
  DWORD count = 0;
  if (ftdi::CreateDeviceInfoList(&count) != ftdi::kOk) return false;
  std::vector<ftdi::DeviceInfo> records(count);
  if (ftdi::GetDeviceInfoList(records.data(), &count) != ftdi::kOk) return false;
  for (DWORD i = 0; i < count; ++i)
    if (std::strcmp(records[i].serial, "SIM00001") == 0) return true;
  return false;
}

// A misspelt scenario is said on one line with the names that work, and the
// default bench runs instead of none.
TEST(PluginTest, UnknownScenarioIsReportedAndTheDefaultBenchRuns) {
  ASSERT_EQ(setenv("VELKON_SIMULATOR", "defualt", 1), 0);
  // The message is written while the devices are listed, so the capture has to surround that call.
  // The checks wait until it has ended.
  testing::internal::CaptureStderr();
  const bool listed = SimulatedAdapterListed();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(listed);
  EXPECT_EQ(err,
            "velkon: VELKON_SIMULATOR=defualt is not known; accepted values: default (or 1), several; "
            "using default\n");
}

TEST(PluginTest, SimulatorIsListedAndAnswersInRealTime) {
  ASSERT_EQ(setenv("VELKON_SIMULATOR", "default", 1), 0);
  DWORD count = 0;
  ASSERT_EQ(ftdi::CreateDeviceInfoList(&count), ftdi::kOk);
  std::vector<ftdi::DeviceInfo> records(count);
  ASSERT_EQ(ftdi::GetDeviceInfoList(records.data(), &count), ftdi::kOk);
  // Stays -1 if no serial matches, which the assertion below catches before the value is used as
  // an index.
  int index = -1;
  for (DWORD i = 0; i < count; ++i) {
    if (std::strcmp(records[i].serial, "SIM00001") == 0) index = static_cast<int>(i);
  }
  ASSERT_GE(index, 0) << "simulated adapter not listed";
  EXPECT_STREQ(records[static_cast<std::size_t>(index)].description, "CAN USB Adapter");

  ftdi::DeviceHandle h = 0;
  ASSERT_EQ(ftdi::Open(index, &h), ftdi::kOk);
  ASSERT_EQ(ftdi::SetBaudRate(h, 921600), ftdi::kOk);
  // Resets itself after each successful wait, so the loop below sleeps until more bytes arrive.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(ftdi::SetEventNotification(h, ftdi::kEventRxChar, event), ftdi::kOk);
  // A request to 0x81 written out by hand. 0x87 is the inverted low byte of F5 + 81 + 00 + 01 + 01
  // = 0x178, and the closing sum equals the single data byte, hence the repeated value.
  const std::uint8_t ping[] = {0xAA, 0xF5, 0x81, 0x00, 0x01, 0x01, 0x87, sensor::Ping, sensor::Ping};
  DWORD done = 0;
  ASSERT_EQ(ftdi::Write(h, ping, sizeof ping, &done), ftdi::kOk);
  // Seven header bytes, one byte of payload and its check byte.
  std::uint8_t reply[9] = {};
  DWORD queued = 0;
  // The event can fire before the whole reply is in, so the queue is measured after each wait. A
  // silent device fails after two seconds.
  while (queued < sizeof reply) {
    ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
    ASSERT_EQ(ftdi::GetQueueStatus(h, &queued), ftdi::kOk);
  }
  ASSERT_EQ(ftdi::Read(h, reply, sizeof reply, &done), ftdi::kOk);
  // Offset 4 holds the sender's ID, and the payload starts at offset 7.
  EXPECT_EQ(reply[4], 0x81);
  EXPECT_EQ(reply[7], sensor::PresenceAnswer);
  EXPECT_EQ(ftdi::Close(h), ftdi::kOk);
  CloseHandle(event);
}

}  // namespace
