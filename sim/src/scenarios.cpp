/*
 * Builds ready-made benches by scenario name, from one adapter with four sensors up to three
 * adapters. The bus is filled separately from the adapter, so another bench can reuse the default
 * sensors.
 */
#include "sim/scenarios.h"

#include "sim/devices.h"

namespace sim {

Adapter& PopulateDefault(Bench& bench) {
  Adapter& adapter = bench.AddAdapter(kDefaultAdapterDescription, kDefaultAdapterSerial);
  PopulateDefaultBus(adapter);
  return adapter;
}

void PopulateDefaultBus(Adapter& adapter) {
  adapter.Add<SensorDevice>(0x81, "Sensor 81 three-axis");
  adapter.Add<SensorDevice>(0x82, "Sensor 82 reference",
                            std::array<Signal, 3>{Signal{10.0, 8000.0}, Signal{20.0, 8000.0},
                                                  Signal{40.0, 8000.0}});
  adapter.Add<SensorDevice>(0x84, "Sensor 84 bench");
  adapter.Add<SensorDevice>(0x87, "Sensor 87");
}

// An unknown name gives null, which velkon_simulator_backend passes on to its caller.
std::unique_ptr<Bench> MakeScenario(const std::string& name, BenchOptions options, HostHooks hooks) {
  if (name == "1" || name == "default") {
    auto bench = std::make_unique<Bench>(options, hooks);
    PopulateDefault(*bench);
    return bench;
  }
  if (name == "several") {
    auto bench = std::make_unique<Bench>(options, hooks);
    PopulateDefault(*bench);
    // This adapter gets no devices, so it can be listed but its bus stays silent.
    bench->AddAdapter(kSerialConverterDescription, kSerialConverterSerial);
    bench->AddAdapter(kSecondAdapterDescription, kSecondAdapterSerial)
        .Add<SensorDevice>(0x83, "Sensor 83 second bus");
    return bench;
  }
  return nullptr;
}

}  // namespace sim
