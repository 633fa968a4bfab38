// Preloaded by the end-to-end test into everything the demo runs: $FORCED_END
// holds words "<program>:<how>[@<seconds>]", and the program of that name (its
// kernel name) does as <how> says: at its otherwise normal exit, or, with
// @<seconds>, that long after its start (at once with @0) while it runs, or,
// with @<other>+<seconds>, that long after a process named <other> that
// descends from its own parent shows (the X server and the window manager
// strike only once the panel has started, however slow the machine).
//   <number>  ends with that exit status
//   kill      ends by SIGKILL
//   stop      stops by SIGSTOP: a program that hangs
//   hold      stops by SIGSTOP, with a child of its own (of its name) that
//             continues it 60 s later, past the longest time limit of a call
//             the demo makes, and ends: one that hangs for a while
//   freeze    its main thread waits without end, taking no signal but
//             SIGKILL: a program that hangs although it is not stopped
//   segv      ends by SIGSEGV, as a crash does (no sanitizer takes it over)
//   report    prints a sanitizer's first report line (with the process id, as
//             sanitizers print it) and goes on
//   escape    starts a child in a session of its own, named "escaped", that
//             waits until it is killed, and goes on
//   ghost     starts a child in a session of its own, named "ghost", that
//             ignores SIGTERM, runs two threads that wait until it is killed
//             and ends its main thread, so that it shows as a zombie; goes on
//             once the child shows so
#include "demo_end_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

void Crash() {
  // The kernel's own call, past the sanitizers' interceptors, which would
  // report the fault and end with a status instead of the signal.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } action{};  // SIG_DFL
  syscall(SYS_rt_sigaction, SIGSEGV, &action, nullptr, sizeof action.mask);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGSEGV);
}

void Escape() {
  if (fork() != 0) return;
  setsid();
  prctl(PR_SET_NAME, "escaped");
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  for (;;) pause();
}

int ghostReady = -1;  // the ghost's write end of the pipe its parent reads

void* WaitForever(void*) {
  for (;;) pause();
}

// Tells the parent once the ghost's main thread shows as ended.
void* TellWhenAZombie(void*) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(getpid()));
  for (;;) {
    char stat[512];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : read(fd, stat, sizeof stat - 1);
    if (fd >= 0) close(fd);
    if (n > 0) {
      stat[n] = '\0';
      const char* name = std::strrchr(stat, ')');  // its end: the name may hold ')'
      if (name != nullptr && name[1] == ' ' && name[2] == 'Z') break;
    }
    const timespec turn{0, 10'000'000};
    nanosleep(&turn, nullptr);
  }
  const char byte = 1;
  if (write(ghostReady, &byte, 1) != 1) _exit(1);
  close(ghostReady);
  return WaitForever(nullptr);
}

void Ghost() {
  int ready[2];
  if (pipe(ready) != 0) return;
  const pid_t ghost = fork();
  if (ghost != 0) {
    close(ready[1]);
    // A byte once it is a ghost, or nothing when it ended before; 10 s at most.
    pollfd told{ready[0], POLLIN, 0};
    while (ghost > 0 && poll(&told, 1, 10'000) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return;
  }
  setsid();
  signal(SIGTERM, SIG_IGN);
  prctl(PR_SET_NAME, "ghost");
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != ready[1]) close(fd);
  }
  ghostReady = ready[1];
  pthread_t thread;
  if (pthread_create(&thread, nullptr, WaitForever, nullptr) != 0 ||
      pthread_create(&thread, nullptr, TellWhenAZombie, nullptr) != 0) {
    _exit(1);
  }
  syscall(SYS_exit, 0);  // this thread alone ends
}

void Hold() {
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child == 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    timespec left{60, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    kill(self, SIGCONT);
    _exit(0);
  }
  if (child > 0) kill(self, SIGSTOP);
}

void WaitWithoutEnd(int) {
  sigset_t all;
  sigfillset(&all);
  for (;;) sigsuspend(&all);
}

// The main thread is sent a signal whose handler never returns.
void Freeze() {
  struct sigaction action {};
  action.sa_handler = WaitWithoutEnd;
  sigfillset(&action.sa_mask);
  if (sigaction(SIGRTMAX, &action, nullptr) != 0) return;
  syscall(SYS_tgkill, getpid(), getpid(), SIGRTMAX);
}

