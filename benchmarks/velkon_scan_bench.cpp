// Workload:
//   BM_DeviceListScan: CAN_GetDeviceListLBox over 0x80..0x89 (no list box) on
//     the default bench's bus, the stream to the PC paced at 921600 baud, as
//     the panel scans at start-up. Counters: scan_ms (one whole call),
//     timeouts_ms (20 ms for each ID where no device answers), link_ms (the
//     line time of every adapter frame the scan brings back), overhead_ms
//     (scan_ms - timeouts_ms - link_ms: what the library, its threads and the
//     bench add), found (devices listed; 4 expected).
#include "velkon_bench_rig.h"

#include "sim/frames.h"
#include "sim/scenarios.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr std::int16_t kFirstId = 0x80;
constexpr std::int16_t kLastId = 0x89;
constexpr double kSilentIdMs = 20.0;

// Bytes of the adapter frames that carry a payload of `n` bytes to the PC
// (8 bytes a frame; no payload is one empty frame).
std::size_t FrameBytes(std::size_t n) {
  std::size_t total = 0;
  do {
    const std::size_t part = std::min(n, sim::kMaxCanPayload);
    total += sim::EncodeAdapterFrame(0, 0, sim::Bytes(part)).size();
    n -= part;
  } while (n > 0);
  return total;
}

void BM_DeviceListScan(benchmark::State& state) {
  velkon_bench::Rig rig(/*paced=*/true);
  sim::PopulateDefaultBus(*rig.adapter);
  if (!rig.Open()) {
    state.SkipWithError("adapter did not open");
    return;
  }
  const std::vector<std::pair<std::uint8_t, std::string>> devices = {
      {0x81, "Sensor 81 three-axis"}, {0x82, "Sensor 82 reference"}, {0x84, "Sensor 84 bench"}, {0x87, "Sensor 87"}};
  std::size_t replyBytes = 0;
  for (const auto& d : devices) {
    replyBytes += FrameBytes(2) + FrameBytes(d.second.size());
  }
  const double timeoutsMs = kSilentIdMs * static_cast<double>(kLastId - kFirstId + 1 - devices.size());
  const double linkMs = 1000.0 * static_cast<double>(replyBytes) / sim::Bench::kLineBytesPerSecond;

  double totalMs = 0;
  int found = 0;
  for (auto _ : state) {
    const auto start = velkon_bench::Clock::now();
    found = CAN_GetDeviceListLBox(rig.handle, nullptr, kFirstId, kLastId, nullptr, nullptr);
    totalMs += std::chrono::duration<double, std::milli>(velkon_bench::Clock::now() - start).count();
  }
  const double scanMs = totalMs / static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scanMs;
  state.counters["timeouts_ms"] = timeoutsMs;
  state.counters["link_ms"] = linkMs;
  state.counters["overhead_ms"] = scanMs - timeoutsMs - linkMs;
  state.counters["found"] = found;
}

}  // namespace

BENCHMARK(BM_DeviceListScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK_MAIN();
