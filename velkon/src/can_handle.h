// The object behind CAN_HANDLE: everything the library keeps for one host
// connection. Created by CAN_Open, destroyed by CAN_Close; never copied.
//
// Locking: openChannelCount, rxHandler and eventHandler are guarded by
// link.dispatchLock; the channel table has its own lock (see variables.h);
// scanDeviceCount, scanIds and scanNames are guarded by scanLock; scanThread,
// scanStop and the scan range belong to the list call that holds its turn in
// listCallTurns (see list_call_turns.h); the other fields are used by host threads
// only (the host must not close the handle while another of its threads uses
// it; CAN_Close does wait for the list calls already under way, and a close
// made inside a list call of its own thread is carried out when that call ends).
#pragma once

#include "adapter_link.h"
#include "list_call_turns.h"
#include "variables.h"

#include "velkon.h"
#include "win/sync.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CCanHandle {
 public:
  CCanHandle();
  ~CCanHandle();
  CCanHandle(const CCanHandle&) = delete;
  CCanHandle& operator=(const CCanHandle&) = delete;

  std::int32_t scanDeviceCount = 0;
  std::int32_t openChannelCount = 0;  // guarded by link.dispatchLock
  std::int32_t scanFirstId = 0;
  std::int32_t scanLastId = 0;
  HWND hostWindow = 0;
  CVariables channelTable;
  std::vector<std::string> scanNames;
  std::vector<std::uint8_t> scanIds;
  // Auto-reset, initially not signalled.
  const HANDLE spareEvent;
  const HANDLE scanDoneEvent;
  CAdapterLink link;
  CAN_HANDLER rxHandler = nullptr;     // guarded by link.dispatchLock
  CAN_HANDLER eventHandler = nullptr;  // guarded by link.dispatchLock
  std::int32_t consoleHost = 0;

  // Device discovery: the scan thread, joined before the next scan and by
  // CAN_Close, and what stops it early.
  std::mutex scanLock;
  HANDLE scanThread = nullptr;
  std::atomic<bool> scanStop{false};
  ListCallTurns listCallTurns;
};

// Closes a handle already taken out of the live set (CAN_Close) once no list
// call holds or waits for a turn. When the calling thread takes part in one
// itself, it returns at once and the thread's last list call closes the
// handle as it ends.
void CloseWhenIdle(CCanHandle* handle);
