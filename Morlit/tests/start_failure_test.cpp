// The panel as a program, started where it cannot show its window or where
// another user could reach its private directory: it says why and ends with a
// failure status instead of 0.
#include "win/names.h"

#include "env_override.h"
#include "other_user.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

struct PanelRun {
  int status = -1;
  std::string said;  // standard error
};

PanelRun RunPanel() {
  PanelRun run;
  int err[2];
  if (pipe(err) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string program = MORLIT_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  // A panel that starts where it should not would run on: ended after a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char chunk[512];
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{err[0], POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (spawned) kill(pid, SIGKILL);
      run.said += "(still running after 20 s)";
      break;
    }
    const ssize_t n = read(err[0], chunk, sizeof chunk);
    if (n <= 0) break;
    run.said.append(chunk, static_cast<std::size_t>(n));
  }
  close(err[0]);
  int status = 0;
  if (spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// A panel started without XDG_RUNTIME_DIR gets from Qt a runtime directory
// runtime-<user> under TMPDIR, which nobody removes: the panels a test starts
// that way are given a TMPDIR inside the test's own folder.
class ChildTemporaryDirectory {
 public:
  explicit ChildTemporaryDirectory(const std::string& inside)
      : path_(inside + "/tmp"), made_(mkdir(path_.c_str(), 0700) == 0), tmpdir_("TMPDIR", path_.c_str()) {}
  bool Made() const { return made_; }
  // Whether Qt made its runtime directory here, so not in the TMPDIR the test was given.
  bool HoldsQtRuntimeDirectory() const {
    const passwd* user = getpwuid(geteuid());
    const std::string name = user != nullptr ? user->pw_name : "";
    return std::filesystem::is_directory(path_ + "/runtime-" + name);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool made_;
  EnvOverride tmpdir_;
};

TEST(PanelStartTest, APanelThatCannotShowItsWindowEndsWithAFailureStatus) {
  char tmpl[] = "/tmp/velkon-panel-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // The panel's environment: no runtime directory, this home, boxes on stderr.
  unsetenv("XDG_RUNTIME_DIR");
  const ChildTemporaryDirectory temporary(home);
  ASSERT_TRUE(temporary.Made());
  setenv("HOME", home.c_str(), 1);
  setenv("VELKON_MESSAGEBOX", "stderr", 1);
  const std::string dir = PrivateDirectory();
  ASSERT_FALSE(dir.empty());

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string said;
  } const cases[] = {
      {"no display", [] {
         setenv("QT_QPA_PLATFORM", "xcb", 1);
         unsetenv("DISPLAY");
       },
       "Morlit: cannot be shown, no display is available\n"},
      {"the private directory open to others", [&] {
         setenv("QT_QPA_PLATFORM", "offscreen", 1);
         chmod(dir.c_str(), 0755);
       },
       "window endpoint: " + dir + " is open to other users (mode 0755): make it private with chmod 700 " +
           dir + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const PanelRun run = RunPanel();
    EXPECT_EQ(run.status, 1) << run.said;
    EXPECT_NE(run.said.find(c.said), std::string::npos) << run.said;
  }
  // The panel that got as far as Qt's start made its runtime directory.
  EXPECT_TRUE(temporary.HoldsQtRuntimeDirectory())
      << "the panel made its runtime-<user> outside " << temporary.Path();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// Whether a window of the panel's that other processes can reach, found by
// its endpoint in the private directory `dir`, came within `limit` (false as
// soon as the panel ends).
bool AwaitPanelWindow(pid_t pid, const std::string& dir, std::chrono::seconds limit) {
  const std::string prefix = "velkon-" + TestNamespaceTag() + "window-";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const unsigned long window = std::stoul(name.substr(prefix.size()), nullptr, 16);
      if (window >> 10 == static_cast<unsigned long>(pid)) return true;
    }
    siginfo_t ended{};
    const int flags = WEXITED | WNOHANG | WNOWAIT;
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, flags) == 0 && ended.si_pid == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// As root, homes where another user (uid 65534) could move the panel's
// private directory away or put theirs in its place stop the panel before it
// makes anything there; a sound home still runs it.
TEST(PanelStartTest, ThePanelRunsOnlyUnderAHomeNoOtherUserCanChange) {
  if (!other_user::Possible())
    GTEST_SKIP() << "only root can give a directory to another user (uid " << other_user::kUid << ")";
  using other_user::kGid;
  using other_user::kUid;
  char tmpl[] = "/tmp/velkon-panel-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string place = tmpl;
  unsetenv("XDG_RUNTIME_DIR");
  const ChildTemporaryDirectory temporary(place);
  ASSERT_TRUE(temporary.Made());
  setenv("VELKON_MESSAGEBOX", "stderr", 1);
  setenv("VELKON_SIMULATOR", "default", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);

  struct Case {
    const char* what;
    std::function<bool(const std::string& home, const std::string& where)> arrange;
    std::string said;  // after "window endpoint: " and the home
  } const cases[] = {
      {"a .cache of theirs open to all",
       [&](const std::string& home, const std::string&) {
         const std::string cache = home + "/.cache";
         return mkdir(cache.c_str(), 0700) == 0 && chmod(cache.c_str(), 0777) == 0 &&
                chown(cache.c_str(), kUid, kGid) == 0;
       },
       "/.cache (uid 65534"},
      {"a velkon-system that is their link to a directory of theirs open to all",
       [&](const std::string& home, const std::string& where) {
         const std::string theirs = where + "/theirs";
         const std::string link = home + "/.cache/velkon-system";
         return mkdir((home + "/.cache").c_str(), 0700) == 0 && mkdir(theirs.c_str(), 0700) == 0 &&
                chmod(theirs.c_str(), 0777) == 0 && chown(theirs.c_str(), kUid, kGid) == 0 &&
                symlink(theirs.c_str(), link.c_str()) == 0 && lchown(link.c_str(), kUid, kGid) == 0;
       },
       "/.cache/velkon-system is a symbolic link (uid 65534"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's own place, with the home and whatever else is arranged.
    const std::string where = place + "/case" + std::to_string(++n);
    const std::string home = where + "/home";
    ASSERT_EQ(mkdir(where.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_TRUE(c.arrange(home, where));
    setenv("HOME", home.c_str(), 1);
    const auto before = other_user::Snapshot(where);
    const PanelRun run = RunPanel();
    EXPECT_EQ(run.status, 1) << run.said;
    EXPECT_NE(run.said.find("window endpoint: " + home + c.said), std::string::npos) << run.said;
    EXPECT_EQ(other_user::Snapshot(where), before);
  }

  // A sound home: the panel makes its window there and runs until it is ended.
  const std::string home = place + "/sound";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  setenv("HOME", home.c_str(), 1);
  const std::string dir = PrivateDirectory();
  ASSERT_EQ(dir, home + "/.cache/velkon-system/" + std::filesystem::path(dir).filename().string());
  const std::string said = place + "/sound.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = MORLIT_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const bool shown = AwaitPanelWindow(pid, dir, std::chrono::seconds(20));
  int status = 0;
  const bool running = waitpid(pid, &status, WNOHANG) == 0;
  EXPECT_TRUE(shown);
  EXPECT_TRUE(running) << "the panel ended with status " << status;
  if (running) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::stringstream text;
  text << std::ifstream(said).rdbuf();
  EXPECT_EQ(text.str().find("window endpoint:"), std::string::npos) << text.str();
  EXPECT_TRUE(temporary.HoldsQtRuntimeDirectory())
      << "the panel made its runtime-<user> outside " << temporary.Path();

  std::error_code ec;
  std::filesystem::remove_all(place, ec);
}

}  // namespace
