// The bootloader conversation against the simulated device and its bootloader.
#include "isp.h"

#include "bench_fixture.h"

#include "sensor/boot_protocol.h"
#include "sensor/bus_protocol.h"
#include "sim/bootloader.h"
#include "win/sync.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace {

using sim::BootFrame;
using sim::BootloaderOptions;
using sim::BootMode;
using velkon_test::Bytes;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;
using namespace std::chrono_literals;

const std::string kNoAnswer =
    "ISP: The remote device procedure 'BootLoader' not answer. \n"
    "Probably, 'BootLoader' subroutine is not flashed to device before. \n"
    "In this case, remote firmware update not possible. \n"
    "Need write CAN Bootloader firmware to chip by use any programmer.";

std::string OldVersion(int version) {
  return "ISP: The device Bootloader module have old version: " + std::to_string(version) +
         "!\t\t\t\t\t   \nPossible wrong operation. Current supported version: 5\nRecommended update Bootloader.";
}

std::size_t Count(const std::vector<sim::BootLogEntry>& log, BootFrame kind) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& e) { return e.kind == kind; }));
}

class IspTest : public velkon_test::BenchTest {
 protected:
  void OpenIsp(std::uint8_t target) {
    Open();
    isp.handle = handle;
    isp.targetId = target;
  }
  // Sends the bootloader at BootloaderId back to its application.
  void Launch() {
    const std::uint8_t launch[2] = {sensor::BootLaunch, 0};
    CAN_ReadDevice(handle, sensor::BootloaderId, nullptr, 0, launch, 2, 50);
  }

  CISP isp;
};

