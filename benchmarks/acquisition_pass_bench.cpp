// Workloads:
//   BM_AcquisitionPass: one pass of the panel's acquisition thread with both
//     displays running: the wait on its nine objects (eight channel events and
//     the stop event) finds the 0x81 channel's event set, CAN_ReadData takes
//     six bytes, they are decoded as a SensorSample, and the values are pushed
//     into the spectrum block and the waveform block. Before each pass the
//     library's decoder and dispatch append one adapter frame of 0x81 to the
//     channel, as the receive thread does (not timed), so every pass finds the
//     one sample the sensor has just sent. Reports the mean and the slowest
//     pass, and how they compare with the 400 us between two samples at the
//     highest sample rate (2500 samples/s).
//     /0: caches warm from the previous pass. /1: 4 MB are written between two
//     passes (not timed), so the blocks and the channel come from beyond the
//     core's own caches, as after 400 us of other work.
#include "can_handle.h"
#include "p_decoder.h"

#include "displayblocks/sample_push.h"
#include "mfc/sync.h"
#include "sensor/vocabulary.h"
#include "sim/frames.h"
#include "velkon.h"
#include "win/sync.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBudgetUs = 1e6 / 2500.0;
constexpr std::uint8_t kFirstChannelId = 0x81;
constexpr int kChannels = 8;

// A block in page-aligned zeroed memory, as a new mapping of it would be.
template <typename Block>
struct MappedLike {
  MappedLike() {
    constexpr std::size_t kPage = 4096;
    const std::size_t size = (sizeof(Block) + kPage - 1) / kPage * kPage;
    block = static_cast<Block*>(std::aligned_alloc(kPage, size));
    std::memset(static_cast<void*>(block), 0, size);
  }
  ~MappedLike() { std::free(block); }
  MappedLike(const MappedLike&) = delete;
  MappedLike& operator=(const MappedLike&) = delete;
  Block* block = nullptr;
};

struct SentFrame {
  sensor::SensorSample sample;
  sim::Bytes frame;  // the adapter frame of 0x81 that carries it
};

// One period of a slow three-value signal.
std::vector<SentFrame> SensorFrames(int count) {
  std::vector<SentFrame> frames;
  for (int i = 0; i < count; ++i) {
    const double phase = 2.0 * std::numbers::pi * i / count;
    const sensor::SensorSample s{static_cast<std::uint16_t>(32768 + 30000 * std::sin(phase)),
                                 static_cast<std::uint16_t>(32768 + 30000 * std::cos(phase)),
                                 static_cast<std::uint16_t>(i * 65535 / count)};
    const auto bytes = sensor::EncodeSample(s);
    frames.push_back({s, sim::EncodeAdapterFrame(kFirstChannelId, 0, sim::Bytes(bytes.begin(), bytes.end()))});
  }
  return frames;
}

void BM_AcquisitionPass(benchmark::State& state) {
  auto handle = std::make_unique<CCanHandle>();
  CEvent channelEvent[kChannels];
  CEvent stopEvent;
  for (int i = 0; i < kChannels; ++i) {
    CAN_RxChannelOpen(handle.get(), &channelEvent[i], static_cast<std::int16_t>(kFirstChannelId + i));
  }
  HANDLE waits[kChannels + 1];
  for (int i = 0; i < kChannels; ++i) waits[i] = channelEvent[i].m_hObject;
  waits[kChannels] = stopEvent.m_hObject;

  MappedLike<SpectrumBlock> spectrum;
  MappedLike<OscilloscopeBlock> oscilloscope;
  EnableOscilloscopeTraces(*oscilloscope.block);

  const std::vector<SentFrame> frames = SensorFrames(2500);
  CPDecoder decoder;
  std::uint8_t buffer[8] = {};
  sensor::SensorSample latest;
  std::size_t next = 0;
  double totalUs = 0, slowestUs = 0;
  bool wrongWake = false;
  const bool evict = state.range(0) != 0;
  std::vector<std::uint8_t> other(evict ? 4u << 20 : 0);

  for (auto _ : state) {
    for (std::uint8_t b : frames[next].frame) {
      decoder.DecodeByte(b);
      if (decoder.FrameComplete()) handle->link.DispatchFrame(decoder);
    }
    next = (next + 1) % frames.size();
    if (evict) {
      for (std::size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<std::uint8_t>(other[i] + 1);
      benchmark::DoNotOptimize(other.data());
    }

    const auto t0 = Clock::now();
    const DWORD woken = WaitForMultipleObjects(kChannels + 1, waits, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0) {
      CAN_ReadData(handle.get(), kFirstChannelId, buffer, 6);
      latest = sensor::DecodeSample(buffer);
    } else {
      wrongWake = true;
    }
    PushSensorValues(spectrum.block, oscilloscope.block, latest.value1, latest.value2, latest.value3);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    state.SetIterationTime(us * 1e-6);
    totalUs += us;
    slowestUs = std::max(slowestUs, us);
  }

  // The last pass must have carried the last frame's sample into both blocks.
  const sensor::SensorSample sent = frames[(next + frames.size() - 1) % frames.size()].sample;
  if (wrongWake || !(latest == sent) ||
      spectrum.block->samples[2 * kSpectrumPairs - 2] != static_cast<float>(sent.value1) ||
      oscilloscope.block->trace[2][kTraceLength - 1] != ScreenRowOf(sent.value3) ||
      CAN_ReadData(handle.get(), kFirstChannelId, buffer, 0) != 0) {
    state.SkipWithError("a pass did not carry its sample");
    return;
  }
  const double meanUs = totalUs / static_cast<double>(state.iterations());
  state.counters["pass_us"] = meanUs;
  state.counters["slowest_pass_us"] = slowestUs;
  state.counters["budget_us"] = kBudgetUs;
  state.counters["budget_used_pct"] = meanUs / kBudgetUs * 100.0;
  state.counters["passes_per_budget"] = kBudgetUs / meanUs;
}

}  // namespace

BENCHMARK(BM_AcquisitionPass)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcquisitionPass)->Arg(1)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
