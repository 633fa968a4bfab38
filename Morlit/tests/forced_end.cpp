// Preloaded by the end-to-end test into everything the demo runs: $FORCED_END
// holds words "<program>:<how>", and the program of that name (its kernel name)
// ends its otherwise normal exit as <how> says: a number is its exit status,
// "kill" is SIGKILL, "report" prints a sanitizer's first report line (with the
// process id, as sanitizers print it) and lets the exit go on.
#include "demo_end_record.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// Runs once the program's own exit handlers have run: its exit is otherwise
// complete.
__attribute__((destructor)) void ForceEnd() {
  const char* forced = std::getenv("FORCED_END");
  if (forced == nullptr) return;
  const std::string self = demo_record::ProcessName(getpid());
  std::istringstream words(forced);
  for (std::string word; words >> word;) {
    const auto colon = word.find(':');
    if (colon == std::string::npos || word.substr(0, colon) != self) continue;
    const std::string how = word.substr(colon + 1);
    if (how == "kill") {
      kill(getpid(), SIGKILL);
    } else if (how == "report") {
      std::fprintf(stderr, "==%d==ERROR: LeakSanitizer: detected memory leaks\n", static_cast<int>(getpid()));
      std::fflush(stderr);
    } else {
      _exit(std::atoi(how.c_str()));
    }
  }
}

}  // namespace
