// The dialog controls, tooltips, the file dialog, bitmaps and icons.
//
// Threading: each control operation is a message sent to the control's handle
// (as the framework's inline members are), so it may be called from any thread
// of the process; it is carried out on the dialog's thread and waited for.
// Results are those of the Win32 messages (LB_ERR, CB_ERR, ...).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mfc/wnd.h"

class CButton : public CWnd {
 public:
  int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
  void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
  UINT GetState() const { return static_cast<UINT>(SendMessage(BM_GETSTATE)); }
  void SetState(BOOL highlight) { SendMessage(BM_SETSTATE, static_cast<WPARAM>(highlight)); }
  void SetButtonStyle(UINT style, BOOL redraw = TRUE) {
    SendMessage(BM_SETSTYLE, style, redraw);
  }
  // Presses the button as a click does (BN_CLICKED to the parent).
  void Click() { SendMessage(BM_CLICK); }
};

class CEdit : public CWnd {
 public:
  // 0: the largest limit. Longer text cannot be typed; text set by program is kept.
  void LimitText(int chars = 0) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(chars)); }
  void SetLimitText(UINT chars) { SendMessage(EM_SETLIMITTEXT, chars); }
  UINT GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT)); }
  // -1 as start removes the selection; end -1 is the end of the text.
  void SetSel(int start, int end, BOOL noScroll = FALSE);
  void GetSel(int& start, int& end) const;
  void ReplaceSel(LPCTSTR text, BOOL canUndo = FALSE);
  BOOL SetReadOnly(BOOL readOnly = TRUE) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, readOnly)); }
  void Clear() { SendMessage(WM_CLEAR); }
};

class CStatic : public CWnd {
 public:
  // SS_BITMAP statics: the picture shown; returns the previous one.
  HBITMAP SetBitmap(HBITMAP bitmap);
  HBITMAP GetBitmap() const;
  HICON SetIcon(HICON icon);
  HICON GetIcon() const;
};

class CListBox : public CWnd {
 public:
  int AddString(LPCTSTR text) { return Int(LB_ADDSTRING, 0, Text(text)); }
  int InsertString(int index, LPCTSTR text) { return Int(LB_INSERTSTRING, Index(index), Text(text)); }
  int DeleteString(UINT index) { return Int(LB_DELETESTRING, index, 0); }
  void ResetContent() { SendMessage(LB_RESETCONTENT); }
  int GetCount() const { return Int(LB_GETCOUNT, 0, 0); }
  int GetCurSel() const { return Int(LB_GETCURSEL, 0, 0); }
  int SetCurSel(int index) { return Int(LB_SETCURSEL, Index(index), 0); }
  int GetCaretIndex() const { return Int(LB_GETCARETINDEX, 0, 0); }
  int SetCaretIndex(int index, BOOL scroll = TRUE) { return Int(LB_SETCARETINDEX, Index(index), scroll); }
  int GetTopIndex() const { return Int(LB_GETTOPINDEX, 0, 0); }
  int SetTopIndex(int index) { return Int(LB_SETTOPINDEX, Index(index), 0); }
  int GetText(int index, LPTSTR buffer) const { return Int(LB_GETTEXT, Index(index), Text(buffer)); }
  void GetText(int index, CString& text) const;
  int GetTextLen(int index) const { return Int(LB_GETTEXTLEN, Index(index), 0); }
  int FindString(int startAfter, LPCTSTR text) const { return Int(LB_FINDSTRING, Index(startAfter), Text(text)); }
  int FindStringExact(int startAfter, LPCTSTR text) const {
    return Int(LB_FINDSTRINGEXACT, Index(startAfter), Text(text));
  }
  int SelectString(int startAfter, LPCTSTR text) { return Int(LB_SELECTSTRING, Index(startAfter), Text(text)); }
  DWORD_PTR GetItemData(int index) const { return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, Index(index))); }
  int SetItemData(int index, DWORD_PTR data) { return Int(LB_SETITEMDATA, Index(index), static_cast<LPARAM>(data)); }

 private:
  static WPARAM Index(int i) { return static_cast<WPARAM>(static_cast<std::intptr_t>(i)); }
  static LPARAM Text(const char* t) { return reinterpret_cast<LPARAM>(t); }
  int Int(UINT m, WPARAM w, LPARAM l) const { return static_cast<int>(SendMessage(m, w, l)); }
};

