/*
 * Checks the registry calls against their store, a text file named "registry" in a directory that
 * SetRegistryStoreDirectory chooses. The fixture gives each test a fresh directory; tests then go
 * through the Reg* calls, or write and read the file directly to pin its format, its permissions
 * and its treatment of damaged lines. The directory setting is process-wide, and a forked child
 * inherits it. Children report through exit codes, because an assertion that fails in a child
 * would not reach the parent's test result.
 */
#include "win/registry.h"

#include "other_user.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns a temporary directory for one test and points the store at it, so the settings of the
// person running the tests are not touched.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkon-registry-test-XXXXXX";
    // mkdtemp writes the final name into the array, so it cannot be a string literal. The
    // directory it makes has mode 0700, which matters because the store refuses a directory others
    // can write to.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetRegistryStoreDirectory(dir_);
  }
  void TearDown() override {
    SetRegistryStoreDirectory("");
    std::error_code ec;
    // The error_code form does not throw.
    fs::remove_all(dir_, ec);
  }

  // Uses EXPECT because a function that returns a value cannot contain ASSERT; on failure the
  // caller gets a null handle. The default rights allow reading and setting values.
  HKEY Create(const char* path, REGSAM access = KEY_READ | KEY_SET_VALUE) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                              nullptr, &key, nullptr),
              0);
    return key;
  }

  // Asks for the size with a null buffer first, then reads into a string of that size. A failure
  // of the first query, whatever its code, becomes "<missing>", so no test may store that text as
  // a value.
  static std::string QueryBytes(HKEY key, const char* name, DWORD* type) {
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, type, nullptr, &size) != 0) return "<missing>";
    std::string out(size, '\0');
    EXPECT_EQ(
        RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(out.data()), &size), 0);
    out.resize(size);
    return out;
  }

  // Runs body in a forked child and returns its exit status.
  static int InChild(const std::function<int()>& body) {
    // The child leaves with _exit, which skips exit handlers and does not flush stdio buffers
    // copied from the parent; otherwise the parent's pending output could appear twice. A child
    // ended by a signal yields -1.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

TEST_F(RegistryTest, ValuesKeepTypeAndBytesAcrossReopen) {
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  };
  const DWORD rate = 500;
  // The bytes must come back exactly as given, with no NUL added or removed: the first text is
  // stored without one, the second with its own as the seventh byte. The "raw" bytes include a
  // newline, a tab and a percent sign, which have a meaning in the store file and so must survive
  // escaping. The empty name is the key's default value.
  const std::vector<Case> cases = {
      {"AdapterName", REG_SZ, "USB-CAN Adapter"},
      {"AdapterSerial", REG_SZ, std::string("FT12AB\0", 7)},  // stored with its NUL
      {"Adapter", REG_SZ, ""},
      {"AdapterBaudrate", REG_DWORD, std::string(reinterpret_cast<const char*>(&rate), 4)},
      {"raw", REG_BINARY, std::string("\0\n\t%\xff", 5)},
      {"", REG_SZ, "default value"},
  };
  // Created with a trailing backslash and opened below without it: both spellings name one key.
  HKEY key = Create("Software\\velkon\\Morlit\\");
  for (const Case& c : cases)
    ASSERT_EQ(RegSetValueExA(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                             static_cast<DWORD>(c.bytes.size())),
              0)
        << c.name;
  EXPECT_EQ(RegFlushKey(key), 0);
  ASSERT_EQ(RegCloseKey(key), 0);

  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\Morlit", 0, KEY_READ, &again), 0);
  for (const Case& c : cases) {
    // Starts as a type that no case uses, so the check below shows the call wrote it.
    DWORD type = 99;
    EXPECT_EQ(QueryBytes(again, c.name, &type), c.bytes) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  DWORD value = 0;
  DWORD size = sizeof value;
  // Value names are compared without regard to case.
  EXPECT_EQ(RegQueryValueExA(again, "adapterbaudrate", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&value), &size),
            0);
  EXPECT_EQ(value, 500u);
  EXPECT_EQ(size, 4u);
  RegCloseKey(again);
}

