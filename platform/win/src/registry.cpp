#include "win/registry.h"

#include "user_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

// An open key: the root it hangs from, its normalised path and the rights it
// was opened with. The two predefined roots are recognised by address only.
struct HKEY__ {
  bool localMachine = false;
  std::string path;
  REGSAM access = 0;
};

HKEY__ win_detail::currentUserRoot;
HKEY__ win_detail::localMachineRoot;

namespace {

// ---- the in-memory image of the store file ------------------------------------

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string bytes;
};

struct Key {
  std::string path;
  std::vector<Value> values;
};

struct Store {
  std::vector<Key> keys;
};

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

// Splits on backslashes and drops empty components, so "a\\b\" names a\b.
std::string Normalise(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out.append(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

std::string Join(const std::string& parent, const char* subKey) {
  std::string sub = Normalise(subKey != nullptr ? subKey : "");
  if (parent.empty()) return sub;
  if (sub.empty()) return parent;
  return parent + '\\' + sub;
}

Key* FindKey(Store& store, std::string_view path) {
  for (Key& k : store.keys)
    if (SameName(k.path, path)) return &k;
  return nullptr;
}

// Creates the key and every missing parent; returns the key and whether it was new.
std::pair<Key*, bool> EnsureKey(Store& store, const std::string& path) {
  if (Key* k = FindKey(store, path)) return {k, false};
  std::size_t pos = 0;
  while ((pos = path.find('\\', pos)) != std::string::npos) {
    std::string parent = path.substr(0, pos);
    if (FindKey(store, parent) == nullptr) store.keys.push_back(Key{parent, {}});
    ++pos;
  }
  store.keys.push_back(Key{path, {}});
  return {&store.keys.back(), true};
}

Value* FindValue(Key& key, std::string_view name) {
  for (Value& v : key.values)
    if (SameName(v.name, name)) return &v;
  return nullptr;
}

// ---- file format -----------------------------------------------------------------
// One record per line, fields separated by tabs:
//   K <path>
//   V <path> <value name> <type> <data as hex>
// Paths and names escape control characters, '%' and 0x7f as %XX. A line that
// does not parse is skipped, so a damaged file loses only what it damaged.

std::string Escape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '%' || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigit(s[i + 1]);
    int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigit(s[i]);
    int lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (true) {
    std::size_t j = line.find('\t', i);
    if (j == std::string_view::npos) {
      fields.push_back(line.substr(i));
      return fields;
    }
    fields.push_back(line.substr(i, j - i));
    i = j + 1;
  }
}

void ParseLine(Store& store, std::string_view line) {
  std::vector<std::string_view> f = SplitTabs(line);
  if (f.size() == 2 && f[0] == "K") {
    auto path = Unescape(f[1]);
    if (path && Normalise(*path) == *path) EnsureKey(store, *path);
    return;
  }
  if (f.size() != 5 || f[0] != "V") return;
  auto path = Unescape(f[1]);
  auto name = Unescape(f[2]);
  auto data = FromHex(f[4]);
  if (!path || !name || !data || Normalise(*path) != *path) return;
  if (f[3].empty() || f[3].size() > 10 ||
      !std::all_of(f[3].begin(), f[3].end(), [](char c) { return c >= '0' && c <= '9'; }))
    return;
  unsigned long type = std::strtoul(std::string(f[3]).c_str(), nullptr, 10);
  if (type > 0xFFFFFFFFul) return;
  Key* key = EnsureKey(store, *path).first;
  Value* v = FindValue(*key, *name);
  if (v == nullptr) {
    key->values.push_back(Value{*name, static_cast<DWORD>(type), std::move(*data)});
  } else {
    v->type = static_cast<DWORD>(type);
    v->bytes = std::move(*data);
  }
}

Store Parse(const std::string& text) {
  Store store;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    ParseLine(store, std::string_view(text).substr(i, j - i));
    i = j + 1;
  }
  return store;
}

std::string Serialise(const Store& store) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "# velkon registry store\n";
  for (const Key& k : store.keys) {
    if (k.path.empty() && k.values.empty()) continue;
    out += "K\t" + Escape(k.path) + '\n';
    for (const Value& v : k.values) {
      out += "V\t" + Escape(k.path) + '\t' + Escape(v.name) + '\t' + std::to_string(v.type) + '\t';
      for (char ch : v.bytes) {
        auto c = static_cast<unsigned char>(ch);
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      out += '\n';
    }
  }
  return out;
}

// ---- the store file ---------------------------------------------------------------

std::mutex& StateMutex() {
  static std::mutex m;
  return m;
}
std::string& DirectoryOverride() {
  static std::string dir;
  return dir;
}
LocalMachineKeyProbe& Probe() {
  static LocalMachineKeyProbe probe;
  return probe;
}
std::unordered_set<HKEY>& OpenKeys() {
  static std::unordered_set<HKEY> keys;
  return keys;
}

