// Named benches: what VELKON_SIMULATOR selects, and what a demo runs on.
#pragma once

#include "sim/bench.h"

#include <memory>
#include <string>

namespace sim {

inline constexpr const char* kDefaultAdapterDescription = "CAN USB Adapter";
inline constexpr const char* kDefaultAdapterSerial = "SIM00001";
inline constexpr const char* kSecondAdapterDescription = "CAN USB Adapter 2";
inline constexpr const char* kSecondAdapterSerial = "SIM00002";
// A device of the same USB chip's driver that is not an adapter.
inline constexpr const char* kSerialConverterDescription = "USB Serial Converter";
inline constexpr const char* kSerialConverterSerial = "FT000001";

// "default" (also "1"): one adapter with sensors at 0x81, 0x82, 0x84 and 0x87.
// "several": the default adapter, a second adapter with a sensor at 0x83, and
// a USB serial converter of the same driver between them.
// Null for a name it does not know.
std::unique_ptr<Bench> MakeScenario(const std::string& name, BenchOptions options, HostHooks hooks);

// The default bench's adapter and devices, added to `bench`.
Adapter& PopulateDefault(Bench& bench);
// The default bench's sensors, on `adapter`'s bus.
void PopulateDefaultBus(Adapter& adapter);

}  // namespace sim
