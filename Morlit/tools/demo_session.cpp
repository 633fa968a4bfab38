// How scripts/demo runs the panel, so that it learns how every program ended:
//   morlit_demo_session [--grace <seconds>] <record> <program> [arguments...]
// Runs the program in a process group of its own, with this process as the
// subreaper of all it starts: a display that the panel leaves running becomes
// our child when the panel ends, and its status comes here instead of being
// lost. Writes "<pid> started" for the program to <record>, then a line
// per process of the session that ends (demo_end_record.h). Ends when none is
// left, with status 0.
//
// SIGTERM, SIGINT, SIGHUP, the end of our parent (the demo), or the grace time
// (20 s unless given) after the program's own end end the session: every
// descendant still there gets SIGTERM, found by its ancestry rather than its
// process group, so one that left the group or the session is ended too, and
// one whose main thread has ended while another runs (it shows as a zombie)
// counts as running; SIGKILL follows 3 s later. Each is named on stderr and in
// <record> ("signalled") before its signal. Then the session ends with status
// 2, or 1 when something failed here, also when a descendant outlived its
// SIGKILL by 3 s: it never waits without end.
#include "demo_end_record.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTermGrace = std::chrono::seconds(3);  // from SIGTERM to SIGKILL
constexpr auto kKillGrace = std::chrono::seconds(3);  // from SIGKILL to giving up

struct Process {
  pid_t parent = 0;
  bool ended = false;  // a zombie, waiting to be reaped
};

// The state letter of a /proc/.../stat line, 0 when it cannot be read.
char StateOf(const std::string& statPath, pid_t* parent = nullptr) {
  std::ifstream file(statPath);
  std::string stat;
  if (!std::getline(file, stat)) return 0;  // gone meanwhile
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  if (parent != nullptr) *parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  return stat[close + 2];
}

// A process shows the state of its main thread: when that thread has ended
// while another still runs, it shows as a zombie although it runs on, and
// signals to it still reach the others.
bool AnyThreadRuns(const std::string& process) {
  DIR* tasks = opendir((process + "/task").c_str());
  if (tasks == nullptr) return false;
  bool runs = false;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const char state = StateOf(process + "/task/" + entry->d_name + "/stat");
    if (state != 0 && state != 'Z' && state != 'X') {
      runs = true;
      break;
    }
  }
  closedir(tasks);
  return runs;
}

// Every process of the system by its id.
std::map<pid_t, Process> Processes() {
  std::map<pid_t, Process> all;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return all;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = std::string("/proc/") + entry->d_name;
    Process p;
    const char state = StateOf(path + "/stat", &p.parent);
    if (state == 0) continue;
    p.ended = (state == 'Z' || state == 'X') && !AnyThreadRuns(path);
    all[static_cast<pid_t>(pid)] = p;
  }
  closedir(proc);
  return all;
}

// Our descendants that still run: whatever process group or session they are
// in, their ancestry leads here, since we are the subreaper of all of them.
std::vector<pid_t> LivingDescendants() {
  const std::map<pid_t, Process> all = Processes();
  const pid_t self = getpid();
  std::vector<pid_t> found;
  for (const auto& [pid, process] : all) {
    if (process.ended) continue;
    pid_t up = process.parent;
    for (int depth = 0; up > 1 && up != self && depth < 4096; ++depth) {
      const auto it = all.find(up);
      up = it == all.end() ? 0 : it->second.parent;
    }
    if (up == self) found.push_back(pid);
  }
  return found;
}

const char* SignalName(int signal) { return signal == SIGKILL ? "SIGKILL" : "SIGTERM"; }

}  // namespace

