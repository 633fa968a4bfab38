// One line per process that ended, as scripts/demo reads them:
//   <pid> <name> exited <status>      it ended by exit (status 0 - 255)
//   <pid> <name> killed <signal>      a signal ended it
//   <pid> <name> signalled <signal>   morlit_demo_session sent it that signal
//                                     to end it (before its end's line)
// Each line goes out in one write to a file opened for appending, so lines of
// several processes never interleave.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace demo_record {

// The program's name as the kernel keeps it (at most 15 characters); "?" when
// the process is gone.
inline std::string ProcessName(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  std::string name = "?";
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return name;
  char buffer[32];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return name;
  name.assign(buffer, static_cast<size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  for (char& c : name) {
    if (c == ' ' || c == '\n') c = '_';  // one word per field
  }
  return name.empty() ? "?" : name;
}

// One whole line of `n` characters (snprintf's result for a buffer of 128).
inline bool AppendLine(const char* file, const char* line, int n) {
  if (n <= 0 || n >= 128) return false;
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, line, static_cast<size_t>(n)) == n;
  close(fd);
  return written;
}

// Appends the line for a wait status; false when the status is not an end or
// the write failed.
inline bool AppendEnd(const char* file, pid_t pid, const std::string& name, int status) {
  char line[128];
  int n = 0;
  if (WIFEXITED(status)) {
    n = std::snprintf(line, sizeof line, "%d %s exited %d\n", static_cast<int>(pid), name.c_str(),
                      WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    n = std::snprintf(line, sizeof line, "%d %s killed %d\n", static_cast<int>(pid), name.c_str(),
                      WTERMSIG(status));
  } else {
    return false;
  }
  return AppendLine(file, line, n);
}

inline bool AppendSignalled(const char* file, pid_t pid, const std::string& name, int signal) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%d %s signalled %d\n", static_cast<int>(pid), name.c_str(), signal);
  return AppendLine(file, line, n);
}

}  // namespace demo_record
