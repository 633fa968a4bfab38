// Workloads:
//   SpectrumCompute: one spectrum as the worker makes it (window copy with a
//     wrap, 512-point transform, moving sum over five spectra, log10, trace
//     heights, held peaks), from a block holding a sine. "fit_in_60fps_frame"
//     is how many spectra fit in the time of one frame at 60 frames per second.
#include "spectrum_compute.h"
#include "spectrum_view.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

namespace {

void BM_SpectrumCompute(benchmark::State& state) {
  auto block = std::make_unique<SpectrumBlock>();
  std::memset(block.get(), 0, sizeof *block);
  for (int i = 0; i < kSpectrumPairs; ++i) {
    block->samples[2 * i] =
        32768.0f + 20000.0f * static_cast<float>(std::sin(2.0 * std::numbers::pi * i / 25.0));
  }
  block->sampleRateHz = 2500.0f;
  block->updatesPerSecond = 25.0f;
  block->averageCount = 5;
  blockView = block.get();
  readPosition = 1700;  // the window wraps
  holdPeakOn = true;
  SpectrumCreateTransform();
  SpectrumResetAveraging();

  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SpectrumCompute();
    benchmark::DoNotOptimize(logSpectrum);
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  const double perSpectrum = spent.count() / static_cast<double>(state.iterations());
  state.counters["fit_in_60fps_frame"] = (1.0 / 60.0) / perSpectrum;

  SpectrumFreeTransform();
  blockView = nullptr;
}
BENCHMARK(BM_SpectrumCompute);

}  // namespace

BENCHMARK_MAIN();
