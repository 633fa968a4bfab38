// The transmit and receive threads against the simulated bench, and against
// a recording driver backend where the size of each write matters.
#include "bench_fixture.h"
#include "channels.h"
#include "rx_buffer_usb.h"
#include "usb_protocol.h"

#include "mfc/sync.h"
#include "win/sync.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

using velkon_test::Eventually;

using velkon_test::Bytes;

class LinkThreadsTest : public velkon_test::BenchTest {
 protected:
  void Inject(std::uint8_t id, std::uint8_t sub, const Bytes& payload) {
    adapter.InjectGarbage(sim::EncodeAdapterFrame(id, sub, payload));
  }
  std::int32_t Queued(std::int32_t id) {
    std::uint8_t none[1];
    return CAN_ReadData(handle, id, none, 0);
  }
};

TEST_F(LinkThreadsTest, FramesReachChannelsByKeyAcrossSeveralReads) {
  Open();
  CEvent e81(FALSE, FALSE), e82(FALSE, FALSE);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &e81, 0x81), 1);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &e82, 0x82), 1);
  // 100 frames of 14 bytes: well over 256 bytes waiting at once.
  Bytes burst;
  for (int i = 0; i < 100; ++i) {
    const Bytes f = sim::EncodeAdapterFrame(0x81, 0, {static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  const Bytes sub = sim::EncodeAdapterFrame(0x81, 2, {0xEE});  // key 0x40A: no channel
  burst.insert(burst.end(), sub.begin(), sub.end());
  const Bytes other = sim::EncodeAdapterFrame(0x82, 0, {0x42});
  burst.insert(burst.end(), other.begin(), other.end());
  adapter.InjectGarbage(burst);
  ASSERT_TRUE(Eventually([&] { return Queued(0x82) == 1; }));
  ASSERT_EQ(Queued(0x81), 600);
  EXPECT_EQ(WaitForSingleObject(e81.m_hObject, 0), WAIT_OBJECT_0);
  Bytes all(600);
  std::uint8_t* p = all.data();
  for (int i = 0; i < 100; ++i, p += 6) CAN_ReadData(handle, 0x81, p, 6);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i) * 6], i);
  EXPECT_EQ(Queued(0x81), 0);
}

TEST_F(LinkThreadsTest, FrameWithoutAnyChannelPurgesTheDriver) {
  Open();
  const DWORD before = adapter.line().purges;
  Inject(0x81, 0, {1, 2, 3});
  ASSERT_TRUE(Eventually([&] { return adapter.line().purges > before; }));
  // With a channel open, frames for other IDs are dropped without a purge.
  CEvent e(FALSE, FALSE);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &e, 0x82), 1);
  const DWORD withChannel = adapter.line().purges;
  Inject(0x81, 0, {1});
  Inject(0x82, 0, {2});
  ASSERT_TRUE(Eventually([&] { return Queued(0x82) == 1; }));
  EXPECT_EQ(adapter.line().purges, withChannel);
}

TEST_F(LinkThreadsTest, ChannelWithoutEventIsReportedAfterDispatch) {
  Open();
  ASSERT_EQ(CAN_RxChannelOpen(handle, nullptr, 0x81), 1);
  Inject(0x81, 0, {1, 2});
  Inject(0x81, 0, {3});
  ASSERT_TRUE(Eventually([&] { return MessageBoxRecorder().Count() == 2; }));
  for (const auto& box : velkon_test::RecordedBoxes()) {
    EXPECT_EQ(box, velkon_test::ErrorBox("Error, Event for Rx buffer not set!"));
  }
  // Reception goes on and the payloads stayed queued.
  EXPECT_EQ(Queued(0x81), 3);
}

