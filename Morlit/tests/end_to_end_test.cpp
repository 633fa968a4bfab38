// The whole system in a virtual X server, driven as scripts/demo drives it:
// the real Morlit, Oscilloscope and Corvale processes on the simulated bench.
#include "demo_end_record.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The test's children that are no demo of its own: those the demo left behind,
// which came to the test as the subreaper of its descendants.
std::vector<pid_t> InheritedProcesses() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) pids.push_back(pid);
  }
  return pids;
}

// What follows "demo: FAILED: " on each line that has it, with "(process N)"
// for each process id.
std::vector<std::string> Failures(const std::string& output) {
  const std::string mark = "demo: FAILED: ", process = "(process ";
  std::vector<std::string> failures;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(mark, 0) != 0) continue;
    std::string failure = line.substr(mark.size());
    for (auto at = failure.find(process); at != std::string::npos; at = failure.find(process, at + 1)) {
      const auto digits = at + process.size();
      const auto end = failure.find_first_not_of("0123456789", digits);
      if (end != digits && end != std::string::npos && failure[end] == ')') failure.replace(digits, end - digits, "N");
    }
    failures.push_back(failure);
  }
  return failures;
}

// The demo's line "<program> (process <pid>) <what>".
bool Says(const std::string& output, const std::string& program, const std::string& what) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::string start = "demo: " + program + " (process ", end = ") " + what;
    if (line.rfind(start, 0) == 0 && line.size() >= start.size() + end.size() &&
        line.compare(line.size() - end.size(), end.size(), end) == 0)
      return true;
  }
  return false;
}

// The demo's line "<program> (process <pid>) ended with <how>".
bool SaysEnded(const std::string& output, const std::string& program, const std::string& how) {
  return Says(output, program, "ended with " + how);
}

// Whether one of the process's threads runs: a child of a process the demo
// killed comes to the test, its subreaper, and shows as a zombie once it has
// ended as well.
bool Runs(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream file(task.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    const auto close = stat.rfind(')');  // the name may hold ')'
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X')
      return true;
  }
  return false;
}

struct DemoRun {
  int status = -1;
  std::string output;
  std::vector<std::string> outlived;  // programs of the demo still there when it returned
  std::vector<std::string> inHome;    // what it wrote into the home it was given
  std::vector<std::string> inTemp;    // what it left in its temporary folder
};

// Each test's own folder, removed however the test ends; the demo runs with
// an empty home there, and the test as the subreaper of all the demo starts.
class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "openbox", "import", "xwininfo"}) {
      if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    std::string pattern = (fs::temp_directory_path() / "morlit-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(fs::create_directory(dir_ / "home"));
    ASSERT_TRUE(fs::create_directory(dir_ / "tmp"));
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // `environment` is put before the command: NAME='value' words.
  DemoRun RunDemo(const std::string& environment = "") {
    const std::string command = environment + " HOME='" + (dir_ / "home").string() + "' TMPDIR='" +
                                (dir_ / "tmp").string() +
                                "' VELKON_DEMO_NO_BUILD=1 VELKON_DEMO_BUILD='" BUILD_DIR "' VELKON_DEMO_OUT='" +
                                (dir_ / "shots").string() + "' VELKON_MESSAGEBOX=stderr '" DEMO_SCRIPT
                                "' --headless 2>&1";
    DemoRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 512> chunk{};
    while (fgets(chunk.data(), chunk.size(), pipe) != nullptr) run.output += chunk.data();
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Short-lived helpers of the script may still be ending; what the demo
    // started and must wait for may not.
    for (const pid_t pid : InheritedProcesses()) {
      const std::string name = demo_record::ProcessName(pid);
      for (const char* own :
           {"Xvfb", "openbox", "Morlit", "Oscilloscope", "Corvale", "morlit_demo_ses", "escaped"}) {
        if (name == own && Runs(pid)) run.outlived.push_back(name);
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "home", ec)) {
      run.inHome.push_back(entry.path().lexically_relative(dir_ / "home").string());
    }
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp", ec)) {
      run.inTemp.push_back(entry.path().filename().string());
    }
    return run;
  }

  fs::path dir_;
};

// Rows (top, bottom) of the pixels of one colour; (-1, -1) when there are none.
std::pair<int, int> RowsOf(const QImage& image, QRgb colour, int* count) {
  int top = -1, bottom = -1;
  *count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if ((image.pixel(x, y) & 0xFFFFFF) != (colour & 0xFFFFFF)) continue;
      ++*count;
      if (top < 0) top = y;
      bottom = y;
    }
  }
  return {top, bottom};
}

