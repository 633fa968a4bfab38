// Display programs for the panel's tests: a private directory that stands in
// for the panel's own, holding stand-ins for the display programs (a program
// that ends at once) or nothing at all.
#pragma once

#include "display_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace morlit_test {

class ScopedDisplayDirectory {
 public:
  // `withPrograms`: Oscilloscope and Corvale are there (as /bin/true).
  explicit ScopedDisplayDirectory(bool withPrograms) {
    std::string pattern = (std::filesystem::temp_directory_path() / "morlit-displays-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    if (withPrograms) {
      for (const char* name : {kOscilloscopeProgram, kSpectrumProgram}) {
        std::filesystem::create_symlink("/bin/true", std::filesystem::path(dir_) / name);
      }
    }
    SetDisplayProgramDirectory(dir_);
  }
  ~ScopedDisplayDirectory() {
    SetDisplayProgramDirectory("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScopedDisplayDirectory(const ScopedDisplayDirectory&) = delete;
  ScopedDisplayDirectory& operator=(const ScopedDisplayDirectory&) = delete;

 private:
  std::string dir_;
};

}  // namespace morlit_test
