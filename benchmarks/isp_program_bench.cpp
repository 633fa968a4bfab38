// Workloads:
//   BM_ProgramAndVerify8K: the firmware updater dialog (offscreen) programs an
//     8 KB image into a bootloader waiting on the simulated bench, whose
//     replies reach the PC at the link's real rate (921600 baud), and verifies
//     it ("Verify" ticked), from the click on "Prog" to the end of the
//     verification. Counters:
//       total_ms       the whole run as the user waits for it;
//       floor_ms       the updater's own pauses (2 ms a block, 40 ms before
//                      every 32nd, 5 ms before the verification, 600 ms of
//                      the verdict) plus the link time of every reply frame;
//       overhead_ms_per_block  (total - floor) over the 2048 block exchanges
//                      (1024 programmed, 1024 read back).
#include "velkon_bench_rig.h"

#include "dll_win_reg.h"
#include "isp_dialog.h"
#include "library_message.h"
#include "library_module.h"

#include "mfc/testing.h"
#include "sim/bootloader.h"
#include "sim/frames.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

namespace {

constexpr int kBlocks = 1024;  // 8 KB
constexpr double kPausesMs = kBlocks * 2.0 + (kBlocks / 32) * (40.0 - 2.0) + 5.0 + 600.0;

std::string WriteImage(const std::string& dir) {
  std::mt19937 rng(8);
  std::string text;
  for (int address = 0; address < kBlocks * 8; address += 16) {
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    text += FormatText(":10%04X00", static_cast<unsigned>(address));
    for (int i = 0; i < 16; ++i) {
      const unsigned b = rng() & 0xFF;
      sum += b;
      text += FormatText("%02X", b);
    }
    text += FormatText("%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  }
  text += ":00000001FF\n";
  const std::string path = dir + "/firmware.hex";
  std::ofstream(path) << text;
  return path;
}

// Link time of the bootloader's replies, from the requests it logged.
double ReplyLinkMs(const std::vector<sim::BootLogEntry>& log) {
  double bytes = 0;
  auto frame = [](std::size_t payload) { return static_cast<double>(sim::EncodeAdapterFrame(0, 0, sim::Bytes(payload)).size()); };
  for (const auto& e : log) {
    switch (e.kind) {
      case sim::BootFrame::Ping: case sim::BootFrame::Block: case sim::BootFrame::Select: bytes += frame(1); break;
      case sim::BootFrame::Version: bytes += frame(2); break;
      case sim::BootFrame::Announce: bytes += frame(0); break;
      case sim::BootFrame::ReadBack: bytes += frame(8); break;
      default: break;
    }
  }
  return bytes / sim::Bench::kLineBytesPerSecond * 1000.0;
}

void BM_ProgramAndVerify8K(benchmark::State& state) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (!mfc::testing::EnsureApplication()) {
    state.SkipWithError("no Qt application");
    return;
  }
  velkon_bench::Rig rig(/*paced=*/true);
  auto& device = rig.adapter->Add<sim::BootableDevice>(0x03, "Sensor", sim::BootloaderOptions{.startInBootloader = true});
  if (!rig.Open()) {
    state.SkipWithError("adapter did not open");
    return;
  }
  {
    CDLLWinReg settings;
    settings.OpenSettingsKey();
    settings.WriteSettingDword("check_verify", 1);
    settings.WriteSettingDword("check_run", 0);
  }
  const std::string path = WriteImage(std::filesystem::temp_directory_path().string());
  mfc::testing::SetFileDialogAnswer([&](const mfc::testing::FileDialogRequest&) { return std::optional<std::string>(path); });
  double totalMs = 0;
  double floorMs = 0;
  std::int64_t failures = 0;
  AFX_MANAGE_STATE(LibraryModuleState());  // as CAN_ISP_Dialog shows the updater
  for (auto _ : state) {
    const std::size_t logged = device.Log().size();
    double ms = 0;
    CISP_Dlg dlg(nullptr, rig.handle);
    mfc::testing::RunModal(dlg, [&](mfc::testing::DialogDriver& d) {
      d.Click(IDC_ISP_FILE);
      const auto start = velkon_bench::Clock::now();
      d.Click(IDC_ISP_PROG);
      const bool done = d.WaitUntil(
          [&] { return dlg.verifyingRunning.load() == 0 && d.Enabled(IDC_ISP_PROG) && d.Text(IDC_ISP_PROG) == "Prog" &&
                       d.Text(IDC_ISP_MONITOR) != "Open bootloader" && d.Enabled(IDC_ISP_FILE) &&
                       static_cast<COLORREF>(SendMessageA(d.Item(IDC_ISP_PROGRESS), PBM_GETBKCOLOR, 0, 0)) == kIspDarkGrey; },
          120000);
      ms = std::chrono::duration<double, std::milli>(velkon_bench::Clock::now() - start).count();
      failures += !done || d.Text(IDC_ISP_MONITOR) != "Verify OK";
      d.Click(IDOK);
    });
    const auto log = device.Log();
    const std::vector<sim::BootLogEntry> run(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end());
    const double floor = kPausesMs + ReplyLinkMs(run);
    state.SetIterationTime(ms / 1000.0);
    totalMs += ms;
    floorMs += floor;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["total_ms"] = totalMs / n;
  state.counters["floor_ms"] = floorMs / n;
  state.counters["overhead_ms_per_block"] = (totalMs - floorMs) / n / (2.0 * kBlocks);
  state.counters["failures"] = static_cast<double>(failures);
  mfc::testing::SetFileDialogAnswer(nullptr);
}

}  // namespace

BENCHMARK(BM_ProgramAndVerify8K)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK_MAIN();
