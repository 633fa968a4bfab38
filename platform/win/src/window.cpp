// Window records, per-thread message queues and the cross-process endpoint.
//
// Locks: g_state->mutex guards the window table, the queue table and the
// receiver's descriptor lists; each Queue::mutex guards that queue. The table
// lock is never taken while a queue lock is held. No window procedure runs
// under either lock.
#include "win/window.h"

#include "win/kernel_object.h"
#include "win/names.h"

#include "user_files.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

DWORD CurrentThread() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD NowMs() {
  using namespace std::chrono;
  return static_cast<DWORD>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct Queue;

struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool done = false;                 // guarded by sender->mutex
  std::shared_ptr<Queue> sender;
  std::uint64_t serial = 0;          // its place in the receiving queue
};

struct Queue {
  DWORD threadId = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::uint64_t sentSerial = 0;  // of the last message queued in `sent`
  bool ended = false;            // the thread is gone: nothing it owns answers
  std::function<void()> wakeHook;
  std::shared_ptr<WaitAlert> alert;  // set once the thread owns a window

  bool Pending() const { return !posted.empty() || !sent.empty(); }
};

struct Window {
  HWND handle = 0;
  std::string className;
  std::string title;
  WindowProc proc;
  HWND owner = 0;
  bool topLevel = true;
  pid_t pid = 0;
  DWORD threadId = 0;
  std::shared_ptr<Queue> queue;
  int fd = -1;
  std::uint64_t order = 0;
  HWND parent = 0;
  int id = 0;
  bool textByMessage = false;
  bool enabled = true;   // guarded by S().mutex
  bool visible = true;   // guarded by S().mutex
};

// One datagram per message; every field fixed-size so both ends agree.
struct Datagram {
  std::uint32_t magic;
  std::uint32_t hwnd;
  std::uint32_t message;
  std::uint32_t reserved;
  std::uint64_t wParam;
  std::int64_t lParam;
};
constexpr std::uint32_t kMagic = 0x4D574B56;  // "VKWM"

struct State {
  std::mutex mutex;
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::map<DWORD, std::weak_ptr<Queue>> queues;
  std::uint32_t counter = 0;
  std::uint64_t order = 0;
  bool receiverRunning = false;
  int wakeFd = -1;
  std::vector<int> retiredFds;  // closed by the receiver thread
};

// Never destroyed: the receiver thread may outlive static destruction.
State& S() {
  static State* state = new State;
  return *state;
}

void WakeQueue(Queue& q) {
  std::function<void()> hook;
  {
    std::lock_guard lock(q.mutex);
    hook = q.wakeHook;
  }
  q.cv.notify_all();
  if (hook) hook();
}

// Set once this thread's queue is gone (thread end, or process exit for the
// main thread); trivially destructible, so it stays readable until the end.
thread_local bool t_queueGone = false;

void Finish(const std::shared_ptr<SentMessage>& s, LRESULT result) {
  {
    std::lock_guard lock(s->sender->mutex);
    s->result = result;
    s->done = true;
  }
  s->sender->cv.notify_all();
}

// Removes the queue of an ending thread from the table. Messages sent to its
// windows get 0 from now on, as those still waiting do, so no sender waits for
// a thread that is gone.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  ~QueueHolder() {
    t_queueGone = true;
    if (!queue) return;
    {
      std::lock_guard lock(S().mutex);
      S().queues.erase(queue->threadId);
    }
    std::deque<std::shared_ptr<SentMessage>> unanswered;
    {
      std::lock_guard lock(queue->mutex);
      queue->ended = true;
      unanswered.swap(queue->sent);
    }
    for (auto& s : unanswered) Finish(s, 0);
  }
};
thread_local QueueHolder t_queue;

