/*
 * Runs a CAN bus, its USB adapters and the driver calls that reach them in memory, with one mutex
 * guarding the shared state. Host bytes pass from SimDevice::Write through the frame parser to
 * OnHostFrame, which sets rates, starts the sync timer or hands data to bus devices. Replies come
 * back through Send, OnBusFrame, ToHost and Arrive into the receive buffer, where Read waits.
 * RunUntil runs ticks and scheduled actions in time order, called by the clock thread in real time
 * or by AdvanceBy. Events for the host are queued under the lock and set once it is released.
 */
#include "sim/bench.h"

#include "win/kernel_object.h"
#include "win/sync.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

constexpr std::uint16_t kAdapterRates[] = {0, 0, 100, 125, 200, 250, 500, 1000};  // by command 1..7
// Code 0 has prescaler 0, which OnHostFrame takes as "timer off".
constexpr std::uint32_t kPrescalers[] = {0, 1, 8, 32, 64, 128, 256, 1024};    // by code 0..7
constexpr double kTimerClock = 16'000'000.0;
// A bus cannot carry more samples than this; a faster timer is held here.
constexpr double kMinTickPeriod = 1.0 / 20'000.0;
// Ticks further behind than this (a stalled process) are skipped, not replayed.
constexpr auto kMaxTickBacklog = std::chrono::seconds(2);

Duration Seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Gives back one reference and clears the caller's variable, so a second call on the same variable
// does nothing.
void Release(HANDLE& event) {
  if (event != nullptr) event->Release();
  event = nullptr;
}

}  // namespace

// ---- Reply, BusDevice --------------------------------------------------------

Reply Reply::Of(const Bytes& data, Duration delay) {
  Reply r;
  r.delay = delay;
  // Cuts the data into CAN-sized frames: 20 bytes become frames of 8, 8 and 4.
  for (std::size_t i = 0; i < data.size(); i += kMaxCanPayload) {
    const std::size_t end = std::min(data.size(), i + kMaxCanPayload);
    r.frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i),
                          data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // An empty answer is still one frame without data; a reply with no frames at all means silence
  // to Send.
  if (data.empty()) r.frames.emplace_back();
  return r;
}

// Needs the bench lock, since it reaches the receive buffer or the schedule directly.
void BusDevice::Send(const Reply& reply) {
  if (adapter_ == nullptr || reply.frames.empty()) return;
  Adapter* adapter = adapter_;
  if (reply.delay <= Duration::zero()) {
    for (const auto& f : reply.frames) adapter->OnBusFrame(*this, reply.subAddress, f);
    return;
  }
  // The reply is copied because the caller's may be gone by then; the device and adapter are held
  // as plain pointers and must outlive the action.
  adapter->bench_.Schedule(Now() + reply.delay, [this, adapter, reply] {
    for (const auto& f : reply.frames) adapter->OnBusFrame(*this, reply.subAddress, f);
  });
}

void BusDevice::After(Duration delay, std::function<void()> action) {
  if (adapter_ != nullptr) adapter_->bench_.Schedule(Now() + delay, std::move(action));
}

TimePoint BusDevice::Now() const { return adapter_ != nullptr ? adapter_->bench_.now_ : TimePoint{}; }

// A device not yet on a bus has no bench to lock and gets a lock object that owns nothing.
std::unique_lock<std::mutex> BusDevice::Lock() const {
  if (adapter_ == nullptr) return {};
  return adapter_->bench_.Lock();
}

// ---- the open device ---------------------------------------------------------

class SimDevice : public ftdi::Device {
 public:
  // Remembers the adapter's power generation. Opened at generation g, a handle stays dead after a
  // replug, because Detach makes it g+1 and Attach g+2.
  SimDevice(Bench& bench, Adapter& adapter) : bench_(bench), adapter_(adapter), power_(adapter.generation_) {}
  ~SimDevice() override { Close(); }

