/*
 * Lets one call at a time through: turn_ wakes a single waiting Take for each Give, and idle_
 * opens once no call is left. Every Take that returned true needs its Give, or later calls wait
 * for ever. No wait happens under lock_, which Give needs to pass the turn on.
 */
#include "list_call_turns.h"

#include <algorithm>

ListCallTurns::ListCallTurns()
    : turn_(CreateEventA(nullptr, FALSE, TRUE, nullptr)), idle_(CreateEventA(nullptr, TRUE, TRUE, nullptr)) {}

ListCallTurns::~ListCallTurns() {
  CloseHandle(turn_);
  CloseHandle(idle_);
}

bool ListCallTurns::Take() {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (holder_ == self) return false;
    if (calls_.empty()) ResetEvent(idle_);
    calls_.push_back(self);
  }
  WaitForSingleObject(turn_, INFINITE);
  std::lock_guard<std::mutex> lock(lock_);
  holder_ = self;
  return true;
}

bool ListCallTurns::Give() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(lock_);
  holder_ = std::thread::id();
  const auto mine = std::find(calls_.begin(), calls_.end(), self);
  // Removes one entry only, so an outer call of the same thread keeps its own.
  if (mine != calls_.end()) calls_.erase(mine);
  // An outer call of this thread that still waits for its turn closes later.
  const bool close = closer_ == self && std::find(calls_.begin(), calls_.end(), self) == calls_.end();
  if (close) closer_ = std::thread::id();
  SetEvent(turn_);
  if (calls_.empty()) SetEvent(idle_);
  return close;
}

bool ListCallTurns::ReadyToClose() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Waiting for idle_ here would never end, as this thread's own entry keeps it unsignalled.
    if (std::find(calls_.begin(), calls_.end(), std::this_thread::get_id()) != calls_.end()) {
      closer_ = std::this_thread::get_id();
      return false;
    }
  }
  WaitForSingleObject(idle_, INFINITE);
  // The last Give may still be leaving the lock.
  std::lock_guard<std::mutex> lock(lock_);
  return true;
}

int ListCallTurns::Calls() {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(calls_.size());
}
