// CDialog over a Qt window: the template's controls, the modal loop, the
// framework's default keys and the serving of the window layer's messages.
#include "layer.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QIcon>

#include <algorithm>
#include <atomic>
#include <utility>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qtui/messagebox.h"

using namespace mfc_layer;

// ---- templates ------------------------------------------------------------------------
DialogItem Control(const char* text, int id, const char* className, DWORD style, int x, int y, int cx, int cy,
                   DWORD exStyle) {
  // Null text or a null class name is stored as an empty string.
  return DialogItem{text != nullptr ? text : "", id, className != nullptr ? className : "", style, x, y, cx, cy,
                    exStyle};
}
// The button kind is a number in the low style bits, not a set of flags. The style passed to these
// button helpers should therefore hold no other BS_ kind, or the two would combine into a third.
DialogItem PushButton(const char* text, int id, int x, int y, int cx, int cy, DWORD style) {
  return Control(text, id, WC_BUTTONA, BS_PUSHBUTTON | style, x, y, cx, cy);
}
DialogItem DefPushButton(const char* text, int id, int x, int y, int cx, int cy, DWORD style) {
  return Control(text, id, WC_BUTTONA, BS_DEFPUSHBUTTON | style, x, y, cx, cy);
}
DialogItem AutoCheckBox(const char* text, int id, int x, int y, int cx, int cy, DWORD style) {
  return Control(text, id, WC_BUTTONA, BS_AUTOCHECKBOX | style, x, y, cx, cy);
}
DialogItem GroupBox(const char* text, int id, int x, int y, int cx, int cy, DWORD style) {
  return Control(text, id, WC_BUTTONA, BS_GROUPBOX | style, x, y, cx, cy);
}
DialogItem LText(const char* text, int id, int x, int y, int cx, int cy, DWORD style) {
  return Control(text, id, WC_STATICA, SS_LEFT | style, x, y, cx, cy);
}
DialogItem CText(const char* text, int id, int x, int y, int cx, int cy, DWORD style) {
  return Control(text, id, WC_STATICA, SS_CENTER | style, x, y, cx, cy);
}
DialogItem RText(const char* text, int id, int x, int y, int cx, int cy, DWORD style) {
  return Control(text, id, WC_STATICA, SS_RIGHT | style, x, y, cx, cy);
}
DialogItem EditText(int id, int x, int y, int cx, int cy, DWORD style) {
  return Control("", id, WC_EDITA, style, x, y, cx, cy);
}
DialogItem ListBox(int id, int x, int y, int cx, int cy, DWORD style) {
  return Control("", id, WC_LISTBOXA, style, x, y, cx, cy);
}
DialogItem ComboBox(int id, int x, int y, int cx, int cy, DWORD style) {
  return Control("", id, WC_COMBOBOXA, style, x, y, cx, cy);
}

namespace {

// Each module's templates by number.
struct Templates {
  // Guards the map, which resources change and dialogs read, possibly on different threads.
  std::mutex mutex;
  std::map<std::pair<const AFX_MODULE_STATE*, UINT>, const DialogTemplate*> byModuleAndId;
};
Templates& T() {
  // Never freed, so the destructor of a static DialogResource can still use the map while the
  // program exits.
  static auto* templates = new Templates;
  return *templates;
}

}  // namespace

DialogResource::DialogResource(UINT id, DialogTemplate dialogTemplate, AFX_MODULE_STATE* module)
    : id_(id), module_(module != nullptr ? module : AfxGetAppModuleState()) {
  auto stored = std::make_unique<DialogTemplate>(std::move(dialogTemplate));
  std::string refused;
  {
    std::lock_guard lock(T().mutex);
    // try_emplace does not overwrite: the first template under a module and number stays, and a
    // later one is dropped with a message. The unique_ptr frees the dropped template, and release
    // hands over the accepted one.
    auto [it, added] = T().byModuleAndId.try_emplace({module_, id_}, stored.get());
    if (added) {
      stored_ = stored.release();
    } else {
      // Built while the lock is held, because it reads the other template, whose owner could
      // otherwise delete it meanwhile. The slow write to stderr waits until the lock is released.
      refused = "dialog template " + std::to_string(id_) + " (\"" + stored->caption +
                "\") ignored: its module already has \"" + it->second->caption + "\" under that number\n";
    }
  }
  if (!refused.empty()) {
    std::fwrite(refused.data(), 1, refused.size(), stderr);
    std::fflush(stderr);
  }
}

DialogResource::~DialogResource() {
  // A refused resource must not erase the entry that belongs to the one accepted before it.
  if (stored_ == nullptr) return;
  {
    std::lock_guard lock(T().mutex);
    // Taken out of the map before the delete, so that no later lookup finds a freed template.
    // Dialogs keep the bare pointer from FindDialogTemplate, so a resource has to outlive the
    // dialogs that use it.
    T().byModuleAndId.erase({module_, id_});
  }
  delete stored_;
}

