/*
 * Puts waitable handles and critical sections behind one locking interface: the base class waits
 * on its handle and closes it, while the critical section works on its own m_sect.
 */
#include "mfc/sync.h"

CSyncObject::CSyncObject(const char*) {}

CSyncObject::~CSyncObject() {
  if (m_hObject != nullptr) CloseHandle(m_hObject);
}

BOOL CSyncObject::Lock(DWORD timeout) {
  // A timeout or a failed wait gives FALSE.
  return WaitForSingleObject(m_hObject, timeout) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

CEvent::CEvent(BOOL initiallyOwn, BOOL manualReset, const char* name, void* security)
    : CSyncObject(name) {
  m_hObject = CreateEventA(security, manualReset, initiallyOwn, name);
}

BOOL CEvent::SetEvent() { return ::SetEvent(m_hObject); }

BOOL CEvent::ResetEvent() { return ::ResetEvent(m_hObject); }

CCriticalSection::CCriticalSection() : CSyncObject(nullptr) { InitializeCriticalSection(&m_sect); }

CCriticalSection::~CCriticalSection() { DeleteCriticalSection(&m_sect); }

BOOL CCriticalSection::Lock() {
  EnterCriticalSection(&m_sect);
  return TRUE;
}

// The timeout is ignored: the call waits as long as it takes.
BOOL CCriticalSection::Lock(DWORD) { return Lock(); }

BOOL CCriticalSection::Unlock() {
  LeaveCriticalSection(&m_sect);
  return TRUE;
}
