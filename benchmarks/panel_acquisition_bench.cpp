// Workloads:
//   BM_PanelAcquisition: the panel's acquisition thread (eight channels, the
//     time-critical thread, both display blocks open) on a real-time, paced
//     bench whose sensor 0x81 sends one sample per sync-timer tick at 2500
//     samples/s for two seconds. Each sample carries its sequence number as
//     value1 and the number's parity in value2; a watcher thread spins on the
//     blocks and stamps when a sample is in the spectrum block and in the
//     waveform block. Counters: p99_ms and max_ms, from the tick at which the
//     device sent the sample to the moment both blocks hold it (a late look
//     only adds to it); panel_cpu_percent, the acquisition thread's CPU time
//     over the run as a share of one core (the library's link threads and the
//     bench are not counted); samples_seen and samples_sent.
#include "acquisition.h"
#include "display_programs.h"
#include "sample_period.h"
#include "velkon_bench_rig.h"

#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using velkon_bench::Clock;

constexpr int kSeconds = 2;
constexpr std::size_t kRing = 1u << 16;

// A sensor whose samples are numbered: value1 = n, value2 = 0 or 65535 by
// the parity of n. It notes when it sent each one.
class NumberedSensor : public sim::BusDevice {
 public:
  NumberedSensor() : sim::BusDevice(0x81) {}
  void OnFrame(const sim::Bytes&) override {}
  void OnSyncTick(const sim::Tick&) override {
    const std::uint64_t n = next_++;
    sent_[n % kRing].store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    const sensor::SensorSample s{static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n % 2 ? 65535 : 0),
                                 0};
    const auto bytes = sensor::EncodeSample(s);
    Send(sim::Reply::Of(sim::Bytes(bytes.begin(), bytes.end())));
    count_.store(n + 1, std::memory_order_release);
  }
  std::int64_t SentAt(std::uint64_t n) const { return sent_[n % kRing].load(std::memory_order_acquire); }
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::uint64_t next_ = 1;  // 0 is what the blocks hold before the first
  std::array<std::atomic<std::int64_t>, kRing> sent_{};
  std::atomic<std::uint64_t> count_{0};
};

void BM_PanelAcquisition(benchmark::State& state) {
  // Stand-ins for the display programs: only the blocks matter here.
  std::string pattern = (std::filesystem::temp_directory_path() / "morlit-bench-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  for (const char* name : {kOscilloscopeProgram, kSpectrumProgram}) {
    std::filesystem::create_symlink("/bin/true", std::filesystem::path(dir) / name);
  }
  SetDisplayProgramDirectory(dir);

  for (auto _ : state) {
    velkon_bench::Rig rig(true);
    auto& sensor = rig.adapter->Add<NumberedSensor>();
    if (!rig.Open()) {
      state.SkipWithError("the bench's adapter did not open");
      break;
    }
    DisplayPrograms displays;
    const float rate = static_cast<float>(SampleRateOf(kMinSamplePeriod));
    if (!displays.StartOscilloscope(rate) || !displays.StartSpectrum(rate)) {
      state.SkipWithError("the display blocks could not be made");
      break;
    }
    const SpectrumBlock* spectrum = displays.spectrumView();
    const OscilloscopeBlock* osc = displays.oscilloscopeView();

    std::atomic<pid_t> acquisitionTid{0};
    Acquisition acquisition(displays);
    acquisition.Start(rig.handle, [&] { acquisitionTid = static_cast<pid_t>(syscall(SYS_gettid)); });

    std::atomic<bool> watching{true};
    std::vector<double> latenciesMs;
    latenciesMs.reserve(kSeconds * 2500 + 100);
    std::thread watcher([&] {
      std::uint64_t last = 0;
      while (watching.load(std::memory_order_relaxed)) {
        const auto n = static_cast<std::uint64_t>(
            static_cast<volatile const float&>(spectrum->samples[2 * kSpectrumPairs - 2]));
        if (n == last || n == 0) {
          std::this_thread::yield();
          continue;
        }
        const std::uint16_t row = ScreenRowOf(n % 2 ? 65535 : 0);
        while (watching.load(std::memory_order_relaxed) &&
               static_cast<volatile const std::uint16_t&>(osc->trace[1][kTraceLength - 1]) != row &&
               static_cast<std::uint64_t>(static_cast<volatile const float&>(
                   spectrum->samples[2 * kSpectrumPairs - 2])) == n) {
        }
        const auto now = Clock::now().time_since_epoch().count();
        latenciesMs.push_back(static_cast<double>(now - sensor.SentAt(n)) / 1e6);
        last = n;
      }
    });

    const double cpuBefore = [&] {
      while (acquisitionTid == 0) std::this_thread::yield();
      return velkon_bench::TaskCpuNs(std::to_string(acquisitionTid));
    }();
    const auto start = Clock::now();
    USBCAN_RunSyncTimer(rig.handle, kSyncPrescaler, kMinSamplePeriod);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    USBCAN_RunSyncTimer(rig.handle, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double cpuNs = velkon_bench::TaskCpuNs(std::to_string(acquisitionTid)) - cpuBefore;
    const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    watching = false;
    watcher.join();
    acquisition.Stop();
    displays.CloseOscilloscope();
    displays.CloseSpectrum();

    if (latenciesMs.empty()) {
      state.SkipWithError("no sample reached the blocks");
      break;
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    state.counters["p99_ms"] = latenciesMs[latenciesMs.size() * 99 / 100];
    state.counters["max_ms"] = latenciesMs.back();
    state.counters["panel_cpu_percent"] = cpuNs / wallNs * 100.0;
    state.counters["samples_seen"] = static_cast<double>(latenciesMs.size());
    state.counters["samples_sent"] = static_cast<double>(sensor.count());
  }

  SetDisplayProgramDirectory("");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_PanelAcquisition)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