TEST_F(EndToEndTest, ThePanelFeedsBothDisplaysAndClosingItEndsEverything) {
  const DemoRun run = RunDemo();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.outlived, std::vector<std::string>{});
  EXPECT_EQ(run.inHome, std::vector<std::string>{});
  EXPECT_EQ(run.inTemp, std::vector<std::string>{});
  EXPECT_EQ(Failures(run.output), std::vector<std::string>{}) << run.output;
  for (const char* program : {"Morlit", "Oscilloscope", "Corvale"}) {
    EXPECT_TRUE(SaysEnded(run.output, program, "status 0")) << program << "\n" << run.output;
  }
  EXPECT_NE(run.output.find("ended with status 0 and no sanitizer report; no shared memory left"), std::string::npos)
      << run.output;

  QImage scope(QString::fromStdString((dir_ / "shots" / "oscilloscope.png").string()));
  ASSERT_FALSE(scope.isNull()) << run.output;
  EXPECT_EQ(scope.width(), 680);
  EXPECT_EQ(scope.height(), 544);
  // The bench's sensor 0x81: value1 32768 +- 20000 (50 Hz), value2 32768 +-
  // 12000 (120 Hz), value3 20000 +- 5000 (7 Hz): rows 415 - value / 164.
  struct Trace {
    QRgb colour;
    int top, bottom;  // the rows the signal spans, a few rows of slack each side
  };
  for (const Trace& t : {Trace{0xFFFF00, 94, 338}, Trace{0xFF00FF, 143, 289}, Trace{0x00FFFF, 257, 330}}) {
    int count = 0;
    const auto [top, bottom] = RowsOf(scope, t.colour, &count);
    EXPECT_GT(count, 200) << std::hex << t.colour;
    EXPECT_NEAR(top, t.top, 8) << std::hex << t.colour;
    EXPECT_NEAR(bottom, t.bottom, 8) << std::hex << t.colour;
  }
  for (const char* shot : {"morlit.png", "corvale.png"}) {
    EXPECT_FALSE(QImage(QString::fromStdString((dir_ / "shots" / shot).string())).isNull()) << shot;
  }
  if (HasFailure()) {
    std::ifstream log(dir_ / "shots" / "morlit.log");
    std::cout << "The demo said:\n" << run.output << "The programs said:\n" << log.rdbuf();
  }
}

// The demo's session alone: its program leaves a child in a session of its
// own that ignores SIGTERM. Once the grace time after the program's end has
// passed, the session ends it by its process id and names it in its record and
// on its output.
struct LeftChild {
  const char* name;
  // The session's program and its arguments, given the test's folder.
  std::string (*program)(const fs::path& dir);
  const char* programName, *child;  // the names the record must give
};

void PrintTo(const LeftChild& c, std::ostream* os) { *os << c.name; }

class DemoSessionTest : public testing::TestWithParam<LeftChild> {};