  ftdi::Status Reset() override {
    return Do(Op::Reset, [&] { ++adapter_.line_.resets; });
  }
  ftdi::Status SetBitMode(BYTE, BYTE mode) override {
    return Do(Op::SetBitMode, [&] { adapter_.line_.bitMode = mode; });
  }
  ftdi::Status GetQueueStatus(DWORD* rxBytes) override {
    return Do(Op::GetQueueStatus, [&] { *rxBytes = static_cast<DWORD>(adapter_.rx_.size()); });
  }
  ftdi::Status SetLatencyTimer(BYTE ms) override {
    return Do(Op::SetLatencyTimer, [&] { adapter_.line_.latencyMs = ms; });
  }
  ftdi::Status SetBaudRate(DWORD baud) override {
    return Do(Op::SetBaudRate, [&] { adapter_.line_.baud = baud; });
  }
  ftdi::Status SetChars(BYTE, BYTE eventOn, BYTE, BYTE errorOn) override {
    return Do(Op::SetChars, [&] {
      adapter_.line_.eventCharOn = eventOn != 0;
      adapter_.line_.errorCharOn = errorOn != 0;
    });
  }
  ftdi::Status SetUSBParameters(DWORD in, DWORD out) override {
    return Do(Op::SetUSBParameters, [&] {
      adapter_.line_.inTransfer = in;
      adapter_.line_.outTransfer = out;
    });
  }
  ftdi::Status Purge(DWORD mask) override {
    return Do(Op::Purge, [&] {
      ++adapter_.line_.purges;
      if ((mask & ftdi::kPurgeRx) != 0) {
        adapter_.rx_.clear();
        ++adapter_.rxEpoch_;  // bytes still on the line are gone too
        // Without this, new bytes would queue behind the ones just thrown away.
        adapter_.lineFreeAt_ = bench_.now_;
      }
    });
  }
  ftdi::Status SetEventNotification(DWORD mask, HANDLE event) override {
    return Do(Op::SetEventNotification, [&] {
      // The old event goes first in every case, so a call with a null event or without the receive
      // bit turns notification off.
      Release(adapter_.event_);
      if ((mask & ftdi::kEventRxChar) != 0 && event != nullptr) {
        event->AddRef();  // the host may close its handle before it stops us
        adapter_.event_ = event;
      }
    });
  }
  ftdi::Status Write(const void* buffer, DWORD n, DWORD* written) override {
    return Do(Op::Write, [&] {
      // The clock thread may be asleep, leaving the bench's time behind; reply delays and line
      // pacing are counted from it, so it is brought up to date first.
      if (bench_.options_.realTime) bench_.now_ = std::max(bench_.now_, Clock::now());
      const auto* bytes = static_cast<const std::uint8_t*>(buffer);
      // At any other line rate the firmware reads noise.
      if (adapter_.line_.baud == 921600) {
        // Frames are handled inside this call, so an undelayed reply on an unpaced bench is
        // already in the receive buffer when Write returns.
        adapter_.parser_.Feed(bytes, n, [this](const HostFrame& f) { adapter_.OnHostFrame(f); });
      }
      *written = n;
    });
  }
  // Waits without a timeout until all n bytes are there and never returns part of them. An
  // injected failure is looked at before the wait, not after it.
  ftdi::Status Read(void* buffer, DWORD n, DWORD* read) override {
    auto lock = bench_.Lock();
    if (const auto s = Check(Op::Read); s != ftdi::kOk) return s;
    bench_.dataChanged_.wait(lock, [&] { return closed_ || !Alive() || adapter_.rx_.size() >= n; });
    // Closing or losing power ends the wait, and wins even if enough bytes had come.
    if (closed_ || !Alive()) return ftdi::kIoError;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::copy_n(adapter_.rx_.begin(), n, out);
    adapter_.rx_.erase(adapter_.rx_.begin(), adapter_.rx_.begin() + n);
    *read = n;
    return ftdi::kOk;
  }
  ftdi::Status Close() override {
    auto lock = bench_.Lock();
    if (closed_) return ftdi::kInvalidHandle;
    // A gone device can still be closed; only an injected failure refuses.
    auto& failure = adapter_.failures_[static_cast<int>(Op::Close)];
    if (failure.times != 0) {
      if (failure.times > 0) --failure.times;
      return failure.status;
    }
    // A refused close returns before this point, so the handle stays open and can be closed again.
    closed_ = true;
    // After a replug the adapter may belong to a newer handle; an old one must not clear that
    // handle's buffer, event or open flag.
    if (Alive()) {
      adapter_.open_ = false;
      adapter_.line_.open = false;
      adapter_.rx_.clear();
      ++adapter_.rxEpoch_;
      Release(adapter_.event_);
    }
    // Wakes a Read blocked in another thread, which then sees closed_ and gives up.
    bench_.dataChanged_.notify_all();
    return ftdi::kOk;
  }

 private:
  bool Alive() const { return adapter_.attached_ && adapter_.generation_ == power_; }

