/*
 * Checks GetModuleFileNameA for the running program against the target of /proc/self/exe, which
 * the fixture reads independently. The tests cover a full copy, truncation, a zero size and
 * refused arguments, looking at the return value, the last error and the bytes left in the buffer.
 */
#include "win/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class ModuleTest : public ::testing::Test {
 protected:
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const DWORD length = static_cast<DWORD>(exe.size());
};

TEST_F(ModuleTest, NullModuleIsTheExecutable) {
  char buffer[4096];
  // Filled with a non-zero byte so that the string below ends correctly only if the call writes
  // the NUL itself.
  std::memset(buffer, 'x', sizeof buffer);
  SetLastError(ERROR_SUCCESS);
  ASSERT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof buffer), length);
  EXPECT_EQ(std::string(buffer), exe);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::path(buffer).is_absolute());
}

TEST_F(ModuleTest, TruncatesToTheBufferAndSaysSo) {
  // Keeps the row with size 4 a real truncation.
  ASSERT_GT(length, 4u);
  struct Case {
    DWORD size;
    DWORD result;
    DWORD copied;  // bytes of the path before the NUL
    DWORD error;
  };
  // On truncation the result is the buffer size, not the path length: size 4 returns 4, with three
  // bytes of path and a NUL.
  const Case cases[] = {
      {length + 1, length, length, ERROR_SUCCESS},  // exactly fits with its NUL
      {length, length, length - 1, ERROR_INSUFFICIENT_BUFFER},
      {4, 4, 3, ERROR_INSUFFICIENT_BUFFER},
      {1, 1, 0, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // One byte more than the call is told about; it must still hold 'x' afterwards.
    std::vector<char> buffer(c.size + 1, 'x');
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(std::string(buffer.data()), exe.substr(0, c.copied));
    EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer";
  }
}

TEST_F(ModuleTest, ZeroSizeCopiesNothing) {
  char buffer[2] = {'x', 'x'};
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(GetModuleFileNameA(nullptr, nullptr, 0), 0u);
}

TEST_F(ModuleTest, FailuresReturnZero) {
  char buffer[64] = {};
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1000), buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleFileNameA(nullptr, nullptr, 10), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