TEST_F(RegistryTest, OverwriteReplacesTypeAndLength) {
  HKEY key = Create("Software\\velkon\\Morlit");
  const char* longText = "a rather long adapter name";
  ASSERT_EQ(RegSetValueExA(key, "AdapterName", 0, REG_SZ, reinterpret_cast<const BYTE*>(longText),
                           static_cast<DWORD>(std::strlen(longText))),
            0);
  DWORD one = 1;
  // The other spelling reaches the same value. The old 26 bytes must shrink to 4 and the type must
  // change with them, with no tail of the text left behind.
  ASSERT_EQ(
      RegSetValueExA(key, "ADAPTERNAME", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  DWORD type = 0;
  EXPECT_EQ(QueryBytes(key, "AdapterName", &type), std::string("\1\0\0\0", 4));
  EXPECT_EQ(type, REG_DWORD);
  RegCloseKey(key);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreReported) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\Nobody", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key, nullptr);

  key = Create("Software\\velkon\\Morlit");
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "AdapterName", nullptr, nullptr, nullptr, &size),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteValueA(key, "AdapterName"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));

  DWORD v = 7;
  ASSERT_EQ(RegSetValueExA(key, "check_run", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            0);
  EXPECT_EQ(RegDeleteValueA(key, "check_run"), 0);
  EXPECT_EQ(RegQueryValueExA(key, "check_run", nullptr, nullptr, nullptr, &size),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(key);
}

// Follows the size argument, which goes in as the buffer's capacity and comes out as the value's
// length. A null buffer just asks for the length. With capacity 4 for a 9-byte value the call
// returns ERROR_MORE_DATA, sets the size to 9 and leaves the buffer alone; a caller can then retry
// with 9.
TEST_F(RegistryTest, SizeQueryAndTooSmallBuffer) {
  HKEY key = Create("Software\\velkon\\Morlit");
  const char* text = "Adapter 1";
  ASSERT_EQ(RegSetValueExA(key, "AdapterName", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 9),
            0);

  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "AdapterName", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(type, REG_SZ);

  char small[4] = {'x', 'x', 'x', 'x'};
  size = sizeof small;
  EXPECT_EQ(
      RegQueryValueExA(key, "AdapterName", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
      static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(std::string(small, 4), "xxxx");

  // Exactly nine bytes are enough, since no terminator is added. A caller that wants a C string
  // has to end it itself, which is why the comparison passes the length.
  char exact[9];
  size = sizeof exact;
  EXPECT_EQ(
      RegQueryValueExA(key, "AdapterName", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size),
      0);
  EXPECT_EQ(std::string(exact, size), "Adapter 1");

  // A buffer without a size is refused, as the call could not know how much to write.
  EXPECT_EQ(RegQueryValueExA(key, "AdapterName", nullptr, nullptr, reinterpret_cast<BYTE*>(exact),
                             nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  RegCloseKey(key);
}

TEST_F(RegistryTest, CreateReportsDispositionAndMakesParents) {
  DWORD disposition = 0;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Morlit\\Morlit\\Variables", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  // Case and a trailing backslash make no difference to which key is meant, so this finds the key
  // made above.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "software\\MORLIT\\morlit\\variables\\", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            0);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);

  // This level was made on the way to the deeper key. The next call shows that a path can start
  // from an opened key as well as from a root.
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Morlit", 0, KEY_READ, &parent), 0);
  HKEY child = nullptr;
  EXPECT_EQ(RegOpenKeyExA(parent, "Morlit\\Variables", 0, KEY_READ, &child), 0);
  RegCloseKey(child);
  RegCloseKey(parent);
}

TEST_F(RegistryTest, AccessRightsAndHandlesAreChecked) {
  HKEY writable = Create("Software\\velkon\\Morlit");
  RegCloseKey(writable);
  HKEY readOnly = nullptr;
  // The rights belong to the handle, not the key: the same key was writable through the handle
  // closed above.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\Morlit", 0, KEY_READ, &readOnly),
            0);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(readOnly, "first", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  // The value does not exist, yet the answer is about access, so the right is checked before the
  // lookup.
  EXPECT_EQ(RegDeleteValueA(readOnly, "first"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  RegCloseKey(readOnly);

  // A closed handle has to be recognised and answered with an error, including on a second close,
  // which callers written for Windows may rely on.
  HKEY closed = Create("Software\\velkon\\Other");
  ASSERT_EQ(RegCloseKey(closed), 0);
  EXPECT_EQ(RegCloseKey(closed), static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegFlushKey(closed), static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegSetValueExA(closed, "first", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            static_cast<LONG>(ERROR_INVALID_HANDLE));
  // The predefined roots count as valid handles although nobody opened them.
  EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), 0);
}

TEST_F(RegistryTest, LocalMachineAnswersFromTheProbeAndIsReadOnly) {
  const char* path = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001\\FT12AB";
  HKEY key = nullptr;
  // With no probe installed, machine keys do not exist.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));

  std::string asked;
  // Decides whether a machine key exists. It is handed the path below the root, as the caller
  // wrote it, and records it for the check that follows.
  SetLocalMachineKeyProbe([&](const std::string& p) {
    asked = p;
    return p.ends_with("FT12AB");
  });
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), 0);
  EXPECT_EQ(asked, path);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(key, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegCloseKey(key), 0);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Other", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // The probe refers to the local string `asked`, so it has to be removed before that goes out of
  // scope.
  SetLocalMachineKeyProbe(nullptr);
}

// Puts unreadable lines before and after good content, to show that one of them neither stops the
// reading nor hides a valid record further down.
TEST_F(RegistryTest, DamagedStoreFileLosesOnlyWhatIsDamaged) {
  HKEY key = Create("Software\\velkon\\Morlit");
  const char* text = "keep";
  ASSERT_EQ(RegSetValueExA(key, "AdapterName", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 4),
            0);
  RegCloseKey(key);

  std::string file = RegistryStorePath();
  std::string good;
  {
    // The braces end the stream's life, so the file is closed before it is rewritten; the block
    // after it likewise gets the new content flushed before the store reads it.
    std::ifstream in(file, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "\x01\x02garbage\n";
    out << "V\tSoftware\\velkon\\Morlit\tBad\t1\t4G\n";   // bad hex
    out << "V\tSoftware\\velkon\\Morlit\tOdd\t1\t414\n";  // odd hex
    out << "V\tSoftware\\velkon\\Morlit\tPct\t%ZZ\t41\n";
    // The type does not fit in 32 bits, so the record is rejected rather than cut to some other
    // type.
    out << "V\tSoftware\\velkon\\Morlit\tBigType\t99999999999\t41\n";
    out << good;
    out << "V\tSoftware\\velkon\\Morlit\tTrunc";  // cut off mid-line
    out << std::string("\0\0\xff", 3);
  }

  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\Morlit", 0,
                          KEY_READ | KEY_SET_VALUE, &key),
            0);
  DWORD type = 0;
  EXPECT_EQ(QueryBytes(key, "AdapterName", &type), "keep");
  for (const char* bad : {"Bad", "Odd", "Pct", "BigType", "Trunc"})
    EXPECT_EQ(QueryBytes(key, bad, &type), "<missing>") << bad;
  DWORD v = 214;
  EXPECT_EQ(RegSetValueExA(key, "first", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
  // 214 is 0xD6, and the lowest byte comes first. The write succeeds although the file still had
  // unreadable lines.
  EXPECT_EQ(QueryBytes(key, "first", &type), std::string("\xd6\0\0\0", 4));
  RegCloseKey(key);

  {
    // Opening with trunc and writing nothing leaves zero bytes. That reads as a store without
    // keys, so the open below reports the key as not found.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);  // empty file
  }
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\Morlit", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryTest, StoreFileIsPrivateAndFollowsXdgConfigHome) {
  HKEY key = Create("Software\\velkon\\Morlit");
  DWORD v = 1;
  ASSERT_EQ(RegSetValueExA(key, "check_verify", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            0);
  RegCloseKey(key);
  struct stat st {};
  ASSERT_EQ(stat(RegistryStorePath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SetRegistryStoreDirectory("");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer. `old` is used later just as a sign of
  // whether the variable was set.
  std::string saved = old != nullptr ? old : "";
  // The directory does not exist yet, so the create below also has to make the missing levels.
  // Here the store sits in a velkon-system subdirectory, while a directory set directly holds the
  // file itself.
  setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
  EXPECT_EQ(RegistryStorePath(), dir_ + "/xdg/velkon-system/registry");
  key = Create("Software\\velkon\\Corvale");
  RegCloseKey(key);
  EXPECT_TRUE(fs::exists(dir_ + "/xdg/velkon-system/registry"));
  if (old != nullptr)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(RegistryTest, OtherProcessesSeeWrites) {
  HKEY key = Create("Software\\Morlit\\Morlit\\Variables");
  DWORD period = 99;
  ASSERT_EQ(
      RegSetValueExA(key, "Sample_period", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&period), 4),
      0);
  // The child reads the parent's value and writes one back.
  int status = InChild([] {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Morlit\\Morlit\\Variables", 0,
                      KEY_READ | KEY_SET_VALUE, &k) != 0)
      return 1;
    DWORD value = 0;
    DWORD size = 4;
    if (RegQueryValueExA(k, "Sample_period", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                         &size) != 0 ||
        value != 99)
      return 2;
    DWORD first = 214;
    if (RegSetValueExA(k, "first", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&first), 4) != 0)
      return 3;
    return 0;
  });
  ASSERT_EQ(status, 0);
  DWORD first = 0;
  DWORD size = 4;
  // The parent's handle was opened before the child wrote, so a read has to notice changes made to
  // the file by another process.
  EXPECT_EQ(
      RegQueryValueExA(key, "first", nullptr, nullptr, reinterpret_cast<BYTE*>(&first), &size), 0);
  EXPECT_EQ(first, 214u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  constexpr int kPerWriter = 60;
  // Builds a child's job for one prefix. The prefix keeps the names of the two writers apart, so a
  // name not found later means a lost update and not an overwritten one.
  auto writer = [](const char* prefix) {
    return [prefix] {
      HKEY k = nullptr;
      if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\Shared", 0, nullptr, 0,
                          KEY_READ | KEY_SET_VALUE, nullptr, &k, nullptr) != 0)
        return 1;
      for (DWORD i = 0; i < kPerWriter; ++i) {
        std::string name = prefix + std::to_string(i);
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4) !=
            0)
          return 2;
      }
      return 0;
    };
  };
  // Both children are started before either is waited for, so their writes can overlap. A write
  // puts back the other records of the file too; without a lock around read and replace, one
  // process could put back a copy that lacks the other's newest value.
  pid_t a = fork();
  if (a == 0) _exit(writer("a")());
  pid_t b = fork();
  if (b == 0) _exit(writer("b")());
  int sa = 0;
  int sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\Shared", 0, KEY_READ, &key), 0);
  for (const char* prefix : {"a", "b"}) {
    for (DWORD i = 0; i < kPerWriter; ++i) {
      std::string name = prefix + std::to_string(i);
      // Lies outside the written range of 0 to 59, so a value the call left unset would be
      // noticed.
      DWORD value = 0xFFFF;
      DWORD size = 4;
      ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&value), &size),
                0)
          << name;
      EXPECT_EQ(value, i);
    }
  }
  RegCloseKey(key);
}

