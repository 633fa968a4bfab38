// CWnd: the framework's window object over the window layer's handles.
#include "layer.h"

#include <QPainter>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace mfc_layer {
namespace {

// Maps handles to objects, with one mutex over both maps. Objects in bound belong to their
// creators and are only borrowed here; those in temporary are owned by the map. After Attach a
// handle can be in both, and lookups prefer bound.
struct Registry {
  std::mutex mutex;
  std::map<HWND, CWnd*> bound;
  std::map<HWND, std::unique_ptr<CWnd>> temporary;
};

// Never destroyed: windows may go while the process exits.
Registry& R() {
  static auto* registry = new Registry;
  return *registry;
}

// Thread-local, so a painter set on one thread is not seen by code on another.
thread_local HWND t_paintWindow = 0;
thread_local void* t_painter = nullptr;

}  // namespace

void Bind(HWND window, CWnd* object) {
  std::lock_guard lock(R().mutex);
  R().bound[window] = object;
}

// Removes the entry only if it still points to this object, so an object that goes late cannot
// drop the binding of another one that has since taken the handle.
void Unbind(HWND window, CWnd* object) {
  std::lock_guard lock(R().mutex);
  auto it = R().bound.find(window);
  if (it != R().bound.end() && it->second == object) R().bound.erase(it);
}

// Cuts every tie to a handle that is going away: the bound object survives with m_hWnd zeroed,
// while the temporary one is deleted. A handle found in neither map is ignored, so a second call
// does no harm.
void Forget(HWND window) {
  // Declared outside the locked block so that the object is deleted after the mutex is released.
  std::unique_ptr<CWnd> temporary;
  {
    std::lock_guard lock(R().mutex);
    auto it = R().bound.find(window);
    if (it != R().bound.end()) {
      it->second->m_hWnd = 0;
      R().bound.erase(it);
    }
    auto t = R().temporary.find(window);
    if (t != R().temporary.end()) {
      // With the handle zeroed, the CWnd destructor skips both Unbind and DestroyWindow.
      t->second->m_hWnd = 0;
      temporary = std::move(t->second);
      R().temporary.erase(t);
    }
  }
}

// Gives the painter only to the window being painted on this thread; another handle gets null.
void* CurrentPainter(HWND window) { return window == t_paintWindow ? t_painter : nullptr; }
void SetCurrentPainter(HWND window, void* painter) {
  t_paintWindow = window;
  t_painter = painter;
}

QString ToQt(const char* text) { return text != nullptr ? QString::fromLatin1(text) : QString(); }
QString ToQt(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
// Latin-1 keeps one byte per character, so lengths agree on both sides. Characters above U+00FF do
// not survive this conversion.
std::string FromQt(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Copies as much as fits, ends it with a zero byte and returns the count without that byte.
// "hello" into a buffer of 4 gives "hel" and returns 3. A null or empty buffer is left alone and
// yields 0.
LRESULT CopyText(const std::string& text, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<LRESULT>(n);
}

// The window itself is asked for its widget by message, and the answer is read as a pointer; the
// null handle is turned away before anything is sent.
QWidget* WidgetOf(HWND window) {
  if (window == 0) return nullptr;
  return reinterpret_cast<QWidget*>(SendMessageA(window, WM_LAYER_WIDGET, 0, 0));
}

// Climbs from the widget to the nearest ancestor that carries the handle property, so an inner
// part of a control resolves to the control's own handle. Returns 0 when no ancestor has one.
HWND HwndOf(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QVariant v = w->property(kHwndProperty);
    if (v.isValid()) return static_cast<HWND>(v.toUInt());
  }
  return 0;
}

}  // namespace mfc_layer

using namespace mfc_layer;

// ---- CWnd ---------------------------------------------------------------------------------

CWnd::CWnd() = default;

CWnd::~CWnd() {
  if (m_hWnd != 0) {
    const HWND window = m_hWnd;
    // Unbound before the window is destroyed, so that a lookup made during the destruction does
    // not find this half-destroyed object.
    Unbind(window, this);
    if (ownsWindow_) ::DestroyWindow(window);
  }
}

