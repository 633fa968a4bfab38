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
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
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
// The file's records in their order, lines that cannot be read among them as
// they stand, so that a write loses nothing it did not change. Keys and
// values are found through an index by folded name, so a call costs O(file):
// no search per record, and no entry per parent of a key (a path of a
// megabyte costs what its line does).

struct Key;

// K and V records are written with their key's spelling (the first the file
// gave), as they always were; a kept line as it stands.
struct Record {
  enum class Kind : unsigned char { kKey, kValue, kKept };
  Kind kind = Kind::kKept;
  const Key* key = nullptr;  // kKey, kValue
  std::string valueName;     // kValue, as its line spelt it
  DWORD type = REG_NONE;     // kValue
  std::string bytes;         // kValue
  std::string keptLines;     // kKept: lines not read, one after another, as they stood
};
using Records = std::list<Record>;
using RecordAt = Records::iterator;

// A key the file names. It keeps a record for as long as it is in the index:
// keys are never deleted, and its parents are implied by it.
struct Key {
  std::string path;         // as first spelt
  RecordAt last{};          // its last K or V record in the file
  bool hasKeyLine = false;  // one of its records is a K record: a repeated K line is dropped
};

Record KeyRecord(const Key& key) {
  Record r;
  r.kind = Record::Kind::kKey;
  r.key = &key;
  return r;
}
Record ValueRecord(const Key& key, std::string name, DWORD type, std::string bytes) {
  Record r;
  r.kind = Record::Kind::kValue;
  r.key = &key;
  r.valueName = std::move(name);
  r.type = type;
  r.bytes = std::move(bytes);
  return r;
}
Record KeptRecord(std::string_view line) {
  Record r;
  r.keptLines = line;
  return r;
}

// A value's records: the one it reads from and the earlier ones it hides.
struct ValueAt {
  RecordAt last;
  std::vector<RecordAt> hidden;
};

struct Store {
  Records records;
  // Folded path -> a key the file names; its parents exist too, named or not.
  // Sorted, so that a parent is found as the prefix of the keys below it.
  // Its nodes stay put, so records point at their key.
  std::map<std::string, Key, std::less<>> keys;
  std::unordered_map<std::string, ValueAt> values;  // see ValueId
};

// Key and value names compare case-insensitively in ASCII.
char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Into a buffer of the caller's, which reading a file reuses for every line.
void FoldInto(std::string& out, std::string_view s) {
  out.assign(s);
  for (char& c : out) c = FoldChar(c);
}

std::string Fold(std::string_view s) {
  std::string out;
  FoldInto(out, s);
  return out;
}

