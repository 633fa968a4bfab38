#include "qtui/messagebox.h"

#include "win/window.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <sys/syscall.h>
#include <unistd.h>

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

LRESULT BoxProc(OpenBox& box, UINT message, WPARAM wParam) {
  int id = 0;
  if (message == WM_COMMAND) {
    id = LOWORD(wParam);
  } else if (message == WM_CLOSE) {
    id = IDCANCEL;
  } else {
    return 0;
  }
  const std::vector<int> ids = box.request.buttonIds();
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
    // Another of the standard answers ends the box with it, as the system's
    // box does: the adapter library closes its OK boxes with IDRETRY.
    if (id >= IDOK && id <= IDNO && id != IDCANCEL) {
      End(box, id);
      return 0;
    }
    if (id != IDCANCEL) return 0;
    id = EscapeAnswer(box.request);
    if (id == 0) return 0;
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

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

QApplication* MakeApplication() {
  static int argc = 1;
  static char name[] = "velkon";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);  // kept until the process ends, as the display kit does
}

}  // namespace

bool DisplayAvailable() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen == nullptr || *chosen == '\0') return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY");
  // A list of fallbacks separated by ';'; any usable entry will do.
  const std::string list = chosen;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    entry = entry.substr(0, entry.find(':'));  // options follow a colon
    if (entry.rfind("xcb", 0) == 0) {
      if (EnvSet("DISPLAY")) return true;
    } else if (entry.rfind("wayland", 0) == 0) {
      if (EnvSet("WAYLAND_DISPLAY")) return true;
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

}  // namespace qtui
