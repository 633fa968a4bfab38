// The user's home and the private directory under it that the layer uses
// when XDG_RUNTIME_DIR is not a private directory of the user's own. Header
// only, so that the tests' isolation, which links no layer, cleans up where
// the layer writes.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// $HOME when absolute, else the password entry's home; empty when neither.
inline std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

// .cache/velkon-system/run-<host>, the private directory's path under the
// home: a home may be shared by several machines, and each gets its own.
// Characters of the host name other than letters, digits, '-', '.' and '_'
// become '_', so it stays one component.
inline std::string HomePrivateSubdirectory() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::snprintf(name, sizeof name, "localhost");
  std::string host;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_';
    host += plain ? *p : '_';
  }
  return ".cache/velkon-system/run-" + host;
}

// <home>/.cache/velkon-system/run-<host>; empty without a home.
inline std::string HomePrivateDirectory() {
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : home + "/" + HomePrivateSubdirectory();
}
