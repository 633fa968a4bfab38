// The simulated bench: USB-CAN adapters with their firmware and CAN bus, and
// the devices on each bus. A bench is an ftdi::Backend, so the driver API
// lists and opens its adapters like real ones.
//
// Threads and locks: one mutex per bench guards every adapter, every device
// and the schedule. The host's driver calls (any thread), the bench's own
// clock thread (real-time benches) and a test's AdvanceBy take it; devices
// are called back with it held and must not block. Plug notifications and the
// driver's events are sent after it is released, so that a host thread they
// wake does not find it still taken. A clock thread that has fallen behind
// catches up in slices and lets the host's waiting calls in between them: a
// real driver's calls never wait for the devices.
#pragma once

#include "ftdi/d2xx.h"
#include "sim/frames.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

class Adapter;
class Bench;

// One answer of a device: frames of at most 8 bytes (an empty frame is a
// frame without payload), sent one after the other after `delay`.
struct Reply {
  std::vector<Bytes> frames;
  Duration delay{};
  std::uint8_t subAddress = 0;

  static Reply Silent() { return {}; }
  // Splits `data` into frames of 8 bytes; no data gives one empty frame.
  static Reply Of(const Bytes& data, Duration delay = {});
};

struct Tick {
  std::uint64_t index = 0;  // since the timer was (re)started
  double period = 0;        // seconds between ticks
};

// A node on an adapter's bus. Everything is called with the bench lock held.
class BusDevice {
 public:
  explicit BusDevice(std::uint8_t id) : id_(id) {}
  virtual ~BusDevice() = default;
  BusDevice(const BusDevice&) = delete;
  BusDevice& operator=(const BusDevice&) = delete;

  std::uint8_t id() const { return id_; }
  // kbit/s; 0 is AUTO and hears every rate.
  std::uint16_t bitRate() const { return bitRate_; }

  // A frame for this device's ID or for every device.
  virtual void OnFrame(const Bytes& payload) = 0;
  // A tick of the adapter's sync timer.
  virtual void OnSyncTick(const Tick&) {}

 protected:
  void set_bit_rate(std::uint16_t kbit) { bitRate_ = kbit; }
  // A device that takes a new ID (or its bootloader's) hears and answers there.
  void set_id(std::uint8_t id) { id_ = id; }
  // Puts frames from this device on the bus.
  void Send(const Reply& reply);
  TimePoint Now() const;
  // Runs `action` (with the bench lock held) after `delay`.
  void After(Duration delay, std::function<void()> action);
  // Locks the bench for calls from outside its callbacks (tests).
  std::unique_lock<std::mutex> Lock() const;

 private:
  friend class Adapter;
  std::uint8_t id_;
  std::uint16_t bitRate_ = 500;
  Adapter* adapter_ = nullptr;
};

// Driver operations that can be made to fail.
enum class Op {
  Open, Reset, SetBitMode, GetQueueStatus, Read, SetLatencyTimer, SetBaudRate, SetChars,
  SetUSBParameters, Purge, SetEventNotification, Write, Close, kCount
};

// What the host last set on the open device.
struct LineState {
  bool open = false;
  DWORD baud = 9600;
  BYTE latencyMs = 16;
  BYTE bitMode = 0;
  DWORD inTransfer = 4096;
  DWORD outTransfer = 4096;
  bool eventCharOn = false;
  bool errorCharOn = false;
  DWORD resets = 0;
  DWORD purges = 0;
};

class Adapter {
 public:
  Adapter(Bench& bench, std::string description, std::string serial, std::uint32_t location);
  ~Adapter();

  const std::string& description() const { return description_; }
  const std::string& serial() const { return serial_; }

  // Adds a device to this adapter's bus; the bench owns it.
  template <typename T, typename... Args>
  T& Add(Args&&... args) {
    auto device = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *device;
    AddDevice(std::move(device));
    return ref;
  }
  void AddDevice(std::unique_ptr<BusDevice> device);

  // Hot-plug: a detached adapter is not listed, its open device fails every
  // call but Close, and its firmware starts afresh when attached again.
  void Attach();
  void Detach();
  bool attached() const;

  // Fault injection.
  void FailNext(Op op, ftdi::Status status, int times = 1);
  void FailAlways(Op op, ftdi::Status status);  // kOk clears
  void InjectGarbage(const Bytes& bytes);       // into the stream to the PC, now
  void LoseFrames(int count, std::optional<std::uint8_t> fromId = std::nullopt);

  // Observation.
  LineState line() const;
  std::uint16_t bitRate() const;  // kbit/s, 0 AUTO
  // 0 when stopped, else ticks per second.
  double syncRate() const;
  std::size_t badHostFrames() const;
  std::vector<HostFrame> hostFrames() const;  // every good frame received

  // Called by the bench (lock held).
  void RunTicksUntil(TimePoint until);
  std::optional<TimePoint> NextTick() const;
  void OnBusFrame(const BusDevice& from, std::uint8_t subAddress, const Bytes& payload);

 private:
  friend class Bench;
  friend class BusDevice;
  friend class SimDevice;

  void PowerUp();  // lock held
  void OnHostFrame(const HostFrame& frame);
  void ToHost(const Bytes& bytes);
  void Arrive(const Bytes& bytes);
  ftdi::Status Fault(Op op);  // lock held; kOk when the call may go on
  bool Hears(const BusDevice& d) const;

  Bench& bench_;
  const std::string description_;
  const std::string serial_;
  const std::uint32_t location_;
  std::vector<std::unique_ptr<BusDevice>> devices_;

