#include "win/window.h"

#include "win/sync.h"

#include "win/names.h"

#include "env_override.h"
#include "other_user.h"
#include "senders_in_turn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

DWORD ThisThread() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

struct Seen {
  std::vector<UINT> messages;
  std::vector<DWORD> threads;
};

class WindowTest : public ::testing::Test {
 protected:
  HWND Make(const std::string& cls, const std::string& title, Seen* seen = nullptr) {
    WindowCreateInfo info;
    info.className = cls;
    info.title = title;
    info.proc = [seen](HWND, UINT m, WPARAM wp, LPARAM) -> LRESULT {
      if (seen) {
        seen->messages.push_back(m);
        seen->threads.push_back(ThisThread());
      }
      return static_cast<LRESULT>(wp * 2);
    };
    HWND h = CreateLayerWindow(info);
    if (h) made_.push_back(h);
    return h;
  }
  void TearDown() override {
    for (HWND h : made_) DestroyWindow(h);
  }
  // Waits for one message for this thread, without hanging on a fault.
  bool Next(MSG* msg, DWORD ms = 5000) {
    if (PeekMessageA(msg, 0, 0, 0, PM_REMOVE)) return true;
    if (!WaitMessageTimeout(ms)) return false;
    return PeekMessageA(msg, 0, 0, 0, PM_REMOVE) != FALSE;
  }

  // A peer process of our user posts one message to `h`; it arrives here, alone.
  void ExpectPostedByPeer(HWND h, UINT message, WPARAM wParam);

  Seen seen_;  // outlives the windows, which are destroyed in TearDown
  std::vector<HWND> made_;
};

TEST_F(WindowTest, HandlesAreDistinctNonZeroAndCarryTheProcess) {
  HWND a = Make("A", "one");
  HWND b = Make("A", "two");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a >> 10, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(IsWindow(a));
  EXPECT_TRUE(DestroyWindow(a));
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(PostMessageA(a, WM_USER, 0, 0));
  EXPECT_FALSE(DestroyWindow(a));
  EXPECT_FALSE(IsWindow(0));
}

TEST_F(WindowTest, DestroyCallsProcedureWithWmDestroy) {
  HWND h = Make("A", "t", &seen_);
  ASSERT_TRUE(DestroyWindow(h));
  ASSERT_EQ(seen_.messages.size(), 1u);
  EXPECT_EQ(seen_.messages[0], WM_DESTROY);
}

TEST_F(WindowTest, PostFromAnotherThreadReachesOwningThread) {
  HWND h = Make("A", "t", &seen_);
  std::thread([h] { EXPECT_TRUE(PostMessageA(h, WM_USER + 1, 21, -5)); }).join();
  MSG msg{};
  ASSERT_TRUE(Next(&msg));
  EXPECT_EQ(msg.hwnd, h);
  EXPECT_EQ(msg.message, WM_USER + 1);
  EXPECT_EQ(msg.wParam, 21u);
  EXPECT_EQ(msg.lParam, -5);
  EXPECT_EQ(DispatchMessageA(&msg), 42);
  ASSERT_EQ(seen_.threads.size(), 1u);
  EXPECT_EQ(seen_.threads[0], ThisThread());
}

TEST_F(WindowTest, SendFromAnotherThreadRunsOnOwnerAndReturnsResult) {
  HWND h = Make("A", "t", &seen_);
  std::atomic<LRESULT> result{0};
  std::thread sender([&] { result = SendMessageA(h, WM_USER, 50, 0); });
  // The owner answers sent messages whenever it looks at its queue.
  MSG msg;
  for (int i = 0; i < 500 && result == 0; ++i) {
    PeekMessageA(&msg, 0, 0, 0, PM_REMOVE);
    WaitMessageTimeout(10);
  }
  sender.join();
  EXPECT_EQ(result, 100);
  ASSERT_EQ(seen_.threads.size(), 1u);
  EXPECT_EQ(seen_.threads[0], ThisThread());
  // On the owning thread the call is direct.
  EXPECT_EQ(SendMessageA(h, WM_USER, 4, 0), 8);
}

