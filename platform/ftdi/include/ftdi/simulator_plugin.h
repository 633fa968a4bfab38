// The simulated bench is loaded as a plugin (libvelkon_sim.so) when
// VELKON_SIMULATOR is set. It exports one C entry that hands the driver layer a
// backend for a named scenario. The plugin may carry its own copy of the Win32
// layer, so everything that must reach the host's objects (setting a host
// event, reporting plug and unplug) goes through the host's functions given
// here.
#pragma once

#include "ftdi/d2xx.h"

namespace ftdi {

struct SimulatorHost {
  BOOL (*setEvent)(HANDLE event);
  void (*deviceChange)(const AttachedDevice& device, bool arrived);
};

// Backend* velkon_simulator_backend(const char* scenario, const SimulatorHost*)
// The backend lives until the process ends; null for an unknown scenario.
using SimulatorEntry = Backend* (*)(const char* scenario, const SimulatorHost* host);
inline constexpr const char* kSimulatorEntryName = "velkon_simulator_backend";
inline constexpr const char* kSimulatorLibraryName = "libvelkon_sim.so";
inline constexpr const char* kSimulatorVariable = "VELKON_SIMULATOR";
// The scenario names the plugin knows (for the message about one it does not),
// and the one the driver layer falls back to.
inline constexpr const char* kSimulatorScenarioNames = "default (or 1), several";
inline constexpr const char* kSimulatorDefaultScenario = "default";

}  // namespace ftdi
