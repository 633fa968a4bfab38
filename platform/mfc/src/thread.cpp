/*
 * Runs a caller's routine on a new thread behind a CWinThread object. AfxBeginThread creates the
 * thread suspended, stores its handle in the object and sets the priority before letting it go.
 * Run then calls the routine and, with m_bAutoDelete set, deletes the object, whose destructor
 * closes the handle.
 */
#include "mfc/thread.h"

namespace {

DWORD Run(void* parameter) {
  auto* thread = static_cast<CWinThread*>(parameter);
  UINT result = thread->m_pfnThreadProc(thread->m_pThreadParams);
  // From here the pointer that AfxBeginThread returned is dangling. A caller who needs it longer
  // starts with CREATE_SUSPENDED and clears m_bAutoDelete before resuming.
  if (thread->m_bAutoDelete) delete thread;
  return result;
}

}  // namespace

CWinThread::CWinThread(AFX_THREADPROC proc, LPVOID parameter)
    : m_pfnThreadProc(proc), m_pThreadParams(parameter) {}

CWinThread::~CWinThread() {
  if (m_hThread != nullptr) CloseHandle(m_hThread);
}

DWORD CWinThread::ResumeThread() { return ::ResumeThread(m_hThread); }

BOOL CWinThread::SetThreadPriority(int priority) {
  return ::SetThreadPriority(m_hThread, priority);
}

int CWinThread::GetThreadPriority() { return ::GetThreadPriority(m_hThread); }

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID parameter, int priority, UINT stackSize,
                           DWORD createFlags, void* security) {
  if (proc == nullptr) return nullptr;
  auto* thread = new CWinThread(proc, parameter);
  // Started held, so the priority is in place before the routine runs.
  thread->m_hThread =
      CreateThread(security, stackSize, Run, thread, CREATE_SUSPENDED, &thread->m_nThreadID);
  if (thread->m_hThread == nullptr) {
    delete thread;
    return nullptr;
  }
  thread->SetThreadPriority(priority);
  if ((createFlags & CREATE_SUSPENDED) == 0) thread->ResumeThread();
  return thread;
}
