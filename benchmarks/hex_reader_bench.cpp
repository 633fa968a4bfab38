// Workloads:
//   BM_LoadFullImage: LoadHexImage of a full 64 KB image written as 4096 data
//     records of 16 bytes with CR LF line ends (about 180 KB of text); reports
//     bytes_per_second of HEX text read.
#include "hex_reader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

std::string FullImageText() {
  std::mt19937 rng(64);
  std::string text;
  char line[64];
  for (unsigned address = 0; address < 65536; address += 16) {
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    int n = std::snprintf(line, sizeof line, ":10%04X00", address);
    text.append(line, static_cast<std::size_t>(n));
    for (int i = 0; i < 16; ++i) {
      const unsigned b = rng() & 0xFF;
      sum += b;
      n = std::snprintf(line, sizeof line, "%02X", b);
      text.append(line, static_cast<std::size_t>(n));
    }
    n = std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text.append(line, static_cast<std::size_t>(n));
  }
  text += ":00000001FF\r\n";
  return text;
}

void BM_LoadFullImage(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "hex-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = dir + "/full.hex";
  const std::string text = FullImageText();
  std::ofstream(path, std::ios::binary) << text;
  for (auto _ : state) {
    HexImage image;
    const int result = LoadHexImage(path, &image);
    if (result != 1 || image.highestAddress != 65535) {
      state.SkipWithError("the image did not read back whole");
      break;
    }
    benchmark::DoNotOptimize(image.data.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadFullImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
