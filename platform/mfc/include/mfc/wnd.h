// CWnd, message maps, geometry and painting of the dialog layer.
//
// Threading: a window belongs to the thread that created it (for a dialog,
// the thread that runs DoModal). Every CWnd operation on a window goes through
// its handle with SendMessageA, so it may be called from any thread of the
// process: from another thread it is carried out on the owning thread and
// waited for, also while that thread waits in WaitForSingleObject or
// WaitForMultipleObjects. Handlers of the message map always run on the owning
// thread. PostMessage queues for the owning thread's loop.
#pragma once

#include <cstdint>

#include "mfc/text.h"
#include "win/types.h"
#include "win/window.h"

using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using LPRECT = RECT*;
using LPCRECT = const RECT*;
using HCURSOR = HICON;

struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using HGDIOBJ = void*;

#define afx_msg

// ---- geometry --------------------------------------------------------------------
class CPoint : public POINT {
 public:
  CPoint() : POINT{0, 0} {}
  CPoint(int x0, int y0) : POINT{x0, y0} {}
};

class CSize {
 public:
  CSize() = default;
  CSize(int x, int y) : cx(x), cy(y) {}
  LONG cx = 0;
  LONG cy = 0;
};

class CRect : public RECT {
 public:
  CRect() : RECT{0, 0, 0, 0} {}
  CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
  CRect(const RECT& r) : RECT(r) {}  // NOLINT: as in the framework
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CSize Size() const { return CSize(Width(), Height()); }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
  bool IsRectEmpty() const { return right <= left || bottom <= top; }
  operator LPRECT() { return this; }              // NOLINT
  operator LPCRECT() const { return this; }       // NOLINT
};

// ---- message maps --------------------------------------------------------------------
class CWnd;
// The source of a scroll message is the control's own object (the bound
// trackbar, say), so a scroll bar is any window here.
using CScrollBar = CWnd;
class CDataExchange;

// One entry: `message` (WM_COMMAND entries also match the notification `code`
// and a control id in [idFirst, idLast]); the handler returns TRUE when it
// handled the message and may set *result.
struct AFX_MSGMAP_ENTRY {
  UINT message;
  UINT code;
  UINT idFirst;
  UINT idLast;
  BOOL (*handler)(CWnd* target, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*base)();
  const AFX_MSGMAP_ENTRY* entries;  // ends with an entry whose handler is null
};

#define DECLARE_MESSAGE_MAP()                      \
 protected:                                        \
  static const AFX_MSGMAP* GetThisMessageMap();    \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                         \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }    \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                    \
    using ThisClass = theClass;                                                        \
    using TheBaseClass = baseClass;                                                    \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                  \
  {0, 0, 0, 0, nullptr}};                                                  \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                             \
  }

// Entry helpers (handler signatures as in the framework).
#define AFXLAYER_THIS(w) static_cast<ThisClass*>(w)
#define ON_CONTROL(code, id, memberFxn)                                                  \
  {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id),    \
   [](CWnd* w, WPARAM, LPARAM, LRESULT*) -> BOOL { (AFXLAYER_THIS(w)->*(memberFxn))(); return TRUE; }},
#define ON_CONTROL_RANGE(code, idFirst, idLast, memberFxn)                                 \
  {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(idFirst), static_cast<UINT>(idLast), \
   [](CWnd* w, WPARAM wp, LPARAM, LRESULT*) -> BOOL {                                      \
     (AFXLAYER_THIS(w)->*(memberFxn))(static_cast<UINT>(LOWORD(wp)));                      \
     return TRUE;                                                                          \
   }},
#define ON_COMMAND(id, memberFxn) ON_CONTROL(0, id, memberFxn)
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_BN_DOUBLECLICKED(id, memberFxn) ON_CONTROL(BN_DOUBLECLICKED, id, memberFxn)
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(LBN_SELCHANGE, id, memberFxn)
#define ON_LBN_DBLCLK(id, memberFxn) ON_CONTROL(LBN_DBLCLK, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_CBN_EDITCHANGE(id, memberFxn) ON_CONTROL(CBN_EDITCHANGE, id, memberFxn)
#define ON_CBN_DROPDOWN(id, memberFxn) ON_CONTROL(CBN_DROPDOWN, id, memberFxn)
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
#define ON_EN_KILLFOCUS(id, memberFxn) ON_CONTROL(EN_KILLFOCUS, id, memberFxn)
#define ON_STN_CLICKED(id, memberFxn) ON_CONTROL(STN_CLICKED, id, memberFxn)
// LRESULT memberFxn(WPARAM, LPARAM)
#define ON_MESSAGE(message, memberFxn)                                             \
  {static_cast<UINT>(message), 0, 0, 0,                                            \
   [](CWnd* w, WPARAM wp, LPARAM lp, LRESULT* r) -> BOOL {                         \
     *r = (AFXLAYER_THIS(w)->*(memberFxn))(wp, lp);                                \
     return TRUE;                                                                  \
   }},