void Act(const std::string& how) {
  if (how == "kill") {
    kill(getpid(), SIGKILL);
  } else if (how == "stop") {
    kill(getpid(), SIGSTOP);
  } else if (how == "hold") {
    Hold();
  } else if (how == "freeze") {
    Freeze();
  } else if (how == "segv") {
    Crash();
  } else if (how == "report") {
    std::fprintf(stderr, "==%d==ERROR: LeakSanitizer: detected memory leaks\n", static_cast<int>(getpid()));
    std::fflush(stderr);
  } else if (how == "escape") {
    Escape();
  } else if (how == "ghost") {
    Ghost();
  } else {
    _exit(std::atoi(how.c_str()));
  }
}

struct Word {
  std::string how;
  double seconds;     // < 0 for its exit
  std::string after;  // the process whose start the seconds count from, or none
};

// This program's words.
std::vector<Word> Mine() {
  std::vector<Word> mine;
  const char* forced = std::getenv("FORCED_END");
  if (forced == nullptr) return mine;
  const std::string self = demo_record::ProcessName(getpid());
  std::istringstream words(forced);
  for (std::string word; words >> word;) {
    const auto colon = word.find(':');
    if (colon == std::string::npos || word.substr(0, colon) != self) continue;
    std::string how = word.substr(colon + 1), after;
    double seconds = -1;
    if (const auto at = how.find('@'); at != std::string::npos) {
      const auto plus = how.find('+', at);
      if (plus != std::string::npos) after = how.substr(at + 1, plus - at - 1);
      seconds = std::atof(how.c_str() + (plus != std::string::npos ? plus : at) + 1);
      how.resize(at);
    }
    mine.push_back({how, seconds, after});
  }
  return mine;
}

// What a thread does while the program runs; kept outside the heap, so that a
// program that ends first leaves no allocation of ours behind.
struct Timed {
  char how[16];
  char start[16];  // the process the time counts from; empty: this one
  timespec after;
};
std::array<Timed, 4> timed;

// The name and the parent of process `pid` from its stat line; false when it
// is gone.
bool NameAndParent(long pid, char (&name)[16], long* parent) {
  char path[64], stat[512];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  const char* first = std::strchr(stat, '(');
  const char* last = std::strrchr(stat, ')');  // the name may hold ')'
  if (first == nullptr || last == nullptr || last < first || last[1] == '\0') return false;
  const size_t length = std::min(static_cast<size_t>(last - first - 1), sizeof name - 1);
  std::memcpy(name, first + 1, length);
  name[length] = '\0';
  return std::sscanf(last + 2, "%*c %ld", parent) == 1;
}

// Whether a process of that name descends from process `root`.
bool Shows(const char* name, long root) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool shows = false;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    char own[16];
    long parent = 0;
    if (*end != '\0' || pid <= 0 || !NameAndParent(pid, own, &parent) || std::strcmp(own, name) != 0) continue;
    for (int up = 0; up < 32 && parent > 1 && !shows; ++up) {
      shows = parent == root;
      if (!NameAndParent(parent, own, &parent)) break;
    }
    if (shows) break;
  }
  closedir(proc);
  return shows;
}

void* Later(void* slot) {
  const Timed& t = *static_cast<const Timed*>(slot);
  if (t.start[0] != '\0') {
    const long root = getppid();
    const timespec turn{0, 50'000'000};
    while (!Shows(t.start, root)) nanosleep(&turn, nullptr);
  }
  nanosleep(&t.after, nullptr);
  Act(t.how);
  return nullptr;
}

__attribute__((constructor)) void ForceWhileRunning() {
  size_t used = 0;
  for (const auto& [how, seconds, after] : Mine()) {
    if (seconds < 0) continue;
    if (seconds == 0 && after.empty()) {
      Act(how);
      continue;
    }
    if (used == timed.size() || how.size() >= sizeof timed[0].how || after.size() >= sizeof timed[0].start) continue;
    Timed& t = timed[used++];
    std::strcpy(t.how, how.c_str());
    std::strcpy(t.start, after.c_str());
    t.after.tv_sec = static_cast<time_t>(seconds);
    t.after.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.after.tv_sec)) * 1e9);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Later, &t) == 0) pthread_detach(thread);
  }
}

// Runs once the program's own exit handlers have run: its exit is otherwise
// complete.
__attribute__((destructor)) void ForceAtExit() {
  for (const auto& [how, seconds, after] : Mine()) {
    if (seconds < 0) Act(how);
  }
}

}  // namespace