const DialogTemplate* FindDialogTemplate(UINT id) {
  // The current module is part of the key, so two modules can use the same number for different
  // dialogs.
  const AFX_MODULE_STATE* module = AfxGetModuleState();
  std::lock_guard lock(T().mutex);
  auto it = T().byModuleAndId.find({module, id});
  return it != T().byModuleAndId.end() ? it->second : nullptr;
}

// ---- fonts and units ----------------------------------------------------------------------
QFont mfc_layer::DialogFont(const std::string& name, int pointSize) {
  // The Windows dialog faces map to an installed sans face (Liberation Sans has
  // Arial's widths).
  static const char* const kShell[] = {"MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif", "Microsoft Sans Serif",
                                       "Tahoma", "Segoe UI", "System"};
  QStringList families;
  const bool shell = std::any_of(std::begin(kShell), std::end(kShell),
                                 [&](const char* s) { return name == s; }) || name.empty();
  // Any other face is tried first, with the same sans faces behind it in case it is not installed.
  if (!shell) families << ToQt(name);
  families << "Liberation Sans" << "Arimo" << "DejaVu Sans" << "FreeSans";
  QFont font;
  font.setFamilies(families);
  font.setStyleHint(QFont::SansSerif);
  // 8 pt is drawn at 13 px, other sizes in proportion. The dialog units follow
  // from the face's own average width (below): at 13 px it is 7.6 px and rounds
  // up to 8, which leaves every text the room its template gives it. At 11 px
  // (8 pt at 96 dpi) it rounds down, 6.4 to 6, and texts laid out for the
  // system's narrower face wrap or are cut.
  font.setPixelSize(std::max(1, (pointSize * 13 + 4) / 8));
  // With the rounding above, 10 pt becomes (130 + 4) / 8 = 16 px.
  return font;
}

CSize DialogBaseUnits(const std::string& fontName, int pointSize) {
  // Without Qt no face can be measured: the units of the face above.
  if (QCoreApplication::instance() == nullptr)
    return CSize(std::max(1, (pointSize * 8 + 4) / 8), std::max(1, (pointSize * 15 + 4) / 8));
  const QFontMetrics fm(DialogFont(fontName, pointSize));
  const int sample = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The average letter width, rounded: a sample of 395 px gives 395 / 26 = 15, then (15 + 1) / 2 =
  // 8. A sample of 333 px gives 12 and then 6.
  return CSize((sample / 26 + 1) / 2, fm.height());
}

// A horizontal dialog unit is a quarter of the base width, a vertical one an eighth of the base
// height.
CRect DialogUnitsToPixels(const CSize& base, int x, int y, int cx, int cy) {
  auto mul = [](int v, int unit, int div) {
    // Rounds to the nearest pixel, away from zero for negative values too. With a base height of
    // 15, y = 14 gives (210 + 4) / 8 = 26, and y = -3 gives (-45 - 4) / 8 = -6. The product is 64
    // bits wide so that it cannot overflow.
    return static_cast<int>((static_cast<long long>(v) * unit + (v >= 0 ? div / 2 : -div / 2)) / div);
  };
  const int left = mul(x, base.cx, 4);
  const int top = mul(y, base.cy, 8);
  // Width and height are scaled by themselves rather than from the far corner, so controls of
  // equal size stay equal wherever they stand.
  return CRect(left, top, left + mul(cx, base.cx, 4), top + mul(cy, base.cy, 8));
}

