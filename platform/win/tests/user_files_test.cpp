// The private directory and the settings store are kept only where no other
// user can move them away or put theirs in their place, and both are reached
// by one walk under one rule: every setup here is tried for both places. A
// sound setup is used, one of another user's making or open to others is
// refused with a line naming the part, its owner and mode and what to do, and
// nothing is made anywhere in it.
#include "env_override.h"
#include "other_user.h"
#include "win/names.h"
#include "win/registry.h"
#include "win/user_dirs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using other_user::kGid;
using other_user::kUid;

// What a program got in a place with the environment as set.
struct Outcome {
  bool used = false;
  std::string said;  // the refusal, without the program's prefix
};

Outcome UsePrivateDirectory() {
  Outcome out;
  out.used = !PrivateDirectory(&out.said).empty();
  return out;
}

// A value written and read back; a refusal is said on standard error once.
Outcome UseSettingsStore() {
  ::testing::internal::CaptureStderr();
  HKEY key = nullptr;
  // The root key: opening it looks nothing up, so the write is the first walk.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "", 0, KEY_ALL_ACCESS, &key), 0);
  const DWORD one = 1;
  const LONG set = RegSetValueExA(key, "Placed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  DWORD value = 0, size = 4;
  const LONG read = RegQueryValueExA(key, "Placed", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  // A second try says nothing new.
  const LONG again = RegSetValueExA(key, "Placed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  RegCloseKey(key);
  Outcome out;
  std::string said = ::testing::internal::GetCapturedStderr();
  out.used = set == 0 && read == 0 && value == 1 && again == 0;
  if (out.used) {
    EXPECT_EQ(said, "");
    return out;
  }
  EXPECT_EQ(set, static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(again, static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  const std::string prefix = "settings store: ";
  EXPECT_EQ(said.rfind(prefix, 0), 0u) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << "said more than once: " << said;
  if (said.rfind(prefix, 0) == 0) out.said = said.substr(prefix.size(), said.size() - prefix.size() - 1);
  return out;
}

// One of the two places: what is below the home, and what moves it elsewhere.
struct Place {
  const char* name;
  const char* first;     // the part the walk makes first below the home
  const char* variable;  // what a refusal of another user's part suggests setting
  Outcome (*use)();
  // Where what the place keeps ends up under `home` (as HOME gives it).
  std::function<std::string(const std::string& home)> dir;
};

const Place kPlaces[] = {
    {"the private directory", ".cache", "XDG_RUNTIME_DIR", UsePrivateDirectory,
     [](const std::string& home) { return home + "/" + HomePrivateSubdirectory(); }},
    {"the settings store", ".config", "XDG_CONFIG_HOME", UseSettingsStore,
     [](const std::string& home) { return home + "/.config/velkon-system"; }},
};

// What a place's last part must be when it is used, and what it holds.
void ExpectUsed(const Place& place, const std::string& home) {
  const std::string dir = place.dir(home);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
  EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
  EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  if (std::string(place.first) == ".config") {
    ASSERT_EQ(::stat((dir + "/registry").c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// Whether no user but us is in the group `gid`: none other has it as primary
// group, and its member list names us alone if anyone.
bool OnlyWeAreIn(gid_t gid) {
  const struct group* gr = ::getgrgid(gid);
  const struct passwd* me = ::getpwuid(::geteuid());
  if (gr == nullptr || me == nullptr) return false;
  const std::string name = me->pw_name;
  for (char** member = gr->gr_mem; *member != nullptr; ++member)
    if (name != *member) return false;
  bool alone = true;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent())
    if (pw->pw_gid == gid && pw->pw_uid != ::geteuid()) alone = false;
  ::endpwent();
  return alone;
}

// A case's own place: the home in it (ours, 0755) and whatever the case adds.
struct Arrangement {
  std::string place;
  std::string home;
  std::string homeVariable;  // HOME as the case sets it
  std::string first;         // the place's first part below the home, as a path
  std::string last;          // the place's last part, as a path
};

bool Theirs(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0 &&
         ::chown(path.c_str(), kUid, kGid) == 0;
}

bool Ours(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Gives the directory `path` an access control list that lets the user
// (`tag` 0x02) or the group (0x08) `id` write, besides owner rwx, group r-x
// and others r-x; its mode shows 0775.
bool LetWrite(const std::string& path, std::uint16_t tag, std::uint32_t id) {
  struct Entry {
    std::uint16_t tag, rights;
    std::uint32_t id;
  } entries[] = {{0x01, 7, ~0u}, {tag, 7, id}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
  // Version 2, then tag, rights and id per entry in the order of their tags,
  // little endian (x86).
  std::sort(std::begin(entries), std::end(entries), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  std::vector<unsigned char> list(4 + 8 * 5);
  const std::uint32_t version = 2;
  std::memcpy(list.data(), &version, 4);
  for (std::size_t i = 0; i < 5; ++i) {
    std::memcpy(&list[4 + 8 * i], &entries[i].tag, 2);
    std::memcpy(&list[6 + 8 * i], &entries[i].rights, 2);
    std::memcpy(&list[8 + 8 * i], &entries[i].id, 4);
  }
  return ::setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) == 0;
}

// An access control list that lets uid 65534 write.
bool LetTheOtherUserWrite(const std::string& path) { return LetWrite(path, 0x02, kUid); }

// Why a case cannot be tried here; empty when it can.
std::string NotRoot() { return ::geteuid() == 0 ? "" : "a home of root's needs root"; }
std::string OurGroupHasOthers() {
  return OnlyWeAreIn(::getegid()) ? "" : "our group " + std::to_string(::getegid()) + " has other users";
}
std::string OurGroupHasOthersOrNoAccessLists() {
  if (const std::string why = OurGroupHasOthers(); !why.empty()) return why;
  char tmpl[] = "/tmp/velkon-acl-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "no directory to try an access control list on";
  const bool can = LetTheOtherUserWrite(tmpl);
  const int error = errno;
  ::rmdir(tmpl);
  return can ? "" : std::string("no access control lists under /tmp: ") + std::strerror(error);
}

struct Case {
  const char* what;
  bool anotherUser;  // played as root with uid 65534
  std::string (*unavailable)();  // why the case cannot be tried here, or null
  std::function<bool(Arrangement&)> arrange;
  // Refused cases: the part named, and what else is said ("%" stands for the
  // part); `elsewhere`: the place's variable is suggested.
  bool used;
  std::function<std::string(const Arrangement&)> part;
  std::vector<std::string> said;
  bool elsewhere = false;
};

const std::string kOwnerTheirs = other_user::Named();

std::string First(const Arrangement& s) { return s.first; }
std::string Home(const Arrangement& s) { return s.homeVariable; }
std::string Last(const Arrangement& s) { return s.last; }

// The one table of setups, each tried for both places.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a sound home", false, nullptr, [](Arrangement&) { return true; }, true, nullptr, {}},
      {"a home that is a link", false, nullptr,
       [](Arrangement& s) {
         s.homeVariable = s.place + "/link";
         return ::symlink(s.home.c_str(), s.homeVariable.c_str()) == 0;
       },
       true, nullptr, {}},
      {"a part of our private group that the group may write to", false, OurGroupHasOthers,
       [](Arrangement& s) {
         return Ours(s.first, 0775) && ::chown(s.first.c_str(), static_cast<uid_t>(-1), ::getegid()) == 0;
       },
       true, nullptr, {}},
      {"a home of our private group that the group may write to", false, OurGroupHasOthers,
       [](Arrangement& s) {
         return ::chmod(s.home.c_str(), 0775) == 0 &&
                ::chown(s.home.c_str(), static_cast<uid_t>(-1), ::getegid()) == 0;
       },
       true, nullptr, {}},
      {"our own link to a directory of ours", false, nullptr,
       [](Arrangement& s) {
         return Ours(s.place + "/moved", 0700) && ::symlink((s.place + "/moved").c_str(), s.first.c_str()) == 0;
       },
       true, nullptr, {}},
      {"our own relative link to a directory of ours", false, nullptr,
       [](Arrangement& s) {
         return Ours(s.place + "/moved", 0755) && ::symlink("../moved", s.first.c_str()) == 0;
       },
       true, nullptr, {}},
      {"a link whose target lies below a root-owned sticky directory", false, nullptr,
       [](Arrangement& s) {
         // As root a sticky directory of the case's; otherwise /tmp, above
         // the case's place, which an absolute target is walked through.
         struct stat st {};
         if (::lstat("/tmp", &st) != 0 || st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0 ||
             s.place.rfind("/tmp/", 0) != 0)
           return false;
         std::string target = s.place + "/moved";
         if (::geteuid() == 0) {
           if (!Ours(s.place + "/sticky", 01777)) return false;
           target = s.place + "/sticky/moved";
         }
         return Ours(target, 0700) && ::symlink(target.c_str(), s.first.c_str()) == 0;
       },
       true, nullptr, {}},
      {"a part of our own that others may write to", false, nullptr,
       [](Arrangement& s) { return Ours(s.first, 0777); }, false,
       First, {"% (uid " + std::to_string(::geteuid()), "mode 0777) can be written by other users",
               "close it: chmod go-w %"}},
      {"a home of our own that others may write to", false, nullptr,
       [](Arrangement& s) { return ::chmod(s.home.c_str(), 0777) == 0; }, false, Home,
       {"the home directory % (uid " + std::to_string(::geteuid()), "mode 0777) can be written by other users",
        "close it: chmod go-w %, or set "}},
      {"a home of root's that all may write to, sticky as /tmp", false, NotRoot,
       [](Arrangement& s) { return ::chmod(s.home.c_str(), 01777) == 0; }, false, Home,
       {"the home directory % (uid 0 (root), mode 1777) can be written by other users"}},
      {"a part that is a file", false, nullptr,
       [](Arrangement& s) {
         std::ofstream(s.first) << "x";
         return ::chmod(s.first.c_str(), 0600) == 0;
       },
       false, First, {"% is a file (uid " + std::to_string(::geteuid()),
                      "mode 0600), not a directory: remove it, and it is made again"}},
      {"a last part that is our own link to a private directory of ours", false, nullptr,
       [](Arrangement& s) {
         std::error_code ec;
         fs::create_directories(fs::path(s.last).parent_path(), ec);
         return !ec && Ours(s.place + "/moved", 0700) &&
                ::symlink((s.place + "/moved").c_str(), s.last.c_str()) == 0;
       },
       false, Last,
       {"% is a symbolic link (uid " + std::to_string(::geteuid()),
        "not a directory: remove it, and it is made again"}},
      {"a last part that its group may write to", false, nullptr,
       [](Arrangement& s) {
         std::error_code ec;
         fs::create_directories(fs::path(s.last).parent_path(), ec);
         return !ec && Ours(s.last, 0770);
       },
       false, Last, {"% ", "0770"}},
      {"a link that leads to itself", false, nullptr,
       [](Arrangement& s) { return ::symlink(fs::path(s.first).filename().c_str(), s.first.c_str()) == 0; },
       false,
       First, {"% is a symbolic link (uid " + std::to_string(::geteuid()), "past 40 others", "(a loop?)"}, true},
      {"a missing home", false, nullptr, [](Arrangement& s) { return ::rmdir(s.home.c_str()) == 0; }, false,
       Home,
       {"the home directory % cannot be used (No such file or directory)"}, true},
      {"a part of our private group whose access control list lets another user write", false,
       OurGroupHasOthersOrNoAccessLists,
       [](Arrangement& s) {
         return Ours(s.first, 0755) && ::chown(s.first.c_str(), static_cast<uid_t>(-1), ::getegid()) == 0 &&
                LetTheOtherUserWrite(s.first);
       },
       false, First,
       {"% (uid " + std::to_string(::geteuid()),
        "mode 0775) can be written by other users named in its access control list", "close it: chmod go-w %"}},
      // Played with another user.
      {"a part of a group that other users are in, which the group may write to", true, nullptr,
       [](Arrangement& s) {
         return Ours(s.first, 0775) && ::chown(s.first.c_str(), static_cast<uid_t>(-1), kGid) == 0;
       },
       false, First,
       {"% (uid " + std::to_string(::geteuid()), "mode 0775) can be written by other users of its group",
        "(gid 65534)", "close it: chmod go-w %"}},
      {"our own link into another user's directory open to all", true, nullptr,
       [](Arrangement& s) {
         return Theirs(s.place + "/theirs", 0777) &&
                ::symlink((s.place + "/theirs").c_str(), s.first.c_str()) == 0;
       },
       false, [](const Arrangement& s) { return s.place + "/theirs"; },
       {"% (" + kOwnerTheirs + ", mode 0777) belongs to another user", "reached through the link ",
        "ask its owner or root"},
       true},
      {"another user's link to a directory of ours", true, nullptr,
       [](Arrangement& s) {
         return Ours(s.place + "/moved", 0700) &&
                ::symlink((s.place + "/moved").c_str(), s.first.c_str()) == 0 &&
                ::lchown(s.first.c_str(), kUid, kGid) == 0;
       },
       false, First,
       {"% is a symbolic link (" + kOwnerTheirs + ", mode 0777) of another user, not a directory: remove it, and "
        "it is made again",
        "follows only links of yours or root's"}},
      {"another user's part open to all", true, nullptr, [](Arrangement& s) { return Theirs(s.first, 0777); },
       false, First,
       {"% (" + kOwnerTheirs + ", mode 0777) belongs to another user", "ask its owner or root"}, true},
      {"another user's velkon-system that only they may write to", true, nullptr,
       [](Arrangement& s) { return Ours(s.first, 0700) && Theirs(s.first + "/velkon-system", 0755); }, false,
       [](const Arrangement& s) { return s.first + "/velkon-system"; },
       {"% (" + kOwnerTheirs + ", mode 0755) belongs to another user", "ask its owner or root"}, true},
      {"a home of another user's", true, nullptr,
       [](Arrangement& s) { return ::chown(s.home.c_str(), kUid, kGid) == 0; }, false, Home,
       {"the home directory % (" + kOwnerTheirs + ", mode 0755) belongs to another user",
        "ask its owner or root",
        "HOME"},
       true},
  };
  return cases;
}

class UserPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkon-places-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    SetRegistryStoreDirectory("");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // A new place for one case of one place, with its home (ours, 0755).
  Arrangement NewSetup(const Place& place, const std::string& name) {
    Arrangement s;
    s.place = base_ + "/" + name;
    s.home = s.place + "/home";
    s.homeVariable = s.home;
    s.first = s.home + "/" + place.first;
    s.last = place.dir(s.home);
    EXPECT_EQ(::mkdir(s.place.c_str(), 0700), 0) << s.place;
    EXPECT_EQ(::mkdir(s.home.c_str(), 0755), 0) << s.home;
    ::chmod(s.home.c_str(), 0755);  // whatever the umask
    return s;
  }

  // Each case of the table (those with or without another user) in each place.
  void RunCases(bool anotherUser) {
    int n = 0;
    for (const Place& place : kPlaces) {
      for (const Case& c : Cases()) {
        if (c.anotherUser != anotherUser) continue;
        SCOPED_TRACE(std::string(c.what) + ", for " + place.name);
        Arrangement s = NewSetup(place, "case" + std::to_string(++n));
        if (c.unavailable != nullptr && !c.unavailable().empty()) {
          std::cout << "not tried: " << c.what << ": " << c.unavailable() << "\n";
          continue;
        }
        ASSERT_TRUE(c.arrange(s)) << "could not arrange: " << std::strerror(errno);
        ::setenv("HOME", s.homeVariable.c_str(), 1);
        const auto before = other_user::Snapshot(s.place);
        const Outcome out = place.use();
        const auto after = other_user::Snapshot(s.place);
        if (c.used) {
          EXPECT_TRUE(out.used) << out.said;
          ExpectUsed(place, s.homeVariable);
          // What was there stays as it was, modes and all.
          for (const auto& [path, entry] : before) {
            const auto now = after.find(path);
            EXPECT_TRUE(now != after.end() && now->second == entry) << path;
          }
          continue;
        }
        EXPECT_FALSE(out.used);
        EXPECT_EQ(after, before) << "made something in a refused place";
        const std::string part = c.part(s);
        EXPECT_NE(out.said.find(part + " "), std::string::npos)
            << "wanted " << part << " named in: " << out.said;
        std::vector<std::string> said = c.said;
        if (c.elsewhere) said.push_back(std::string("set ") + place.variable);
        for (std::string text : said) {
          for (std::size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, part);
          EXPECT_NE(out.said.find(text), std::string::npos) << "wanted \"" << text << "\" in: " << out.said;
        }
        EXPECT_EQ(out.said.find("chown"), std::string::npos) << out.said;
      }
    }
  }

  std::string base_;

 private:
  EnvOverride runtime_{"XDG_RUNTIME_DIR", nullptr};
  EnvOverride config_{"XDG_CONFIG_HOME", nullptr};
  EnvOverride home_{"HOME", std::getenv("HOME")};  // as it was, once the cases have moved it
};

TEST_F(UserPlacesTest, SetupsOfOurOwnAreUsedOrRefusedAsTheRuleSays) { RunCases(false); }

TEST_F(UserPlacesTest, SetupsWithAnotherUsersPartsAreRefused) {
  if (!other_user::Possible()) GTEST_SKIP() << "only root can give a part to another user (uid " << kUid << ")";
  RunCases(true);
}

// XDG_CONFIG_HOME may name any absolute path: it is walked from "/" by the
// same rule, so /tmp above a directory of ours is fine, and another user's
// link or directory on the way is not.
TEST_F(UserPlacesTest, XdgConfigHomeIsWalkedFromTheRoot) {
  struct XdgCase {
    const char* what;
    bool anotherUser;
    std::function<std::string(const std::string& place)> arrange;  // XDG_CONFIG_HOME; empty: failed
    std::string part;  // refused: the part named, below the place; empty: used
    std::vector<std::string> said;
  } const cases[] = {
      {"a directory yet to be made under /tmp", false, [](const std::string& p) { return p + "/config"; }, "",
       {}},
      {"our own link to a directory of ours", false,
       [](const std::string& p) {
         const bool made = Ours(p + "/conf", 0700) && ::symlink((p + "/conf").c_str(), (p + "/link").c_str()) == 0;
         return made ? p + "/link" : "";
       },
       "", {}},
      {"below a directory of ours open to all", false,
       [](const std::string& p) { return Ours(p + "/open", 0777) ? p + "/open/config" : ""; }, "/open",
       {"can be written by other users", "chmod go-w "}},
      {"through another user's link", true,
       [](const std::string& p) {
         return Ours(p + "/conf", 0700) && ::symlink((p + "/conf").c_str(), (p + "/link").c_str()) == 0 &&
                        ::lchown((p + "/link").c_str(), kUid, kGid) == 0
                    ? p + "/link"
                    : "";
       },
       "/link",
       {"is a symbolic link (" + kOwnerTheirs, "of another user, not a directory: remove it"}},
      {"through our own link into another user's directory", true,
       [](const std::string& p) {
         return Theirs(p + "/theirs", 0777) && ::symlink((p + "/theirs").c_str(), (p + "/link").c_str()) == 0
                    ? p + "/link"
                    : "";
       },
       "/theirs", {"belongs to another user", "reached through the link ", "set XDG_CONFIG_HOME to"}},
  };
  int n = 0;
  for (const XdgCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherUser && !other_user::Possible()) continue;
    const std::string place = base_ + "/xdg" + std::to_string(++n);
    ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
    const std::string xdg = c.arrange(place);
    ASSERT_FALSE(xdg.empty());
    EnvOverride config("XDG_CONFIG_HOME", xdg.c_str());
    const auto before = other_user::Snapshot(place);
    const Outcome out = UseSettingsStore();
    if (c.part.empty()) {
      EXPECT_TRUE(out.used) << out.said;
      EXPECT_TRUE(fs::is_regular_file(xdg + "/velkon-system/registry"));
      continue;
    }
    EXPECT_FALSE(out.used);
    EXPECT_EQ(other_user::Snapshot(place), before);
    EXPECT_NE(out.said.find(place + c.part + " "), std::string::npos) << out.said;
    for (const std::string& text : c.said) EXPECT_NE(out.said.find(text), std::string::npos) << out.said;
  }
}

// As a user who is not root, under a .cache or .config of root's that the
// user cannot write to: the message names that part, not the one that could
// not be made in it, and says whom to ask.
TEST_F(UserPlacesTest, APartThatCannotBeMadeNamesTheDirectoryItWouldBeMadeIn) {
  if (!other_user::Possible()) GTEST_SKIP() << "playing a user who is not root needs root";
  const std::string place = base_ + "/closed";
  const std::string home = place + "/home";
  ASSERT_EQ(::chmod(base_.c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(place.c_str(), 0711), 0);
  ASSERT_TRUE(Theirs(home, 0755));
  for (const char* part : {"/.cache", "/.config"}) ASSERT_TRUE(Ours(home + part, 0755)) << part;
  const auto before = other_user::Snapshot(place);
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  {
    // The user's part: what each place said, one line each.
    other_user::Process user([&] {
      ::close(said[0]);
      ::setenv("HOME", home.c_str(), 1);
      std::string why;
      if (!PrivateDirectory(&why).empty()) return 1;
      int err[2];
      if (::pipe2(err, O_NONBLOCK) != 0 || ::dup2(err[1], 2) < 0) return 2;
      HKEY key = nullptr;
      const DWORD one = 1;
      if (RegOpenKeyExA(HKEY_CURRENT_USER, "", 0, KEY_ALL_ACCESS, &key) != 0 ||
          RegSetValueExA(key, "Placed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4) !=
              static_cast<LONG>(ERROR_ACCESS_DENIED))
        return 3;
      char text[4096];
      const ssize_t n = ::read(err[0], text, sizeof text);
      why += "\n" + std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
      return ::write(said[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 4;
    });
    ::close(said[1]);
    EXPECT_EQ(user.Release(), 0) << user.failure();
  }
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(said[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(said[0]);
  const std::string root = " (uid 0 (root), mode 0755) does not let you make velkon-system in it: ask root";
  EXPECT_NE(text.find(home + "/.cache" + root), std::string::npos) << text;
  EXPECT_NE(text.find("settings store: " + home + "/.config" + root), std::string::npos) << text;
  EXPECT_NE(text.find("set XDG_RUNTIME_DIR"), std::string::npos) << text;
  EXPECT_NE(text.find("set XDG_CONFIG_HOME"), std::string::npos) << text;
  EXPECT_EQ(text.find("/velkon-system"), std::string::npos) << text;
  EXPECT_EQ(other_user::Snapshot(place), before);
}

// HOME a link that another user flips once the program has checked where it
// leads: everything is made in the directory that was checked, nothing in
// the one it leads to now.
TEST_F(UserPlacesTest, AHomeLinkFlippedAfterItsCheckIsNotFollowed) {
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    const std::string where = base_ + "/" + place.first;
    const std::string real = where + "/real", other = where + "/other", link = where + "/home";
    ASSERT_EQ(::mkdir(where.c_str(), 0700), 0);
    ASSERT_TRUE(Ours(real, 0755));
    // As root the attacker's own directory; otherwise one of ours shows it as well.
    ASSERT_TRUE(other_user::Possible() ? Theirs(other, 0777) : Ours(other, 0755));
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    ::setenv("HOME", link.c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "", 0, KEY_ALL_ACCESS, &key), 0);
    int flips = 0;
    win_user_files_detail::SetHomeCheckedHook([&] {
      ++flips;
      const std::string flip = where + "/flip";
      EXPECT_EQ(::symlink(other.c_str(), flip.c_str()), 0);
      EXPECT_EQ(::rename(flip.c_str(), link.c_str()), 0);
    });
    if (std::string(place.first) == ".cache") {
      EXPECT_EQ(PrivateDirectory(), link + "/" + HomePrivateSubdirectory());
    } else {
      const DWORD one = 1;
      EXPECT_EQ(RegSetValueExA(key, "Placed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
    }
    win_user_files_detail::SetHomeCheckedHook(nullptr);
    RegCloseKey(key);
    EXPECT_EQ(flips, 1);
    EXPECT_EQ(fs::read_symlink(link), other);
    ExpectUsed(place, real);
    EXPECT_TRUE(other_user::Snapshot(other).empty()) << "made in the directory the link was flipped to";
  }
}

// The group and password databases of a case: the machine's own with lines
// of the case's added, seen only by a forked child, through files bound over
// /etc/group and /etc/passwd in a mount namespace of its own, so the
// machine's files stay as they are and nothing else sees the case's.
struct Databases {
  std::string group, passwd;            // the files to bind
  std::vector<std::string> groupNames;  // entries the child checks glibc reads
  std::vector<std::string> userNames;
  std::vector<std::string> absentUserNames{};  // and those it must not find
  std::string nsswitch{};  // bound over /etc/nsswitch.conf when not empty
  // The child gives up reading what its owner bits deny, so a passwd file of
  // mode 0000 cannot be read.
  bool asOwnerOnly = false;
};

// Clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the effective set.
bool DropFileAccessOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// What the child saw: `skip` when it could not be tried here, `failure` when
// the databases were not read as bound or an expectation failed in the child.
struct ChildOutcome {
  std::string skip, failure;
  Outcome out;
};

// How many checks of the running test have failed.
int FailedParts() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

ChildOutcome UseWith(const Place& place, const std::string& home, const Databases& db) {
  ChildOutcome result;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    result.failure = std::string("no pipe: ") + std::strerror(errno);
    return result;
  }
  // What is buffered is the parent's to write, not the child's as well.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    std::string message;
    if (::unshare(CLONE_NEWNS) != 0) {
      message = std::string("s") + "no mount namespace of our own: " + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(db.group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
               ::mount(db.passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
               (!db.nsswitch.empty() &&
                ::mount(db.nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)) {
      message = std::string("s") + "cannot bind the case's databases over /etc: " + std::strerror(errno);
    } else if (db.asOwnerOnly && !DropFileAccessOverride()) {
      message = std::string("f") + "cannot give up reading past the mode: " + std::strerror(errno);
    } else {
      for (const std::string& name : db.groupNames)
        if (::getgrnam(name.c_str()) == nullptr) message = "fglibc does not read the group entry " + name;
      for (const std::string& name : db.userNames)
        if (::getpwnam(name.c_str()) == nullptr) message = "fglibc does not read the password entry " + name;
      for (const std::string& name : db.absentUserNames)
        if (::getpwnam(name.c_str()) != nullptr) message = "fglibc still finds the password entry " + name;
      if (message.empty()) {
        ::setenv("HOME", home.c_str(), 1);
        // The parent's failures so far are the child's too: only new ones count.
        const int failed = FailedParts();
        const Outcome out = place.use();
        message = FailedParts() != failed ? "fan expectation failed in the child, above"
                                          : (out.used ? "u" : "r") + out.said;
      }
    }
    const bool sent = ::write(report[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(report[1]);
  std::string message;
  char chunk[4096];
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) message.append(chunk, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
    result.failure = "the child ended without a report (status " + std::to_string(status) + ")";
    return result;
  }
  const std::string text = message.substr(1);
  switch (message[0]) {
    case 's': result.skip = text; break;
    case 'f': result.failure = text; break;
    default:
      result.out.used = message[0] == 'u';
      result.out.said = text;
  }
  return result;
}

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// `n` members that are the owner (root), then `last`.
std::string RootTimes(std::size_t n, const std::string& last) {
  std::string members;
  members.reserve(5 * n + last.size());
  for (std::size_t i = 0; i < n; ++i) members += "root,";
  return members + last;
}

// A case for each place: every row forks a child, which a busy machine
// makes slow, and one case for both would come near its time limit.
class GroupEntriesTest : public UserPlacesTest, public ::testing::WithParamInterface<std::size_t> {};

// Login gives a user every group whose entries list them, each entry with the
// GID counting (groupadd -o makes a second one; a local group may share its
// GID with a directory service's): a part that its group may write to is
// used only when no entry of its GID lists another user (a name counts by
// its password entry's uid; one without an entry may be anyone) and no other
// user has the GID as primary group, and a refusal names the entry and the
// user. A password database that cannot be read may hold anyone: the
// refusal names it.

TEST_P(GroupEntriesTest, EveryEntryOfAGroupsGidCountsAndARefusalNamesTheEntryAndTheUser) {
  const Place& place = kPlaces[GetParam()];
  if (!other_user::Possible()) GTEST_SKIP() << "binding databases of the test's own over /etc needs root";
  // A GID and UID that the machine does not use, and names it does not have.
  gid_t gid = 47000;
  for (; ::getgrgid(gid) != nullptr; ++gid) {
  }
  uid_t uid = 47000;
  for (; ::getpwuid(uid) != nullptr; ++uid) {
  }
  ::setpwent();
  while (const struct passwd* pw = ::getpwent())
    ASSERT_NE(pw->pw_gid, gid) << "uid " << pw->pw_uid << " has gid " << gid << " with no group entry";
  ::endpwent();
  for (const char* name : {"velkon-grp", "velkon-alias"}) ASSERT_EQ(::getgrnam(name), nullptr) << name;
  for (const char* name : {"velkon-other", "velkon-root", "velkon-ghost"})
    ASSERT_EQ(::getpwnam(name), nullptr) << name;

  const std::string first = "velkon-grp:x:@G:\n";
  const std::string other = "velkon-other:x:@U:65534::/nonexistent:/usr/sbin/nologin\n";
  // The owner's second name: another password entry with uid 0.
  const std::string ownerAgain = other + "velkon-root:x:0:0::/root:/usr/sbin/nologin\n";
  const std::string ofGroup = "can be written by other users of its group velkon-grp (gid @G), as ";
  const std::string inList = "can be written by other users named in its access control list, as it lets the "
                             "group velkon-grp (gid @G) write and ";
  // How the child's password database reads, through "files" alone. glibc
  // tells a name's look-up that it cannot open /etc/passwd, where a service
  // after "files" would say only that no one has the name: as one listing no
  // one (kEmpty) does. Its enumeration ends at once in both.
  enum class Passwords { kReadable, kUnreadable, kEmpty };
  struct GroupCase {
    const char* what;
    std::string groups;  // lines added to /etc/group: "@G" is the GID, "@U" the other user's UID
    std::string users;   // lines added to /etc/passwd
    bool acl;            // the GID reaches the part through its access control list, not as its group
    std::string said;    // refused: what follows the part's owner and mode; empty: used
    Passwords passwords = Passwords::kReadable;
  } const cases[] = {
      {"a second entry of the GID that lists another user", first + "velkon-alias:x:@G:velkon-other\n", other,
       false, ofGroup + "its entry velkon-alias lists the user velkon-other"},
      {"a second entry of the GID that lists the owner alone", first + "velkon-alias:x:@G:root\n", other, false,
       ""},
      {"a second entry of the GID with no members", first + "velkon-alias:x:@G:\n", other, false, ""},
      {"a second entry of the GID that lists the owner, then another user",
       first + "velkon-alias:x:@G:root,velkon-other\n", other, false,
       ofGroup + "its entry velkon-alias lists the user velkon-other"},
      {"the first entry of the GID listing another user", "velkon-grp:x:@G:velkon-other\n", other, false,
       ofGroup + "its entry velkon-grp lists the user velkon-other"},
      {"a user whose primary group is the GID", first,
       "velkon-other:x:@U:@G::/nonexistent:/usr/sbin/nologin\n", false,
       ofGroup + "it is the primary group of uid @U (velkon-other)"},
      {"a second entry listing another user after lines that are no entries",
       first + "this line is no entry\n:::\n\nvelkon-bad:x:none:velkon-other\nvelkon-alias:x:@G:velkon-other\n",
       other, false, ofGroup + "its entry velkon-alias lists the user velkon-other"},
      // Larger than the first buffer: read again in a larger one.
      {"a second entry listing another user after thousands of members",
       first + "velkon-alias:x:@G:" + RootTimes(20000, "velkon-other") + "\n", other, false,
       ofGroup + "its entry velkon-alias lists the user velkon-other"},
      // Login reads it all; what cannot be read may hold others.
      {"a second entry too large to read", first + "velkon-alias:x:@G:" + RootTimes(300000, "root") + "\n", other,
       false, ofGroup + "the group database has an entry too large to read"},
      {"an access control list naming the group, whose second entry lists another user",
       first + "velkon-alias:x:@G:velkon-other\n", other, true,
       inList + "its entry velkon-alias lists the user velkon-other"},
      {"an access control list naming the group, whose second entry lists the owner alone",
       first + "velkon-alias:x:@G:root\n", other, true, ""},
      // A member is a user by uid: the owner under a second name is the owner;
      // a name with no password entry may be anyone.
      {"a second entry of the GID that lists the owner under a second name", first + "velkon-alias:x:@G:velkon-root\n",
       ownerAgain, false, ""},
      {"the first entry of the GID listing the owner under both names", "velkon-grp:x:@G:velkon-root,root\n",
       ownerAgain, false, ""},
      {"a second entry listing the owner under a second name, then a name with no password entry",
       first + "velkon-alias:x:@G:velkon-root,velkon-ghost\n", ownerAgain, false,
       ofGroup + "its entry velkon-alias lists the user velkon-ghost"},
      {"an access control list naming the group, whose second entry lists the owner under a second name",
       first + "velkon-alias:x:@G:velkon-root\n", ownerAgain, true, ""},
      // What cannot be read may hold others; the refusal says so, not that
      // the name is someone else's.
      {"a second entry that lists the owner under a second name, the password database unreadable",
       first + "velkon-alias:x:@G:velkon-root\n", ownerAgain, false,
       ofGroup + "the password database cannot be read (Permission denied)", Passwords::kUnreadable},
      {"a second entry that lists the owner under a second name, the password database listing no one",
       first + "velkon-alias:x:@G:velkon-root\n", ownerAgain, false,
       ofGroup + "the password database cannot be read", Passwords::kEmpty},
      {"no entry of the GID with members, the password database unreadable", first + "velkon-alias:x:@G:\n",
       other, false, ofGroup + "the password database cannot be read", Passwords::kUnreadable},
  };
  const std::string gidText = std::to_string(gid), uidText = std::to_string(uid);
  const auto filled = [&](const std::string& text) { return Replaced(Replaced(text, "@G", gidText), "@U", uidText); };
  const std::string machineGroups = FileText("/etc/group"), machineUsers = FileText("/etc/passwd");
  ASSERT_FALSE(machineGroups.empty());
  ASSERT_FALSE(machineUsers.empty());
  int n = 0;
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", for " + place.name);
    Arrangement s = NewSetup(place, "group" + std::to_string(++n));
    if (c.acl) {
      if (const std::string why = OurGroupHasOthersOrNoAccessLists(); !why.empty()) {
        std::cout << "not tried: " << c.what << ": " << why << "\n";
        continue;
      }
      ASSERT_TRUE(Ours(s.first, 0755) && ::chown(s.first.c_str(), static_cast<uid_t>(-1), ::getegid()) == 0 &&
                  LetWrite(s.first, 0x08, gid))
          << std::strerror(errno);
    } else {
      ASSERT_TRUE(Ours(s.first, 0775) && ::chown(s.first.c_str(), static_cast<uid_t>(-1), gid) == 0)
          << std::strerror(errno);
    }
    Databases db{s.place + "/group", s.place + "/passwd", {"velkon-grp"}, {"velkon-other"}};
    const std::string groups = filled(c.groups);
    if (groups.find("\nvelkon-alias:") != std::string::npos) db.groupNames.push_back("velkon-alias");
    if (c.users.find("velkon-root:") != std::string::npos) db.userNames.push_back("velkon-root");
    std::ofstream(db.group) << machineGroups << groups;
    std::ofstream(db.passwd) << (c.passwords == Passwords::kEmpty ? "" : machineUsers + filled(c.users));
    ASSERT_EQ(::chmod(db.group.c_str(), 0644) |
                  ::chmod(db.passwd.c_str(), c.passwords == Passwords::kUnreadable ? 0 : 0644),
              0);
    // Without a readable password database, root has no name either.
    std::string ownerShown = "uid 0 (root)";
    if (c.passwords != Passwords::kReadable) {
      db.nsswitch = s.place + "/nsswitch.conf";
      std::ofstream(db.nsswitch) << "passwd: files\ngroup: files\n";
      db.userNames.clear();
      db.absentUserNames = {"root"};
      db.asOwnerOnly = c.passwords == Passwords::kUnreadable;
      ownerShown = "uid 0";
    }

    const auto before = other_user::Snapshot(s.home);
    const ChildOutcome child = UseWith(place, s.homeVariable, db);
    if (!child.skip.empty()) GTEST_SKIP() << child.skip;
    if (!child.failure.empty()) {
      ADD_FAILURE() << child.failure;
      continue;
    }
    if (c.said.empty()) {
      EXPECT_TRUE(child.out.used) << child.out.said;
      ExpectUsed(place, s.home);
      continue;
    }
    EXPECT_FALSE(child.out.used);
    EXPECT_EQ(other_user::Snapshot(s.home), before) << "made something in a refused place";
    const std::string said = s.first + " (" + ownerShown + ", mode 0775) " + filled(c.said) + ": ";
    EXPECT_NE(child.out.said.find(said), std::string::npos) << "wanted \"" << said << "\" in: " << child.out.said;
    EXPECT_NE(child.out.said.find("close it: chmod go-w " + s.first), std::string::npos) << child.out.said;
  }
  // The machine's own databases are as they were.
  EXPECT_EQ(::getgrnam("velkon-grp"), nullptr);
  EXPECT_EQ(::getgrgid(gid), nullptr);
  EXPECT_EQ(::getpwnam("velkon-other"), nullptr);
  EXPECT_EQ(::getpwnam("velkon-root"), nullptr);
}

// "the settings store": SettingsStore.
std::string PlaceName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string_view words = kPlaces[info.param].name;
  if (words.starts_with("the ")) words.remove_prefix(4);
  std::string name;
  bool up = true;
  for (char c : words) {
    if (c == ' ') {
      up = true;
      continue;
    }
    name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return name;
}
INSTANTIATE_TEST_SUITE_P(BothPlaces, GroupEntriesTest, ::testing::Range<std::size_t>(0, std::size(kPlaces)),
                         PlaceName);

}  // namespace