// Reads a REG_DWORD and turns any failure into 0xFFFFFFFF, the same number as kMissing below. The
// two must stay equal, and a test cannot store that number and still tell it from an absent value.
DWORD Dword(HKEY key, const char* name) {
  DWORD value = 0, size = 4;
  return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == 0
             ? value
             : 0xFFFFFFFFu;
}
// Returns the call's error code unchanged, so tests can check for refusals as well as success.
LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}
constexpr DWORD kMissing = 0xFFFFFFFFu;

// A directory that others could write to, or that is not really ours, is not
// used: its values are not read and nothing is written there.
TEST_F(RegistryTest, StoreIsUsedOnlyInAPrivateDirectoryOfOurOwn) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& dir)> spoil;  // returns the directory to use
  } const cases[] = {
      {"world-writable", [](const std::string& d) { chmod(d.c_str(), 0777); return d; }},
      {"group-writable", [](const std::string& d) { chmod(d.c_str(), 0770); return d; }},
      {"a link to a private directory", [](const std::string& d) {
         fs::create_directory_symlink(d, d + "-link");
         return d + "-link";
       }}};
  // Each round writes a value while the directory is still acceptable and spoils the directory
  // afterwards. The value is then known to be in the file, so kMissing shows that the store
  // refused to read it, not that it was never there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The loop variable is a reference into the array, so the subtraction gives the index: 0, 1
    // and 2 become the directory names.
    const std::string dir = dir_ + "/" + std::to_string(&c - cases);
    SetRegistryStoreDirectory(dir);
    HKEY key = Create("Software\\velkon");
    ASSERT_EQ(SetDword(key, "planted", 7), 0);
    // The key handle stays open across the change; the calls after it are answered from the
    // directory as it is now.
    SetRegistryStoreDirectory(c.spoil(dir));
    EXPECT_EQ(Dword(key, "planted"), kMissing);
    EXPECT_EQ(SetDword(key, "other", 1), static_cast<LONG>(ERROR_ACCESS_DENIED));
    RegCloseKey(key);
  }
}

