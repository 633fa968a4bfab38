/*
 * Simulates two bus devices: a plain one that answers presence and name requests, and a sensor
 * that also keeps settings and sends a sample on each sync tick while it transmits. A frame is
 * recorded, checked for a bit-rate change, then matched against the overrides, and only then
 * passed to the virtual Answer, where the sensor hands requests it does not know to the base.
 * Sample values depend only on the index, the tick period, the test mode and the signals, so
 * Expected can also predict what a tick sends.
 */
#include "sim/devices.h"

#include "sensor/bus_protocol.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

// ---- BasicDevice -------------------------------------------------------------

BasicDevice::BasicDevice(std::uint8_t id, std::string name) : BusDevice(id), name_(std::move(name)) {}

void BasicDevice::Override(std::uint8_t request, Reply reply) {
  auto lock = Lock();
  overrides_[request] = std::move(reply);
}

void BasicDevice::ClearOverride(std::uint8_t request) {
  auto lock = Lock();
  overrides_.erase(request);
}

void BasicDevice::StreamUnasked(Bytes payload, Duration interval) {
  auto lock = Lock();
  // Raising the epoch first ends a stream that is already running, so one stream runs at a time.
  // The first payload leaves after one interval, not at once.
  StreamOnce(++streamEpoch_, std::move(payload), interval);
}

void BasicDevice::StopStreaming() {
  auto lock = Lock();
  // Nothing is cancelled here: the callback still pending finds another epoch, sends nothing and
  // does not schedule a successor.
  ++streamEpoch_;
}

void BasicDevice::StreamOnce(std::uint64_t epoch, Bytes payload, Duration interval) {
  After(interval, [this, epoch, payload, interval] {
    if (epoch != streamEpoch_) return;
    Send(Reply::Of(payload));
    StreamOnce(epoch, payload, interval);
  });
}

std::vector<Bytes> BasicDevice::Received() const {
  auto lock = Lock();
  return received_;
}

std::uint16_t BasicDevice::BitRate() const {
  auto lock = Lock();
  return bitRate();
}

