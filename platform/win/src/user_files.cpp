#include "user_files.h"

#include "win/names.h"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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

// As many links as the kernel follows on one path.
constexpr int kMostLinks = 40;
// Password and group entries larger than this are taken as unreadable.
constexpr std::size_t kMostEntry = 1 << 20;

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& HomeCheckedHook() {
  static std::function<void()> hook;
  return hook;
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Runs a getpw*_r/getgr*_r `lookup(buffer)` again with a larger buffer while
// the entry does not fit, up to kMostEntry; its last result.
template <typename Lookup>
int WithRoomFor(std::vector<char>& buffer, Lookup lookup) {
  int rc;
  while ((rc = lookup(buffer)) == ERANGE && buffer.size() < kMostEntry) buffer.resize(buffer.size() * 2);
  return rc;
}

// The user's name, empty when the password database has none.
std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  const int rc = WithRoomFor(buffer, [&](std::vector<char>& b) {
    return getpwuid_r(uid, &pw, b.data(), b.size(), &found);
  });
  if (rc != 0 || found == nullptr || found->pw_name == nullptr) return {};
  return found->pw_name;
}

// "uid 65534 (nobody)"; the name when the password database has one.
std::string UserShown(uid_t uid) {
  const std::string name = UserName(uid);
  return "uid " + std::to_string(uid) + (name.empty() ? "" : " (" + name + ")");
}

// "uid 65534 (nobody), mode 0777".
std::string OwnerAndMode(const struct stat& st) { return UserShown(st.st_uid) + ", mode " + Octal(st.st_mode); }

bool OursOrRoot(uid_t uid) { return uid == geteuid() || uid == 0; }

// Who can mend a part that is not ours.
std::string Mender(uid_t owner) { return owner == 0 ? "root" : "its owner or root"; }

// getpwent_r and getgrent_r each walk one enumeration per process.
std::mutex& EnumerationMutex() {
  static std::mutex m;
  return m;
}

// Why a look-up in the `database` ("group", "password") failed with `rc`.
std::string Unreadable(const char* database, int rc) {
  if (rc == ERANGE) return std::string("the ") + database + " database has an entry too large to read";
  return std::string("the ") + database + " database cannot be read" +
         (rc != 0 ? " (" + std::string(std::strerror(rc)) + ")" : "");
}

// Whether the password database lists anyone. glibc ends the enumeration of
// an /etc/passwd it cannot open as if it were empty, and a service after
// "files" answers every name not found; yet a readable one lists root.
bool PasswordsListed(std::vector<char>& buffer) {
  std::lock_guard lock(EnumerationMutex());
  setpwent();
  struct passwd storage {};
  struct passwd* entry = nullptr;
  const int rc = WithRoomFor(buffer, [&](std::vector<char>& b) {
    return getpwent_r(&storage, b.data(), b.size(), &entry);
  });
  endpwent();
  return rc == 0 && entry != nullptr;
}

// Walks the rest of a get*ent_r enumeration until `check` names someone;
// an entry that did not fit is read again, and one that cannot be read is
// named as a reason too. Empty when the enumeration ends without one.
template <typename Entry, typename Next, typename Check>
std::string ScanEntries(const char* database, std::vector<char>& buffer, Next next, Check check) {
  Entry storage{};
  std::string who;
  while (who.empty()) {
    Entry* entry = nullptr;
    const int rc =
        WithRoomFor(buffer, [&](std::vector<char>& b) { return next(&storage, b.data(), b.size(), &entry); });
    if (rc == ENOENT) break;
    who = rc != 0 || entry == nullptr ? Unreadable(database, rc) : check(*entry);
  }
  return who;
}

// A group entry's name and members, copied out of the buffer it was read into.
struct GroupEntry {
  std::string name;
  std::vector<std::string> members;

  explicit GroupEntry(const struct group& entry) : name(entry.gr_name != nullptr ? entry.gr_name : "") {
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
      members.emplace_back(*member);
  }
};

