/*
 * Checks how CAppWinReg writes and reads integers, comparing its answers with the raw registry
 * value that Stored fetches through plain Win32 calls. SetUp sets the registry key before each
 * test, so values land under the path Stored opens. Each call uses a new CAppWinReg, so no object
 * carries over between write and read.
 */
#include "app_win_reg.h"

#include "test_support.h"

#include "mfc/app.h"
#include "win/registry.h"

#include <gtest/gtest.h>

namespace {

class AppWinRegTest : public ::testing::Test {
 protected:
  void SetUp() override { app.SetRegistryKey("Morlit"); }

  // The raw DWORD under Software\Morlit\Morlit\Variables, or -2 when missing.
  long long Stored(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Morlit\\Morlit\\Variables", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return -2;
    }
    DWORD type = 0, value = 0, size = sizeof value;
    const LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // The DWORD is widened to long long, so a stored value comes back as 0 to 4294967295 and
    // cannot be mistaken for -2.
    if (r != ERROR_SUCCESS || type != REG_DWORD) return -2;
    return value;
  }

  velkon_test::ScopedSettingsStore store;
  CWinApp app{"Morlit"};
};

TEST_F(AppWinRegTest, FirstRunMarkerIsWrittenUnlessItAlreadyReads214) {
  struct Case {
    int before;  // -2: no value
    bool wrote;
  };
  for (const Case& c : {Case{-2, true}, Case{5, true}, Case{0, true}, Case{214, false}}) {
    if (c.before != -2) {
      ASSERT_TRUE(CAppWinReg().WriteInt("first", c.before));
    }
    EXPECT_EQ(CAppWinReg().MarkFirstRun(), c.wrote) << c.before;
    EXPECT_EQ(Stored("first"), 214) << c.before;
  }
}

TEST_F(AppWinRegTest, ReadIntTellsMissingAndMinusOneFromStoredValues) {
  int value = 77;
  EXPECT_FALSE(CAppWinReg().ReadInt("Sample_period", value));
  EXPECT_EQ(value, 77);

  struct Case {
    int stored;
    bool found;
    int read;
  };
  // A stored -1 reads as missing and leaves out at 77, while -5 comes back as itself.
  for (const Case& c : {Case{0, true, 0}, Case{49, true, 49}, Case{300, true, 300},
                        Case{-1, false, 77}, Case{-5, true, -5}}) {
    ASSERT_TRUE(CAppWinReg().WriteInt("Sample_period", c.stored));
    int out = 77;
    EXPECT_EQ(CAppWinReg().ReadInt("Sample_period", out), c.found) << c.stored;
    EXPECT_EQ(out, c.read) << c.stored;
  }
  // The loop's last write was -5, whose 32-bit pattern is 0xFFFFFFFB.
  EXPECT_EQ(Stored("Sample_period"), 0xFFFFFFFBll);
}

}  // namespace
