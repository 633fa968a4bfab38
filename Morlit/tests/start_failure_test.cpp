// The panel as a program, started when its window cannot be made (here: the
// private directory for window endpoints is open to others): it says why and
// ends with a failure status instead of 0.
#include "win/names.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace {

TEST(PanelStartTest, APanelThatCannotMakeItsWindowEndsWithAFailureStatus) {
  char tmpl[] = "/tmp/velkon-panel-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // The panel's environment: no runtime directory, this home.
  unsetenv("XDG_RUNTIME_DIR");
  setenv("HOME", home.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("VELKON_MESSAGEBOX", "stderr", 1);
  const std::string dir = PrivateDirectory();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

  int err[2];
  ASSERT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string program = MORLIT_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find("window endpoint: " + dir + " is open to other users (mode 0755): make it private with chmod 700 " + dir),
            std::string::npos)
      << said;

  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