// Where the store is as the user sets it: the tests' directory or
// XDG_CONFIG_HOME's, walked from "/", else ~/.config's, walked from the home
// (looked up by the walk alone, so what is checked is what is used).
struct StoreLocation {
  WalkStart start;
  std::string below;
  const char* elsewhere;  // what the user can set instead, for refusals
};

StoreLocation StoreWhere() {
  {
    std::lock_guard lock(StateMutex());
    if (!DirectoryOverride().empty())
      return {WalkStart::kRoot, DirectoryOverride(), "choose a directory of yours that others cannot write to"};
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/')
    return {WalkStart::kRoot, std::string(xdg) + "/velkon-system",
            "set XDG_CONFIG_HOME to a directory of yours that others cannot write to"};
  return {WalkStart::kHome, ".config/velkon-system",
          "set XDG_CONFIG_HOME, or HOME, to a directory of yours that others cannot write to"};
}

// The store's directory's path; empty when the user has no home to keep it
// in (then nothing is stored: a shared fallback such as /tmp would let another
// user plant values or links).
std::string StoreDirectory() {
  const StoreLocation where = StoreWhere();
  if (where.start == WalkStart::kRoot) return where.below;
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : home + "/" + where.below;
}

// A store copied with cp -r or restored from a backup may be readable by
// others: it is made private (said once per process) before it is used.
// `what` names the directory or the file.
void MakePrivate(int fd, const struct stat& st, mode_t keep, const std::string& what) {
  if ((st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & keep) != 0) return;
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::fprintf(stderr, "settings store: %s was open to other users (mode %04o); made it private\n",
               what.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

// A refused store is said once per process; a refusal of another place (the
// environment changed) is said once too.
void SayRefused(const std::string& why) {
  static std::mutex m;
  static std::unordered_set<std::string> said;
  std::lock_guard lock(m);
  if (said.size() >= 64 || !said.insert(why).second) return;
  std::fprintf(stderr, "settings store: %s\n", why.c_str());
}

// The store's directory, opened by the walk that the private directory takes
// too (see OpenUserDirectory): from "/" for XDG_CONFIG_HOME (any absolute
// path, one under /tmp as well) or the tests' directory, from the home,
// looked up once, for ~/.config. Its files are then reached through this
// descriptor only. -1 when a part is missing and !create, or refused (said).
// *dir gets the directory's path as set.
int OpenStoreDirectory(bool create, std::string* dir) {
  const StoreLocation where = StoreWhere();
  const UserDirectoryPurpose purpose{"the settings store", where.elsewhere, false, create};
  std::string why;
  const int pathFd = OpenUserDirectory(where.start, where.below, purpose, dir, &why);
  if (pathFd < 0) {
    if (!why.empty()) SayRefused(why);
    return -1;
  }
  // Read, written and synced through: a real open of the checked directory.
  const int fd = openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(pathFd);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  MakePrivate(fd, st, 0700, *dir);
  return fd;
}

// Opens a file in the store's directory that must be a regular file of ours;
// never follows a link and never blocks on a FIFO or device.
int OpenStoreFile(int dirFd, const std::string& dir, const char* name, int flags) {
  int fd = openat(dirFd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  MakePrivate(fd, st, 0600, dir + "/" + name);
  return fd;
}

bool ReadAll(int fd, std::string& out) {
  char buffer[8192];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Only a missing file is an empty store; a file that cannot be read fails, so
// that a write never replaces values it could not see. The file is replaced by
// rename, so a reader always sees one whole version without taking the lock.
std::optional<Store> Load(int dirFd, const std::string& dir) {
  int fd = OpenStoreFile(dirFd, dir, "registry", O_RDONLY);
  if (fd < 0) return errno == ENOENT ? std::optional<Store>(Store{}) : std::nullopt;
  std::string text;
  bool ok = ReadAll(fd, text);
  close(fd);
  if (!ok) return std::nullopt;
  return Parse(text);
}

bool Save(int dirFd, const Store& store) {
  // The directory is ours alone and we hold the lock: a left-over temporary
  // file is ours to remove, and the new one is made afresh, never through a link.
  unlinkat(dirFd, "registry.tmp", 0);
  int fd = openat(dirFd, "registry.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, Serialise(store)) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(dirFd, "registry.tmp", dirFd, "registry") != 0) {
    unlinkat(dirFd, "registry.tmp", 0);
    return false;
  }
  fsync(dirFd);
  return true;
}

// Longest wait for the store's lock; a writer of ours holds it for a moment.
constexpr int kLockWaitMs = 5000;

// Runs change(store) as one read-modify-write under the store's file lock,
// which serialises writers across threads and processes (each call has its own
// open file description, so flock also excludes threads of this process).
// change returns the result code; the store is written back only when it says
// so through `dirty`. A lock that stays taken (a stuck writer, or another user
// holding a lock file that used to be open to all) fails the call with
// ERROR_TIMEOUT, the store untouched.
template <typename Change>
LONG Modify(Change change) {
  std::string dir;
  int dirFd = OpenStoreDirectory(true, &dir);
  if (dirFd < 0) return static_cast<LONG>(ERROR_ACCESS_DENIED);
  int lockFd = OpenStoreFile(dirFd, dir, "registry.lock", O_RDWR | O_CREAT);
  if (lockFd < 0) {
    close(dirFd);
    return static_cast<LONG>(ERROR_ACCESS_DENIED);
  }
  if (!FlockWithin(lockFd, LOCK_EX, kLockWaitMs)) {
    const bool timedOut = errno == EWOULDBLOCK;
    if (timedOut)
      std::fprintf(stderr,
                   "settings store: %s/registry.lock stayed locked by another process for %d s; "
                   "the setting was not written\n",
                   dir.c_str(), kLockWaitMs / 1000);
    close(lockFd);
    close(dirFd);
    return static_cast<LONG>(timedOut ? ERROR_TIMEOUT : ERROR_ACCESS_DENIED);
  }
  LONG result = static_cast<LONG>(ERROR_ACCESS_DENIED);
  if (std::optional<Store> store = Load(dirFd, dir)) {
    bool dirty = false;
    result = change(*store, dirty);
    if (result == static_cast<LONG>(ERROR_SUCCESS) && dirty && !Save(dirFd, *store))
      result = static_cast<LONG>(ERROR_ACCESS_DENIED);
  }
  close(lockFd);  // releases the lock
  close(dirFd);
  return result;
}

// What readers see: nothing when the directory or the file cannot be trusted.
Store Snapshot() {
  std::string dir;
  int dirFd = OpenStoreDirectory(false, &dir);
  if (dirFd < 0) return {};
  std::optional<Store> store = Load(dirFd, dir);
  close(dirFd);
  return store ? std::move(*store) : Store{};
}

// ---- key handles ------------------------------------------------------------------

struct KeyInfo {
  bool localMachine;
  std::string path;
  REGSAM access;
};

std::optional<KeyInfo> Resolve(HKEY key) {
  if (key == HKEY_CURRENT_USER) return KeyInfo{false, "", KEY_ALL_ACCESS};
  if (key == HKEY_LOCAL_MACHINE) return KeyInfo{true, "", KEY_READ};
  std::lock_guard lock(StateMutex());
  if (OpenKeys().count(key) == 0) return std::nullopt;
  return KeyInfo{key->localMachine, key->path, key->access};
}

HKEY NewHandle(bool localMachine, const std::string& path, REGSAM access) {
  HKEY key = new HKEY__{localMachine, path, access};
  std::lock_guard lock(StateMutex());
  OpenKeys().insert(key);
  return key;
}

bool LocalMachineHas(const std::string& path) {
  LocalMachineKeyProbe probe;
  {
    std::lock_guard lock(StateMutex());
    probe = Probe();
  }
  return path.empty() || (probe && probe(path));
}

constexpr LONG Code(DWORD error) { return static_cast<LONG>(error); }

std::string ValueName(const char* name) { return name != nullptr ? name : ""; }

}  // namespace

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD, const char*, DWORD, REGSAM access,
                     const SECURITY_ATTRIBUTES*, PHKEY result, DWORD* disposition) {
  if (result == nullptr || subKey == nullptr) return Code(ERROR_INVALID_PARAMETER);
  auto parent = Resolve(key);
  if (!parent) return Code(ERROR_INVALID_HANDLE);
  std::string path = Join(parent->path, subKey);
  if (parent->localMachine) {
    // Read-only: only an existing key can be "created", i.e. opened.
    if (!LocalMachineHas(path)) return Code(ERROR_ACCESS_DENIED);
    if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
    *result = NewHandle(true, path, access);
    return Code(ERROR_SUCCESS);
  }
  bool created = false;
  // Keys are never deleted: one that is there now stays, and opening it takes
  // no lock (reading settings through the profile never waits on a writer).
  Store seen = Snapshot();
  if (path.empty() || FindKey(seen, path) == nullptr) {
    LONG rc = Modify([&](Store& store, bool& dirty) {
      if (path.empty()) return Code(ERROR_SUCCESS);
      created = EnsureKey(store, path).second;
      dirty = created;
      return Code(ERROR_SUCCESS);
    });
    if (rc != Code(ERROR_SUCCESS)) return rc;
  }
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(false, path, access);
  return Code(ERROR_SUCCESS);
}

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM access, PHKEY result) {
  if (result == nullptr) return Code(ERROR_INVALID_PARAMETER);
  auto parent = Resolve(key);
  if (!parent) return Code(ERROR_INVALID_HANDLE);
  std::string path = Join(parent->path, subKey);
  if (parent->localMachine) {
    if (!LocalMachineHas(path)) return Code(ERROR_FILE_NOT_FOUND);
  } else if (!path.empty()) {
    Store store = Snapshot();
    if (FindKey(store, path) == nullptr) return Code(ERROR_FILE_NOT_FOUND);
  }
  *result = NewHandle(parent->localMachine, path, access);
  return Code(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return Code(ERROR_SUCCESS);
  {
    std::lock_guard lock(StateMutex());
    if (OpenKeys().erase(key) == 0) return Code(ERROR_INVALID_HANDLE);
  }
  delete key;
  return Code(ERROR_SUCCESS);
}

LONG RegSetValueExA(HKEY key, const char* valueName, DWORD, DWORD type, const BYTE* data,
                    DWORD dataSize) {
  auto info = Resolve(key);
  if (!info) return Code(ERROR_INVALID_HANDLE);
  if (info->localMachine || (info->access & KEY_SET_VALUE) == 0) return Code(ERROR_ACCESS_DENIED);
  if (data == nullptr && dataSize != 0) return Code(ERROR_INVALID_PARAMETER);
  std::string name = ValueName(valueName);
  std::string bytes(reinterpret_cast<const char*>(data), data != nullptr ? dataSize : 0);
  return Modify([&](Store& store, bool& dirty) {
    // A key that vanished from the store (file removed by hand) comes back.
    Key* k = EnsureKey(store, info->path).first;
    Value* v = FindValue(*k, name);
    if (v == nullptr) {
      k->values.push_back(Value{name, type, bytes});
    } else {
      v->type = type;
      v->bytes = bytes;
    }
    dirty = true;
    return Code(ERROR_SUCCESS);
  });
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  auto info = Resolve(key);
  if (!info) return Code(ERROR_INVALID_HANDLE);
  if ((info->access & KEY_QUERY_VALUE) == 0) return Code(ERROR_ACCESS_DENIED);
  if (data != nullptr && dataSize == nullptr) return Code(ERROR_INVALID_PARAMETER);
  if (info->localMachine) return Code(ERROR_FILE_NOT_FOUND);
  Store store = Snapshot();
  Key* k = FindKey(store, info->path);
  Value* v = k != nullptr ? FindValue(*k, ValueName(valueName)) : nullptr;
  if (v == nullptr) return Code(ERROR_FILE_NOT_FOUND);
  if (type != nullptr) *type = v->type;
  auto size = static_cast<DWORD>(v->bytes.size());
  if (data != nullptr) {
    if (*dataSize < size) {
      *dataSize = size;
      return Code(ERROR_MORE_DATA);
    }
    std::memcpy(data, v->bytes.data(), size);
  }
  if (dataSize != nullptr) *dataSize = size;
  return Code(ERROR_SUCCESS);
}

LONG RegDeleteValueA(HKEY key, const char* valueName) {
  auto info = Resolve(key);
  if (!info) return Code(ERROR_INVALID_HANDLE);
  if (info->localMachine || (info->access & KEY_SET_VALUE) == 0) return Code(ERROR_ACCESS_DENIED);
  std::string name = ValueName(valueName);
  return Modify([&](Store& store, bool& dirty) {
    Key* k = FindKey(store, info->path);
    if (k == nullptr) return Code(ERROR_FILE_NOT_FOUND);
    auto it = std::find_if(k->values.begin(), k->values.end(),
                           [&](const Value& v) { return SameName(v.name, name); });
    if (it == k->values.end()) return Code(ERROR_FILE_NOT_FOUND);
    k->values.erase(it);
    dirty = true;
    return Code(ERROR_SUCCESS);
  });
}

LONG RegFlushKey(HKEY key) {
  return Resolve(key) ? Code(ERROR_SUCCESS) : Code(ERROR_INVALID_HANDLE);
}

void SetRegistryStoreDirectory(const std::string& directory) {
  std::lock_guard lock(StateMutex());
  DirectoryOverride() = directory;
}

std::string RegistryStorePath() {
  std::string dir = StoreDirectory();
  return dir.empty() ? std::string() : dir + "/registry";
}

void SetLocalMachineKeyProbe(LocalMachineKeyProbe probe) {
  std::lock_guard lock(StateMutex());
  Probe() = std::move(probe);
}
