// The simulated device with a bootloader, frame by frame on simulated time.
#include "sim/bootloader.h"

#include "host_link.h"
#include "sensor/boot_protocol.h"
#include "sensor/bus_protocol.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using testing::CanReply;
using testing::HostLink;
using namespace std::chrono_literals;

constexpr std::uint8_t kApp = 0x21;
constexpr std::uint8_t kBoot = sensor::BootloaderId;

// Builds a range request: both addresses go high byte first, and the end address belongs to the
// range. Range(0x0100, 0x0114) carries 01 00 01 14 and covers 0x15 = 21 bytes.
Bytes Range(std::uint16_t start, std::uint16_t end) {
  return {sensor::BootRange, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
          static_cast<std::uint8_t>(end >> 8), static_cast<std::uint8_t>(end)};
}

// Drops times and payloads, so a test can compare the order of frames in one expression.
std::vector<BootFrame> Kinds(const std::vector<BootLogEntry>& log) {
  std::vector<BootFrame> kinds;
  for (const auto& e : log) kinds.push_back(e.kind);
  return kinds;
}

// One device with a bootloader on an unpaced bench with simulated time. The members depend on
// their order: the device is on the bus and the bench is registered before the host opens the
// adapter, and on destruction the host closes its handle first.
class BootloaderTest : public ::testing::Test {
 protected:
  // What one payload to `id` brings back.
  std::vector<CanReply> Exchange(std::uint8_t id, const Bytes& payload) {
    // No time is advanced between sending and reading, so only replies due at once are returned. A
    // delayed one stays out until a test calls AdvanceBy.
    host.ToDevice(id, payload);
    return host.Replies();
  }
  // Needs the fixture's device in its application at kApp. A failed assertion here leaves only
  // this helper, and the calling test runs on.
  void Enter() { ASSERT_EQ(Exchange(kApp, {sensor::EnterBootloader}), (std::vector<CanReply>{{kApp, 0, {0xAA}}})); }

  Bench bench{{false, false}};
  Adapter* adapter = &bench.AddAdapter("CAN USB Adapter", "SIM1");
  BootableDevice* device = &adapter->Add<BootableDevice>(kApp, "Boot 21");
  BenchRegistration registration{bench};
  HostLink host;
};

// Each mode is probed at both IDs, because the device must answer at exactly one of them: kApp
// while the application runs, kBoot while the bootloader does.
TEST_F(BootloaderTest, SwitchesToItsBootloaderAndLaunchesBack) {
  EXPECT_EQ(Exchange(kApp, {sensor::Ping}), (std::vector<CanReply>{{kApp, 0, {sensor::PresenceAnswer}}}));
  EXPECT_TRUE(Exchange(kBoot, {sensor::Ping}).empty());
  Enter();
  EXPECT_EQ(device->Mode(), BootMode::Bootloader);
  EXPECT_TRUE(Exchange(kApp, {sensor::Ping}).empty());
  EXPECT_EQ(Exchange(kBoot, {sensor::Ping}), (std::vector<CanReply>{{kBoot, 0, {sensor::PresenceAnswer}}}));
  // The first byte is the version and the second tells whether a BSB is supported. These are the
  // default options; version 4 without BSB gives {4, 0} in a later test.
  EXPECT_EQ(Exchange(kBoot, {sensor::GetBootVersion}), (std::vector<CanReply>{{kBoot, 0, {5, 1}}}));
  // Application requests mean nothing to the bootloader.
  EXPECT_TRUE(Exchange(kBoot, {sensor::GetNameLength}).empty());
  // The launch is acknowledged with an empty frame that still comes from kBoot, although the
  // device is in its application right afterwards.
  EXPECT_EQ(Exchange(kBoot, {sensor::BootLaunch, 0}), (std::vector<CanReply>{{kBoot, 0, {}}}));
  EXPECT_EQ(device->Mode(), BootMode::Application);
  EXPECT_EQ(device->Launches(), 1);
  EXPECT_TRUE(Exchange(kBoot, {sensor::Ping}).empty());
  EXPECT_EQ(Exchange(kApp, {sensor::Ping}), (std::vector<CanReply>{{kApp, 0, {sensor::PresenceAnswer}}}));
}

