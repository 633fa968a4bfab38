#include "message_box_closer.h"

#include "library_message.h"

#include "mfc/thread.h"
#include "win/window.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

constexpr DWORD kFirstLookMs = 1000;
constexpr DWORD kPollMs = 10;
constexpr DWORD kGiveUpMs = 8000;
// At exit a closer blocked in its send to a box is not waited for longer.
constexpr auto kExitWait = std::chrono::seconds(1);

// The closers still running, and the stop at exit. Kept apart from the
// window layer's waits, which need the calling thread's queue (gone by the
// time exit handlers run), and never destroyed: closers may outlive statics.
struct Closers {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  int running = 0;
};

Closers& All() {
  static auto* closers = new Closers;
  return *closers;
}

void StopAll() {
  Closers& c = All();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.stopping = true;
  c.changed.notify_all();
  c.changed.wait_for(lock, kExitWait, [&] { return c.running == 0; });
}

// Sleeps; false when the process is ending.
bool Pause(DWORD ms) {
  Closers& c = All();
  std::unique_lock<std::mutex> lock(c.mutex);
  return !c.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return c.stopping; });
}

void CloseLibraryBox(DWORD delay) {
  if (!Pause(kFirstLookMs)) return;
  HWND box = 0;
  DWORD waited = 0;
  while (box == 0 && waited < kGiveUpMs) {
    if (!Pause(kPollMs)) return;
    box = FindWindowA("#32770", kLibraryName);
    if (box == 0) waited += kPollMs;
  }
  if (delay > waited && !Pause(delay - waited)) return;
  if (box != 0) SendMessageA(box, WM_COMMAND, IDRETRY, 0);
}

UINT CloserThread(void* parameter) {
  CloseLibraryBox(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter)));
  Closers& c = All();
  std::lock_guard<std::mutex> lock(c.mutex);
  --c.running;
  c.changed.notify_all();
  return 0;
}

}  // namespace

void StartMessageBoxCloser(DWORD delayMs) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    All();
    // The window layer's own state is made before the exit handler is
    // registered, so the handler runs while that state still exists.
    FindWindowA("#32770", kLibraryName);
    std::atexit(&StopAll);
  });
  Closers& c = All();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.stopping) return;
    ++c.running;
  }
  if (AfxBeginThread(&CloserThread, reinterpret_cast<void*>(static_cast<std::uintptr_t>(delayMs)),
                     THREAD_PRIORITY_LOWEST) == nullptr) {
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.running;
  }
}