// The owner answers sent messages while it waits, also in a wait that the
// answered work makes itself, and again in the outer wait afterwards.
TEST_F(WindowTest, OwnerAnswersSentMessagesWhileItWaits) {
  HANDLE outerEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE innerEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::vector<std::string> order;  // touched by the owner only
  std::atomic<bool> inFirst{false};
  WindowCreateInfo info;
  info.className = "W";
  info.proc = [&](HWND, UINT m, WPARAM wp, LPARAM) -> LRESULT {
    if (m != WM_USER) return 0;
    if (wp == 1) {
      order.push_back("first");
      inFirst = true;
      // Work that waits in turn, as a box's loop or a nested join would.
      EXPECT_EQ(WaitForSingleObject(innerEvent, 5000), WAIT_OBJECT_0);
      order.push_back("first done");
    } else {
      order.push_back("second");
    }
    return static_cast<LRESULT>(wp * 10);
  };
  const HWND h = CreateLayerWindow(info);
  ASSERT_NE(h, 0u);
  made_.push_back(h);
  std::atomic<LRESULT> first{0}, second{0};
  std::atomic<bool> workerDone{false};
  std::thread worker([&] {
    first = SendMessageA(h, WM_USER, 1, 0);
    second = SendMessageA(h, WM_USER, 2, 0);
    SetEvent(outerEvent);  // only once both were answered
    workerDone = true;
  });
  std::thread releaser([&] {
    while (!inFirst) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SetEvent(innerEvent);
  });
  // Without the answers the worker never sets the event, and this times out.
  EXPECT_EQ(WaitForSingleObject(outerEvent, 5000), WAIT_OBJECT_0);
  while (!workerDone) {  // a failing layer leaves a message to answer here
    AnswerSentMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  releaser.join();
  EXPECT_EQ(first, 10);
  EXPECT_EQ(second, 20);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first done", "second"}));
  CloseHandle(outerEvent);
  CloseHandle(innerEvent);
}

TEST_F(WindowTest, QuitAndThreadMessagesAndFilters) {
  HWND a = Make("A", "a");
  HWND b = Make("B", "b");
  ASSERT_TRUE(PostMessageA(a, WM_USER + 5, 0, 0));
  ASSERT_TRUE(PostMessageA(b, WM_USER + 6, 0, 0));
  ASSERT_TRUE(PostThreadMessageA(ThisThread(), WM_USER + 7, 3, 0));
  MSG msg{};
  // Window filter picks b's message first.
  ASSERT_TRUE(PeekMessageA(&msg, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 6u);
  // Range filter.
  ASSERT_TRUE(PeekMessageA(&msg, 0, WM_USER + 7, WM_USER + 7, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, 0u);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(PeekMessageA(&msg, 0, WM_USER + 7, WM_USER + 7, PM_REMOVE));
  PostQuitMessage(9);
  ASSERT_EQ(GetMessageA(&msg, 0, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 5u);
  ASSERT_EQ(GetMessageA(&msg, 0, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 6u);
  EXPECT_EQ(GetMessageA(&msg, 0, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 9u);
  EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0u, WM_USER, 0, 0));
}

// Two threads send to a window of this thread in turn, so its queue of sent
// messages is never empty: a message posted to this thread meanwhile is still
// handled while they keep sending.
TEST_F(WindowTest, PostedMessageIsHandledWhileSendsKeepComing) {
  constexpr UINT kPosted = WM_USER + 10;
  const HWND target = Make("A", "t", &seen_);
  ASSERT_NE(target, 0u);
  auto served = [&] {
    return std::find(seen_.messages.begin(), seen_.messages.end(), kPosted) != seen_.messages.end();
  };
  SendersInTurn senders{std::chrono::seconds(30)};
  ASSERT_NE(senders.Window(), 0u);
  // Posted once this thread answers the sends, by a thread whose wake-up the
  // senders do not count.
  std::thread poster([&] {
    while (senders.Answered() < 2 && !senders.GaveUp()) std::this_thread::yield();
    PostMessageA(target, kPosted, 0, 0);
  });
  MSG msg;
  while (!served() && !senders.GaveUp()) {
    if (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE))
      DispatchMessageA(&msg);
    else
      WaitMessageTimeout(10);
  }
  poster.join();
  EXPECT_FALSE(senders.GaveUp()) << "the posted message waited until the senders stopped";
  EXPECT_TRUE(served());
  EXPECT_GE(senders.Answered(), 2);
}

// A sender never waits for a thread that is gone: what it sent before the
// window's thread ended, and what it sends after, is answered with 0.
TEST_F(WindowTest, SendToAWindowWhoseThreadEndedGetsZero) {
  std::atomic<HWND> window{0};
  std::atomic<bool> made{false}, queued{false};
  std::thread owner([&] {
    WindowCreateInfo info;
    info.className = "W";
    info.topLevel = false;
    info.crossProcess = false;
    info.proc = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 7; };
    SetThreadMessageWakeHook([&] { queued = true; });
    window = CreateLayerWindow(info);
    made = true;
    // Ends without answering what was sent to it.
    while (window != 0 && !queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SetThreadMessageWakeHook({});
  });
  while (!made) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (window == 0) owner.join();
  ASSERT_NE(window.load(), 0u);
  // On a separate thread, so a sender left waiting fails the test, not hangs it.
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto later = std::make_shared<std::atomic<int>>(-1);
  const HWND h = window;
  std::thread([h, result, later] {
    *result = static_cast<int>(SendMessageA(h, WM_USER, 0, 0));
    *later = static_cast<int>(SendMessageA(h, WM_USER, 0, 0));
  }).detach();
  owner.join();
  for (int i = 0; i < 3000 && *later == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(*later, 0);
}

TEST_F(WindowTest, WakeHookRunsForMessagesFromOtherThreads) {
  HWND h = Make("A", "t");
  std::atomic<int> wakes{0};
  SetThreadMessageWakeHook([&] { ++wakes; });
  std::thread([h] { PostMessageA(h, WM_USER, 0, 0); }).join();
  EXPECT_EQ(wakes, 1);
  SetThreadMessageWakeHook({});
  MSG msg;
  EXPECT_TRUE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));
}

BOOL CALLBACK_Collect(HWND h, LPARAM p) {
  reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
  return TRUE;
}

TEST_F(WindowTest, FindAndEnumerateOwnTopLevelWindows) {
  HWND a = Make("#32770", "velkon");
  HWND b = Make("#32770", "Error");
  HWND c = Make("Other", "Error");
  EXPECT_EQ(FindWindowA("#32770", "Error"), b);
  EXPECT_EQ(FindWindowA(nullptr, "Error"), b);
  EXPECT_EQ(FindWindowA("Other", nullptr), c);
  EXPECT_EQ(FindWindowA("#32770", "nothing"), 0u);
  ASSERT_TRUE(SetWindowTextA(a, "renamed"));
  EXPECT_EQ(FindWindowA(nullptr, "renamed"), a);
  char text[4];
  EXPECT_EQ(GetWindowTextA(a, text, sizeof text), 3);
  EXPECT_STREQ(text, "ren");
  char cls[16];
  EXPECT_EQ(GetClassNameA(c, cls, sizeof cls), 5);
  EXPECT_STREQ(cls, "Other");

  WindowCreateInfo child;
  child.className = "Other";
  child.title = "Error";
  child.topLevel = false;
  HWND d = CreateLayerWindow(child);
  made_.push_back(d);
  std::vector<HWND> seen;
  EXPECT_TRUE(EnumWindows(CALLBACK_Collect, reinterpret_cast<LPARAM>(&seen)));
  EXPECT_EQ(seen, (std::vector<HWND>{a, b, c}));
}

std::string Hex(HWND h) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
  return hex;
}

// Runs window_peer with the given arguments; returns its pid.
pid_t Spawn(std::vector<std::string> args, int* stdoutFd = nullptr) {
  std::vector<char*> argv;
  std::string peer = WINDOW_PEER;
  argv.push_back(peer.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[2] = {-1, -1};
  if (stdoutFd) {
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, peer.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (stdoutFd) {
    ::close(fds[1]);
    *stdoutFd = fds[0];
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void WindowTest::ExpectPostedByPeer(HWND h, UINT message, WPARAM wParam) {
  EXPECT_EQ(ExitCode(Spawn({"post", Hex(h), std::to_string(message), std::to_string(wParam), "0"})), 0);
  MSG msg{};
  ASSERT_TRUE(Next(&msg));
  EXPECT_EQ(msg.hwnd, h);
  EXPECT_EQ(msg.message, message);
  EXPECT_EQ(msg.wParam, wParam);
  EXPECT_FALSE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));
}

TEST_F(WindowTest, PostFromAnotherProcessReachesOwningThread) {
  HWND h = Make("A", "t");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
  pid_t pid = Spawn({"post", hex, "18", "77", "-3"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitCode(pid), 0);
  MSG msg{};
  ASSERT_TRUE(Next(&msg));
  EXPECT_EQ(msg.hwnd, h);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 77u);
  EXPECT_EQ(msg.lParam, -3);
}

// A real run (no namespace) or another suite cannot reach this test's windows,
// even with the right handle.
TEST_F(WindowTest, PeersInOtherNamespacesDoNotReachTheWindow) {
  HWND h = Make("A", "t");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
  const std::string own = std::getenv(kTestNamespaceVariable);
  const std::string another = own + "_another_suite";
  for (const char* other : {static_cast<const char*>(nullptr), another.c_str()}) {
    if (other != nullptr)
      setenv(kTestNamespaceVariable, other, 1);
    else
      unsetenv(kTestNamespaceVariable);
    pid_t pid = Spawn({"post", hex, "1024", "5", "0"});
    setenv(kTestNamespaceVariable, own.c_str(), 1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitCode(pid), 1) << (other ? other : "(no namespace)");
  }
  MSG msg{};
  EXPECT_FALSE(PeekMessageA(&msg, 0, 0, 0, PM_REMOVE));
}

TEST_F(WindowTest, QuitToAnotherProcessEndsItsLoop) {
  int out = -1;
  pid_t pid = Spawn({"serve"}, &out);
  ASSERT_GT(pid, 0);
  char line[16] = {};
  ssize_t n = ::read(out, line, 9);
  ::close(out);
  ASSERT_EQ(n, 9);
  const HWND h = static_cast<HWND>(std::strtoul(line, nullptr, 16));
  EXPECT_EQ(h >> 10, static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(IsWindow(h));
  // A foreign window cannot be sent to, only posted to.
  EXPECT_EQ(SendMessageA(h, WM_USER, 1, 0), 0);
  ASSERT_TRUE(PostMessageA(h, WM_QUIT, 7, 0));
  EXPECT_EQ(ExitCode(pid), 7);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessageA(h, WM_QUIT, 0, 0));
}

TEST_F(WindowTest, OnlySendersOfOurOwnMappedUserAreAccepted) {
  EXPECT_TRUE(win_window_detail::SenderAllowed(::geteuid()));
  EXPECT_FALSE(win_window_detail::SenderAllowed(::geteuid() + 1));
  EXPECT_FALSE(win_window_detail::SenderAllowed(win_window_detail::OverflowUid()));
  EXPECT_NE(win_window_detail::OverflowUid(), ::geteuid());
}

// A socket address for `path`; false when it does not fit.
bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Another user can neither take the endpoint names of our windows (predictable
// from the pid) nor reach a window whose handle it knows. It is let past the
// directories above ours, so only the private directory's own mode stops it.
TEST_F(WindowTest, AnotherUserCanNeitherTakeNorReachOurWindows) {
  if (!other_user::Possible()) GTEST_SKIP() << "playing another user needs root";
  const std::string dir = win_window_detail::EndpointDirectory();
  ASSERT_FALSE(dir.empty());
  const other_user::Passage passage(dir);
  ASSERT_TRUE(passage.valid()) << dir;
  std::vector<sockaddr_un> names(4);
  const auto base = static_cast<std::uint32_t>(::getpid()) << 10;
  for (std::uint32_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(SocketAddress(passage.To(win_window_detail::EndpointName(base | (i + 1))), &names[i]));
  other_user::Process squatter([&] {
    for (const sockaddr_un& addr : names) {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      if (fd < 0) return 1;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 2;  // taken
      if (errno != EACCES) return 3;
      // The descriptor stays open, as a squatter's would.
    }
    return 0;
  });
  ASSERT_TRUE(squatter.ready()) << squatter.failure();
  HWND h = Make("A", "t");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(squatter.Release(), 0);

  sockaddr_un window{};
  ASSERT_TRUE(SocketAddress(passage.To(win_window_detail::EndpointName(h)), &window));
  const char datagram[64] = {};
  auto sendOne = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return -2;
    const ssize_t n = ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&window),
                               sizeof window);
    const int error = errno;
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof datagram) ? 0 : error;
  };
  other_user::Process sender([&] {
    const int error = sendOne();
    return error == EACCES ? 0 : error == 0 ? 2 : 3;  // 2: reached the window
  });
  ASSERT_TRUE(sender.ready()) << sender.failure();
  EXPECT_EQ(sender.Release(), 0);
  // The same address takes our own user's datagram (one the window drops for
  // its form), and a post of ours through the endpoint is delivered.
  const int ours = sendOne();
  EXPECT_EQ(ours, 0) << std::strerror(ours);
  ExpectPostedByPeer(h, WM_USER, 2);
}

// A process that ended without destroying its windows leaves their socket
// files behind; a later process with the same pid still gets its windows.
TEST_F(WindowTest, EndpointsLeftByEndedProcessesAreTakenOver) {
  const std::string dir = win_window_detail::EndpointDirectory();
  ASSERT_FALSE(dir.empty());
  const auto base = static_cast<std::uint32_t>(::getpid()) << 10;
  for (std::uint32_t i = 1; i < 1024; ++i) {
    const std::string path = dir + "/" + win_window_detail::EndpointName(base | i);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // taken by a live window: fails
    ::close(fd);  // the file stays, with nobody behind it
  }
  HWND h = Make("A", "t");
  ASSERT_NE(h, 0u);
  ExpectPostedByPeer(h, WM_USER, 9);
  for (std::uint32_t i = 1; i < 1024; ++i)
    ::unlink((dir + "/" + win_window_detail::EndpointName(base | i)).c_str());
}

// The endpoint directory is used only when it is ours and closed to others;
// otherwise no window is made rather than one another user could reach.
TEST_F(WindowTest, EndpointsLiveOnlyInAPrivateDirectoryOfOurOwn) {
  char tmpl[] = "/tmp/velkon-window-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string runtime = tmpl;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedValue = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string dir = runtime + "/velkon";

  EXPECT_EQ(win_window_detail::EndpointDirectory(), dir);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  HWND h = Make("A", "t");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(::lstat((dir + "/" + win_window_detail::EndpointName(h)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  DestroyWindow(h);
  EXPECT_NE(::lstat((dir + "/" + win_window_detail::EndpointName(h)).c_str(), &st), 0);

  struct Case {
    const char* what;
    std::function<void()> spoil;
  } const cases[] = {
      {"open to others", [&] { ::chmod(dir.c_str(), 0755); }},
      {"a link to a private directory", [&] {
         ::rmdir(dir.c_str());
         ::mkdir((runtime + "/elsewhere").c_str(), 0700);
         ::symlink((runtime + "/elsewhere").c_str(), dir.c_str());
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    EXPECT_EQ(win_window_detail::EndpointDirectory(), "");
    SetLastError(0);
    WindowCreateInfo info;
    info.className = "A";
    EXPECT_EQ(CreateLayerWindow(info), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  if (saved != nullptr)
    ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
}

}  // namespace

namespace {

std::string HostPart() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string out;
  for (const char* p = name; *p != '\0'; ++p)
    out += (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.' || *p == '_') ? *p : '_';
  return out;
}

}  // namespace

// Another process of our user posts messages whose parameters would be
// pointers into its own memory: WM_GETTEXT would have the window copy its title
// to address 0x10, WM_SETTEXT read one from there. Only messages with plain
// values get through, in order; the window's procedure reads and writes
// through lParam as a dialog's does, so one that slipped through would crash.
TEST_F(WindowTest, OnlyMessagesWithPlainParametersComeFromAnotherProcess) {
  WindowCreateInfo info;
  info.className = "#32770";
  info.title = "Morlit";
  info.textByMessage = true;
  std::string title = "Morlit";
  info.proc = [&title](HWND, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_GETTEXT) {
      const std::size_t n = std::min(title.size(), static_cast<std::size_t>(wp) - 1);
      std::memcpy(reinterpret_cast<char*>(lp), title.data(), n);
      reinterpret_cast<char*>(lp)[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    if (m == WM_SETTEXT) title = reinterpret_cast<const char*>(lp);
    if (m == WM_LAYER_GETRECT) *reinterpret_cast<RECT*>(lp) = RECT{1, 2, 3, 4};
    return 0;
  };
  const HWND h = CreateLayerWindow(info);
  ASSERT_NE(h, 0u);
  made_.push_back(h);

  struct Case {
    UINT message;
    bool delivered;
  } const cases[] = {
      {WM_GETTEXT, false},      {WM_SETTEXT, false},     {WM_GETTEXTLENGTH, false},
      {WM_LAYER_GETRECT, false}, {WM_NOTIFY, false},     {WM_DEVICECHANGE, false},
      {WM_SETICON, false},      {WM_TIMER, false},       {WM_SIZE, false},
      {WM_DESTROY, false},      {WM_SHOWWINDOW, false},  {WM_LAYER_REDRAW, false},
      {0x0395, false},          {0xC000, false},         {0xFFFF, false},
      {0x10000, false},         {0xFFFFFFFF, false},     {WM_NULL, true},
      {WM_CLOSE, true},         {WM_QUIT, true},         {WM_COMMAND, true},
      {WM_SYSCOMMAND, true},    {WM_KEYDOWN, true},      {WM_SYSKEYUP, true},
      {WM_LBUTTONDOWN, true},   {WM_MOUSEWHEEL, true},   {WM_USER, true},
      {WM_USER + 1, true},      {WM_APP, true},          {WM_APP + 1, true},
      {0xBFFF, true},
  };
  std::vector<UINT> expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(win_window_detail::PostUnchecked(h, c.message, 100, 0x10)) << c.message;
    if (c.delivered) expected.push_back(c.message);
  }
  constexpr UINT kLast = WM_USER + 99;
  ASSERT_TRUE(win_window_detail::PostUnchecked(h, kLast, 0, 0));

  std::vector<UINT> arrived;
  MSG msg{};
  while (Next(&msg)) {
    if (msg.message == kLast) break;
    arrived.push_back(msg.message);
    if (msg.message != WM_QUIT) DispatchMessageA(&msg);
  }
  EXPECT_EQ(msg.message, kLast);
  EXPECT_EQ(arrived, expected);
  EXPECT_EQ(title, "Morlit");
  EXPECT_TRUE(IsWindow(h));
}

// Our own PostMessageA refuses such messages to another process before
// sending them, as the original platform does, and still delivers the rest.
TEST_F(WindowTest, PostMessageRefusesPointerMessagesToAnotherProcess) {
  HWND h = Make("A", "t");
  ASSERT_NE(h, 0u);
  for (UINT message : {WM_GETTEXT, WM_SETTEXT, WM_NOTIFY}) {
    pid_t pid = Spawn({"post", Hex(h), std::to_string(message), "100", "16"});
    EXPECT_EQ(ExitCode(pid), 1) << message;
  }
  ExpectPostedByPeer(h, WM_COMMAND, 2);
}

// Without XDG_RUNTIME_DIR the endpoints live in a private directory under the
// home directory, not under a name in /tmp that another user can take first;
// a home too deep for a socket address still works. A second process of the
// user, with the same environment, reaches the window there.
TEST_F(WindowTest, WithoutARuntimeDirectoryEndpointsLiveUnderTheHome) {
  char tmpl[] = "/tmp/velkon-window-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  // The name another user could take first when the directory was in /tmp.
  const std::string squatted = "/tmp/velkon-" + std::to_string(::geteuid());
  std::unique_ptr<other_user::Process> squatter;
  if (other_user::Possible() && ::access(squatted.c_str(), F_OK) != 0) {
    squatter = std::make_unique<other_user::Process>([&] { return ::mkdir(squatted.c_str(), 0700); });
    ASSERT_TRUE(squatter->ready()) << squatter->failure();
  }
  EnvOverride runtime("XDG_RUNTIME_DIR", nullptr);
  for (const std::string& home : {base + "/home", base + "/" + std::string(100, 'h')}) {
    SCOPED_TRACE(home);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    EnvOverride homeVariable("HOME", home.c_str());
    const std::string dir = home + "/.cache/velkon-system/run-" + HostPart();
    EXPECT_EQ(win_window_detail::EndpointDirectory(), dir);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const HWND h = Make("A", "t");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(::lstat((dir + "/" + win_window_detail::EndpointName(h)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ExpectPostedByPeer(h, WM_USER, 5);
    // Destroyed while the environment still names this directory.
    DestroyWindow(h);
    made_.pop_back();
    EXPECT_NE(::lstat((dir + "/" + win_window_detail::EndpointName(h)).c_str(), &st), 0);
  }
  if (squatter) {
    EXPECT_EQ(squatter->Release(), 0);
    ::rmdir(squatted.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

// A test process started without XDG_RUNTIME_DIR (CI, a container) makes
// nothing in the home: its windows' endpoints live in a runtime directory of
// its own, where the peer it starts reaches them.
TEST(TestIsolationTest, ATestProcessWithoutARuntimeDirectoryLeavesTheHomeEmpty) {
  char tmpl[] = "/tmp/velkon-isolation-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A case with a window whose endpoint a peer process posts to.
  std::string filter = "--gtest_filter=WindowTest.PostFromAnotherProcessReachesOwningThread";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  {
    // As a test program is started outside any test: isolated by itself.
    EnvOverride space(kTestNamespaceVariable, nullptr);
    EnvOverride runtime("XDG_RUNTIME_DIR", nullptr);
    EnvOverride config("XDG_CONFIG_HOME", nullptr);
    EnvOverride homeVariable("HOME", home.c_str());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  EXPECT_EQ(ExitCode(pid), 0);
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
    made.push_back(entry.path().string());
  EXPECT_EQ(made, std::vector<std::string>{});
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// A private directory that cannot be used is refused with what is wrong and
// what to do, and no window is made.
TEST_F(WindowTest, AnUnusablePrivateDirectoryIsExplained) {
  char tmpl[] = "/tmp/velkon-window-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  EnvOverride runtime("XDG_RUNTIME_DIR", nullptr);
  EnvOverride homeVariable("HOME", home.c_str());
  const std::string dir = home + "/.cache/velkon-system/run-" + HostPart();
  ASSERT_EQ(win_window_detail::EndpointDirectory(), dir);

  struct Case {
    const char* what;
    std::function<bool()> spoil;  // false: cannot be played here
    std::string said;
  } const cases[] = {
      {"open to others", [&] { return ::chmod(dir.c_str(), 0755) == 0; },
       dir + " is open to other users (mode 0755): make it private with chmod 700 " + dir},
      {"another user's", [&] {
         return other_user::Possible() && ::chmod(dir.c_str(), 0700) == 0 &&
                ::chown(dir.c_str(), other_user::kUid, other_user::kGid) == 0;
       },
       dir + " belongs to uid " + std::to_string(other_user::kUid) + ", not to uid " +
           std::to_string(::geteuid()) + ": only its owner or root can remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.spoil()) continue;
    std::string why;
    EXPECT_EQ(PrivateDirectory(&why), "");
    EXPECT_EQ(why, c.said);
    WindowCreateInfo info;
    info.className = "A";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CreateLayerWindow(info), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "window endpoint: " + c.said + "\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