TEST_F(BootloaderTest, DeviceWithoutBootloaderOrRefusingStaysInItsApplication) {
  // The device enters its bootloader on 0xAA, so both the explicit refusal and an arbitrary other
  // byte must leave it in the application.
  for (const std::uint8_t answer : {sensor::NoBootloader, std::uint8_t{0x55}}) {
    SCOPED_TRACE(static_cast<int>(answer));
    // The device stays on the adapter after the loop body ends, so the second case adds another
    // one to the same bus.
    auto& other = adapter->Add<BootableDevice>(0x40, "Other", BootloaderOptions{.enterAnswer = answer});
    EXPECT_EQ(Exchange(0x40, {sensor::EnterBootloader}), (std::vector<CanReply>{{0x40, 0, {answer}}}));
    EXPECT_EQ(other.Mode(), BootMode::Application);
    EXPECT_EQ(Exchange(0x40, {sensor::Ping}), (std::vector<CanReply>{{0x40, 0, {sensor::PresenceAnswer}}}));
    // Leave the bus to the next case's device.
    EXPECT_EQ(Exchange(0x40, {sensor::SetDeviceId, 0x70}).size(), 1u);
  }
}

TEST_F(BootloaderTest, WaitingBootloaderAnswersFromTheStart) {
  // 0x30 is the ID of the application, which does not run yet. The fixture's own device is still
  // in its application at kApp, so this is the only one answering at kBoot.
  auto& waiting = adapter->Add<BootableDevice>(0x30, "Waiting", BootloaderOptions{.version = 4, .bsb = false,
                                                                                  .startInBootloader = true});
  EXPECT_EQ(waiting.Mode(), BootMode::Bootloader);
  EXPECT_EQ(waiting.ApplicationId(), 0x30);
  EXPECT_EQ(Exchange(kBoot, {sensor::GetBootVersion}), (std::vector<CanReply>{{kBoot, 0, {4, 0}}}));
  EXPECT_TRUE(Exchange(0x30, {sensor::Ping}).empty());
  // The launch moves the device from kBoot to its application ID, without any earlier request to
  // enter the bootloader.
  Exchange(kBoot, {sensor::BootLaunch, 0});
  EXPECT_EQ(Exchange(0x30, {sensor::Ping}), (std::vector<CanReply>{{0x30, 0, {sensor::PresenceAnswer}}}));
}

TEST_F(BootloaderTest, ProgramsARangeAndReadsItBack) {
  Enter();
  // Command codes inside the data are data while the range is open.
  const Bytes data = {0x0F, 0xFF, 0x00, 0x03, 0x01, 0xAA, 0x16, 0x17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // The range has 21 bytes, more than fit into one reply frame, so it is opened for writing and
  // acknowledged with an empty frame.
  EXPECT_EQ(Exchange(kBoot, Range(0x0100, 0x0114)), (std::vector<CanReply>{{kBoot, 0, {}}}));
  // Cuts the 21 bytes into blocks of 8, 8 and 5. The last one completes the range and thereby
  // closes it.
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const Bytes block(data.begin() + static_cast<std::ptrdiff_t>(i),
                      data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), i + 8)));
    EXPECT_EQ(Exchange(kBoot, block), (std::vector<CanReply>{{kBoot, 0, {0x00}}}));
  }
  const auto memory = device->Memory();
  // The range ends at 0x114, so 0x115 is the first address past it. The two checks below look at
  // the bytes on either side, which must still be 0xFF.
  EXPECT_EQ(Bytes(memory.begin() + 0x100, memory.begin() + 0x115), data);
  EXPECT_EQ(memory[0xFF], 0xFF);
  EXPECT_EQ(memory[0x115], 0xFF);
  // The range is closed: a range of a block's size is read back.
  EXPECT_EQ(Exchange(kBoot, Range(0x0110, 0x0117)),
            (std::vector<CanReply>{{kBoot, 0, {9, 10, 11, 12, 13, 0xFF, 0xFF, 0xFF}}}));
  // Start equal to end is a range of one byte, not an empty one.
  EXPECT_EQ(Exchange(kBoot, Range(0x0100, 0x0100)), (std::vector<CanReply>{{kBoot, 0, {0x0F}}}));
  // The log tells the two meanings of a range request apart: the long one is an Announce, the two
  // short ones are ReadBacks.
  EXPECT_EQ(Kinds(device->Log()),
            (std::vector<BootFrame>{BootFrame::Enter, BootFrame::Announce, BootFrame::Block, BootFrame::Block,
                                    BootFrame::Block, BootFrame::ReadBack, BootFrame::ReadBack}));
}

