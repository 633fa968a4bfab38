// Workloads:
//   BM_QueueCommandsWithoutAdapter/<commands>: CAN_SendCommand <commands> times
//     on a handle whose adapter is not open, so nothing drains the transmit
//     queue; past a capacity of 4000 bytes every push raises the overflow
//     warning, which is counted here instead of shown. Reports commands per
//     second and the bytes moved to make room per command.
#include "can_handle.h"

#include "velkon.h"
#include "win/messagebox.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

namespace {

class CountingPresenter final : public MessageBoxPresenter {
 public:
  int Present(const MessageBoxRequest& box) override {
    ++shown;
    return box.defaultAnswer();
  }
  std::atomic<std::int64_t> shown{0};
};

void BM_QueueCommandsWithoutAdapter(benchmark::State& state) {
  auto boxes = std::make_shared<CountingPresenter>();
  SetMessageBoxPresenter(boxes);
  const auto commands = state.range(0);
  std::int64_t moved = 0;
  for (auto _ : state) {
    // A handle opens its settings key, which writes the store: not timed.
    state.PauseTiming();
    auto handle = std::make_unique<CCanHandle>();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < commands; ++i) CAN_SendCommand(handle.get(), 0x81, 0xF0, 0, 0);
    state.PauseTiming();
    moved += handle->link.txQueue.BytesMoved();
    handle.reset();
    state.ResumeTiming();
  }
  SetMessageBoxPresenter(nullptr);
  const auto total = static_cast<double>(state.iterations() * commands);
  state.counters["commands_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["bytes_moved_per_command"] = static_cast<double>(moved) / total;
  state.counters["warnings_per_command"] = static_cast<double>(boxes->shown) / total;
}
BENCHMARK(BM_QueueCommandsWithoutAdapter)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