int main(int argc, char** argv) {
  auto grace = std::chrono::seconds(20);
  if (argc >= 3 && std::strcmp(argv[1], "--grace") == 0) {
    grace = std::chrono::seconds(std::atoi(argv[2]));
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: morlit_demo_session [--grace <seconds>] <record> <program> [arguments...]\n");
    return 1;
  }
  const char* record = argv[1];
  // Taken only by sigtimedwait below, so no signal interrupts the bookkeeping.
  sigset_t taken, before;
  sigemptyset(&taken);
  for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&taken, s);
  if (sigprocmask(SIG_BLOCK, &taken, &before) != 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "morlit_demo_session: %s\n", std::strerror(errno));
    return 1;
  }
  // A demo that is killed itself must not leave the programs behind.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "morlit_demo_session: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    setpgid(0, 0);
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "morlit_demo_session: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  setpgid(child, child);  // also here: a signal may come before the child runs
  {
    const std::string line = std::to_string(child) + " started\n";
    FILE* file = std::fopen(record, "a");
    if (file == nullptr || std::fputs(line.c_str(), file) < 0 || std::fclose(file) != 0) {
      std::fprintf(stderr, "morlit_demo_session: cannot write %s\n", record);
    }
  }

  int result = 0;
  int ending = getppid() != parent ? SIGTERM : 0;  // the signal descendants get now
  Clock::time_point next = Clock::now() + kTermGrace;
  Clock::time_point graceEnd = Clock::time_point::max();  // set when the program ends
  bool endedAny = false;
  std::set<std::pair<pid_t, int>> sent;
  for (;;) {
    // Every end there is, each peeked first: the name is readable only while
    // the process is a zombie.
    for (;;) {
      siginfo_t info{};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) return result != 0 ? result : endedAny ? 2 : 0;
        std::fprintf(stderr, "morlit_demo_session: waitid: %s\n", std::strerror(errno));
        return 1;
      }
      if (info.si_pid == 0) break;
      const std::string name = demo_record::ProcessName(info.si_pid);
      int status = 0;
      pid_t reaped = 0;
      do {
        reaped = waitpid(info.si_pid, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      if (reaped != info.si_pid) {
        std::fprintf(stderr, "morlit_demo_session: waitpid(%d): %s\n", static_cast<int>(info.si_pid),
                     std::strerror(errno));
        return 1;
      }
      if (!demo_record::AppendEnd(record, reaped, name, status)) {
        std::fprintf(stderr, "morlit_demo_session: cannot write the end of %d to %s\n", static_cast<int>(reaped),
                     record);
        result = 1;
      }
      if (reaped == child) graceEnd = Clock::now() + grace;
    }

    if (ending == 0 && Clock::now() >= graceEnd) {
      std::fprintf(stderr, "morlit_demo_session: %s ended %d s ago; ending what it left\n", argv[2],
                   static_cast<int>(grace.count()));
      ending = SIGTERM;
      next = Clock::now() + kTermGrace;
    }

    if (ending != 0) {
      if (Clock::now() >= next) {
        if (ending == SIGKILL) {
          for (const pid_t pid : LivingDescendants()) {
            std::fprintf(stderr, "morlit_demo_session: %s (process %d) outlived its SIGKILL\n",
                         demo_record::ProcessName(pid).c_str(), static_cast<int>(pid));
          }
          return 1;
        }
        ending = SIGKILL;
        next = Clock::now() + kKillGrace;
      }
      // Again at every turn: a descendant may start another meanwhile.
      for (const pid_t pid : LivingDescendants()) {
        if (!sent.insert({pid, ending}).second) continue;
        const std::string name = demo_record::ProcessName(pid);
        std::fprintf(stderr, "morlit_demo_session: ending %s (process %d) with %s\n", name.c_str(),
                     static_cast<int>(pid), SignalName(ending));
        if (!demo_record::AppendSignalled(record, pid, name, ending)) result = 1;
        kill(pid, ending);
        endedAny = true;
      }
    }

    timespec turn{0, 100'000'000};
    const int signal = sigtimedwait(&taken, nullptr, &turn);
    if (ending == 0 && (signal == SIGTERM || signal == SIGINT || signal == SIGHUP)) {
      ending = SIGTERM;
      next = Clock::now() + kTermGrace;
    }
  }
}