// A store or temporary file that is a link, a FIFO or a directory is never
// followed, waited on or written through.
TEST_F(RegistryTest, OnlyRegularFilesAreReadAndNoLinkIsFollowed) {
  HKEY key = Create("Software\\velkon");
  ASSERT_EQ(SetDword(key, "kept", 1), 0);

  // Lies beside the test's directory and not in it, so TearDown would not remove it.
  const std::string victim = dir_ + "-victim";
  std::ofstream(victim) << "precious";
  // The link sits where the store writes its new content. The write must still succeed, and the
  // file the link points to must keep its text.
  fs::create_symlink(victim, dir_ + "/registry.tmp");
  EXPECT_EQ(SetDword(key, "through", 2), 0);
  std::ifstream in(victim);
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious");
  EXPECT_EQ(Dword(key, "through"), 2u);
  fs::remove(victim);

  const std::string store = RegistryStorePath();
  fs::remove(store);
  // Opening a FIFO for reading normally blocks until a writer comes, so a store that opened it
  // plainly would hang the test here. The store file had to go first, because mkfifo fails on an
  // existing name.
  ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
  EXPECT_EQ(Dword(key, "kept"), kMissing);
  EXPECT_EQ(SetDword(key, "kept", 3), static_cast<LONG>(ERROR_ACCESS_DENIED));
  fs::remove(store);
  // The target was removed above, so the link dangles. Writing through it would create the target,
  // which the check after the write looks for.
  fs::create_symlink(victim, store);
  EXPECT_EQ(SetDword(key, "kept", 4), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(fs::exists(victim));
  RegCloseKey(key);
}

// Runs `body` as an unprivileged user (ourselves unless we are root, then the
// other user in a child, with a directory of its own) and returns its code;
// *failure says why the child is not ready (empty when it is).
int Unprivileged(const std::string& dir, const std::function<int(const std::string&)>& body,
                 std::string* failure) {
  // Root passes file permission checks, so a test that takes its own access away with chmod works
  // only as an ordinary user.
  if (!other_user::Possible()) return body(dir);
  const std::string own = dir + "/nobody";
  // The directory from mkdtemp is 0700. Mode 0711 lets the other user pass through it without
  // listing it, and the new subdirectory belongs to that user, because the store wants a directory
  // of its own user.
  if (chmod(dir.c_str(), 0711) != 0 || mkdir(own.c_str(), 0700) != 0 ||
      chown(own.c_str(), other_user::kUid, other_user::kGid) != 0) {
    *failure = "cannot give uid " + std::to_string(other_user::kUid) + " the directory " + own + ": " +
               std::strerror(errno);
    // Distinct from the codes of `body`, which are 0 or positive in the test below.
    return -1;
  }
  other_user::Process child([&] { return body(own); });
  *failure = child.failure();
  // The child has run `body` by the time the constructor returns, so this collects its code, or -1
  // if the part never ran.
  return child.Release();
}

// A store that exists but cannot be read fails the next write instead of being
// taken as empty and overwritten.
TEST_F(RegistryTest, AStoreThatCannotBeReadFailsWritesAndKeepsItsValues) {
  std::string failure;
  // The codes 1 to 6 name the failed step. Step 4 is the refused write on a store with mode 0;
  // step 6 restores the mode and looks for the old value and for the absence of the new one, which
  // would differ if the write had started from an empty store.
  const int rc = Unprivileged(dir_, [](const std::string& dir) {
    SetRegistryStoreDirectory(dir + "/velkon-system");
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\velkon", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != 0)
      return 1;
    if (SetDword(key, "kept", 5) != 0) return 2;
    const std::string store = RegistryStorePath();
    if (chmod(store.c_str(), 0) != 0) return 3;
    if (SetDword(key, "new", 6) != static_cast<LONG>(ERROR_ACCESS_DENIED)) return 4;
    if (chmod(store.c_str(), 0600) != 0) return 5;
    if (Dword(key, "kept") != 5 || Dword(key, "new") != kMissing) return 6;
    return 0;
  }, &failure);
  EXPECT_EQ(rc, 0) << failure;
}

// Without HOME, XDG_CONFIG_HOME or a password entry nothing is stored: above
// all not under a shared directory such as /tmp.
TEST_F(RegistryTest, WithoutAHomeNothingIsStored) {
  if (!other_user::Possible()) GTEST_SKIP() << "a user without a password entry needs root";
  constexpr uid_t kHomeless = 54321;
  // The uid is arbitrary, so the password database is asked first: an entry could supply a home
  // and the case would not arise.
  if (getpwuid(kHomeless) != nullptr) GTEST_SKIP() << "uid " << kHomeless << " has an entry";
  // The variables are removed inside the child, so the parent's environment stays as it was.
  other_user::Process homeless([] {
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    SetRegistryStoreDirectory("");
    if (!RegistryStorePath().empty()) return 2;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\velkon", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != static_cast<LONG>(ERROR_ACCESS_DENIED))
      return 3;
    // Creating was refused because it would have to write. Opening merely reads, so having no
    // place for a store looks like an empty store and not like an access problem.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\velkon", 0, KEY_READ, &key) !=
        static_cast<LONG>(ERROR_FILE_NOT_FOUND))
      return 4;
    return 0;
  }, kHomeless, kHomeless);
  EXPECT_EQ(homeless.Release(), 0) << homeless.failure();
}