// Whether a user other than `owner` is, or may be, in the group `gid`, and
// who: "its entry staff lists the user mallory", "it is the primary group of
// uid 1001 (mallory)"; empty when no one. Login (initgroups) reads every
// entry that carries the GID, so a second one (groupadd -o, or a local group
// clashing with a directory service's) gives its members the group as well;
// each is read. A member is the user its name's password entry gives, so the
// owner listed under a second name of the same uid is the owner; a name
// without an entry may be anyone. The rule that Debian's OpenSSH applies to a
// group-writable ~/.ssh. A group or password database that cannot be read
// counts as holding others. *groupName gets the name of the group's first
// entry.
std::string OthersInGroup(gid_t gid, uid_t owner, std::string* groupName) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buffer(4096);
  int rc = WithRoomFor(buffer, [&](std::vector<char>& b) {
    return getgrgid_r(gid, &gr, b.data(), b.size(), &found);
  });
  if (rc != 0) return Unreadable("group", rc);
  if (found == nullptr) return "the group database has no entry for it";
  if (found->gr_name != nullptr) *groupName = found->gr_name;
  // Names found to be the owner's; an entry may list the owner thousands of
  // times, and every entry of the GID is read twice.
  std::unordered_set<std::string> ownersNames;
  std::vector<char> userBuffer(4096);
  // Empty when `name` is the owner's; why it may be someone else's otherwise.
  const auto notOwner = [&](const std::string& name, const std::string& entryName) -> std::string {
    if (ownersNames.count(name) != 0) return {};
    struct passwd pw {};
    struct passwd* user = nullptr;
    const int lookedUp = WithRoomFor(userBuffer, [&](std::vector<char>& b) {
      return getpwnam_r(name.c_str(), &pw, b.data(), b.size(), &user);
    });
    // A name the database cannot tell about may be the owner's second one:
    // the refusal is for the database, not for the name.
    if (lookedUp != 0) return Unreadable("password", lookedUp);
    if (user == nullptr && !PasswordsListed(userBuffer)) return Unreadable("password", 0);
    if (user == nullptr || user->pw_uid != owner) return "its entry " + entryName + " lists the user " + name;
    ownersNames.insert(name);
    return {};
  };
  // A member of `entry` other than the owner, named; empty when none.
  const auto other = [&](const GroupEntry& entry) -> std::string {
    for (const std::string& member : entry.members)
      if (std::string why = notOwner(member, entry.name); !why.empty()) return why;
    return {};
  };
  // The first entry as looked up by its GID: a directory service may list
  // its groups only so.
  std::string who = other(GroupEntry(*found));
  if (!who.empty()) return who;

  // The entries of the GID are gathered first and their members looked up
  // after the walk, which a look-up in its midst could disturb.
  std::vector<GroupEntry> entries;
  std::string unreadable;
  {
    std::lock_guard lock(EnumerationMutex());
    setgrent();
    unreadable = ScanEntries<struct group>("group", buffer, getgrent_r, [&](const struct group& entry) {
      if (entry.gr_gid == gid) entries.emplace_back(entry);
      return std::string();
    });
    endgrent();
  }
  // The walk stops at an entry it cannot read: those before it come first.
  for (const GroupEntry& entry : entries)
    if (who = other(entry); !who.empty()) return who;
  if (!unreadable.empty()) return unreadable;

  std::lock_guard lock(EnumerationMutex());
  setpwent();
  bool listed = false;
  who = ScanEntries<struct passwd>("password", buffer, getpwent_r, [&](const struct passwd& entry) {
    listed = true;
    if (entry.pw_gid != gid || entry.pw_uid == owner) return std::string();
    return "it is the primary group of uid " + std::to_string(entry.pw_uid) +
           (entry.pw_name != nullptr ? " (" + std::string(entry.pw_name) + ")" : "");
  });
  endpwent();
  // One that lists no one was not read (see PasswordsListed).
  return who.empty() && !listed ? Unreadable("password", 0) : who;
}

// Whether the access control list of the directory `fd` lets a user other
// than `owner` write to it, and who: a named user, or a named group that
// holds another user ("it lets uid 1001 (mallory) write"); empty when no
// one. Their rights are bounded by the list's mask, the group bits of the
// mode, so this matters only when those allow writing. A list that cannot be
// read counts as letting others write.
std::string OthersInAccessList(int fd, uid_t owner) {
  // The list is read through the descriptor's path: an O_PATH descriptor has
  // no extended attributes of its own.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<unsigned char> list(256);
  ssize_t n;
  while ((n = getxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size())) < 0 &&
         errno == ERANGE && list.size() < kMostEntry)
    list.resize(list.size() * 2);
  if (n < 0) {
    const int error = errno;
    if (error == ENODATA || error == ENOTSUP) return {};
    return "the list cannot be read (" + std::string(std::strerror(error)) + ")";
  }
  // A version word, then entries of a tag, the rights and an id, little endian.
  constexpr std::uint16_t kUser = 0x02, kGroup = 0x08, kWrite = 0x02;
  constexpr std::size_t kEntry = 8;
  const auto size = static_cast<std::size_t>(n);
  if (size < 4 || (size - 4) % kEntry != 0) return "the list cannot be read";
  for (std::size_t at = 4; at < size; at += kEntry) {
    std::uint16_t tag, rights;
    std::uint32_t id;
    std::memcpy(&tag, &list[at], 2);
    std::memcpy(&rights, &list[at + 2], 2);
    std::memcpy(&id, &list[at + 4], 4);
    tag = le16toh(tag);
    rights = le16toh(rights);
    id = le32toh(id);
    if ((rights & kWrite) == 0) continue;
    if (tag == kUser && id != owner) return "it lets " + UserShown(id) + " write";
    if (tag == kGroup) {
      std::string name;
      const std::string who = OthersInGroup(id, owner, &name);
      if (!who.empty())
        return "it lets the group " + (name.empty() ? "" : name + " ") + "(gid " + std::to_string(id) +
               ") write and " + who;
    }
  }
  return {};
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string Parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path + "/..";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The parts of a path; "" and "." name nothing.
std::deque<std::string> Split(const std::string& path) {
  std::deque<std::string> parts;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") parts.push_back(part);
    begin = end + 1;
  }
  return parts;
}

