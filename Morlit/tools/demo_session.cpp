// How scripts/demo runs the panel, so that it learns how every program ended:
//   morlit_demo_session <record> <program> [arguments...]
// Runs the program in a process group of its own, with this process as the
// subreaper of all it starts: a display that the panel leaves running becomes
// our child when the panel ends, and its status comes here instead of being
// lost. Writes "<pid> started" for the program to <record>, then a line
// per process of the session that ends (demo_end_record.h). Ends when none is
// left, with status 0; 1 when something failed here. SIGTERM, SIGINT or
// SIGHUP end the session: its group gets SIGTERM, and SIGKILL 5 s later.
#include "demo_end_record.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile pid_t group = 0;

void EndSession(int) {
  if (group <= 0) return;
  kill(-group, SIGTERM);
  alarm(5);
}

void KillSession(int) {
  if (group > 0) kill(-group, SIGKILL);
}

bool Handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: morlit_demo_session <record> <program> [arguments...]\n");
    return 1;
  }
  const char* record = argv[1];
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "morlit_demo_session: prctl(PR_SET_CHILD_SUBREAPER): %s\n", std::strerror(errno));
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "morlit_demo_session: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    setpgid(0, 0);
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "morlit_demo_session: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  setpgid(child, child);  // also here: a signal may come before the child runs
  group = child;
  if (!Handle(SIGTERM, EndSession) || !Handle(SIGINT, EndSession) || !Handle(SIGHUP, EndSession) ||
      !Handle(SIGALRM, KillSession)) {
    std::fprintf(stderr, "morlit_demo_session: sigaction: %s\n", std::strerror(errno));
    kill(-child, SIGKILL);
  }
  {
    const std::string line = std::to_string(child) + " started\n";
    FILE* file = std::fopen(record, "a");
    if (file == nullptr || std::fputs(line.c_str(), file) < 0 || std::fclose(file) != 0) {
      std::fprintf(stderr, "morlit_demo_session: cannot write %s\n", record);
    }
  }

  int result = 0;
  for (;;) {
    // Peek first: the name is readable only while the process is a zombie.
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return result;
      std::fprintf(stderr, "morlit_demo_session: waitid: %s\n", std::strerror(errno));
      return 1;
    }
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
  }
}
