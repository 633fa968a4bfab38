/*
 * Drives simulated devices from the host's side and checks the frames that come back. Most tests
 * share a fixture with a basic and a sensor device on one bus, send requests through the host
 * link, move the simulated clock by hand and then read the replies. Sensor samples also need the
 * adapter's sync timer, so those tests switch transmission on and start the timer before advancing
 * time. Further tests build whole benches by scenario name, and the last one runs in real time
 * with a host that waits for an event. A bench has to be registered before a host link can open
 * its adapter.
 */
#include "sim/devices.h"

#include "host_link.h"
#include "sensor/bus_protocol.h"
#include "sim/scenarios.h"

#include "win/sync.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using testing::CanReply;
using testing::HostLink;
using namespace std::chrono_literals;

// The four-byte form in which the tests send sensor commands that take no value.
Bytes Command(std::uint8_t code) { return {code, 0, 0, 0x04}; }

// A bench on simulated time, unpaced, so every check is exact.
class DevicesTest : public ::testing::Test {
 protected:
  // Declared in build order: the host opens the adapter once its bus is set up.
  Bench bench{{false, false}};
  Adapter* adapter = &bench.AddAdapter("CAN USB Adapter", "SIM1");
  // The name has 25 characters, so it cannot fit into one frame of eight bytes.
  BasicDevice* basic = &adapter->Add<BasicDevice>(0x85, "A device with a long name");
  SensorDevice* sensor81 = &adapter->Add<SensorDevice>(0x81, "Sensor 81");
  BenchRegistration registration{bench};
  HostLink host;
};

TEST_F(DevicesTest, PresenceAndNameInFramesOfEightBytes) {
  host.ToDevice(0x85, {sensor::Ping});
  host.ToDevice(0x85, {sensor::GetNameLength});
  host.ToDevice(0x85, {sensor::GetName});
  const auto replies = host.Replies();
  // One presence answer, one length and four name frames of 8, 8, 8 and 1 bytes. The count is
  // asserted because the lines below index into the list.
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0], (CanReply{0x85, 0, {sensor::PresenceAnswer}}));
  EXPECT_EQ(replies[1], (CanReply{0x85, 0, {25, 0}}));
  std::string name;
  for (std::size_t i = 2; i < replies.size(); ++i) {
    EXPECT_LE(replies[i].payload.size(), 8u);
    name.append(replies[i].payload.begin(), replies[i].payload.end());
  }
  EXPECT_EQ(name, "A device with a long name");
}

