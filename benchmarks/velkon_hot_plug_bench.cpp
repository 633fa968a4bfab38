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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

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

}  // namespace

BENCHMARK_MAIN();
