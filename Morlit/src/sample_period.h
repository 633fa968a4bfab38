// The sync timer's period count and the sample rate it gives: the adapter
// ticks at 16 MHz / (128 * (count + 1)), one sample per tick.
#pragma once

#include <string>

inline constexpr int kMinSamplePeriod = 49;   // 2500 samples/s
inline constexpr int kMaxSamplePeriod = 255;  // 488.28125 samples/s
// Until the operator stores one: 1250 samples/s, 800 us.
inline constexpr int kDefaultSamplePeriod = 99;
inline constexpr int kSyncPrescaler = 128;
inline constexpr char kSamplePeriodKey[] = "Sample_period";

// Samples per second for a period count: 49 -> 2500, 255 -> 488.28125.
double SampleRateOf(int samplePeriod);
// Microseconds between two samples: 8 * (count + 1).
double SampleIntervalUs(int samplePeriod);
// The label of the sample-period field: "Sample period:\n400.0 uS" for 49.
std::string SamplePeriodLabel(int samplePeriod);