// A link's target, read from the link's own descriptor; empty on failure.
std::string ReadLink(int linkFd) {
  std::vector<char> buffer(256);
  while (true) {
    const ssize_t n = readlinkat(linkFd, "", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= kMostEntry) {
      errno = ENAMETOOLONG;
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

// One walk from an accepted directory down to the last part.
class Walker {
 public:
  Walker(const UserDirectoryPurpose& purpose, std::string* why) : purpose_(purpose), why_(why) {}
  ~Walker() {
    if (fd_ >= 0) close(fd_);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Starts at "/", checked as any directory on the way.
  bool StartAtRoot() {
    Take(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/");
    if (fd_ < 0) {
      const int error = errno;
      return Reject("cannot open / (" + std::string(std::strerror(error)) + "): " + purpose_.elsewhere);
    }
    return Accepted(false);
  }

  // Starts at the home, as HOME or the password entry gives it, a link or
  // not: opened once, and the directory it reaches checked.
  bool StartAtHome(const std::string& home) {
    Take(open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), home);
    if (fd_ < 0) {
      const int error = errno;
      if (error == ENOENT && !purpose_.create) {
        Missing();
        return false;
      }
      return Reject("the home directory " + home + " cannot be used (" + std::strerror(error) +
                    "): " + purpose_.elsewhere);
    }
    home_ = true;
    if (!Accepted(false)) return false;
    std::function<void()> hook;
    {
      std::lock_guard lock(HookMutex());
      hook = HomeCheckedHook();
    }
    if (hook) hook();
    return true;
  }

  // Starts at a directory already opened and checked (the runtime directory).
  void StartAt(int fd, const std::string& shown) { Take(fd, shown); }

  // Walks `parts` down from the start; the last part's descriptor or -1.
  int Down(std::deque<std::string> parts) {
    if (parts.empty() && !Accepted(true)) return -1;
    int links = 0;
    while (!parts.empty()) {
      const std::string name = parts.front();
      parts.pop_front();
      const bool last = parts.empty();
      if (name == "..") {
        const int up = openat(fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up < 0) {
          const int error = errno;
          return Refuse("cannot open the directory above " + shown_ + " (" + std::strerror(error) +
                        "): " + purpose_.elsewhere);
        }
        Take(up, Parent(shown_));
        if (!Accepted(last)) return -1;
        continue;
      }
      const std::string path = Join(shown_, name);
      // As a directory first, so that an automount point is mounted; then,
      // when it is none, whatever it is, a link not followed.
      constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
      int next = openat(fd_, name.c_str(), kFlags | O_DIRECTORY);
      if (next < 0 && errno == ENOENT) {
        if (!purpose_.create) return Missing();
        if (mkdirat(fd_, name.c_str(), 0700) != 0 && errno != EEXIST) return CannotReach(name, "make", errno);
        next = openat(fd_, name.c_str(), kFlags | O_DIRECTORY);
      }
      if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) next = openat(fd_, name.c_str(), kFlags);
      if (next < 0) return CannotReach(name, "reach", errno);
      struct stat st {};
      if (fstat(next, &st) != 0) {
        const int error = errno;
        close(next);
        return Refuse("cannot examine " + path + " (" + std::strerror(error) + "): " + purpose_.elsewhere);
      }
      // A link on the way is followed; the last part is a real directory.
      if (S_ISLNK(st.st_mode) && !last) {
        // The link lies in a directory that passed, so only we or root can
        // have put it there or can change it; its target is read from its
        // own descriptor.
        if (!OursOrRoot(st.st_uid)) {
          close(next);
          return Refuse(path + " is a symbolic link (" + OwnerAndMode(st) + ") of another user, not a directory: " +
                        RemoveIt(st) + "; " + purpose_.what + " follows only links of yours or root's");
        }
        if (++links > kMostLinks) {
          close(next);
          return Refuse(path + " is a symbolic link (" + OwnerAndMode(st) + ") past " +
                        std::to_string(kMostLinks) + " others on the way to " + purpose_.what +
                        " (a loop?): mend the links, or " + purpose_.elsewhere);
        }
        const std::string target = ReadLink(next);
        const int error = errno;
        close(next);
        if (target.empty())
          return Refuse("cannot read the link " + path + " (" + std::strerror(error) +
                        "): " + purpose_.elsewhere);
        via_ = path;
        std::deque<std::string> more = Split(target);
        parts.insert(parts.begin(), more.begin(), more.end());
        if (target[0] == '/' && !StartAtRoot()) return -1;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        close(next);
        const std::string kind = S_ISREG(st.st_mode)   ? "a file"
                                 : S_ISLNK(st.st_mode) ? "a symbolic link"
                                                       : "a special file";
        return Refuse(path + " is " + kind + " (" + OwnerAndMode(st) + "), not a directory: " + RemoveIt(st));
      }
      Take(next, path);
      if (!Accepted(last)) return -1;
    }
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void Take(int fd, const std::string& shown) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    shown_ = shown;
    home_ = false;
  }

  int Refuse(std::string text) {
    if (why_ != nullptr) *why_ = std::move(text);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    errno = EACCES;
    return -1;
  }

  bool Reject(std::string text) {
    Refuse(std::move(text));
    return false;
  }

  int Missing() {
    if (why_ != nullptr) why_->clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    errno = ENOENT;
    return -1;
  }

  // What to do about `st`, which is in the way in the directory reached:
  // the user may remove whatever is in a directory of theirs.
  std::string RemoveIt(const struct stat& st) const {
    struct stat parent {};
    if (fstat(fd_, &parent) == 0 && parent.st_uid == geteuid()) return "remove it, and it is made again";
    return "ask " + Mender(st.st_uid) + " to remove it, or " + purpose_.elsewhere;
  }

  // The directory reached, with its owner and mode: "the home directory
  // /home/u (uid 1000 (u), mode 0755)".
  std::string Label(const struct stat& st) const {
    return (home_ ? "the home directory " : "") + shown_ + " (" + OwnerAndMode(st) + ")";
  }

  std::string Reason() const {
    return std::string(purpose_.what) + (via_.empty() ? "" : ", reached through the link " + via_ + ",") +
           " is kept only under directories of yours or root's that no one else can write to";
  }

  // Whether the directory reached may be where it is: a part on the way, or
  // the last part.
  bool Accepted(bool last) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
      const int error = errno;
      return Reject("cannot examine " + shown_ + " (" + std::strerror(error) + "): " + purpose_.elsewhere);
    }
    if (last && purpose_.privateLast) {
      // Where the endpoints and the lock file are: ours alone.
      if (st.st_uid != geteuid())
        return Reject(shown_ + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                      std::to_string(geteuid()) + ": only its owner or root can remove it");
      if ((st.st_mode & 077) == 0) return true;
      return Reject(shown_ + " is open to other users (mode " + Octal(st.st_mode) +
                    "): make it private with chmod 700 " + shown_);
    }
    if (last && st.st_uid != geteuid())
      return Reject(Label(st) + " belongs to another user: " + purpose_.what + " must be yours; ask " +
                    Mender(st.st_uid) + " to remove it, or " + purpose_.elsewhere);
    if (!OursOrRoot(st.st_uid))
      return Reject(Label(st) + " belongs to another user: " + Reason() +
                    "; ask its owner or root to remove it " + "or make it yours, " +
                    (via_.empty() ? "" : "point the link " + via_ + " to a directory of yours, ") + "or " +
                    purpose_.elsewhere);
    // Like /tmp: in a sticky directory no one else can rename or remove the
    // parts of ours or root's below it; but it is neither the home nor the
    // last part, where things are kept.
    if (!last && !home_ && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return true;
    std::string problem;
    if ((st.st_mode & S_IWOTH) != 0) {
      problem = "can be written by other users";
    } else if (last && (st.st_mode & S_IWGRP) != 0) {
      problem = "can be written by its group";  // what is kept there is ours alone
    } else if ((st.st_mode & S_IWGRP) != 0) {
      std::string groupName;
      if (const std::string who = OthersInGroup(st.st_gid, st.st_uid, &groupName); !who.empty())
        problem = "can be written by other users of its group " + (groupName.empty() ? "" : groupName + " ") +
                  "(gid " + std::to_string(st.st_gid) + "), as " + who;
      else if (const std::string named = OthersInAccessList(fd_, st.st_uid); !named.empty())
        problem = "can be written by other users named in its access control list, as " + named;
    }
    if (problem.empty()) return true;
    const std::string chmod = "chmod go-w " + shown_;
    return Reject(Label(st) + " " + problem + ": " + Reason() + "; " +
                  (st.st_uid == geteuid()
                       ? "close it: " + chmod + (home_ ? ", or " + purpose_.elsewhere : "")
                       : "ask root to close it (" + chmod + "), or " + purpose_.elsewhere));
  }

  // Making or reaching `name` failed: a refusal by its parent (the part
  // reached) names the parent, else the part itself.
  int CannotReach(const std::string& name, const char* verb, int error) {
    struct stat st {};
    if ((error == EACCES || error == EPERM) && fstat(fd_, &st) == 0) {
      const std::string advice =
          st.st_uid == geteuid() ? "let yourself in: chmod u+wx " + shown_
                                 : "ask " + Mender(st.st_uid) +
                                       (std::strcmp(verb, "make") == 0 ? " to make " + name + " there for you"
                                                                       : " to let you in") +
                                       ", or " + purpose_.elsewhere;
      return Refuse(Label(st) + " does not let you " + verb + " " + name + " in it: " + advice);
    }
    return Refuse(std::string("cannot ") + verb + " " + Join(shown_, name) + " (" + std::strerror(error) +
                  "): " + purpose_.elsewhere);
  }

  const UserDirectoryPurpose& purpose_;
  std::string* why_;
  int fd_ = -1;
  std::string shown_;  // the path of the directory reached, links' targets in their place
  std::string via_;    // the last link followed, for messages
  bool home_ = false;  // the directory reached is the home as given
};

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

}  // namespace

int OpenUserDirectory(WalkStart start, const std::string& below, const UserDirectoryPurpose& purpose,
                      std::string* path, std::string* why) {
  Walker walker(purpose, why);
  if (start == WalkStart::kRoot) {
    if (path != nullptr) *path = below;
    if (below.empty() || below[0] != '/') {
      if (why != nullptr) *why = "no directory for " + std::string(purpose.what) + ": " + purpose.elsewhere;
      errno = EINVAL;
      return -1;
    }
    return walker.StartAtRoot() ? walker.Down(Split(below)) : -1;
  }
  // The home's path is looked up here only: what is checked is what is used.
  const std::string home = HomeDirectory();
  if (path != nullptr) *path = home.empty() ? std::string() : Join(home, below);
  if (home.empty()) {
    if (why != nullptr) *why = "there is no home directory: " + purpose.elsewhere;
    errno = ENOENT;
    return -1;
  }
  return walker.StartAtHome(home) ? walker.Down(Split(below)) : -1;
}

// The same rule in every process of the user, so they all meet in one place.
int OpenPrivateDirectory(std::string* path, std::string* why) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const int runtimeFd = OpenRuntimeDirectory(runtime);
  if (runtimeFd >= 0) {
    const UserDirectoryPurpose purpose{
        "the private directory",
        "set XDG_RUNTIME_DIR to another directory of yours closed to others, or unset it to use the home",
        true, true};
    if (path != nullptr) *path = Join(runtime, "velkon");
    Walker walker(purpose, why);
    walker.StartAt(runtimeFd, runtime);
    return walker.Down({"velkon"});
  }
  const UserDirectoryPurpose purpose{
      "the private directory",
      "set XDG_RUNTIME_DIR to a directory of yours closed to others, or HOME to "
      "one of yours that others cannot write to",
      true, true};
  std::string dir, reason;
  const int fd = OpenUserDirectory(WalkStart::kHome, HomePrivateSubdirectory(), purpose, &dir, &reason);
  if (path != nullptr) *path = dir;
  if (fd < 0 && dir.empty())
    reason =
        "no private directory: XDG_RUNTIME_DIR is not a directory of our own closed to others, and there is "
        "no home directory";
  if (why != nullptr) *why = reason;
  return fd;
}

std::string PrivateDirectory(std::string* why) {
  std::string path;
  const int fd = OpenPrivateDirectory(&path, why);
  if (fd < 0) return {};
  close(fd);
  return path;
}

namespace win_user_files_detail {
void SetHomeCheckedHook(std::function<void()> hook) {
  std::lock_guard lock(HookMutex());
  HomeCheckedHook() = std::move(hook);
}
}  // namespace win_user_files_detail