// ---- application and serving ----------------------------------------------------------------
namespace mfc_layer {
namespace {

// Modal loops of the layer running on this thread, innermost last.
thread_local std::vector<CDialog*> t_modal;

// Declared ahead because the queue and the input filter need them, while their bodies need the
// dialog registry further down.
CDialog* DialogOfWindow(HWND window);
BOOL PreTranslate(MSG* msg);

void DrainQueue() {
  // Comes before the check for a modal loop, so sent messages are answered even on a thread that
  // runs none.
  AnswerSentMessages();
  // Without a modal dialog the posted messages stay in the queue, where the loop in AfxWinMain
  // takes them.
  if (t_modal.empty()) return;
  MSG msg;
  while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // A modal loop ends on WM_QUIT and leaves it for the loop outside.
      CDialog* inner = t_modal.back();
      inner->EndDialog(-1);
      // Posted again, because PeekMessageA has already removed it. With nested dialogs each loop
      // ends in turn, until the outermost one sees the quit.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    // TRUE from PreTranslate means the message has been dealt with and must not be dispatched as
    // well.
    if (!PreTranslate(&msg)) DispatchMessageA(&msg);
  }
}

// Keys and mouse messages of the dialogs' widgets reach PreTranslateMessage
// before the widget sees them.
class InputFilter final : public QObject {
 public:
  // Installed on the application, so it sees the events of every object and has to pass on quickly
  // what it does not handle. Returning true keeps the event from the widget.
  bool eventFilter(QObject* object, QEvent* event) override {
    const QEvent::Type type = event->type();
    const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                       type == QEvent::MouseButtonDblClick;
    if (!key && !mouse) return false;
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return false;
    if (key) {
      // Each key once: at its first receiver, the window's focus widget.
      QWidget* focus = widget->window()->focusWidget();
      // Qt offers a key that a widget ignores to its parent next. Without this check the same key
      // press would be translated once for each ancestor.
      if (widget != (focus != nullptr ? focus : widget->window())) return false;
    } else {
      auto* me = static_cast<QMouseEvent*>(event);
      // A mouse event passed up to the parents keeps its type, time and screen position, so an
      // equal stamp means it has been seen already.
      const auto stamp = std::make_tuple(type, me->timestamp(), me->globalPosition().toPoint());
      if (stamp == lastMouse_) return false;
      lastMouse_ = stamp;
    }
    const HWND hwnd = HwndOf(widget);
    // Only a dialog or a direct child of one goes on; other widgets keep their events.
    if (hwnd == 0 || DialogOfWindow(::GetParent(hwnd) != 0 ? ::GetParent(hwnd) : hwnd) == nullptr) return false;
    MSG msg{hwnd, 0, 0, 0, 0, POINT{0, 0}};
    if (key) {
      auto* ke = static_cast<QKeyEvent*>(event);
      msg.message = type == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP;
      msg.wParam = VirtualKey(ke->key());
      if (msg.wParam == 0) return false;
      // Bit 30 of lParam tells a repeated key from its first press.
      msg.lParam = ke->isAutoRepeat() ? (1 << 30) : 0;
    } else {
      auto* me = static_cast<QMouseEvent*>(event);
      msg.message = type == QEvent::MouseButtonPress     ? WM_LBUTTONDOWN
                    : type == QEvent::MouseButtonRelease ? WM_LBUTTONUP
                                                         : WM_LBUTTONDBLCLK;
      // Relative to the widget that received the event, not to the dialog. Each coordinate is
      // packed into 16 bits.
      const QPoint p = me->position().toPoint();
      msg.lParam = MAKELPARAM(static_cast<WORD>(p.x()), static_cast<WORD>(p.y()));
    }
    return PreTranslate(&msg) != FALSE;
  }

  static WPARAM VirtualKey(int key) {
    switch (key) {
      case Qt::Key_Return:
      case Qt::Key_Enter: return VK_RETURN;
      case Qt::Key_Escape: return VK_ESCAPE;
      case Qt::Key_Tab:
      // Qt reports Shift+Tab as a key of its own, while Windows has one Tab key and a Shift state.
      case Qt::Key_Backtab: return VK_TAB;
      case Qt::Key_Backspace: return VK_BACK;
      case Qt::Key_Space: return VK_SPACE;
      case Qt::Key_Left: return VK_LEFT;
      case Qt::Key_Right: return VK_RIGHT;
      case Qt::Key_Up: return VK_UP;
      case Qt::Key_Down: return VK_DOWN;
      case Qt::Key_PageUp: return VK_PRIOR;
      case Qt::Key_PageDown: return VK_NEXT;
      case Qt::Key_Home: return VK_HOME;
      case Qt::Key_End: return VK_END;
      case Qt::Key_Insert: return VK_INSERT;
      case Qt::Key_Delete: return VK_DELETE;
      case Qt::Key_Shift: return VK_SHIFT;
      case Qt::Key_Control: return VK_CONTROL;
      case Qt::Key_Alt: return VK_MENU;
      default: break;
    }
    // The function keys run in sequence in both sets: Key_F3 is two past Key_F1 and becomes VK_F1
    // + 2, which is VK_F3.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return VK_F1 + static_cast<WPARAM>(key - Qt::Key_F1);
    // Digits and capital letters have the same ASCII codes in Qt and in Windows, so 'A' is 0x41 in
    // both.
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z))
      return static_cast<WPARAM>(key);
    // Zero means there is no counterpart, and the filter then leaves the key to the widget.
    return 0;
  }

 private:
  std::tuple<QEvent::Type, quint64, QPoint> lastMouse_{QEvent::None, 0, QPoint()};
};

thread_local std::function<void(CDialog&)> t_shownHook;

struct ThreadServer {
  // A QPointer turns null when the dispatcher is destroyed, so a later one at the same address is
  // not taken for the one already served.
  QPointer<QAbstractEventDispatcher> dispatcher;
};
thread_local ThreadServer t_server;

}  // namespace

void SetModalShownHook(std::function<void(CDialog&)> hook) { t_shownHook = std::move(hook); }
// Taking the hook also clears it, so it runs for one modal dialog and not for those opened after
// it.
std::function<void(CDialog&)> TakeModalShownHook() { return std::exchange(t_shownHook, nullptr); }

bool EnsureApplication() {
  if (!qtui::EnsureApplication()) return false;
  // A second filter or focus handler would handle the same events again, so both are installed
  // once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    qApp->installEventFilter(new InputFilter);
    QObject::connect(qApp, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
      // When the focus goes to no widget at all, the last noted window is kept.
      if (now != nullptr) NoteFocusWindow(HwndOf(now));
    });
  });
  return true;
}

