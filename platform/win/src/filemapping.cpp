#include "win/filemapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "user_files.h"
#include "win/kernel_object.h"
#include "win/names.h"

// Lifetime across processes. Each named mapping has two shared-memory objects:
// the data ("...-m-<name>") and a holder object ("...-h-<name>"). Every process
// that holds at least one handle or view of the mapping keeps a shared flock on
// its own descriptor of the holder object. When a process lets go of its last
// handle it drops that lock and tries an exclusive one: if that succeeds, no
// process holds the mapping any more and both objects are unlinked. The kernel
// drops the locks of a process that dies, so a crashed holder never keeps a
// mapping alive: a data object found without any holder is stale and is
// removed by the next create or open. Creating, opening and the last close
// are serialised between processes by an exclusive flock on one guard file per
// user, kept in the user's private directory where no other user can make it.
//
// Another user can make objects under our names in the shared directory, so an
// object is used only when it is a regular object of ours that grants nothing
// to group or others (anything else fails with ERROR_ACCESS_DENIED and is named
// on standard error with its owner), and no lock is waited for without end.

namespace {

constexpr std::uint64_t kGranularity = 65536;

struct FileMapping final : KernelObject {
  ~FileMapping() override;

  std::string name;  // empty for an unnamed mapping
  int fd = -1;
  std::uint64_t size = 0;
  bool writable = false;
};

// Per-process state of the named mappings this process holds.
struct Holder {
  int fd = -1;
  int handles = 0;
};

std::mutex& ProcessMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Holder>& Holders() {
  static auto* holders = new std::map<std::string, Holder>;
  return *holders;
}

struct View {
  FileMapping* mapping;
  std::size_t bytes;
};
std::mutex& ViewMutex() {
  static std::mutex m;
  return m;
}
std::map<const void*, View>& Views() {
  static auto* views = new std::map<const void*, View>;
  return *views;
}

// A process of our own user can shrink a block under a reader's view; touching
// the lost pages would raise SIGBUS and kill the reader. The views of named
// mappings are listed where a signal handler can read them, and a fault inside
// one puts a private zero page in place of the lost page, so the reader goes on
// (reading zeros, its writes no longer shared) instead of dying.
constexpr int kGuardedViews = 64;
std::atomic<std::uintptr_t> g_guardedBase[kGuardedViews];
std::atomic<std::size_t> g_guardedBytes[kGuardedViews];
std::uintptr_t g_pageSize = 4096;
struct sigaction g_previousBusAction;

void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (int i = 0; i < kGuardedViews; ++i) {
    const std::uintptr_t base = g_guardedBase[i].load(std::memory_order_acquire);
    if (base == 0 || address < base || address - base >= g_guardedBytes[i].load()) continue;
    void* page = reinterpret_cast<void*>(address & ~(g_pageSize - 1));
    if (mmap(page, g_pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
             -1, 0) != MAP_FAILED)
      return;  // the access is retried on the zero page
    break;
  }
  // Not one of ours: what was there before.
  const struct sigaction& previous = g_previousBusAction;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  } else {
    ::signal(SIGBUS, SIG_DFL);  // the faulting access repeats and ends the process
  }
}

// Both called under the view mutex; the handler only reads.
void GuardView(void* base, std::size_t bytes) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    g_pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previousBusAction);
  });
  for (int i = 0; i < kGuardedViews; ++i) {
    if (g_guardedBase[i].load() != 0) continue;
    g_guardedBytes[i].store(bytes);
    g_guardedBase[i].store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    return;
  }
}

void UnguardView(const void* base) {
  for (auto& slot : g_guardedBase)
    if (slot.load() == reinterpret_cast<std::uintptr_t>(base)) slot.store(0);
}

std::string Prefix() { return "/velkon-" + std::to_string(getuid()) + "-" + TestNamespaceTag(); }

