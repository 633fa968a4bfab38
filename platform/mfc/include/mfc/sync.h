// The framework's synchronisation objects over the win layer.
#pragma once

#include "win/sync.h"
#include "win/types.h"

// Owns a kernel object handle (closed by the destructor).
class CSyncObject {
 public:
  explicit CSyncObject(const char* name);
  virtual ~CSyncObject();
  CSyncObject(const CSyncObject&) = delete;
  CSyncObject& operator=(const CSyncObject&) = delete;

  operator HANDLE() const { return m_hObject; }  // NOLINT: as in the framework
  // Waits for the object; TRUE when it was signalled within the time.
  virtual BOOL Lock(DWORD timeout = INFINITE);
  virtual BOOL Unlock() = 0;

  HANDLE m_hObject = nullptr;
};

// An event. Named events are not supported by the layer: a name leaves
// m_hObject null.
class CEvent : public CSyncObject {
 public:
  explicit CEvent(BOOL initiallyOwn = FALSE, BOOL manualReset = FALSE, const char* name = nullptr,
                  void* security = nullptr);

  BOOL SetEvent();
  BOOL ResetEvent();
  BOOL Unlock() override { return TRUE; }
};

// A recursive lock; it has no kernel handle.
class CCriticalSection : public CSyncObject {
 public:
  CCriticalSection();
  ~CCriticalSection() override;

  BOOL Lock();
  // The time-out is ignored: the lock is waited for without limit.
  BOOL Lock(DWORD timeout) override;
  BOOL Unlock() override;
  operator CRITICAL_SECTION*() { return &m_sect; }  // NOLINT

  CRITICAL_SECTION m_sect;
};
