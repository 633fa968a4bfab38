/*
 * Tests the simulated bench through the driver calls a host would make, from listing and opening
 * to reads, events and purges. The fixture builds two adapters with one device on the first and
 * registers the bench, and a HostLink then plays the host. Paced tests move time by hand with
 * AdvanceBy and check when bytes arrive. The last test runs in real time and measures how long a
 * host call is held up by a busy clock.
 */
#include "sim/bench.h"

#include "host_link.h"
#include "sensor/bus_protocol.h"
#include "sim/devices.h"
#include "win/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace sim {
namespace {

using testing::CanReply;
using testing::HostLink;
using namespace std::chrono_literals;

class BenchTest : public ::testing::Test {
 protected:
  explicit BenchTest(BenchOptions options = {false, false}) : bench(options) {
    adapter = &bench.AddAdapter("CAN USB Adapter", "SIM1");
    other = &bench.AddAdapter("CAN second", "SIM2");
    device = &adapter->Add<BasicDevice>(0x81, "Sensor");
  }
  Bench bench;
  Adapter* adapter;
  Adapter* other;
  BasicDevice* device;
  // Declared after bench, from which it is built, and so destroyed before it.
  BenchRegistration registration{bench};
};

TEST_F(BenchTest, ListsAttachedAdaptersAndFollowsPlugging) {
  std::vector<std::pair<std::string, bool>> changes;
  ftdi::SetDeviceChangeListener([&](const ftdi::AttachedDevice& d, bool arrived) {
    changes.emplace_back(d.serial, arrived);
  });
  DWORD count = 0;
  ASSERT_EQ(ftdi::CreateDeviceInfoList(&count), ftdi::kOk);
  EXPECT_EQ(count, 2u);
  adapter->Detach();
  ASSERT_EQ(ftdi::CreateDeviceInfoList(&count), ftdi::kOk);
  ASSERT_EQ(count, 1u);
  ftdi::DeviceInfo info[1];
  ASSERT_EQ(ftdi::GetDeviceInfoList(info, &count), ftdi::kOk);
  EXPECT_STREQ(info[0].description, "CAN second");
  adapter->Attach();
  ASSERT_EQ(ftdi::CreateDeviceInfoList(&count), ftdi::kOk);
  EXPECT_EQ(count, 2u);
  // The listener refers to the local changes, so it has to go before the test returns.
  ftdi::SetDeviceChangeListener(nullptr);
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, bool>>{{"SIM1", false}, {"SIM1", true}}));
}

TEST_F(BenchTest, OperationsFailOnDemand) {
  // Holds for one call: the second listing succeeds without a reset.
  bench.FailEnumeration(ftdi::kIoError);
  DWORD count = 0;
  EXPECT_EQ(ftdi::CreateDeviceInfoList(&count), ftdi::kIoError);
  EXPECT_EQ(ftdi::CreateDeviceInfoList(&count), ftdi::kOk);

  adapter->FailNext(Op::Reset, ftdi::kIoError);
  // Unlike FailNext this lasts until kOk is set for the same operation, hence two failing calls
  // before it is lifted.
  adapter->FailAlways(Op::SetBitMode, 4);
  HostLink host;
  EXPECT_EQ(ftdi::ResetDevice(host.handle()), ftdi::kIoError);
  EXPECT_EQ(ftdi::ResetDevice(host.handle()), ftdi::kOk);
  EXPECT_EQ(ftdi::SetBitMode(host.handle(), 0, 0), 4u);
  EXPECT_EQ(ftdi::SetBitMode(host.handle(), 0, 0), 4u);
  adapter->FailAlways(Op::SetBitMode, ftdi::kOk);
  EXPECT_EQ(ftdi::SetBitMode(host.handle(), 0, 0), ftdi::kOk);

  adapter->FailNext(Op::Close, ftdi::kIoError);
  EXPECT_EQ(ftdi::Close(host.handle()), ftdi::kIoError);
  // Purge serves as a probe here: it can succeed only if the failed Close left the handle usable.
  EXPECT_EQ(ftdi::Purge(host.handle(), 3), ftdi::kOk) << "still open after a failed close";
}