// Gives an empty string for a file that cannot be opened, so an empty result does not prove that
// the file exists.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the permission bits with setuid, setgid and sticky. A failed stat gives 010000, one bit
// above the 07777 mask, so it cannot equal a real mode.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 010000u;
}

// A new store is private whatever the umask. One copied with cp -r or restored
// from a backup (directory 0755, files 0644) is made private when it is first
// used, and that is said once.
TEST_F(RegistryTest, AStoreOpenToOthersIsMadePrivateAndThatIsSaidOnce) {
  const std::string dir = dir_ + "/config/velkon-system";
  SetRegistryStoreDirectory(dir);
  // With a mask of 0 the system takes no bits away, so the modes checked below are the ones the
  // store asked for.
  const mode_t mask = umask(0);
  HKEY key = Create("Software\\velkon");
  // The result is kept and asserted after the mask is restored, because a failing ASSERT leaves
  // the function at once and the process would go on with a mask of 0.
  const LONG written = SetDword(key, "kept", 1);
  umask(mask);
  ASSERT_EQ(written, 0);
  const std::string files[] = {dir + "/registry", dir + "/registry.lock"};
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (const std::string& file : files) EXPECT_EQ(ModeOf(file), 0600u) << file;

  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  for (const std::string& file : files) ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ::testing::internal::CaptureStderr();
  // This read finds the opened directory, repairs it and prints the line. The write and read after
  // it have to stay silent, since the captured text is compared as a whole.
  EXPECT_EQ(Dword(key, "kept"), 1u);
  EXPECT_EQ(SetDword(key, "more", 2), 0);
  EXPECT_EQ(Dword(key, "more"), 2u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "settings store: " + dir + " was open to other users (mode 0755); made it private\n");
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (const std::string& file : files) EXPECT_EQ(ModeOf(file), 0600u) << file;
  RegCloseKey(key);
}

