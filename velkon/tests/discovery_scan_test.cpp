// The scan thread and the handle's results, below the list exports.
#include "bench_fixture.h"
#include "discovery.h"

#include "sensor/bus_protocol.h"

#include <chrono>
#include <thread>
#include <type_traits>

namespace {

using namespace std::chrono_literals;
using velkon_test::RecordedBoxes;

using Ids = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

class ScanTest : public velkon_test::BenchTest {
 protected:
  sim::BasicDevice& Device(std::uint8_t id, std::string name) {
    return adapter.Add<sim::BasicDevice>(id, std::move(name));
  }
  // How many requests of the scan a device has heard.
  static std::size_t Asked(const sim::BasicDevice& d) { return d.Received().size(); }
  // The scan waits 20 ms for a device's name length and 40 ms for its name,
  // as the system does; a loaded machine can keep a reply from its window
  // several scans in a row. The room is in scanning again, up to kScans scans,
  // each after a pause that grows, so that a spell of load can pass and a
  // reply that came too late is gone before its device is asked again.
  static constexpr int kScans = 8;
  static void PauseBefore(int scan) { std::this_thread::sleep_for(scan * 20ms); }
  // Scans again while fewer than `devices` were recorded: a device that
  // missed its window is found by a later scan, while a scan that records
  // wrongly does so again.
  ScanOutcome ScanAgain(std::int16_t first, std::int16_t last, std::size_t devices) {
    ScanOutcome outcome = RunScan(handle, first, last);
    for (int i = 1;
         i < kScans && outcome == ScanOutcome::kCompleted && CopyScanResults(handle).ids.size() < devices; ++i) {
      PauseBefore(i);
      outcome = RunScan(handle, first, last);
    }
    return outcome;
  }
};

TEST_F(ScanTest, RecordsTheDevicesThatAnswerBothRequestsInIdOrder) {
  Device(0x85, "Sensor 85");
  Device(0x81, "Sensor 81");
  Open();
  ASSERT_EQ(ScanAgain(0x80, 0x89, 2), ScanOutcome::kCompleted);
  const ScanResults r = CopyScanResults(handle);
  EXPECT_EQ(r.ids, (Ids{0x81, 0x85}));
  EXPECT_EQ(r.names, (Names{"Sensor 81", "Sensor 85"}));
  EXPECT_EQ(CAN_ReturnDeviceCount(handle), 2);
  // Only a list call that saw the scan complete makes the IDs readable.
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), -1);
  PublishDeviceCount(handle, 2);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), 0x81);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 1), 0x85);
  for (int bad : {2, -1, 1 << 30}) EXPECT_EQ(CAN_ReturnDeviceID(handle, bad), -1) << bad;
  EXPECT_EQ(CAN_ReturnDeviceCount(nullptr), -1);
  EXPECT_EQ(CAN_ReturnDeviceID(nullptr, 0), -1);
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(ScanTest, RangeIsTheLowEightBitsAndStopsAtOrAboveLast) {
  struct Case {
    std::int16_t first, last;
    Ids found;
  };
  // Devices at both ends of the ID space and around the panel's range. No ID
  // is asked by two cases, so a reply that a loaded machine delivers after its
  // case gave up reaches no later case.
  for (std::uint8_t id : {0x00, 0x01, 0x80, 0x81, 0xC8, 0xC9, 0xFE, 0xFF}) {
    Device(id, "D" + std::to_string(id));
  }
  const Case cases[] = {
      {0xC9, 0xC9, {0xC9}},          // one ID
      {0xFE, 0xFF, {0xFE, 0xFF}},    // up to 255 and no further
      {200, 300, {0xC8}},            // 300 is 44 in 8 bits: only 200 is asked
      {-256, 1, {0x00, 0x01}},       // -256 is 0 in 8 bits
      {0x180, 0x181, {0x80, 0x81}},  // 384..385 are 0x80..0x81
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    ASSERT_EQ(ScanAgain(c.first, c.last, c.found.size()), ScanOutcome::kCompleted);
    EXPECT_EQ(CopyScanResults(handle).ids, c.found);
    EXPECT_EQ(handle->scanFirstId, c.first);
    EXPECT_EQ(handle->scanLastId, c.last);
  }
}