// Keeps letters, digits, '-' and '_'; everything else becomes %XX, so no name
// can reach outside the prefix or collide with another.
std::string Escape(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string DataName(const std::string& name) { return Prefix() + "m-" + Escape(name); }
std::string HolderName(const std::string& name) { return Prefix() + "h-" + Escape(name); }
// A file in the user's private directory, not a shared-memory name.
std::string GuardName() { return "velkon-" + TestNamespaceTag() + "mappings.lock"; }

// Says what stands under one of our names and who can remove it.
void ReportRefused(const std::string& shmName, const struct stat* st) {
  const int error = errno;
  const std::string path = "/dev/shm" + shmName;
  struct stat found {};
  if (st == nullptr && lstat(path.c_str(), &found) == 0) st = &found;
  if (st == nullptr) {
    std::fprintf(stderr, "file mapping: %s cannot be used: %s\n", path.c_str(),
                 std::strerror(error));
  } else if (st->st_uid != geteuid()) {
    std::fprintf(stderr,
                 "file mapping: %s belongs to uid %u, not to us (uid %u): only its owner or root "
                 "can remove it\n",
                 path.c_str(), static_cast<unsigned>(st->st_uid),
                 static_cast<unsigned>(geteuid()));
  } else {
    std::fprintf(stderr,
                 "file mapping: %s is open to other users or not a plain object (mode %06o): "
                 "remove it\n",
                 path.c_str(), static_cast<unsigned>(st->st_mode));
  }
}

// Opens an object of ours; -1 with errno ENOENT when there is none, EACCES when
// the name holds something we must not use.
int OpenPrivate(const std::string& shmName, int flags) {
  int fd = shm_open(shmName.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno != ENOENT) {
      ReportRefused(shmName, nullptr);
      errno = EACCES;
    }
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    ReportRefused(shmName, &st);
    close(fd);
    errno = EACCES;
    return -1;
  }
  if ((st.st_mode & 0600) != 0600) fchmod(fd, 0600);  // made under a strict umask
  return fd;
}

// The objects are only ever locked for a moment, by processes of our own user;
// a lock still taken after this long belongs to a stopped or stuck process.
constexpr int kLockWaitMs = 5000;

bool Lock(int fd, int operation) { return FlockWithin(fd, operation, kLockWaitMs); }

// The guard file, made if missing; -1 (said on standard error) when there is
// no private directory or the file is not a plain private file of ours.
int OpenGuard() {
  std::string dir, why;
  const int dirFd = OpenPrivateDirectory(&dir, &why);
  if (dirFd < 0) {
    std::fprintf(stderr, "file mapping: %s\n", why.c_str());
    return -1;
  }
  const std::string name = GuardName();
  int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  close(dirFd);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                  (st.st_mode & 077) != 0)) {
    close(fd);
    fd = -1;
    errno = EACCES;
  }
  if (fd < 0)
    std::fprintf(stderr, "file mapping: %s/%s cannot be used (%s): remove it\n", dir.c_str(),
                 name.c_str(), std::strerror(errno));
  return fd;
}

