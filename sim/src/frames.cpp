/*
 * Builds the byte frames exchanged by host and adapter and parses those from the host.
 * HostFrameParser keeps incomplete bytes between calls to Feed, so a frame may arrive in pieces or
 * several at once.
 */
#include "sim/frames.h"

namespace sim {

Bytes EncodeHostFrame(const HostFrame& f) {
  const auto length = static_cast<std::uint8_t>(f.data.size());
  Bytes out = {kHostSync, f.command, f.param1, f.param2, f.param3, length};
  // The header check is inverted and leaves out the sync byte. The data sum is not inverted and is
  // sent even without data, so the shortest frame has 8 bytes.
  out.push_back(static_cast<std::uint8_t>(~(f.command + f.param1 + f.param2 + f.param3 + length)));
  std::uint8_t sum = 0;
  for (auto b : f.data) {
    out.push_back(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  out.push_back(sum);
  return out;
}

Bytes EncodeAdapterFrame(std::uint8_t deviceId, std::uint8_t subAddress, const Bytes& payload) {
  const auto length = static_cast<std::uint8_t>(payload.size());
  Bytes out = {0x0F, 0xAA, subAddress, 0x00, deviceId, length};
  // This sum runs on into the payload, so the last check covers the header too. One payload byte
  // makes 9 bytes; an empty payload ends after 7.
  std::uint8_t sum = static_cast<std::uint8_t>(subAddress + deviceId + length);
  out.push_back(static_cast<std::uint8_t>(~sum));
  if (payload.empty()) return out;
  for (auto b : payload) {
    out.push_back(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  out.push_back(static_cast<std::uint8_t>(~sum));
  return out;
}

void HostFrameParser::Feed(const std::uint8_t* bytes, std::size_t n,
                           const std::function<void(const HostFrame&)>& onFrame) {
  pending_.insert(pending_.end(), bytes, bytes + n);
  std::size_t pos = 0;
  for (;;) {
    while (pos < pending_.size() && pending_[pos] != kHostSync) ++pos;
    if (pending_.size() - pos < 7) break;
    const std::uint8_t* h = &pending_[pos];
    const auto check = static_cast<std::uint8_t>(~(h[1] + h[2] + h[3] + h[4] + h[5]));
    if (check != h[6] || h[5] > kMaxCanPayload) {
      ++badFrames_;
      ++pos;  // hunt for the next sync byte
      continue;
    }
    const std::size_t length = h[5];
    // The header is good but data is still due, so pos stays on the sync byte for the next Feed.
    if (pending_.size() - pos < 8 + length) break;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + h[7 + i]);
    if (sum == h[7 + length]) {
      HostFrame frame{h[1], h[2], h[3], h[4], Bytes(h + 7, h + 7 + length)};
      pos += 8 + length;
      onFrame(frame);
    } else {
      ++badFrames_;
      pos += 8 + length;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace sim
