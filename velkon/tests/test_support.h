// Shared helpers of the library's tests: a private settings store, recorded
// message boxes, reading frames back out of a transmit queue, and a guard
// that names a case that hangs.
#pragma once

#include "tx_buffer_usb.h"

#include "win/messagebox.h"
#include "win/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkon_test {

// Message boxes are recorded, whatever the test runner's environment says.
inline const bool kRecordMessageBoxes = setenv("VELKON_MESSAGEBOX", "record", 1) == 0;

using Bytes = std::vector<std::uint8_t>;

// Points the registry store at a fresh directory for the test's lifetime.
// Child processes inherit it through XDG_CONFIG_HOME.
class ScopedSettingsStore {
 public:
  ScopedSettingsStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velkon-test-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    SetRegistryStoreDirectory((std::filesystem::path(dir_) / "velkon-system").string());
  }
  ~ScopedSettingsStore() {
    SetRegistryStoreDirectory("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

struct Box {
  std::string text;
  std::string caption;
  UINT icon;
  bool operator==(const Box&) const = default;
};

inline void PrintTo(const Box& b, std::ostream* os) {
  *os << "{\"" << b.text << "\", \"" << b.caption << "\", icon 0x" << std::hex << b.icon << std::dec << "}";
}

inline std::vector<Box> RecordedBoxes() {
  std::vector<Box> out;
  for (const MessageBoxRequest& r : MessageBoxRecorder().Boxes()) out.push_back({r.text, r.caption, r.icon()});
  return out;
}

inline Box Warning(const std::string& text) { return {text, "velkon", MB_ICONEXCLAMATION}; }
inline Box ErrorBox(const std::string& text) { return {text, "velkon", MB_ICONERROR}; }
inline std::vector<Box> Warnings(const std::vector<std::string>& texts) {
  std::vector<Box> boxes;
  for (const auto& t : texts) boxes.push_back(Warning(t));
  return boxes;
}

// Everything queued for the adapter, taken out of the queue.
inline Bytes DrainQueue(CTxBufferUSB& queue) {
  Bytes all;
  std::uint8_t chunk[256];
  bool more = true;
  while (more) {
    const auto n = queue.TakeChunk(chunk, sizeof chunk, &more);
    all.insert(all.end(), chunk, chunk + n);
  }
  return all;
}

// Ends the test program, naming the case and what it was doing, when the case
// has not ended within `limit`: a thread that waits for itself never comes
// back to fail by itself, and CTest's limit would stop it much later.
class HangGuard {
 public:
  explicit HangGuard(std::string doing, std::chrono::seconds limit = std::chrono::seconds(20))
      : thread_([this, limit, doing = std::move(doing), test = CurrentTest()] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (ended_.wait_for(lock, limit, [&] { return done_; })) return;
          std::fprintf(stderr, "%s: still %s after %lld s; ending the test program\n", test.c_str(),
                       doing.c_str(), static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::abort();
        }) {}
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  static std::string CurrentTest() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "a test";
  }
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace velkon_test