// The exclusive guard between processes; released by the destructor.
class Guard {
 public:
  Guard() {
    fd_ = OpenGuard();
    if (fd_ >= 0 && !Lock(fd_, LOCK_EX)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Guard() {
    if (fd_ >= 0) close(fd_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when some process holds the mapping (called under the guard, while
// this process holds no lock on it).
bool AnyHolder(const std::string& name) {
  int fd = OpenPrivate(HolderName(name), O_RDWR);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

void Remove(const std::string& name) {
  shm_unlink(DataName(name).c_str());
  shm_unlink(HolderName(name).c_str());
}

// Registers this process as a holder; called under the process mutex and the guard.
bool Hold(const std::string& name) {
  Holder& h = Holders()[name];
  if (h.handles == 0) {
    h.fd = OpenPrivate(HolderName(name), O_RDWR | O_CREAT);
    if (h.fd < 0 || !Lock(h.fd, LOCK_SH)) {
      if (h.fd >= 0) close(h.fd);
      Holders().erase(name);
      return false;
    }
  }
  ++h.handles;
  return true;
}

// Drops one of this process's handles; removes the mapping when nobody holds it.
void LetGo(const std::string& name) {
  std::lock_guard lock(ProcessMutex());
  auto it = Holders().find(name);
  if (it == Holders().end()) return;
  if (--it->second.handles > 0) return;
  Guard guard;
  close(it->second.fd);  // drops this process's shared lock
  Holders().erase(it);
  if (guard.held() && !AnyHolder(name)) Remove(name);
}

FileMapping::~FileMapping() {
  if (fd >= 0) close(fd);
  if (!name.empty()) LetGo(name);
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

std::uint64_t SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Opens (and with `create`, creates) the named data object and registers this
// process as a holder. Sets `existed`.
int OpenNamed(const std::string& name, bool create, std::uint64_t size, bool& existed,
              DWORD& error) {
  std::lock_guard lock(ProcessMutex());
  Guard guard;
  if (!guard.held()) {
    error = ERROR_ACCESS_DENIED;
    return -1;
  }
  bool heldHere = Holders().count(name) != 0;
  int fd = OpenPrivate(DataName(name), O_RDWR);
  if (fd < 0 && errno != ENOENT) {
    error = ERROR_ACCESS_DENIED;
    return -1;
  }
  if (fd >= 0 && !heldHere && !AnyHolder(name)) {
    // Left behind by a process that died holding it: treat it as gone,
    // whatever its size.
    close(fd);
    fd = -1;
    Remove(name);
  }
  if (fd >= 0 && size > SizeOf(fd)) {
    // Smaller than the caller's record: reads and writes would fault past its end.
    close(fd);
    error = ERROR_ACCESS_DENIED;
    return -1;
  }
  existed = fd >= 0;
  if (!existed) {
    if (!create) {
      error = ERROR_FILE_NOT_FOUND;
      return -1;
    }
    fd = OpenPrivate(DataName(name), O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) {
      error = ERROR_ACCESS_DENIED;  // made by someone else since we looked
      return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      shm_unlink(DataName(name).c_str());
      error = ERROR_NOT_ENOUGH_MEMORY;
      return -1;
    }
  }
  if (!Hold(name)) {
    close(fd);
    if (!existed) shm_unlink(DataName(name).c_str());
    error = ERROR_ACCESS_DENIED;
    return -1;
  }
  return fd;
}

// Empty names and names too long for a shared-memory name once escaped are refused.
bool ValidName(const char* name) {
  return name[0] != '\0' && HolderName(name).size() - 1 <= NAME_MAX;
}

}  // namespace

std::string FileMappingShmName(const char* name) { return DataName(name != nullptr ? name : ""); }
std::string FileMappingHolderShmName(const char* name) {
  return HolderName(name != nullptr ? name : "");
}
std::string FileMappingLockPath() {
  const std::string dir = PrivateDirectory();
  return dir.empty() ? std::string() : dir + '/' + GuardName();
}

HANDLE CreateFileMappingA(HANDLE file, void*, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const char* name) {
  if (file != INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  if (protect != PAGE_READONLY && protect != PAGE_READWRITE) return Fail(ERROR_INVALID_PARAMETER);
  std::uint64_t size = (std::uint64_t{maximumSizeHigh} << 32) | maximumSizeLow;
  if (size == 0) return Fail(ERROR_INVALID_PARAMETER);

  auto* mapping = new FileMapping;
  mapping->writable = protect == PAGE_READWRITE;
  bool existed = false;
  if (name == nullptr) {
    mapping->fd = memfd_create("velkon-mapping", MFD_CLOEXEC);
    if (mapping->fd < 0 || ftruncate(mapping->fd, static_cast<off_t>(size)) != 0) {
      delete mapping;
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
  } else {
    if (!ValidName(name)) {
      delete mapping;
      return Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD error = ERROR_SUCCESS;
    int fd = OpenNamed(name, true, size, existed, error);
    if (fd < 0) {
      delete mapping;
      return Fail(error);
    }
    mapping->fd = fd;
    mapping->name = name;
  }
  mapping->size = SizeOf(mapping->fd);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return mapping;
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL, const char* name) {
  if (name == nullptr || !ValidName(name)) return Fail(ERROR_INVALID_PARAMETER);
  if ((desiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) return Fail(ERROR_INVALID_PARAMETER);
  bool existed = false;
  DWORD error = ERROR_SUCCESS;
  int fd = OpenNamed(name, false, 0, existed, error);
  if (fd < 0) return Fail(error);
  auto* mapping = new FileMapping;
  mapping->fd = fd;
  mapping->name = name;
  mapping->size = SizeOf(fd);
  mapping->writable = (desiredAccess & FILE_MAP_WRITE) != 0;
  SetLastError(ERROR_SUCCESS);
  return mapping;
}

LPVOID MapViewOfFile(HANDLE handle, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     std::size_t bytes) {
  auto* mapping = dynamic_cast<FileMapping*>(handle);
  if (mapping == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (!write && (desiredAccess & FILE_MAP_READ) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (write && !mapping->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::uint64_t offset = (std::uint64_t{offsetHigh} << 32) | offsetLow;
  if (offset % kGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  if (offset >= mapping->size) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (bytes == 0) bytes = static_cast<std::size_t>(mapping->size - offset);
  if (bytes > mapping->size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  int prot = PROT_READ | (write ? PROT_WRITE : 0);
  void* base = mmap(nullptr, bytes, prot, MAP_SHARED, mapping->fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  mapping->AddRef();  // the view keeps the mapping alive
  std::lock_guard lock(ViewMutex());
  Views()[base] = View{mapping, bytes};
  if (!mapping->name.empty()) GuardView(base, bytes);
  return base;
}

BOOL UnmapViewOfFile(const void* baseAddress) {
  View view{};
  {
    std::lock_guard lock(ViewMutex());
    auto it = Views().find(baseAddress);
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = it->second;
    Views().erase(it);
    UnguardView(baseAddress);
  }
  munmap(const_cast<void*>(baseAddress), view.bytes);
  view.mapping->Release();
  return TRUE;
}
