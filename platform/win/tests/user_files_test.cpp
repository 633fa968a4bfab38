// The private directory is made and used only where no other user can move it
// away or put one of theirs in its place: the home and every part below it is
// a real directory of ours or root's that no one else can write to. A refusal
// names the part, its owner and mode and what to do, and makes nothing.
#include "env_override.h"
#include "other_user.h"
#include "win/names.h"
#include "win/user_dirs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each case gets a home of its own (ours, 0755) under a temporary directory,
// and no runtime directory, so the home is where the private directory goes.
class PrivateDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkon-private-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // A new place <base>/<name> for one case, with its home (set as HOME) in it.
  std::string Home(const std::string& name) {
    const std::string home = base_ + "/" + name + "/home";
    EXPECT_EQ(::mkdir((base_ + "/" + name).c_str(), 0700), 0) << name;
    EXPECT_EQ(::mkdir(home.c_str(), 0755), 0) << home;
    ::chmod(home.c_str(), 0755);  // whatever the umask
    ::setenv("HOME", home.c_str(), 1);
    return home;
  }

  std::string base_;

 private:
  EnvOverride runtime_{"XDG_RUNTIME_DIR", nullptr};
  EnvOverride home_{"HOME", std::getenv("HOME")};  // as it was, once the cases have moved it
};

struct Refusal {
  const char* what;
  // Given the home and its place; false when it could not be arranged.
  std::function<bool(const std::string& home, const std::string& place)> arrange;
  std::function<std::string(const std::string& home)> part;                        // the part named
  std::vector<std::string> said;  // besides the part's path; "%" stands for it
};

// Each case is refused with a message naming the part, and nothing is made
// anywhere in the case's place (`home`'s parent), in the other user's parts
// least of all.
void ExpectRefused(const Refusal& c, const std::string& home) {
  SCOPED_TRACE(c.what);
  const std::string place = fs::path(home).parent_path().string();
  const auto before = other_user::Snapshot(place);
  std::string why;
  EXPECT_EQ(PrivateDirectory(&why), "");
  const std::string part = c.part(home);
  EXPECT_NE(why.find(part + " "), std::string::npos) << why;
  for (std::string text : c.said) {
    for (std::size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, part);
    EXPECT_NE(why.find(text), std::string::npos) << "wanted \"" << text << "\" in: " << why;
  }
  EXPECT_EQ(other_user::Snapshot(place), before);
}

std::string Cache(const std::string& home) { return home + "/.cache"; }
std::string System(const std::string& home) { return home + "/.cache/velkon-system"; }
std::string Itself(const std::string& home) { return home; }

