// The panel as a program, started where it cannot show its window: it says
// why and ends with a failure status instead of 0.
#include "win/names.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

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
  char chunk[512];
  for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;)
    run.said.append(chunk, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  if (spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

TEST(PanelStartTest, APanelThatCannotShowItsWindowEndsWithAFailureStatus) {
  char tmpl[] = "/tmp/velkon-panel-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // The panel's environment: no runtime directory, this home, boxes on stderr.
  unsetenv("XDG_RUNTIME_DIR");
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
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
