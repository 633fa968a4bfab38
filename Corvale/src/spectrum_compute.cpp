#include "spectrum_compute.h"

#include "spectrum_view.h"
#include "vector_math.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

SpectrumBlock* blockView = nullptr;

std::atomic<std::int32_t> readPosition{0};
alignas(64) float fftBuffer[kFftPoints][2];
float magnitudeRing[kRingSlots][kFftPoints];
float magnitudeSum[kFftPoints];
std::int32_t ringSlot = 0;
float logSpectrum[kFftPoints];
std::mutex averagingLock;

float updatePeriod = 0.04f;
float elapsedSinceUpdate = 0.0f;
float dbPerDecade = 20.0f;
float dbOffset = 0.0f;

std::atomic<float> plotBottom{-1.0f};
std::atomic<float> plotTop{1.0f};
std::atomic<bool> autoScaleRequested{false};
std::atomic<std::int32_t> autoScaleCount{0};
std::atomic<bool> holdPeakOn{false};

namespace {

fftwf_plan fftDescriptor = nullptr;

// The new range is ready for the user-interface thread.
constexpr std::int32_t kRangeReady = 6;

}  // namespace

int AveragingCount() {
  return std::clamp<std::int32_t>(blockView->averageCount, 1, kRingSlots);
}

bool SpectrumCreateTransform() {
  if (fftDescriptor == nullptr) {
    // FFTW_ESTIMATE plans without running transforms, so fftBuffer is left alone.
    fftDescriptor = fftwf_plan_dft_1d(kFftPoints, fftBuffer, fftBuffer, FFTW_FORWARD,
                                      FFTW_ESTIMATE);
  }
  return fftDescriptor != nullptr;
}

void SpectrumFreeTransform() {
  if (fftDescriptor != nullptr) {
    fftwf_destroy_plan(fftDescriptor);
    fftDescriptor = nullptr;
  }
  fftwf_cleanup();
}

void SpectrumCompute() {
  if (fftDescriptor == nullptr) return;

  const int p = readPosition.load(std::memory_order_relaxed);
  const int n = std::min(kFftPoints, kSpectrumPairs - p);
  std::memcpy(fftBuffer[0], &blockView->samples[2 * p], n * sizeof fftBuffer[0]);
  std::memcpy(fftBuffer[n], &blockView->samples[0], (kFftPoints - n) * sizeof fftBuffer[0]);

  fftwf_execute(fftDescriptor);

  std::lock_guard<std::mutex> lock(averagingLock);
  float* slot = magnitudeRing[ringSlot];
  vsSub(kFftPoints, magnitudeSum, slot, magnitudeSum);  // the replaced spectrum leaves
  vcAbs(kFftPoints, fftBuffer, slot);
  vsAdd(kFftPoints, magnitudeSum, slot, magnitudeSum);
  vsLog10(kFftPoints, magnitudeSum, logSpectrum);

  for (int k = 0; k < kFftPoints; ++k) StoreHeight(g_Vertices[k], logSpectrum[k]);

  const bool scaling = autoScaleRequested.load(std::memory_order_relaxed);
  if (holdPeakOn.load(std::memory_order_relaxed) || scaling) {
    for (int k = 0; k < kFftPoints; ++k) {
      // A held value that is not a number compares false and is replaced.
      if (!(LoadHeight(g_PeakVertices[k]) > logSpectrum[k])) {
        StoreHeight(g_PeakVertices[k], logSpectrum[k]);
      }
    }
  }

  if (scaling) {
    const std::int32_t count = autoScaleCount.load(std::memory_order_relaxed);
    if (count < 5) {
      autoScaleCount.store(count + 1, std::memory_order_relaxed);
    } else if (count == 5) {
      // Heights that are not finite (a bin of silence is minus infinity) take
      // no part: the range, and the view fitted to it, must stay finite. With
      // no finite height, or no room between the two, the range stays.
      float highest = -std::numeric_limits<float>::infinity();
      float lowest = std::numeric_limits<float>::infinity();
      for (int k = 0; k < kFftPoints; ++k) {
        const float peak = LoadHeight(g_PeakVertices[k]);
        if (std::isfinite(peak) && peak > highest) highest = peak;
        if (std::isfinite(logSpectrum[k]) && logSpectrum[k] < lowest) lowest = logSpectrum[k];
      }
      const float top = 1.1f * highest;
      if (std::isfinite(top) && std::isfinite(lowest) && top > lowest) {
        plotBottom.store(lowest, std::memory_order_relaxed);
        plotTop.store(top, std::memory_order_relaxed);
      }
      // Release: the range is written before the user-interface thread sees 6.
      autoScaleCount.store(kRangeReady, std::memory_order_release);
    }
  }

  ringSlot = (ringSlot + 1) % AveragingCount();
}

void SpectrumResetAveraging() {
  const int count = AveragingCount();
  {
    std::lock_guard<std::mutex> lock(averagingLock);
    ringSlot = 0;
    std::memset(magnitudeSum, 0, sizeof magnitudeSum);
    std::memset(magnitudeRing, 0, sizeof magnitudeRing);
  }
  updatePeriod = 1.0f / blockView->updatesPerSecond;
  dbPerDecade = 20.0f;
  dbOffset = -20.0f * std::log10(static_cast<float>(count));
}

bool SpectrumAdvanceReadPosition(float elapsedSeconds) {
  elapsedSinceUpdate += elapsedSeconds;
  if (!(elapsedSinceUpdate > updatePeriod)) return false;

  const float samples = std::trunc(blockView->sampleRateHz * elapsedSinceUpdate);
  std::int32_t step = 0;
  // Only a finite forward step keeps the position in 0..1999 and the
  // conversion defined; fmod of a float is exact.
  if (std::isfinite(samples) && samples > 0.0f) {
    step = static_cast<std::int32_t>(std::fmod(samples, static_cast<float>(kSpectrumPairs)));
  }
  const std::int32_t p = readPosition.load(std::memory_order_relaxed);
  readPosition.store((p + step) % kSpectrumPairs, std::memory_order_relaxed);
  elapsedSinceUpdate = 0.0f;
  return true;
}

bool SpectrumTakeAutoScale() {
  if (autoScaleCount.load(std::memory_order_acquire) != kRangeReady) return false;
  autoScaleCount.store(0, std::memory_order_relaxed);
  autoScaleRequested.store(false, std::memory_order_relaxed);

  const float top = plotTop.load(std::memory_order_relaxed);
  const float bottom = plotBottom.load(std::memory_order_relaxed);
  viewCenterX = 0.0f;
  viewCenterY = (top + bottom) / 2.0f;
  viewHalfWidth = 0.5f;
  viewHalfHeight = (top - bottom) / 2.0f;
  nearPlane = 0.1f;
  return true;
}
