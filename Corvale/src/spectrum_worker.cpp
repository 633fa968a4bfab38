#include "spectrum_worker.h"

#include "spectrum_compute.h"

#include "win/sync.h"

HANDLE dataReadyEvent = nullptr;
HANDLE quitEvent = nullptr;
HANDLE workerThread = nullptr;

DWORD SpectrumWorker(void* /*unused*/) {
  SpectrumCompute();
  const HANDLE waitList[2] = {quitEvent, dataReadyEvent};
  while (WaitForMultipleObjects(2, waitList, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    SpectrumCompute();
  }
  return 0;
}

void SpectrumStartWorker() {
  dataReadyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  quitEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  workerThread = CreateThread(nullptr, 0, SpectrumWorker, nullptr, 0, nullptr);
  SetThreadPriority(workerThread, THREAD_PRIORITY_TIME_CRITICAL);
}

void SpectrumStopWorker() {
  SetEvent(quitEvent);
  WaitForSingleObject(workerThread, INFINITE);
  // Closed here rather than left to the end of the process, so that the
  // program can run more than once in one process (the tests do).
  for (HANDLE* handle : {&workerThread, &dataReadyEvent, &quitEvent}) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
  }
}