TEST_F(BenchTest, RecordsTheLineSettingsAndAllowsOneHost) {
  HostLink host;
  ASSERT_EQ(ftdi::SetLatencyTimer(host.handle(), 2), ftdi::kOk);
  ASSERT_EQ(ftdi::SetUSBParameters(host.handle(), 8, 8), ftdi::kOk);
  ASSERT_EQ(ftdi::SetChars(host.handle(), 0, 0, 0, 0), ftdi::kOk);
  const LineState line = adapter->line();
  EXPECT_TRUE(line.open);
  // The test sets no baud rate itself; this one is in place once HostLink has opened the adapter.
  EXPECT_EQ(line.baud, 921600u);
  EXPECT_EQ(line.latencyMs, 2);
  EXPECT_EQ(line.inTransfer, 8u);
  EXPECT_EQ(line.outTransfer, 8u);
  ftdi::DeviceHandle second = 0;
  // Index 0 is the adapter the first host still holds, so a second open is refused.
  EXPECT_EQ(ftdi::Open(0, &second), ftdi::kDeviceNotOpened);
}

TEST_F(BenchTest, FirmwareCarriesCanFramesBothWays) {
  HostLink host;
  host.ToDevice(0x81, {sensor::Ping});
  host.ToDevice(0x90, {sensor::Ping});  // nobody there
  EXPECT_EQ(device->Received(), (std::vector<Bytes>{{sensor::Ping}}));
  EXPECT_EQ(host.Replies(), (std::vector<CanReply>{{0x81, 0, {sensor::PresenceAnswer}}}));

  Bytes bad = EncodeHostFrame({kCmdTransmitCanFrame, 0x81, 0, 1, {sensor::Ping}});
  // Byte 6 is the header check and the last byte the data sum, so the two frames fail at different
  // stages of the parser. Each adds one to the bad count and neither reaches the device.
  bad[6] ^= 0xFF;
  host.SendRaw(bad);
  bad = EncodeHostFrame({kCmdTransmitCanFrame, 0x81, 0, 1, {sensor::Ping}});
  bad.back() ^= 0x01;
  host.SendRaw(bad);
  EXPECT_EQ(host.Queued(), 0u);
  EXPECT_EQ(adapter->badHostFrames(), 2u);
  EXPECT_EQ(device->Received().size(), 1u);
}

TEST_F(BenchTest, AdapterRateAndSyncTimerCommands) {
  HostLink host;
  // Moves only the adapter to 1000 kbit/s. The device stays at 500, and from then on neither hears
  // the other.
  host.Send({0x07, 0, 0, 0, {}});
  EXPECT_EQ(adapter->bitRate(), 1000);
  host.ToDevice(0x81, {sensor::Ping});
  EXPECT_TRUE(host.Replies().empty()) << "device at 500 kbit/s, adapter at 1000";
  host.ToDevice(sensor::BroadcastId, {sensor::SetBusBitRate, 0xE8, 0x03});
  EXPECT_TRUE(device->Received().empty()) << "the broadcast itself was not heard either";
  // Back at the device's rate, the broadcast gets through and moves the device to 1000. The
  // adapter then has to follow before a ping is answered.
  host.Send({0x06, 0, 0, 0, {}});
  host.ToDevice(sensor::BroadcastId, {sensor::SetBusBitRate, 0xE8, 0x03});
  EXPECT_EQ(device->BitRate(), 1000);
  host.Send({0x07, 0, 0, 0, {}});
  host.ToDevice(0x81, {sensor::Ping});
  EXPECT_EQ(host.Replies().size(), 1u);

  host.Send({kCmdSyncTimer, 5, 124, 0, {}});
  // The count of 124 stands for 125 steps, so the rate is 16,000,000 / (128 * 125) = 1000 per
  // second. A first parameter of 0 stops the timer.
  EXPECT_DOUBLE_EQ(adapter->syncRate(), 16e6 / (128 * 125));
  host.Send({kCmdSyncTimer, 0, 124, 0, {}});
  EXPECT_EQ(adapter->syncRate(), 0.0);
}

TEST_F(BenchTest, NothingReachesTheFirmwareAtAnotherLineRate) {
  HostLink host;
  ASSERT_EQ(ftdi::SetBaudRate(host.handle(), 115200), ftdi::kOk);
  host.ToDevice(0x81, {sensor::Ping});
  EXPECT_TRUE(device->Received().empty());
  EXPECT_EQ(host.Queued(), 0u);
}

