// The adapter's byte stream as the receive thread takes it: every byte through
// the frame decoder, each complete frame's payload into a receive channel and
// out again. Besides what the sanitizers find, a completed frame must be
// well formed and its payload must come out of the channel unchanged.
#include "p_decoder.h"
#include "rx_buffer_usb.h"

#include "mfc/sync.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Sync bytes, header check and (with a payload) final check of a completed frame.
void CheckFrame(const CPDecoder& decoder) {
  const std::uint8_t* frame = decoder.FrameBuffer();
  const int length = decoder.PayloadLength();
  Require(length >= 0 && length <= CPDecoder::kMaxPayload);
  Require(length == frame[5]);
  Require(frame[0] == 0x0F && frame[1] == 0xAA);
  std::uint8_t sum = static_cast<std::uint8_t>(frame[2] + frame[3] + frame[4] + frame[5]);
  Require(frame[6] == static_cast<std::uint8_t>(~sum));
  if (length == 0) return;
  for (int i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + frame[7 + i]);
  Require(frame[7 + length] == static_cast<std::uint8_t>(~sum));
  Require(decoder.Payload() == frame + 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CPDecoder decoder;
  CEvent event(FALSE, FALSE);
  CRxBufferUSB channel(&event, 0, /*temporary=*/false);
  std::uint8_t out[CPDecoder::kMaxPayload];
  for (std::size_t i = 0; i < size; ++i) {
    decoder.DecodeByte(data[i]);
    if (!decoder.FrameComplete()) continue;
    CheckFrame(decoder);
    const int length = decoder.PayloadLength();
    bool eventMissing = false;
    channel.ChannelWrite(decoder.Payload(), length, &eventMissing);
    Require(!eventMissing);
    Require(channel.ChannelRead(out, length) == 0);
    Require(std::memcmp(out, decoder.Payload(), static_cast<std::size_t>(length)) == 0);
  }
  return 0;
}