// Finds only objects bound to the handle and, unlike FromHandle, creates nothing.
CWnd* CWnd::FromHandlePermanent(HWND window) {
  if (window == 0) return nullptr;
  std::lock_guard lock(R().mutex);
  auto it = R().bound.find(window);
  return it != R().bound.end() ? it->second : nullptr;
}

// Returns the bound object or else a temporary wrapper, made on first use and reused after that.
// The registry owns the wrapper and Forget deletes it, so callers must neither delete it nor keep
// it beyond the window's life.
CWnd* CWnd::FromHandle(HWND window) {
  if (window == 0 || !::IsWindow(window)) return nullptr;
  std::lock_guard lock(R().mutex);
  auto it = R().bound.find(window);
  if (it != R().bound.end()) return it->second;
  auto& slot = R().temporary[window];
  if (!slot) {
    slot = std::make_unique<CWnd>();
    slot->m_hWnd = window;
  }
  return slot.get();
}

CScrollBar* CWnd::ScrollBarFromHandle(LPARAM window) {
  // Handlers compare the pointer with their bound controls, as in the framework.
  return FromHandle(static_cast<HWND>(window));
}

// Fails if this object already has a window or the handle is not a live one. ownsWindow_ is not
// touched here, so attaching by itself does not make the destructor destroy the window.
BOOL CWnd::Attach(HWND window) {
  if (m_hWnd != 0 || window == 0 || !::IsWindow(window)) return FALSE;
  m_hWnd = window;
  Bind(window, this);
  // Taken only after Bind has returned: Bind locks the same mutex, and std::mutex must not be
  // locked twice by one thread.
  std::lock_guard lock(R().mutex);
  auto t = R().temporary.find(window);
  if (t != R().temporary.end()) t->second->m_hWnd = window;  // stays valid for old callers
  return TRUE;
}

// Hands the window back to the caller. Clearing both the handle and the ownership flag keeps the
// destructor away from it.
HWND CWnd::Detach() {
  const HWND window = m_hWnd;
  if (window != 0) Unbind(window, this);
  m_hWnd = 0;
  ownsWindow_ = false;
  return window;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  if (parent == nullptr) return FALSE;
  return Attach(::GetDlgItem(parent->m_hWnd, static_cast<int>(id)));
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
void CWnd::GetDlgItem(int id, HWND* window) const {
  if (window != nullptr) *window = ::GetDlgItem(m_hWnd, id);
}
int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }

void CWnd::SetWindowText(LPCTSTR text) { ::SetWindowTextA(m_hWnd, text); }

int CWnd::GetWindowText(LPTSTR buffer, int size) const { return ::GetWindowTextA(m_hWnd, buffer, size); }

void CWnd::GetWindowText(CString& text) const {
  const int length = ::GetWindowTextLengthA(m_hWnd);
  // One byte more than the text, for the terminator that GetWindowTextA writes; the CString is
  // then built from the count actually copied.
  std::string bytes(static_cast<std::size_t>(length) + 1, '\0');
  const int n = ::GetWindowTextA(m_hWnd, bytes.data(), length + 1);
  text = CString(bytes.data(), n);
}

int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthA(m_hWnd); }

void CWnd::SetDlgItemText(int id, LPCTSTR text) { ::SetWindowTextA(::GetDlgItem(m_hWnd, id), text); }

int CWnd::GetDlgItemText(int id, CString& text) const {
  CWnd* item = GetDlgItem(id);
  // A missing control gives an empty string, so the caller's old text is not mistaken for the
  // control's.
  if (item == nullptr) {
    text.Empty();
    return 0;
  }
  item->GetWindowText(text);
  return text.GetLength();
}