// Someone holds the store's lock: another user who opened the lock file of a
// store copied with cp -r (as root), or a stuck writer of our own. Opening an
// existing key and reading go on; a write gives up after a few seconds with
// ERROR_TIMEOUT and says why, and nothing of it is written. With the lock free
// again writing works.
TEST_F(RegistryTest, AWriteGivesUpWhenTheStoreLockStaysTaken) {
  HKEY key = Create("Software\\Morlit\\Morlit\\Variables");
  ASSERT_EQ(SetDword(key, "first", 214), 0);
  RegCloseKey(key);
  const std::string lock = dir_ + "/registry.lock";
  std::unique_ptr<other_user::Process> stranger;
  int ownHolder = -1;
  if (other_user::Possible()) {
    // Lets the other user reach and open the lock file, as after a plain copy of the directory.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    for (const std::string& file : {RegistryStorePath(), lock}) ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    stranger = std::make_unique<other_user::Process>([&] {
      // flock needs no write access: a descriptor opened for reading can hold the exclusive lock.
      const int fd = open(lock.c_str(), O_RDONLY);
      return fd >= 0 && flock(fd, LOCK_EX) == 0 ? 0 : 1;
    });
    // ready() means the child has already returned from flock, so the lock is held before the
    // store is used. The child keeps the descriptor until Release().
    ASSERT_TRUE(stranger->ready()) << stranger->failure();
  } else {
    // flock locks belong to the open file description and not to the process, so this one
    // conflicts with the store's own even though both are in this process.
    ownHolder = open(lock.c_str(), O_RDWR);  // another open file description
    ASSERT_EQ(flock(ownHolder, LOCK_EX), 0);
  }
  const std::string before = Contents(RegistryStorePath());

  ::testing::internal::CaptureStderr();
  // The key exists, so creating it amounts to opening it, and nothing has to be written or waited
  // for.
  key = Create("Software\\Morlit\\Morlit\\Variables");
  EXPECT_EQ(Dword(key, "first"), 214u);
  // Takes the full five seconds that the message below mentions.
  EXPECT_EQ(SetDword(key, "Sample_period", 5), static_cast<LONG>(ERROR_TIMEOUT));
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Searches instead of comparing the whole text, because as root the directory was opened to
  // others above and the line about making it private can be printed too.
  EXPECT_NE(said.find("settings store: " + lock +
                      " stayed locked by another process for 5 s; the setting was not written\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(Contents(RegistryStorePath()), before);
  EXPECT_FALSE(fs::exists(dir_ + "/registry.tmp"));
  if (stranger) {
    // The lock file was made private although the stranger still held its lock; a descriptor that
    // is already open keeps working after such a change.
    EXPECT_EQ(ModeOf(lock), 0600u);
    // Releasing ends the child, and closing its descriptor frees the lock for the write below.
    EXPECT_EQ(stranger->Release(), 0);
  } else {
    close(ownHolder);
  }
  EXPECT_EQ(SetDword(key, "Sample_period", 5), 0);
  EXPECT_EQ(Dword(key, "Sample_period"), 5u);
  RegCloseKey(key);
}


// ---- what the store cannot read, and what is in its way ------------------------

const std::string kHead = "# velkon registry store\n";
// Records are lines of fields separated by tabs. A K line names a key; a V line gives a key, a
// value name, a type in decimal and the bytes in hex.
const std::string kKey = "K\tSoftware\\velkon\n";

// A REG_DWORD record of Software\velkon as the store writes it.
std::string ValueLine(const char* name, DWORD value, const char* key = "Software\\velkon") {
  // Eight hex digits and the NUL. The lowest byte is printed first, so 1 becomes 01000000 and
  // 0x0d0c0b0a becomes 0A0B0C0D.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", value & 0xFF, (value >> 8) & 0xFF,
                (value >> 16) & 0xFF, value >> 24);
  // The name goes in as it is, without escaping, so a caller wanting an escaped name passes it in
  // that form, such as "%01". The 4 is REG_DWORD.
  return std::string("V\t") + key + '\t' + name + "\t4\t" + hex + '\n';
}