TEST_F(DevicesTest, EveryReplyCaseCanBeSetUp) {
  // Only payload lengths are compared. An empty list means no frame came, while a list with a
  // single 0 means a frame without payload did.
  struct Case {
    const char* what;
    Reply reply;
    // Lets the late case look too early on purpose: at 20 ms its reply, due at 50 ms, is missing,
    // and it appears in the second look at 120 ms.
    Duration before;  // time advanced before the first look
    std::vector<std::size_t> lengthsBefore;
    std::vector<std::size_t> lengthsAfter;  // after another 100 ms
  };
  const Case cases[] = {
      {"silent", Reply::Silent(), 0ms, {}, {}},
      {"late", Reply::Of({4, 0}, 50ms), 20ms, {}, {2}},
      {"short", Reply::Of({4}), 0ms, {1}, {}},
      {"long", Reply::Of({4, 0, 9}), 0ms, {3}, {}},
      {"empty frame", Reply::Of({}), 0ms, {0}, {}},
      {"in two frames", Reply{{{4}, {0}}, {}, 0}, 0ms, {1, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the override of the previous case, so the cases need no cleanup between them.
    basic->Override(sensor::GetNameLength, c.reply);
    host.ToDevice(0x85, {sensor::GetNameLength});
    bench.AdvanceBy(c.before);
    std::vector<std::size_t> lengths;
    for (const auto& r : host.Replies()) lengths.push_back(r.payload.size());
    EXPECT_EQ(lengths, c.lengthsBefore);
    // The second look catches replies that come late or twice, and it empties the queue for the
    // next case.
    bench.AdvanceBy(100ms);
    lengths.clear();
    for (const auto& r : host.Replies()) lengths.push_back(r.payload.size());
    EXPECT_EQ(lengths, c.lengthsAfter);
  }
  // Without the override the device's own answer is back, in one frame.
  basic->ClearOverride(sensor::GetNameLength);
  host.ToDevice(0x85, {sensor::GetNameLength});
  EXPECT_EQ(host.Replies().size(), 1u);
}

TEST_F(DevicesTest, SubAddressAndUnaskedStream) {
  // The last member of the reply is the sub-address, which arrives as the reply's sub field.
  basic->Override(sensor::Ping, Reply{{{sensor::PresenceAnswer}}, {}, 3});
  host.ToDevice(0x85, {sensor::Ping});
  EXPECT_EQ(host.Replies(), (std::vector<CanReply>{{0x85, 3, {sensor::PresenceAnswer}}}));

  basic->StreamUnasked({1, 2, 3, 4, 5, 6}, 10ms);
  // The first frame is sent one period after the start, so 55 ms hold the frames at 10, 20, 30, 40
  // and 50 ms.
  bench.AdvanceBy(55ms);
  const auto replies = host.Replies();
  EXPECT_EQ(replies.size(), 5u);
  for (const auto& r : replies) EXPECT_EQ(r, (CanReply{0x85, 0, {1, 2, 3, 4, 5, 6}}));
  basic->StopStreaming();
  bench.AdvanceBy(50ms);
  EXPECT_EQ(host.Queued(), 0u);
}

TEST_F(DevicesTest, SettingsBlockFollowsTheCommands) {
  host.ToDevice(0x81, {sensor::GetSettingsSize});
  EXPECT_EQ(host.Replies(), (std::vector<CanReply>{{0x81, 0, {13, 0}}}));

  // The values differ from one another, so two settings stored in each other's place would show in
  // the comparison.
  host.ToDevice(0x81, sensor::ParameterPayload(sensor::SetA, 1023));
  host.ToDevice(0x81, sensor::ParameterPayload(sensor::SetB, 0x0234));
  host.ToDevice(0x81, sensor::ParameterPayload(sensor::SetC, 0));
  host.ToDevice(0x81, sensor::BytePayload(sensor::SetPositive, 6));
  host.ToDevice(0x81, sensor::BytePayload(sensor::SetNegative, 5));
  host.ToDevice(0x81, sensor::BytePayload(sensor::SetDelay, 8));
  host.ToDevice(0x81, sensor::DataSendPositionPayload(70000));
  host.ToDevice(0x81, sensor::AdcReadPositionPayload(300));
  host.ToDevice(0x81, {sensor::GetSettings});
  // The block has 13 bytes and so spans more than one frame; it has to be joined before it can be
  // decoded.
  Bytes block;
  for (const auto& r : host.Replies()) block.insert(block.end(), r.payload.begin(), r.payload.end());
  const auto s = sensor::DecodeSettings(block);
  ASSERT_TRUE(s.has_value());
  // The block keeps only the low part of the two positions: 70000 is 0x11170 and reads back as
  // 0x1170, 300 is 0x12C and reads back as 0x2C. The negative value, 5, stands before the positive
  // one, 6.
  EXPECT_EQ(*s, (sensor::DeviceSettings{1023, 0x0234, 0, 0x2C, 0, 0x1170, 5, 6, 8}));
  EXPECT_EQ(sensor81->Settings(), *s);

  host.ToDevice(0x81, Command(sensor::SetDefault));
  EXPECT_EQ(sensor81->Settings(), SensorDevice::kDefaults);
}

TEST_F(DevicesTest, RunAndTestModes) {
  host.ToDevice(0x81, Command(sensor::TxRun));
  host.ToDevice(0x81, Command(sensor::TestRun));
  EXPECT_TRUE(sensor81->Transmitting());
  EXPECT_TRUE(sensor81->TestMode());
  // Samples are sent on timer ticks, so the run command alone brings none. A count of 99 gives 128
  // * 100 / 16 MHz = 0.8 ms per tick.
  host.Send({kCmdSyncTimer, 5, 99, 0, {}});
  bench.AdvanceBy(2ms);  // 2.5 ticks at 1250 per second
  auto replies = host.Replies();
  // Only whole ticks count, so 2.5 ticks give two samples.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(sensor::DecodeSample(replies[1].payload.data()), (sensor::SensorSample{1, 2, 3}));
  host.ToDevice(0x81, Command(sensor::TestStop));
  host.ToDevice(0x81, Command(sensor::TxStop));
  // The timer is still running and ticks 12 times in this span, so the silence comes from the stop
  // command.
  bench.AdvanceBy(10ms);
  EXPECT_TRUE(host.Replies().empty());
  host.ToDevice(0x81, Command(sensor::TxRun));
  // A reset has to end transmission without a stop command.
  host.ToDevice(0x81, Command(sensor::SetReset));
  EXPECT_FALSE(sensor81->Transmitting());
}

TEST_F(DevicesTest, DeviceAtAnotherBitRateIsDeaf) {
  // The rate goes low byte first: 0xE8, 0x03 is 0x03E8 = 1000.
  host.ToDevice(0x81, {sensor::SetBusBitRate, 0xE8, 0x03});  // this one to 1000 kbit/s
  host.Send({0x06, 0, 0, 0, {}});                           // adapter at 500
  host.ToDevice(0x81, {sensor::Ping});
  host.ToDevice(0x85, {sensor::Ping});
  EXPECT_EQ(host.Replies(), (std::vector<CanReply>{{0x85, 0, {sensor::PresenceAnswer}}}));
  // The one frame received is the bit rate command itself, which arrived while both sides still
  // used the same rate.
  EXPECT_EQ(sensor81->Received().size(), 1u) << "the ping never reached it";
}

// The parameter pairs a timer period count with the samples per second it should give.
class SampleRateTest : public DevicesTest, public ::testing::WithParamInterface<std::pair<int, double>> {};

TEST_P(SampleRateTest, OneSamplePerTickOfTheSyncTimer) {
  const auto [periodCount, rate] = GetParam();
  host.ToDevice(0x81, Command(sensor::TxRun));
  host.Send({kCmdSyncTimer, 5, static_cast<std::uint8_t>(periodCount), 0, {}});
  bench.AdvanceBy(1s);
  const auto replies = host.Replies();
  // One percent leaves room for a tick at the edge of the second and for rates that are not whole
  // numbers, such as 488.28.
  EXPECT_NEAR(static_cast<double>(replies.size()), rate, rate * 0.01);
  // Seconds per tick: a count of 49 gives 128 * 50 / 16e6 = 0.4 ms, or 2500 per second, and 255
  // gives 2.048 ms.
  const double period = 128.0 * (periodCount + 1) / 16e6;
  for (std::size_t n = 0; n < replies.size(); ++n) {
    ASSERT_EQ(replies[n].id, 0x81);
    ASSERT_EQ(replies[n].payload.size(), 6u);
    // Reply n must be the sample of tick n, so one lost or doubled sample would shift the rest and
    // fail here.
    ASSERT_EQ(sensor::DecodeSample(replies[n].payload.data()), sensor81->Expected(n, period)) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(PeriodCounts, SampleRateTest,
                         ::testing::Values(std::pair{49, 2500.0}, std::pair{99, 1250.0}, std::pair{255, 488.28}));

TEST(SignalTest, DefaultSignalsStayInRangeAndVary) {
  // Expected values need no bench or adapter, only the device itself.
  const SensorDevice s(0x81, "s");
  const double period = 1.0 / 2500;
  std::uint16_t lo = 65535, hi = 0;
  // 2500 samples at 2500 per second cover one second of signal.
  for (std::uint64_t n = 0; n < 2500; ++n) {
    const auto v = s.Expected(n, period);
    lo = std::min(lo, v.value1);
    hi = std::max(hi, v.value1);
  }
  // 32768 +- (20000 + 200 noise)
  EXPECT_GE(lo, 32768 - 20200);
  EXPECT_LE(hi, 32768 + 20200);
  // The widest possible span is 40400, so this rules out a flat signal or one that covers only
  // part of its range.
  EXPECT_GT(hi - lo, 39000);
}

TEST(ScenarioTest, DefaultBenchHasAnAdapterNamedForTheLibrary) {
  auto bench = MakeScenario("default", {false, false}, {});
  ASSERT_TRUE(bench);
  // An unknown name yields no bench here; there is no fallback to the default one.
  EXPECT_FALSE(MakeScenario("nonsense", {false, false}, {}));
  std::vector<ftdi::AttachedDevice> devices;
  ASSERT_EQ(bench->Enumerate(&devices), ftdi::kOk);
  ASSERT_EQ(devices.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(devices[0].description.rfind("CAN", 0), 0u);
  BenchRegistration registration(*bench);
  HostLink host;
  std::vector<std::uint8_t> found;
  // Replies are read after each request, so an answer can be assigned to the ID just asked.
  for (int id = 0x80; id <= 0x89; ++id) {
    host.ToDevice(static_cast<std::uint8_t>(id), {sensor::GetNameLength});
    if (!host.Replies().empty()) found.push_back(static_cast<std::uint8_t>(id));
  }
  EXPECT_EQ(found, (std::vector<std::uint8_t>{0x81, 0x82, 0x84, 0x87}));
}

// Several adapters and a device of the same driver that is not one, listed in
// the order the driver reports them; each adapter has a bus of its own.
TEST(ScenarioTest, SeveralBenchListsTwoAdaptersAroundAConverter) {
  auto bench = MakeScenario("several", {false, false}, {});
  ASSERT_TRUE(bench);
  std::vector<ftdi::AttachedDevice> devices;
  ASSERT_EQ(bench->Enumerate(&devices), ftdi::kOk);
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& d : devices) listed.emplace_back(d.description, d.serial);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {kDefaultAdapterDescription, kDefaultAdapterSerial},
                        {kSerialConverterDescription, kSerialConverterSerial},
                        {kSecondAdapterDescription, kSecondAdapterSerial}}));
  BenchRegistration registration(*bench);
  // The index counts all listed devices, including the converter at 1, so the second adapter is at
  // 2.
  HostLink second(2);
  second.ToDevice(0x83, {sensor::GetNameLength});
  EXPECT_FALSE(second.Replies().empty());
  // 0x81 must stay silent here, or the two adapters would be sharing a bus.
  second.ToDevice(0x81, {sensor::GetNameLength});
  EXPECT_TRUE(second.Replies().empty());
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// The clock thread, the paced line and a reading host thread together.
TEST(RealTimeBenchTest, StreamArrivesInOrderWhileTheHostReads) {
  Bench bench;  // real time, paced
  Adapter& adapter = bench.AddAdapter("CAN USB Adapter", "SIM1");
  SensorDevice& s = adapter.Add<SensorDevice>(0x81, "Sensor 81");
  BenchRegistration registration(bench);
  testing::HostLink host;
  // The event resets itself when a wait succeeds and starts unsignalled.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Set before the stream starts, so the first bytes already signal the event.
  ASSERT_EQ(ftdi::SetEventNotification(host.handle(), ftdi::kEventRxChar, event), ftdi::kOk);
  host.ToDevice(0x81, {sensor::TxRun, 0, 0, 4});
  host.Send({kCmdSyncTimer, 5, 49, 0, {}});
  Bytes stream;
  // A sample frame takes 14 bytes: seven of header, six of payload and one check byte. The loop
  // therefore collects at least 100 frames' worth.
  while (stream.size() < 100 * 14) {
    // The timeout turns a stalled stream into a failure instead of a test that hangs.
    ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
    // Takes all that is queued, since one signal can stand for several arrivals. A read may end
    // inside a frame, so decoding waits until the loop is done.
    const Bytes got = host.ReadAll();
    stream.insert(stream.end(), got.begin(), got.end());
  }
  host.Send({kCmdSyncTimer, 0, 0, 0, {}});
  const auto frames = testing::HostLink::Decode(stream);
  ASSERT_GE(frames.size(), 100u);
  // The samples are compared from number 0, which also shows that none was lost before the first
  // read.
  for (std::size_t n = 0; n < frames.size(); ++n) {
    ASSERT_EQ(sensor::DecodeSample(frames[n].payload.data()), s.Expected(n, 1.0 / 2500)) << n;
  }
  CloseHandle(event);
}

}  // namespace
}  // namespace sim
