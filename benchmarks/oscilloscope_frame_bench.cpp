// oscilloscope_frame: one ScopeFrameDraw (clear, graticule copy, four enabled
// traces of 500 points, the five controls) into the 680 x 544 back buffer.
#include "oscilloscope.h"

#include "dxkit/testing.h"
#include "win/filemapping.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void ScopeFrame(benchmark::State& state) {
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(OscilloscopeBlock), "MyFileMappingObject");
  auto* block = static_cast<OscilloscopeBlock*>(
      MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(OscilloscopeBlock)));
  // The test short-circuits: without a mapped block, ScopeStartUp is not called.
  if (!block || !ScopeStartUp(nullptr)) {
    state.SkipWithError("no block or no device");
    return;
  }
  for (int k = 0; k < 4; ++k) {
    block->traceEnabled[k] = 1;
    // Each trace is a sawtooth of 60 values, the bands starting 80 apart: trace 0 runs from 100 to
    // 159, trace 3 from 340 to 399, so no two traces share a value.
    for (int j = 0; j < 500; ++j) block->trace[k][j] = static_cast<std::uint16_t>(100 + k * 80 + j % 60);
  }
  IDirect3DDevice9* device = DXUTGetD3DDevice();
  for (auto _ : state) {
    ScopeFrameDraw(device, 0, 0.016f, nullptr);
    // Makes the compiler treat memory as read here, so the frame's writes cannot be dropped as
    // unused.
    benchmark::ClobberMemory();
  }
  ScopeCloseBlock();
  dxkit::testing::ResetKit();
  UnmapViewOfFile(block);
  CloseHandle(mapping);
}
BENCHMARK(ScopeFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The final 0 keeps a platform already set in the environment; offscreen is only the default.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
