#include "win/filemapping.h"
#include "win/names.h"

#include "other_user.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kOscilloscopeSize = 4024;

class FileMappingTest : public ::testing::Test {
 protected:
  // Test cases run as parallel processes: every case gets names of its own.
  std::string Name(const char* base) const {
    return std::string(base) + " " + std::to_string(getpid()) + " " +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static HANDLE Create(const std::string& name, DWORD size = kOscilloscopeSize) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
  }

  static unsigned char* Map(HANDLE mapping, std::size_t bytes = kOscilloscopeSize,
                            DWORD access = FILE_MAP_ALL_ACCESS) {
    return static_cast<unsigned char*>(MapViewOfFile(mapping, access, 0, 0, bytes));
  }

  static bool AllEqual(const unsigned char* p, std::size_t n, unsigned char v) {
    return std::all_of(p, p + n, [v](unsigned char c) { return c == v; });
  }

  static std::string Child() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "filemapping_child";
  }

  // Starts the helper with a pipe on its stdin and stdout.
  struct Process {
    pid_t pid = -1;
    int in = -1;   // write end of the child's stdin
    int out = -1;  // read end of the child's stdout
  };
  static Process Spawn(const std::string& name, const char* command, int byte,
                       std::size_t size = kOscilloscopeSize) {
    int toChild[2];
    int fromChild[2];
    EXPECT_EQ(pipe(toChild), 0);
    EXPECT_EQ(pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string exe = Child();
    std::string sizeText = std::to_string(size);
    std::string byteText = std::to_string(byte);
    std::vector<char*> argv = {exe.data(),      const_cast<char*>(name.c_str()),
                               sizeText.data(), const_cast<char*>(command),
                               byteText.data(), nullptr};
    Process p;
    EXPECT_EQ(posix_spawn(&p.pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    p.in = toChild[1];
    p.out = fromChild[0];
    return p;
  }
  // Closes the child's stdin and returns its exit code (-signal when killed).
  static int Finish(Process& p) {
    close(p.in);
    close(p.out);
    int status = 0;
    waitpid(p.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  static int Run(const std::string& name, const char* command, int byte) {
    Process p = Spawn(name, command, byte);
    return Finish(p);
  }
  static std::string ReadLine(const Process& p) {
    std::string line;
    char c;
    while (read(p.out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

TEST_F(FileMappingTest, CreateOpenKeepsContentsAndLastCloseRemoves) {
  std::string name = Name("MyFileMappingObject");
  SetLastError(12345);
  HANDLE first = Create(name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  unsigned char* view = Map(first);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(AllEqual(view, kOscilloscopeSize, 0));
  std::memset(view, 0xAB, kOscilloscopeSize);

  // A second create opens the same bytes, whatever size it asks for.
  HANDLE second = Create(name, 100);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  unsigned char* view2 = Map(second);
  ASSERT_NE(view2, nullptr);
  EXPECT_TRUE(AllEqual(view2, kOscilloscopeSize, 0xAB));
  view2[4020] = 0x01;
  EXPECT_EQ(view[4020], 0x01);

  HANDLE opened = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  unsigned char* readView = Map(opened, 0, FILE_MAP_READ);
  ASSERT_NE(readView, nullptr);
  EXPECT_EQ(readView[0], 0xAB);
  EXPECT_EQ(Map(opened, kOscilloscopeSize, FILE_MAP_ALL_ACCESS), nullptr);  // opened read-only
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  for (void* v :
       {static_cast<void*>(view), static_cast<void*>(view2), static_cast<void*>(readView)})
    EXPECT_TRUE(UnmapViewOfFile(v));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_TRUE(CloseHandle(opened));

  struct stat st {};
  EXPECT_NE(stat(("/dev/shm" + FileMappingShmName(name.c_str())).c_str(), &st), 0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE fresh = Create(name);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  unsigned char* freshView = Map(fresh);
  ASSERT_NE(freshView, nullptr);
  EXPECT_TRUE(AllEqual(freshView, kOscilloscopeSize, 0));
  UnmapViewOfFile(freshView);
  CloseHandle(fresh);
}

TEST_F(FileMappingTest, AViewKeepsTheMappingAfterItsHandleCloses) {
  std::string name = Name("DirectX Corvale");
  HANDLE mapping = Create(name, 16016);
  unsigned char* view = Map(mapping, 16016);
  ASSERT_NE(view, nullptr);
  view[16015] = 7;
  CloseHandle(mapping);

  HANDLE again = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  ASSERT_NE(again, nullptr);
  CloseHandle(again);
  EXPECT_EQ(view[16015], 7);
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(FileMappingTest, BadRequestsFail) {
  std::string name = Name("bad");
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, name.c_str()),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 16, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  std::string tooLong(300, 'x');
  EXPECT_EQ(Create(tooLong), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE mapping = Create(name);
  ASSERT_NE(mapping, nullptr);
  struct Case {
    DWORD offset;
    std::size_t bytes;
    DWORD error;
  };
  const Case cases[] = {
      {0, kOscilloscopeSize + 1, ERROR_ACCESS_DENIED},  // larger than the mapping
      {0, 1u << 20, ERROR_ACCESS_DENIED},
      {65536, 0, ERROR_ACCESS_DENIED},  // starts beyond the end
      {4096, 16, ERROR_MAPPED_ALIGNMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, c.offset, c.bytes), nullptr);
    EXPECT_EQ(GetLastError(), c.error) << c.offset << " " << c.bytes;
  }
  EXPECT_EQ(MapViewOfFile(nullptr, FILE_MAP_ALL_ACCESS, 0, 0, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(mapping);
}

TEST_F(FileMappingTest, NamesAreEscapedPrivateAndExactlySized) {
  std::string a = Name("a/b c");
  std::string b = Name("a_b c");
  std::string c = Name("../a%2Fb");
  std::vector<HANDLE> handles;
  std::vector<unsigned char*> views;
  for (const std::string& n : {a, b, c}) {
    handles.push_back(Create(n));
    ASSERT_NE(handles.back(), nullptr) << n;
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << n;  // no two names share an object
    views.push_back(Map(handles.back()));
    ASSERT_NE(views.back(), nullptr);
  }
  views[0][0] = 1;
  views[1][0] = 2;
  views[2][0] = 3;
  EXPECT_EQ(views[0][0], 1);
  EXPECT_EQ(views[1][0], 2);

  for (const std::string& n : {a, b, c}) {
    std::string shm = FileMappingShmName(n.c_str());
    ASSERT_EQ(shm.find('/', 1), std::string::npos) << shm;
    ASSERT_EQ(shm.find(' '), std::string::npos) << shm;
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + shm).c_str(), &st), 0) << shm;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), kOscilloscopeSize);
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    UnmapViewOfFile(views[i]);
    CloseHandle(handles[i]);
  }
}

TEST_F(FileMappingTest, ADisplayProcessOpensWhatThePanelCreated) {
  std::string name = Name("MyFileMappingObject");
  HANDLE mapping = Create(name);
  unsigned char* view = Map(mapping);
  ASSERT_NE(view, nullptr);
  std::memset(view, 0x11, kOscilloscopeSize);
  EXPECT_EQ(Run(name, "check", 0x11), 0);
  EXPECT_TRUE(AllEqual(view, kOscilloscopeSize, 0x12));  // the child's writes
  EXPECT_EQ(Run(Name("never created"), "check", 0), 10);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

// Sets the namespace that processes started meanwhile inherit (null: none).
class OtherNamespace {
 public:
  explicit OtherNamespace(const char* value) : saved_(std::getenv(kTestNamespaceVariable)) {
    if (value != nullptr)
      setenv(kTestNamespaceVariable, value, 1);
    else
      unsetenv(kTestNamespaceVariable);
  }
  ~OtherNamespace() { setenv(kTestNamespaceVariable, saved_.c_str(), 1); }
  OtherNamespace(const OtherNamespace&) = delete;
  OtherNamespace& operator=(const OtherNamespace&) = delete;

 private:
  std::string saved_;
};

TEST(FileMappingNamespaceTest, TagIsEmptyOutsideANamespaceAndEscapedInside) {
  struct Case {
    const char* value;
    const char* tag;
  } const cases[] = {
      {nullptr, ""},
      {"", ""},
      {"4711_ab", "n4711_ab-"},
      {"a-b", "na%2Db-"},  // '-' escaped: a tag ends at its first '-'
      {"../x y", "n%2E%2E%2Fx%20y-"},
  };
  for (const Case& c : cases) {
    OtherNamespace ns(c.value);
    EXPECT_EQ(TestNamespaceTag(), c.tag) << (c.value ? c.value : "(unset)");
  }
}

// A block of the same name held by a real run (no namespace) or by another
// suite is neither seen nor touched from this test's namespace, and the other
// way round.
TEST_F(FileMappingTest, BlocksOfOtherNamespacesAreNotSeen) {
  ASSERT_NE(std::getenv(kTestNamespaceVariable), nullptr);
  const std::string another = std::string(std::getenv(kTestNamespaceVariable)) + "_another_suite";
  for (const char* other : {static_cast<const char*>(nullptr), another.c_str()}) {
    std::string name = Name("MyFileMappingObject");
    Process holder;
    {
      OtherNamespace ns(other);
      holder = Spawn(name, "own", 0x5A);
    }
    ASSERT_EQ(ReadLine(holder), "ready");

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE mine = Create(name);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    unsigned char* view = Map(mine);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(AllEqual(view, kOscilloscopeSize, 0));
    std::memset(view, 0x11, kOscilloscopeSize);
    // The other side still sees its own bytes.
    {
      OtherNamespace ns(other);
      EXPECT_EQ(Run(name, "check", 0x5A), 0);
    }
    UnmapViewOfFile(view);
    CloseHandle(mine);
    EXPECT_EQ(Finish(holder), 0);
  }
}

TEST_F(FileMappingTest, TheMappingLivesWhileAnyProcessHoldsIt) {
  std::string name = Name("DirectX Corvale");
  HANDLE mapping = Create(name);
  unsigned char* view = Map(mapping);
  ASSERT_NE(view, nullptr);
  std::memset(view, 0x21, kOscilloscopeSize);

  Process holder = Spawn(name, "hold", 0x22);
  ASSERT_EQ(ReadLine(holder), "ready");
  UnmapViewOfFile(view);
  CloseHandle(mapping);  // the display still holds it

  HANDLE again = Create(name);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  view = Map(again);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(AllEqual(view, kOscilloscopeSize, 0x22));
  UnmapViewOfFile(view);
  CloseHandle(again);

  EXPECT_EQ(Finish(holder), 0);  // the last holder lets go
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  struct stat st {};
  EXPECT_NE(stat(("/dev/shm" + FileMappingShmName(name.c_str())).c_str(), &st), 0);
}

TEST_F(FileMappingTest, AProcessThatDiesHoldingAMappingDoesNotKeepIt) {
  std::string name = Name("MyFileMappingObject");
  EXPECT_EQ(Run(name, "abandon", 0x77), -SIGKILL);
  // Its bytes are still there, but nobody holds them: the mapping counts as gone.
  struct stat st {};
  EXPECT_EQ(stat(("/dev/shm" + FileMappingShmName(name.c_str())).c_str(), &st), 0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(Run(name, "abandon", 0x78), -SIGKILL);
  HANDLE mapping = Create(name);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  unsigned char* view = Map(mapping);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(AllEqual(view, kOscilloscopeSize, 0));

  // A holder that dies while we hold it too leaves our mapping alone.
  EXPECT_EQ(Run(name, "abandon", 0x79), -SIGKILL);
  EXPECT_TRUE(AllEqual(view, kOscilloscopeSize, 0x79));
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
}

// Objects under our names that we must not use: each case spoils one of them,
// and both creating and opening then fail with ERROR_ACCESS_DENIED, at once.
TEST_F(FileMappingTest, ObjectsThatAreNotPrivatelyOursAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> spoil;
  };
  auto chmodShm = [](const std::string& shm, mode_t mode) {
    int fd = shm_open(shm.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << shm;
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  };
  const Case cases[] = {
      {"bytes readable by others",
       [&](const std::string& n) { chmodShm(FileMappingShmName(n.c_str()), 0644); }},
      {"bytes writable by the group",
       [&](const std::string& n) { chmodShm(FileMappingShmName(n.c_str()), 0620); }},
      {"lock file open to all",
       [&](const std::string&) { ASSERT_EQ(chmod(FileMappingLockPath().c_str(), 0666), 0); }},
      {"bytes replaced by a FIFO", [](const std::string& n) {
         const std::string path = "/dev/shm" + FileMappingShmName(n.c_str());
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Name(c.what);
    HANDLE mapping = Create(name);
    ASSERT_NE(mapping, nullptr);
    c.spoil(name);
    EXPECT_EQ(Create(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(mapping);
    shm_unlink(FileMappingShmName(name.c_str()).c_str());
    shm_unlink(FileMappingHolderShmName(name.c_str()).c_str());
    unlink(FileMappingLockPath().c_str());
  }
}

// Another program of the same user shrinks the block under our views: reading
// and writing go on (the lost pages read as zeros) instead of dying of SIGBUS.
TEST_F(FileMappingTest, ViewsSurviveTheBlockBeingShrunk) {
  const std::string name = Name("DirectX Corvale");
  constexpr std::size_t kSize = 3 * 4096;
  HANDLE mapping = Create(name, kSize);
  ASSERT_NE(mapping, nullptr);
  unsigned char* writer = Map(mapping, kSize);
  HANDLE opened = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  unsigned char* reader = Map(opened, kSize, FILE_MAP_READ);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  std::memset(writer, 0x33, kSize);

  int fd = shm_open(FileMappingShmName(name.c_str()).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);

  EXPECT_EQ(reader[0], 0x33);  // the page that is left is still shared
  EXPECT_EQ(reader[4096], 0);
  EXPECT_EQ(reader[kSize - 1], 0);
  writer[kSize - 1] = 0x44;
  EXPECT_EQ(writer[kSize - 1], 0x44);
  writer[1] = 0x55;
  EXPECT_EQ(reader[1], 0x55);
  UnmapViewOfFile(reader);
  UnmapViewOfFile(writer);
  CloseHandle(opened);
  CloseHandle(mapping);
}

// A block left by a process that ended without closing it is gone for the
// next creation whatever its size: a smaller leftover no longer stands in the
// way, a larger one is not taken for the new block.
TEST_F(FileMappingTest, ABlockNobodyHoldsIsReplacedWhateverItsSize) {
  for (const std::size_t leftover : {std::size_t{100}, std::size_t{3 * 4096}}) {
    SCOPED_TRACE(leftover);
    const std::string name = Name("MyFileMappingObject") + std::to_string(leftover);
    const std::string data = FileMappingShmName(name.c_str());
    int fd = shm_open(data.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(leftover)), 0);
    ASSERT_EQ(write(fd, "stale", 5), 5);
    close(fd);

    HANDLE mapping = Create(name);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    unsigned char* view = Map(mapping);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(AllEqual(view, kOscilloscopeSize, 0));
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + data).c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), kOscilloscopeSize);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  }
}

TEST_F(FileMappingTest, AnExistingMappingSmallerThanAskedForIsRefused) {
  const std::string name = Name("MyFileMappingObject");
  HANDLE small = Create(name, 100);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(Create(name, kOscilloscopeSize), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE same = Create(name, 100);
  EXPECT_NE(same, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(same);
  CloseHandle(small);
}

// Another user plants objects under our names before we run (mode 0666, the
// right size, held as a live process holds them): we neither use them nor wait,
// and say whose they are. The lock of all mappings is a file in our private
// directory: the other user can neither make it there nor stop us with the
// shared-memory name it used to have.
TEST_F(FileMappingTest, ObjectsPlantedByAnotherUserAreRefusedWithoutWaiting) {
  if (!other_user::Possible()) GTEST_SKIP() << "playing another user needs root";
  const std::string name = Name("MyFileMappingObject");
  const std::string data = FileMappingShmName(name.c_str());
  const std::string holder = FileMappingHolderShmName(name.c_str());
  const std::string lock = "/velkon-" + std::to_string(getuid()) + "-" + TestNamespaceTag() + "mappings.lock";
  const std::string lockFile = FileMappingLockPath();
  ASSERT_FALSE(lockFile.empty());
  // The other user is let past the directories above our private one (a home
  // closed to others would stop it there), so only the modes our code gives
  // stand in its way.
  const std::string privateDir = lockFile.substr(0, lockFile.rfind('/'));
  const other_user::Passage passage(privateDir);
  ASSERT_TRUE(passage.valid()) << privateDir;
  const std::string theirLockFile = passage.To(lockFile.substr(privateDir.size() + 1));
  const std::string theirs = " belongs to uid " + std::to_string(other_user::kUid) + ", not to us";
  // Plants one object, open to all, and locks it with `operation`.
  auto plant = [](const std::string& shm, int operation) {
    return [shm, operation] {
      int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, 65536) != 0) return 1;
      return flock(fd, operation) == 0 ? 0 : 2;
    };
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> objects;
    DWORD createError;
    DWORD openError;  // with no block of ours, opening finds nothing
    std::string said;  // the start of what is said on standard error
  } const cases[] = {
      {"a block with a holder", {{data, LOCK_SH}, {holder, LOCK_SH}}, ERROR_ACCESS_DENIED,
       ERROR_ACCESS_DENIED, "file mapping: /dev/shm" + data + theirs},
      {"a holder locked for good", {{holder, LOCK_EX}}, ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND,
       "file mapping: /dev/shm" + holder + theirs},
      {"the old lock object, locked for good", {{lock, LOCK_EX}}, ERROR_SUCCESS,
       ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& shm : {data, holder, lock}) shm_unlink(shm.c_str());
    std::vector<std::function<int()>> acts;
    for (const auto& [shm, op] : c.objects) acts.push_back(plant(shm, op));
    other_user::Process attacker([&] {
      for (auto& act : acts)
        if (int rc = act()) return rc;
      // Our lock file is out of reach.
      const int fd = open(theirLockFile.c_str(), O_RDWR | O_CREAT, 0666);
      return fd < 0 && errno == EACCES ? 0 : 3;
    });
    ASSERT_TRUE(attacker.ready()) << attacker.failure();
    ::testing::internal::CaptureStderr();
    HANDLE created = Create(name);
    EXPECT_EQ(GetLastError(), c.createError);
    EXPECT_EQ(created != nullptr, c.createError == ERROR_SUCCESS);
    if (created != nullptr) CloseHandle(created);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.openError);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.substr(0, c.said.size()), c.said) << said;
    }
    EXPECT_EQ(attacker.Release(), 0);
    for (const std::string& shm : {data, holder, lock}) shm_unlink(shm.c_str());
    // With the planted objects gone the name works again.
    HANDLE mapping = Create(name);
    EXPECT_NE(mapping, nullptr);
    if (mapping != nullptr) CloseHandle(mapping);
  }
  // What kept the other user out: the directory and the lock file are ours and
  // closed to everyone else.
  for (const std::string& path : {privateDir, lockFile}) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, getuid()) << path;
    EXPECT_EQ(st.st_mode & 077, 0u) << path << " has mode " << std::oct << (st.st_mode & 07777);
  }
}

TEST_F(FileMappingTest, ThreadsCreatingAndClosingTheSameName) {
  std::string name = Name("shared");
  HANDLE keeper = Create(name);
  unsigned char* keeperView = Map(keeper);
  ASSERT_NE(keeperView, nullptr);
  keeperView[0] = 42;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        HANDLE h = (i % 2 == 0) ? Create(name)
                                : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
        auto* v = h != nullptr ? Map(h) : nullptr;
        if (v == nullptr || v[0] != 42) ++failures[static_cast<std::size_t>(t)];
        if (v != nullptr) UnmapViewOfFile(v);
        if (h != nullptr) CloseHandle(h);
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  UnmapViewOfFile(keeperView);
  CloseHandle(keeper);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
}

}  // namespace
