#include "message_box_closer.h"

#include "library_message.h"

#include "mfc/thread.h"
#include "win/sync.h"
#include "win/window.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr DWORD kFirstLookMs = 1000;
constexpr DWORD kPollMs = 10;
constexpr DWORD kGiveUpMs = 8000;
// At exit a closer blocked in its send to a box is not waited for longer.
constexpr DWORD kExitWaitMs = 1000;

// Never destroyed: closers may still run while static objects go.
struct Closers {
  std::mutex mutex;
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<CWinThread*> threads;
};

Closers& All() {
  static auto* closers = new Closers;
  return *closers;
}

void StopAll() {
  Closers& c = All();
  SetEvent(c.stop);
  std::lock_guard<std::mutex> lock(c.mutex);
  for (CWinThread* t : c.threads) {
    if (WaitForSingleObject(t->m_hThread, kExitWaitMs) == WAIT_OBJECT_0) delete t;
  }
  c.threads.clear();
}

// Sleeps; false when the process is ending.
bool Pause(DWORD ms) { return WaitForSingleObject(All().stop, ms) == WAIT_TIMEOUT; }

UINT CloserThread(void* parameter) {
  const auto delay = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
  if (!Pause(kFirstLookMs)) return 0;
  HWND box = 0;
  DWORD waited = 0;
  while (box == 0 && waited < kGiveUpMs) {
    if (!Pause(kPollMs)) return 0;
    box = FindWindowA("#32770", kLibraryName);
    if (box == 0) waited += kPollMs;
  }
  if (delay > waited && !Pause(delay - waited)) return 0;
  if (box != 0) SendMessageA(box, WM_COMMAND, IDRETRY, 0);
  return 0;
}

// Ended threads are forgotten as new ones start.
void Keep(CWinThread* thread) {
  Closers& c = All();
  std::lock_guard<std::mutex> lock(c.mutex);
  std::erase_if(c.threads, [](CWinThread* t) {
    if (WaitForSingleObject(t->m_hThread, 0) != WAIT_OBJECT_0) return false;
    delete t;
    return true;
  });
  c.threads.push_back(thread);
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
  CWinThread* thread = AfxBeginThread(&CloserThread, reinterpret_cast<void*>(static_cast<std::uintptr_t>(delayMs)),
                                      THREAD_PRIORITY_LOWEST, 0, CREATE_SUSPENDED);
  if (thread == nullptr) return;
  thread->m_bAutoDelete = FALSE;
  thread->ResumeThread();
  Keep(thread);
}
