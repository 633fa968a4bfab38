// The turns of the device-list calls on one handle: a call waits until the
// one before it has ended, so each call scans on its own and gets its own
// result, and CAN_Close can wait for the calls already under way.
//
// The waits are the platform's, which serve the messages sent to a waiting
// thread: a call waiting on the thread that owns the running call's control
// still lets that call fill it.
#pragma once

#include "win/sync.h"

#include <mutex>

class ListCallTurns {
 public:
  ListCallTurns();
  ~ListCallTurns();
  ListCallTurns(const ListCallTurns&) = delete;
  ListCallTurns& operator=(const ListCallTurns&) = delete;

  // Waits until no other call holds the turn, then holds it.
  void Take();
  void Give();
  // Returns once no call holds or waits for a turn (CAN_Close: the handle
  // may go once this returns).
  void WaitUntilIdle();

 private:
  std::mutex lock_;
  int calls_ = 0;      // holding or waiting; guarded by lock_
  const HANDLE turn_;  // auto-reset: signalled while no call holds the turn
  const HANDLE idle_;  // manual-reset: signalled while calls_ is 0
};

// Holds a turn for its lifetime.
class ListCallTurn {
 public:
  explicit ListCallTurn(ListCallTurns& turns) : turns_(turns) { turns_.Take(); }
  ~ListCallTurn() { turns_.Give(); }
  ListCallTurn(const ListCallTurn&) = delete;
  ListCallTurn& operator=(const ListCallTurn&) = delete;

 private:
  ListCallTurns& turns_;
};
