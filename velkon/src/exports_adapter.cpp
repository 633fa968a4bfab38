// Exports that work on the handle and the adapter link as a whole.
#include "can_handle.h"
#include "channels.h"
#include "discovery.h"

#include "velkon.h"

extern "C" {

VELKON_API void CAN_Close(CAN_HANDLE handle) {
  if (handle == nullptr) return;
  // A scan thread uses the handle and its channels until it ends.
  StopScan(handle);
  if (handle->openChannelCount != 0) RemoveAllChannels(handle);
  handle->link.CloseAdapter();
  delete handle;
}

VELKON_API const char* CAN_GetLastUsedAdapterName(void) { return nullptr; }

VELKON_API int USBCAN_GetBaudrate(void) { return -1; }

}  // extern "C"

VELKON_API int CAN_GetDllVersion() { return 9; }
