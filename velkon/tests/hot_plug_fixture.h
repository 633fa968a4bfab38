// A host of the hot-plug exports: a notification window on the test's thread
// that forwards WM_DEVICECHANGE to USBCAN_HotPlugHandler, the handler's pauses
// recorded instead of slept; most tests put it on a simulated bench.
#pragma once

#include "can_handle.h"
#include "hot_plug.h"
#include "hot_plug_path.h"
#include "test_support.h"

#include "sim/bench.h"
#include "velkon.h"
#include "win/devnotify.h"
#include "win/window.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velkon_test {

inline std::vector<DWORD>& Pauses() {
  static std::vector<DWORD> pauses;  // the handler runs on the test's thread
  return pauses;
}
inline void RecordPause(DWORD ms) { Pauses().push_back(ms); }

struct Handled {
  WPARAM event;
  bool header;
  int result;
  std::string name;  // the device interface's name, when the header is one
};

// The notification window alone, with whatever driver backends the test
// registers.
class HotPlugWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageBoxRecorder().Clear();
    SetSystemDeviceMonitorEnabled(false);
    SetHotPlugSleepForTest(&RecordPause);
    Pauses().clear();
    WindowCreateInfo info;
    info.className = "HotPlugHost";
    info.proc = [this](HWND, UINT message, WPARAM wp, LPARAM lp) -> LRESULT {
      if (message != WM_DEVICECHANGE) return 0;
      auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
      const auto name = InterfaceName(header);
      handled.push_back({wp, lp != 0, USBCAN_HotPlugHandler(handle, static_cast<std::uint32_t>(wp), header),
                         name.value_or("")});
      return TRUE;
    };
    window = CreateLayerWindow(info);
    ASSERT_NE(window, 0u);
  }
  void TearDown() override {
    CAN_Close(handle);
    handle = nullptr;
    DestroyWindow(window);
    SetHotPlugSleepForTest(nullptr);
  }

  CAdapterLink& link() { return handle->link; }

  // The lists as EnumerateAdapters leaves them when nothing is attached: the
  // "No CAN" placeholder and a count of 0. (Set by hand: that listing's
  // self-closing box leaves a thread behind that outlives the test.)
  void ListNothing() {
    link().adapterCount = 0;
    link().selectedIndex = -1;
    link().adapterDescriptions = {"No CAN"};
    link().adapterSerials = {""};
    link().adapterRates = {0};
  }

  // Answers this thread's messages until `done` holds (false after 10 s: a
  // guard against a lost notification, not a measure of speed).
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      MSG msg;
      while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      if (done()) break;
      if (std::chrono::steady_clock::now() > end) return false;
      WaitMessageTimeout(20);
    }
    return true;
  }

  // Each change ends with one header-less notice; waits for it and returns
  // the handler's results for the change's device-interface notices.
  std::vector<int> Settle() {
    const std::size_t before = seenChanges_;
    auto changes = [&] {
      std::size_t n = 0;
      for (const Handled& h : handled) n += !h.header;
      return n;
    };
    EXPECT_TRUE(PumpUntil([&] { return changes() > before; }));
    std::vector<int> results;
    for (std::size_t i = firstUnsettled_; i < handled.size(); ++i)
      if (handled[i].header) results.push_back(handled[i].result);
    firstUnsettled_ = handled.size();
    seenChanges_ = changes();
    return results;
  }

  ScopedSettingsStore store;
  CAN_HANDLE handle = nullptr;
  HWND window = 0;
  std::vector<Handled> handled;

 private:
  std::size_t firstUnsettled_ = 0;
  std::size_t seenChanges_ = 0;
};

// Paced: the bench delivers to the PC at the line's rate, as a real adapter.
template <bool Paced>
class HotPlugHost : public HotPlugWindow {
 protected:
  // A handle as CAN_Open leaves it: the "CAN" adapters listed and, when
  // `open` names one, that one open; then hot-plug set up on the window.
  void Open(const char* open, CComboBox* hotPlugCombo = nullptr) {
    handle = new CCanHandle;
    link().EnumerateAdapters("CAN");
    if (open != nullptr) {
      link().adapterName = open;
      ASSERT_EQ(link().OpenAdapter(), 1);
    }
    USBCAN_SetHotPlugUSB(handle, window, hotPlugCombo);
    MessageBoxRecorder().Clear();
  }

  std::vector<int> Unplug(sim::Adapter& a) {
    a.Detach();
    return Settle();
  }
  std::vector<int> Plug(sim::Adapter& a) {
    a.Attach();
    return Settle();
  }

  sim::Bench bench{sim::BenchOptions{.realTime = true, .paced = Paced}};
  sim::Adapter& first = bench.AddAdapter("CAN USB Adapter", "SIM00001");
  sim::Adapter& second = bench.AddAdapter("CAN USB Second", "SIM00002");
  sim::BenchRegistration registration{bench};
};

using HotPlugTest = HotPlugHost<false>;

}  // namespace velkon_test
