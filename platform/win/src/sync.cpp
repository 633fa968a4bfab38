// Events, waits, critical sections, threads and clocks.
//
// All waitable state (event flags, thread completion) is guarded by one
// process-wide mutex. Each blocked wait owns a waiter and is listed on every
// object it waits for, so a SetEvent wakes exactly the threads that care. One
// mutex keeps the any-of/all-of logic free of lock-order problems; every
// critical region under it is a few instructions long.
//
// A waiter sleeps on a futex word of its own, outside the mutex, and is woken
// after the waker has released the mutex: a woken thread then finds the mutex
// free, and no wake-up costs a system call unless its thread really sleeps. (A
// condition variable would leave the mutex marked contended after every wait,
// which costs each later unlock a system call.) A waiter is reference counted,
// so a late wake-up never touches a finished wait.
#include "win/sync.h"

#include "win/kernel_object.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>

struct Waiter {
  // Armed (0) under the wait mutex before each check; the thread sleeps only
  // after moving it to Sleeping, and a waker that finds Sleeping makes the call.
  enum : std::uint32_t { kArmed = 0, kWoken = 1, kSleeping = 2 };
  alignas(4) std::uint32_t state = kArmed;  // futex word, accessed atomically
  std::atomic<int> refs{1};

  std::atomic_ref<std::uint32_t> State() { return std::atomic_ref<std::uint32_t>(state); }
};

