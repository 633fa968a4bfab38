// Workloads:
//   SpectrumFrameDraw: one frame of the spectrum display into its 500 x 416
//     back buffer (clear, grid, spectrum trace of a noisy sine, held peaks,
//     the dialog's controls and labels), headless. "fit_in_60fps_frame" is how
//     many such frames fit in the time of one frame at 60 frames per second.
#include "spectrum_compute.h"
#include "spectrum_program.h"
#include "spectrum_draw.h"

#include "dxkit/dxut.h"
#include "win/filemapping.h"
#include "win/sync.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace {

void BM_SpectrumFrameDraw(benchmark::State& state) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      kSpectrumBlockSize, kSpectrumBlockName);
  auto* block = static_cast<SpectrumBlock*>(
      MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSpectrumBlockSize));
  if (block == nullptr) {
    state.SkipWithError("no block");
    return;
  }
  unsigned noise = 1;
  for (int i = 0; i < kSpectrumPairs; ++i) {
    noise = noise * 1103515245u + 12345u;
    block->samples[2 * i] = static_cast<float>(
        0.002 * std::sin(2.0 * std::numbers::pi * i / 8.0) + 1e-3 * ((noise >> 8) % 1000) / 1000.0);
  }
  block->sampleRateHz = 2500.0f;
  block->updatesPerSecond = 25.0f;
  block->averageCount = 5;
  holdPeakOn = true;

  if (!SpectrumStartUp()) {
    state.SkipWithError("start-up failed");
    return;
  }
  for (int i = 0; i < 10; ++i) {
    DXUTRender3DEnvironment();
    Sleep(5);
  }
  IDirect3DDevice9* device = DXUTGetD3DDevice();

  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) SpectrumFrameDraw(device, 0.0, 1.0f / 60.0f, nullptr);
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  const double perFrame = spent.count() / static_cast<double>(state.iterations());
  state.counters["fit_in_60fps_frame"] = (1.0 / 60.0) / perFrame;

  SpectrumShutDown();
  DXUTShutdown(0);
  UnmapViewOfFile(block);
  CloseHandle(mapping);
}
BENCHMARK(BM_SpectrumFrameDraw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