TEST_F(PrivateDirectoryTest, SoundHomesGetPrivatePartsOfOurOwn) {
  const std::string below = HomePrivateSubdirectory();
  struct Case {
    const char* what;
    std::function<std::string()> arrange;  // HOME as set
    std::string real;                      // the home the parts are in
    std::vector<std::string> kept;         // parts there before, left as they were
  } const cases[] = {
      {"an empty home", [&] { return Home("empty"); }, base_ + "/empty/home", {}},
      {"a home with a .cache of ours open to reading",
       [&] {
         const std::string home = Home("cached");
         ::mkdir(Cache(home).c_str(), 0755);
         ::chmod(Cache(home).c_str(), 0755);
         return home;
       },
       base_ + "/cached/home", {".cache"}},
      {"a home reached through a link",
       [&] {
         const std::string real = Home("linked");
         const std::string link = base_ + "/linked/link";
         ::symlink(real.c_str(), link.c_str());
         ::setenv("HOME", link.c_str(), 1);
         return link;
       },
       base_ + "/linked/home", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = c.arrange();
    std::string why;
    EXPECT_EQ(PrivateDirectory(&why), home + "/" + below) << why;
    EXPECT_EQ(why, "");
    const std::vector<std::string> names = {".cache", "velkon-system", below.substr(below.rfind('/') + 1)};
    std::string part = c.real;
    for (const std::string& name : names) {
      part += "/" + name;
      struct stat st {};
      ASSERT_EQ(::lstat(part.c_str(), &st), 0) << part;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << part;
      EXPECT_EQ(st.st_uid, ::geteuid()) << part;
      const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
      EXPECT_EQ(st.st_mode & 07777, kept ? 0755u : 0700u) << part;
    }
  }
}

TEST_F(PrivateDirectoryTest, PartsOthersCouldChangeAreRefused) {
  const Refusal cases[] = {
      {"a group-writable .cache",
       [](const std::string& home, const std::string&) {
         return ::mkdir(Cache(home).c_str(), 0700) == 0 && ::chmod(Cache(home).c_str(), 0770) == 0;
       },
       Cache, {"mode 0770", "can be written by other users", "chmod go-w %"}},
      {"a velkon-system others can write to",
       [](const std::string& home, const std::string&) {
         return ::mkdir(Cache(home).c_str(), 0700) == 0 && ::mkdir(System(home).c_str(), 0700) == 0 &&
                ::chmod(System(home).c_str(), 0703) == 0;
       },
       System, {"mode 0703", "can be written by other users", "chmod go-w %"}},
      {"a .cache that is a file",
       [](const std::string& home, const std::string&) {
         std::ofstream(Cache(home)) << "x";
         return ::chmod(Cache(home).c_str(), 0600) == 0;
       },
       Cache, {"% is a file (uid " + std::to_string(::geteuid()), "mode 0600), not a directory: remove it"}},
      {"a velkon-system that links to a private directory of ours",
       [](const std::string& home, const std::string& place) {
         return ::mkdir(Cache(home).c_str(), 0700) == 0 && ::mkdir((place + "/ours").c_str(), 0700) == 0 &&
                ::symlink((place + "/ours").c_str(), System(home).c_str()) == 0;
       },
       System, {"% is a symbolic link (uid " + std::to_string(::geteuid()), "not a directory: remove it"}},
      {"a home others can write to",
       [](const std::string& home, const std::string&) { return ::chmod(home.c_str(), 01777) == 0; },
       Itself,
       {"the home directory % (uid " + std::to_string(::geteuid()),
        "mode 1777) can be written by other users", "set XDG_RUNTIME_DIR to a directory of yours closed to others, or HOME to one of yours"}},
      {"a missing home",
       [](const std::string& home, const std::string&) { return ::rmdir(home.c_str()) == 0; },
       Itself, {"the home directory % cannot be used (No such file or directory): set XDG_RUNTIME_DIR"}},
  };
  int n = 0;
  for (const Refusal& c : cases) {
    const std::string home = Home("case" + std::to_string(++n));
    ASSERT_TRUE(c.arrange(home, fs::path(home).parent_path().string())) << c.what;
    ExpectRefused(c, home);
  }
}

// Played as root: parts of another user's (uid 65534), writable by them or
// not, and their link in a place of ours.
TEST_F(PrivateDirectoryTest, PartsOfAnotherUserAreRefused) {
  if (!other_user::Possible())
    GTEST_SKIP() << "only root can give a directory to another user (uid " << other_user::kUid << ")";
  const std::string owner = "uid " + std::to_string(other_user::kUid);
  const std::string chown = "chown " + std::to_string(::geteuid()) + " % && chmod go-w %";
  auto theirs = [](const std::string& path, mode_t mode) {
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0 &&
           ::chown(path.c_str(), other_user::kUid, other_user::kGid) == 0;
  };
  const Refusal cases[] = {
      {"a .cache of theirs open to all",
       [&](const std::string& home, const std::string&) { return theirs(Cache(home), 0777); },
       Cache, {"(" + owner, "mode 0777) belongs to another user", "remove it", chown}},
      {"a velkon-system of theirs that only they can write to",
       [&](const std::string& home, const std::string&) {
         return ::mkdir(Cache(home).c_str(), 0700) == 0 && theirs(System(home), 0755);
       },
       System, {"(" + owner, "mode 0755) belongs to another user", chown}},
      {"a velkon-system that is their link to a directory of theirs open to all",
       [&](const std::string& home, const std::string& place) {
         return ::mkdir(Cache(home).c_str(), 0700) == 0 && theirs(place + "/theirs", 0777) &&
                ::symlink((place + "/theirs").c_str(), System(home).c_str()) == 0 &&
                ::lchown(System(home).c_str(), other_user::kUid, other_user::kGid) == 0;
       },
       System, {"% is a symbolic link (" + owner, "not a directory: remove it"}},
      {"a home of theirs",
       [&](const std::string& home, const std::string&) {
         return ::chown(home.c_str(), other_user::kUid, other_user::kGid) == 0;
       },
       Itself, {"the home directory % (" + owner, "mode 0755) belongs to another user", "or HOME to one of yours"}},
  };
  int n = 0;
  for (const Refusal& c : cases) {
    const std::string home = Home("case" + std::to_string(++n));
    ASSERT_TRUE(c.arrange(home, fs::path(home).parent_path().string())) << c.what;
    ExpectRefused(c, home);
  }
}

}  // namespace
