// Devices for the simulated bus: a device that answers the library's presence
// and name requests (and can be told to answer otherwise), and the sensor
// device that the panel operates.
#pragma once

#include "sensor/vocabulary.h"
#include "sim/bench.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

// Answers Ping with the presence answer and GetNameLength / GetName with its
// name; takes SetBusBitRate. Each answer can be replaced, e.g. by silence, a
// late, short or long reply. Every payload it hears is kept.
class BasicDevice : public BusDevice {
 public:
  BasicDevice(std::uint8_t id, std::string name);

  // Test-facing; they take the bench lock.
  void Override(std::uint8_t request, Reply reply);
  void ClearOverride(std::uint8_t request);
  // Sends `payload` every `interval`, unasked, until StopStreaming.
  void StreamUnasked(Bytes payload, Duration interval);
  void StopStreaming();
  std::vector<Bytes> Received() const;
  std::uint16_t BitRate() const;

  void OnFrame(const Bytes& payload) final;

 protected:
  // The device's own answer to a payload; nothing for commands.
  virtual std::optional<Reply> Answer(const Bytes& payload);
  const std::string& name() const { return name_; }

 private:
  void StreamOnce(std::uint64_t epoch, Bytes payload, Duration interval);

  const std::string name_;
  std::map<std::uint8_t, Reply> overrides_;
  std::vector<Bytes> received_;
  std::uint64_t streamEpoch_ = 0;
};

// One sensor value: offset + amplitude * sin(2 pi frequency t) + noise, the
// noise uniform in [-noise, noise] and fixed by the sample index, so a test can
// compute every value it should get.
struct Signal {
  double frequency = 0;  // Hz
  double amplitude = 0;
  double offset = 32768;
  double noise = 0;
};

// The sensor: a settings block that the commands change, transmission and
// test mode, the bus bit rate, and while transmitting one SensorSample per
// sync-timer tick. In test mode the sample is the ramp (n, 2n, 3n) mod 65536
// of its index n instead of the signals.
class SensorDevice : public BasicDevice {
 public:
  static constexpr sensor::DeviceSettings kDefaults{512, 512, 512, 0, 0, 0, 10, 20, 5};

  SensorDevice(std::uint8_t id, std::string name,
               std::array<Signal, 3> waveforms = DefaultSignals());
  static std::array<Signal, 3> DefaultSignals();

  // The sample with index n (0 after TxRun or ResCommand) at `period` seconds
  // between ticks.
  sensor::SensorSample Expected(std::uint64_t n, double period, bool testMode = false) const;

  sensor::DeviceSettings Settings() const;
  bool Transmitting() const;
  bool TestMode() const;
  std::uint64_t SamplesSent() const;

  void OnSyncTick(const Tick& tick) override;

 protected:
  std::optional<Reply> Answer(const Bytes& payload) override;

 private:
  const std::array<Signal, 3> signals_;
  sensor::DeviceSettings settings_ = kDefaults;
  bool transmitting_ = false;
  bool testMode_ = false;
  std::uint64_t index_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace sim
