// A simulated bench with one adapter, registered as the driver's only backend,
// and a handle whose link opens that adapter.
#pragma once

#include "can_handle.h"
#include "test_support.h"

#include "sim/bench.h"
#include "sim/devices.h"
#include "sim/frames.h"
#include "velkon.h"

#include <chrono>
#include <functional>
#include <thread>

namespace velkon_test {

inline constexpr const char* kAdapterName = "CAN USB Adapter";
inline constexpr const char* kAdapterSerial = "SIM00001";

// Polls `done` for up to `limit`.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class BenchTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageBoxRecorder().Clear(); }
  void TearDown() override {
    CAN_Close(handle);
    handle = nullptr;
  }

  // A handle on the bench's adapter, opened as CAN_Open would leave it.
  void Open() {
    handle = new CCanHandle;
    handle->link.adapterName = kAdapterName;
    ASSERT_EQ(handle->link.EnumerateAdapters(""), 1);
    ASSERT_EQ(handle->link.OpenAdapter(), 1);
    // The link threads purge the driver as they start; bytes injected before
    // that would be lost, so wait for the open sequence's purge and theirs.
    ASSERT_TRUE(Eventually([&] { return adapter.line().purges >= 3; }));
    MessageBoxRecorder().Clear();
  }

  ScopedSettingsStore store;
  sim::Bench bench{sim::BenchOptions{.realTime = true, .paced = false}};
  sim::Adapter& adapter = bench.AddAdapter(kAdapterName, kAdapterSerial);
  sim::BenchRegistration registration{bench};
  CAN_HANDLE handle = nullptr;
};

}  // namespace velkon_test