TEST(CispTest, StartsIdleWithANewAutoResetEvent) {
  CISP isp;
  EXPECT_EQ(isp.searchIdle, 1);
  EXPECT_EQ(isp.cancelRequested, 0);
  EXPECT_EQ(isp.stopRequested, 0);
  EXPECT_EQ(isp.missingAckCount, 0);
  EXPECT_EQ(isp.bsbSupported, 0);
  EXPECT_TRUE(isp.firmwarePath.empty());
  EXPECT_EQ(isp.progressBar, nullptr);
  EXPECT_EQ(isp.monitorText, nullptr);
  ASSERT_NE(isp.searchDoneEvent, nullptr);
  EXPECT_EQ(WaitForSingleObject(isp.searchDoneEvent, 0), WAIT_TIMEOUT);
  SetEvent(isp.searchDoneEvent);
  EXPECT_EQ(WaitForSingleObject(isp.searchDoneEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(isp.searchDoneEvent, 0), WAIT_TIMEOUT);
}

TEST_F(IspTest, EnterBootloaderAnswers) {
  struct Case {
    const char* name;
    std::uint8_t id;
    BootloaderOptions options;
    std::optional<sim::Reply> reply;  // replaces the device's own answer
    int result;
    std::vector<std::string> boxes;
    BootMode modeAfter;
  };
  const Case cases[] = {
      {"no bootloader", 0x22, {.enterAnswer = 0xAB}, {}, 0,
       {"Device do not have on board 'Bootloader' f/w module.\r\nRemote firmware update impossible."},
       BootMode::Application},
      {"refused", 0x23, {.enterAnswer = 0x55}, {}, 0, {}, BootMode::Application},
      {"silent", 0x24, {}, sim::Reply::Silent(), -1, {"Device do not answer."}, BootMode::Application},
      {"late", 0x25, {}, sim::Reply::Of({0xAA}, 300ms), -1, {"Device do not answer."}, BootMode::Application},
      {"long", 0x26, {}, sim::Reply::Of({0xAA, 0xAA}), -1, {"Device do not answer."}, BootMode::Application},
      {"short", 0x27, {}, sim::Reply::Of({}), -1, {"Device do not answer."}, BootMode::Application},
      {"switched", 0x21, {}, {}, 1, {}, BootMode::Bootloader},
  };
  std::vector<sim::BootableDevice*> devices;
  for (const Case& c : cases) {
    devices.push_back(&adapter.Add<sim::BootableDevice>(c.id, c.name, c.options));
    if (c.reply) devices.back()->Override(BootMode::Application, sensor::EnterBootloader, *c.reply);
  }
  OpenIsp(0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    MessageBoxRecorder().Clear();
    isp.targetId = c.id;
    EXPECT_EQ(EnterBootloaderRequest(&isp), c.result);
    EXPECT_EQ(RecordedBoxes(), velkon_test::Warnings(c.boxes));
    EXPECT_EQ(devices[i]->Mode(), c.modeAfter);
    ASSERT_FALSE(devices[i]->Log().empty());
    EXPECT_EQ(devices[i]->Log().front().payload, Bytes{0xAA});
  }
  // The switched device's bootloader answers at BootloaderId.
  EXPECT_EQ(BootPing(&isp), 1);
}

TEST_F(IspTest, CheckBootloaderVersions) {
  struct Case {
    const char* name;
    BootloaderOptions options;
    std::set<std::size_t> unansweredVersions;
    int result;
    std::vector<std::string> boxes;
    std::size_t pings, versions;
    int bsb;
  };
  std::set<std::size_t> afterTwo, beforeTwenty;
  for (std::size_t i = 2; i < 12; ++i) afterTwo.insert(i);
  for (std::size_t i = 0; i < 20; ++i) beforeTwenty.insert(i);
  const Case cases[] = {
      {"old with BSB", {.version = 4, .bsb = true}, {}, 1, {OldVersion(4)}, 10, 1, 1},
      {"never BSB", {.version = 5, .bsb = false}, {}, 1, {}, 30, 3, 0},
      {"old, never BSB", {.version = 3, .bsb = false}, {}, 1, {OldVersion(3)}, 30, 3, 0},
      {"first versions lost", {.version = 6, .bsb = true}, {0, 1, 2}, 1, {}, 10, 4, 1},
      {"answers the first two calls only", {.version = 5, .bsb = false}, afterTwo, 0, {kNoAnswer}, 30, 12, 0},
      {"answers the third call only", {.version = 5, .bsb = false}, beforeTwenty, 1, {}, 30, 21, 0},
  };
  Open();
  isp.handle = handle;
  std::uint8_t id = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootloaderOptions options = c.options;
    options.startInBootloader = true;
    // A version reply that misses its 20 ms window on a loaded machine only
    // ever adds requests, so a run that asked more than the case needs is
    // made again on a fresh device, up to three runs; fewer requests, other
    // boxes or another version still fail.
    int result = 0;
    std::vector<velkon_test::Box> boxes;
    std::size_t pings = 0, versions = 0;
    for (int run = 0; run < 3; ++run) {
      auto& device = adapter.Add<sim::BootableDevice>(id++, c.name, options);
      device.SetFaults({.unanswered = {{BootFrame::Version, c.unansweredVersions}}});
      MessageBoxRecorder().Clear();
      isp.bsbSupported = 0;
      result = CheckBootloader(&isp);
      boxes = RecordedBoxes();
      Launch();
      // The launch follows every request on the bus: once it is in, so is
      // every request the run sent, also one that gave up before it arrived.
      ASSERT_TRUE(velkon_test::Eventually([&] { return device.Mode() == BootMode::Application; }));
      const auto log = device.Log();
      pings = Count(log, BootFrame::Ping);
      versions = Count(log, BootFrame::Version);
      if (pings <= c.pings && versions <= c.versions) break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(boxes, velkon_test::Warnings(c.boxes));
    EXPECT_EQ(pings, c.pings);
    EXPECT_EQ(versions, c.versions);
    EXPECT_EQ(isp.bootVersion, c.options.version);
    EXPECT_EQ(isp.bsbSupported, c.bsb);
  }
}

// The ~3.6 s case: three BootPing calls of ten pings and ten version tries.
TEST_F(IspTest, NoBootloaderOnTheBus) {
  OpenIsp(0);
  EXPECT_EQ(CheckBootloader(&isp), 0);
  EXPECT_EQ(RecordedBoxes(), std::vector<velkon_test::Box>{Warning(kNoAnswer)});
  std::size_t pings = 0, versions = 0;
  for (const sim::HostFrame& f : adapter.hostFrames()) {
    if (f.command != sim::kCmdTransmitCanFrame || f.param1 != sensor::BootloaderId) continue;
    if (f.data == Bytes{sensor::Ping}) ++pings;
    if (f.data == Bytes{sensor::GetBootVersion}) ++versions;
  }
  EXPECT_EQ(pings, 30u);
  EXPECT_EQ(versions, 30u);
}

TEST_F(IspTest, BootPingTakesTheVersionFromACompleteReplyOnly) {
  struct Case {
    const char* name;
    sim::Reply reply;
    int result;
    std::uint8_t version;
    int bsb;
  };
  const Case cases[] = {
      {"short", sim::Reply::Of({3}), -1, 7, 1},
      {"long", sim::Reply::Of({3, 0, 0}), -1, 7, 1},
      {"silent", sim::Reply::Silent(), -1, 7, 1},
      {"complete", sim::Reply::Of({9, 0xFE}), 1, 9, 0},
      {"complete with BSB", sim::Reply::Of({2, 0x01}), 1, 2, 1},
  };
  auto& device = adapter.Add<sim::BootableDevice>(0x21, "Boot", BootloaderOptions{.startInBootloader = true});
  OpenIsp(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.Override(BootMode::Bootloader, sensor::GetBootVersion, c.reply);
    const std::size_t versions = c.result == 1 ? 1u : 10u;
    // A complete reply that misses its 20 ms window on a loaded machine makes
    // the call ask again, so a call that asked more than once is made again,
    // up to three calls; a call that takes a wrong reply still fails.
    int result = 0;
    std::vector<sim::BootLogEntry> calls;
    for (int run = 0; run < 3; ++run) {
      isp.bootVersion = 7;
      isp.bsbSupported = 1;
      const auto before = device.Log().size();
      result = BootPing(&isp);
      // A request that gave up may reach the device after the call.
      velkon_test::Eventually([&] { return device.Log().size() >= before + 10 + versions; });
      const auto log = device.Log();
      calls.assign(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
      if (calls.size() <= 10 + versions) break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(isp.bootVersion, c.version);
    EXPECT_EQ(isp.bsbSupported, c.bsb);
    // Ten pings first, then the version requests.
    ASSERT_GE(calls.size(), 11u);
    EXPECT_EQ(Count({calls.begin(), calls.begin() + 10}, BootFrame::Ping), 10u);
    EXPECT_EQ(calls.size() - 10, versions);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(IspTest, ReadBootBlock) {
  auto& device = adapter.Add<sim::BootableDevice>(0x21, "Boot", BootloaderOptions{.startInBootloader = true});
  device.LoadMemory(0xFFFC, {1, 2, 3, 4, 5, 6, 7, 8});
  device.LoadMemory(0x0100, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17});
  device.SetFaults({.lostReadBacks = {{0x0300, 1}}});
  OpenIsp(0);
  struct Case {
    const char* name;
    std::uint16_t start, length;
    int result;
    Bytes request;  // empty: nothing sent
    Bytes buffer;   // after the call (12 bytes, 0xEE before)
  };
  const Bytes untouched(12, 0xEE);
  auto filled = [&](Bytes head) {
    head.resize(12, 0xEE);
    return head;
  };
  const Case cases[] = {
      {"a block", 0x0100, 8, 1, {0x00, 0x01, 0x00, 0x01, 0x07}, filled({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17})},
      {"a tail", 0x0102, 5, 1, {0x00, 0x01, 0x02, 0x01, 0x06}, filled({0x12, 0x13, 0x14, 0x15, 0x16})},
      {"wrapping end", 0xFFFC, 8, 1, {0x00, 0xFF, 0xFC, 0x00, 0x03}, filled({1, 2, 3, 4, 5, 6, 7, 8})},
      {"nothing asked", 0x0100, 0, 0, {}, untouched},
      {"lost reply", 0x0300, 8, -1, {0x00, 0x03, 0x00, 0x03, 0x07}, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = untouched;
    const auto before = device.Log().size();
    EXPECT_EQ(ReadBootBlock(&isp, c.start, c.length, buffer.data()), c.result);
    EXPECT_EQ(buffer, c.buffer);
    const auto log = device.Log();
    if (c.request.empty()) {
      EXPECT_EQ(log.size(), before);
    } else {
      ASSERT_EQ(log.size(), before + 1);
      EXPECT_EQ(log.back().payload, c.request);
      EXPECT_EQ(log.back().kind, BootFrame::ReadBack);
    }
  }
  // Replies that are not the block asked for. The long one comes as two
  // frames; the late one so late that only a host stalled for seconds between
  // sending and waiting could take it for in time.
  for (const auto& [name, reply] : {std::pair{"long", sim::Reply::Of(Bytes(9, 0x42))},
                                    std::pair{"short", sim::Reply::Of(Bytes(7, 0x42))},
                                    std::pair{"late", sim::Reply::Of(Bytes(8, 0x42), 2s)}}) {
    SCOPED_TRACE(name);
    device.Override(BootMode::Bootloader, sensor::BootRange, reply);
    Bytes buffer(8, 0xEE);
    EXPECT_EQ(ReadBootBlock(&isp, 0x0100, 8, buffer.data()), -1);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

// The whole conversation of a programming run, paced as the runs pace it, on
// the bench: the bootloader ends up holding the image and its log shows the
// pauses the host made.
TEST_F(IspTest, ProgrammingConversationOnTheBench) {
  auto& device = adapter.Add<sim::BootableDevice>(0x21, "Boot");
  OpenIsp(0x21);
  ASSERT_EQ(EnterBootloaderRequest(&isp), 1);
  isp.targetId = sensor::BootloaderId;
  ASSERT_EQ(CheckBootloader(&isp), 1);
  ASSERT_EQ(isp.bsbSupported, 1);

  std::mt19937 rng(3);
  Bytes image(300);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  const std::uint16_t start = 0x0100;
  const std::uint16_t end = static_cast<std::uint16_t>(start + image.size() - 1);
  auto request = [&](const Bytes& tx, std::uint16_t rxLength, DWORD timeoutMs, Bytes* rx) {
    rx->assign(std::max<std::size_t>(rxLength, 1), 0xEE);
    return CAN_ReadDevice(handle, isp.targetId, rx->data(), rxLength, tx.data(), static_cast<std::uint16_t>(tx.size()),
                          timeoutMs);
  };
  Bytes rx;
  const Bytes range = {0x00, start >> 8, start & 0xFF, static_cast<std::uint8_t>(end >> 8),
                       static_cast<std::uint8_t>(end)};
  ASSERT_EQ(request(range, 0, 500, &rx), 1);
  const std::size_t blocks = image.size() / 8;
  for (std::size_t j = 0; j < blocks; ++j) {
    Sleep(j % 32 == 31 ? 40 : 2);
    ASSERT_EQ(request(Bytes(image.begin() + static_cast<std::ptrdiff_t>(8 * j),
                            image.begin() + static_cast<std::ptrdiff_t>(8 * j + 8)),
                      1, 600, &rx),
              1);
    EXPECT_EQ(rx[0], 0x00);
  }
  Sleep(20);
  ASSERT_EQ(request(Bytes(image.begin() + static_cast<std::ptrdiff_t>(8 * blocks), image.end()), 1, 600, &rx), 1);
  EXPECT_EQ(rx[0], 0x00);
  // The BSB record.
  ASSERT_EQ(request({sensor::BootSelect, sensor::kBsbMemory, 0}, 1, 100, &rx), 1);
  EXPECT_EQ(rx[0], 0x00);
  ASSERT_EQ(request({0x00, 0x00, 0x00, 0x00, 0x00}, 0, 500, &rx), 1);
  ASSERT_EQ(request({0x00}, 1, 600, &rx), 1);
  EXPECT_EQ(rx[0], 0x00);
  // Read back in blocks and the tail.
  Bytes read;
  for (std::uint16_t a = start; a <= end; a = static_cast<std::uint16_t>(a + 8)) {
    const auto n = static_cast<std::uint16_t>(std::min<int>(8, end - a + 1));
    Bytes block(n);
    ASSERT_EQ(ReadBootBlock(&isp, a, n, block.data()), 1);
    read.insert(read.end(), block.begin(), block.end());
  }
  EXPECT_EQ(read, image);
  const auto memory = device.Memory();
  EXPECT_EQ(Bytes(memory.begin() + start, memory.begin() + end + 1), image);
  EXPECT_EQ(device.Bsb(), Bytes{0x00});
  Launch();
  // Back in its application, the device answers a ping; one that missed the
  // ping's window on a loaded machine is asked again (up to three pings).
  int present = 0;
  for (int i = 0; i < 3 && present == 0; ++i) present = CAN_CheckDevice(handle, 0x21);
  EXPECT_EQ(present, 1);

  // Each block reached the bootloader at least the host's pause after the
  // previous frame.
  const auto log = device.Log();
  std::vector<sim::BootLogEntry> sent;
  for (const auto& e : log) {
    if (e.kind == BootFrame::Block || e.kind == BootFrame::Announce) sent.push_back(e);
  }
  ASSERT_EQ(sent.size(), 1 + blocks + 1 + 2);  // the range, the blocks, the tail, the BSB range and byte
  for (std::size_t j = 0; j <= blocks; ++j) {
    SCOPED_TRACE(j);
    const auto pause = j == blocks ? 20ms : j % 32 == 31 ? 40ms : 2ms;
    EXPECT_GE(sent[j + 1].at - sent[j].at, pause);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

}  // namespace
