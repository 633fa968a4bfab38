#include "user_files.h"

#include "win/names.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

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

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "uid 65534 (nobody), mode 0777"; the name when the password database has one.
std::string OwnerAndMode(const struct stat& st) {
  std::string text = "uid " + std::to_string(st.st_uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(st.st_uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0')
    text += std::string(" (") + found->pw_name + ")";
  return text + ", mode " + Octal(st.st_mode);
}

// What to do when the home cannot hold the private directory.
constexpr const char* kUseAnother =
    "set XDG_RUNTIME_DIR to a directory of yours closed to others, or HOME to one of yours that others "
    "cannot write to";

int Refuse(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return -1;
}

// XDG_RUNTIME_DIR when it names a directory of ours (not a link) closed to
// others, else -1 and the home is used.
int OpenRuntimeDirectory(const char* runtime) {
  if (runtime == nullptr || runtime[0] != '/') return -1;
  const int fd = open(runtime, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Empty when the directory `st` may lie on the way down to the private
// directory, else what is wrong and what to do. Another user who owns a part
// or may write to it could move the private directory away or put one of
// theirs in its place while the programs use it.
std::string Untrusted(const struct stat& st, const std::string& path, bool home) {
  const bool ownerFits = st.st_uid == geteuid() || st.st_uid == 0;
  if (ownerFits && (st.st_mode & 022) == 0) return {};
  const std::string what = (home ? "the home directory " : "") + path + " (" + OwnerAndMode(st) + ")" +
                           (ownerFits ? " can be written by other users" : " belongs to another user") +
                           ": the private directory is made only under directories of yours or "
                           "root's that no one else can write to; ";
  if (home) return what + kUseAnother;
  if (ownerFits) return what + "close it: chmod go-w " + path;
  return what + "remove it, or make it yours and closed to others: chown " +
         std::to_string(geteuid()) + " " + path + " && chmod go-w " + path;
}

// The last part, where the endpoints and the lock file are: ours alone.
std::string NotPrivate(const struct stat& st, const std::string& path) {
  if (st.st_uid != geteuid())
    return path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
           std::to_string(geteuid()) + ": only its owner or root can remove it";
  if ((st.st_mode & 077) != 0)
    return path + " is open to other users (mode " + Octal(st.st_mode) +
           "): make it private with chmod 700 " + path;
  return {};
}

// The part `name` of an accepted directory `parentFd`, made (0700) when
// missing, opened without following a link and checked on its descriptor, so
// the directory checked is the one used.
int OpenPart(int parentFd, const std::string& name, const std::string& path, bool last,
             std::string* why) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parentFd, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST)
      return Refuse(why, "cannot make " + path + " (" + std::strerror(errno) + "): " + kUseAnother);
    fd = openat(parentFd, name.c_str(), kFlags);
  }
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if ((error == ENOTDIR || error == ELOOP) &&
        fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      return Refuse(why, path + " is " +
                             (S_ISLNK(st.st_mode)   ? "a symbolic link"
                              : S_ISREG(st.st_mode) ? "a file"
                                                    : "a special file") +
                             " (" + OwnerAndMode(st) + "), not a directory: remove it, and it is made again");
    return Refuse(why, "cannot open " + path + " (" + std::strerror(error) + "): " + kUseAnother);
  }
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0)
    problem = "cannot examine " + path + ": " + std::strerror(errno);
  else
    problem = last ? NotPrivate(st, path) : Untrusted(st, path, false);
  if (!problem.empty()) {
    close(fd);
    return Refuse(why, std::move(problem));
  }
  return fd;
}

}  // namespace

// The same rule in every process of the user, so they all meet in one place.
// Every part from the runtime directory or the home down is opened below the
// one before it and checked before anything is made in it.
int OpenPrivateDirectory(std::string* path, std::string* why) {
  std::string base, below;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  int fd = OpenRuntimeDirectory(runtime);
  if (fd >= 0) {
    base = runtime;
    below = "velkon";
  } else {
    base = HomeDirectory();
    below = HomePrivateSubdirectory();
  }
  const std::string dir = base.empty() ? std::string() : base + "/" + below;
  if (path != nullptr) *path = dir;
  if (base.empty())
    return Refuse(why, "no private directory: XDG_RUNTIME_DIR is not a directory of our own closed to "
                       "others, and there is no home directory");
  if (fd < 0) {
    // The home as HOME or the password entry gives it, links and all; but
    // what is made in it is only as safe as the home itself.
    fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return Refuse(why, "the home directory " + base + " cannot be used (" + std::strerror(errno) + "): " +
                             kUseAnother);
    struct stat st {};
    std::string problem = fstat(fd, &st) != 0
                              ? "cannot examine " + base + ": " + std::strerror(errno)
                              : Untrusted(st, base, true);
    if (!problem.empty()) {
      close(fd);
      return Refuse(why, std::move(problem));
    }
  }
  std::string reached = base;
  for (std::size_t begin = 0; begin < below.size();) {
    std::size_t end = below.find('/', begin);
    if (end == std::string::npos) end = below.size();
    const std::string name = below.substr(begin, end - begin);
    reached += "/" + name;
    const int next = OpenPart(fd, name, reached, end == below.size(), why);
    close(fd);
    if (next < 0) return -1;
    fd = next;
    begin = end + 1;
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
