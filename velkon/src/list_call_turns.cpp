#include "list_call_turns.h"

ListCallTurns::ListCallTurns()
    : turn_(CreateEventA(nullptr, FALSE, TRUE, nullptr)), idle_(CreateEventA(nullptr, TRUE, TRUE, nullptr)) {}

ListCallTurns::~ListCallTurns() {
  CloseHandle(turn_);
  CloseHandle(idle_);
}

void ListCallTurns::Take() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (calls_++ == 0) ResetEvent(idle_);
  }
  WaitForSingleObject(turn_, INFINITE);
}

void ListCallTurns::Give() {
  SetEvent(turn_);
  std::lock_guard<std::mutex> lock(lock_);
  if (--calls_ == 0) SetEvent(idle_);
}

void ListCallTurns::WaitUntilIdle() {
  WaitForSingleObject(idle_, INFINITE);
  // The last Give may still be leaving the lock.
  std::lock_guard<std::mutex> lock(lock_);
}