// Turns the line ends of a whole text into CR LF; applied to part of a case's text, it gives a
// file with mixed line ends.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// A write changes what it writes and loses nothing else: every other record,
// and every line the store cannot read (damaged, or of a later version),
// stays in its place, the records it reads written back in one form. Lines
// may end in CR LF; the store writes LF.
TEST_F(RegistryTest, AWriteKeepsEverythingElseTheFileHeldInItsPlace) {
  struct Read {
    const char* name;
    DWORD value;  // kMissing: not there
  };
  struct Case {
    const char* what;
    std::string before;
    std::vector<Read> reads;  // before the write
    // The name the case writes or deletes; `after` is the complete file expected from that one
    // change.
    const char* written;
    std::optional<DWORD> value;  // none: the value is deleted
    std::string after;
  };
  // The extra field makes the line unreadable to this store, so the cases expect "z" to be absent
  // while the line itself stays in the file.
  const std::string later = "V\tSoftware\\velkon\tz\t4\t09000000\tutf-8\n";  // one field more
  const std::string other = "K\tSoftware\\other\n" + ValueLine("a", 7, "Software\\other");
  // The explicit length of 15 is needed because the text contains a NUL, at which the literal
  // would otherwise end. Its one newline is at the end, so it counts as a single line.
  const std::string binary("\x01\x02 junk\0\xff\x80\t%ZZ\n", 15);
  // A changed value keeps its place, and a new one goes after the last value of its key, ahead of
  // unreadable lines that follow. If a value is written twice, the later line counts: with a=1, a
  // damaged line and a=3, reading gives 3, and writing 4 drops the first line and puts 4 after the
  // damaged one. Deleting such a value has to remove both lines, or the older 1 would come back.
  const Case cases[] = {
      {"CR LF line ends", WithCrLf(kHead + kKey + ValueLine("a", 1) + ValueLine("b", 2)),
       {{"a", 1}, {"b", 2}}, "c", 3,
       kHead + kKey + ValueLine("a", 1) + ValueLine("b", 2) + ValueLine("c", 3)},
      {"CR LF on some lines", kHead + WithCrLf(kKey) + ValueLine("a", 1) + WithCrLf(ValueLine("b", 2)),
       {{"a", 1}, {"b", 2}}, "a", 4, kHead + kKey + ValueLine("a", 4) + ValueLine("b", 2)},
      {"a kept line keeps its CR LF", WithCrLf(kHead + kKey + ValueLine("a", 1) + later),
       {{"a", 1}, {"z", kMissing}}, "b", 2,
       kHead + kKey + ValueLine("a", 1) + ValueLine("b", 2) + WithCrLf(later)},
      {"a key named twice", kHead + kKey + ValueLine("a", 1) + kKey + binary,
       {{"a", 1}}, "b", 2, kHead + kKey + ValueLine("a", 1) + ValueLine("b", 2) + binary},
      {"a damaged line", kHead + kKey + ValueLine("a", 1) + binary + ValueLine("b", 2),
       {{"a", 1}, {"b", 2}}, "a", 5, kHead + kKey + ValueLine("a", 5) + binary + ValueLine("b", 2)},
      {"lines of a later version",
       kHead + "X\tSoftware\\velkon\tnew kind\n" + kKey + ValueLine("a", 1) + later +
           "K\tSoftware\\velkon\tclass\n",
       {{"a", 1}, {"z", kMissing}}, "b", 2,
       kHead + "X\tSoftware\\velkon\tnew kind\n" + kKey + ValueLine("a", 1) + ValueLine("b", 2) + later +
           "K\tSoftware\\velkon\tclass\n"},
      {"a deleted value", kHead + kKey + ValueLine("a", 1) + ValueLine("b", 2) + other + later,
       {{"a", 1}, {"b", 2}}, "a", std::nullopt, kHead + kKey + ValueLine("b", 2) + other + later},
      {"a deleted value written twice", kHead + kKey + ValueLine("a", 1) + ValueLine("b", 2) + ValueLine("a", 3),
       {{"a", 3}, {"b", 2}}, "a", std::nullopt, kHead + kKey + ValueLine("b", 2)},
      {"a value written twice", kHead + kKey + ValueLine("a", 1) + binary + ValueLine("a", 3),
       {{"a", 3}}, "a", 4, kHead + kKey + binary + ValueLine("a", 4)},
      {"a value before its key", kHead + ValueLine("a", 1) + "\n" + kKey + other,
       {{"a", 1}}, "b", 2, kHead + ValueLine("a", 1) + "\n" + kKey + ValueLine("b", 2) + other},
      {"no header, last line unended", ValueLine("a", 1) + "V\tSoftware\\velkon\tcut",
       {{"a", 1}, {"cut", kMissing}}, "b", 2,
       kHead + ValueLine("a", 1) + ValueLine("b", 2) + "V\tSoftware\\velkon\tcut\n"},
      // Keys are never deleted: one named only by its values keeps a K line
      // when the last goes, in that value's place.
      {"the last value of a key with no K line", kHead + ValueLine("a", 1), {{"a", 1}}, "a", std::nullopt,
       kHead + kKey},
      {"the last value of a key with no K line, written twice", kHead + ValueLine("a", 1) + other + ValueLine("a", 3),
       {{"a", 3}}, "a", std::nullopt, kHead + other + kKey},
      {"the last value of a key with no K line, spelt two ways",
       kHead + ValueLine("a", 1, "SOFTWARE\\Velkon") + later + ValueLine("a", 3), {{"a", 3}}, "a", std::nullopt,
       kHead + later + "K\tSOFTWARE\\Velkon\n"},
      // What a write rewrites of the lines it reads: a key in its first
      // spelling, its K line once; a character escaped only when it must be
      // (%62 is b, a bare control character is escaped), escapes and bytes in
      // upper case, the type in decimal without leading zeros; every line
      // ended with LF, the last one too.
      {"lines read are written in one form",
       kHead + ValueLine("a", 1, "SOFTWARE\\VELKON") + kKey + "V\tsoftware\\velkon\t%62\t004\t0a0b0c0d\n" +
           "K\tsoftware\\VELKON\n" + "V\tSoftware\\velkon\t%7f\t4\t00000000\r\n" +
           "V\tSoftware\\velkon\t" + "\x01" + "\t0000000004\t0e000000",
       {{"a", 1}, {"b", 0x0d0c0b0a}, {"\x7f", 0}, {"\x01", 14}}, "c", 3,
       kHead + ValueLine("a", 1, "SOFTWARE\\VELKON") + "K\tSOFTWARE\\VELKON\n" +
           ValueLine("b", 0x0d0c0b0a, "SOFTWARE\\VELKON") + "V\tSOFTWARE\\VELKON\t%7F\t4\t00000000\n" +
           ValueLine("%01", 14, "SOFTWARE\\VELKON") + ValueLine("c", 3, "SOFTWARE\\VELKON")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(RegistryStorePath(), std::ios::binary | std::ios::trunc) << c.before; }
    HKEY key = nullptr;
    // ADD_FAILURE with continue lets the remaining cases run, whereas an ASSERT would end the test
    // at the first bad one.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\velkon", 0, KEY_READ | KEY_SET_VALUE, &key) != 0) {
      ADD_FAILURE() << "the key did not open";
      continue;
    }
    for (const Read& r : c.reads) EXPECT_EQ(Dword(key, r.name), r.value) << r.name;
    if (c.value)
      EXPECT_EQ(SetDword(key, c.written, *c.value), 0);
    else
      EXPECT_EQ(RegDeleteValueA(key, c.written), 0);
    // For a deletion `value` is empty, so the expected result is kMissing.
    EXPECT_EQ(Dword(key, c.written), c.value.value_or(kMissing));
    for (const Read& r : c.reads) {
      // The written name has changed by now and was checked above; the others must read as they
      // did before.
      if (std::strcmp(r.name, c.written) != 0) {
        EXPECT_EQ(Dword(key, r.name), r.value) << r.name;
      }
    }
    // The key must open even after its last value was deleted, and its parent must open although
    // no line names it.
    for (const char* path : {"Software\\velkon", "Software"}) {
      HKEY opened = nullptr;
      EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &opened), 0) << path;
      if (opened != nullptr) RegCloseKey(opened);
    }
    // Read as binary and compared whole, so line ends, damaged bytes and the order of lines count.
    std::ifstream in(RegistryStorePath(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.after);
    RegCloseKey(key);
  }
}

