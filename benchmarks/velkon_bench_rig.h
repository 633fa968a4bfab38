// Shared set-up of the library's system benchmarks: a private settings store,
// a simulated bench whose arrival hook stamps each arrival of bytes in
// the driver's queue, a handle opened on it, and CPU time per thread.
#pragma once

#include "can_handle.h"

#include "sim/bench.h"
#include "sim/devices.h"
#include "velkon.h"
#include "win/registry.h"
#include "win/sync.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velkon_bench {

using Clock = std::chrono::steady_clock;

// Times at which bytes reached the driver's queue, in order.
class Arrivals {
 public:
  static Arrivals& Get() {
    static Arrivals a;
    return a;
  }
  static void Hook() { Get().Stamp(); }
  void Stamp() {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(times_);
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

inline std::set<std::string> Tasks() {
  std::set<std::string> tasks;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) tasks.insert(e.path().filename());
  return tasks;
}

// CPU time of one thread of this process, in nanoseconds.
inline double TaskCpuNs(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

// Times a thread of this process has given up the CPU to wait.
inline double TaskSwitches(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stod(line.substr(24));
  }
  return 0;
}

inline double ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

class Rig {
 public:
  explicit Rig(bool paced)
      : bench_(sim::BenchOptions{.realTime = true, .paced = paced}, sim::HostHooks{&::SetEvent, nullptr, &Arrivals::Hook}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velkon-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    SetRegistryStoreDirectory(dir_);
    setenv("VELKON_MESSAGEBOX", "stderr", 1);
    adapter = &bench_.AddAdapter("CAN USB Adapter", "SIM00001");
    registration_ = std::make_unique<sim::BenchRegistration>(bench_);
  }
  ~Rig() {
    CAN_Close(handle);
    registration_.reset();
    SetRegistryStoreDirectory("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens the handle; the threads that appear meanwhile are the link's.
  bool Open() {
    const std::set<std::string> before = Tasks();
    handle = new CCanHandle;
    handle->link.adapterName = "CAN USB Adapter";
    if (handle->link.EnumerateAdapters("") != 1 || handle->link.OpenAdapter() != 1) return false;
    for (const std::string& t : Tasks()) {
      if (!before.count(t)) linkThreads.push_back(t);
    }
    return true;
  }
  double LinkThreadsSwitches() const {
    double n = 0;
    for (const std::string& t : linkThreads) n += TaskSwitches(t);
    return n;
  }
  double LinkThreadsCpuNs() const {
    double ns = 0;
    for (const std::string& t : linkThreads) ns += TaskCpuNs(t);
    return ns;
  }

  sim::Adapter* adapter = nullptr;
  CAN_HANDLE handle = nullptr;
  std::vector<std::string> linkThreads;

 private:
  std::string dir_;
  sim::Bench bench_;
  std::unique_ptr<sim::BenchRegistration> registration_;
};

}  // namespace velkon_bench