std::shared_ptr<Queue> OwnQueue() {
  // Code run after the thread's own objects are gone (exit handlers) gets an
  // empty queue of its own that nobody can post to.
  if (t_queueGone) {
    auto q = std::make_shared<Queue>();
    q->threadId = CurrentThread();
    return q;
  }
  if (!t_queue.queue) {
    auto q = std::make_shared<Queue>();
    q->threadId = CurrentThread();
    std::lock_guard lock(S().mutex);
    S().queues[q->threadId] = q;
    t_queue.queue = q;
  }
  return t_queue.queue;
}

std::shared_ptr<Window> Find(HWND h) {
  std::lock_guard lock(S().mutex);
  auto it = S().windows.find(h);
  if (it == S().windows.end() || it->second->pid != ::getpid()) return nullptr;
  return it->second;
}

bool PostToQueue(const std::shared_ptr<Queue>& q, HWND hwnd, UINT message, WPARAM wParam,
                 LPARAM lParam) {
  {
    std::lock_guard lock(q->mutex);
    q->posted.push_back(MSG{hwnd, message, wParam, lParam, NowMs(), POINT{0, 0}});
  }
  WakeQueue(*q);
  return true;
}

// A window's endpoint address, reached as /proc/self/fd/<n>/<name> through a
// descriptor of the private directory held as long as the address: the
// directory checked is the one used, whatever becomes of its path, and a deep
// home does not make the address too long for sun_path.
class EndpointAddress {
 public:
  // *why, when given, says why there is no address.
  explicit EndpointAddress(HWND h, std::string* why = nullptr) {
    std::string dir;
    dirFd_ = OpenPrivateDirectory(&dir, why);
    if (dirFd_ < 0) return;
    name_ = win_window_detail::EndpointName(h);
    shown_ = dir + '/' + name_;
    const std::string path = "/proc/self/fd/" + std::to_string(dirFd_) + '/' + name_;
    if (path.size() >= sizeof addr_.sun_path) {
      if (why != nullptr) *why = "the endpoint name " + name_ + " is too long";
      return;
    }
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.data(), path.size());
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  ~EndpointAddress() {
    if (dirFd_ >= 0) ::close(dirFd_);
  }
  EndpointAddress(const EndpointAddress&) = delete;
  EndpointAddress& operator=(const EndpointAddress&) = delete;

  bool valid() const { return length_ != 0; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t length() const { return length_; }
  // The endpoint's path under the private directory's own, for messages.
  const std::string& shown() const { return shown_; }
  bool Unlink() const { return valid() && ::unlinkat(dirFd_, name_.c_str(), 0) == 0; }

 private:
  sockaddr_un addr_{};
  socklen_t length_ = 0;
  int dirFd_ = -1;
  std::string name_;
  std::string shown_;
};

// What another process may post: messages whose parameters are plain values.
// The others carry pointers that mean nothing in this process (WM_GETTEXT
// would copy the title to wherever the sender points) or are the layer's own
// requests; the original platform refuses to post them, and the receiver
// drops them whoever sent them.
bool PostableAcrossProcesses(UINT message) {
  switch (message) {
    case WM_NULL:
    case WM_CLOSE:
    case WM_QUIT:
    case WM_COMMAND:
    case WM_SYSCOMMAND:
      return true;
    default:
      break;
  }
  if (message >= WM_KEYDOWN && message <= WM_SYSKEYUP) return true;
  if (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) return true;
  return message >= WM_USER && message < 0xC000;  // the programs' own ranges
}

// Reads one datagram and queues it when the sender is of our user.
void ReceiveOne(int fd, HWND target) {
  Datagram d{};
  iovec iov{&d, sizeof d};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(sizeof d) || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) return;
  const ucred* cred = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len == CMSG_LEN(sizeof(ucred)))
      cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
  }
  if (!cred || !win_window_detail::SenderAllowed(cred->uid)) return;
  if (d.magic != kMagic || d.hwnd != target || !PostableAcrossProcesses(d.message)) return;
  auto w = Find(target);
  if (!w) return;
  PostToQueue(w->queue, target, d.message, static_cast<WPARAM>(d.wParam),
              static_cast<LPARAM>(d.lParam));
}