// void OnPaint()
#define ON_WM_PAINT()                                                                  \
  {WM_PAINT, 0, 0, 0, [](CWnd* w, WPARAM, LPARAM, LRESULT*) -> BOOL {                  \
     AFXLAYER_THIS(w)->OnPaint();                                                      \
     return TRUE;                                                                      \
   }},
// HCURSOR OnQueryDragIcon()
#define ON_WM_QUERYDRAGICON()                                                          \
  {WM_QUERYDRAGICON, 0, 0, 0, [](CWnd* w, WPARAM, LPARAM, LRESULT* r) -> BOOL {        \
     *r = reinterpret_cast<LRESULT>(AFXLAYER_THIS(w)->OnQueryDragIcon());              \
     return TRUE;                                                                      \
   }},
// void OnHScroll(UINT code, UINT pos, CScrollBar* source); source is the
// control's CWnd (the bound object when one is bound, as DDX_Control does).
#define ON_WM_HSCROLL()                                                                \
  {WM_HSCROLL, 0, 0, 0, [](CWnd* w, WPARAM wp, LPARAM lp, LRESULT*) -> BOOL {          \
     AFXLAYER_THIS(w)->OnHScroll(LOWORD(wp), HIWORD(wp), CWnd::ScrollBarFromHandle(lp)); \
     return TRUE;                                                                      \
   }},
#define ON_WM_VSCROLL()                                                                \
  {WM_VSCROLL, 0, 0, 0, [](CWnd* w, WPARAM wp, LPARAM lp, LRESULT*) -> BOOL {          \
     AFXLAYER_THIS(w)->OnVScroll(LOWORD(wp), HIWORD(wp), CWnd::ScrollBarFromHandle(lp)); \
     return TRUE;                                                                      \
   }},
// void OnTimer(UINT_PTR id)
#define ON_WM_TIMER()                                                                  \
  {WM_TIMER, 0, 0, 0, [](CWnd* w, WPARAM wp, LPARAM, LRESULT*) -> BOOL {               \
     AFXLAYER_THIS(w)->OnTimer(static_cast<UINT_PTR>(wp));                             \
     return TRUE;                                                                      \
   }},
// void OnClose()
#define ON_WM_CLOSE()                                                                  \
  {WM_CLOSE, 0, 0, 0, [](CWnd* w, WPARAM, LPARAM, LRESULT*) -> BOOL {                  \
     AFXLAYER_THIS(w)->OnClose();                                                      \
     return TRUE;                                                                      \
   }},
// void OnDestroy()
#define ON_WM_DESTROY()                                                                \
  {WM_DESTROY, 0, 0, 0, [](CWnd* w, WPARAM, LPARAM, LRESULT*) -> BOOL {                \
     AFXLAYER_THIS(w)->OnDestroy();                                                    \
     return TRUE;                                                                      \
   }},
// void OnSysCommand(UINT id, LPARAM lParam)
#define ON_WM_SYSCOMMAND()                                                             \
  {WM_SYSCOMMAND, 0, 0, 0, [](CWnd* w, WPARAM wp, LPARAM lp, LRESULT*) -> BOOL {       \
     AFXLAYER_THIS(w)->OnSysCommand(static_cast<UINT>(wp), lp);                        \
     return TRUE;                                                                      \
   }},
// BOOL OnDeviceChange(UINT event, DWORD_PTR data)
#define ON_WM_DEVICECHANGE()                                                           \
  {WM_DEVICECHANGE, 0, 0, 0, [](CWnd* w, WPARAM wp, LPARAM lp, LRESULT* r) -> BOOL {   \
     *r = AFXLAYER_THIS(w)->OnDeviceChange(static_cast<UINT>(wp), static_cast<DWORD_PTR>(lp)); \
     return TRUE;                                                                      \
   }},

// ---- painting ----------------------------------------------------------------------
// A device context while a window paints (inside OnPaint) or for a picture
// the layer draws into. Outside painting its drawing calls do nothing.
class CDC {
 public:
  CDC() = default;
  virtual ~CDC() = default;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;
  void* GetSafeHdc() const { return painter_; }
  BOOL DrawIcon(int x, int y, HICON icon);
  void FillSolidRect(LPCRECT rect, COLORREF color);

 protected:
  void* painter_ = nullptr;  // the layer's painter while painting
};

// Paints the window's client area; valid only inside the window's OnPaint.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* window);
  ~CPaintDC() override;
};

