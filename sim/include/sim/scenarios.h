// Named benches: what VELKON_SIMULATOR selects, and what a demo runs on.
#pragma once

#include "sim/bench.h"

#include <memory>
#include <string>

namespace sim {

inline constexpr const char* kDefaultAdapterDescription = "CAN USB Adapter";
inline constexpr const char* kDefaultAdapterSerial = "SIM00001";

// "default" (also "1"): one adapter with sensors at 0x81, 0x82, 0x84 and 0x87.
// Null for a name it does not know.
std::unique_ptr<Bench> MakeScenario(const std::string& name, BenchOptions options, HostHooks hooks);

// The default bench's adapter and devices, added to `bench`.
Adapter& PopulateDefault(Bench& bench);

}  // namespace sim