TEST_F(ScanTest, NameRepliesThatAreNotExactLeaveTheDeviceOut) {
  struct Case {
    const char* name;
    std::uint8_t request;
    sim::Reply reply;
  };
  const Case cases[] = {
      {"name short", sensor::GetName, sim::Reply::Of({'a', 'b'})},
      {"name long", sensor::GetName, sim::Reply::Of(velkon_test::Bytes(20, 'x'))},
      {"name late", sensor::GetName, sim::Reply::Of(velkon_test::Bytes(10, 'x'), 120ms)},
      {"name missing", sensor::GetName, sim::Reply::Silent()},
      {"length of one byte", sensor::GetNameLength, sim::Reply::Of({10})},
      {"length late", sensor::GetNameLength, sim::Reply::Of({10, 0}, 100ms)},
      {"length missing", sensor::GetNameLength, sim::Reply::Silent()},
      {"length 65535", sensor::GetNameLength, sim::Reply::Of({0xFF, 0xFF})},
  };
  // A scan asks a device of its own with the odd reply and, above it, one of
  // the same name that answers as it should. When the good one's reply missed
  // its window (a loaded machine), the case scans its next such pair, up to
  // kScans: no ID is asked twice, so a late reply (on purpose, or on a loaded
  // machine) reaches no later scan.
  constexpr std::size_t kFirstId = 0x10;
  const auto oddId = [](std::size_t c, int scan) {
    return static_cast<std::uint8_t>(kFirstId + 2 * (c * kScans + static_cast<std::size_t>(scan)));
  };
  static_assert(kFirstId + 2 * std::extent_v<decltype(cases)> * kScans <= 0x100);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (int scan = 0; scan < kScans; ++scan) {
      Device(oddId(i, scan), "Ten chars!").Override(cases[i].request, cases[i].reply);
      Device(static_cast<std::uint8_t>(oddId(i, scan) + 1), "Ten chars!");
    }
  }
  Open();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::uint8_t odd = 0;
    ScanResults r;
    for (int scan = 0; scan < kScans && r.ids.empty(); ++scan) {
      if (scan > 0) PauseBefore(scan);
      odd = oddId(i, scan);
      ASSERT_EQ(RunScan(handle, odd, static_cast<std::int16_t>(odd + 1)), ScanOutcome::kCompleted);
      r = CopyScanResults(handle);
      // Every request's channel is gone, whatever its reply.
      EXPECT_EQ(handle->channelTable.Count(), 0);
    }
    EXPECT_EQ(r.ids, (Ids{static_cast<std::uint8_t>(odd + 1)}));
    EXPECT_EQ(r.names, (Names{"Ten chars!"}));
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(ScanTest, NamesAreEightBitTextUpToTheFirstZero) {
  // Name bytes as the device sends them: no terminating zero on the wire.
  const std::string latin1 = "Sensor \xB5-\xE9t\xE9";
  Device(0x81, latin1);
  Device(0x82, std::string("cut\0here", 8));
  auto& empty = Device(0x83, "");
  Open();
  ASSERT_EQ(ScanAgain(0x81, 0x83, 3), ScanOutcome::kCompleted);
  const ScanResults r = CopyScanResults(handle);
  EXPECT_EQ(r.ids, (Ids{0x81, 0x82, 0x83}));
  EXPECT_EQ(r.names, (Names{latin1, "cut", ""}));
  // Length 0 and an empty frame for the name, once in the scan that found
  // it. An earlier scan may have asked the length alone, its reply late.
  const auto heard = empty.Received();
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard[heard.size() - 2], velkon_test::Bytes{sensor::GetNameLength});
  EXPECT_EQ(heard.back(), velkon_test::Bytes{sensor::GetName});
}

TEST_F(ScanTest, ThreadThatCannotStartIsReported) {
  Device(0x81, "Sensor 81");
  Open();
  discovery_detail::SetThreadStarter([](LPTHREAD_START_ROUTINE, void*) -> HANDLE { return nullptr; });
  EXPECT_EQ(RunScan(handle, 0x80, 0x89), ScanOutcome::kNotStarted);
  discovery_detail::SetThreadStarter(nullptr);
  EXPECT_EQ(RunScan(handle, 0x80, 0x89), ScanOutcome::kCompleted);
}

}  // namespace
