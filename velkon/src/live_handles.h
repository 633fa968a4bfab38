// The handles the library has issued and not yet freed. CAN_Close frees only a
// handle found here, so a second close of one handle, or a close of a pointer
// the library never issued, touches no memory.
//
// Every CCanHandle registers itself when it is constructed and unregisters
// when it is destroyed; CAN_Open may register the handle it creates again
// (registering is idempotent). Thread-safe.
#pragma once

class CCanHandle;

void RegisterLiveHandle(const CCanHandle* handle);
// True when the handle was live; it is not live afterwards. Of two threads
// that unregister the same handle, one gets true.
bool UnregisterLiveHandle(const CCanHandle* handle);
bool IsLiveHandle(const CCanHandle* handle);