TEST_F(BenchTest, GarbageLostRepliesAndPurge) {
  HostLink host;
  // The garbage contains 0x0F 0xAA, the start of a real adapter frame, so the test compares raw
  // bytes instead of decoding them.
  adapter->InjectGarbage({0x0F, 0x0F, 0xAA, 0x33});
  host.ToDevice(0x81, {sensor::Ping});
  const Bytes stream = host.ReadAll();
  ASSERT_EQ(stream.size(), 4u + 9u);  // garbage, then 7 header bytes, 1 payload, 1 check
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0x0F, 0x0F, 0xAA, 0x33}));

  // One frame from 0x81 is lost: the first ping stays unanswered and the second brings the usual 9
  // bytes.
  adapter->LoseFrames(1, 0x81);
  host.ToDevice(0x81, {sensor::Ping});
  EXPECT_EQ(host.Queued(), 0u);
  host.ToDevice(0x81, {sensor::Ping});
  EXPECT_EQ(host.Queued(), 9u);
  ASSERT_EQ(ftdi::Purge(host.handle(), ftdi::kPurgeRx), ftdi::kOk);
  EXPECT_EQ(host.Queued(), 0u);
}

TEST_F(BenchTest, ReadWaitsForBytesAndTheEventSignalsArrival) {
  HostLink host;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(ftdi::SetEventNotification(host.handle(), ftdi::kEventRxChar, event), ftdi::kOk);
  // The delay lets Read begin on an empty queue, so that it really has to wait.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    host.ToDevice(0x81, {sensor::GetNameLength});
    host.ToDevice(0x81, {sensor::GetName});
  });
  // Room for exactly two replies: 7 header bytes, 2 of payload and 1 check make 10, and 6 name
  // bytes make 14. The single Read must gather both.
  Bytes buf(10 + 14);
  DWORD got = 0;
  ASSERT_EQ(ftdi::Read(host.handle(), buf.data(), static_cast<DWORD>(buf.size()), &got), ftdi::kOk);
  late.join();
  EXPECT_EQ(got, buf.size());
  EXPECT_EQ(HostLink::Decode(buf), (std::vector<CanReply>{{0x81, 0, {6, 0}}, {0x81, 0, {'S', 'e', 'n', 's', 'o', 'r'}}}));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);  // the device still holds it: arrivals stay harmless
  host.ToDevice(0x81, {sensor::Ping});
  EXPECT_EQ(host.Queued(), 9u);
}

TEST_F(BenchTest, UnplugFailsTheOpenDeviceAndWakesItsRead) {
  HostLink host;
  std::thread reader([&] {
    Bytes buf(4);
    DWORD got = 0;
    EXPECT_EQ(ftdi::Read(host.handle(), buf.data(), 4, &got), ftdi::kIoError);
  });
  // Gives the reader time to block in Read, so that Detach has a waiting call to wake.
  std::this_thread::sleep_for(20ms);
  adapter->Detach();
  reader.join();
  DWORD n = 0;
  EXPECT_EQ(ftdi::GetQueueStatus(host.handle(), &n), ftdi::kIoError);
  adapter->Attach();
  EXPECT_EQ(ftdi::GetQueueStatus(host.handle(), &n), ftdi::kIoError) << "the old handle stays dead";
  DWORD count = 0;
  ASSERT_EQ(ftdi::CreateDeviceInfoList(&count), ftdi::kOk);
  HostLink again;
  again.ToDevice(0x81, {sensor::Ping});
  EXPECT_EQ(again.Replies().size(), 1u);
}

class PacedBenchTest : public BenchTest {
 protected:
  PacedBenchTest() : BenchTest({false, true}) {}
};

TEST_F(PacedBenchTest, BytesArriveAtTheLinkRate) {
  HostLink host;
  host.ToDevice(0x81, {sensor::GetName});  // 6 name bytes: a 14-byte frame
  host.ToDevice(0x81, {sensor::Ping});     // 9 bytes behind it
  // A byte takes ten bit times on the line, about 10.85 us at 921600 baud.
  const double byteTime = 10.0 / 921600.0;
  // Half a byte short of the 14-byte frame nothing is readable yet, as a frame shows up whole. At
  // 14.5 byte times the first frame is there, and at 23.5 the 9 bytes behind it are too.
  bench.AdvanceBy(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(13.5 * byteTime)));
  EXPECT_EQ(host.Queued(), 0u);
  bench.AdvanceBy(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 * byteTime)));
  EXPECT_EQ(host.Queued(), 14u);
  bench.AdvanceBy(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(9.0 * byteTime)));
  EXPECT_EQ(host.Queued(), 23u);
}