// A value's entry in the index: its key's folded path (its length first, as
// paths and names may hold any character) and its folded name.
std::string ValueId(std::string_view foldedPath, std::string_view name) {
  std::string id = std::to_string(foldedPath.size());
  id.reserve(id.size() + 1 + foldedPath.size() + name.size());
  id += ':';
  id += foldedPath;
  for (char c : name) id += FoldChar(c);
  return id;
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

// A key the file names, or a parent of one: a key below it sorts right after
// the folded path and a backslash.
bool KeyExists(const Store& store, std::string_view path) {
  std::string folded = Fold(path);
  if (store.keys.count(folded) != 0) return true;
  folded += '\\';
  auto below = store.keys.lower_bound(folded);
  return below != store.keys.end() && below->first.starts_with(folded);
}

using KeyAt = std::map<std::string, Key, std::less<>>::iterator;

RecordAt Append(Store& store, Record record) {
  return store.records.insert(store.records.end(), std::move(record));
}

// The key's entry, spelt `path` and found by `folded`; a new one (true) is
// to get its first record from the caller.
std::pair<KeyAt, bool> IndexKey(Store& store, std::string_view path, std::string_view folded) {
  auto at = store.keys.find(folded);
  if (at != store.keys.end()) return {at, false};
  at = store.keys.emplace(std::string(folded), Key{}).first;
  at->second.path = path;
  return {at, true};
}

// A K record at the end of the file.
void AppendKeyLine(Store& store, Key& key) {
  key.last = Append(store, KeyRecord(key));
  key.hasKeyLine = true;
}

// Names the key in the file (a K record at the end) unless the file does;
// its parents are implied. Returns the key and whether it is new.
std::pair<KeyAt, bool> EnsureKey(Store& store, const std::string& path) {
  const bool existed = KeyExists(store, path);
  const auto [key, made] = IndexKey(store, path, Fold(path));
  if (made) AppendKeyLine(store, key->second);
  return {key, !existed};
}

// The record the value reads from, or none.
const Record* FindValue(const Store& store, std::string_view path, std::string_view name) {
  auto it = store.values.find(ValueId(Fold(path), name));
  return it != store.values.end() ? &*it->second.last : nullptr;
}

// Removes value records of the key. When its last record is among them, the
// one before it is looked for (once per write, which rewrites the whole file
// anyway); when there is none, a K record takes the last one's place, as a
// key stays until deleted and the store deletes none.
void Forget(Store& store, Key& key, const std::vector<RecordAt>& gone) {
  bool lastGone = false;
  for (RecordAt r : gone) {
    if (r == key.last)
      lastGone = true;
    else
      store.records.erase(r);
  }
  if (!lastGone) return;
  for (auto r = key.last; r != store.records.begin();) {
    --r;
    if (r->key == &key) {
      store.records.erase(key.last);
      key.last = r;
      return;
    }
  }
  *key.last = KeyRecord(key);
  key.hasKeyLine = true;
}

// A value written: the record it was read from takes the new type and bytes in
// its place (earlier records of the same name, which it hid, go); a new one
// follows its key's last record.
void SetValue(Store& store, KeyAt key, const std::string& name, DWORD type, std::string bytes) {
  auto [value, made] = store.values.try_emplace(ValueId(key->first, name));
  if (!made) {
    value->second.last->type = type;
    value->second.last->bytes = std::move(bytes);
    Forget(store, key->second, value->second.hidden);
    value->second.hidden.clear();
    return;
  }
  const RecordAt at = store.records.insert(std::next(key->second.last),
                                           ValueRecord(key->second, name, type, std::move(bytes)));
  key->second.last = at;
  value->second.last = at;
}

// False when the key has no such value; every record of it goes.
bool DeleteValue(Store& store, KeyAt key, std::string_view name) {
  auto value = store.values.find(ValueId(key->first, name));
  if (value == store.values.end()) return false;
  std::vector<RecordAt> gone = std::move(value->second.hidden);
  gone.push_back(value->second.last);
  store.values.erase(value);
  Forget(store, key->second, gone);
  return true;
}

// ---- file format -----------------------------------------------------------------
// One record per line, fields separated by tabs:
//   K <path>
//   V <path> <value name> <type> <data as hex>
// Paths and names escape control characters, '%' and 0x7f as %XX. A line may
// end in CR LF. A line that does not parse (damaged, or of a later version) is
// not read but kept: a rewrite puts it back as it stands (its CR too), in its
// place, so a damaged file loses nothing and an older program keeps a newer
// one's records. A record read is written back in one form: LF end, the
// key's first spelling in the file, a key's K line once (the first), escapes
// and hex in upper case, the type in decimal without leading zeros.

constexpr std::string_view kHeader = "# velkon registry store";

void EscapeTo(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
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
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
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

// The fields of a line, at most `most` + 1 (more is a line that does not parse).
std::vector<std::string_view> SplitTabs(std::string_view line, std::size_t most) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (fields.size() <= most) {
    std::size_t j = line.find('\t', i);
    if (j == std::string_view::npos) {
      fields.push_back(line.substr(i));
      break;
    }
    fields.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return fields;
}

// A path as Normalise leaves it: no empty component.
bool Readable(const std::optional<std::string>& path) {
  return path && !path->starts_with('\\') && !path->ends_with('\\') &&
         path->find("\\\\") == std::string::npos;
}

// Reads one line into a record; false when it does not parse. `folded` is
// the caller's buffer for the key's folded path.
bool ParseLine(Store& store, std::string_view line, std::string& folded) {
  std::vector<std::string_view> f = SplitTabs(line, 5);
  if (f.size() == 2 && f[0] == "K") {
    auto path = Unescape(f[1]);
    if (!Readable(path)) return false;
    FoldInto(folded, *path);
    // A key's K line again says nothing more: it is written once.
    Key& key = IndexKey(store, *path, folded).first->second;
    if (!key.hasKeyLine) AppendKeyLine(store, key);
    return true;
  }
  if (f.size() != 5 || f[0] != "V") return false;
  auto path = Unescape(f[1]);
  auto name = Unescape(f[2]);
  auto data = FromHex(f[4]);
  if (!Readable(path) || !name || !data) return false;
  if (f[3].empty() || f[3].size() > 10 ||
      !std::all_of(f[3].begin(), f[3].end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned long type = std::strtoul(std::string(f[3]).c_str(), nullptr, 10);
  if (type > 0xFFFFFFFFul) return false;
  FoldInto(folded, *path);
  const KeyAt key = IndexKey(store, *path, folded).first;
  auto [value, made] = store.values.try_emplace(ValueId(key->first, *name));
  const RecordAt at = Append(
      store, ValueRecord(key->second, std::move(*name), static_cast<DWORD>(type), std::move(*data)));
  key->second.last = at;
  if (!made) value->second.hidden.push_back(value->second.last);  // a later record wins
  value->second.last = at;
  return true;
}

Store Parse(const std::string& text) {
  Store store;
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  store.values.reserve(std::min<std::size_t>(lines, std::size_t{1} << 20));
  std::string folded;
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    const std::string_view whole = std::string_view(text).substr(i, j - i);
    std::string_view line = whole;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The header is written afresh; any other line is read or kept, with its
    // CR if it had one. Lines kept one after another are one record, so junk
    // costs memory as its bytes do.
    if (!(first && line == kHeader) && !ParseLine(store, line, folded)) {
      if (!store.records.empty() && store.records.back().kind == Record::Kind::kKept)
        (store.records.back().keptLines += '\n') += whole;
      else
        Append(store, KeptRecord(whole));
    }
    first = false;
    i = j + 1;
  }
  return store;
}

std::string Serialise(const Store& store) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out(kHeader);
  out += '\n';
  for (const Record& r : store.records) {
    switch (r.kind) {
      case Record::Kind::kKept:
        out += r.keptLines;
        break;
      case Record::Kind::kKey:
        out += "K\t";
        EscapeTo(out, r.key->path);
        break;
      case Record::Kind::kValue:
        out += "V\t";
        EscapeTo(out, r.key->path);
        out += '\t';
        EscapeTo(out, r.valueName);
        out += '\t';
        out += std::to_string(r.type);
        out += '\t';
        for (char ch : r.bytes) {
          auto c = static_cast<unsigned char>(ch);
          out += hex[c >> 4];
          out += hex[c & 15];
        }
        break;
    }
    out += '\n';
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

// Names what stands where a file of the store should be when it is not a
// regular file of ours, so the user knows what to remove (once, see
// SayRefused). Says nothing of a file of ours that merely cannot be opened.
void SayInTheWay(const std::string& dir, const char* name, const struct stat& st) {
  const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISLNK(st.st_mode)  ? "a symbolic link"
                     : S_ISREG(st.st_mode)  ? nullptr
                                            : "a device";
  const std::string file = dir + "/" + name;
  if (what != nullptr)
    SayRefused(file + " is " + what + ", not a regular file: remove it");
  else if (st.st_uid != geteuid())
    SayRefused(file + " belongs to uid " + std::to_string(st.st_uid) + ", not to you: remove it");
}

// Opens a file in the store's directory that must be a regular file of ours;
// never follows a link and never blocks on a FIFO or device.
int OpenStoreFile(int dirFd, const std::string& dir, const char* name, int flags) {
  struct stat st {};
  int fd = openat(dirFd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error != ENOENT && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      SayInTheWay(dir, name, st);
    errno = error;
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    SayInTheWay(dir, name, st);
    close(fd);
    errno = EACCES;
    return -1;
  }
  MakePrivate(fd, st, 0600, dir + "/" + name);
  return fd;
}

bool ReadAll(int fd, std::string& out) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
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
// that a write never replaces values it could not see (nor one too large to
// hold in memory). The file is replaced by rename, so a reader always sees one
// whole version without taking the lock.
std::optional<Store> Load(int dirFd, const std::string& dir) {
  int fd = OpenStoreFile(dirFd, dir, "registry", O_RDONLY);
  if (fd < 0) return errno == ENOENT ? std::optional<Store>(Store{}) : std::nullopt;
  try {
    std::string text;
    bool ok = ReadAll(fd, text);
    close(fd);
    fd = -1;
    if (!ok) return std::nullopt;
    return Parse(text);
  } catch (const std::bad_alloc&) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
}

bool Save(int dirFd, const std::string& dir, const Store& store) {
  // The directory is ours alone and we hold the lock: a left-over temporary
  // file, or a link in its name, is ours to remove, and the new one is made
  // afresh, never through a link. Anything else there (a directory, a FIFO, a
  // socket) was put there on purpose: it is named and the write fails.
  constexpr const char* kTemporary = "registry.tmp";
  struct stat st {};
  if (fstatat(dirFd, kTemporary, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      SayInTheWay(dir, kTemporary, st);
      return false;
    }
    unlinkat(dirFd, kTemporary, 0);
  }
  std::string text;
  try {
    text = Serialise(store);
  } catch (const std::bad_alloc&) {
    return false;
  }
  int fd = openat(dirFd, kTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST && fstatat(dirFd, kTemporary, &st, AT_SYMLINK_NOFOLLOW) == 0)
      SayInTheWay(dir, kTemporary, st);
    return false;
  }
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(dirFd, kTemporary, dirFd, "registry") != 0) {
    unlinkat(dirFd, kTemporary, 0);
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
    try {
      result = change(*store, dirty);
    } catch (const std::bad_alloc&) {
      result = static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (result == static_cast<LONG>(ERROR_SUCCESS) && dirty && !Save(dirFd, dir, *store))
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
  if (path.empty() || !KeyExists(seen, path)) {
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
    if (!KeyExists(Snapshot(), path)) return Code(ERROR_FILE_NOT_FOUND);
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
    SetValue(store, EnsureKey(store, info->path).first, name, type, bytes);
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
  const Record* v = FindValue(store, info->path, ValueName(valueName));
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
    auto k = store.keys.find(Fold(info->path));
    if (k == store.keys.end() || !DeleteValue(store, k, name)) return Code(ERROR_FILE_NOT_FOUND);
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