TEST_F(LinkThreadsTest, RemovedAdapterDropsQueuedFramesButSignalsSent) {
  Open();
  handle->link.removedFlag = 1;
  const std::size_t before = adapter.hostFrames().size();
  ResetEvent(handle->link.txQueue.sentEvent);
  EXPECT_EQ(CAN_SendCommand(handle, 0x81, 0xE8, 0, 0), 1);
  EXPECT_EQ(WaitForSingleObject(handle->link.txQueue.sentEvent, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(handle->link.txQueue.Pending(), 0);
  handle->link.removedFlag = 0;
  EXPECT_EQ(CAN_SendCommand(handle, 0x82, 0xE9, 0, 0), 1);
  ASSERT_TRUE(Eventually([&] { return adapter.hostFrames().size() == before + 1; }));
  EXPECT_EQ(adapter.hostFrames().back().param1, 0x82);
}

TEST_F(LinkThreadsTest, StopIsHarmlessWithoutThreadsAndWhenRepeated) {
  handle = new CCanHandle;
  handle->link.StopLinkThreads();
  handle->link.adapterName = velkon_test::kAdapterName;
  ASSERT_EQ(handle->link.OpenAdapter(), 1);
  handle->link.StopLinkThreads();
  handle->link.StopLinkThreads();
  EXPECT_EQ(handle->link.txThread, nullptr);
  EXPECT_EQ(handle->link.rxThread, nullptr);
  // A reopen starts a fresh pair.
  handle->link.CloseAdapter();
  ASSERT_EQ(handle->link.OpenAdapter(), 1);
  EXPECT_NE(handle->link.rxThread, nullptr);
}

// Channels come and go on a second thread while numbered frames stream in: the
// channel that stays open gets every frame exactly once and in order, and each
// short-lived channel gets an unbroken run of them.
TEST_F(LinkThreadsTest, ChannelsOpenAndCloseWhileFramesStream) {
  Open();
  CEvent steadyEvent(FALSE, FALSE);
  ASSERT_EQ(CAN_RxChannelOpen(handle, &steadyEvent, 0x81), 1);
  constexpr int kFrames = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> fedRuns{0};
  std::vector<std::vector<std::uint16_t>> runs;  // what each short-lived channel saw

  std::thread churn([&] {
    CEvent e(FALSE, FALSE);
    while (!done) {
      // A second channel on 0x81 (added and removed by its pointer, as a
      // request's is, since closing by ID would take the steady one) and one
      // on 0x83 through the exports.
      CRxBufferUSB* twin = nullptr;
      ASSERT_EQ(AddChannel(handle, &e, 0x81, -1, /*temporary=*/true, &twin), 1);
      ASSERT_EQ(CAN_RxChannelOpen(handle, &e, 0x83), 1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      std::vector<std::uint16_t> seen;
      {
        std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
        Bytes bytes(static_cast<std::size_t>(twin->Available()));
        twin->ChannelRead(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
          seen.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
        }
      }
      ASSERT_EQ(RemoveChannelObject(handle, twin), 1);
      ASSERT_EQ(CAN_RxChannelClose(handle, 0x83), 1);
      if (!seen.empty()) ++fedRuns;
      runs.push_back(std::move(seen));
    }
  });

  std::vector<std::uint16_t> steady;
  int sent = 0;
  // On a loaded machine the churn thread may not run while the first frames
  // stream, so streaming goes on (numbers stay below 65536) until one of its
  // channels has been fed.
  constexpr int kMaxFrames = 60000;
  while (sent < kFrames || (fedRuns == 0 && sent < kMaxFrames)) {
    Bytes burst;
    for (int i = 0; i < 50 && sent < kMaxFrames; ++i, ++sent) {
      const Bytes f = sim::EncodeAdapterFrame(
          0x81, 0, {static_cast<std::uint8_t>(sent), static_cast<std::uint8_t>(sent >> 8)});
      burst.insert(burst.end(), f.begin(), f.end());
    }
    adapter.InjectGarbage(burst);
    // Read as the host does, so the bench's buffer never overflows.
    ASSERT_TRUE(Eventually([&] {
      std::uint8_t two[2];
      while (Queued(0x81) >= 2) {
        CAN_ReadData(handle, 0x81, two, 2);
        steady.push_back(static_cast<std::uint16_t>(two[0] | two[1] << 8));
      }
      return static_cast<int>(steady.size()) == sent;
    }));
  }
  done = true;
  churn.join();

  ASSERT_EQ(steady.size(), static_cast<std::size_t>(sent));
  for (int i = 0; i < sent; ++i) ASSERT_EQ(steady[static_cast<std::size_t>(i)], i);
  int runsWithData = 0;
  for (const auto& run : runs) {
    runsWithData += !run.empty();
    for (std::size_t i = 1; i < run.size(); ++i) ASSERT_EQ(run[i], run[i - 1] + 1);
  }
  EXPECT_GT(runsWithData, 0);
  // Closing with channels open and both threads running.
  CAN_Close(handle);
  handle = nullptr;
  EXPECT_FALSE(adapter.line().open);
}

// ---- write sizes, seen through a driver backend of our own ------------------

class RecordingDevice : public ftdi::Device {
 public:
  explicit RecordingDevice(std::vector<DWORD>* writes, std::mutex* m) : writes_(writes), mutex_(m) {}
  ftdi::Status Reset() override { return ftdi::kOk; }
  ftdi::Status SetBitMode(BYTE, BYTE) override { return ftdi::kOk; }
  ftdi::Status GetQueueStatus(DWORD* n) override {
    *n = 0;
    return ftdi::kOk;
  }
  ftdi::Status Read(void*, DWORD, DWORD* read) override {
    *read = 0;
    return ftdi::kOk;
  }
  ftdi::Status SetLatencyTimer(BYTE) override { return ftdi::kOk; }
  ftdi::Status SetBaudRate(DWORD) override { return ftdi::kOk; }
  ftdi::Status SetChars(BYTE, BYTE, BYTE, BYTE) override { return ftdi::kOk; }
  ftdi::Status SetUSBParameters(DWORD, DWORD) override { return ftdi::kOk; }
  ftdi::Status Purge(DWORD) override { return ftdi::kOk; }
  ftdi::Status SetEventNotification(DWORD, HANDLE) override { return ftdi::kOk; }
  ftdi::Status Write(const void* data, DWORD n, DWORD* written) override {
    std::lock_guard<std::mutex> lock(*mutex_);
    writes_->push_back(n);
    bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + n);
    *written = n;
    return ftdi::kOk;
  }
  ftdi::Status Close() override { return ftdi::kOk; }
  Bytes bytes;

 private:
  std::vector<DWORD>* writes_;
  std::mutex* mutex_;
};

// A backend with one device of type DeviceT, "Recorder".
template <typename DeviceT>
class TestBackend : public ftdi::Backend {
 public:
  ftdi::Status Enumerate(std::vector<ftdi::AttachedDevice>* devices) override {
    *devices = {{"Recorder", "REC00001", 1}};
    return ftdi::kOk;
  }
  ftdi::Status Open(std::size_t, std::unique_ptr<ftdi::Device>* device) override {
    auto d = std::make_unique<DeviceT>(&writes, &mutex);
    last = d.get();
    *device = std::move(d);
    return ftdi::kOk;
  }
  std::mutex mutex;
  std::vector<DWORD> writes;
  DeviceT* last = nullptr;
};
using RecordingBackend = TestBackend<RecordingDevice>;

TEST(LinkThreadsWriteTest, BytesQueuedWhileClosedGoOutAsChunksOf256) {
  velkon_test::ScopedSettingsStore store;
  ftdi::SetDefaultBackendsEnabled(false);
  RecordingBackend backend;
  ftdi::RegisterBackend(&backend);
  {
    CCanHandle handle;
    Bytes data(600);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    handle.link.txQueue.QueueTx(data.data(), 600);
    handle.link.adapterName = "Recorder";
    ASSERT_EQ(handle.link.OpenAdapter(), 1);
    ASSERT_TRUE(velkon_test::Eventually([&] {
      std::lock_guard<std::mutex> lock(backend.mutex);
      return backend.writes.size() >= 3;
    }));
    std::lock_guard<std::mutex> lock(backend.mutex);
    EXPECT_EQ(backend.writes, (std::vector<DWORD>{256, 256, 88}));
    EXPECT_EQ(backend.last->bytes, data);
  }
  ftdi::UnregisterBackend(&backend);
}

// A recording device whose receive queue the test fills and whose writes it
// can follow. A read of more bytes than queued, which the driver would wait
// on without end, fails and is counted instead.
class ScriptedDevice : public RecordingDevice {
 public:
  using RecordingDevice::RecordingDevice;
  ftdi::Status GetQueueStatus(DWORD* n) override {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // A steady stream: whenever the queue is found empty, more has arrived.
    if (queued_ == 0 && streaming) {
      queued_ = 64;
      SetEvent(notify_);
    }
    *n = queued_;
    return ftdi::kOk;
  }
  ftdi::Status Read(void* buffer, DWORD n, DWORD* read) override {
    std::lock_guard<std::mutex> lock(queueMutex_);
    ++reads;
    if (n > queued_) {
      ++overReads;
      *read = 0;
      return ftdi::kIoError;
    }
    std::memset(buffer, 0, n);
    queued_ -= n;
    *read = n;
    return ftdi::kOk;
  }
  ftdi::Status Purge(DWORD mask) override {
    std::lock_guard<std::mutex> lock(queueMutex_);
    ++purges;
    if (mask & ftdi::kPurgeRx) queued_ = 0;
    return ftdi::kOk;
  }
  ftdi::Status SetEventNotification(DWORD, HANDLE event) override {
    std::lock_guard<std::mutex> lock(queueMutex_);
    notify_ = event;
    return ftdi::kOk;
  }
  ftdi::Status Write(const void* data, DWORD n, DWORD* written) override {
    const ftdi::Status status = RecordingDevice::Write(data, n, written);
    if (afterWrite) afterWrite();
    return status;
  }

  // Bytes start to arrive, and keep arriving.
  void StartStream() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    streaming = true;
    queued_ = 64;
    SetEvent(notify_);
  }
  // Bytes arrive once, and nothing after them.
  void ArriveOnce() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queued_ = 64;
    SetEvent(notify_);
  }
  // More bytes arrive after a purge emptied the queue, as on a busy bus; also
  // covers a stream started before the receive thread asked for its event.
  void Arrive() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!streaming || queued_ != 0 || notify_ == nullptr) return;
    queued_ = 64;
    SetEvent(notify_);
  }

  std::atomic<int> reads{0};
  std::atomic<int> overReads{0};
  std::atomic<int> purges{0};
  // Runs on the transmit thread after each write; set before the first push.
  std::function<void()> afterWrite;

 private:
  std::mutex queueMutex_;
  bool streaming = false;    // guarded by queueMutex_
  DWORD queued_ = 0;         // guarded by queueMutex_
  HANDLE notify_ = nullptr;  // guarded by queueMutex_
};

