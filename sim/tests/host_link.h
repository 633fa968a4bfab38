// Test helper: the PC's side of a simulated adapter through the driver API,
// with a plain decoder for the adapter frames that come back.
#pragma once

#include "ftdi/d2xx.h"
#include "sim/frames.h"

#include <gtest/gtest.h>

namespace sim::testing {

// One decoded adapter frame. The defaulted comparison covers all three fields, so tests can
// compare whole lists of replies.
struct CanReply {
  std::uint8_t id = 0;
  std::uint8_t sub = 0;
  Bytes payload;
  bool operator==(const CanReply&) const = default;
};

// Owns one open driver handle from construction to destruction. Failures are reported as test
// failures, not returned to the caller.
class HostLink {
 public:
  // The index is the position in the driver's device list, so the bench must be registered first.
  explicit HostLink(int index = 0) {
    EXPECT_EQ(ftdi::Open(index, &handle_), ftdi::kOk);
    EXPECT_EQ(ftdi::SetBaudRate(handle_, 921600), ftdi::kOk);
  }
  ~HostLink() { ftdi::Close(handle_); }

  ftdi::DeviceHandle handle() const { return handle_; }

  void Send(const HostFrame& frame) { SendRaw(EncodeHostFrame(frame)); }
  void ToDevice(std::uint8_t id, const Bytes& payload) { Send({kCmdTransmitCanFrame, id, 0, 1, payload}); }
  // The assertions leave only this function; the calling test goes on after a failed write.
  void SendRaw(const Bytes& bytes) {
    DWORD written = 0;
    ASSERT_EQ(ftdi::Write(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written), ftdi::kOk);
    ASSERT_EQ(written, bytes.size());
  }

  DWORD Queued() {
    DWORD n = 0;
    EXPECT_EQ(ftdi::GetQueueStatus(handle_, &n), ftdi::kOk);
    return n;
  }

  // Takes what is queued now and does not wait. An empty queue gives empty bytes without a read.
  Bytes ReadAll() {
    Bytes out(Queued());
    DWORD got = 0;
    if (!out.empty()) {
      EXPECT_EQ(ftdi::Read(handle_, out.data(), static_cast<DWORD>(out.size()), &got), ftdi::kOk);
    }
    return out;
  }

  // Decodes whole, well-formed adapter frames; anything else is skipped.
  static std::vector<CanReply> Decode(const Bytes& s) {
    std::vector<CanReply> frames;
    // Seven bytes are the shortest frame, so the header can be read without further bounds checks.
    for (std::size_t i = 0; i + 7 <= s.size();) {
      if (s[i] != 0x0F || s[i + 1] != 0xAA) {
        ++i;
        continue;
      }
      const std::uint8_t len = s[i + 5];
      std::uint8_t sum = static_cast<std::uint8_t>(s[i + 2] + s[i + 3] + s[i + 4] + s[i + 5]);
      if (static_cast<std::uint8_t>(~sum) != s[i + 6]) {
        // Moves on by one byte only, because a real frame may start inside the false header.
        ++i;
        continue;
      }
      // With payload there is one more check byte at the end: 6 bytes make 14 in total.
      const std::size_t total = len == 0 ? 7 : 8 + len;
      // A frame cut off at the end stops decoding and is not returned.
      if (i + total > s.size()) break;
      Bytes payload(s.begin() + static_cast<std::ptrdiff_t>(i + 7), s.begin() + static_cast<std::ptrdiff_t>(i + 7 + len));
      for (auto b : payload) sum = static_cast<std::uint8_t>(sum + b);
      // The sum still holds the header's bytes, since the data check covers both. A frame that
      // fails it is skipped whole.
      if (len == 0 || static_cast<std::uint8_t>(~sum) == s[i + 7 + len]) {
        frames.push_back({s[i + 4], s[i + 2], payload});
      }
      i += total;
    }
    return frames;
  }

  std::vector<CanReply> Replies() { return Decode(ReadAll()); }

 private:
  ftdi::DeviceHandle handle_ = 0;
};

}  // namespace sim::testing
