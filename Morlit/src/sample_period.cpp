/*
 * Converts the sync timer's count to rate, interval and label, each built on the one before: 99
 * gives 1250, 800 and "800.0 uS".
 */
#include "sample_period.h"

#include <cstdio>

double SampleRateOf(int samplePeriod) {
  return 16000000.0 / static_cast<double>((samplePeriod + 1) * kSyncPrescaler);
}

double SampleIntervalUs(int samplePeriod) { return 1000000.0 / SampleRateOf(samplePeriod); }

std::string SamplePeriodLabel(int samplePeriod) {
  char text[64];
  std::snprintf(text, sizeof text, "Sample period:\n%.1f uS", SampleIntervalUs(samplePeriod));
  return text;
}