TEST_F(BootloaderTest, ReadBackWrapsAtTheEndOfMemory) {
  // The load wraps as well: 1 to 4 fill 0xFFFC to 0xFFFF, and 5 to 8 continue at 0x0000. That puts
  // 6 at address 1.
  device->LoadMemory(0xFFFC, {1, 2, 3, 4, 5, 6, 7, 8});
  Enter();
  // The end lies below the start. Counted in 16 bits, 0x0003 - 0xFFFC + 1 is 8, so this is still a
  // range short enough to be read back.
  EXPECT_EQ(Exchange(kBoot, Range(0xFFFC, 0x0003)), (std::vector<CanReply>{{kBoot, 0, {1, 2, 3, 4, 5, 6, 7, 8}}}));
  EXPECT_EQ(device->Memory()[1], 6);
}

TEST_F(BootloaderTest, AcknowledgementFaultsByBlock) {
  // Faults are keyed by block number, counted from 0. Blocks 1 and 2 get another acknowledgement
  // byte, and block 3 gets none.
  device->SetFaults({.blockAcks = {{1, 0x01}, {2, 0x02}, {3, std::nullopt}}});
  Enter();
  // 0x28 = 40 bytes, which is five blocks: the three faulty ones with a normal one before and
  // after them.
  Exchange(kBoot, Range(0x0000, 0x0027));
  const std::vector<std::vector<CanReply>> expected = {
      {{kBoot, 0, {0x00}}}, {{kBoot, 0, {0x01}}}, {{kBoot, 0, {0x02}}}, {}, {{kBoot, 0, {0x00}}}};
  for (std::size_t j = 0; j < expected.size(); ++j) {
    SCOPED_TRACE(j);
    // Each block is filled with its own number, so the memory shows which block was written where.
    EXPECT_EQ(Exchange(kBoot, Bytes(8, static_cast<std::uint8_t>(j))), expected[j]);
  }
  // Every block is written, acknowledged or not.
  EXPECT_EQ(device->Memory()[3 * 8], 3);
}

