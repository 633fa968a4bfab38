// The panel's acquisition: eight receive channels on the device IDs 0x81 to
// 0x88 and a time-critical thread that wakes on any of them, decodes the
// samples of 0x81 and pushes the latest values into the running displays'
// blocks after every wake-up.
//
// Threads: Start and Stop run on the user-interface thread; the acquisition
// thread reads `handle_` and calls DisplayPrograms::Push (which has its own
// lock). The thread is joined by Stop, without handling window messages, so
// `lampOn` must not wait for the user-interface thread.
#pragma once

#include "display_programs.h"

#include "mfc/sync.h"
#include "mfc/thread.h"
#include "velkon.h"

#include <atomic>
#include <cstdint>
#include <functional>

inline constexpr int kDataChannels = 8;
inline constexpr std::uint8_t kFirstDataChannelId = 0x81;
inline constexpr UINT kAcquisitionExitCode = 238;

class Acquisition {
 public:
  explicit Acquisition(DisplayPrograms& displays) : displays_(displays) {}
  ~Acquisition();  // stops a running thread
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

  // Opens the eight channels and starts the thread, which calls `lampOn`
  // first. The sync timer is the caller's.
  void Start(CAN_HANDLE handle, std::function<void()> lampOn);
  // Closes the channels, then signals the stop event and joins the thread.
  void Stop();
  bool running() const { return acquisitionThread != nullptr; }

  // Passes made since Start (each wake-up by a channel is one).
  std::uint64_t passes() const;

  CEvent stopEvent;
  CEvent channelEvent[kDataChannels];
  CWinThread* acquisitionThread = nullptr;

 private:
  static UINT AcquisitionThread(LPVOID self);
  UINT Run();

  DisplayPrograms& displays_;
  CAN_HANDLE handle_ = nullptr;
  std::function<void()> lampOn_;
  std::atomic<std::uint64_t> passes_{0};
};
