// Linked into every test and benchmark program: before main runs, the process
// gets a namespace of its own for the layer's machine-wide names, a settings
// store of its own and a runtime directory of its own (the layer's private
// directory: window endpoints, the mappings' lock file), so it never meets a
// running program, another suite or the user's settings, and makes nothing in
// the home. Children inherit all three through the environment, so a test and
// the programs it starts meet; a process started with them already set (a
// child) keeps what it was given.
#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "win/user_dirs.h"

namespace {

// Plain data: set before the C++ objects of this program are made and read
// after they are gone.
pid_t g_owner = 0;
char g_directory[PATH_MAX];
char g_shmPrefix[96];
char g_endpointPrefix[96];
char g_endpointDirs[2][PATH_MAX];

// Removes the entries of `directory` whose names start with `prefix` (shared
// memory is /dev/shm on Linux).
void RemoveEntries(const char* directory, const char* prefix) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return;
  const std::size_t length = std::strlen(prefix);
  while (const dirent* entry = readdir(dir))
    if (std::strncmp(entry->d_name, prefix, length) == 0) unlinkat(dirfd(dir), entry->d_name, 0);
  closedir(dir);
}

// Removes the private directory and whatever shared-memory objects and window
// endpoints are left in this namespace or one whose name extends it (lock
// objects, blocks and windows of killed children, a test's second namespace).
void CleanUp() {
  if (getpid() != g_owner) return;  // a forked child leaving: all this is its parent's
  std::error_code ec;
  std::filesystem::remove_all(g_directory, ec);
  RemoveEntries("/dev/shm", g_shmPrefix);
  for (const char* dir : g_endpointDirs)
    if (dir[0] != '\0') RemoveEntries(dir, g_endpointPrefix);
}

__attribute__((constructor)) void IsolateThisRun() {
  if (std::getenv("VELKON_TEST_NAMESPACE") != nullptr) return;
  unsigned long long nonce = 0;
  if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
    nonce = static_cast<unsigned long long>(std::rand());
  char ns[64];
  std::snprintf(ns, sizeof ns, "%d_%016llx", static_cast<int>(getpid()), nonce);
  setenv("VELKON_TEST_NAMESPACE", ns, 1);

  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "velkon-test-XXXXXX").string();
  if (ec || mkdtemp(pattern.data()) == nullptr) {
    // Never fall back to the user's own store.
    std::fprintf(stderr, "test isolation: no private directory under the temporary directory\n");
    std::_Exit(2);
  }
  g_owner = getpid();
  std::snprintf(g_directory, sizeof g_directory, "%s", pattern.c_str());
  // The layer's names in this namespace (the value has no character the layer
  // escapes).
  std::snprintf(g_shmPrefix, sizeof g_shmPrefix, "velkon-%u-n%s", static_cast<unsigned>(getuid()),
                ns);
  std::snprintf(g_endpointPrefix, sizeof g_endpointPrefix, "velkon-n%s", ns);
  // The runtime directory a session would have, closed to others; without it
  // (CI, containers) the private directory would be made under the home.
  const std::string runtime = pattern + "/run";
  if (mkdir(runtime.c_str(), 0700) != 0 || chmod(runtime.c_str(), 0700) != 0) {
    std::fprintf(stderr, "test isolation: cannot make %s\n", runtime.c_str());
    std::filesystem::remove_all(pattern, ec);
    std::_Exit(2);
  }
  // The other places it can be, for a test that moves XDG_RUNTIME_DIR: the
  // user's runtime directory and the home.
  if (const char* userRuntime = std::getenv("XDG_RUNTIME_DIR"))
    std::snprintf(g_endpointDirs[0], sizeof g_endpointDirs[0], "%s/velkon", userRuntime);
  std::snprintf(g_endpointDirs[1], sizeof g_endpointDirs[1], "%s", HomePrivateDirectory().c_str());
  setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::atexit(CleanUp);
}

}  // namespace
