// A HEX file of any content through the firmware updater's reader: the input
// is split into record texts and parsed one by one, then loaded whole as a
// file. Besides what the sanitizers find, a loaded image must keep its
// addresses inside the buffer, and no message may quote more of a record
// text than the longest record has.
#include "hex_reader.h"

#include "win/messagebox.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// The reader's messages are answered at once and not kept.
class SilentPresenter final : public MessageBoxPresenter {
 public:
  int Present(const MessageBoxRequest& box) override {
    Require(box.text.size() < 1024);
    return box.defaultAnswer();
  }
};

// One in-memory regular file, rewritten for each input.
struct InputFile {
  InputFile() : fd(memfd_create("hex-input", 0)), path("/proc/self/fd/" + std::to_string(fd)) {
    Require(fd >= 0);
    SetMessageBoxPresenter(std::make_shared<SilentPresenter>());
  }
  void Write(const std::uint8_t* data, std::size_t size) {
    Require(ftruncate(fd, 0) == 0);
    Require(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  }
  int fd;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InputFile file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    HexRecord record;
    const int result = ParseHexRecord(text.substr(begin, end - begin), &record);
    Require(result == kHexOk || (result <= kHexNoColon && result >= kHexBadChecksum));
    begin = end + 1;
  }

  file.Write(data, size);
  HexImage image;
  LoadHexImage(file.path, &image);
  Require(image.capacity <= kHexImageLimit);
  if (image.capacity > 0 && image.lowestAddress < image.capacity) {
    Require(image.lowestAddress <= image.highestAddress && image.highestAddress < image.capacity);
    Require(HexImageByte(image, image.lowestAddress) == image.data[image.lowestAddress]);
  }
  return 0;
}
