// Events, waits, critical sections, threads, sleeping and the clocks of the
// Win32 stand-in, over C++ threads, mutexes and condition variables.
#pragma once

#include "win/types.h"

#include <mutex>

// ---- events ----------------------------------------------------------------
// CreateEventA(nullptr, manualReset, initialState, name): name must be null
// (named events are not used by the system); returns null otherwise.
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ---- waits -------------------------------------------------------------------
// Returns WAIT_OBJECT_0 when signalled (an auto-reset event is consumed),
// WAIT_TIMEOUT (258) after `milliseconds`, WAIT_FAILED for a bad handle.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

// waitAll FALSE: returns WAIT_OBJECT_0 + the lowest signalled index and consumes
// only that object. waitAll TRUE: waits until all are signalled at once and
// consumes all. WAIT_FAILED for count 0, count > MAXIMUM_WAIT_OBJECTS or a null
// handle.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                             DWORD milliseconds);

// ---- critical sections (recursive, as on Windows) -----------------------------
struct CRITICAL_SECTION {
  std::recursive_mutex mutex;
};
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);

// ---- threads -------------------------------------------------------------------
using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// The thread handle is signalled when the routine returns. CREATE_SUSPENDED
// holds the routine until ResumeThread.
HANDLE CreateThread(void* security, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD creationFlags, DWORD* threadId);
DWORD ResumeThread(HANDLE thread);
// Best effort: real-time scheduling where permitted, else nice values; never fails
// for a valid thread handle.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// ---- time ------------------------------------------------------------------------
void Sleep(DWORD milliseconds);
// Milliseconds since an arbitrary start, monotonic, wrapping at 2^32.
DWORD GetTickCount();
// The multimedia millisecond clock; the same monotonic clock as GetTickCount.
DWORD timeGetTime();
