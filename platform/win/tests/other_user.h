// Plays another user of the machine in the security tests: a forked child that
// becomes the unprivileged user "nobody" (possible only when the test runs as
// root; the tests skip with a message otherwise), does what it is given and
// then keeps its descriptors and locks until the test lets it go.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace other_user {

inline constexpr uid_t kUid = 65534;
inline constexpr gid_t kGid = 65534;

inline bool Possible() { return geteuid() == 0; }

class Process {
 public:
  // Runs `act` as the other user; it returns 0 when it did what it should.
  // Only async-signal-safe calls belong in `act` (the test may have threads).
  explicit Process(const std::function<int()>& act) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      if (setgroups(0, nullptr) != 0 || setgid(kGid) != 0 || setuid(kUid) != 0) _exit(90);
      const int rc = act();
      if (rc != 0) _exit(rc);
      if (write(ready[1], "r", 1) != 1) _exit(91);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    ready_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'r';
    close(ready[0]);
  }
  ~Process() { Release(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // True once `act` has succeeded and the child holds what it made.
  bool ready() const { return ready_; }

  // Lets the child end; returns its exit code (-1 when it did not exit).
  int Release() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

}  // namespace other_user