class CComboBox : public CWnd {
 public:
  int AddString(LPCTSTR text) { return Int(CB_ADDSTRING, 0, Text(text)); }
  int InsertString(int index, LPCTSTR text) { return Int(CB_INSERTSTRING, Index(index), Text(text)); }
  int DeleteString(UINT index) { return Int(CB_DELETESTRING, index, 0); }
  void ResetContent() { SendMessage(CB_RESETCONTENT); }
  int GetCount() const { return Int(CB_GETCOUNT, 0, 0); }
  int GetCurSel() const { return Int(CB_GETCURSEL, 0, 0); }
  // -1 selects nothing and empties the edit field.
  int SetCurSel(int index) { return Int(CB_SETCURSEL, Index(index), 0); }
  int GetLBText(int index, LPTSTR buffer) const { return Int(CB_GETLBTEXT, Index(index), Text(buffer)); }
  void GetLBText(int index, CString& text) const;
  int GetLBTextLen(int index) const { return Int(CB_GETLBTEXTLEN, Index(index), 0); }
  int FindString(int startAfter, LPCTSTR text) const { return Int(CB_FINDSTRING, Index(startAfter), Text(text)); }
  int FindStringExact(int startAfter, LPCTSTR text) const {
    return Int(CB_FINDSTRINGEXACT, Index(startAfter), Text(text));
  }
  int SelectString(int startAfter, LPCTSTR text) { return Int(CB_SELECTSTRING, Index(startAfter), Text(text)); }
  BOOL LimitText(int chars) { return static_cast<BOOL>(SendMessage(CB_LIMITTEXT, Index(chars))); }
  DWORD_PTR GetItemData(int index) const { return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, Index(index))); }
  int SetItemData(int index, DWORD_PTR data) { return Int(CB_SETITEMDATA, Index(index), static_cast<LPARAM>(data)); }
  void ShowDropDown(BOOL show = TRUE) { SendMessage(CB_SHOWDROPDOWN, show); }
  BOOL GetDroppedState() const { return static_cast<BOOL>(SendMessage(CB_GETDROPPEDSTATE)); }
  // Deletes the selected text of the edit field (WM_CLEAR).
  void Clear() { SendMessage(WM_CLEAR); }

 private:
  static WPARAM Index(int i) { return static_cast<WPARAM>(static_cast<std::intptr_t>(i)); }
  static LPARAM Text(const char* t) { return reinterpret_cast<LPARAM>(t); }
  int Int(UINT m, WPARAM w, LPARAM l) const { return static_cast<int>(SendMessage(m, w, l)); }
};

// Trackbar. Positions are clamped to the range.
class CSliderCtrl : public CWnd {
 public:
  int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
  void SetPos(int pos) { SendMessage(TBM_SETPOS, TRUE, pos); }
  void SetRange(int min, int max, BOOL redraw = FALSE) {
    SendMessage(TBM_SETRANGEMIN, FALSE, min);
    SendMessage(TBM_SETRANGEMAX, redraw, max);
  }
  void SetRangeMin(int min, BOOL redraw = FALSE) { SendMessage(TBM_SETRANGEMIN, redraw, min); }
  void SetRangeMax(int max, BOOL redraw = FALSE) { SendMessage(TBM_SETRANGEMAX, redraw, max); }
  int GetRangeMin() const { return static_cast<int>(SendMessage(TBM_GETRANGEMIN)); }
  int GetRangeMax() const { return static_cast<int>(SendMessage(TBM_GETRANGEMAX)); }
  void GetRange(int& min, int& max) const {
    min = GetRangeMin();
    max = GetRangeMax();
  }
  int SetLineSize(int size) { return static_cast<int>(SendMessage(TBM_SETLINESIZE, 0, size)); }
  int GetLineSize() const { return static_cast<int>(SendMessage(TBM_GETLINESIZE)); }
  int SetPageSize(int size) { return static_cast<int>(SendMessage(TBM_SETPAGESIZE, 0, size)); }
  int GetPageSize() const { return static_cast<int>(SendMessage(TBM_GETPAGESIZE)); }
};

// Progress bar; the colours are those drawn (CLR_DEFAULT: the style's own).
class CProgressCtrl : public CWnd {
 public:
  void SetRange(short lower, short upper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(static_cast<WORD>(lower), static_cast<WORD>(upper))); }
  void SetRange32(int lower, int upper) { SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(lower), upper); }
  void GetRange(int& lower, int& upper) const;
  int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
  int SetPos(int pos) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(pos))); }
  int OffsetPos(int delta) { return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(delta))); }
  int SetStep(int step) { return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(step))); }
  int StepIt() { return static_cast<int>(SendMessage(PBM_STEPIT)); }
  COLORREF SetBarColor(COLORREF color) { return static_cast<COLORREF>(SendMessage(PBM_SETBARCOLOR, 0, color)); }
  COLORREF SetBkColor(COLORREF color) { return static_cast<COLORREF>(SendMessage(PBM_SETBKCOLOR, 0, color)); }
  COLORREF GetBarColor() const { return static_cast<COLORREF>(SendMessage(PBM_GETBARCOLOR)); }
  COLORREF GetBkColor() const { return static_cast<COLORREF>(SendMessage(PBM_GETBKCOLOR)); }
};

