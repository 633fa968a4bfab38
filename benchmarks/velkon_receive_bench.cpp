// Workloads:
//   BM_ReceiveUnpaced: adapter frames with six-byte payloads from 0x81 land in
//     the driver's queue in bursts, as fast as the host takes them; a host
//     thread waits on its channel event and reads six bytes per wake-up.
//     Reports frames/s and CPU time per frame (the library's receive thread
//     and the whole process).
//   BM_ReceiveAtLinkRate/<period count>: a sensor at 0x81 sends one six-byte
//     sample per sync-timer tick (prescaler 128: 49 gives 2500 frames/s, 255
//     gives 488/s), delivered at 921600 baud. Reports the CPU share of the two
//     link threads and the latency from a frame's last byte reaching the
//     driver's queue to the host thread's wake-up (median and p99), and how
//     often per frame the link threads had to wait (events and locks).
#include "velkon_bench_rig.h"

#include "mfc/sync.h"
#include "sensor/vocabulary.h"
#include "sim/frames.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace {

using velkon_bench::Clock;

// Runs `body` on a thread of the Win32 layer at time-critical priority, as the
// panel runs its acquisition thread; joined by the destructor.
class TimeCriticalThread {
 public:
  explicit TimeCriticalThread(std::function<void()> body) : body_(std::move(body)) {
    thread_ = CreateThread(nullptr, 0, &TimeCriticalThread::Run, this, CREATE_SUSPENDED, nullptr);
    SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(thread_);
  }
  ~TimeCriticalThread() { join(); }
  TimeCriticalThread(const TimeCriticalThread&) = delete;
  TimeCriticalThread& operator=(const TimeCriticalThread&) = delete;
  void join() {
    if (thread_ == nullptr) return;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }

 private:
  static DWORD Run(void* self) {
    static_cast<TimeCriticalThread*>(self)->body_();
    return 0;
  }
  std::function<void()> body_;
  HANDLE thread_ = nullptr;
};

void BM_ReceiveUnpaced(benchmark::State& state) {
  velkon_bench::Rig rig(/*paced=*/false);
  if (!rig.Open()) {
    state.SkipWithError("adapter did not open");
    return;
  }
  CEvent event(FALSE, FALSE);
  CAN_RxChannelOpen(rig.handle, &event, 0x81);
  constexpr int kBurst = 2000;  // 28000 bytes: two bursts fit the chip's buffer
  sim::Bytes burst;
  for (int i = 0; i < kBurst; ++i) {
    const sim::Bytes f = sim::EncodeAdapterFrame(0x81, 0, {1, 2, 3, 4, 5, static_cast<std::uint8_t>(i)});
    burst.insert(burst.end(), f.begin(), f.end());
  }

  std::int64_t frames = 0;
  double rxCpu = 0, processCpu = 0, seconds = 0;
  for (auto _ : state) {
    constexpr int kBursts = 100;
    std::atomic<std::int64_t> read{0};
    std::thread host([&] {
      std::uint8_t sample[6];
      while (read < static_cast<std::int64_t>(kBursts) * kBurst) {
        if (WaitForSingleObject(event.m_hObject, 1000) != WAIT_OBJECT_0) break;
        CAN_ReadData(rig.handle, 0x81, sample, 6);
        ++read;
      }
    });
    const double cpu0 = rig.LinkThreadsCpuNs(), proc0 = velkon_bench::ProcessCpuNs();
    const auto t0 = Clock::now();
    for (int b = 0; b < kBursts; ++b) {
      while (read < static_cast<std::int64_t>(b - 1) * kBurst) std::this_thread::yield();
      rig.adapter->InjectGarbage(burst);
    }
    host.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    rxCpu += rig.LinkThreadsCpuNs() - cpu0;
    processCpu += velkon_bench::ProcessCpuNs() - proc0;
    frames += read;
    if (read != static_cast<std::int64_t>(kBursts) * kBurst) state.SkipWithError("frames were lost");
  }
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  state.counters["link_cpu_ns_per_frame"] = rxCpu / static_cast<double>(frames);
  state.counters["process_cpu_ns_per_frame"] = processCpu / static_cast<double>(frames);
}

void BM_ReceiveAtLinkRate(benchmark::State& state) {
  const auto period = static_cast<std::uint8_t>(state.range(0));
  velkon_bench::Rig rig(/*paced=*/true);
  rig.adapter->Add<sim::SensorDevice>(0x81, "Sensor 81");
  if (!rig.Open()) {
    state.SkipWithError("adapter did not open");
    return;
  }
  CEvent event(FALSE, FALSE);
  CAN_RxChannelOpen(rig.handle, &event, 0x81);
  USBCAN_SetBaudrate(rig.handle, 500);

  std::vector<double> latenciesUs;
  double share = 0;
  double switchesPerFrame = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<Clock::time_point> wakes;  // the host thread's until it is joined
    std::atomic<std::size_t> wakeCount{0};
    wakes.reserve(20000);
    TimeCriticalThread host([&] {
      std::uint8_t sample[6];
      while (!stop) {
        if (WaitForSingleObject(event.m_hObject, 100) != WAIT_OBJECT_0) continue;
        wakes.push_back(Clock::now());
        ++wakeCount;
        CAN_ReadData(rig.handle, 0x81, sample, 6);
      }
    });
    velkon_bench::Arrivals::Get().Take();
    CAN_SendCommand(rig.handle, 0x81, sensor::TxRun, 0, 0);
    USBCAN_RunSyncTimer(rig.handle, 128, period);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
    const std::size_t skip = wakeCount;
    const double cpu0 = rig.LinkThreadsCpuNs();
    const double switches0 = rig.LinkThreadsSwitches();
    const std::size_t wakes0 = wakeCount;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    switchesPerFrame = (rig.LinkThreadsSwitches() - switches0) / static_cast<double>(wakeCount - wakes0);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    share = (rig.LinkThreadsCpuNs() - cpu0) / (seconds * 1e9) * 100.0;
    USBCAN_RunSyncTimer(rig.handle, 0, 0);
    CAN_SendCommand(rig.handle, 0x81, sensor::TxStop, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    host.join();
    // Every arrival is one frame and every wake-up reads one; pair them in order.
    const std::vector<Clock::time_point> arrivals = velkon_bench::Arrivals::Get().Take();
    const std::size_t n = std::min(arrivals.size(), wakes.size());
    for (std::size_t i = skip; i < n; ++i) {
      latenciesUs.push_back(std::chrono::duration<double, std::micro>(wakes[i] - arrivals[i]).count());
    }
    state.counters["frames_per_s"] = static_cast<double>(n) / (seconds + 0.25);
  }
  if (latenciesUs.empty()) {
    state.SkipWithError("no frames");
    return;
  }
  std::sort(latenciesUs.begin(), latenciesUs.end());
  state.counters["link_cpu_share_pct"] = share;
  state.counters["link_waits_per_frame"] = switchesPerFrame;
  state.counters["latency_p50_us"] = latenciesUs[latenciesUs.size() / 2];
  state.counters["latency_p99_us"] = latenciesUs[latenciesUs.size() * 99 / 100];
  state.counters["latency_max_us"] = latenciesUs.back();
}

}  // namespace

BENCHMARK(BM_ReceiveUnpaced)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReceiveAtLinkRate)->Arg(49)->Arg(255)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
