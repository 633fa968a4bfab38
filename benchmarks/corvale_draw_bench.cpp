// Workloads, each one frame of the spectrum display into its 500 x 416 back
// buffer, headless (clear, grid, spectrum trace of a noisy sine, held peaks,
// the dialog's controls and labels):
//   SpectrumFrameDraw: just that.
//   SpectrumFrameDrawZoomRectangle: with a right drag in zoom mode under way,
//     so the zoom rectangle is drawn too.
//   SpectrumFrameDrawMeasurement: with a right drag in measure mode under way,
//     so the measure marker and its read-out are drawn too.
// "fit_in_60fps_frame" is how many such frames fit in the time of one frame
// at 60 frames per second.
#include "spectrum_compute.h"
#include "spectrum_controls.h"
#include "spectrum_draw.h"
#include "spectrum_program.h"

#include "dxkit/dxut.h"
#include "win/filemapping.h"
#include "win/sync.h"
#include "win/window.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace {

void SendMouse(UINT message, WPARAM keys, int x, int y) {
  SendMessageA(DXUTGetHWND(), message, keys,
               MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)));
}

// Ends any right drag and starts one in the given mode from (150, 120) to
// (330, 260).
void StartRightDrag(int comboIndex) {
  SendMouse(WM_RBUTTONUP, 0, 330, 260);
  CDXUTComboBox* combo = g_SampleUI.GetComboBox(kRightButtonCombo);
  combo->SetSelectedByIndex(static_cast<UINT>(comboIndex));
  SpectrumControlEvent(EVENT_COMBOBOX_SELECTION_CHANGED, kRightButtonCombo, combo, nullptr);
  SendMouse(WM_RBUTTONDOWN, MK_RBUTTON, 150, 120);
  SendMouse(WM_MOUSEMOVE, MK_RBUTTON, 250, 200);
  SendMouse(WM_MOUSEMOVE, MK_RBUTTON, 330, 260);
}

void DrawFrames(benchmark::State& state) {
  IDirect3DDevice9* device = DXUTGetD3DDevice();
  if (device == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) SpectrumFrameDraw(device, 0.0, 1.0f / 60.0f, nullptr);
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  const double perFrame = spent.count() / static_cast<double>(state.iterations());
  state.counters["fit_in_60fps_frame"] = (1.0 / 60.0) / perFrame;
}

void BM_SpectrumFrameDraw(benchmark::State& state) {
  SendMouse(WM_RBUTTONUP, 0, 330, 260);
  DrawFrames(state);
}
BENCHMARK(BM_SpectrumFrameDraw)->Unit(benchmark::kMicrosecond);

void BM_SpectrumFrameDrawZoomRectangle(benchmark::State& state) {
  StartRightDrag(0);
  if (!zoomRectShown) state.SkipWithError("no zoom rectangle");
  DrawFrames(state);
}
BENCHMARK(BM_SpectrumFrameDrawZoomRectangle)->Unit(benchmark::kMicrosecond);

void BM_SpectrumFrameDrawMeasurement(benchmark::State& state) {
  StartRightDrag(1);
  if (!measureShown) state.SkipWithError("no measurement");
  DrawFrames(state);
}
BENCHMARK(BM_SpectrumFrameDrawMeasurement)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      kSpectrumBlockSize, kSpectrumBlockName);
  auto* block = static_cast<SpectrumBlock*>(
      MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSpectrumBlockSize));
  if (block == nullptr) {
    std::fprintf(stderr, "no block\n");
    return 1;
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

  if (!SpectrumStartUp()) {
    std::fprintf(stderr, "start-up failed\n");
    return 1;
  }
  // Held peaks from the start, as after a click on Hold Peak.
  g_SampleUI.GetCheckBox(kHoldPeakCheck)->SetChecked(true);
  SpectrumControlEvent(EVENT_CHECKBOX_CHANGED, kHoldPeakCheck, nullptr, nullptr);
  for (int i = 0; i < 10; ++i) {
    DXUTRender3DEnvironment();
    Sleep(5);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  SpectrumShutDown();
  DXUTShutdown(0);
  UnmapViewOfFile(block);
  CloseHandle(mapping);
  return 0;
}
