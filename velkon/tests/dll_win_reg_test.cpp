/*
 * Checks how CDLLWinReg names its registry key after the running executable, and how strings,
 * numbers and the adapter settings are written and read back. The tests share a fixture that holds
 * a ScopedSettingsStore. To see which programs share a key, one test starts this binary, or a copy
 * of it, with a job in VELKON_SETTINGS_CHILD. The global environment in the new process finds that
 * variable, writes the one value and exits before a test can run. The parent waits for the exit
 * code and only then reads the value back.
 */
#include "dll_win_reg.h"

#include "adapter_link.h"
#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Child mode: when started with VELKON_SETTINGS_CHILD=<name>=<value>, the
// program writes that string value through its own settings key and exits.
// It runs as a test environment, so everything is initialised by then.
class ChildMode : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* job = std::getenv("VELKON_SETTINGS_CHILD");
    // Without the variable the program is an ordinary test run and goes on to its tests.
    if (job == nullptr) return;
    const std::string s(job);
    // The job must hold an '='. The split is at the first one, so "AdapterName=from child" gives
    // the name "AdapterName" and the value "from child", and a value may hold further '=' signs.
    const std::size_t eq = s.find('=');
    CDLLWinReg settings;
    settings.OpenSettingsKey();
    const int ok = settings.WriteSettingString(s.substr(eq + 1), s.substr(0, eq).c_str());
    // Leaves at once, so that no test runs in the child. The code 3 tells a failed write from the
    // 127 of a program that could not be started.
    std::_Exit(ok == 1 ? 0 : 3);
  }
};
::testing::Environment* const childMode = ::testing::AddGlobalTestEnvironment(new ChildMode);

