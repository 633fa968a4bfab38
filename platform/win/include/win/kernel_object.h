// Internal base of every kernel object. Included by the layer's own sources
// (events, threads, processes, file mappings), not by the subsystems.
#pragma once

#include "win/types.h"

#include <atomic>
#include <mutex>
#include <vector>

struct Waiter;
struct KernelObject;

std::mutex& WaitMutex();
// Wakes every thread waiting on obj; caller holds WaitMutex().
void NotifyWaiters(KernelObject* obj);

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
