#include "qtui/messagebox.h"

#include "win/window.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qtui {
namespace {

// A box on screen. Lives on the stack of RunBox; touched on the GUI thread only.
struct OpenBox {
  MessageBoxRequest request;
  QMessageBox* dialog = nullptr;
  HWND hwnd = 0;
  std::vector<std::pair<QAbstractButton*, int>> buttons;
  int answer = 0;  // set when the box is ended by a message rather than a click
  bool ended = false;
};

std::vector<OpenBox*>& OpenBoxes() {
  static auto* boxes = new std::vector<OpenBox*>;
  return *boxes;
}

QMessageBox::StandardButton StandardFor(int id) {
  switch (id) {
    case IDOK: return QMessageBox::Ok;
    case IDCANCEL: return QMessageBox::Cancel;
    case IDABORT: return QMessageBox::Abort;
    case IDRETRY: return QMessageBox::Retry;
    case IDIGNORE: return QMessageBox::Ignore;
    case IDYES: return QMessageBox::Yes;
    case IDNO: return QMessageBox::No;
    default: return QMessageBox::NoButton;
  }
}

QMessageBox::Icon IconFor(UINT icon) {
  switch (icon) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

// What Escape (or IDCANCEL, or closing the window) answers: Cancel where the
// box has one, OK on a box with OK alone, nothing otherwise.
int EscapeAnswer(const MessageBoxRequest& request) {
  const std::vector<int> ids = request.buttonIds();
  if (std::find(ids.begin(), ids.end(), IDCANCEL) != ids.end()) return IDCANCEL;
  if (ids == std::vector<int>{IDOK}) return IDOK;
  return 0;
}

void End(OpenBox& box, int answer) {
  if (box.ended) return;
  box.ended = true;
  box.answer = answer;
  box.dialog->done(0);
}

// Any of the message box results ends the box with that result, also one that
// is not among its buttons (the library's closer ends its OK boxes with
// IDRETRY); Cancel only where Escape would. Other commands are ignored.
LRESULT BoxProc(OpenBox& box, UINT message, WPARAM wParam) {
  int id = 0;
  if (message == WM_COMMAND) {
    id = LOWORD(wParam);
  } else if (message == WM_CLOSE) {
    id = IDCANCEL;
  } else {
    return 0;
  }
  if (id == IDCANCEL) {
    id = EscapeAnswer(box.request);
    if (id == 0) return 0;
  } else if (id < IDOK || id > IDNO) {
    return 0;
  }
  End(box, id);
  return 0;
}

// A box from another thread, waiting for the GUI thread. Handed over under our
// own lock rather than through Qt's, so the hand-over is plain to see for the
// thread sanitizer too.
struct Handover {
  const MessageBoxRequest* request;
  int answer = 0;
  bool done = false;
};

std::mutex& HandoverMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::condition_variable& HandoverDone() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
std::deque<Handover*>& Handovers() {
  static auto* list = new std::deque<Handover*>;
  return *list;
}

int RunBox(const MessageBoxRequest& request);
void DrainBoxMessages();

// GUI thread.
void RunHandedOverBoxes() {
  for (;;) {
    Handover* handover = nullptr;
    {
      std::lock_guard lock(HandoverMutex());
      if (Handovers().empty()) return;
      handover = Handovers().front();
      Handovers().pop_front();
    }
    const int answer = RunBox(*handover->request);
    {
      std::lock_guard lock(HandoverMutex());
      handover->answer = answer;
      handover->done = true;
    }
    HandoverDone().notify_all();
  }
}

// Looks for work each time the GUI thread's event loop wakes. Other threads
// only wake that loop (QAbstractEventDispatcher::wakeUp); they hand Qt no
// data of theirs, so no hand-over rests on synchronisation inside Qt.
void Serve() {
  AnswerSentMessages();
  DrainBoxMessages();
  RunHandedOverBoxes();
}

QAbstractEventDispatcher* g_dispatcher = nullptr;  // guarded by HandoverMutex
// A window of the GUI thread that boxes from other threads are sent to, so
// the GUI thread shows them also while it waits in the layer (a thread join,
// say). Guarded by HandoverMutex.
HWND g_server = 0;
constexpr UINT kShowBox = WM_APP + 0x3F0;

// Once the process exits, Qt's own globals go one by one: boxes are printed.
std::atomic<bool> g_exiting{false};
void MarkExiting() { g_exiting = true; }

// GUI thread.
void EnsureServer() {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  std::lock_guard lock(HandoverMutex());
  if (g_dispatcher != nullptr || dispatcher == nullptr) return;
  g_dispatcher = dispatcher;
  QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher, &Serve);
  WindowCreateInfo info;
  info.className = "velkon-box-server";
  info.topLevel = false;
  info.crossProcess = false;
  info.visible = false;
  info.proc = [](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
    if (message != kShowBox || lParam == 0) return 0;
    return RunBox(*reinterpret_cast<const MessageBoxRequest*>(lParam));
  };
  g_server = CreateLayerWindow(info);
  SetThreadMessageWakeHook([dispatcher] { dispatcher->wakeUp(); });
  // Registered after the application and the display kit's own exit handler,
  // so it runs before that handler reports what was left over.
  std::atexit(MarkExiting);
}

// Any thread. False while the GUI thread is not ready for it.
bool WakeServer() {
  std::lock_guard lock(HandoverMutex());
  if (g_dispatcher == nullptr) return false;
  g_dispatcher->wakeUp();
  return true;
}

// Handles the messages queued or sent to the open boxes' windows. A nested
// loop is running, so nobody else takes them off this thread's queue.
void DrainBoxMessages() {
  const std::vector<OpenBox*> boxes = OpenBoxes();
  for (OpenBox* box : boxes) {
    MSG msg;
    while (!box->ended && PeekMessageA(&msg, box->hwnd, 0, 0, PM_NOREMOVE)) {
      if (msg.message == WM_QUIT) {
        // A modal loop ends on WM_QUIT and leaves it for the outer loop.
        End(*box, box->request.defaultAnswer());
        break;
      }
      PeekMessageA(&msg, box->hwnd, 0, 0, PM_REMOVE);
      DispatchMessageA(&msg);
    }
  }
}

// Wakes this thread's Qt loop for every message, as the display kit's hook
// does; Serve then handles the boxes' messages.
void InstallWakeHook() {
  SetThreadMessageWakeHook([dispatcher = QAbstractEventDispatcher::instance()] {
    if (dispatcher) dispatcher->wakeUp();
  });
}

int RunBox(const MessageBoxRequest& request) {
  EnsureServer();
  QMessageBox dialog;
  dialog.setWindowTitle(QString::fromStdString(request.caption));
  dialog.setTextFormat(Qt::PlainText);
  dialog.setText(QString::fromStdString(request.text));
  dialog.setIcon(IconFor(request.icon()));

  OpenBox box;
  box.request = request;
  box.dialog = &dialog;
  for (int id : request.buttonIds()) box.buttons.emplace_back(dialog.addButton(StandardFor(id)), id);
  for (auto& [button, id] : box.buttons) {
    if (id == request.defaultAnswer()) dialog.setDefaultButton(static_cast<QPushButton*>(button));
    if (id == EscapeAnswer(request)) dialog.setEscapeButton(button);
  }

  WindowCreateInfo info;
  info.className = "#32770";
  info.title = request.caption;
  info.owner = request.owner;
  info.proc = [&box](HWND, UINT message, WPARAM wParam, LPARAM) {
    return BoxProc(box, message, wParam);
  };
  box.hwnd = CreateLayerWindow(info);  // without it the box still works by mouse and keys

  OpenBoxes().push_back(&box);
  InstallWakeHook();
  dialog.exec();
  OpenBoxes().erase(std::find(OpenBoxes().begin(), OpenBoxes().end(), &box));
  if (box.hwnd) DestroyWindow(box.hwnd);

  if (box.ended) return box.answer;
  for (auto& [button, id] : box.buttons)
    if (button == dialog.clickedButton()) return id;
  const int escape = EscapeAnswer(request);
  return escape != 0 ? escape : request.defaultAnswer();
}

bool IsMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }


QApplication* MakeApplication() {
  static int argc = 1;
  static char name[] = "velkon";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);  // kept until the process ends, as the display kit does
}

}  // namespace

namespace {

// True when something accepts connections at the unix socket `name`
// (abstract when it starts with '@').
bool UnixListens(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  else ++length;  // the path's NUL
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  ::close(fd);
  return ok;
}

// A TCP connection to host:port within a second.
bool TcpListens(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t len = sizeof error;
      ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

// The X server that DISPLAY ("[host]:number[.screen]") names accepts connections.
bool XServerReachable() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  const std::string d = display;
  const std::size_t colon = d.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = d.substr(0, colon);
  const int number = std::atoi(d.c_str() + colon + 1);
  if (d.find_first_not_of("0123456789.", colon + 1) != std::string::npos || number < 0) return false;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return UnixListens("@" + path) || UnixListens(path);
  }
  return TcpListens(host, 6000 + number);
}

// The compositor that WAYLAND_DISPLAY names (in XDG_RUNTIME_DIR unless absolute).
bool WaylandReachable() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  if (name[0] == '/') return UnixListens(name);
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  return UnixListens(std::string(dir) + "/" + name);
}

}  // namespace

// Qt ends the process when its platform cannot start, so the display server
// itself is asked first, not only the environment.
bool DisplayAvailable() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen == nullptr || *chosen == '\0') return XServerReachable() || WaylandReachable();
  // A list of fallbacks separated by ';'; any usable entry will do.
  const std::string list = chosen;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    entry = entry.substr(0, entry.find(':'));  // options follow a colon
    if (entry.rfind("xcb", 0) == 0) {
      if (XServerReachable()) return true;
    } else if (entry.rfind("wayland", 0) == 0) {
      if (WaylandReachable()) return true;
    } else if (!entry.empty()) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool EnsureApplication() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr && IsMainThread() && DisplayAvailable()) app = MakeApplication();
  return qobject_cast<QApplication*>(app) != nullptr && QThread::currentThread() == app->thread();
}