// ---- windows -------------------------------------------------------------------------
class CWnd {
 public:
  CWnd();
  virtual ~CWnd();  // a window this object created is destroyed; a bound one is released
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = 0;
  HWND GetSafeHwnd() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }                               // NOLINT

  // The object bound to a handle of this module, else a temporary object of
  // the layer that lives as long as the window; null for 0 or an unknown handle.
  static CWnd* FromHandle(HWND window);
  static CWnd* FromHandlePermanent(HWND window);  // bound objects only
  static CScrollBar* ScrollBarFromHandle(LPARAM window);
  // Binds this object to an existing window (no subclassing: the control
  // keeps its own behaviour). FALSE when already bound or the handle is unknown.
  BOOL Attach(HWND window);
  HWND Detach();
  BOOL SubclassDlgItem(UINT id, CWnd* parent);

  CWnd* GetDlgItem(int id) const;
  void GetDlgItem(int id, HWND* window) const;
  int GetDlgCtrlID() const;
  CWnd* GetParent() const;

  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int command);
  BOOL IsWindowVisible() const;
  BOOL IsIconic() const;
  void SetWindowText(LPCTSTR text);
  int GetWindowText(LPTSTR buffer, int size) const;
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const;
  void SetDlgItemText(int id, LPCTSTR text);
  int GetDlgItemText(int id, CString& text) const;
  // Integer read as the dialog manager does: optional spaces and sign, digits.
  UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL isSigned = TRUE) const;
  void SetDlgItemInt(int id, UINT value, BOOL isSigned = TRUE);
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

  void Invalidate(BOOL erase = TRUE);
  void UpdateWindow();
  BOOL RedrawWindow(LPCRECT rect = nullptr, void* region = nullptr,
                    UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
  CWnd* SetFocus();
  static CWnd* GetFocus();
  void GetClientRect(LPRECT rect) const;
  void GetWindowRect(LPRECT rect) const;
  HICON SetIcon(HICON icon, BOOL bigIcon);
  HICON GetIcon(BOOL bigIcon) const;
  void CenterWindow(CWnd* alternateOwner = nullptr);
  virtual BOOL DestroyWindow();

  // Dialog data exchange: DoDataExchange with the direction given; FALSE when
  // a field failed (its message shown, the focus put on it).
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  // Called for every message the thread's loop takes for this window or one
  // of its children before it is dispatched (keys and mouse messages of the
  // controls included); TRUE: handled, not dispatched.
  virtual BOOL PreTranslateMessage(MSG* msg);

  // The procedure: the message map, then DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  virtual const AFX_MSGMAP* GetMessageMap() const;
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual void DoDataExchange(CDataExchange* dx);
  virtual void PostNcDestroy() {}

  // Default handlers (used by the ON_WM_* entries of derived maps).
  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon() { return nullptr; }
  afx_msg void OnHScroll(UINT code, UINT pos, CScrollBar* source);
  afx_msg void OnVScroll(UINT code, UINT pos, CScrollBar* source);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnClose();
  afx_msg void OnDestroy() {}
  afx_msg void OnSysCommand(UINT id, LPARAM lParam);
  afx_msg BOOL OnDeviceChange(UINT event, DWORD_PTR data);

  // The message being handled (for the Default() handlers).
  LRESULT Default();

  friend class CDialog;
  friend struct CWndAccess;
  bool ownsWindow_ = false;
  MSG current_{};
};

// The framework's module state: each module (the program, a library) has its
// own resources. A dialog template is registered in one module's state, and a
// dialog finds its template in the state current on the thread that builds
// it: the program's, unless an AFX_MANAGE_STATE scope made another current, as
// a library's export does with its own. Two modules may so use one template
// number. The layer is linked into each module, but a test links a library's
// classes into its program, so a library keeps its state in an object of its
// own rather than in its copy of the layer.
struct AFX_MODULE_STATE {};
// The program's state (the module this copy of the layer is linked into).
AFX_MODULE_STATE* AfxGetAppModuleState();
AFX_MODULE_STATE* AfxGetStaticModuleState();  // the same
// The state current on the calling thread.
AFX_MODULE_STATE* AfxGetModuleState();
// Makes `state` current on this thread for the guard's scope (null: the program's).
class AfxManageStateGuard {
 public:
  explicit AfxManageStateGuard(AFX_MODULE_STATE* state);
  ~AfxManageStateGuard();
  AfxManageStateGuard(const AfxManageStateGuard&) = delete;
  AfxManageStateGuard& operator=(const AfxManageStateGuard&) = delete;

 private:
  AFX_MODULE_STATE* previous_;
};
#define AFX_MANAGE_STATE(p) AfxManageStateGuard afxManageStateGuard_(p)