void BasicDevice::OnFrame(const Bytes& payload) {
  // The cap limits what is kept for Received; later frames are still handled.
  if (received_.size() < 100'000) received_.push_back(payload);
  if (payload.empty()) return;
  // Comes before the overrides, so a complete bit-rate frame cannot be overridden. The rate is low
  // byte first: 0xE8, 0x03 is 1000. A shorter frame falls through to the overrides and Answer.
  if (payload[0] == sensor::SetBusBitRate && payload.size() >= 3) {
    set_bit_rate(static_cast<std::uint16_t>(payload[1] | (payload[2] << 8)));
    return;
  }
  if (auto it = overrides_.find(payload[0]); it != overrides_.end()) {
    Send(it->second);
    return;
  }
  if (auto reply = Answer(payload)) Send(*reply);
}

// An empty result means that nothing is sent. The payload must not be empty, which OnFrame has
// checked.
std::optional<Reply> BasicDevice::Answer(const Bytes& payload) {
  switch (payload[0]) {
    case sensor::Ping:
      return Reply::Of({sensor::PresenceAnswer});
    case sensor::GetNameLength:
      return Reply::Of({static_cast<std::uint8_t>(name_.size()), static_cast<std::uint8_t>(name_.size() >> 8)});
    case sensor::GetName:
      return Reply::Of(Bytes(name_.begin(), name_.end()));
    default:
      return std::nullopt;
  }
}

// ---- SensorDevice ------------------------------------------------------------

namespace {

// Uniform in [-1, 1], fixed by its inputs.
double Noise(std::uint64_t a, std::uint64_t b) {
  // Unsigned arithmetic wraps by definition, so the same inputs give the same value on each run.
  std::uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The shift leaves 53 bits, so the quotient lies in [0, 2) and the result reaches -1 but stays
  // just below 1.
  return static_cast<double>(z >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

// Clamping before the cast makes values saturate instead of wrap: -3.2 becomes 0 and 70000 becomes
// 65535.
std::uint16_t Clamp16(double v) {
  return static_cast<std::uint16_t>(std::clamp(std::lround(v), 0l, 65535l));
}

// Skips the request byte and needs three bytes in all, which the callers check.
std::uint16_t Le16(const Bytes& p) { return static_cast<std::uint16_t>(p[1] | (p[2] << 8)); }

}  // namespace

SensorDevice::SensorDevice(std::uint8_t id, std::string name, std::array<Signal, 3> waveforms)
    : BasicDevice(id, std::move(name)), signals_(waveforms) {}

std::array<Signal, 3> SensorDevice::DefaultSignals() {
  return {Signal{50.0, 20000.0, 32768.0, 200.0}, Signal{120.0, 12000.0, 32768.0, 0.0},
          Signal{7.0, 5000.0, 20000.0, 1000.0}};
}

sensor::SensorSample SensorDevice::Expected(std::uint64_t n, double period, bool testMode) const {
  if (testMode) {
    // Plain ramps that wrap at 16 bits: n = 40000 gives 40000, 14464 and 54464.
    return {static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(2 * n), static_cast<std::uint16_t>(3 * n)};
  }
  const double t = static_cast<double>(n) * period;
  std::uint16_t v[3];
  for (std::size_t k = 0; k < 3; ++k) {
    const Signal& s = signals_[k];
    // The channel number enters the noise, so the three channels differ within one sample.
    v[k] = Clamp16(s.offset + s.amplitude * std::sin(2.0 * std::numbers::pi * s.frequency * t) +
                   s.noise * Noise(n, k + 1));
  }
  return {v[0], v[1], v[2]};
}

sensor::DeviceSettings SensorDevice::Settings() const {
  auto lock = Lock();
  return settings_;
}

bool SensorDevice::Transmitting() const {
  auto lock = Lock();
  return transmitting_;
}

bool SensorDevice::TestMode() const {
  auto lock = Lock();
  return testMode_;
}

std::uint64_t SensorDevice::SamplesSent() const {
  auto lock = Lock();
  return sent_;
}

void SensorDevice::OnSyncTick(const Tick& tick) {
  if (!transmitting_) return;
  // The index moves only while transmitting and can start over, whereas sent_ keeps counting
  // across restarts.
  const auto bytes = sensor::EncodeSample(Expected(index_++, tick.period, testMode_));
  Send(Reply::Of(Bytes(bytes.begin(), bytes.end())));
  ++sent_;
}

// Setting and run commands change state without a reply, and a setting that arrives too short is
// ignored. Overridden requests do not get here, so they change nothing.
std::optional<Reply> SensorDevice::Answer(const Bytes& p) {
  using namespace sensor;
  switch (p[0]) {
    case GetSettingsSize:
      return Reply::Of({static_cast<std::uint8_t>(DeviceSettingsSize), 0});
    case GetSettings: {
      const auto block = EncodeSettings(settings_);
      return Reply::Of(Bytes(block.begin(), block.end()));
    }
    case SetA:
    case SetB:
    case SetC:
      if (p.size() >= 3) {
        // Values above 1023 are capped: 0x04FF, which is 1279, is stored as 1023.
        const auto v = std::min<std::uint16_t>(Le16(p), 1023);
        (p[0] == SetA ? settings_.a : p[0] == SetB ? settings_.b : settings_.c) = v;
      }
      return std::nullopt;
    case SetPositive:
      if (p.size() >= 2) settings_.positive = p[1];
      return std::nullopt;
    case SetNegative:
      if (p.size() >= 2) settings_.negative = p[1];
      return std::nullopt;
    case SetDelay:
      if (p.size() >= 2) settings_.delay = p[1];
      return std::nullopt;
    case SetDataSendPosition:
      if (p.size() >= 3) settings_.dataSendPosition = Le16(p);
      return std::nullopt;
    case SetAdcReadPosition:
      if (p.size() >= 2) settings_.adcReadPosition = p[1];
      return std::nullopt;
    case SetDefault:
      settings_ = kDefaults;
      return std::nullopt;
    case SetReset:
      // Leaves the settings and the sample index alone; SetDefault restores the settings.
      transmitting_ = false;
      testMode_ = false;
      return std::nullopt;
    case ResCommand:
      index_ = 0;  // the sample sequence starts over
      return std::nullopt;
    case TxRun:
      transmitting_ = true;
      index_ = 0;
      return std::nullopt;
    case TxStop:
      transmitting_ = false;
      return std::nullopt;
    case TestRun:
      testMode_ = true;
      return std::nullopt;
    case TestStop:
      testMode_ = false;
      return std::nullopt;
    default:
      return BasicDevice::Answer(p);
  }
}

}  // namespace sim
