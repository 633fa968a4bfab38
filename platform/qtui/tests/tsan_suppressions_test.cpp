// ThreadSanitizer build only: what the project's suppression file leaves out
// for Qt and D-Bus must not hide a race of ours that happens under Qt's event
// loop, where a frame of Qt is in nearly every stack.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the racing child with TSAN_OPTIONS set to `tsanOptions` (and the rest
// of this environment) and collects what it prints.
ChildRun RunRaceChild(const std::string& tsanOptions) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
  }
  env.push_back("TSAN_OPTIONS=" + tsanOptions);
  env.emplace_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildRun run;
  int out[2];
  int err[2];
  if (pipe(out) != 0) return run;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string program = RACE_CHILD;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned == 0) {
    // The child gives up by itself after 20 s; this is for one that hangs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < until) {
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    if (open > 0) kill(pid, SIGKILL);
    waitpid(pid, &run.status, 0);
  }
  close(out[0]);
  close(err[0]);
  return run;
}

struct Case {
  const char* name;
  std::string tsanOptions;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TsanSuppressionsTest : public testing::TestWithParam<Case> {};

TEST_P(TsanSuppressionsTest, OurThreadAndOurQtSlotRacingOnOurCounterIsReported) {
  const ChildRun run = RunRaceChild(GetParam().tsanOptions);
  // The slot ran and read what the thread wrote: both accesses happened.
  EXPECT_NE(run.out.find("read=42"), std::string::npos) << run.out;
  ASSERT_NE(run.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << run.err;
  // The report is about our two functions, and the read is under Qt's event
  // loop (the frame that a whole-stack suppression of Qt would match).
  EXPECT_NE(run.err.find("WriteCounterOnOurThread"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ReadCounterInOurSlot"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("libQt6Core.so"), std::string::npos) << run.err;
  // exitcode=66 is ThreadSanitizer's own for a run with a report.
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 66) << run.err;
}

// The first row shows that the child races at all; the second is the point.
INSTANTIATE_TEST_SUITE_P(
    , TsanSuppressionsTest,
    testing::Values(Case{"WithoutSuppressions", "halt_on_error=0 exitcode=66"},
                    Case{"WithTheProjectsSuppressions",
                         std::string("halt_on_error=0 exitcode=66 suppressions=") + TSAN_SUPPRESSIONS}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
