// The spectrum arithmetic: one averaged magnitude spectrum per worker wake-up,
// the held peaks, the automatic scaling and the pacing from the frames.
//
// Threads:
//   worker: SpectrumCompute.
//   user-interface thread: everything else here.
// Shared between them, each value read and written whole:
//   readPosition (UI writes, worker reads), holdPeakOn and autoScaleRequested
//   (UI writes, worker reads), autoScaleCount (worker counts 0..6, UI sets it
//   back to 0 only after reading 6), plotBottom and plotTop (worker writes
//   while counting, UI reads), the heights of g_Vertices and g_PeakVertices
//   (see spectrum_view.h).
// averagingLock guards magnitudeRing, magnitudeSum, ringSlot and logSpectrum,
// so a reset from the user-interface thread never meets the moving sum half
// way. It is the program's only lock.
#pragma once

#include "displayblocks/spectrum_block.h"

#include <atomic>
#include <cstdint>
#include <mutex>

inline constexpr int kFftPoints = 512;
inline constexpr int kRingSlots = 21;

// The opened block; set by the program while it is open.
extern SpectrumBlock* blockView;

extern std::atomic<std::int32_t> readPosition;  // 0..1999
extern float fftBuffer[kFftPoints][2];
extern float magnitudeRing[kRingSlots][kFftPoints];
extern float magnitudeSum[kFftPoints];
extern std::int32_t ringSlot;
extern float logSpectrum[kFftPoints];
extern std::mutex averagingLock;

extern float updatePeriod;        // seconds
extern float elapsedSinceUpdate;  // seconds
extern float dbPerDecade;
extern float dbOffset;

extern std::atomic<float> plotBottom;  // log10 units
extern std::atomic<float> plotTop;
extern std::atomic<bool> autoScaleRequested;
extern std::atomic<std::int32_t> autoScaleCount;
extern std::atomic<bool> holdPeakOn;

// The averaging count as used: the block's averageCount held within 1..21,
// since the ring has 21 slots and another program may write anything there.
int AveragingCount();

// The 512-point forward transform in place on fftBuffer, unnormalised. Made
// once at start-up, freed at exit with the library's own buffers.
bool SpectrumCreateTransform();
void SpectrumFreeTransform();

// One spectrum from the 512 pairs at readPosition (wrapping after pair 1999)
// into the moving sum, logSpectrum and the trace heights; also the held peaks
// and the automatic scaling. Does nothing without a transform.
void SpectrumCompute();

// Restarts the averaging and re-reads updatesPerSecond and averageCount.
void SpectrumResetAveraging();

// The frame pacing: adds the frame's seconds and, once more than updatePeriod
// has gathered, moves readPosition by the samples of that time (truncated,
// modulo 2000) and restarts the count. True when it moved; the caller then
// wakes the worker and uploads the traces. A rate that is negative, infinite
// or not a number moves nothing.
bool SpectrumAdvanceReadPosition(float elapsedSeconds);

// Applies a range that the worker has finished (autoScaleCount 6): resets the
// request and fits the view to plotBottom..plotTop over the whole x range.
// True when applied; the caller then refreshes the buffers and the view.
bool SpectrumTakeAutoScale();
