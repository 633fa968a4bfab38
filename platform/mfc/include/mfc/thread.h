// Worker threads of the framework. AfxBeginThread starts fn(param) on a new
// thread and returns its CWinThread. An auto-deleting thread (the default)
// deletes its object when fn returns. To keep and join the object, start the
// thread with CREATE_SUSPENDED, clear m_bAutoDelete, call ResumeThread, and
// later wait on m_hThread and delete the object.
#pragma once

#include "win/sync.h"
#include "win/types.h"

using AFX_THREADPROC = UINT (*)(LPVOID parameter);

class CWinThread {
 public:
  CWinThread(AFX_THREADPROC proc, LPVOID parameter);
  virtual ~CWinThread();  // closes m_hThread
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  operator HANDLE() const { return m_hThread; }  // NOLINT: as in the framework
  DWORD ResumeThread();
  BOOL SetThreadPriority(int priority);
  int GetThreadPriority();

  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  BOOL m_bAutoDelete = TRUE;
  AFX_THREADPROC m_pfnThreadProc;
  LPVOID m_pThreadParams;
};

// Null when the thread cannot be started.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID parameter,
                           int priority = THREAD_PRIORITY_NORMAL, UINT stackSize = 0,
                           DWORD createFlags = 0, void* security = nullptr);