// Returns the child's exit code: 0 when the value was written, 3 when the write failed, 127 when
// the program could not be started, and -1 when the child did not exit normally, as after a
// signal.
int RunChild(const std::string& program, const std::string& job) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so only the child carries the job; the parent's own environment stays as
    // it was.
    setenv("VELKON_SETTINGS_CHILD", job.c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails, because on success it does not return.
    std::_Exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class DllWinRegTest : public ::testing::Test {
 protected:
  velkon_test::ScopedSettingsStore store;
};

TEST_F(DllWinRegTest, KeyIsNamedAfterTheExecutable) {
  CDLLWinReg settings;
  // Before OpenSettingsKey the path is the bare prefix and no key is held; opening adds the
  // executable's name and a backslash.
  EXPECT_EQ(settings.path, "Software\\velkon\\");
  EXPECT_EQ(settings.key, nullptr);
  settings.OpenSettingsKey();
  EXPECT_EQ(settings.path, "Software\\velkon\\dll_win_reg_test\\");
  EXPECT_NE(settings.key, nullptr);
}

TEST_F(DllWinRegTest, FirstRunCreatesKeyAndFindsNoAdapter) {
  CAdapterLink link;  // opens the key
  // The load must replace this with an empty string although it fails, so an old name cannot pass
  // for a stored one.
  link.adapterName = "stale";
  EXPECT_NE(link.settings.key, nullptr);
  EXPECT_EQ(CDLLWinReg::LoadAdapterSettings(link), -1);
  EXPECT_EQ(link.adapterName, "");
  // Written values are readable at once through the same object.
  EXPECT_EQ(link.settings.WriteSettingString("USB-CAN A", "AdapterName"), 1);
  std::string back;
  EXPECT_EQ(link.settings.ReadSettingString("AdapterName", back), 1);
  EXPECT_EQ(back, "USB-CAN A");
}

TEST_F(DllWinRegTest, LoadAdapterSettingsCases) {
  struct Case {
    const char* name;
    const char* adapterName;    // null: missing
    const char* adapterSerial;  // null: missing
    bool hasRate;
    int result;
    std::string nameAfter, serialAfter;
    std::int32_t rateAfter;
  };
  // The rows show the order of the load: name, serial, rate. "No CAN" stops it with every field
  // untouched, and a missing name is cleared and stops it before the serial. A missing serial
  // becomes empty and is no failure. A missing rate fails last, when name and serial are already
  // replaced.
  const Case cases[] = {
      {"complete", "USB-CAN A", "FT1234", true, 1, "USB-CAN A", "FT1234", 250},
      {"no adapter", "No CAN", "FT1234", true, -1, "previous", "previous", 7},
      {"rate missing", "USB-CAN A", "FT1234", false, -1, "USB-CAN A", "FT1234", 7},
      {"serial missing", "USB-CAN A", nullptr, true, 1, "USB-CAN A", "", 250},
      {"name missing", nullptr, "FT1234", true, -1, "", "previous", 7},
  };
  for (const Case& c : cases) {
    CAdapterLink link;
    HKEY key = link.settings.key;
    // The cases work on the same key, so a value left by the case before would stand in for one
    // that should be missing.
    RegDeleteValueA(key, "AdapterName");
    RegDeleteValueA(key, "AdapterSerial");
    RegDeleteValueA(key, "AdapterBaudrate");
    if (c.adapterName) link.settings.WriteSettingString(c.adapterName, "AdapterName");
    if (c.adapterSerial) link.settings.WriteSettingString(c.adapterSerial, "AdapterSerial");
    if (c.hasRate) link.settings.WriteSettingDword("AdapterBaudrate", 250);
    // Set after the writes and unlike any stored value, so a field the load left alone can be told
    // from one it filled.
    link.adapterName = "previous";
    link.adapterSerial = "previous";
    link.adapterBaudrate = 7;
    EXPECT_EQ(CDLLWinReg::LoadAdapterSettings(link), c.result) << c.name;
    EXPECT_EQ(link.adapterName, c.nameAfter) << c.name;
    EXPECT_EQ(link.adapterSerial, c.serialAfter) << c.name;
    EXPECT_EQ(link.adapterBaudrate, c.rateAfter) << c.name;
  }
}

TEST_F(DllWinRegTest, StringsAreStoredWithoutTerminatorAndReadEitherWay) {
  CDLLWinReg settings;
  settings.OpenSettingsKey();
  ASSERT_EQ(settings.WriteSettingString("abc", "AdapterSerial"), 1);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExA(settings.key, "AdapterSerial", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 3u);
  // As another tool would store it: with its NUL.
  const char withNul[] = "abc";
  // The length 4 counts the three letters and the NUL; reading must still give the three letters
  // alone.
  ASSERT_EQ(RegSetValueExA(settings.key, "AdapterName", 0, REG_SZ, reinterpret_cast<const BYTE*>(withNul), 4),
            ERROR_SUCCESS);
  std::string a, b;
  EXPECT_EQ(settings.ReadSettingString("AdapterSerial", a), 1);
  EXPECT_EQ(settings.ReadSettingString("AdapterName", b), 1);
  EXPECT_EQ(a, "abc");
  EXPECT_EQ(b, "abc");
  // A missing value gives -1 and leaves the caller's string as it was.
  std::string untouched = "keep";
  EXPECT_EQ(settings.ReadSettingString("check_run", untouched), -1);
  EXPECT_EQ(untouched, "keep");
}

TEST_F(DllWinRegTest, WithoutKeyReadsAndWritesFail) {
  CDLLWinReg settings;  // never opened
  std::string out;
  std::uint32_t rate = 0;
  EXPECT_EQ(settings.WriteSettingString("x", "AdapterName"), -1);
  EXPECT_EQ(settings.ReadSettingString("AdapterName", out), -1);
  EXPECT_EQ(settings.ReadSettingDword("AdapterBaudrate", &rate), -1);
}

TEST_F(DllWinRegTest, CopiesOfOneProgramShareTheKeyOtherProgramsDoNot) {
  // Another process of this program writes; this one reads it back.
  ASSERT_EQ(RunChild(SelfPath(), "AdapterName=from child"), 0);
  CDLLWinReg mine;
  mine.OpenSettingsKey();
  std::string name;
  ASSERT_EQ(mine.ReadSettingString("AdapterName", name), 1);
  EXPECT_EQ(name, "from child");

  // The same program under another file name keeps its own key.
  const std::filesystem::path other = std::filesystem::path(store.dir()) / "otherhost.beta.bin";
  // The key name ends at the first dot of the file name: "otherhost.beta.bin" uses "otherhost", as
  // the path opened below shows.
  std::filesystem::copy_file(SelfPath(), other);
  ASSERT_EQ(RunChild(other.string(), "AdapterName=from other"), 0);
  // Read again through the key that is still open: the copy's write must not have changed this
  // program's value.
  ASSERT_EQ(mine.ReadSettingString("AdapterName", name), 1);
  EXPECT_EQ(name, "from child");
  CDLLWinReg theirs;
  ASSERT_EQ(theirs.CreateSettingsKey("Software\\velkon\\otherhost\\"), 1);
  ASSERT_EQ(theirs.ReadSettingString("AdapterName", name), 1);
  EXPECT_EQ(name, "from other");
}

}  // namespace
