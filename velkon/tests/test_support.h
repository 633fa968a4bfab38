// Shared helpers of the library's tests: a private settings store, recorded
// message boxes, and reading frames back out of a transmit queue.
#pragma once

#include "tx_buffer_usb.h"

#include "win/messagebox.h"
#include "win/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velkon_test {

// Message boxes are recorded, whatever the test runner's environment says.
inline const bool kRecordMessageBoxes = setenv("VELKON_MESSAGEBOX", "record", 1) == 0;

using Bytes = std::vector<std::uint8_t>;

// Points the registry store at a fresh directory for the test's lifetime.
// Child processes inherit it through XDG_CONFIG_HOME.
class ScopedSettingsStore {
 public:
  ScopedSettingsStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velkon-test-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    SetRegistryStoreDirectory((std::filesystem::path(dir_) / "velkon-system").string());
  }
  ~ScopedSettingsStore() {
    SetRegistryStoreDirectory("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

struct Box {
  std::string text;
  std::string caption;
  UINT icon;
  bool operator==(const Box&) const = default;
};

inline void PrintTo(const Box& b, std::ostream* os) {
  *os << "{\"" << b.text << "\", \"" << b.caption << "\", icon 0x" << std::hex << b.icon << std::dec << "}";
}

inline std::vector<Box> RecordedBoxes() {
  std::vector<Box> out;
  for (const MessageBoxRequest& r : MessageBoxRecorder().Boxes()) out.push_back({r.text, r.caption, r.icon()});
  return out;
}

inline Box Warning(const std::string& text) { return {text, "velkon", MB_ICONEXCLAMATION}; }
inline Box ErrorBox(const std::string& text) { return {text, "velkon", MB_ICONERROR}; }
inline std::vector<Box> Warnings(const std::vector<std::string>& texts) {
  std::vector<Box> boxes;
  for (const auto& t : texts) boxes.push_back(Warning(t));
  return boxes;
}

// Everything queued for the adapter, taken out of the queue.
inline Bytes DrainQueue(CTxBufferUSB& queue) {
  Bytes all;
  std::uint8_t chunk[256];
  bool more = true;
  while (more) {
    const auto n = queue.TakeChunk(chunk, sizeof chunk, &more);
    all.insert(all.end(), chunk, chunk + n);
  }
  return all;
}

}  // namespace velkon_test
