/*
 * Simulates a bus device that can switch between an application and a bootloader and be programmed
 * over the bus. OnFrame routes a non-empty payload by the current mode, and the handler returns
 * the kind under which the frame is logged. In the bootloader the steps build on each other: a
 * select fills selected_, a programming range uses it up and opens programming_, and the blocks
 * that follow fill that range. Bootloader replies are counted by kind, so that a fault can drop
 * one particular answer.
 */
#include "sim/bootloader.h"

#include "sensor/bus_protocol.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr std::uint8_t kProgramMemory = 0x00;
constexpr std::uint8_t kRefused = 0x01;
constexpr std::size_t kLogLimit = 200'000;

// The callers choose the byte order: the bit rate arrives low byte first and range addresses high
// byte first. Word(0x03, 0xE8) is 1000.
std::uint16_t Word(std::uint8_t hi, std::uint8_t lo) { return static_cast<std::uint16_t>(hi << 8 | lo); }

}  // namespace

BootableDevice::BootableDevice(std::uint8_t id, std::string name, BootloaderOptions options)
    : BusDevice(options.startInBootloader ? sensor::BootloaderId : id),
      options_(options),
      mode_(options.startInBootloader ? BootMode::Bootloader : BootMode::Application),
      appId_(id),
      readBackLimit_(options.readBackLimit),
      memory_(kMemorySize, 0xFF) {
  // A longer name is cut to the array and then has no terminator, which is why reads bound strnlen
  // by the array's size.
  std::copy_n(name.begin(), std::min(name.size(), name_.size()), name_.begin());
}

void BootableDevice::SetFaults(BootloaderFaults faults) {
  auto lock = Lock();
  faults_ = std::move(faults);
}

void BootableDevice::Override(BootMode mode, std::uint8_t request, Reply reply) {
  auto lock = Lock();
  overrides_[{mode, request}] = std::move(reply);
}

void BootableDevice::ClearOverride(BootMode mode, std::uint8_t request) {
  auto lock = Lock();
  overrides_.erase({mode, request});
}

void BootableDevice::SetReadBackLimit(std::size_t bytes) {
  auto lock = Lock();
  readBackLimit_ = bytes;
}

void BootableDevice::LoadMemory(std::uint16_t address, const Bytes& bytes) {
  auto lock = Lock();
  // Addresses wrap at the end of the memory, so a load that runs past it goes on from address 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) memory_[(address + i) % kMemorySize] = bytes[i];
}

std::vector<std::uint8_t> BootableDevice::Memory() const {
  auto lock = Lock();
  return memory_;
}

Bytes BootableDevice::Bsb() const {
  auto lock = Lock();
  return bsb_;
}

BootMode BootableDevice::Mode() const {
  auto lock = Lock();
  return mode_;
}

std::uint8_t BootableDevice::ApplicationId() const {
  auto lock = Lock();
  return appId_;
}

std::string BootableDevice::Name() const {
  auto lock = Lock();
  return std::string(name_.data(), strnlen(name_.data(), name_.size()));
}

int BootableDevice::Launches() const {
  auto lock = Lock();
  return launches_;
}

std::vector<BootLogEntry> BootableDevice::Log() const {
  auto lock = Lock();
  return log_;
}

void BootableDevice::OnFrame(const Bytes& payload) {
  // Time and mode are taken before the handler runs, because an enter or launch frame changes
  // mode_. The log shows the mode the frame arrived in.
  const TimePoint at = Now();
  const BootMode mode = mode_;
  BootFrame kind = BootFrame::Other;
  if (!payload.empty()) {
    kind = mode == BootMode::Application ? OnApplicationFrame(payload) : OnBootloaderFrame(payload);
  }
  // Beyond the limit frames are still handled, just no longer logged.
  if (log_.size() < kLogLimit) log_.push_back({at, mode, kind, payload});
}

void BootableDevice::Answer(const Bytes& reply) { Send(Reply::Of(reply)); }

void BootableDevice::Answer(BootFrame kind, const Bytes& reply) {
  // The index counts from 0 for each kind and moves on even when the reply is then withheld. A
  // reply dropped by unanswered does not use up one of lostReplies.
  const std::size_t index = counts_[kind]++;
  if (auto it = faults_.unanswered.find(kind); it != faults_.unanswered.end() && it->second.contains(index)) return;
  if (faults_.lostReplies > 0) {
    --faults_.lostReplies;
    return;
  }
  Answer(reply);
}

BootFrame BootableDevice::OnApplicationFrame(const Bytes& p) {
  using namespace sensor;
  // An override replaces the whole request, not just its answer: an overridden EnterBootloader
  // leaves mode and ID as they were.
  if (auto it = overrides_.find({BootMode::Application, p[0]}); it != overrides_.end()) {
    Send(it->second);
    return BootFrame::Other;
  }
  switch (p[0]) {
    case Ping:
      Answer({PresenceAnswer});
      return BootFrame::Ping;
    case GetNameLength: {
      const auto n = strnlen(name_.data(), name_.size());
      Answer({static_cast<std::uint8_t>(n), 0});
      return BootFrame::NameLength;
    }
    case GetName:
      Answer(Bytes(name_.begin(), name_.begin() + static_cast<std::ptrdiff_t>(strnlen(name_.data(), name_.size()))));
      return BootFrame::Name;
    case SetBusBitRate:
      if (p.size() >= 3) set_bit_rate(Word(p[2], p[1]));
      return BootFrame::BitRate;
    case EnterBootloader:
      // The answer leaves from the application's ID; the bootloader then
      // answers at its own.
      Answer({options_.enterAnswer});
      // With another configured answer the device stays in the application. On entry, leftovers of
      // an earlier session are cleared, so the first range starts without a selection.
      if (options_.enterAnswer == BootEntered) {
        mode_ = BootMode::Bootloader;
        set_id(BootloaderId);
        selected_.reset();
        programming_.reset();
      }
      return BootFrame::Enter;
    case SetDeviceId:
      if (p.size() < 2) return BootFrame::Other;
      // Answered before the ID changes, as for EnterBootloader. appId_ keeps the new ID for the
      // return from the bootloader.
      Answer({p[1]});
      appId_ = p[1];
      set_id(appId_);
      return BootFrame::SetId;
    case SetNameChar:
      if (p.size() < 3 || p[1] >= name_.size()) return BootFrame::Other;
      name_[p[1]] = static_cast<char>(p[2]);
      Answer({p[2]});
      return BootFrame::SetName;
    default:
      return BootFrame::Other;
  }
}