TEST_P(DemoSessionTest, EndsADescendantThatLeftItsSessionAndNamesIt) {
  const LeftChild& c = GetParam();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string pattern = (fs::temp_directory_path() / "morlit-session-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string record = (dir / "ended.txt").string(), said = (dir / "said.txt").string();
  const int status = std::system(("'" BUILD_DIR "/bin/morlit_demo_session' --grace 1 '" + record + "' " +
                                  c.program(dir) + " >/dev/null 2>'" + said + "'")
                                     .c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;  // 2: it ended one
  std::ifstream lines(record);
  std::vector<std::string> ends;
  std::string program, escaped;
  for (std::string pid, name, how, value; lines >> pid >> name;) {
    if (name == "started") {
      program = pid;
      continue;
    }
    lines >> how >> value;
    if (pid == program) {
      ends.push_back("program " + name + " " + how + " " + value);
      continue;
    }
    if (escaped.empty()) escaped = pid;
    ends.push_back((pid == escaped ? "child " : pid + " ") + name + " " + how + " " + value);
  }
  const std::string child = std::string("child ") + c.child;
  EXPECT_EQ(ends, (std::vector<std::string>{std::string("program ") + c.programName + " exited 0", child + " signalled 15", child + " signalled 9",
                                            child + " killed 9"}));
  std::ifstream saidFile(said);
  const std::string output{std::istreambuf_iterator<char>(saidFile), std::istreambuf_iterator<char>()};
  for (const char* signal : {"SIGTERM", "SIGKILL"}) {
    const std::string line = std::string("morlit_demo_session: ending ") + c.child + " (process " + escaped +
                             ") with " + signal + "\n";
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
  }
  const std::vector<pid_t> left = InheritedProcesses();
  for (const pid_t pid : left) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(left, std::vector<pid_t>{});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(
    LeftChildren, DemoSessionTest,
    testing::Values(
        // It ends once the child runs as "sleep", the name the record must give.
        LeftChild{"IgnoringSigterm",
                  [](const fs::path& dir) {
                    std::ofstream(dir / "program") << "trap '' TERM\nsetsid sleep 600 &\n"
                                                      "while [ \"$(cat /proc/$!/comm)\" != sleep ]; do sleep 0.01; done\n";
                    return "/bin/sh '" + (dir / "program").string() + "'";
                  },
                  "sh", "sleep"},
        // Its main thread has ended while two others run: it shows as a zombie.
        LeftChild{"MainThreadEnded",
                  [](const fs::path&) {
                    return std::string("/usr/bin/env LD_PRELOAD='" FORCED_END_LIBRARY "' FORCED_END=true:ghost true");
                  },
                  "true", "ghost"}),
    [](const testing::TestParamInfo<LeftChild>& param) { return std::string(param.param.name); });

// Programs made to end badly, at their otherwise normal exit or while the demo
// runs, and what the demo must then fail with, in time: exactly these lines,
// each naming its program.
struct ForcedEnd {
  const char* name;
  const char* forced;  // FORCED_END (forced_end.cpp)
  std::vector<std::string> failures;
  // A program that ended mid-run may leave its shared memory, reported last.
  bool mayLeaveBlocks = false;
  // The programs not forced run to the close and end with status 0.
  bool othersRun = true;
  // The X server or the window manager that ended or hung during the demo,
  // which must be named with the end of its log, and the programs not; and the
  // demo's line on how it ended.
  const char* environmentEnded = nullptr;
  const char* environmentEnd = "ended with signal 9 (SIGKILL)";
};

void PrintTo(const ForcedEnd& c, std::ostream* os) { *os << c.name; }

class DemoFailureTest : public EndToEndTest, public testing::WithParamInterface<ForcedEnd> {};

TEST_P(DemoFailureTest, TheDemoFailsNamingEachProgramThatDidNotEndWell) {
  const ForcedEnd& c = GetParam();
  // The preload reaches everything the demo runs, ASan's programs too, before
  // their runtime; it defines nothing the runtime intercepts.
  const DemoRun run = RunDemo(std::string("LD_PRELOAD='" FORCED_END_LIBRARY "' FORCED_END='") + c.forced +
                              "' ASAN_OPTIONS=\"${ASAN_OPTIONS:-} verify_asan_link_order=0\"");
  EXPECT_EQ(run.status, 1) << run.output;
  std::vector<std::string> failures = Failures(run.output);
  if (c.mayLeaveBlocks && !failures.empty() && failures.back().rfind("shared memory left: ", 0) == 0) {
    failures.pop_back();
  }
  EXPECT_EQ(failures, c.failures) << run.output;
  EXPECT_EQ(run.outlived, std::vector<std::string>{});
  EXPECT_EQ(run.inHome, std::vector<std::string>{});
  EXPECT_EQ(run.inTemp, std::vector<std::string>{});
  // The others are named with their status all the same.
  for (const char* program : {"Morlit", "Oscilloscope", "Corvale"}) {
    if (!c.othersRun || std::string(c.forced).find(program) != std::string::npos) continue;
    EXPECT_TRUE(SaysEnded(run.output, program, "status 0")) << program << "\n" << run.output;
  }
  if (c.environmentEnded != nullptr) {
    EXPECT_TRUE(Says(run.output, c.environmentEnded, c.environmentEnd)) << run.output;
    const std::string failed = "demo: FAILED: " + c.failures.front() + "\n";
    const auto at = run.output.find(failed);
    ASSERT_NE(at, std::string::npos) << run.output;
    const std::string next = run.output.substr(at + failed.size(), run.output.find('\n', at + failed.size()) - at - failed.size());
    EXPECT_TRUE(next.rfind("  the end of its log, ", 0) == 0 || next.rfind("  its log, ", 0) == 0) << run.output;
    // Each program is reported, none as failed: how it ended, or that it
    // had not started yet.
    for (const char* program : {"Morlit", "Oscilloscope", "Corvale"}) {
      const std::string line = std::string("\ndemo: ") + program;
      EXPECT_TRUE(run.output.find(line + " (process ") != std::string::npos ||
                  (std::string(program) != "Morlit" && run.output.find(line + " was not seen to start\n") != std::string::npos))
          << program << "\n"
          << run.output;
    }
  }
  if (std::string(c.forced).find(":report") != std::string::npos) {
    EXPECT_NE(run.output.find("  | =="), std::string::npos) << "the report is quoted\n" << run.output;
    EXPECT_NE(run.output.find("==ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ForcedEnds, DemoFailureTest,
    testing::Values(ForcedEnd{"Panel", "Morlit:3", {"Morlit ended with status 3"}},
                    ForcedEnd{"Oscilloscope", "Oscilloscope:3", {"Oscilloscope ended with status 3"}},
                    ForcedEnd{"Corvale", "Corvale:3", {"Corvale ended with status 3"}},
                    ForcedEnd{"SignalAndReport",
                              "Oscilloscope:kill Corvale:report",
                              {"Oscilloscope ended with signal 9 (SIGKILL)", "Corvale printed a sanitizer report:"}},
                    // While the demo waits for its window, moves it or takes its
                    // picture: the window goes with it, the rest runs on.
                    ForcedEnd{"DisplayCrashesMidRun",
                              "Oscilloscope:segv@4",
                              {"Oscilloscope ended with signal 11 (SIGSEGV)"},
                              true},
                    ForcedEnd{"DisplayExitsMidRun", "Corvale:7@4", {"Corvale ended with status 7"}, true},
                    ForcedEnd{"PanelEndsBeforeItsWindow", "Morlit:5@0", {"Morlit ended with status 5"}, false, false},
                    // The one case that waits for the window's whole time:
                    // a hang that nothing outside the panel can tell.
                    ForcedEnd{"PanelHangsBeforeItsWindow",
                              "Morlit:freeze@0",
                              {"the demo stopped early: the panel's window did not appear within 40 s although Morlit "
                               "still runs",
                               "Morlit (process N) was still running when the demo stopped"},
                              false,
                              false},
                    // A stopped panel is named as soon as it is seen stopped:
                    // before its window, or (held, to be continued long after)
                    // once the window may show and before it starts a display.
                    ForcedEnd{"PanelStopsBeforeItsWindow",
                              "Morlit:stop@0",
                              {"Morlit (process N) was stopped during the demo"},
                              false,
                              false},
                    ForcedEnd{"PanelStopsMidRun",
                              "Morlit:hold@3",
                              {"Morlit (process N) was stopped during the demo"},
                              false,
                              false},
                    // The displays it started then run on until the demo ends them.
                    ForcedEnd{"PanelCrashesMidRun", "Morlit:segv@9", {"Morlit ended with signal 11 (SIGSEGV)"}, true,
                              false},
                    // A child of its exit, in a session of its own.
                    ForcedEnd{"DescendantEscapes",
                              "Oscilloscope:escape",
                              {"escaped (process N) was still running 20 s after the close box"}},
                    // The window manager or the X server killed while the
                    // programs run (counted from the panel's start, which a
                    // loaded machine delays): the demo stops and ends them.
                    ForcedEnd{"WindowManagerEndsMidRun",
                              "openbox:kill@Morlit+4",
                              {"openbox, the window manager, ended during the demo"},
                              true,
                              false,
                              "openbox"},
                    ForcedEnd{"XServerEndsMidRun",
                              "Xvfb:kill@Morlit+6",
                              {"Xvfb, the X server, ended during the demo"},
                              true,
                              false,
                              "Xvfb"},
                    // ... or stopped, with a child of its own that would
                    // continue it long after: the demo stops, and ends it and
                    // its child.
                    ForcedEnd{"WindowManagerStopsMidRun",
                              "openbox:hold@Morlit+4",
                              {"openbox, the window manager, stopped answering during the demo"},
                              true,
                              false,
                              "openbox",
                              "was stopped; the demo ended it: signal 9 (SIGKILL)"},
                    ForcedEnd{"XServerStopsMidRun",
                              "Xvfb:hold@Morlit+6",
                              {"Xvfb, the X server, stopped answering during the demo"},
                              true,
                              false,
                              "Xvfb",
                              "was stopped; the demo ended it: signal 9 (SIGKILL)"},
                    // ... or hangs without being stopped: an X call runs out
                    // of time, and the X server does not answer a round trip,
                    // or the window manager an activation of the panel.
                    ForcedEnd{"XServerHangsMidRun",
                              "Xvfb:freeze@Morlit+6",
                              {"Xvfb, the X server, stopped answering during the demo"},
                              true,
                              false,
                              "Xvfb",
                              "did not answer; the demo ended it: signal 9 (SIGKILL)"},
                    ForcedEnd{"WindowManagerHangsMidRun",
                              "openbox:freeze@Morlit+4",
                              {"openbox, the window manager, stopped answering during the demo"},
                              true,
                              false,
                              "openbox",
                              "did not answer; the demo ended it: signal 9 (SIGKILL)"}),
    [](const testing::TestParamInfo<ForcedEnd>& param) { return std::string(param.param.name); });

}  // namespace
