// Preloaded into the demo's panel (LD_PRELOAD): the end of each child that the
// panel reaps itself, as it does with a display it closes, is appended to the
// file $VELKON_DEMO_RECORD names (demo_end_record.h), so scripts/demo learns
// that display's status although it is not its parent. The call and its result
// pass through unchanged.
#include "demo_end_record.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
  using Waitpid = pid_t (*)(pid_t, int*, int);
  static const Waitpid next = reinterpret_cast<Waitpid>(dlsym(RTLD_NEXT, "waitpid"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const char* record = std::getenv("VELKON_DEMO_RECORD");
  // A child's name is gone once it is reaped: read it before.
  const std::string name = record != nullptr && pid > 0 ? demo_record::ProcessName(pid) : "?";
  int local = 0;
  const pid_t reaped = next(pid, &local, options);
  if (status != nullptr) *status = local;
  if (record != nullptr && reaped > 0) {
    const int saved = errno;
    demo_record::AppendEnd(record, reaped, name, local);
    errno = saved;
  }
  return reaped;
}
