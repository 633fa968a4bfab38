// A sensor device with a bootloader, as the firmware updater meets it: the
// application answers at the device's ID (presence, name, switch to the
// bootloader, new ID, name characters); the bootloader answers at
// BootloaderId (ping, version, ranges to program or read back, program blocks
// into a 64 KB program memory, the BSB record, launch).
//
// Choices of this firmware that the library leaves open:
// - Ping is answered with the presence answer in both modes.
// - A range request of at most `readBackLimit` bytes is a read-back; a longer
//   one, and any range right after BootSelect, announces programming and is
//   answered with an empty frame. (The two carry the same bytes, so a bench
//   that programs an image of 8 bytes or less sets the limit lower first.)
//   While a range is being programmed, frames of 8 bytes and frames of the
//   range's tail length (its size mod 8) are data, acknowledged with one byte;
//   the range ends when all its bytes came, with the tail, or with any other
//   frame, which is then taken as a request (a stopped run without a tail).
// - BootSelect (0x01, memory, 0) takes memory 0 (program memory) and, with
//   BSB support, memory 4 (the BSB), answering 0x00; anything else 0x01.
// - Addresses wrap at 64 KB.
//
// Faults and the log are data of the device, set and read by tests under the
// bench lock; the device itself runs with the lock held.
#pragma once

#include "sensor/boot_protocol.h"
#include "sim/bench.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

enum class BootMode { Application, Bootloader };

// What the device took a frame for.
enum class BootFrame {
  Ping, Version, ReadBack, Announce, Block, Select, Launch,  // bootloader
  Enter, SetId, SetName, NameLength, Name, BitRate,          // application
  Other
};

struct BootloaderOptions {
  std::uint8_t version = 5;
  bool bsb = true;  // the version reply's BSB bit, and BootSelect of memory 4 taken
  // The reply to EnterBootloader: BootEntered switches to the bootloader;
  // NoBootloader or any other byte is sent and the application goes on.
  std::uint8_t enterAnswer = sensor::BootEntered;
  bool startInBootloader = false;  // waits at BootloaderId from the start
  std::size_t readBackLimit = sensor::kBootBlockSize;
};

// What goes wrong. An acknowledgement fault is the byte sent instead of 0x00,
// or nullopt for none at all.
struct BootloaderFaults {
  // Program-memory blocks by their index in the programmed range (the tail
  // counts as the last block).
  std::map<std::size_t, std::optional<std::uint8_t>> blockAcks{};
  // Blocks written to the BSB, by index (step 3 of the BSB record is block 0).
  std::map<std::size_t, std::optional<std::uint8_t>> bsbAcks{};
  // Read-back: the byte sent for this address instead of the memory's.
  std::map<std::uint16_t, std::uint8_t> readBackBytes{};
  // Read-backs starting at this address whose replies are lost, the next ones
  // first (each lost reply uses one).
  std::map<std::uint16_t, int> lostReadBacks{};
  // The next this many replies of the bootloader, whatever the request, are lost.
  int lostReplies = 0;
  // Requests of the bootloader carried out but left unanswered, by kind and by
  // their count of that kind since the device was made (from 0); e.g. the
  // second range announced (the BSB record's) is {Announce, {1}}.
  std::map<BootFrame, std::set<std::size_t>> unanswered{};
  bool silent = false;  // the bootloader neither answers nor acts on anything
};

struct BootLogEntry {
  TimePoint at;  // the bench's time when the frame reached the device
  BootMode mode;
  BootFrame kind;
  Bytes payload;
};

class BootableDevice : public BusDevice {
 public:
  static constexpr std::size_t kMemorySize = 64 * 1024;

  BootableDevice(std::uint8_t id, std::string name, BootloaderOptions options = {});

  // Test-facing; each takes the bench lock.
  void SetFaults(BootloaderFaults faults);
  // Replaces the answer to a request of that mode (outside a programmed
  // range), e.g. by silence, a late, short or long reply; nothing else happens.
  void Override(BootMode mode, std::uint8_t request, Reply reply);
  void ClearOverride(BootMode mode, std::uint8_t request);
  void SetReadBackLimit(std::size_t bytes);
  void LoadMemory(std::uint16_t address, const Bytes& bytes);
  std::vector<std::uint8_t> Memory() const;  // kMemorySize bytes, 0xFF where never written
  Bytes Bsb() const;                         // the bytes written to the BSB, in order
  BootMode Mode() const;
  std::uint8_t ApplicationId() const;        // the ID the application answers at
  std::string Name() const;                  // up to the first zero byte
  int Launches() const;
  std::vector<BootLogEntry> Log() const;

  void OnFrame(const Bytes& payload) override;

 private:
  struct ProgramRange {
    std::uint8_t memory = 0;
    std::uint16_t position = 0;
    std::size_t remaining = 0;
    std::size_t tail = 0;  // size mod 8
    std::size_t blocks = 0;
  };

  BootFrame OnApplicationFrame(const Bytes& p);
  BootFrame OnBootloaderFrame(const Bytes& p);
  BootFrame OnBlock(const Bytes& p);
  BootFrame OnRange(const Bytes& p);
  void Answer(const Bytes& reply);
  // A reply of the bootloader, through the faults that lose it.
  void Answer(BootFrame kind, const Bytes& reply);

  const BootloaderOptions options_;
  // Guarded by the bench lock.
  BootloaderFaults faults_;
  std::map<std::pair<BootMode, std::uint8_t>, Reply> overrides_;
  BootMode mode_;
  std::uint8_t appId_;
  std::size_t readBackLimit_;
  std::array<char, sensor::kDeviceNameSize> name_{};
  std::vector<std::uint8_t> memory_;
  Bytes bsb_;
  std::optional<std::uint8_t> selected_;  // memory chosen for the next range
  std::optional<ProgramRange> programming_;
  std::map<BootFrame, std::size_t> counts_;  // bootloader replies due, by kind
  int launches_ = 0;
  std::vector<BootLogEntry> log_;
};

}  // namespace sim
