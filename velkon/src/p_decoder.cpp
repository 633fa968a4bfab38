#include "p_decoder.h"

namespace {
constexpr std::uint8_t kSync0 = 0x0F;
constexpr std::uint8_t kSync1 = 0xAA;
constexpr int kLastHeaderPos = 5;
constexpr int kHeaderCheckPos = 6;
constexpr int kPayloadPos = 7;
}  // namespace

CPDecoder::CPDecoder() : frameBuffer(new std::uint8_t[kFrameBufferSize]()) {}

void CPDecoder::DecodeByte(std::uint8_t b) {
  std::uint8_t* const fb = frameBuffer.get();
  frameComplete = false;
  switch (state) {
    case State::Hunting:
      fb[0] = fb[1];
      fb[1] = b;
      if (fb[0] == kSync0 && fb[1] == kSync1) {
        cursor = 2;
        runningSum = 0;
        payloadLength = 0;
        state = State::Header;
      }
      return;

    case State::Header:
      fb[cursor] = b;
      runningSum = static_cast<std::uint8_t>(runningSum + b);
      if (cursor++ == kLastHeaderPos) state = State::HeaderCheck;
      return;

    case State::HeaderCheck:
      fb[kHeaderCheckPos] = b;
      cursor = kPayloadPos;
      if (b != static_cast<std::uint8_t>(~runningSum)) {
        Resynchronise(b);
        return;
      }
      payloadLength = fb[kLastHeaderPos];
      if (payloadLength == 0) {
        frameComplete = true;
        cursor = 2;
        state = State::Hunting;
      } else if (payloadLength > kMaxPayload) {
        // No CAN frame is this long and it would not fit the buffer: treat the
        // header as noise and hunt on.
        cursor = 2;
        state = State::Hunting;
      } else {
        state = State::Payload;
      }
      return;

    case State::Payload:
      fb[cursor] = b;
      runningSum = static_cast<std::uint8_t>(runningSum + b);
      if (cursor++ == kHeaderCheckPos + payloadLength) state = State::FinalCheck;
      return;

    case State::FinalCheck:
      fb[cursor] = b;
      frameComplete = b == static_cast<std::uint8_t>(~runningSum);
      cursor = 2;
      state = State::Hunting;
      return;
  }
}

// A header whose check failed may itself hold the start of the next frame:
// look for 0x0F 0xAA among its bytes and, if found, take the failed check
// byte as the first header byte of that frame.
void CPDecoder::Resynchronise(std::uint8_t b) {
  std::uint8_t* const fb = frameBuffer.get();
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (int i = 0; i < kLastHeaderPos; ++i) fb[i] = fb[i + 1];
    if (fb[0] == kSync0 && fb[1] == kSync1) {
      fb[2] = b;
      cursor = 3;
      runningSum = b;
      state = State::Header;
      return;
    }
    cursor = 2;
    state = State::Hunting;
  }
}