TEST_F(BootloaderTest, StoppedRangeEndsWithItsTailOrTheNextRequest) {
  // The range end decides the tail length: 0 to 0x03FC is 1021 bytes, which leaves 5 after whole
  // blocks of eight, while 0 to 0x03FF is 1024 bytes and leaves none.
  struct Case {
    const char* name;
    std::uint16_t end;  // of a range from 0
    Bytes tail;         // sent after two blocks; empty: none
  };
  const Case cases[] = {
      {"tail of 5", 0x03FC, Bytes(5, 0x33)},
      {"no tail", 0x03FF, {}},
  };
  // The loop variable must be a reference into the array, since the case's index is taken from its
  // address further down.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round ends with a launch, so the bootloader has to be entered again.
    Enter();
    Exchange(kBoot, Range(0x0000, c.end));
    Exchange(kBoot, Bytes(8, 0x11));
    Exchange(kBoot, Bytes(8, 0x22));
    if (!c.tail.empty()) {
      // Only 16 of the announced bytes were sent, yet a block of the tail's length is accepted and
      // ends the range.
      EXPECT_EQ(Exchange(kBoot, c.tail), (std::vector<CanReply>{{kBoot, 0, {0x00}}}));
    }
    // The BSB record: select, range 0 to 0, one byte.
    EXPECT_EQ(Exchange(kBoot, {sensor::BootSelect, sensor::kBsbMemory, 0}),
              (std::vector<CanReply>{{kBoot, 0, {0x00}}}));
    // With BSB memory selected, a one-byte range is opened for writing. In the default memory the
    // same size would be read back.
    EXPECT_EQ(Exchange(kBoot, Range(0, 0)), (std::vector<CanReply>{{kBoot, 0, {}}}));
    EXPECT_EQ(Exchange(kBoot, {0x00}), (std::vector<CanReply>{{kBoot, 0, {0x00}}}));
    // The BSB keeps its bytes over a launch, so it holds one byte after the first case and two
    // after the second.
    EXPECT_EQ(device->Bsb(), Bytes(static_cast<std::size_t>(&c - cases) + 1, 0x00));
    // Eight bytes of 0x11, then 0x22 up to 16, then the tail if there is one, and 0xFF where
    // nothing was written.
    Bytes expected(8, 0x11);
    expected.resize(16, 0x22);
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.resize(32, 0xFF);
    const auto memory = device->Memory();
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 32), expected);
    Exchange(kBoot, {sensor::BootLaunch, 0});
    // Restores the unwritten state, or the first case's tail would show up in the second case's
    // comparison.
    device->LoadMemory(0, Bytes(32, 0xFF));
    ASSERT_EQ(device->Launches(), &c == cases ? 1 : 2);
  }
}

TEST_F(BootloaderTest, SmallImagesNeedALowerReadBackLimit) {
  Enter();
  EXPECT_EQ(Exchange(kBoot, Range(0x0010, 0x0016)).front().payload.size(), 7u);  // read back
  // With the limit at 0 the same seven-byte range is no longer read back but opened for writing,
  // which the empty acknowledgement shows.
  device->SetReadBackLimit(0);
  EXPECT_EQ(Exchange(kBoot, Range(0x0010, 0x0016)), (std::vector<CanReply>{{kBoot, 0, {}}}));
  EXPECT_EQ(Exchange(kBoot, Bytes(7, 0x77)), (std::vector<CanReply>{{kBoot, 0, {0x00}}}));
  EXPECT_EQ(device->Memory()[0x0016], 0x77);
}

TEST_F(BootloaderTest, BsbFaults) {
  auto& old = adapter->Add<BootableDevice>(0x50, "No BSB", BootloaderOptions{.bsb = false});
  // Only this device is switched. The fixture's device remains in its application, so a single
  // reply comes back below.
  EXPECT_EQ(Exchange(0x50, {sensor::EnterBootloader}).size(), 1u);
  // Both bootloaders answer at 0 now: each refuses or takes the BSB in turn.
  EXPECT_EQ(Exchange(kBoot, {sensor::BootSelect, sensor::kBsbMemory, 0}),
            (std::vector<CanReply>{{kBoot, 0, {0x01}}}));
  EXPECT_TRUE(old.Bsb().empty());
  // Takes the first bootloader off kBoot before the fixture's device enters its own, so that the
  // replies below come from one device.
  Exchange(kBoot, {sensor::BootLaunch, 0});

  // BSB acknowledgements have a count of their own from 0, so this changes the answer to the first
  // BSB byte.
  device->SetFaults({.bsbAcks = {{0, 0x02}}});
  Enter();
  Exchange(kBoot, {sensor::BootSelect, sensor::kBsbMemory, 0});
  Exchange(kBoot, Range(0, 0));
  EXPECT_EQ(Exchange(kBoot, {0x00}), (std::vector<CanReply>{{kBoot, 0, {0x02}}}));
}