  // The order matters: a call on a closed or dead handle fails by itself and does not use up an
  // injected failure.
  ftdi::Status Check(Op op) {
    if (closed_) return ftdi::kInvalidHandle;
    if (!Alive()) return ftdi::kIoError;
    return adapter_.Fault(op);
  }

  template <typename F>
  ftdi::Status Do(Op op, F body) {
    auto lock = bench_.Lock();
    if (const auto s = Check(op); s != ftdi::kOk) return s;
    body();
    // Releases the lock as well, whether or not events are waiting.
    bench_.SignalPending(lock);  // a write can bring an answer at once
    return ftdi::kOk;
  }

  Bench& bench_;
  Adapter& adapter_;
  const std::uint64_t power_;
  bool closed_ = false;  // guarded by the bench lock
};

// ---- Adapter -----------------------------------------------------------------

Adapter::Adapter(Bench& bench, std::string description, std::string serial, std::uint32_t location)
    : bench_(bench), description_(std::move(description)), serial_(std::move(serial)), location_(location) {}

Adapter::~Adapter() { Release(event_); }

void Adapter::AddDevice(std::unique_ptr<BusDevice> device) {
  auto lock = bench_.Lock();
  device->adapter_ = this;
  devices_.push_back(std::move(device));
}

// Runs with the lock held, for plugging in and for unplugging alike. The new generation kills open
// handles, the new epoch discards bytes still on the line, and the two wake-ups make blocked reads
// and the clock thread look again.
void Adapter::PowerUp() {
  ++generation_;
  ++rxEpoch_;
  open_ = false;
  line_ = LineState{};
  parser_.Reset();
  bitRate_ = 0;
  tickPeriod_ = 0;
  rx_.clear();
  lineFreeAt_ = bench_.now_;  // the firmware's buffer went with the power
  Release(event_);
  bench_.dataChanged_.notify_all();
  bench_.clockChanged_.notify_all();
}

void Adapter::Attach() {
  {
    auto lock = bench_.Lock();
    if (attached_) return;
    attached_ = true;
    PowerUp();
  }
  // Outside the lock, so the host's handler can enumerate or open at once without deadlock.
  bench_.Notify(*this, true);
}

void Adapter::Detach() {
  {
    auto lock = bench_.Lock();
    if (!attached_) return;
    attached_ = false;
    PowerUp();
  }
  bench_.Notify(*this, false);
}

bool Adapter::attached() const {
  auto lock = bench_.Lock();
  return attached_;
}

// Replaces any earlier setting for this call; a negative count never runs out.
void Adapter::FailNext(Op op, ftdi::Status status, int times) {
  auto lock = bench_.Lock();
  failures_[static_cast<int>(op)] = {status, times};
}

void Adapter::FailAlways(Op op, ftdi::Status status) {
  auto lock = bench_.Lock();
  // Passing kOk lifts the failure, since a count of 0 means none.
  failures_[static_cast<int>(op)] = {status, status == ftdi::kOk ? 0 : -1};
}

ftdi::Status Adapter::Fault(Op op) {
  auto& f = failures_[static_cast<int>(op)];
  if (f.times == 0) return ftdi::kOk;
  if (f.times > 0) --f.times;
  return f.status;
}

void Adapter::InjectGarbage(const Bytes& bytes) {
  auto lock = bench_.Lock();
  if (bench_.options_.realTime) bench_.now_ = std::max(bench_.now_, Clock::now());
  // The bytes go out unframed, but the conditions of ToHost still hold: a closed device or a wrong
  // line rate loses them.
  ToHost(bytes);
  bench_.SignalPending(lock);
}

void Adapter::LoseFrames(int count, std::optional<std::uint8_t> fromId) {
  auto lock = bench_.Lock();
  framesToLose_ = count;
  loseFrom_ = fromId;
}

LineState Adapter::line() const {
  auto lock = bench_.Lock();
  return line_;
}

std::uint16_t Adapter::bitRate() const {
  auto lock = bench_.Lock();
  return bitRate_;
}

double Adapter::syncRate() const {
  auto lock = bench_.Lock();
  return tickPeriod_ > 0 ? 1.0 / tickPeriod_ : 0.0;
}

std::size_t Adapter::badHostFrames() const {
  auto lock = bench_.Lock();
  return parser_.badFrames();
}

std::vector<HostFrame> Adapter::hostFrames() const {
  auto lock = bench_.Lock();
  return hostFrames_;
}