void ReceiverLoop() {
  std::vector<pollfd> fds;
  std::vector<HWND> owners;
  for (;;) {
    fds.clear();
    owners.clear();
    {
      std::lock_guard lock(S().mutex);
      for (int fd : S().retiredFds) ::close(fd);
      S().retiredFds.clear();
      fds.push_back(pollfd{S().wakeFd, POLLIN, 0});
      owners.push_back(0);
      for (auto& [h, w] : S().windows) {
        if (w->fd >= 0 && w->pid == ::getpid()) {
          fds.push_back(pollfd{w->fd, POLLIN, 0});
          owners.push_back(h);
        }
      }
    }
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::perror("window receiver: poll");
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      if (::read(fds[0].fd, &v, sizeof v) < 0 && errno != EAGAIN) std::perror("window receiver: read");
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        {
          // A window destroyed meanwhile has its descriptor retired, not closed.
          std::lock_guard lock(S().mutex);
          if (!S().windows.count(owners[i])) continue;
        }
        ReceiveOne(fds[i].fd, owners[i]);
      }
    }
  }
}

// Caller holds S().mutex.
void WakeReceiverLocked() {
  if (S().wakeFd < 0) return;
  std::uint64_t one = 1;
  if (::write(S().wakeFd, &one, sizeof one) < 0) std::perror("window receiver: write");
}

void UnlinkEndpointsAtExit();

// Caller holds S().mutex.
bool StartReceiverLocked() {
  if (S().receiverRunning) return true;
  S().wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (S().wakeFd < 0) {
    std::perror("window receiver: eventfd");
    return false;
  }
  std::thread(ReceiverLoop).detach();
  S().receiverRunning = true;
  std::atexit(UnlinkEndpointsAtExit);
  return true;
}