void ServeThread() {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  // Nothing to do without an event dispatcher on this thread, or when this one is already
  // connected; a second connection would drain the queue twice per wake.
  if (dispatcher == nullptr || t_server.dispatcher == dispatcher) return;
  t_server.dispatcher = dispatcher;
  QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher, &DrainQueue);
  // The hook wakes the dispatcher, which emits awake, and that runs DrainQueue on this thread. It
  // holds a QPointer because it may be called after the dispatcher has gone.
  SetThreadMessageWakeHook([d = QPointer<QAbstractEventDispatcher>(dispatcher)] {
    if (d) d->wakeUp();
  });
}

}  // namespace mfc_layer

// ---- the dialog's window -------------------------------------------------------------------------
struct CDialog::Host {
  class Window final : public QWidget {
   public:
    Window(Host& host, QWidget* parent) : QWidget(parent, Qt::Dialog), host_(host) {}
    // QWidget keeps focusNextChild and focusPreviousChild protected, so the dialog goes through
    // this method.
    void Step(bool forward) {
      if (forward)
        focusNextChild();
      else
        focusPreviousChild();
    }

   protected:
    void closeEvent(QCloseEvent* e) override {
      // Qt must not close the window itself. The request travels as SC_CLOSE, WM_CLOSE and then
      // the IDCANCEL command, so an overridden OnCancel can keep the dialog open.
      e->ignore();
      if (!host_.destroying) SendMessageA(host_.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    void paintEvent(QPaintEvent*) override {
      QPainter painter(this);
      // The painter exists only during this paint event, so it is offered for the length of
      // WM_PAINT and withdrawn before it is destroyed.
      SetCurrentPainter(host_.hwnd, &painter);
      SendMessageA(host_.hwnd, WM_PAINT, 0, 0);
      SetCurrentPainter(0, nullptr);
    }

   private:
    Host& host_;
  };

  CDialog& dialog;
  Window* window = nullptr;
  HWND hwnd = 0;
  CSize baseUnits;
  std::vector<std::unique_ptr<mfc_layer::ControlWindow>> controls;
  // Points to the event loop on DoModal's stack while that loop runs, and is null otherwise.
  QEventLoop* loop = nullptr;
  // Set by the first EndDialog, which may already come from OnInitDialog. Build then does not show
  // the window, and DoModal does not start its loop.
  bool ended = false;
  bool modal = false;
  bool destroying = false;
  int showCommand = SW_SHOWNORMAL;  // set by ShowWindow before the window shows
  bool shown = false;
  // Id of the default button; 0 means there is none.
  UINT defId = 0;

  explicit Host(CDialog& d) : dialog(d) {}

  // Returns null for a handle that is not one of this dialog's controls, the dialog's own handle
  // included.
  mfc_layer::ControlWindow* ControlOf(HWND h) const {
    for (auto& c : controls)
      if (c->hwnd == h) return c.get();
    return nullptr;
  }

  void Show() {
    shown = true;
    switch (showCommand) {
      case SW_HIDE: window->hide(); break;
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
      case SW_SHOWMINNOACTIVE: window->showMinimized(); break;
      case SW_SHOWMAXIMIZED: window->showMaximized(); break;
      default: window->showNormal(); break;
    }
  }
};

namespace mfc_layer {
namespace {

// Guards the registry of live dialogs, which EndDialog may read from another thread.
std::mutex g_dialogsMutex;
std::map<HWND, CDialog*>& Dialogs() {
  static auto* dialogs = new std::map<HWND, CDialog*>;
  return *dialogs;
}

CDialog* DialogOfWindow(HWND window) {
  // The lock covers the lookup only. It does not keep the dialog alive, so the result is for use
  // on the dialog's own thread.
  std::lock_guard lock(g_dialogsMutex);
  auto it = Dialogs().find(window);
  return it != Dialogs().end() ? it->second : nullptr;
}

// The framework's walk: the window's own object, then its dialog.
BOOL PreTranslate(MSG* msg) {
  if (msg->hwnd == 0) return FALSE;
  CDialog* dialog = DialogOfWindow(msg->hwnd);
  // A message for a control finds its dialog through the parent window.
  if (dialog == nullptr) dialog = DialogOfWindow(::GetParent(msg->hwnd));
  if (dialog == nullptr) return FALSE;
  // An object attached to the control gets the message first. The comparison with the dialog keeps
  // a message for the dialog itself from being offered twice.
  if (CWnd* own = CWnd::FromHandlePermanent(msg->hwnd); own != nullptr && own != dialog) {
    if (own->PreTranslateMessage(msg)) return TRUE;
  }
  return dialog->PreTranslateMessage(msg);
}

}  // namespace
}  // namespace mfc_layer

// ---- CDialog --------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, &CDialog::OnOK)
  ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_pParentWnd(parent), m_nIDHelp(templateId) {}

CDialog::CDialog(const DialogTemplate& dialogTemplate, CWnd* parent)
    : m_pParentWnd(parent), ownTemplate_(dialogTemplate) {
  // Points to the dialog's own copy, so the caller's template need not stay alive and no lookup by
  // number takes place.
  template_ = &ownTemplate_;
}

CDialog::~CDialog() {
  // A modeless dialog still up goes with its object.
  Teardown();
}

namespace {

// Set when the application's main dialog could not be shown: the program did
// not start, and AfxWinMain says so in its exit code.
std::atomic<bool> g_mainWindowFailed{false};

void NoteMainWindowFailed(const CDialog* dialog) {
  // Other dialogs may fail without changing the program's exit code.
  if (dialog == AfxGetMainWnd()) g_mainWindowFailed = true;
}

// The application's exit code, a failure when it never got its main window.
int ExitCode(CWinApp& app) {
  const int code = app.ExitInstance();
  // Only a code of 0 is replaced by 1; a failure the application reports itself is passed on.
  return code == 0 && g_mainWindowFailed ? 1 : code;
}

void NoDisplay(const std::string& caption) {
  // With an application on another thread, the display is not what is missing.
  const char* why = QCoreApplication::instance() != nullptr ? ": cannot be shown on this thread\n"
                                                            : ": cannot be shown, no display is available\n";
  const std::string line = (caption.empty() ? std::string("dialog") : caption) + why;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
  // One object has at most one window at a time; Teardown has to run before another can be built.
  if (host_ != nullptr) return FALSE;
  if (templateId != 0) {
    m_nIDHelp = templateId;
    // Makes Build look up the new number. With a templateId of 0 the template given earlier stays
    // in use.
    template_ = nullptr;
  }
  if (parent != nullptr) m_pParentWnd = parent;
  return Build(false);
}

BOOL CDialog::Build(bool modal) {
  if (template_ == nullptr) template_ = FindDialogTemplate(m_nIDHelp);
  if (template_ == nullptr) return FALSE;
  // Done here too, because a modeless dialog does not pass through DoModal and its thread needs
  // the wake hook just the same.
  ServeThread();

  host_ = new Host(*this);
  host_->modal = modal;
  const DialogTemplate& t = *template_;
  QWidget* owner = m_pParentWnd != nullptr ? WidgetOf(m_pParentWnd->m_hWnd) : nullptr;
  // The parent may be a control inside a window, but a dialog is owned by the top-level window
  // around it.
  if (owner != nullptr) owner = owner->window();
  host_->window = new Host::Window(*host_, owner);
  QWidget* w = host_->window;
  // CustomizeWindowHint switches off Qt's default title bar buttons, so the close and minimize
  // buttons appear only when the template's style asks for them.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if ((t.style & WS_SYSMENU) != 0) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if ((t.style & WS_MINIMIZEBOX) != 0) flags |= Qt::WindowMinimizeButtonHint;
  w->setWindowFlags(flags);
  w->setWindowTitle(ToQt(t.caption));
  w->setFont(DialogFont(t.fontName, t.pointSize));
  host_->baseUnits = DialogBaseUnits(t.fontName, t.pointSize);
  const CRect client = DialogUnitsToPixels(host_->baseUnits, 0, 0, t.cx, t.cy);
  // The template gives the size of the client area, without the title bar and frame. A fixed size
  // keeps the user from resizing it.
  w->setFixedSize(client.Width(), client.Height());

  WindowCreateInfo info;
  info.className = "#32770";
  info.title = t.caption;
  info.owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : 0;
  info.textByMessage = true;
  info.visible = false;
  // The procedure captures this, so the window must be gone before the object is; the destructor
  // calls Teardown for that reason.
  info.proc = [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowProc(message, wParam, lParam);
  };
  const HWND hwnd = CreateLayerWindow(info);
  if (hwnd == 0) {
    // Undoes what was built and sets host_ back to null, so that a later Create is not refused.
    // The window goes first because it refers to the host.
    delete host_->window;
    delete host_;
    host_ = nullptr;
    return FALSE;
  }
  host_->hwnd = hwnd;
  // Handle, binding and registry entry are in place before the controls are made and before
  // OnInitDialog runs, since both depend on the dialog's handle.
  m_hWnd = hwnd;
  ownsWindow_ = false;
  Bind(hwnd, this);
  w->setProperty(kHwndProperty, static_cast<uint>(hwnd));
  {
    std::lock_guard lock(g_dialogsMutex);
    Dialogs()[hwnd] = this;
  }
  for (const DialogItem& item : t.items) {
    host_->controls.push_back(MakeControl(item, w, hwnd, host_->baseUnits));
    mfc_layer::ControlWindow& c = *host_->controls.back();
    // If the template marks several default push buttons, the first one counts.
    if (c.IsPushButton() && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && host_->defId == 0)
      host_->defId = static_cast<UINT>(item.id);
  }
  // Group boxes stand behind the controls they frame.
  for (auto& c : host_->controls)
    if (c->className == WC_BUTTONA && (c->style & BS_TYPEMASK) == BS_GROUPBOX) c->widget->lower();

  // When OnInitDialog returns FALSE, the focus stays where the handler put it.
  if (OnInitDialog()) {
    // The first control that takes the focus gets it.
    for (auto& c : host_->controls) {
      if ((c->style & WS_TABSTOP) != 0 && c->widget->isEnabled() && c->widget->isVisible() &&
          c->widget->focusPolicy() != Qt::NoFocus) {
        c->widget->setFocus(Qt::TabFocusReason);
        NoteFocusWindow(c->hwnd);
        break;
      }
    }
  }
  // A dialog that was ended in OnInitDialog never appears on the screen.
  if (!host_->ended) {
    // Centred on the owner, or on the screen.
    const QRect area = owner != nullptr ? owner->frameGeometry()
                                        : (w->screen() != nullptr ? w->screen()->availableGeometry() : QRect());
    // Moves the top left corner so that the centres meet: a 300 by 200 dialog over a centre of
    // (500, 400) goes to (350, 300).
    if (area.isValid()) w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    if (modal) w->setWindowModality(Qt::ApplicationModal);
    // A modeless dialog waits for ShowWindow unless its template has WS_VISIBLE or a show command
    // other than the normal one was stored before.
    if (modal || (t.style & WS_VISIBLE) != 0 || host_->showCommand != SW_SHOWNORMAL) host_->Show();
  }
  return TRUE;
}

void CDialog::Teardown() {
  // Makes a second call harmless: the destructor comes here even after DoModal has already taken
  // the window down.
  if (host_ == nullptr) return;
  // Set first, so that a close event arriving during the teardown no longer sends messages.
  host_->destroying = true;
  host_->window->hide();
  for (auto& c : host_->controls) {
    ::DestroyWindow(c->hwnd);
    Forget(c->hwnd);
  }
  const HWND window = m_hWnd;
  {
    std::lock_guard lock(g_dialogsMutex);
    // Removed before the window is destroyed, so an EndDialog from another thread either finds a
    // live entry or nothing.
    Dialogs().erase(window);
  }
  if (window != 0) {
    ::DestroyWindow(window);
    Forget(window);
  }
  m_hWnd = 0;
  // The window holds a reference to the host and therefore goes before it; its child widgets go
  // with it.
  delete host_->window;
  delete host_;
  host_ = nullptr;
}

// Returns the value given to EndDialog, -1 if the dialog already has a window or cannot be built,
// and IDCANCEL if there is no application to show it.
INT_PTR CDialog::DoModal() {
  if (host_ != nullptr) return -1;
  // Looked up before the display is checked, because the message about a missing display names the
  // caption.
  if (template_ == nullptr) template_ = FindDialogTemplate(m_nIDHelp);
  if (template_ == nullptr) return -1;
  if (!EnsureApplication()) {
    NoDisplay(template_->caption);
    NoteMainWindowFailed(this);
    return IDCANCEL;
  }
  // The object can be used again, so the result of an earlier run must not remain.
  m_nModalResult = -1;
  // Entered before Build, so that messages pumped while OnInitDialog runs are already handled for
  // this dialog.
  t_modal.push_back(this);
  struct Pop {
    // Runs on every way out, exceptions included, which keeps the innermost dialog last in the
    // list.
    ~Pop() { t_modal.pop_back(); }
  } pop;
  if (!Build(true)) {
    NoteMainWindowFailed(this);
    return -1;
  }
  if (!host_->ended) {
    QEventLoop loop;
    host_->loop = &loop;
    if (auto hook = TakeModalShownHook()) {
      // Waits for the event loop, so the hook finds the dialog shown and may end it. With the
      // window as its context, the call is dropped if the window goes first.
      QTimer::singleShot(0, host_->window, [this, hook] { hook(*this); });
    }
    loop.exec(QEventLoop::DialogExec);
    // The loop is about to leave the stack, and a late end message must not reach it.
    host_->loop = nullptr;
  }
  const INT_PTR result = m_nModalResult;
  // Gone before DoModal returns, as the framework destroys the window.
  Teardown();
  return result;
}

void CDialog::EndDialog(int result) {
  // Another thread may be tearing the window down: its handle is taken from
  // the registry under the lock the teardown takes, never from m_hWnd. A
  // window gone since then answers nothing.
  HWND window = 0;
  {
    std::lock_guard lock(g_dialogsMutex);
    for (const auto& [hwnd, dialog] : Dialogs()) {
      // Searches by object instead of by handle, because the handle is what is wanted here.
      if (dialog == this) window = hwnd;
    }
  }
  if (window == 0) return;
  // Sent after the lock is released: the call waits for the dialog's thread, which may itself need
  // the lock to look up a dialog. The cast through intptr_t keeps a negative result such as -1.
  SendMessageA(window, WM_LAYER_ENDDIALOG, static_cast<WPARAM>(static_cast<std::intptr_t>(result)), 0);
}

BOOL CDialog::OnInitDialog() {
  // Fills the controls from the variables, so an override normally sets its variables before it
  // calls this.
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  // If the exchange fails, the dialog stays open for the user to correct the entry.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

// No data is exchanged, so the variables keep the values they had before.
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::PreTranslateMessage(MSG* msg) {
  if (msg->message != WM_KEYDOWN || host_ == nullptr) return FALSE;
  mfc_layer::ControlWindow* focus = host_->ControlOf(msg->hwnd);
  if (focus != nullptr && focus->PopupOpen()) return FALSE;  // the list takes its keys
  if (msg->wParam == VK_ESCAPE) {
    // Sent as a click on Cancel even when the template has no such button, so Escape reaches
    // OnCancel either way.
    SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 static_cast<LPARAM>(::GetDlgItem(m_hWnd, IDCANCEL)));
    return TRUE;
  }
  if (msg->wParam == VK_RETURN) {
    // Both styles are needed for Enter to start a new line; otherwise the key goes on to the
    // buttons below.
    if (focus != nullptr && (focus->style & ES_WANTRETURN) != 0 && (focus->style & ES_MULTILINE) != 0)
      return FALSE;
    if (focus != nullptr && focus->IsPushButton()) {
      // Enter presses the focused button rather than the default one. If it is disabled the key is
      // still used up.
      if (focus->widget->isEnabled())
        SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(focus->id), BN_CLICKED),
                     static_cast<LPARAM>(focus->hwnd));
      return TRUE;
    }
    const DWORD def = GetDefID();
    // The high word tells whether there is a default button, and the low word holds its id. If
    // that button is disabled or not found, Enter does nothing and does not fall back to OK.
    if (HIWORD(def) == DC_HASDEFID) {
      const HWND button = ::GetDlgItem(m_hWnd, LOWORD(def));
      if (button != 0 && ::IsWindowEnabled(button))
        SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(LOWORD(def), BN_CLICKED), static_cast<LPARAM>(button));
      return TRUE;
    }
    // With no default button, Enter counts as OK.
    SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), static_cast<LPARAM>(::GetDlgItem(m_hWnd, IDOK)));
    return TRUE;
  }
  return FALSE;
}