// Parses the whole text as a decimal number with optional blanks around it. An empty field,
// trailing letters or a value out of range returns 0 with *translated FALSE, which is how a caller
// tells failure from a real zero. Signed "-5" returns 0xFFFFFFFB, while unsigned "-5" fails at the
// minus sign.
UINT CWnd::GetDlgItemInt(int id, BOOL* translated, BOOL isSigned) const {
  CString text;
  GetDlgItemText(id, text);
  const char* p = text.GetString();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' && isSigned) {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9') {
    if (translated != nullptr) *translated = FALSE;
    return 0;
  }
  unsigned long long value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Tested after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit sum cannot wrap, however long the text is.
    if (value > 0xFFFFFFFFull) {
      if (translated != nullptr) *translated = FALSE;
      return 0;
    }
    ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  // The signed limits differ by one: 2147483648 is accepted after a minus sign and refused without
  // it.
  const bool ok = *p == '\0' && (!isSigned || value <= (negative ? 0x80000000ull : 0x7FFFFFFFull));
  if (translated != nullptr) *translated = ok ? TRUE : FALSE;
  if (!ok) return 0;
  return negative ? static_cast<UINT>(-static_cast<long long>(value)) : static_cast<UINT>(value);
}

void CWnd::SetDlgItemInt(int id, UINT value, BOOL isSigned) {
  // The longest result, "-2147483648", needs 12 bytes with its terminator.
  char text[16];
  if (isSigned)
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  else
    std::snprintf(text, sizeof text, "%u", value);
  SetDlgItemText(id, text);
}

void CWnd::CheckDlgButton(int id, UINT check) { SendDlgItemMessage(id, BM_SETCHECK, check); }
UINT CWnd::IsDlgButtonChecked(int id) const {
  return static_cast<UINT>(SendDlgItemMessage(id, BM_GETCHECK));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::SendMessageA(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::PostMessageA(m_hWnd, message, wParam, lParam);
}
LRESULT CWnd::SendDlgItemMessage(int id, UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::SendMessageA(::GetDlgItem(m_hWnd, id), message, wParam, lParam);
}

void CWnd::Invalidate(BOOL erase) { ::InvalidateRect(m_hWnd, nullptr, erase); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
BOOL CWnd::RedrawWindow(LPCRECT rect, void* region, UINT flags) {
  return ::RedrawWindow(m_hWnd, rect, region, flags);
}
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }
void CWnd::GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
void CWnd::GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
  return reinterpret_cast<HICON>(
      SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}
HICON CWnd::GetIcon(BOOL bigIcon) const {
  return reinterpret_cast<HICON>(SendMessage(0x007F /* WM_GETICON */, bigIcon ? ICON_BIG : ICON_SMALL));
}

// Centres over the top-level window of the parent widget, or on the screen's free area when there
// is no parent; the argument is not used. For an area of 800 by 600 at the origin, whose QRect
// centre is (399, 299), a 200 by 100 window moves to (299, 249).
void CWnd::CenterWindow(CWnd*) {
  if (QWidget* w = WidgetOf(m_hWnd)) {
    QWidget* over = w->parentWidget() != nullptr ? w->parentWidget()->window() : nullptr;
    const QRect area = over != nullptr ? over->frameGeometry()
                                       : (w->screen() != nullptr ? w->screen()->availableGeometry() : QRect());
    if (area.isValid()) w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
  }
}

BOOL CWnd::DestroyWindow() {
  if (m_hWnd == 0) return FALSE;
  // Kept in a local because m_hWnd may be zeroed while the window is destroyed, and Forget still
  // needs the handle.
  const HWND window = m_hWnd;
  const BOOL ok = ::DestroyWindow(window);
  Forget(window);
  m_hWnd = 0;
  // Comes last because an override may delete this object, as is usual in MFC; after it only the
  // local ok is read.
  PostNcDestroy();
  return ok;
}

// Runs DoDataExchange in the direction given by the flag. A CUserException thrown there means that
// the exchange was refused: it is released through Delete and becomes FALSE, while other
// exceptions pass on to the caller.
BOOL CWnd::UpdateData(BOOL saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  try {
    DoDataExchange(&dx);
  } catch (CUserException* e) {
    e->Delete();
    return FALSE;
  }
  return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Handlers can send further messages to this same object. Saving the outer message and putting
  // it back lets Default() still forward the right one after such a nested call.
  const MSG saved = current_;
  current_ = MSG{m_hWnd, message, wParam, lParam, 0, POINT{0, 0}};
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  current_ = saved;
  return result;
}

// The root of the map chain: the null base ends the walk through the classes, and the entry with a
// null handler ends the walk through the entries.
const AFX_MSGMAP* CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}
const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

