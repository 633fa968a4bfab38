// Internal base of every kernel object. Included by the layer's own sources
// (events, threads, processes, file mappings), not by the subsystems.
#pragma once

#include "win/types.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct Waiter;
struct KernelObject;

std::mutex& WaitMutex();

// The threads to wake after a signal. Collected while WaitMutex() is held and
// woken once it is released (declare the Wakeups before the lock), so that a
// woken thread does not block at once on the mutex its waker still holds.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();
  // Every thread waiting on obj; caller holds WaitMutex().
  void Add(KernelObject* obj);

 private:
  static constexpr std::size_t kInline = 8;
  Waiter* inline_[kInline] = {};
  std::size_t count_ = 0;
  std::vector<Waiter*> more_;
};

// A waitable object's signal state is guarded by the layer's one wait mutex
// (WaitMutex()); objects that are not waitable ignore it. Each object is
// reference counted: CloseHandle drops the caller's reference, a running wait
// holds its own, so closing a handle another thread waits on is safe.
struct KernelObject {
  virtual ~KernelObject() = default;

  // Waitable objects override these (called with WaitMutex held).
  virtual bool Waitable() const { return false; }
  virtual bool IsSignalled() const { return false; }
  // Called when a wait is satisfied by this object: an auto-reset event resets.
  virtual void Consume() {}

  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Orders the delete after every access made under the wait mutex.
      { std::lock_guard lock(WaitMutex()); }
      delete this;
    }
  }

  std::atomic<int> refs{1};
  std::vector<Waiter*> waiters;  // guarded by WaitMutex()
};

// Work handed to a thread that may be waiting in the layer: the thread's
// waits run `serve` whenever `hasWork` says so, and Alert wakes a wait that
// sleeps. The window layer makes every thread that owns windows serve the
// messages sent to it this way.
class WaitAlert {
 public:
  // Any thread: wakes the owner's wait, if it sleeps in one now.
  void Alert();

 private:
  friend DWORD WaitForMultipleObjects(DWORD, const HANDLE*, BOOL, DWORD);
  std::mutex mutex_;
  Waiter* parked_ = nullptr;  // guarded by mutex_
};

// For the calling thread; an empty `serve` removes the service.
void ServeWhileWaiting(std::shared_ptr<WaitAlert> alert, std::function<bool()> hasWork,
                       std::function<void()> serve);