// The bound endpoint of a new window; -1 with errno EADDRINUSE when the name
// is held by a live window, else -1 with *why saying what is wrong.
int OpenEndpoint(HWND h, std::string* why) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    errno = EACCES;
    return -1;
  }
  const EndpointAddress addr(h, why);
  if (!addr.valid()) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  int rc = ::bind(fd, addr.get(), addr.length());
  if (rc < 0 && errno == EADDRINUSE) {
    // Left by a process that ended without destroying its window (no one
    // answers on it): the name is free again.
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool stale =
        probe >= 0 && ::connect(probe, addr.get(), addr.length()) != 0 && errno == ECONNREFUSED;
    if (probe >= 0) ::close(probe);
    if (stale && addr.Unlink())
      rc = ::bind(fd, addr.get(), addr.length());
    else
      errno = EADDRINUSE;
  }
  if (rc < 0) {
    const int e = errno;
    *why = "cannot bind " + addr.shown() + ": " + std::strerror(e);
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void UnlinkEndpoint(HWND h) {
  const EndpointAddress addr(h);
  addr.Unlink();
}

// Endpoints of windows still open when the process exits go with it.
void UnlinkEndpointsAtExit() {
  std::unique_lock lock(S().mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (auto& [h, w] : S().windows)
    if (w->fd >= 0 && w->pid == ::getpid()) UnlinkEndpoint(h);
}

LRESULT CallProc(const std::shared_ptr<Window>& w, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!w->proc) return 0;
  return w->proc(w->handle, message, wParam, lParam);
}

// Answers the messages other threads had sent to this thread when it was
// called, then returns, so the caller's loop gets its turn however fast
// senders send; the messages sent meanwhile wait for the next call, whose
// wake-up is made again here. A handler that runs a loop of its own may answer
// some of these first: each is taken off the queue once, by whoever comes first.
void AnswerSent(const std::shared_ptr<Queue>& q) {
  std::uint64_t last;
  {
    std::lock_guard lock(q->mutex);
    if (q->sent.empty()) return;
    last = q->sentSerial;
  }
  for (;;) {
    std::shared_ptr<SentMessage> s;
    {
      std::lock_guard lock(q->mutex);
      if (q->sent.empty()) return;
      if (q->sent.front()->serial > last) break;
      s = q->sent.front();
      q->sent.pop_front();
    }
    LRESULT result = 0;
    if (auto w = Find(s->hwnd); w && w->threadId == q->threadId)
      result = CallProc(w, s->message, s->wParam, s->lParam);
    Finish(s, result);
  }
  WakeQueue(*q);
}

bool Matches(const MSG& m, HWND window, UINT lo, UINT hi) {
  if (window != 0 && m.hwnd != window) return false;
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Win32 delivers WM_QUIT whatever the filter's message range.
bool TakeMatching(Queue& q, MSG* out, HWND window, UINT lo, UINT hi, bool remove) {
  std::lock_guard lock(q.mutex);
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (Matches(*it, window, lo, hi) || it->message == WM_QUIT) {
      *out = *it;
      if (remove) q.posted.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {
void SetError(DWORD e) { SetLastError(e); }
}  // namespace

namespace win_window_detail {
unsigned OverflowUid() {
  static const unsigned uid = [] {
    unsigned value = 65534;
    std::ifstream("/proc/sys/kernel/overflowuid") >> value;
    return value;
  }();
  return uid;
}

// A sender whose uid has no mapping in our user namespace shows as the
// overflow uid, whoever it is: never accepted.
bool SenderAllowed(unsigned senderUid) {
  return senderUid == ::geteuid() && senderUid != OverflowUid();
}

std::string EndpointDirectory() { return PrivateDirectory(); }

bool PostUnchecked(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const EndpointAddress addr(window);
  if (!addr.valid()) {
    SetError(ERROR_INVALID_HANDLE);
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("PostMessageA: socket");
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  Datagram d{kMagic, window, message, 0, static_cast<std::uint64_t>(wParam),
             static_cast<std::int64_t>(lParam)};
  const ssize_t n = ::sendto(fd, &d, sizeof d, 0, addr.get(), addr.length());
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof d)) {
    SetError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

std::string EndpointName(HWND window) {
  char name[32];
  std::snprintf(name, sizeof name, "window-%08x", static_cast<unsigned>(window));
  return "velkon-" + TestNamespaceTag() + name;
}
}  // namespace win_window_detail

namespace {
// A thread that owns windows answers sent messages in its waits too.
void ServeInWaits(const std::shared_ptr<Queue>& queue) {
  if (queue->alert) return;
  auto alert = std::make_shared<WaitAlert>();
  {
    std::lock_guard lock(queue->mutex);
    queue->alert = alert;
  }
  std::weak_ptr<Queue> weak = queue;
  ServeWhileWaiting(
      alert,
      [weak] {
        auto q = weak.lock();
        if (!q) return false;
        std::lock_guard lock(q->mutex);
        return !q->sent.empty();
      },
      [weak] {
        if (auto q = weak.lock()) AnswerSent(q);
      });
}
}  // namespace

HWND CreateLayerWindow(const WindowCreateInfo& info) {
  auto queue = OwnQueue();
  ServeInWaits(queue);
  auto w = std::make_shared<Window>();
  w->className = info.className;
  w->title = info.title;
  w->proc = info.proc;
  w->owner = info.owner;
  w->topLevel = info.topLevel;
  w->pid = ::getpid();
  w->threadId = queue->threadId;
  w->queue = queue;
  w->parent = info.parent;
  w->id = info.id;
  w->textByMessage = info.textByMessage;
  w->enabled = info.enabled;
  w->visible = info.visible;

  std::lock_guard lock(S().mutex);
  if (!StartReceiverLocked()) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // pid in the high 22 bits keeps handles of different processes apart; the
  // bind refuses a name still held by a live window anywhere.
  const std::uint32_t base = static_cast<std::uint32_t>(::getpid()) << 10;
  for (int attempt = 0; attempt < 1024; ++attempt) {
    S().counter = (S().counter % 1023) + 1;
    const HWND h = base | S().counter;
    if (h == 0 || S().windows.count(h)) continue;
    if (!info.crossProcess) {
      // Only this process reaches it: no endpoint, the pid part keeps it unique.
      w->handle = h;
      w->order = ++S().order;
      S().windows[h] = w;
      return h;
    }
    std::string why;
    int fd = OpenEndpoint(h, &why);
    if (fd < 0) {
      if (errno == EADDRINUSE) continue;
      std::fprintf(stderr, "window endpoint: %s\n", why.c_str());
      SetError(ERROR_ACCESS_DENIED);
      return 0;
    }
    w->handle = h;
    w->fd = fd;
    w->order = ++S().order;
    S().windows[h] = w;
    WakeReceiverLocked();
    return h;
  }
  SetError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

BOOL DestroyWindow(HWND window) {
  auto w = Find(window);
  if (!w || w->threadId != CurrentThread()) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  CallProc(w, WM_DESTROY, 0, 0);
  std::lock_guard lock(S().mutex);
  auto it = S().windows.find(window);
  if (it != S().windows.end() && it->second == w) {
    S().windows.erase(it);
    if (w->fd >= 0) {
      UnlinkEndpoint(window);
      S().retiredFds.push_back(w->fd);
    }
    w->fd = -1;
    WakeReceiverLocked();
  }
  return TRUE;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

BOOL IsWindow(HWND window) {
  if (window == 0) return FALSE;
  if (Find(window)) return TRUE;
  if ((window >> 10) == static_cast<std::uint32_t>(::getpid())) return FALSE;
  const EndpointAddress addr(window);
  if (!addr.valid()) return FALSE;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FALSE;
  const bool alive = ::connect(fd, addr.get(), addr.length()) == 0;
  ::close(fd);
  return alive ? TRUE : FALSE;
}

BOOL SetWindowTextA(HWND window, const char* text) {
  auto w = Find(window);
  if (!w) return FALSE;
  {
    std::lock_guard lock(S().mutex);
    w->title = text ? text : "";
  }
  if (w->textByMessage) return SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
  return TRUE;
}

namespace {
int CopyOut(const std::string& s, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const int n = std::min<int>(static_cast<int>(s.size()), size - 1);
  std::memcpy(buffer, s.data(), static_cast<std::size_t>(n));
  buffer[n] = '\0';
  return n;
}
}  // namespace

int GetWindowTextA(HWND window, char* buffer, int size) {
  auto w = Find(window);
  if (!w) return 0;
  if (w->textByMessage) {
    if (!buffer || size <= 0) return 0;
    return static_cast<int>(SendMessageA(window, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
  }
  std::string title;
  {
    std::lock_guard lock(S().mutex);
    title = w->title;
  }
  return CopyOut(title, buffer, size);
}

int GetWindowTextLengthA(HWND window) {
  auto w = Find(window);
  if (!w) return 0;
  if (w->textByMessage) return static_cast<int>(SendMessageA(window, WM_GETTEXTLENGTH, 0, 0));
  std::lock_guard lock(S().mutex);
  return static_cast<int>(w->title.size());
}

int GetClassNameA(HWND window, char* buffer, int size) {
  auto w = Find(window);
  if (!w) return 0;
  return CopyOut(w->className, buffer, size);
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
  auto w = Find(window);
  if (!w) return 0;
  if (processId) *processId = static_cast<DWORD>(w->pid);
  return w->threadId;
}

namespace {
std::vector<std::shared_ptr<Window>> TopLevelWindows() {
  std::vector<std::shared_ptr<Window>> list;
  std::lock_guard lock(S().mutex);
  for (auto& [h, w] : S().windows)
    if (w->topLevel && w->pid == ::getpid()) list.push_back(w);
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a->order < b->order; });
  return list;
}
}  // namespace

HWND FindWindowA(const char* className, const char* windowName) {
  for (auto& w : TopLevelWindows()) {
    std::lock_guard lock(S().mutex);
    if (S().windows.count(w->handle) == 0) continue;
    if (className && w->className != className) continue;
    if (windowName && w->title != windowName) continue;
    return w->handle;
  }
  return 0;
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM param) {
  if (!callback) return FALSE;
  for (auto& w : TopLevelWindows()) {
    if (!Find(w->handle)) continue;
    if (!callback(w->handle, param)) break;
  }
  return TRUE;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == 0) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto w = Find(window)) return PostToQueue(w->queue, window, message, wParam, lParam);
  if ((window >> 10) == static_cast<std::uint32_t>(::getpid())) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!PostableAcrossProcesses(message)) {
    SetError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  return win_window_detail::PostUnchecked(window, message, wParam, lParam) ? TRUE : FALSE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(S().mutex);
    auto it = S().queues.find(threadId);
    if (it != S().queues.end()) q = it->second.lock();
  }
  if (!q) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return PostToQueue(q, 0, message, wParam, lParam);
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto w = Find(window);
  if (!w) {
    SetError(IsWindow(window) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return 0;
  }
  if (w->threadId == CurrentThread()) return CallProc(w, message, wParam, lParam);

  auto self = OwnQueue();
  auto s = std::make_shared<SentMessage>();
  s->hwnd = window;
  s->message = message;
  s->wParam = wParam;
  s->lParam = lParam;
  s->sender = self;
  std::shared_ptr<WaitAlert> alert;
  bool ended;
  {
    std::lock_guard lock(w->queue->mutex);
    ended = w->queue->ended;
    if (!ended) {
      s->serial = ++w->queue->sentSerial;
      w->queue->sent.push_back(s);
      alert = w->queue->alert;
    }
  }
  if (ended) {  // its thread is gone
    SetError(ERROR_INVALID_HANDLE);
    return 0;
  }
  WakeQueue(*w->queue);
  if (alert) alert->Alert();
  for (;;) {
    {
      std::unique_lock lock(self->mutex);
      self->cv.wait_for(lock, std::chrono::milliseconds(100),
                        [&] { return s->done || !self->sent.empty(); });
      if (s->done) return s->result;
    }
    AnswerSent(self);
    // The owner may have ended without answering.
    if (!Find(window)) {
      std::lock_guard lock(self->mutex);
      if (s->done) return s->result;
      return 0;
    }
  }
}

void PostQuitMessage(int exitCode) {
  PostToQueue(OwnQueue(), 0, WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return FALSE;
  auto q = OwnQueue();
  AnswerSent(q);
  return TakeMatching(*q, msg, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0)
             ? TRUE
             : FALSE;
}

BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  if (!msg) return -1;
  auto q = OwnQueue();
  for (;;) {
    AnswerSent(q);
    if (TakeMatching(*q, msg, window, filterMin, filterMax, true))
      return msg->message == WM_QUIT ? FALSE : TRUE;
    std::unique_lock lock(q->mutex);
    // Woken by any new message; a non-matching one makes us look again.
    const std::size_t before = q->posted.size();
    q->cv.wait(lock, [&] { return !q->sent.empty() || q->posted.size() != before; });
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
  if (!msg || msg->hwnd == 0) return 0;
  auto w = Find(msg->hwnd);
  if (!w || w->threadId != CurrentThread()) return 0;
  return CallProc(w, msg->message, msg->wParam, msg->lParam);
}

BOOL WaitMessageTimeout(DWORD milliseconds) {
  auto q = OwnQueue();
  std::unique_lock lock(q->mutex);
  if (milliseconds == INFINITE) {
    q->cv.wait(lock, [&] { return q->Pending(); });
    return TRUE;
  }
  return q->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                        [&] { return q->Pending(); })
             ? TRUE
             : FALSE;
}

void SetThreadMessageWakeHook(std::function<void()> hook) {
  auto q = OwnQueue();
  std::lock_guard lock(q->mutex);
  q->wakeHook = std::move(hook);
}

// ---- children and window operations ---------------------------------------------------

HWND GetDlgItem(HWND dialog, int id) {
  if (dialog == 0) return 0;
  std::lock_guard lock(S().mutex);
  const std::shared_ptr<Window>* found = nullptr;
  for (auto& [h, w] : S().windows) {
    if (w->parent == dialog && w->id == id && w->pid == ::getpid()) {
      // The first made, as a dialog's controls stand in template order.
      if (!found || w->order < (*found)->order) found = &w;
    }
  }
  if (!found) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return (*found)->handle;
}

int GetDlgCtrlID(HWND window) {
  auto w = Find(window);
  return w ? w->id : 0;
}

HWND GetParent(HWND window) {
  auto w = Find(window);
  if (!w) return 0;
  return w->parent != 0 ? w->parent : w->owner;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  auto w = Find(window);
  if (!w) return FALSE;
  bool was;
  {
    std::lock_guard lock(S().mutex);
    was = w->enabled;
    w->enabled = enable != FALSE;
  }
  if (was != (enable != FALSE)) SendMessageA(window, WM_ENABLE, enable != FALSE ? TRUE : FALSE, 0);
  return was ? FALSE : TRUE;
}

BOOL IsWindowEnabled(HWND window) {
  auto w = Find(window);
  if (!w) return FALSE;
  std::lock_guard lock(S().mutex);
  return w->enabled ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int command) {
  auto w = Find(window);
  if (!w) return FALSE;
  const bool show = command != SW_HIDE;
  bool was;
  {
    std::lock_guard lock(S().mutex);
    was = w->visible;
    w->visible = show;
  }
  SendMessageA(window, WM_SHOWWINDOW, show ? TRUE : FALSE, command);
  return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
  auto w = Find(window);
  if (!w) return FALSE;
  std::lock_guard lock(S().mutex);
  return w->visible ? TRUE : FALSE;
}

BOOL IsIconic(HWND window) {
  if (!Find(window)) return FALSE;
  return SendMessageA(window, WM_LAYER_ISICONIC, 0, 0) != 0 ? TRUE : FALSE;
}

BOOL InvalidateRect(HWND window, const RECT*, BOOL) {
  if (!Find(window)) return FALSE;
  SendMessageA(window, WM_LAYER_REDRAW, 0, 0);
  return TRUE;
}

BOOL UpdateWindow(HWND window) {
  if (!Find(window)) return FALSE;
  SendMessageA(window, WM_LAYER_REDRAW, 1, 0);
  return TRUE;
}

BOOL RedrawWindow(HWND window, const RECT*, void*, UINT flags) {
  if (!Find(window)) return FALSE;
  SendMessageA(window, WM_LAYER_REDRAW, (flags & RDW_UPDATENOW) != 0 ? 1 : 0, 0);
  return TRUE;
}

namespace {
BOOL QueryRect(HWND window, RECT* rect, WPARAM which) {
  if (!rect || !Find(window)) return FALSE;
  *rect = RECT{0, 0, 0, 0};
  SendMessageA(window, WM_LAYER_GETRECT, which, reinterpret_cast<LPARAM>(rect));
  return TRUE;
}
thread_local HWND t_focus = 0;
}  // namespace

BOOL GetWindowRect(HWND window, RECT* rect) { return QueryRect(window, rect, 0); }
BOOL GetClientRect(HWND window, RECT* rect) { return QueryRect(window, rect, 1); }

HWND SetFocus(HWND window) {
  const HWND previous = t_focus;
  if (window == 0 || !Find(window)) return previous;
  SendMessageA(window, WM_LAYER_SETFOCUS, 0, 0);
  return previous;
}

HWND GetFocus() {
  if (t_focus != 0 && !Find(t_focus)) t_focus = 0;
  return t_focus;
}

void NoteFocusWindow(HWND window) { t_focus = window; }

void AnswerSentMessages() { AnswerSent(OwnQueue()); }

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    default:
      return 0;
  }
}