TEST_F(BootloaderTest, LostAndChangedReplies) {
  device->LoadMemory(0x0100, {1, 2, 3, 4, 5, 6, 7, 8});
  // The faults act on replies only. Enter still gets its answer, because the lost reply is counted
  // among the bootloader's replies. The numbers under unanswered count requests of one kind from
  // 0.
  device->SetFaults({.readBackBytes = {{0x0102, 0x55}},
                     .lostReadBacks = {{0x0100, 2}},
                     .lostReplies = 1,
                     .unanswered = {{BootFrame::Ping, {0, 2}}, {BootFrame::Version, {1}}}});
  Enter();
  EXPECT_TRUE(Exchange(kBoot, {sensor::GetBootVersion}).empty());  // the lost reply
  // The request whose reply was lost counted as number 0, so this second one is number 1 and stays
  // unanswered. The third gets through.
  EXPECT_EQ(Exchange(kBoot, {sensor::GetBootVersion}).size(), 0u);  // version request 1
  EXPECT_EQ(Exchange(kBoot, {sensor::GetBootVersion}).size(), 1u);
  std::vector<std::size_t> pings;
  // Pings have a separate count, so numbers 0 and 2 are silent whatever was asked before.
  for (int i = 0; i < 4; ++i) pings.push_back(Exchange(kBoot, {sensor::Ping}).size());
  EXPECT_EQ(pings, (std::vector<std::size_t>{0, 1, 0, 1}));
  EXPECT_TRUE(Exchange(kBoot, Range(0x0100, 0x0107)).empty());
  EXPECT_TRUE(Exchange(kBoot, Range(0x0100, 0x0107)).empty());
  EXPECT_EQ(Exchange(kBoot, Range(0x0100, 0x0107)), (std::vector<CanReply>{{kBoot, 0, {1, 2, 0x55, 4, 5, 6, 7, 8}}}));
  // The 0x55 was put into the reply alone; the memory still holds the loaded 3.
  EXPECT_EQ(device->Memory()[0x0102], 3);
}

TEST_F(BootloaderTest, UnansweredRequestIsCarriedOut) {
  // Announcements are counted across both memories: the range for the program is number 0 and is
  // answered, the BSB range is number 1 and is not.
  device->SetFaults({.unanswered = {{BootFrame::Announce, {1}}}});
  Enter();
  EXPECT_EQ(Exchange(kBoot, Range(0x0000, 0x000F)), (std::vector<CanReply>{{kBoot, 0, {}}}));
  Exchange(kBoot, Bytes(8, 1));
  Exchange(kBoot, Bytes(8, 2));
  EXPECT_EQ(Exchange(kBoot, {sensor::BootSelect, sensor::kBsbMemory, 0}), (std::vector<CanReply>{{kBoot, 0, {0x00}}}));
  EXPECT_TRUE(Exchange(kBoot, Range(0, 0)).empty());
  // The byte is acknowledged and stored only because the unanswered range was opened all the same.
  EXPECT_EQ(Exchange(kBoot, {0x00}), (std::vector<CanReply>{{kBoot, 0, {0x00}}}));
  EXPECT_EQ(device->Bsb(), Bytes{0x00});
}

TEST_F(BootloaderTest, SilentBootloaderAnswersNothing) {
  // Silence covers the bootloader alone, so Enter still gets the application's answer.
  device->SetFaults({.silent = true});
  Enter();
  // Includes a range short enough to be read back and one to be written. The launch comes last,
  // and the mode check after the loop shows that it did not start the application.
  for (const Bytes& request : {Bytes{sensor::Ping}, Bytes{sensor::GetBootVersion}, Range(0, 7), Range(0, 0x100),
                               Bytes{sensor::BootSelect, 0, 0}, Bytes{sensor::BootLaunch, 0}}) {
    EXPECT_TRUE(Exchange(kBoot, request).empty());
  }
  EXPECT_EQ(device->Mode(), BootMode::Bootloader);
}