// Bytes arrive the moment the last of the link's start-up purges is done, as
// a device's reply to a request sent right after the open can.
class StartUpArrivalDevice : public ScriptedDevice {
 public:
  using ScriptedDevice::ScriptedDevice;
  ftdi::Status Purge(DWORD mask) override {
    const ftdi::Status status = ScriptedDevice::Purge(mask);
    // The open sequence's purge, then the transmit and receive threads'.
    if (purges == 3) ArriveOnce();
    return status;
  }
};

class ScriptedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ftdi::SetDefaultBackendsEnabled(false);
    ftdi::RegisterBackend(&backend);
    handle = std::make_unique<CCanHandle>();
    handle->link.adapterName = "Recorder";
    ASSERT_EQ(handle->link.OpenAdapter(), 1);
    device = backend.last;
  }
  void TearDown() override {
    handle.reset();
    ftdi::UnregisterBackend(&backend);
  }
  std::size_t Writes() {
    std::lock_guard<std::mutex> lock(backend.mutex);
    return backend.writes.size();
  }

  velkon_test::ScopedSettingsStore store;
  TestBackend<ScriptedDevice> backend;
  std::unique_ptr<CCanHandle> handle;
  ScriptedDevice* device = nullptr;
};

// The stop request comes while the host keeps the queue full: the transmit
// thread ends after the chunk in hand instead of draining for as long as the
// host queues.
TEST_F(ScriptedLinkTest, TransmitThreadStopsWhileHostKeepsQueueing) {
  CAdapterLink& link = handle->link;
  const Bytes data(300, 0x55);
  constexpr std::size_t kStopAt = 3;
  device->afterWrite = [&] {
    if (Writes() == kStopAt) SetEvent(link.txStopEvent);
    if (Writes() < 1000) link.txQueue.QueueTx(data.data(), 256);
  };
  link.txQueue.QueueTx(data.data(), 300);
  ASSERT_EQ(WaitForSingleObject(link.txThread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(Writes(), kStopAt);
  EXPECT_GT(link.txQueue.Pending(), 0);
}

// Another thread purges the driver whenever it gets the driver lock, as the
// transmit thread does when it starts, while bytes stream in: the receive
// thread never asks for more bytes than the driver holds.
TEST_F(ScriptedLinkTest, NoPurgeComesBetweenTheQueueQueryAndTheRead) {
  CAdapterLink& link = handle->link;
  std::atomic<bool> done{false};
  std::thread purger([&] {
    while (!done) {
      if (!link.driverLock.try_lock()) continue;
      ftdi::Purge(link.deviceHandle, ftdi::kPurgeRx);
      link.driverLock.unlock();
      // The lock is not fair: without a pause a loaded machine lets this
      // thread take it again before the woken receive thread runs.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      device->Arrive();
    }
  });
  device->StartStream();
  // Enough reads with purges beside them that a gap between query and read
  // would have been hit.
  const bool finished =
      Eventually([&] { return (device->reads >= 5000 && device->purges >= 1000) || device->overReads > 0; },
                 std::chrono::milliseconds(30000));
  done = true;
  purger.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(device->overReads, 0);
}

// Whichever thread purges last, and however long the receive thread takes
// between its purge and its first wait, what arrives after the purges is read
// without waiting for more bytes to come.
TEST(LinkThreadsStartUpTest, BytesArrivingJustAfterTheStartUpPurgesAreRead) {
  velkon_test::ScopedSettingsStore store;
  ftdi::SetDefaultBackendsEnabled(false);
  TestBackend<StartUpArrivalDevice> backend;
  ftdi::RegisterBackend(&backend);
  for (int round = 0; round < 3; ++round) {
    CCanHandle handle;
    handle.link.adapterName = "Recorder";
    ASSERT_EQ(handle.link.OpenAdapter(), 1);
    StartUpArrivalDevice* device = backend.last;
    EXPECT_TRUE(Eventually([&] { return device->reads > 0; }, std::chrono::milliseconds(5000)))
        << "round " << round << ": the bytes that came after the purges were never read";
    EXPECT_EQ(device->overReads, 0);
  }
  ftdi::UnregisterBackend(&backend);
}

}  // namespace
