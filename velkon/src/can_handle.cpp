#include "can_handle.h"

#include "live_handles.h"
#include "rx_buffer_usb.h"

CCanHandle::CCanHandle()
    : spareEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      scanDoneEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
  ResetEvent(spareEvent);
  channelTable.Clear();
  // CAN_Open sets the same; set here so that no handle exists without it.
  link.owner = this;
  RegisterLiveHandle(this);
}

CCanHandle::~CCanHandle() {
  UnregisterLiveHandle(this);
  if (link.openFlag == 1) link.CloseAdapter();
  link.StopLinkThreads();
  // The handle owns its channels; any still in the table go with it.
  for (CRxBufferUSB* channel : channelTable.Clear()) delete channel;
  CloseHandle(spareEvent);
  CloseHandle(scanDoneEvent);
}
