// The byte stream between the PC and the adapter, as the adapter's firmware
// sees it: host frames in, adapter frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kHostSync = 0xAA;
inline constexpr std::uint8_t kCmdSyncTimer = 0x08;
inline constexpr std::uint8_t kCmdTransmitCanFrame = 0xF5;
inline constexpr std::size_t kMaxCanPayload = 8;

struct HostFrame {
  std::uint8_t command = 0;
  std::uint8_t param1 = 0;
  std::uint8_t param2 = 0;
  std::uint8_t param3 = 0;
  Bytes data;
};

// AA cmd p1 p2 p3 L ~sum(cmd..L) data[L] sum(data).
Bytes EncodeHostFrame(const HostFrame& frame);

// 0F AA sub reserved id L ~sum(sub..L) [payload ~sum(sub..L, payload)].
Bytes EncodeAdapterFrame(std::uint8_t deviceId, std::uint8_t subAddress, const Bytes& payload);

// Takes the host's bytes in pieces of any size and hands on every frame whose
// two check bytes are right. A bad header check drops the sync byte and
// hunts on from the next byte; a bad data sum drops the whole frame. Frames
// that announce more data than a CAN frame holds are treated as bad headers.
class HostFrameParser {
 public:
  void Feed(const std::uint8_t* bytes, std::size_t n, const std::function<void(const HostFrame&)>& onFrame);
  void Reset() { pending_.clear(); }
  std::size_t badFrames() const { return badFrames_; }

 private:
  Bytes pending_;
  std::size_t badFrames_ = 0;
};

}  // namespace sim
