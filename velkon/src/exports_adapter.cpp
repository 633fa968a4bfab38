// Exports that work on the handle and the adapter link as a whole.
#include "can_handle.h"
#include "channels.h"
#include "discovery.h"
#include "live_handles.h"

#include "velkon.h"

void CloseWhenIdle(CCanHandle* handle) {
  // A list call under way, or waiting for its turn, still uses the handle;
  // so does a scan thread until it ends. A call of this very thread lies
  // below us (a box's message loop, a message served in a wait) and cannot
  // end before we return: it closes the handle itself once it has ended.
  if (!handle->listCallTurns.ReadyToClose()) return;
  StopScan(handle);
  bool channelsOpen;
  {
    std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
    channelsOpen = handle->openChannelCount != 0;
  }
  if (channelsOpen) RemoveAllChannels(handle);
  handle->link.CloseAdapter();
  delete handle;
}

extern "C" {

VELKON_API void CAN_Close(CAN_HANDLE handle) {
  // A handle closed before, or never issued, is left alone: it may be freed
  // memory or no handle at all. Taking it out of the live set first also
  // keeps two racing closes, or a close inside a close, from both freeing it.
  if (handle == nullptr || !UnregisterLiveHandle(handle)) return;
  CloseWhenIdle(handle);
}

VELKON_API const char* CAN_GetLastUsedAdapterName(void) { return nullptr; }

VELKON_API int USBCAN_GetBaudrate(void) { return -1; }

}  // extern "C"

VELKON_API int CAN_GetDllVersion() { return 9; }
