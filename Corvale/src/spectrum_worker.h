// The worker thread that computes the spectra, and its two events.
//
// Threads: the user-interface thread creates the events and the thread, sets
// dataReadyEvent once per read-position move and quitEvent once at exit, then
// waits for the thread. The worker runs SpectrumCompute only.
#pragma once

#include "win/types.h"

extern HANDLE dataReadyEvent;  // auto-reset; one set wakes one more spectrum
extern HANDLE quitEvent;       // auto-reset; set once at exit
extern HANDLE workerThread;

// Computes once, then once per dataReadyEvent until quitEvent (which wins
// when both are set). Returns 0.
DWORD SpectrumWorker(void* unused);

// Creates both events and starts the worker at time-critical priority.
void SpectrumStartWorker();

// Sets quitEvent and waits for the worker to end (it never stops in the middle
// of a spectrum), then closes the thread and both events.
void SpectrumStopWorker();