TEST_F(BootloaderTest, OverriddenAnswersReplaceTheBootloaders) {
  Enter();
  // An override is tied to a mode and a command code. This one is a byte longer than the normal
  // answer and due after 30 ms, so the first look finds nothing.
  device->Override(BootMode::Bootloader, sensor::GetBootVersion, Reply::Of({4, 1, 9}, 30ms));
  EXPECT_TRUE(Exchange(kBoot, {sensor::GetBootVersion}).empty());
  bench.AdvanceBy(30ms);
  EXPECT_EQ(host.Replies(), (std::vector<CanReply>{{kBoot, 0, {4, 1, 9}}}));
  device->ClearOverride(BootMode::Bootloader, sensor::GetBootVersion);
  EXPECT_EQ(Exchange(kBoot, {sensor::GetBootVersion}), (std::vector<CanReply>{{kBoot, 0, {5, 1}}}));
}

TEST_F(BootloaderTest, NewIdAndName) {
  // The answer carries the new ID but is still sent from the old one; the change applies from the
  // next request on.
  EXPECT_EQ(Exchange(kApp, {sensor::SetDeviceId, 0x33}), (std::vector<CanReply>{{kApp, 0, {0x33}}}));
  EXPECT_TRUE(Exchange(kApp, {sensor::Ping}).empty());
  EXPECT_EQ(Exchange(0x33, {sensor::Ping}).size(), 1u);
  const std::string name = "AB";
  // Writes each position of the name, with zeros after the text, so nothing of the old name is
  // left. The zeros do not count towards the length reported below.
  for (std::uint8_t i = 0; i < sensor::kDeviceNameSize; ++i) {
    const std::uint8_t c = i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0;
    EXPECT_EQ(Exchange(0x33, {sensor::SetNameChar, i, c}), (std::vector<CanReply>{{0x33, 0, {c}}}));
  }
  // A position past the end gets no answer, and the name check that follows shows that nothing was
  // stored.
  EXPECT_TRUE(Exchange(0x33, {sensor::SetNameChar, 32, 'X'}).empty());
  EXPECT_EQ(device->Name(), "AB");
  EXPECT_EQ(Exchange(0x33, {sensor::GetNameLength}), (std::vector<CanReply>{{0x33, 0, {2, 0}}}));
  EXPECT_EQ(Exchange(0x33, {sensor::GetName}), (std::vector<CanReply>{{0x33, 0, {'A', 'B'}}}));
  // The bootloader launches the application at its new ID.
  Exchange(0x33, {sensor::EnterBootloader});
  Exchange(kBoot, {sensor::BootLaunch, 0});
  EXPECT_EQ(Exchange(0x33, {sensor::Ping}).size(), 1u);
}

TEST_F(BootloaderTest, LogStampsEachFrameWithTheBenchTime) {
  Enter();
  // Taken after Enter, but exchanges do not move the simulated clock, so the range request is
  // stamped with exactly this time.
  const TimePoint t0 = bench.Now();
  // Announces 32 bytes, so the range is still open when both blocks arrive and they are logged as
  // blocks.
  Exchange(kBoot, Range(0, 0x1F));
  bench.AdvanceBy(2ms);
  Exchange(kBoot, Bytes(8, 1));
  bench.AdvanceBy(40ms);
  Exchange(kBoot, Bytes(8, 2));
  const auto log = device->Log();
  ASSERT_EQ(log.size(), 4u);
  // The entry request is logged with the mode in which it was received, not the one it led to.
  EXPECT_EQ(log[0].mode, BootMode::Application);
  EXPECT_EQ(log[1].mode, BootMode::Bootloader);
  EXPECT_EQ(log[1].at, t0);
  EXPECT_EQ(log[2].at - t0, 2ms);
  EXPECT_EQ(log[3].at - t0, 42ms);
  EXPECT_EQ(log[3].kind, BootFrame::Block);
  EXPECT_EQ(log[3].payload, Bytes(8, 2));
}

}  // namespace
}  // namespace sim