QtMessageBoxPresenter::QtMessageBoxPresenter() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() == app->thread()) EnsureServer();
}

int QtMessageBoxPresenter::Present(const MessageBoxRequest& box) {
  if (g_exiting) return StderrMessageBoxPresenter().Present(box);
  QCoreApplication* app = QCoreApplication::instance();
  // Only the main thread may become the GUI thread: the display kit builds
  // its window there later.
  if (app == nullptr && IsMainThread() && DisplayAvailable()) app = MakeApplication();
  if (qobject_cast<QApplication*>(app) == nullptr) return StderrMessageBoxPresenter().Present(box);
  if (QThread::currentThread() == app->thread()) return RunBox(box);
  HWND server = 0;
  {
    std::lock_guard lock(HandoverMutex());
    server = g_server;
  }
  if (server != 0) return static_cast<int>(SendMessageA(server, kShowBox, 0, reinterpret_cast<LPARAM>(&box)));
  Handover handover{&box};
  {
    std::lock_guard lock(HandoverMutex());
    Handovers().push_back(&handover);
  }
  if (!WakeServer()) {
    QMetaObject::invokeMethod(
        app, +[] { EnsureServer(); RunHandedOverBoxes(); }, Qt::QueuedConnection);
  }
  std::unique_lock lock(HandoverMutex());
  HandoverDone().wait(lock, [&] { return handover.done; });
  return handover.answer;
}

void InstallDefaultMessageBoxPresenter() {
  SetDefaultMessageBoxPresenter(std::make_shared<QtMessageBoxPresenter>());
}

void OfferDefaultMessageBoxPresenter() {
  SetDefaultMessageBoxPresenterIfNone(std::make_shared<QtMessageBoxPresenter>());
}

}  // namespace qtui
