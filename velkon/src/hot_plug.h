// Adapter hot-plug: the host registers a window with USBCAN_SetHotPlugUSB and
// forwards its WM_DEVICECHANGE messages to USBCAN_HotPlugHandler; the link's
// adapter lists and the combo boxes that show them follow, a new adapter is
// opened when none is, the open one is closed when it leaves and reopened
// when it returns.
//
// Threads: everything here runs on the thread of the host's notification
// window (a setup dialog of that thread is updated from inside its modal
// loop). The lists and control pointers are changed without a lock; only
// removedFlag and openFlag are changed under driverLock.
#pragma once

#include "adapter_link.h"

// Registers link.notifyWindow for the five interface classes, cancelling
// earlier registrations first. A missing window or a failed registration of
// the last class shows "Can`t initialize USB-CAN HotPlug".
void RegisterHotPlug(CAdapterLink& link);

// The first position in adapterSerials equal to `serial`, or -1.
int AdapterIndexBySerial(const CAdapterLink& link, const std::string& serial);

// The reactions to an arrival and a removal of the device whose serial is
// link.changedSerial. Results as USBCAN_HotPlugHandler's.
int OnAdapterArrival(CAdapterLink& link);
int OnAdapterRemoval(CAdapterLink& link);

// The handler's pauses (500 ms after an arrival, 20 ms after a reopen) go
// through this; tests record them instead of waiting. Null restores Sleep.
void SetHotPlugSleepForTest(void (*sleep)(DWORD milliseconds));
