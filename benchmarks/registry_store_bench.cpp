// Workloads:
//   BM_RegistryStore/<keys>: a settings store of <keys> keys under
//     Software\velkon\bench, each with a REG_DWORD and a REG_SZ value (about
//     100 bytes of file a key). Each iteration reads a value of one key (open
//     the key, query, close: read_us) and writes it (a read-modify-write that
//     parses, changes and replaces the whole file under its lock: write_us).
//     Both are O(file), so 20000 keys cost about ten times 2000.
// The store is the one this process is given (see cmake/isolation.cpp), never
// the user's.
#include "win/registry.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string KeyPath(long i) {
  char name[64];
  std::snprintf(name, sizeof name, "Software\\velkon\\bench\\key%06ld", i);
  return name;
}

// The store as the registry writes it.
std::string StoreText(long keys) {
  std::string text =
      "# velkon registry store\nK\tSoftware\nK\tSoftware\\velkon\nK\tSoftware\\velkon\\bench\n";
  for (long i = 0; i < keys; ++i) {
    const std::string path = KeyPath(i);
    char period[16];
    std::snprintf(period, sizeof period, "%02lX000000", i & 0xFF);
    text += "K\t" + path + "\n";
    text += "V\t" + path + "\tSample_period\t4\t" + period + "\n";
    text += "V\t" + path + "\tAdapterName\t1\t5553422D43414E2041646170746572\n";
  }
  return text;
}

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_RegistryStore(benchmark::State& state) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string store = RegistryStorePath();
  if (std::getenv("VELKON_TEST_NAMESPACE") == nullptr || config == nullptr ||
      store.rfind(std::string(config) + "/", 0) != 0) {
    state.SkipWithError("no settings store of this run's own");
    return;
  }
  const long keys = state.range(0);
  HKEY root = nullptr;  // makes the store's directory
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\bench", 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &root, nullptr) != 0) {
    state.SkipWithError("the store cannot be made");
    return;
  }
  RegCloseKey(root);
  const std::string text = StoreText(keys);
  { std::ofstream(store, std::ios::binary | std::ios::trunc) << text; }

  {  // the first call meets a cold cache and a fresh heap: not what is measured
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, KeyPath(0).c_str(), 0, KEY_READ, &key) == 0) RegCloseKey(key);
  }
  Clock::duration reading{}, writing{};
  long i = 0;
  for (auto _ : state) {
    const std::string path = KeyPath(i++ * 7919 % keys);
    const Clock::time_point start = Clock::now();
    HKEY key = nullptr;
    DWORD period = 0, size = sizeof period;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_SET_VALUE, &key) != 0 ||
        RegQueryValueExA(key, "Sample_period", nullptr, nullptr, reinterpret_cast<BYTE*>(&period),
                         &size) != 0) {
      state.SkipWithError("a value of the store did not read");
      break;
    }
    const Clock::time_point read = Clock::now();
    ++period;
    const LONG written =
        RegSetValueExA(key, "Sample_period", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&period), 4);
    const Clock::time_point done = Clock::now();
    RegCloseKey(key);
    if (written != 0) {
      state.SkipWithError("a value of the store was not written");
      break;
    }
    reading += read - start;
    writing += done - read;
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["read_us"] = Microseconds(reading) / n;
  state.counters["write_us"] = Microseconds(writing) / n;
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RegistryStore)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