// One tool as TTM_ADDTOOLA takes it: the tool is the window `uId` (the layer
// registers whole windows only), its tip `lpszText`.
struct TOOLINFOA {
  UINT cbSize = sizeof(TOOLINFOA);
  UINT uFlags = 0;
  HWND hwnd = 0;
  UINT_PTR uId = 0;
  RECT rect{};
  HINSTANCE hinst = nullptr;
  LPSTR lpszText = nullptr;
  LPARAM lParam = 0;
};
inline constexpr UINT TTF_IDISHWND = 0x0001;
inline constexpr UINT TTF_SUBCLASS = 0x0010;

// Tooltips for the controls of a window. A tool's tip shows while the
// tooltip control is active.
class CToolTipCtrl : public CWnd {
 public:
  BOOL Create(CWnd* parent, DWORD style = 0);
  // The tool is the window `tool`; the text is copied.
  BOOL AddTool(CWnd* tool, LPCTSTR text = nullptr, LPCRECT rect = nullptr, UINT_PTR toolId = 0);
  void DelTool(CWnd* tool, UINT_PTR toolId = 0);
  void UpdateTipText(LPCTSTR text, CWnd* tool, UINT_PTR toolId = 0);
  void GetText(CString& text, CWnd* tool, UINT_PTR toolId = 0) const;
  int GetToolCount() const;
  void Activate(BOOL activate);
  // Mouse messages of the tools; the tips follow the pointer without them, so
  // relaying is accepted and changes nothing.
  void RelayEvent(MSG* msg);
};

// ---- file dialog ----------------------------------------------------------------------
inline constexpr DWORD OFN_READONLY = 0x1;
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x2;
inline constexpr DWORD OFN_HIDEREADONLY = 0x4;
inline constexpr DWORD OFN_NOCHANGEDIR = 0x8;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x800;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x1000;
inline constexpr DWORD OFN_EXPLORER = 0x80000;

// The file-open (or save) dialog. `filter` is the framework's form:
// "Text (*.txt)|*.txt|All (*.*)|*.*||" (patterns separated by ';').
class CFileDialog {
 public:
  CFileDialog(BOOL openFileDialog, LPCTSTR defaultExtension = nullptr, LPCTSTR fileName = nullptr,
              DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCTSTR filter = nullptr,
              CWnd* parent = nullptr);
  virtual ~CFileDialog() = default;
  CFileDialog(const CFileDialog&) = delete;
  CFileDialog& operator=(const CFileDialog&) = delete;

  // IDOK with a chosen file, IDCANCEL otherwise (also where no display exists).
  virtual INT_PTR DoModal();
  CString GetPathName() const;   // full path
  CString GetFileName() const;   // name with extension
  CString GetFileExt() const;    // extension without the dot
  CString GetFileTitle() const;  // name without extension

  // Parsed from the constructor's arguments: (description, patterns) pairs.
  const std::vector<std::pair<std::string, std::string>>& Filters() const { return filters_; }

  BOOL m_bOpenFileDialog;
  DWORD m_flags;
  CString m_defaultExtension;
  CString m_fileName;
  CString m_title;
  CWnd* m_pParentWnd;

 private:
  std::vector<std::pair<std::string, std::string>> filters_;
  CString path_;
};

// ---- bitmaps and icons ------------------------------------------------------------------
// Pictures are resources of the module: registered by number (ARGB pixels,
// row by row, width * height values), loaded by number.
void AfxRegisterBitmap(UINT id, int width, int height, const std::uint32_t* argb);
void AfxRegisterIcon(UINT id, int width, int height, const std::uint32_t* argb);
HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name);  // MAKEINTRESOURCEA(id); null when unknown
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
BOOL DeleteObject(HGDIOBJ object);
BOOL DestroyIcon(HICON icon);
HINSTANCE AfxGetResourceHandle();
HINSTANCE AfxGetInstanceHandle();
// Size of a loaded bitmap or icon; FALSE for null.
BOOL GetPictureSize(HGDIOBJ picture, int* width, int* height);

class CBitmap {
 public:
  CBitmap() = default;
  ~CBitmap();
  CBitmap(const CBitmap&) = delete;
  CBitmap& operator=(const CBitmap&) = delete;
  BOOL LoadBitmap(UINT id);
  BOOL DeleteObject();
  HBITMAP Detach();
  operator HBITMAP() const { return handle_; }  // NOLINT: as in the framework
  HBITMAP GetSafeHandle() const { return handle_; }

 private:
  HBITMAP handle_ = nullptr;
};