// A rate of 0 on either side matches any rate; otherwise both must be equal.
bool Adapter::Hears(const BusDevice& d) const {
  return bitRate_ == 0 || d.bitRate() == 0 || bitRate_ == d.bitRate();
}

void Adapter::OnHostFrame(const HostFrame& f) {
  // The record stops growing at 100,000 frames; later frames are still carried out.
  if (hostFrames_.size() < 100'000) hostFrames_.push_back(f);
  if (f.command >= 0x01 && f.command <= 0x07) {
    bitRate_ = kAdapterRates[f.command];
  } else if (f.command == kCmdSyncTimer) {
    // An unknown prescaler code leaves the running timer as it was.
    if (f.param1 >= std::size(kPrescalers)) return;
    const std::uint32_t prescaler = kPrescalers[f.param1];
    // Code 2 with param2 199 gives 8 * 200 / 16,000,000 s = 100 us. Code 1 with param2 0 would
    // give 62.5 ns and is held at 50 us.
    tickPeriod_ = prescaler == 0 ? 0.0
                                 : std::max(kMinTickPeriod, prescaler * (f.param2 + 1.0) / kTimerClock);
    // Every accepted timer command restarts the phase: the next tick comes one full period from
    // now and has index 1.
    timerStart_ = bench_.now_;
    tickIndex_ = 0;
    bench_.clockChanged_.notify_all();
  } else if (f.command == kCmdTransmitCanFrame) {
    const std::uint8_t to = f.param1;
    for (auto& d : devices_) {
      if ((d->id() == to || to == 0xFF) && Hears(*d)) d->OnFrame(f.data);
    }
  }
}

std::optional<TimePoint> Adapter::NextTick() const {
  if (!attached_ || tickPeriod_ <= 0) return std::nullopt;
  // Computed from the timer's start rather than from the last tick, so rounding does not add up
  // over a long run.
  return timerStart_ + Seconds(tickPeriod_ * static_cast<double>(tickIndex_ + 1));
}

void Adapter::RunTicksUntil(TimePoint until) {
  for (auto next = NextTick(); next && *next <= until; next = NextTick()) {
    if (until - *next > kMaxTickBacklog) {
      const double behind = std::chrono::duration<double>(until - timerStart_).count();
      tickIndex_ = static_cast<std::uint64_t>(behind / tickPeriod_) - 1;
      continue;
    }
    ++tickIndex_;
    // Devices read this time while they handle the tick; the maximum keeps it from running
    // backwards when a write has already moved it on.
    bench_.now_ = std::max(bench_.now_, *next);
    const Tick tick{tickIndex_, tickPeriod_};
    for (auto& d : devices_) {
      if (Hears(*d)) d->OnSyncTick(tick);
    }
  }
}

void Adapter::OnBusFrame(const BusDevice& from, std::uint8_t subAddress, const Bytes& payload) {
  if (!attached_ || !Hears(from)) return;
  // Frames the adapter could not hear were turned away above and do not use up the count.
  if (framesToLose_ > 0 && (!loseFrom_ || *loseFrom_ == from.id())) {
    --framesToLose_;
    return;
  }
  ToHost(EncodeAdapterFrame(from.id(), subAddress, payload));
}

void Adapter::ToHost(const Bytes& bytes) {
  // Nobody reads the chip while the device is closed, and at a wrong line
  // rate the PC gets noise: either way the bytes are lost.
  if (!open_ || line_.baud != 921600 || bytes.empty()) return;
  if (!bench_.options_.paced) {
    Arrive(bytes);
    return;
  }
  // A block starts when the line has finished the one before it, or at once if the line is idle.
  const auto start = std::max(bench_.now_, lineFreeAt_);
  // What waits for the line is in the firmware's buffer; a frame that finds
  // it full is dropped, as the adapter does when the bus outruns the line.
  const double waiting = std::chrono::duration<double>(start - bench_.now_).count() * Bench::kLineBytesPerSecond;
  if (waiting + static_cast<double>(bytes.size()) > static_cast<double>(Bench::kLineBacklog)) return;
  lineFreeAt_ = start + Seconds(static_cast<double>(bytes.size()) / Bench::kLineBytesPerSecond);
  // The whole block arrives when its last byte is through. A purge, close, reopen or power change
  // in between alters the epoch, and the block is dropped.
  bench_.Schedule(lineFreeAt_, [this, bytes, epoch = rxEpoch_] {
    if (epoch == rxEpoch_ && open_) Arrive(bytes);
  });
}

void Adapter::Arrive(const Bytes& bytes) {
  // What does not fit is cut off at the end, so a frame can arrive in part. The inner minimum
  // keeps the unsigned subtraction from wrapping.
  const std::size_t room = Bench::kRxCapacity - std::min(Bench::kRxCapacity, rx_.size());
  rx_.insert(rx_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
  if (event_ != nullptr) {
    // Called with the bench lock held, so this hook must not call back into the bench.
    if (bench_.hooks_.bytesArrived != nullptr) bench_.hooks_.bytesArrived();
    event_->AddRef();  // the host may change or drop it before we signal
    // The same event can be queued several times; each entry owns its own reference.
    bench_.pendingSignals_.push_back(event_);
  }
  bench_.dataChanged_.notify_all();
}

// ---- Bench -------------------------------------------------------------------

Bench::Bench(BenchOptions options) : Bench(options, HostHooks{&::SetEvent, &ftdi::NotifyDeviceChange}) {}

Bench::Bench(BenchOptions options, HostHooks hooks)
    : options_(options), hooks_(hooks), now_(options.realTime ? Clock::now() : TimePoint{} + std::chrono::hours(1)) {
  // Started last, because the thread uses the members at once.
  if (options_.realTime) clock_ = std::thread([this] { ClockThread(); });
}

Bench::~Bench() {
  {
    auto lock = Lock();
    // Set under the lock, so the clock thread cannot miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  clockChanged_.notify_all();
  dataChanged_.notify_all();
  if (clock_.joinable()) clock_.join();
  // Only after the join, as the thread may still be using the list. These events are released
  // without being set.
  for (HANDLE& event : pendingSignals_) Release(event);
}

Adapter& Bench::AddAdapter(std::string description, std::string serial) {
  auto lock = Lock();
  // Held by pointer, so the returned reference stays valid when more adapters are added. Locations
  // count from 1.
  adapters_.push_back(std::make_unique<Adapter>(*this, std::move(description), std::move(serial),
                                                static_cast<std::uint32_t>(adapters_.size() + 1)));
  return *adapters_.back();
}

void Bench::FailEnumeration(ftdi::Status status, int times) {
  auto lock = Lock();
  enumerateFailure_ = status;
  enumerateFailures_ = times;
}

void Bench::AdvanceBy(Duration d) {
  auto lock = Lock();
  RunUntil(now_ + d);
  // Events are set once the whole span has run, not at the moments within it.
  SignalPending(lock);
}

TimePoint Bench::Now() const {
  auto lock = Lock();
  return now_;
}

ftdi::Status Bench::Enumerate(std::vector<ftdi::AttachedDevice>* devices) {
  auto lock = Lock();
  devices->clear();
  if (enumerateFailures_ != 0) {
    if (enumerateFailures_ > 0) --enumerateFailures_;
    return enumerateFailure_;
  }
  // Open's index refers to this list, not to what is attached now. With A and B listed as 0 and 1,
  // index 1 still opens B after A is detached. A failed enumeration keeps the previous list.
  listed_.clear();
  for (auto& a : adapters_) {
    if (!a->attached_) continue;
    listed_.push_back(a.get());
    devices->push_back({a->description_, a->serial_, a->location_});
  }
  return ftdi::kOk;
}

ftdi::Status Bench::Open(std::size_t index, std::unique_ptr<ftdi::Device>* device) {
  auto lock = Lock();
  if (index >= listed_.size() || !listed_[index]->attached_) return ftdi::kDeviceNotFound;
  Adapter& a = *listed_[index];
  if (const auto s = a.Fault(Op::Open); s != ftdi::kOk) return s;
  if (a.open_) return ftdi::kDeviceNotOpened;  // one host at a time, as with the real chip
  a.open_ = true;
  a.line_ = LineState{};
  a.line_.open = true;
  a.rx_.clear();
  ++a.rxEpoch_;
  a.lineFreeAt_ = now_;
  *device = std::make_unique<SimDevice>(*this, a);
  return ftdi::kOk;
}

void Bench::Schedule(TimePoint at, std::function<void()> action) {
  // Only a new earliest time changes when the clock thread must wake.
  const bool earliest = schedule_.empty() || at < schedule_.begin()->first;
  schedule_.emplace(at, std::move(action));
  if (earliest) clockChanged_.notify_all();
}

// One step is one scheduled action or one tick, and a negative maxSteps means no limit. False
// means the limit stopped it with work still due; the time is then left at the last step.
bool Bench::RunUntil(TimePoint until, int maxSteps) {
  for (int steps = 0;; ++steps) {
    std::optional<TimePoint> next;
    Adapter* ticking = nullptr;
    if (!schedule_.empty()) next = schedule_.begin()->first;
    for (auto& a : adapters_) {
      const auto t = a->NextTick();
      // Strictly earlier, so at equal times a scheduled action goes before a tick, and an adapter
      // added earlier before a later one.
      if (t && (!next || *t < *next)) {
        next = t;
        ticking = a.get();
      }
    }
    if (!next || *next > until) break;
    if (maxSteps >= 0 && steps == maxSteps) return false;
    now_ = std::max(now_, *next);
    if (ticking != nullptr) {
      // Given just this tick's time, so actions and other adapters' ticks due before the following
      // one get their turn.
      ticking->RunTicksUntil(*next);
    } else {
      // Taken out before it runs, because the action may schedule others and change which entry is
      // first.
      auto action = std::move(schedule_.begin()->second);
      schedule_.erase(schedule_.begin());
      action();
    }
  }
  now_ = std::max(now_, until);
  return true;
}

void Bench::ClockThread() {
  // Locks the mutex directly, so the clock thread is not counted among the calls that
  // LetWaitingCallsIn waits for.
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Works in slices so that a long backlog cannot keep host calls from the lock.
    const bool caughtUp = RunUntil(Clock::now(), kClockSlice);
    if (!caughtUp || !pendingSignals_.empty()) {
      SignalPending(lock);
      // Unlocking alone would not do: this thread would take the lock again
      // before a woken waiter runs, and a host read could wait for seconds.
      LetWaitingCallsIn();
      lock.lock();
      continue;  // time has moved on meanwhile
    }
    std::optional<TimePoint> next;
    if (!schedule_.empty()) next = schedule_.begin()->first;
    for (auto& a : adapters_) {
      const auto t = a->NextTick();
      if (t && (!next || *t < *next)) next = t;
    }
    // An early wake-up does no harm: the loop works out afresh what is due.
    if (next) {
      clockChanged_.wait_until(lock, *next);
    } else {
      clockChanged_.wait(lock);
    }
  }
}

std::unique_lock<std::mutex> Bench::Lock() const {
  // Counted before blocking on the mutex and again after getting it; the difference is the number
  // of calls still waiting.
  lockAsked_.fetch_add(1);
  std::unique_lock lock(mutex_);
  {
    std::lock_guard got(gotMutex_);
    ++lockGot_;
  }
  lockTaken_.notify_all();
  return lock;
}

// Call only with the bench lock released; the calls waited for could not get it otherwise.
void Bench::LetWaitingCallsIn() const {
  // Only the calls already waiting: later ones must not hold the clock up.
  // (A condition variable rather than an atomic's wait, which
  // ThreadSanitizer does not follow.)
  const std::uint32_t asked = lockAsked_.load();
  std::unique_lock got(gotMutex_);
  // The signed difference stays right when the counters wrap: asked 2 and got 4294967295 differ by
  // 3, so it goes on waiting.
  lockTaken_.wait(got, [&] { return static_cast<std::int32_t>(asked - lockGot_) <= 0; });
}

// Returns with the lock released in every case. A caller that needs it again must lock anew, as
// ClockThread does.
void Bench::SignalPending(std::unique_lock<std::mutex>& lock) {
  if (pendingSignals_.empty()) {
    lock.unlock();
    return;
  }
  std::vector<HANDLE> events;
  events.swap(pendingSignals_);
  lock.unlock();
  for (HANDLE& event : events) {
    // Set without the lock, so a host thread that wakes can read at once.
    if (hooks_.setEvent != nullptr) hooks_.setEvent(event);
    Release(event);
  }
}

void Bench::Notify(const Adapter& adapter, bool arrived) {
  if (hooks_.deviceChange != nullptr) {
    hooks_.deviceChange({adapter.description_, adapter.serial_, adapter.location_}, arrived);
  }
}

// ---- registration ------------------------------------------------------------

BenchRegistration::BenchRegistration(Bench& bench) : bench_(bench) {
  // Comes before registering, so the bench is not offered alongside the default backends.
  ftdi::SetDefaultBackendsEnabled(false);
  ftdi::RegisterBackend(&bench_);
}

// The bench must outlive its registration, which still uses its address here.
BenchRegistration::~BenchRegistration() { ftdi::UnregisterBackend(&bench_); }

}  // namespace sim
