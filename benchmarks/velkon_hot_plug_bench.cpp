// Workloads:
//   BM_UnplugReplug: the open adapter of a simulated bench (paced at 921600
//     baud, one sensor streaming) is unplugged and plugged back, with a host
//     window on the benchmark's thread that forwards WM_DEVICECHANGE to
//     USBCAN_HotPlugHandler. Reports unplug_ms (from the bench's unplug to the
//     handler's return with the link closed and its threads joined) and
//     replug_ms (from the bench's replug to the link open again), without the
//     handler's 500 ms and 20 ms pauses, which are skipped here. The reopen
//     writes the adapter's name and serial to the settings store, each write
//     made durable (fsync): /0 keeps the store on disk (the temporary
//     directory), /1 in memory (/dev/shm), which leaves the library's own time.
//   BM_Resync: the udev sequencer's Resync of 50 present devices with a
//     listing: holding 50 USB devices (hubs, FTDI chips with one and two
//     ports, CP210x converters, disks), it reconciles them with a listing of
//     50 present, of which a fifth are new and a fifth plugged again under
//     another number. Reports resync_ms, the Resync call alone (the listing,
//     built beforehand, excluded).
//   BM_List: a full listing through libudev on the machine it runs on: a
//     udev monitor with its libudev source is started and stopped. Reports
//     list_ms, the time of Start (opening the netlink socket, one listing of
//     every USB device, tty and block device udev has finished with, and
//     starting the thread; Stop excluded), and present, the devices it
//     reported. Fails with an error where there is no udev netlink socket.
//   BM_Storm: a `udevadm trigger` of the whole tree as the monitor's own
//     thread takes it: 500 "add" events queued on a test source one every
//     2 ms (about a second), then the queue drained and the monitor idle.
//     Reports storm_listings, the listings the storm cost (Start's own
//     excluded): the monitor waits for the queue to stay quiet a few
//     milliseconds, at most 50 ms after a turn's first event, before it
//     lists, so about 20, not one an event.
#include "can_handle.h"
#include "hot_plug.h"

#include "ftdi/d2xx.h"
#include "sim/bench.h"
#include "sim/devices.h"
#include "velkon.h"
#include "win/devnotify.h"
#include "win/registry.h"
#include "win/window.h"

#include <benchmark/benchmark.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void NoPause(DWORD) {}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_UnplugReplug(benchmark::State& state) {
  const std::filesystem::path base =
      state.range(0) == 0 ? std::filesystem::temp_directory_path() : std::filesystem::path("/dev/shm");
  std::string pattern = (base / "velkon-bench-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  SetRegistryStoreDirectory(dir);
  setenv("VELKON_MESSAGEBOX", "stderr", 1);
  SetSystemDeviceMonitorEnabled(false);
  SetHotPlugSleepForTest(&NoPause);
  {
    sim::Bench bench(sim::BenchOptions{.realTime = true, .paced = true});
    sim::Adapter& adapter = bench.AddAdapter("CAN USB Adapter", "SIM00001");
    adapter.Add<sim::BasicDevice>(0x81, "CAN sensor")
        .StreamUnasked({1, 2, 3, 4, 5, 6, 7, 8}, std::chrono::microseconds(200));
    sim::BenchRegistration registration(bench);

    CAN_HANDLE handle = new CCanHandle;
    handle->link.adapterName = "CAN USB Adapter";
    handle->link.EnumerateAdapters("CAN");
    if (handle->link.OpenAdapter() != 1) state.SkipWithError("the bench's adapter did not open");

    std::atomic<int> handledChanges{0};
    Clock::time_point handledAt;
    WindowCreateInfo info;
    info.className = "HotPlugBench";
    info.proc = [&](HWND, UINT message, WPARAM wp, LPARAM lp) -> LRESULT {
      if (message != WM_DEVICECHANGE) return 0;
      if (lp == 0) {
        ++handledChanges;  // the header-less notice closes each change
        return 0;
      }
      USBCAN_HotPlugHandler(handle, static_cast<std::uint32_t>(wp), reinterpret_cast<DEV_BROADCAST_HDR*>(lp));
      handledAt = Clock::now();
      return TRUE;
    };
    const HWND window = CreateLayerWindow(info);
    USBCAN_SetHotPlugUSB(handle, window, nullptr);

    auto pumpUntilChange = [&](int count) {
      while (handledChanges < count) {
        MSG msg;
        while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        if (handledChanges < count) WaitMessageTimeout(5);
      }
    };

    double unplugMs = 0, replugMs = 0;
    int changes = 0;
    for (auto _ : state) {
      const auto unplugged = Clock::now();
      adapter.Detach();
      pumpUntilChange(++changes);
      unplugMs += Ms(handledAt - unplugged);
      if (handle->link.openFlag != 0) state.SkipWithError("the link stayed open");

      // openFlag turns 1 inside the open, before the open's own settling
      // sleep; a watcher stamps that moment.
      std::atomic<bool> watching{true};
      Clock::time_point openedAt{};
      std::thread watcher([&] {
        while (watching && handle->link.openFlag == 0) std::this_thread::yield();
        openedAt = Clock::now();
      });
      const auto replugged = Clock::now();
      adapter.Attach();
      pumpUntilChange(++changes);
      watching = false;
      watcher.join();
      replugMs += Ms(openedAt - replugged);
      if (handle->link.openFlag != 1) state.SkipWithError("the link did not reopen");
    }
    state.counters["unplug_ms"] = benchmark::Counter(unplugMs, benchmark::Counter::kAvgIterations);
    state.counters["replug_ms"] = benchmark::Counter(replugMs, benchmark::Counter::kAvgIterations);

    CAN_Close(handle);
    DestroyWindow(window);
  }
  SetHotPlugSleepForTest(nullptr);
  SetRegistryStoreDirectory("");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_UnplugReplug)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

