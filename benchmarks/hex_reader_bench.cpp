// Workloads:
//   BM_LoadFullImage: LoadHexImage of a full 64 KB image written as 4096 data
//     records of 16 bytes with CR LF line ends (about 180 KB of text); reports
//     bytes_per_second of HEX text read.
//   BM_ReadPastLongRun/<MiB>: LoadHexImage of a start record followed by
//     <MiB> MiB of letters without white space, then the end-of-file record:
//     the rest of the text must be read past. Reports bytes_per_second of the
//     file read.
//   BM_SparseFile/<kind>/<MiB>: LoadHexImage of a sparse file of <MiB> MiB,
//     all of it a hole but for a leading colon (colon: an empty data record
//     whose rest is passed without reading it) or nothing (no_colon: the first
//     text fails at once). Neither time grows with the file.
#include "hex_reader.h"

#include "win/messagebox.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The reader's messages are answered at once.
class SilentPresenter final : public MessageBoxPresenter {
 public:
  int Present(const MessageBoxRequest& box) override { return box.defaultAnswer(); }
};

// Loads a file of `head`, `size` bytes in all, then `tail`; the bytes between
// are `fill`, or a hole when fill is NUL.
void LoadLongRun(benchmark::State& state, const std::string& head, char fill, const std::string& tail,
                 int expected) {
  SetMessageBoxPresenter(std::make_shared<SilentPresenter>());
  std::string dir = (std::filesystem::temp_directory_path() / "hex-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = dir + "/long.hex";
  const auto size = static_cast<std::uintmax_t>(state.range(0)) << 20;
  {
    std::ofstream out(path, std::ios::binary);
    out << head;
    if (fill != '\0') {
      const std::string block(1 << 20, fill);
      for (std::uintmax_t left = size - head.size() - tail.size(); left > 0;) {
        const auto n = std::min<std::uintmax_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
  }
  std::filesystem::resize_file(path, size - tail.size());
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
  for (auto _ : state) {
    HexImage image;
    if (LoadHexImage(path, &image) != expected) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  std::filesystem::remove_all(dir);
  SetMessageBoxPresenter(nullptr);
}

void BM_ReadPastLongRun(benchmark::State& state) { LoadLongRun(state, ":00000003FD", 'A', "\n:00000001FF", 1); }
BENCHMARK(BM_ReadPastLongRun)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_SparseFile(benchmark::State& state, const char* head, int expected) {
  LoadLongRun(state, head, '\0', "", expected);
}
BENCHMARK_CAPTURE(BM_SparseFile, colon, ":", -1)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SparseFile, no_colon, "", -2)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