// A device that sends an 8-byte frame (16 bytes on the line) every 50 us:
// more than the line carries. For one second the host reads what arrives.
TEST_F(PacedBenchTest, ABusFasterThanTheLineLosesFramesInsteadOfQueueingThem) {
  HostLink host;
  // 16 bytes every 50 us are 320,000 bytes a second, while 921600 baud at ten bits a byte carries
  // 92,160.
  device->StreamUnasked({1, 2, 3, 4, 5, 6, 7, 8}, 50us);
  Bytes stream;
  for (int i = 0; i < 100; ++i) {
    bench.AdvanceBy(10ms);
    const Bytes got = host.ReadAll();
    stream.insert(stream.end(), got.begin(), got.end());
  }
  device->StopStreaming();
  const double lineBytes = Bench::kLineBytesPerSecond * 1.0;
  // The tolerance is one frame of 16 bytes, as the second may end in the middle of one.
  EXPECT_NEAR(static_cast<double>(stream.size()), lineBytes, 16.0) << "the line runs full";
  const auto frames = HostLink::Decode(stream);
  // Holds only if the stream splits into frames with no byte left over, so a frame cut short would
  // show.
  EXPECT_EQ(frames.size() * 16, stream.size()) << "only whole frames are lost";
  for (const CanReply& f : frames) ASSERT_EQ(f, (CanReply{0x81, 0, {1, 2, 3, 4, 5, 6, 7, 8}}));
  // What is left is the firmware's buffer, on the line within its own time.
  const auto drain = std::chrono::duration<double>(Bench::kLineBacklog / Bench::kLineBytesPerSecond);
  bench.AdvanceBy(std::chrono::duration_cast<Duration>(drain) + 1ms);
  EXPECT_LE(host.ReadAll().size(), Bench::kLineBacklog);
  // The stream has stopped and the buffer has had time to drain, so anything that arrives now was
  // queued beyond it.
  bench.AdvanceBy(1s);
  EXPECT_EQ(host.Queued(), 0u) << "frames queued beyond the buffer";
}

// The firmware's buffer goes with a new power-up or a new open: a full one
// does not hold up the first answer after them.
TEST_F(PacedBenchTest, AFullBacklogEndsWithThePowerOrTheOpen) {
  const struct {
    const char* what;
    std::function<void(std::optional<HostLink>&)> restart;
  } cases[] = {
      {"replugged", [&](std::optional<HostLink>& host) {
         adapter->Detach();
         adapter->Attach();
         // The old handle stays dead after a replug, so the host is closed and opened anew once
         // the list has been renewed.
         host.reset();
         DWORD count = 0;
         ASSERT_EQ(ftdi::CreateDeviceInfoList(&count), ftdi::kOk);
         host.emplace();
       }},
      {"reopened", [&](std::optional<HostLink>& host) {
         host.reset();
         host.emplace();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<HostLink> host;
    host.emplace();
    device->StreamUnasked({1, 2, 3, 4, 5, 6, 7, 8}, 50us);
    // In 10 ms the device offers about 200 frames or 3200 bytes, of which the line carries some
    // 920. The rest is what must not delay the next answer.
    bench.AdvanceBy(10ms);
    device->StopStreaming();
    c.restart(host);
    host->ToDevice(0x81, {sensor::Ping});  // a 9-byte answer
    // Half a byte more than the 9-byte answer needs on an idle line. Any backlog still being sent
    // would make it late or put other frames before it.
    bench.AdvanceBy(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(9.5 * 10.0 / 921600.0)));
    EXPECT_EQ(host->Replies(), (std::vector<CanReply>{{0x81, 0, {sensor::PresenceAnswer}}}));
  }
}

TEST_F(PacedBenchTest, PurgeDropsBytesStillOnTheLine) {
  HostLink host;
  host.ToDevice(0x81, {sensor::Ping});
  ASSERT_EQ(ftdi::Purge(host.handle(), ftdi::kPurgeRx), ftdi::kOk);
  // Far longer than the 98 us the answer needs, so it would have arrived had the purge missed it.
  bench.AdvanceBy(1ms);
  EXPECT_EQ(host.Queued(), 0u);
}

// A driver event set while the bench is still locked would make the woken
// reader block on the bench at once. The hook checks from another thread that
// the bench can be locked.
struct LockProbe {
  static inline Adapter* adapter = nullptr;
  static inline int signals = 0;
  static inline int whileLocked = 0;
  static inline std::vector<std::thread> probes;

  // Stands in for SetEvent. The probe calls attached() from another thread; if the signalling
  // thread held the bench's lock, the probe could not finish and would be counted after 2 s.
  static BOOL Hook(HANDLE event) {
    ++signals;
    std::packaged_task<bool()> task([] { return adapter->attached(); });
    std::future<bool> free = task.get_future();
    // The thread is kept for Join instead of being joined here: with the bench locked, a join
    // inside the hook would wait forever.
    probes.emplace_back(std::move(task));
    if (free.wait_for(2s) != std::future_status::ready) ++whileLocked;
    // The real event is still set, as the test waits on it afterwards.
    return ::SetEvent(event);
  }
  static void Join() {
    for (auto& t : probes) t.join();
    probes.clear();
  }
};

TEST(BenchLockTest, DriverEventIsSetWithTheBenchUnlocked) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "at once");
    Bench bench({false, paced}, {&LockProbe::Hook, nullptr});
    LockProbe::adapter = &bench.AddAdapter("CAN USB Adapter", "SIM1");
    LockProbe::adapter->Add<BasicDevice>(0x81, "Sensor");
    // The counters are static and would otherwise carry over from the unpaced round into the paced
    // one.
    LockProbe::signals = LockProbe::whileLocked = 0;
    BenchRegistration registration(bench);
    {
      HostLink host;
      HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      ASSERT_EQ(ftdi::SetEventNotification(host.handle(), ftdi::kEventRxChar, event), ftdi::kOk);
      host.ToDevice(0x81, {sensor::Ping});         // the answer, from the host's write
      LockProbe::adapter->InjectGarbage({1, 2, 3});  // bytes put on the line by a test
      bench.AdvanceBy(10ms);                         // paced: both arrive as time moves
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
      // 9 bytes of ping answer plus 3 of garbage.
      EXPECT_EQ(host.Queued(), 12u);
      CloseHandle(event);
    }
    // Has to run before the bench goes at the end of the round, since the probes use its adapter.
    LockProbe::Join();
    EXPECT_EQ(LockProbe::signals, 2);
    EXPECT_EQ(LockProbe::whileLocked, 0);
  }
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Every event of this device costs the clock thread `cost` and brings the next
// one due at once, so a real-time bench's clock stays behind until `events`
// have run.
class BusyDevice : public BusDevice {
 public:
  BusyDevice(std::uint8_t id, Duration cost, long events) : BusDevice(id), cost_(cost), events_(events) {}
  void OnFrame(const Bytes&) override {}
  // Takes the lock to schedule the first event; the later ones are scheduled from within the
  // callback.
  void Start() {
    auto lock = Lock();
    Next();
  }
  std::atomic<long> ran{0};