  // Guarded by the bench lock from here on.
  bool attached_ = true;
  bool open_ = false;
  std::uint64_t generation_ = 0;  // an open device belongs to one power-up
  std::uint64_t rxEpoch_ = 0;     // bytes on the line to the PC belong to one epoch
  LineState line_;
  HostFrameParser parser_;
  std::vector<HostFrame> hostFrames_;
  std::uint16_t bitRate_ = 0;
  // Sync timer.
  double tickPeriod_ = 0;  // seconds; 0 stopped
  TimePoint timerStart_{};
  std::uint64_t tickIndex_ = 0;
  // Stream to the PC: the firmware's transmit buffer drains onto the line
  // at lineFreeAt_; the chip's receive queue rx_.
  std::deque<std::uint8_t> rx_;
  TimePoint lineFreeAt_{};
  HANDLE event_ = nullptr;
  // Faults.
  struct Failure {
    ftdi::Status status = ftdi::kOk;
    int times = 0;  // < 0: always
  };
  Failure failures_[static_cast<int>(Op::kCount)];
  int framesToLose_ = 0;
  std::optional<std::uint8_t> loseFrom_;
};

// Functions of the host process that the bench calls: a plugin bench must set
// the host's events, not its own copy's.
struct HostHooks {
  BOOL (*setEvent)(HANDLE event) = nullptr;
  void (*deviceChange)(const ftdi::AttachedDevice& device, bool arrived) = nullptr;
  // For measurements: called, with the bench lock held, when bytes reach the
  // queue of an open device that has a driver event (which is set just after).
  void (*bytesArrived)() = nullptr;
};

struct BenchOptions {
  // Real time: a clock thread runs ticks and deliveries on the monotonic
  // clock. Otherwise the bench's time moves only by AdvanceBy.
  bool realTime = true;
  // Deliver the stream to the PC at the link's rate (921600 baud, 10 bits a
  // byte) instead of at once.
  bool paced = true;
};

class Bench : public ftdi::Backend {
 public:
  explicit Bench(BenchOptions options = {});
  explicit Bench(BenchOptions options, HostHooks hooks);
  ~Bench() override;

  Adapter& AddAdapter(std::string description, std::string serial);
  void FailEnumeration(ftdi::Status status, int times = 1);

  // Simulated time only: moves the clock, running everything due on the way.
  void AdvanceBy(Duration d);
  TimePoint Now() const;

  // ftdi::Backend
  ftdi::Status Enumerate(std::vector<ftdi::AttachedDevice>* devices) override;
  ftdi::Status Open(std::size_t index, std::unique_ptr<ftdi::Device>* device) override;

  static constexpr double kLineBytesPerSecond = 921600.0 / 10.0;
  static constexpr std::size_t kRxCapacity = 64 * 1024;  // the chip's buffer; more is lost
  // The adapter firmware's buffer for frames waiting for the line to the PC:
  // a bus busier than the line fills it, and frames that find it full are
  // lost (paced benches only).
  static constexpr std::size_t kLineBacklog = 4 * 1024;
  // Events a clock thread that is behind runs per hold of the lock.
  static constexpr int kClockSlice = 64;

 private:
  friend class Adapter;
  friend class BusDevice;
  friend class SimDevice;

  void Schedule(TimePoint at, std::function<void()> action);  // lock held
  // Lock held. Runs at most `maxSteps` events (< 0: all); true when nothing
  // due by `until` is left.
  bool RunUntil(TimePoint until, int maxSteps = -1);
  void ClockThread();
  // The lock, for everyone but the clock thread.
  std::unique_lock<std::mutex> Lock() const;
  // Clock thread, lock not held: returns once every call that was waiting
  // for the lock has had it.
  void LetWaitingCallsIn() const;
  // Sets the driver events noted under the lock; releases the lock first.
  void SignalPending(std::unique_lock<std::mutex>& lock);
  void Notify(const Adapter& adapter, bool arrived);          // lock not held

  const BenchOptions options_;
  const HostHooks hooks_;
  mutable std::mutex mutex_;
  std::condition_variable dataChanged_;   // readers: new bytes, closed or gone device
  std::condition_variable clockChanged_;  // the clock: earlier deadlines, stopping
  std::vector<HANDLE> pendingSignals_;    // driver events to set once the lock is released
  std::vector<std::unique_ptr<Adapter>> adapters_;
  std::vector<Adapter*> listed_;  // the last Enumerate
  std::multimap<TimePoint, std::function<void()>> schedule_;
  TimePoint now_;  // the time of what runs now
  ftdi::Status enumerateFailure_ = ftdi::kOk;
  int enumerateFailures_ = 0;
  bool stopping_ = false;
  // Calls that have asked for the lock, and that have got it (wrapping);
  // the second under gotMutex_, taken after mutex_ and never before it.
  mutable std::atomic<std::uint32_t> lockAsked_{0};
  mutable std::mutex gotMutex_;
  mutable std::condition_variable lockTaken_;
  mutable std::uint32_t lockGot_ = 0;
  std::thread clock_;
};

// Registers a bench as the only backend of the driver API for its lifetime.
class BenchRegistration {
 public:
  explicit BenchRegistration(Bench& bench);
  ~BenchRegistration();
  BenchRegistration(const BenchRegistration&) = delete;
  BenchRegistration& operator=(const BenchRegistration&) = delete;

 private:
  Bench& bench_;
};

}  // namespace sim