BootFrame BootableDevice::OnBootloaderFrame(const Bytes& p) {
  using namespace sensor;
  // Data is told from requests by size alone. With a tail of 1, a one-byte ping counts as data
  // while the range is open; a tail of 0 matches nothing, as OnFrame holds back empty payloads.
  if (programming_) {
    // Full blocks and the range's tail are data; anything else ends the range
    // early (a stopped run without a tail) and is a request.
    if (p.size() == sensor::kBootBlockSize || p.size() == programming_->tail) {
      return faults_.silent ? BootFrame::Block : OnBlock(p);
    }
    programming_.reset();
  }
  const bool silent = faults_.silent;
  if (auto it = overrides_.find({BootMode::Bootloader, p[0]}); !silent && it != overrides_.end()) {
    Send(it->second);
    return BootFrame::Other;
  }
  switch (p[0]) {
    case Ping:
      if (!silent) Answer(BootFrame::Ping, {PresenceAnswer});
      return BootFrame::Ping;
    case GetBootVersion:
      if (!silent) {
        Answer(BootFrame::Version, {options_.version, static_cast<std::uint8_t>(options_.bsb ? kBootFlagBsb : 0)});
      }
      return BootFrame::Version;
    case BootRange:
      if (p.size() < 5 || silent) return BootFrame::Other;
      return OnRange(p);
    case BootSelect: {
      if (p.size() < 2 || silent) return BootFrame::Select;
      // A refused select leaves an earlier selection in place.
      const bool taken = p[1] == kProgramMemory || (p[1] == kBsbMemory && options_.bsb);
      if (taken) selected_ = p[1];
      Answer(BootFrame::Select, {taken ? kBlockAccepted : kRefused});
      return BootFrame::Select;
    }
    case BootLaunch:
      if (silent) return BootFrame::Launch;
      // The answer goes out before the ID changes back. If a fault drops it, the launch still
      // takes place.
      Answer(BootFrame::Launch, {});
      mode_ = BootMode::Application;
      set_id(appId_);
      ++launches_;
      return BootFrame::Launch;
    default:
      return BootFrame::Other;
  }
}

BootFrame BootableDevice::OnRange(const Bytes& p) {
  const std::uint16_t start = Word(p[1], p[2]);
  const std::uint16_t end = Word(p[3], p[4]);
  // The end address is inclusive, so 0x0100 to 0x01FF is 256 bytes. Adding the 1 as size_t lets
  // 0x0000 to 0xFFFF give 65536 instead of wrapping to 0.
  const std::size_t length = static_cast<std::uint16_t>(end - start) + std::size_t{1};
  // The same request reads or programs: without a selection, a range within the limit is read
  // back, and anything else opens a range for programming.
  if (!selected_ && length <= readBackLimit_) {
    auto lost = faults_.lostReadBacks.find(start);
    if (lost != faults_.lostReadBacks.end() && lost->second > 0) {
      --lost->second;
      // Counted by hand because Answer is skipped, which keeps later read-back indexes in step.
      ++counts_[BootFrame::ReadBack];
      return BootFrame::ReadBack;
    }
    Bytes reply(length);
    for (std::size_t i = 0; i < length; ++i) {
      const auto a = static_cast<std::uint16_t>(start + i);
      auto changed = faults_.readBackBytes.find(a);
      // A changed byte appears in the reply only; memory_ keeps its own value.
      reply[i] = changed != faults_.readBackBytes.end() ? changed->second : memory_[a];
    }
    Answer(BootFrame::ReadBack, reply);
    return BootFrame::ReadBack;
  }
  programming_ = ProgramRange{selected_.value_or(kProgramMemory), start, length, length % sensor::kBootBlockSize, 0};
  selected_.reset();
  Answer(BootFrame::Announce, {});
  return BootFrame::Announce;
}

BootFrame BootableDevice::OnBlock(const Bytes& p) {
  ProgramRange& range = *programming_;
  const std::size_t index = range.blocks++;
  // Acknowledgement faults are looked up by the block's index within its range, from 0.
  const auto& faults = range.memory == sensor::kBsbMemory ? faults_.bsbAcks : faults_.blockAcks;
  for (const std::uint8_t b : p) {
    if (range.memory == sensor::kBsbMemory) {
      bsb_.push_back(b);
    } else {
      memory_[range.position] = b;
    }
    ++range.position;
  }
  // Must be worked out before remaining is reduced. A short block ends the range even if bytes are
  // still due. After the reset, range refers to nothing valid, so only index and faults are used
  // below.
  const bool last = p.size() != sensor::kBootBlockSize || p.size() >= range.remaining;
  range.remaining -= std::min(range.remaining, p.size());
  if (last) programming_.reset();
  std::optional<std::uint8_t> ack = sensor::kBlockAccepted;
  if (auto it = faults.find(index); it != faults.end()) ack = it->second;
  if (ack) Answer(BootFrame::Block, {*ack});
  return BootFrame::Block;
}

}  // namespace sim