namespace {
bool Matches(const AFX_MSGMAP_ENTRY& e, UINT message, WPARAM wParam) {
  if (e.message != message) return false;
  if (message != WM_COMMAND) return true;
  // A command packs the control id in the low word and the notification code in the high word.
  // wParam 0x00010064 is code 1 from id 100, and matches an entry with code 1 whose range includes
  // 100.
  const UINT id = LOWORD(wParam);
  return e.code == HIWORD(wParam) && id >= e.idFirst && id <= e.idLast;
}
}  // namespace

// Searches the object's own map first and then the base maps, so entries of a derived class win. A
// handler that returns false lets the search go on; FALSE from here makes WindowProc call
// DefWindowProc.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_COMMAND) {
    *result = 0;
    return OnCommand(wParam, lParam);
  }
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr; map = map->base ? map->base() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->entries; e->handler != nullptr; ++e) {
      if (Matches(*e, message, wParam) && e->handler(this, wParam, lParam, result)) return TRUE;
    }
  }
  return FALSE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr; map = map->base ? map->base() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->entries; e->handler != nullptr; ++e) {
      // Commands report only whether they were handled; OnWndMsg has already set the message
      // result to 0.
      LRESULT ignored = 0;
      if (Matches(*e, WM_COMMAND, wParam) && e->handler(this, wParam, lParam, &ignored)) return TRUE;
    }
  }
  return FALSE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// Forwards the message stored by WindowProc with its original parameters, so changes that a
// handler made to its own arguments have no effect. It is meaningful only while a message is being
// handled.
LRESULT CWnd::Default() { return DefWindowProc(current_.message, current_.wParam, current_.lParam); }

void CWnd::OnPaint() { Default(); }
void CWnd::OnHScroll(UINT, UINT, CScrollBar*) { Default(); }
void CWnd::OnVScroll(UINT, UINT, CScrollBar*) { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
BOOL CWnd::OnDeviceChange(UINT, DWORD_PTR) { return static_cast<BOOL>(Default()); }

// ---- painting --------------------------------------------------------------------------

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
  const QImage* image = PictureImage(icon);
  // Without a current painter or a known picture nothing is drawn, and the caller learns it from
  // FALSE.
  if (painter_ == nullptr || image == nullptr) return FALSE;
  static_cast<QPainter*>(painter_)->drawImage(QPoint(x, y), *image);
  return TRUE;
}

// The right and bottom edges are exclusive: left 10 and right 30 fill 20 pixels.
void CDC::FillSolidRect(LPCRECT rect, COLORREF color) {
  if (painter_ == nullptr || rect == nullptr) return;
  static_cast<QPainter*>(painter_)->fillRect(
      QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top),
      QColor(GetRValue(color), GetGValue(color), GetBValue(color)));
}

// Borrows the painter set for this window on this thread. Outside painting it is null and the
// drawing calls do nothing; the destructor leaves the painter open for its owner.
CPaintDC::CPaintDC(CWnd* window) {
  painter_ = window != nullptr ? CurrentPainter(window->m_hWnd) : nullptr;
}
CPaintDC::~CPaintDC() = default;

// ---- module state ------------------------------------------------------------------------
namespace {
thread_local AFX_MODULE_STATE* t_moduleState = nullptr;  // null: the program's
}  // namespace

AFX_MODULE_STATE* AfxGetAppModuleState() {
  static AFX_MODULE_STATE state;
  return &state;
}
AFX_MODULE_STATE* AfxGetStaticModuleState() { return AfxGetAppModuleState(); }
AFX_MODULE_STATE* AfxGetModuleState() {
  return t_moduleState != nullptr ? t_moduleState : AfxGetAppModuleState();
}

// previous_ is read before the body replaces the state, so nested guards restore each other's
// value. They must end in reverse order, on the thread that made them.
AfxManageStateGuard::AfxManageStateGuard(AFX_MODULE_STATE* state) : previous_(t_moduleState) {
  t_moduleState = state;
}
AfxManageStateGuard::~AfxManageStateGuard() { t_moduleState = previous_; }