namespace {

void Unref(Waiter* waiter) {
  if (waiter->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete waiter;
}

void Wake(Waiter* waiter) {
  if (waiter->State().exchange(Waiter::kWoken, std::memory_order_release) == Waiter::kSleeping) {
    syscall(SYS_futex, &waiter->state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

// Sleeps until woken or `deadline` (monotonic clock; null: none). False once
// the deadline has passed.
bool Park(Waiter* waiter, const timespec* deadline) {
  std::uint32_t armed = Waiter::kArmed;
  if (!waiter->State().compare_exchange_strong(armed, Waiter::kSleeping, std::memory_order_acquire)) {
    return true;  // woken already
  }
  const long rc = syscall(SYS_futex, &waiter->state, FUTEX_WAIT_BITSET_PRIVATE, Waiter::kSleeping, deadline,
                          nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(rc == -1 && errno == ETIMEDOUT);
}

timespec DeadlineAfter(DWORD milliseconds) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(milliseconds / 1000);
  ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
  if (ts.tv_nsec >= 1'000'000'000L) {
    ts.tv_nsec -= 1'000'000'000L;
    ++ts.tv_sec;
  }
  return ts;
}

}  // namespace

namespace {

thread_local DWORD t_lastError = 0;

struct WaitService {
  std::shared_ptr<WaitAlert> alert;
  std::function<bool()> hasWork;
  std::function<void()> serve;
};
// Set only on threads that own windows; every other wait takes the plain path.
// A plain pointer, freed by its owner when the thread ends: waits made after
// that (exit handlers on the main thread) find null instead of freed memory.
thread_local WaitService* t_service = nullptr;
struct ServiceOwner {
  ~ServiceOwner() {
    delete t_service;
    t_service = nullptr;
  }
};
thread_local ServiceOwner t_serviceOwner;

struct Event final : KernelObject {
  Event(bool manual, bool initial) : manualReset(manual), signalled(initial) {}
  bool Waitable() const override { return true; }
  bool IsSignalled() const override { return signalled; }
  void Consume() override {
    if (!manualReset) signalled = false;
  }
  const bool manualReset;
  bool signalled;  // guarded by WaitMutex()
};

struct Thread final : KernelObject {
  bool Waitable() const override { return true; }
  bool IsSignalled() const override { return finished; }

  LPTHREAD_START_ROUTINE start = nullptr;
  void* parameter = nullptr;
  pthread_t pthread{};
  // Guarded by WaitMutex().
  bool finished = false;
  bool suspended = false;
  DWORD exitCode = STILL_ACTIVE;
  pid_t tid = 0;
  int priority = THREAD_PRIORITY_NORMAL;
  std::condition_variable resumed;
};

// Nice values stand in for Windows priorities. Real-time scheduling is not
// used: a busy time-critical thread must never starve a two-core machine.
int NiceFor(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -15;
    default: return 0;
  }
}

void ApplyPriority(pid_t tid, int priority) {
  // Raising priority needs privileges; without them the thread keeps its nice
  // value, which is fine.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceFor(priority));
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void* ThreadMain(void* arg) {
  auto* thread = static_cast<Thread*>(arg);
  {
    std::unique_lock lock(WaitMutex());
    thread->tid = CurrentTid();
    if (thread->priority != THREAD_PRIORITY_NORMAL) ApplyPriority(thread->tid, thread->priority);
    thread->resumed.wait(lock, [&] { return !thread->suspended; });
  }
  const DWORD code = thread->start(thread->parameter);
  {
    Wakeups wake;
    std::lock_guard lock(WaitMutex());
    thread->exitCode = code;
    thread->finished = true;
    wake.Add(thread);
  }
  thread->Release();  // the running thread's own reference
  return nullptr;
}

bool AllSignalled(DWORD count, const HANDLE* objects) {
  for (DWORD i = 0; i < count; ++i)
    if (!objects[i]->IsSignalled()) return false;
  return true;
}

}  // namespace

std::mutex& WaitMutex() {
  static std::mutex mutex;
  return mutex;
}

void Wakeups::Add(KernelObject* obj) {
  for (Waiter* w : obj->waiters) {
    w->refs.fetch_add(1, std::memory_order_relaxed);
    if (count_ < kInline) {
      inline_[count_++] = w;
    } else {
      more_.push_back(w);
    }
  }
}

Wakeups::~Wakeups() {
  for (std::size_t i = 0; i < count_; ++i) {
    Wake(inline_[i]);
    Unref(inline_[i]);
  }
  for (Waiter* w : more_) {
    Wake(w);
    Unref(w);
  }
}

void WaitAlert::Alert() {
  std::lock_guard lock(mutex_);
  if (parked_ != nullptr) Wake(parked_);
}

void ServeWhileWaiting(std::shared_ptr<WaitAlert> alert, std::function<bool()> hasWork,
                       std::function<void()> serve) {
  (void)&t_serviceOwner;  // made with the thread's first service, so it frees it
  delete t_service;
  t_service = nullptr;
  if (!serve || !alert || !hasWork) return;
  t_service = new WaitService{std::move(alert), std::move(hasWork), std::move(serve)};
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  handle->Release();
  return TRUE;
}

HANDLE CreateEventA(void* /*security*/, BOOL manualReset, BOOL initialState, const char* name) {
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new Event(manualReset != FALSE, initialState != FALSE);
}

static Event* AsEvent(HANDLE handle) { return dynamic_cast<Event*>(handle); }

BOOL SetEvent(HANDLE handle) {
  Event* event = AsEvent(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Wakeups wake;
  std::lock_guard lock(WaitMutex());
  // Setting a set event changes nothing any waiter is waiting for.
  if (event->signalled) return TRUE;
  event->signalled = true;
  wake.Add(event);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  Event* event = AsEvent(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(WaitMutex());
  event->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (objects[i] == nullptr || !objects[i]->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }

  const timespec deadline = DeadlineAfter(milliseconds == INFINITE ? 0 : milliseconds);

  // Returns the result when satisfied (consuming what it must), or nothing.
  auto check = [&]() -> std::optional<DWORD> {
    if (waitAll) {
      if (!AllSignalled(count, objects)) return std::nullopt;
      for (DWORD i = 0; i < count; ++i) objects[i]->Consume();
      return WAIT_OBJECT_0;
    }
    for (DWORD i = 0; i < count; ++i) {
      if (objects[i]->IsSignalled()) {
        objects[i]->Consume();
        return WAIT_OBJECT_0 + i;
      }
    }
    return std::nullopt;
  };

  std::unique_lock lock(WaitMutex());
  if (auto r = check()) return *r;
  if (milliseconds == 0) return WAIT_TIMEOUT;

  // Shared with the wakers, which may still hold it once this wait is over.
  Waiter* waiter = new Waiter;
  for (DWORD i = 0; i < count; ++i) {
    objects[i]->AddRef();  // a concurrent CloseHandle must not free it under us
    objects[i]->waiters.push_back(waiter);
  }
  WaitService* service = t_service;
  Waiter* outer = nullptr;  // a wait this one runs inside (from the work it serves)
  if (service != nullptr) {
    std::lock_guard published(service->alert->mutex_);
    outer = service->alert->parked_;
    service->alert->parked_ = waiter;
  }
  std::optional<DWORD> result;
  for (;;) {
    waiter->State().store(Waiter::kArmed, std::memory_order_relaxed);
    if ((result = check())) break;
    lock.unlock();
    if (service != nullptr && service->hasWork()) {
      // Work handed to this thread (a box, a control update) runs here, so
      // the thread it waits for is not left waiting for it in turn.
      service->serve();
      lock.lock();
      continue;
    }
    const bool inTime = Park(waiter, milliseconds == INFINITE ? nullptr : &deadline);
    lock.lock();
    if (!inTime) {
      if (!(result = check())) result = WAIT_TIMEOUT;
      break;
    }
  }
  if (service != nullptr) {
    std::lock_guard published(service->alert->mutex_);
    service->alert->parked_ = outer;
  }
  for (DWORD i = 0; i < count; ++i) {
    auto& ws = objects[i]->waiters;
    // The same handle may be listed twice; each listing took its own entry.
    ws.erase(std::find(ws.begin(), ws.end(), waiter));
  }
  lock.unlock();
  for (DWORD i = 0; i < count; ++i) objects[i]->Release();
  Unref(waiter);
  return *result;
}

void InitializeCriticalSection(CRITICAL_SECTION*) {}
void DeleteCriticalSection(CRITICAL_SECTION*) {}
void EnterCriticalSection(CRITICAL_SECTION* cs) { cs->mutex.lock(); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) { return cs->mutex.try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { cs->mutex.unlock(); }

HANDLE CreateThread(void* /*security*/, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD creationFlags, DWORD* threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* thread = new Thread;
  thread->start = start;
  thread->parameter = parameter;
  thread->suspended = (creationFlags & CREATE_SUSPENDED) != 0;
  thread->AddRef();  // released by the thread when it ends

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize >= static_cast<std::size_t>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, stackSize);
  const int rc = pthread_create(&thread->pthread, &attr, ThreadMain, thread);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "win: pthread_create failed (%d)\n", rc);
    delete thread;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId != nullptr) {
    // The id is the kernel's thread id, known once the thread has started.
    std::unique_lock lock(WaitMutex());
    while (thread->tid == 0 && !thread->finished) {
      lock.unlock();
      sched_yield();
      lock.lock();
    }
    *threadId = static_cast<DWORD>(thread->tid);
  }
  return thread;
}

static Thread* AsThread(HANDLE handle) { return dynamic_cast<Thread*>(handle); }

DWORD ResumeThread(HANDLE handle) {
  Thread* thread = AsThread(handle);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard lock(WaitMutex());
  const DWORD previous = thread->suspended ? 1 : 0;
  thread->suspended = false;
  thread->resumed.notify_all();
  return previous;
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
  Thread* thread = AsThread(handle);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(WaitMutex());
  thread->priority = priority;
  if (thread->tid != 0 && !thread->finished) ApplyPriority(thread->tid, priority);
  return TRUE;
}

int GetThreadPriority(HANDLE handle) {
  Thread* thread = AsThread(handle);
  if (thread == nullptr) return 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
  std::lock_guard lock(WaitMutex());
  return thread->priority;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  Thread* thread = AsThread(handle);
  if (thread == nullptr || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(WaitMutex());
  *exitCode = thread->exitCode;
  return TRUE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(CurrentTid()); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

DWORD timeGetTime() { return GetTickCount(); }