using win_devnotify_detail::Properties;

// An enumeration's entries for the `i`th device: a hub at each tenth place,
// the rest below the hubs, each with its interfaces and what they make.
void ListDevice(int i, int devnum, std::vector<Properties>* out) {
  static const char* const kinds[][4] = {// vendor, model, driver, ports or "disk"
                                         {"0403", "6001", "ftdi_sio", "1"},
                                         {"0403", "6010", "ftdi_sio", "2"},
                                         {"10c4", "ea60", "cp210x", "1"},
                                         {"0781", "5567", "usb-storage", "disk"}};
  const int bus = 1 + i % 2;
  const int hub = i / 10;
  const std::string root = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
  const std::string hubName = std::to_string(bus) + "-" + std::to_string(1 + hub);
  const bool isHub = i % 10 == 0;
  const std::string name = isHub ? hubName : hubName + "." + std::to_string(i % 10);
  const std::string usb = isHub ? root + "/" + name : root + "/" + hubName + "/" + name;
  const char* const* kind = kinds[i % 4];
  char number[16];
  std::snprintf(number, sizeof number, "%03d", devnum);
  const Properties numbers = {{"BUSNUM", bus == 1 ? "001" : "002"}, {"DEVNUM", number}};
  auto with = [&](Properties p) {
    p.insert(numbers.begin(), numbers.end());
    return p;
  };
  const std::string serial = "S" + std::to_string(100000 + i);
  out->push_back(with({{"ACTION", "bind"}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"DEVPATH", usb},
                       {"ID_VENDOR_ID", isHub ? "05e3" : kind[0]}, {"ID_MODEL_ID", isHub ? "0608" : kind[1]},
                       {"ID_SERIAL_SHORT", serial}}));
  if (isHub) return;
  const bool disk = std::string(kind[3]) == "disk";
  const int interfaces = disk ? 1 : std::atoi(kind[3]);
  for (int n = 0; n < interfaces; ++n) {
    const std::string ifc = usb + "/" + name + ":1." + std::to_string(n);
    out->push_back(with({{"ACTION", "add"}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_interface"}, {"DEVPATH", ifc}}));
    const Properties identity = {{"ID_BUS", "usb"},         {"ID_VENDOR_ID", kind[0]}, {"ID_MODEL_ID", kind[1]},
                                 {"ID_SERIAL_SHORT", serial}, {"ID_USB_DRIVER", kind[2]}, {"ID_VENDOR", "SanDisk"},
                                 {"ID_MODEL", "Cruzer_Blade"}, {"ID_REVISION", "1.00"}};
    Properties function = disk ? Properties{{"ACTION", "add"}, {"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"},
                                            {"DEVPATH", ifc + "/host6/target6:0:0/6:0:0:0/block/sdb"}}
                               : Properties{{"ACTION", "add"}, {"SUBSYSTEM", "tty"},
                                            {"DEVPATH", ifc + "/ttyUSB" + std::to_string(n) + "/tty/ttyUSB" +
                                                            std::to_string(n)}};
    function.insert(identity.begin(), identity.end());
    out->push_back(with(function));
  }
}

void BM_Resync(benchmark::State& state) {
  constexpr int kDevices = 50;
  std::vector<Properties> before, now;
  for (int i = 0; i < kDevices; ++i) {
    const bool gone = i % 10 == 3 || i % 10 == 7;  // a fifth, new in their places
    const bool replugged = i % 10 == 5 || i % 10 == 9;
    ListDevice(gone ? i + 1000 : i, 2 + i, &before);
    ListDevice(i, replugged ? 60 + i : 2 + i, &now);
  }
  win_devnotify_detail::UdevSequencer primed;
  primed.Resync(before);
  double ms = 0;
  std::size_t changes = 0;
  for (auto _ : state) {
    win_devnotify_detail::UdevSequencer sequencer = primed;
    const auto start = Clock::now();
    const auto passed = sequencer.Resync(now);
    ms += Ms(Clock::now() - start);
    changes = passed.size();
    benchmark::DoNotOptimize(passed.data());
  }
  if (changes == 0) state.SkipWithError("the resync passed nothing");
  state.counters["resync_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_Resync)->Unit(benchmark::kMillisecond)->UseRealTime();

using win_devnotify_detail::UdevChange;
using win_devnotify_detail::UdevMonitor;
using win_devnotify_detail::UdevSource;

void BM_List(benchmark::State& state) {
  std::atomic<int> changes{0};
  UdevMonitor monitor([&](const UdevChange&) { ++changes; });
  double ms = 0;
  std::size_t present = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!monitor.Start()) {
      state.SkipWithError("no udev netlink socket to listen to");
      break;
    }
    ms += Ms(Clock::now() - start);
    present = monitor.present().size();
    monitor.Stop();
  }
  state.counters["list_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  state.counters["present"] = static_cast<double>(present);
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->UseRealTime();

// Events queued from another thread; its fd polls readable while any are.
class StormSource : public UdevSource {
 public:
  explicit StormSource(std::vector<Properties> listing) : listing_(std::move(listing)) {}
  ~StormSource() override { Close(); }
  bool Open() override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd_ >= 0;
  }
  void Close() override {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const override {
    std::lock_guard lock(mutex_);
    return fd_;
  }
  Received Receive(Properties* event) override {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      std::uint64_t count;
      if (fd_ >= 0 && ::read(fd_, &count, sizeof count) < 0) count = 0;  // not readable until the next push
      return Received::kNone;
    }
    *event = std::move(queue_.front());
    queue_.pop_front();
    takenSinceListing_ = true;
    return Received::kEvent;
  }
  std::vector<Properties> Enumerate() override {
    std::lock_guard lock(mutex_);
    takenSinceListing_ = false;
    return listing_;
  }
  void Push(Properties event) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
    const std::uint64_t one = 1;
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) std::perror("storm: eventfd");
  }
  // Every event taken, and a listing made after the last one.
  bool Settled() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !takenSinceListing_;
  }

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::deque<Properties> queue_;
  bool takenSinceListing_ = false;
  const std::vector<Properties> listing_;
};

