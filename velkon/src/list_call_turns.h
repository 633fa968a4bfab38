// The turns of the device-list calls on one handle: a call waits until the
// one before it has ended, so each call scans on its own and gets its own
// result, and CAN_Close can wait for the calls already under way.
//
// The waits are the platform's, which serve the messages sent to a waiting
// thread: a call waiting on the thread that owns the running call's control
// still lets that call fill it.
//
// A thread never waits for itself. While it holds the turn its own code runs
// again inside the call (a box's message loop, a message served in a wait):
// a list call made there gets no turn, and a close made there, or while the
// thread waits for its turn, is left to that thread's last call to carry out.
#pragma once

#include "win/sync.h"

#include <mutex>
#include <thread>
#include <vector>

class ListCallTurns {
 public:
  ListCallTurns();
  ~ListCallTurns();
  ListCallTurns(const ListCallTurns&) = delete;
  ListCallTurns& operator=(const ListCallTurns&) = delete;

  // Waits until no other call holds the turn, then holds it: true. False at
  // once, with nothing to give back, when the calling thread holds it already.
  [[nodiscard]] bool Take();
  // Gives back a turn that Take gave. True when a close was left to the
  // calling thread and this was its last call: the caller closes now.
  [[nodiscard]] bool Give();
  // For CAN_Close: true once no call holds or waits for a turn, when the
  // handle may go. False at once when the calling thread holds or waits for a
  // turn itself; the close is then left to it (see Give).
  [[nodiscard]] bool ReadyToClose();
  // The calls holding or waiting for a turn.
  int Calls();

 private:
  std::mutex lock_;
  // Guarded by lock_: one entry per call holding or waiting, by thread.
  std::vector<std::thread::id> calls_;
  std::thread::id holder_;
  std::thread::id closer_;  // the thread a close was left to
  const HANDLE turn_;       // auto-reset: signalled while no call holds the turn
  const HANDLE idle_;       // manual-reset: signalled while calls_ is empty
};
