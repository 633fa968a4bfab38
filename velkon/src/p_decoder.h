// Byte-wise decoder of the frames the adapter sends, one per CAN frame:
//
//   0x0F 0xAA subAddress reserved deviceId L ~(sum 2..5) payload[L] [final]
//
// where the final check, present only when L > 0, is ~(sum of bytes 2..5 and
// the payload). Each receive thread owns one decoder; it is not shared.
#pragma once

#include <cstdint>
#include <memory>

class CPDecoder {
 public:
  enum class State : std::uint8_t { Hunting, Header, HeaderCheck, Payload, FinalCheck };

  // frameBuffer holds sync, header, check, payload and final check.
  static constexpr int kFrameBufferSize = 24;
  static constexpr int kMaxPayload = kFrameBufferSize - 8;

  CPDecoder();
  virtual ~CPDecoder() = default;
  CPDecoder(const CPDecoder&) = delete;
  CPDecoder& operator=(const CPDecoder&) = delete;

  // Feeds one byte. Afterwards FrameComplete() tells whether it completed a
  // valid frame; the frame's fields stay readable until the next byte.
  void DecodeByte(std::uint8_t b);

  bool FrameComplete() const { return frameComplete; }
  std::uint8_t DeviceId() const { return frameBuffer[4]; }
  std::uint8_t SubAddress() const { return frameBuffer[2]; }
  const std::uint8_t* Payload() const { return frameBuffer.get() + 7; }
  int PayloadLength() const { return payloadLength; }
  // (device ID * 8) OR subAddress; for sub-address 0 the key of the ID's
  // channels, which get only such frames.
  std::uint16_t DispatchKey() const {
    return static_cast<std::uint16_t>((DeviceId() * 8) | SubAddress());
  }
  State CurrentState() const { return state; }
  const std::uint8_t* FrameBuffer() const { return frameBuffer.get(); }

 private:
  void Resynchronise(std::uint8_t b);

  std::int32_t payloadLength = 0;
  bool frameComplete = false;
  State state = State::Hunting;
  std::uint8_t runningSum = 0;
  // Heap-allocated at its exact size so that a stray write is caught by the
  // address sanitizer rather than landing in a neighbouring member.
  std::unique_ptr<std::uint8_t[]> frameBuffer;
  int cursor = 2;
};
