// Workloads:
//   BM_DecodeSensorStream: DecodeByte over 1 MiB of back-to-back adapter frames
//     with six-byte payloads (the sensor data stream); reports MB/s decoded.
//   BM_DecodeMixedStream: the same with payload lengths 0 to 8 and a few bytes
//     of noise between frames.
#include "p_decoder.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Appends whole frames until the stream holds at least 1 MiB; the fixed seed gives the same bytes
// on each run.
std::vector<std::uint8_t> MakeStream(bool mixed) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> s;
  // The size is tested before a frame is added, so the last one can overrun by up to 16 bytes (the
  // longest frame with its noise is 17); the spare 32 avoid a reallocation.
  s.reserve((1u << 20) + 32);
  while (s.size() < (1u << 20)) {
    const std::uint8_t len = mixed ? static_cast<std::uint8_t>(rng() % 9) : 6;
    const std::uint8_t header[4] = {0, 0, 0x81, len};
    s.push_back(0x0F);
    s.push_back(0xAA);
    std::uint8_t sum = 0;
    for (std::uint8_t h : header) {
      s.push_back(h);
      sum = static_cast<std::uint8_t>(sum + h);
    }
    // The header's check byte is the complement of its sum modulo 256: with six payload bytes,
    // 0x81 + 0x06 = 0x87 gives 0x78.
    s.push_back(static_cast<std::uint8_t>(~sum));
    for (int i = 0; i < len; ++i) {
      const auto b = static_cast<std::uint8_t>(rng());
      s.push_back(b);
      sum = static_cast<std::uint8_t>(sum + b);
    }
    // The sum still includes the header, so this byte covers both parts; an empty payload gets no
    // second check byte.
    if (len > 0) s.push_back(static_cast<std::uint8_t>(~sum));
    if (mixed && rng() % 4 == 0) s.push_back(0x55);
  }
  return s;
}

void RunDecode(benchmark::State& state, bool mixed) {
  const std::vector<std::uint8_t> stream = MakeStream(mixed);
  CPDecoder decoder;
  std::int64_t frames = 0;
  for (auto _ : state) {
    for (std::uint8_t b : stream) {
      decoder.DecodeByte(b);
      frames += decoder.FrameComplete();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  // kIsRate divides the total by the elapsed time, so this reports frames per second.
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_DecodeSensorStream(benchmark::State& state) { RunDecode(state, false); }
void BM_DecodeMixedStream(benchmark::State& state) { RunDecode(state, true); }

}  // namespace

BENCHMARK(BM_DecodeSensorStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMixedStream)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
