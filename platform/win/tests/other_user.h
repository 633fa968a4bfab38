// Plays another user of the machine in the security tests: a forked child that
// becomes an unprivileged user ("nobody" unless told otherwise; possible only
// when the test runs as root, and the tests skip with a message otherwise),
// does what it is given and then keeps its descriptors and locks until the
// test lets it go. The child never execs, so nothing of the checkout or the
// build has to be within that user's reach, wherever they live.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace other_user {

inline constexpr uid_t kUid = 65534;
inline constexpr gid_t kGid = 65534;

inline bool Possible() { return geteuid() == 0; }

// The other user as the layer's messages name an owner: "uid 65534 (nobody)",
// with the name the password database gives, if any.
inline std::string Named() {
  const struct passwd* pw = getpwuid(kUid);
  return "uid " + std::to_string(kUid) + (pw != nullptr ? std::string(" (") + pw->pw_name + ")" : std::string());
}

class Process {
 public:
  // Runs `act` as `uid`/`gid`; it returns 0 when it did what it should, else
  // a code of its own (1 to 255). When the test has threads, only
  // async-signal-safe calls belong in `act`.
  explicit Process(const std::function<int()>& act, uid_t uid = kUid, gid_t gid = kGid)
      : uid_(uid) {
    int report[2], hold[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      failure_ = "no pipe for the child playing uid " + std::to_string(uid) + ": " + std::strerror(errno);
      return;
    }
    if (pipe2(hold, O_CLOEXEC) != 0) {
      failure_ = "no pipe for the child playing uid " + std::to_string(uid) + ": " + std::strerror(errno);
      close(report[0]);
      close(report[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(hold[1]);
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        const int error = errno;
        char message[1 + sizeof error] = {kCouldNotBecome};
        std::memcpy(message + 1, &error, sizeof error);
        const ssize_t sent = write(report[1], message, sizeof message);
        (void)sent;  // the parent reads an end instead, and a code
        _exit(255);
      }
      const int rc = act();
      if (rc != 0) _exit(rc > 0 && rc < 256 ? rc : 255);
      if (write(report[1], &kReady, 1) != 1) _exit(255);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    const int forkError = errno;
    close(report[1]);
    close(hold[0]);
    hold_ = hold[1];
    if (pid_ < 0) {
      failure_ = "could not fork the child playing uid " + std::to_string(uid) + ": " + std::strerror(forkError);
      close(report[0]);
      return;
    }
    char message[1 + sizeof(int)] = {};
    ssize_t n;
    do {
      n = read(report[0], message, sizeof message);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == 1 && message[0] == kReady) {
      ready_ = true;
      return;
    }
    // The child ended without its part done.
    Reap();
    if (n == static_cast<ssize_t>(sizeof message) && message[0] == kCouldNotBecome) {
      int error = 0;
      std::memcpy(&error, message + 1, sizeof error);
      failure_ = "the child could not become uid " + std::to_string(uid) + " (gid " + std::to_string(gid) +
                 "): " + std::strerror(error);
      code_ = -1;
    } else if (code_ >= 0) {
      failure_ = "the part played as uid " + std::to_string(uid) + " failed with code " + std::to_string(code_);
    }
  }
  ~Process() { Release(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // True once `act` has succeeded and the child holds what it made.
  bool ready() const { return ready_; }

  // Why the child is not ready: it could not be set up (no pipe or fork, or
  // it could not become the user), or its part failed with a code or ended
  // by a signal. Empty when ready.
  const std::string& failure() const { return failure_; }

  // Lets the child end; returns the code of its part (0 when it did what it
  // should), -1 when the part never ran or the child did not exit.
  int Release() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
    Reap();
    return code_;
  }

 private:
  static constexpr char kReady = 'r';
  static constexpr char kCouldNotBecome = 'u';

  void Reap() {
    if (pid_ <= 0) return;
    int status = 0;
    pid_t done;
    do {
      done = waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = -1;
    code_ = done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done > 0 && WIFSIGNALED(status) && failure_.empty())
      failure_ = "the child playing uid " + std::to_string(uid_) + " ended by signal " +
                 std::to_string(WTERMSIG(status));
  }

  uid_t uid_;
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
  int code_ = -1;
  std::string failure_;
};

// A way for the other user into `dir` that passes by the directories above
// it, which may be closed to that user for reasons of their own (/root is
// 0700): paths through a descriptor of `dir` that the child inherits. Only the
// modes of `dir` and of what is in it, the ones our code gives, stand in the
// way then, wherever the directory lives.
class Passage {
 public:
  explicit Passage(const std::string& dir) : fd_(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~Passage() {
    if (fd_ >= 0) close(fd_);
  }
  Passage(const Passage&) = delete;
  Passage& operator=(const Passage&) = delete;

  bool valid() const { return fd_ >= 0; }
  // The path of `name` in the directory, for this process and its children.
  std::string To(const std::string& name) const { return "/proc/self/fd/" + std::to_string(fd_) + "/" + name; }

 private:
  int fd_;
};

// Every entry under `root` (links not followed) with its type, mode and
// owner, to show that a refused start made nothing in another user's places.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    entries[it->path().string()] =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_gid);
  }
  return entries;
}

}  // namespace other_user
