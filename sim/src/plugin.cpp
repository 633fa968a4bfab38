// The entry of libvelkon_sim.so that the driver layer looks up when
// VELKON_SIMULATOR is set.
#include "ftdi/simulator_plugin.h"
#include "sim/scenarios.h"

extern "C" __attribute__((visibility("default"))) ftdi::Backend* velkon_simulator_backend(
    const char* scenario, const ftdi::SimulatorHost* host) {
  static_assert(std::is_same_v<decltype(&velkon_simulator_backend), ftdi::SimulatorEntry>);
  if (scenario == nullptr || host == nullptr) return nullptr;
  // Lives until the process ends: the host's link threads may use it to the last.
  return sim::MakeScenario(scenario, sim::BenchOptions{}, sim::HostHooks{host->setEvent, host->deviceChange})
      .release();
}
