#include "user_files.h"

#include "win/names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool MakeDirectories(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (mkdir(path.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool FlockWithin(int fd, int operation, int limitMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (int pauseMs = 1;; pauseMs = std::min(pauseMs * 2, 5)) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    usleep(static_cast<useconds_t>(pauseMs) * 1000);
  }
}

namespace {

// A directory of ours (not a link) closed to everyone else.
bool IsPrivate(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// The same rule in every process of the user, so they all meet in one place.
std::string PrivateDirectoryPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && IsPrivate(runtime))
    return std::string(runtime) + "/velkon";
  return HomePrivateDirectory();
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

int OpenPrivateDirectory(std::string* path, std::string* why) {
  const std::string dir = PrivateDirectoryPath();
  if (path != nullptr) *path = dir;
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return -1;
  };
  if (dir.empty())
    return fail("no private directory: XDG_RUNTIME_DIR is not a directory of our own closed to "
                "others, and there is no home directory");
  if (!MakeDirectories(dir)) return fail("cannot make " + dir + ": " + std::strerror(errno));
  const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return fail(dir + " is not a directory (" + std::strerror(errno) +
                "): remove it, and it is made again");
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = "cannot examine " + dir + ": " + std::strerror(errno);
  } else if (st.st_uid != geteuid()) {
    problem = dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
              std::to_string(geteuid()) + ": only its owner or root can remove it";
  } else if ((st.st_mode & 077) != 0) {
    problem = dir + " is open to other users (mode " + Octal(st.st_mode) +
              "): make it private with chmod 700 " + dir;
  }
  if (!problem.empty()) {
    close(fd);
    return fail(problem);
  }
  return fd;
}

std::string PrivateDirectory(std::string* why) {
  std::string path;
  const int fd = OpenPrivateDirectory(&path, why);
  if (fd < 0) return {};
  close(fd);
  return path;
}
