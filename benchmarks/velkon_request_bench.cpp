// Workloads:
//   BM_ReadDeviceRoundTrip/<paced>: CAN_ReadDevice of a two-byte reply from a
//     device at 0x81, one request after the other; paced 1 delivers the bytes
//     at 921600 baud, paced 0 at once. Reports round trips per second.
//   BM_CheckDevice: CAN_CheckDevice of a present device, the presence request
//     of a device scan; reports checks per second.
#include "velkon_bench_rig.h"

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint8_t kRequest = 0x13;

void BM_ReadDeviceRoundTrip(benchmark::State& state) {
  velkon_bench::Rig rig(/*paced=*/state.range(0) != 0);
  auto& device = rig.adapter->Add<sim::BasicDevice>(0x81, "Sensor 81");
  device.Override(kRequest, sim::Reply::Of({0x0D, 0x00}));
  if (!rig.Open()) {
    state.SkipWithError("adapter did not open");
    return;
  }
  const std::uint8_t tx[1] = {kRequest};
  std::uint8_t rx[2];
  std::int64_t failures = 0;
  for (auto _ : state) {
    failures += CAN_ReadDevice(rig.handle, 0x81, rx, 2, tx, 1, 100) != 1;
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_CheckDevice(benchmark::State& state) {
  velkon_bench::Rig rig(/*paced=*/true);
  rig.adapter->Add<sim::BasicDevice>(0x81, "Sensor 81");
  if (!rig.Open()) {
    state.SkipWithError("adapter did not open");
    return;
  }
  std::int64_t absent = 0;
  for (auto _ : state) absent += CAN_CheckDevice(rig.handle, 0x81) != 1;
  state.counters["checks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(absent);
}

}  // namespace

BENCHMARK(BM_ReadDeviceRoundTrip)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CheckDevice)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