// The store's temporary file or lock file in the way (left there by hand, or
// by another program): the write fails at once, without waiting on a FIFO or
// writing through a link, and one line on standard error names the file to
// remove. With it gone, writing works again.
TEST_F(RegistryTest, AFileInTheStoresWayIsNamedAndFailsTheWrite) {
  struct Case {
    const char* file;
    const char* is;
    // Puts the obstacle at the path and returns 0 on success, like the system calls it wraps. The
    // link's target is relative, so it points at the store file beside it: locking through it
    // would open the store itself.
    std::function<int(const std::string& path)> make;
  } const cases[] = {
      {"registry.tmp", "a directory", [](const std::string& p) { return mkdir(p.c_str(), 0700); }},
      {"registry.tmp", "a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }},
      {"registry.lock", "a directory", [](const std::string& p) { return mkdir(p.c_str(), 0700); }},
      {"registry.lock", "a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }},
      {"registry.lock", "a socket", [](const std::string& p) { return mknod(p.c_str(), S_IFSOCK | 0600, 0); }},
      {"registry.lock", "a symbolic link", [](const std::string& p) { return symlink("registry", p.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " is " + c.is);
    const std::string dir = dir_ + "/" + std::to_string(&c - cases);
    SetRegistryStoreDirectory(dir);
    HKEY key = Create("Software\\velkon");
    // The first write makes the directory, the store and its lock file, so there is a value to
    // protect and a lock file to replace.
    ASSERT_EQ(SetDword(key, "kept", 1), 0);
    const std::string path = dir + "/" + c.file;
    // Removing a name that does not exist is no error, which is the normal case for registry.tmp.
    fs::remove(path);
    ASSERT_EQ(c.make(path), 0) << std::strerror(errno);
    const std::string before = Contents(dir + "/registry");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SetDword(key, "kept", 2), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(SetDword(key, "more", 3), static_cast<LONG>(ERROR_ACCESS_DENIED));
    // Two writes failed but one line is expected, so repeated attempts do not repeat the message.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "settings store: " + path + " is " + c.is + ", not a regular file: remove it\n");
    EXPECT_EQ(Contents(dir + "/registry"), before);
    // Reading still works with the obstacle there, since it touches neither the temporary file nor
    // the lock.
    EXPECT_EQ(Dword(key, "kept"), 1u);

    // Removes an empty directory as well as a file, and for a link the link itself, not the store
    // it points to.
    fs::remove(path);
    EXPECT_EQ(SetDword(key, "kept", 4), 0);
    EXPECT_EQ(Dword(key, "kept"), 4u);
    RegCloseKey(key);
  }
}

// A key a megabyte deep (half a million levels) costs what its line does: it
// is read, its parents are there, and a key below it is one more line.
TEST_F(RegistryTest, AVeryDeepKeyCostsWhatItsLineDoes) {
  // Starts with 8 characters and grows by 2 per level up to 1048576, which makes 524284 levels
  // below "Software". Work or memory that grew with the path length for each level would reach
  // hundreds of gigabytes.
  std::string deep = "Software";
  while (deep.size() < (1u << 20)) deep += "\\a";
  const std::string line = "K\t" + deep + "\n";
  { std::ofstream(RegistryStorePath(), std::ios::binary | std::ios::trunc) << kHead << line << kKey; }
  HKEY key = nullptr;
  // The second path is cut at 524289 characters, just after a backslash, so it also has a trailing
  // separator. The third differs in case from the first level.
  for (const std::string& path : {deep, deep.substr(0, deep.size() / 2 + 1), std::string("software\\A")}) {
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), 0) << path.size();
    RegCloseKey(key);
  }
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, (deep + "\\b").c_str(), 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // The second level of the deep key is "a", so a "b" there must not be confused with anything
  // further down.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\a\\b", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (deep + "\\b").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetDword(key, "kept", 1), 0);
  EXPECT_EQ(Dword(key, "kept"), 1u);
  RegCloseKey(key);
  // The lines already there are unchanged, and the new key adds one K line and its value one V
  // line. The parents get no lines of their own, which would otherwise run to half a million.
  EXPECT_EQ(Contents(RegistryStorePath()),
            kHead + line + kKey + "K\t" + deep + "\\b\n" + ValueLine("kept", 1, (deep + "\\b").c_str()));
}

}  // namespace
