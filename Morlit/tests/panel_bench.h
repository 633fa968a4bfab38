// The panel's tests on the simulated bench: the library's bench fixture with
// two sensor devices on the bus.
#pragma once

#include "bench_fixture.h"

#include "sim/devices.h"

#include <vector>

namespace morlit_test {

using velkon_test::Bytes;
using velkon_test::Eventually;

class PanelBenchTest : public velkon_test::BenchTest {
 protected:
  sim::SensorDevice& sensor81 = adapter.Add<sim::SensorDevice>(0x81, "Sensor 81 three-axis");
  sim::SensorDevice& sensor82 = adapter.Add<sim::SensorDevice>(
      0x82, "Sensor 82 reference",
      std::array<sim::Signal, 3>{sim::Signal{10.0, 8000.0}, sim::Signal{20.0, 8000.0},
                                 sim::Signal{40.0, 8000.0}});
};

}  // namespace morlit_test