void CDialog::GotoDlgCtrl(CWnd* control) {
  if (control == nullptr) return;
  ::SetFocus(control->m_hWnd);
  if (host_ != nullptr) {
    // Only an edit control has its text selected, as it would be when reached with the Tab key.
    if (mfc_layer::ControlWindow* c = host_->ControlOf(control->m_hWnd); c != nullptr && c->className == WC_EDITA)
      ::SendMessageA(c->hwnd, EM_SETSEL, 0, -1);
  }
}

void CDialog::NextDlgCtrl() const {
  if (host_ != nullptr) host_->window->Step(true);
}
void CDialog::PrevDlgCtrl() const {
  if (host_ != nullptr) host_->window->Step(false);
}

// Both go through messages, so a window procedure that handles DM_SETDEFID or DM_GETDEFID itself
// is respected.
void CDialog::SetDefID(UINT id) { SendMessageA(m_hWnd, DM_SETDEFID, id, 0); }
DWORD CDialog::GetDefID() const { return static_cast<DWORD>(SendMessageA(m_hWnd, DM_GETDEFID, 0, 0)); }

void CDialog::MapDialogRect(LPRECT rect) const {
  if (rect == nullptr) return;
  // Before the window exists, the units are worked out from the template's font, or from 8 pt MS
  // Shell Dlg without a template.
  const CSize base = host_ != nullptr ? host_->baseUnits
                                      : DialogBaseUnits(template_ ? template_->fontName : "MS Shell Dlg",
                                                        template_ ? template_->pointSize : 8);
  const CRect r = DialogUnitsToPixels(base, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
  *rect = r;
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Messages can arrive while there is no host, so the cases below check for a null window before
  // they use it.
  QWidget* w = host_ != nullptr ? host_->window : nullptr;
  switch (message) {
    case WM_CLOSE:
      // The close box is Cancel.
      SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                   static_cast<LPARAM>(::GetDlgItem(m_hWnd, IDCANCEL)));
      return 0;
    case WM_SYSCOMMAND:
      // The system uses the low four bits of the command for itself, so they are masked off before
      // the comparison.
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        SendMessageA(m_hWnd, WM_CLOSE, 0, 0);
      } else if ((wParam & 0xFFF0) == SC_MINIMIZE) {
        ::ShowWindow(m_hWnd, SW_MINIMIZE);
      } else if ((wParam & 0xFFF0) == SC_RESTORE) {
        ::ShowWindow(m_hWnd, SW_RESTORE);
      }
      return 0;
    case WM_LAYER_ENDDIALOG:
      // The first result counts; later calls to EndDialog change nothing.
      if (host_ != nullptr && !host_->ended) {
        host_->ended = true;
        m_nModalResult = static_cast<INT_PTR>(static_cast<std::intptr_t>(wParam));
        // Only asks the loop to stop. DoModal then goes on after exec and takes the window down
        // itself, so the handler that ended the dialog can still finish.
        if (host_->loop != nullptr) host_->loop->exit(0);
        // A modeless dialog is hidden only; its window lives on until Teardown.
        if (!host_->modal && w != nullptr) w->hide();
      }
      return 0;
    case WM_SETTEXT:
      if (w != nullptr) w->setWindowTitle(ToQt(reinterpret_cast<const char*>(lParam)));
      return TRUE;
    case WM_GETTEXT:
      return CopyText(w != nullptr ? FromQt(w->windowTitle()) : std::string(), reinterpret_cast<char*>(lParam),
                      static_cast<std::size_t>(wParam));
    case WM_GETTEXTLENGTH:
      return w != nullptr ? static_cast<LRESULT>(w->windowTitle().size()) : 0;
    case WM_ENABLE:
      if (w != nullptr) w->setEnabled(wParam != 0);
      return 0;
    case WM_SHOWWINDOW:
      if (host_ != nullptr) {
        // Remembered even when nothing is shown yet, so ShowWindow(SW_MINIMIZE) in OnInitDialog of
        // a modal dialog takes effect when Build shows it.
        host_->showCommand = static_cast<int>(lParam);
        if (host_->shown || wParam == 0 || !host_->modal) {
          // Hiding a window that was never shown needs no action; the stored command is enough.
          if (wParam != 0 || host_->shown) host_->Show();
        }
      }
      return 0;
    case WM_LAYER_ISICONIC:
      if (w == nullptr) return FALSE;
      // Before the first show, the answer comes from the command that will be used for it.
      if (!host_->shown)
        return host_->showCommand == SW_MINIMIZE || host_->showCommand == SW_SHOWMINIMIZED ||
               host_->showCommand == SW_SHOWMINNOACTIVE;
      return w->isMinimized() ? TRUE : FALSE;
    case WM_LAYER_REDRAW:
      if (w != nullptr) {
        // repaint draws before it returns, while update waits for the event loop and joins several
        // requests into one.
        if (wParam != 0)
          w->repaint();
        else
          w->update();
      }
      return 0;
    case WM_LAYER_SETFOCUS:
      if (w != nullptr) w->setFocus(Qt::OtherFocusReason);
      NoteFocusWindow(m_hWnd);
      return 0;
    case WM_LAYER_GETRECT: {
      auto* rect = reinterpret_cast<RECT*>(lParam);
      if (rect == nullptr || w == nullptr) return 0;
      // With wParam 0 this is the outer frame in screen coordinates, otherwise the client area
      // starting at 0, 0. The far edges are built from width and height because QRect::right() is
      // one less than left plus width.
      QRect r = wParam == 0 ? w->frameGeometry() : w->rect();
      *rect = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
      return 0;
    }
    case WM_LAYER_WIDGET:
      return reinterpret_cast<LRESULT>(w);
    case DM_GETDEFID:
      if (host_ == nullptr || host_->defId == 0) return 0;
      // The form that PreTranslateMessage takes apart again: id in the low word, marker in the
      // high word.
      return MAKELPARAM(static_cast<WORD>(host_->defId), DC_HASDEFID);
    case DM_SETDEFID:
      if (host_ != nullptr) host_->defId = static_cast<UINT>(wParam);
      return TRUE;
    case WM_SETICON: {
      if (w == nullptr) return 0;
      // WM_SETICON answers with the icon it replaces, so that is read before the new one is
      // stored.
      const LRESULT previous = wParam == ICON_BIG ? bigIcon_ : smallIcon_;
      (wParam == ICON_BIG ? bigIcon_ : smallIcon_) = lParam;
      if (const QImage* image = PictureImage(reinterpret_cast<const void*>(lParam)))
        w->setWindowIcon(QIcon(QPixmap::fromImage(*image)));
      return previous;
    }
    case 0x007F:  // WM_GETICON
      return wParam == ICON_BIG ? bigIcon_ : smallIcon_;
    case WM_NEXTDLGCTL:
      // A nonzero lParam means wParam is the handle of the control to focus. Otherwise wParam 0
      // steps forward and any other value steps back.
      if (lParam != 0) {
        ::SetFocus(static_cast<HWND>(wParam));
      } else if (wParam == 0) {
        NextDlgCtrl();
      } else {
        PrevDlgCtrl();
      }
      return 0;
    default:
      return 0;
  }
}

// ---- the program's entry -------------------------------------------------------------------------
CWnd* AfxGetMainWnd() {
  CWinApp* app = AfxGetApp();
  return app != nullptr ? app->m_pMainWnd : nullptr;
}

int AfxWinMain(int, char**) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return 1;
  // A dialog-based program usually runs its dialog inside InitInstance and returns FALSE, so it
  // goes to the exit without a message loop.
  if (!app->InitInstance()) return ExitCode(*app);
  if (EnsureApplication()) {
    ServeThread();
    // Messages of the application's windows until WM_QUIT.
    QEventLoop loop;
    // Posted messages are taken each time the dispatcher wakes. ServeThread above has set up the
    // hook that wakes it when messages arrive.
    auto* dispatcher = QAbstractEventDispatcher::instance();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &loop, [&loop] {
      MSG msg;
      while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          loop.exit(static_cast<int>(msg.wParam));
          return;
        }
        // The same order as in DrainQueue, so modeless dialogs get their Enter and Escape keys
        // here as well.
        if (!PreTranslate(&msg)) DispatchMessageA(&msg);
      }
    });
    loop.exec();
  }
  return ExitCode(*app);
}