 private:
  void Next() {
    After(1us, [this] {
      // Spins instead of sleeping, so that the cost is really spent on the clock thread. At 20 us
      // an event with the next due after 1 us, the clock falls further and further behind.
      for (const auto end = Clock::now() + cost_; Clock::now() < end;) {
      }
      // Stops after exactly events_ runs, so the clock can catch up in the end.
      if (++ran < events_) Next();
    });
  }
  const Duration cost_;
  const long events_;
};

// The driver's calls do not wait for the devices: a call waits for at most the
// slice the clock thread is running and the next, however far behind it is.
TEST(RealTimeBenchTest, AHostCallWaitsForNoMoreThanTwoSlicesOfABusyClock) {
  Bench bench;  // real time
  Adapter& adapter = bench.AddAdapter("CAN USB Adapter", "SIM1");
  constexpr long kEvents = 100'000;  // 2 s of the clock thread's time
  BusyDevice& busy = adapter.Add<BusyDevice>(0x90, 20us, kEvents);
  BenchRegistration registration(bench);
  HostLink host;
  busy.Start();
  // Behind from here on: every event brings the next one due.
  for (int i = 0; i < 10'000 && busy.ran < 4 * Bench::kClockSlice; ++i) std::this_thread::sleep_for(1ms);
  // The wait above gives up after 10,000 rounds of at least 1 ms, so this tells a clock that never
  // got going from a slow host call.
  ASSERT_GE(busy.ran, 4 * Bench::kClockSlice);
  std::vector<long> waited;  // the device's events that ran during each call
  for (int i = 0; i < 31; ++i) {
    std::this_thread::sleep_for(1ms);  // the host's own work: the clock runs on
    // The wait is measured in events that ran meanwhile, not in time, which makes it comparable
    // with kClockSlice and less dependent on the machine's speed.
    const long before = busy.ran;
    host.Queued();
    waited.push_back(busy.ran - before);
  }
  // Once the events run out, calls no longer have to wait and the low counts would prove nothing.
  ASSERT_LT(busy.ran, kEvents) << "the clock caught up before the calls ended";
  std::sort(waited.begin(), waited.end());
  // Of 31 sorted values this is the one at index 15, so a few calls delayed by the system's
  // scheduler do not fail the test.
  EXPECT_LE(waited[waited.size() / 2], 2 * Bench::kClockSlice) << "median; longest " << waited.back();
}

}  // namespace
}  // namespace sim