void BM_Storm(benchmark::State& state) {
  constexpr std::size_t kEvents = 500;
  constexpr auto kEvery = std::chrono::milliseconds(2);
  std::vector<Properties> tree;
  for (int i = 0; tree.size() < kEvents; ++i) ListDevice(i, 2 + i, &tree);
  double listings = 0;
  for (auto _ : state) {
    auto* source = new StormSource(tree);
    std::atomic<int> changes{0};
    // Every entry carries its numbers: no sysfs is read.
    UdevMonitor monitor([&](const UdevChange&) { ++changes; }, "/nonexistent",
                        std::unique_ptr<UdevSource>(source));
    if (!monitor.Start()) {
      state.SkipWithError("the test source did not open");
      break;
    }
    const int started = monitor.listings();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(start + static_cast<int>(i) * kEvery);
      Properties event = tree[i];
      event["ACTION"] = "add";
      source->Push(std::move(event));
    }
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!source->Settled() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool settled = source->Settled();
    monitor.Stop();
    if (!settled) state.SkipWithError("the monitor did not take the storm within 10 s");
    if (changes != 0) state.SkipWithError("a trigger of devices already listed passed changes");
    listings += monitor.listings() - started;
  }
  state.counters["storm_listings"] = benchmark::Counter(listings, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Storm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
