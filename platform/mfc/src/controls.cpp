// Control classes' members that are more than one message, tooltips and the
// file dialog.
#include "layer.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

#include <map>
#include <mutex>

using namespace mfc_layer;

// The start is widened with its sign, so -1 arrives as all one bits and not as 4294967295.
void CEdit::SetSel(int start, int end, BOOL) {
  SendMessage(EM_SETSEL, static_cast<WPARAM>(static_cast<std::intptr_t>(start)), end);
}

// The message writes through two DWORD addresses; both start at 0, which is the result if nothing
// is written.
void CEdit::GetSel(int& start, int& end) const {
  DWORD s = 0;
  DWORD e = 0;
  SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
  start = static_cast<int>(s);
  end = static_cast<int>(e);
}

void CEdit::ReplaceSel(LPCTSTR text, BOOL canUndo) {
  SendMessage(EM_REPLACESEL, static_cast<WPARAM>(canUndo), reinterpret_cast<LPARAM>(text));
}

// Asks for the length first. A negative length means there is no such entry and leaves the text
// empty. The buffer has one byte more than the length for the terminator, which the final CString
// leaves out.
void CListBox::GetText(int index, CString& text) const {
  const int length = GetTextLen(index);
  if (length < 0) {
    text.Empty();
    return;
  }
  std::string bytes(static_cast<std::size_t>(length) + 1, '\0');
  GetText(index, bytes.data());
  text = CString(bytes.data(), length);
}

// Works as CListBox::GetText does, with the combo box's own length and text calls.
void CComboBox::GetLBText(int index, CString& text) const {
  const int length = GetLBTextLen(index);
  if (length < 0) {
    text.Empty();
    return;
  }
  std::string bytes(static_cast<std::size_t>(length) + 1, '\0');
  GetLBText(index, bytes.data());
  text = CString(bytes.data(), length);
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
  int range[2] = {0, 0};
  SendMessage(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(range));
  lower = range[0];
  upper = range[1];
}

// ---- tooltips ---------------------------------------------------------------------------
namespace {

// The tooltip window's state; its procedure runs on the parent's thread.
struct Tips {
  // Keyed by the control's handle. The text is a copy, so the sender's string need not outlive the
  // message.
  std::map<HWND, std::string> tools;
  bool active = true;

  // Brings one control's widget in line with the state: its text while active and listed,
  // otherwise an empty tip. It reads both members, so callers change the state first and call this
  // afterwards. A handle without a widget is skipped.
  void Apply(HWND tool) const {
    QWidget* w = WidgetOf(tool);
    if (w == nullptr) return;
    auto it = tools.find(tool);
    const QString tip = active && it != tools.end() ? ToQt(it->second) : QString();
    w->setToolTip(tip);
    // The parts a composite control is made of show the same tip.
    for (QWidget* child : w->findChildren<QWidget*>()) child->setToolTip(tip);
  }

  LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam) {
    auto* info = reinterpret_cast<TOOLINFOA*>(lParam);
    switch (message) {
      case TTM_ADDTOOLA:
        // Handle 0 is refused, so it is never a key in the map; GetText relies on this for a null
        // tool.
        if (info == nullptr || info->uId == 0) return FALSE;
        // Adding a control that is already listed replaces its text.
        tools[static_cast<HWND>(info->uId)] = info->lpszText != nullptr ? info->lpszText : "";
        Apply(static_cast<HWND>(info->uId));
        return TRUE;
      case TTM_DELTOOLA:
        if (info == nullptr) return 0;
        // Erased before Apply, which then finds no entry and clears the widget's tip.
        tools.erase(static_cast<HWND>(info->uId));
        Apply(static_cast<HWND>(info->uId));
        return 0;
      case TTM_UPDATETIPTEXTA:
        // An unknown tool is ignored here; without this test the [] below would add it.
        if (info == nullptr || tools.count(static_cast<HWND>(info->uId)) == 0) return 0;
        tools[static_cast<HWND>(info->uId)] = info->lpszText != nullptr ? info->lpszText : "";
        Apply(static_cast<HWND>(info->uId));
        return 0;
      case TTM_GETTEXTA: {
        if (info == nullptr || info->lpszText == nullptr) return 0;
        auto it = tools.find(static_cast<HWND>(info->uId));
        // The limit of 80 must match the buffer in CToolTipCtrl::GetText, since wParam is not
        // looked at. An unknown tool gives an empty text.
        CopyText(it != tools.end() ? it->second : std::string(), info->lpszText, 80);
        return 0;
      }
      case TTM_GETTOOLCOUNT:
        return static_cast<LRESULT>(tools.size());
      case TTM_ACTIVATE:
        // The texts stay in the map while tips are off, so activating again brings them back.
        active = wParam != 0;
        for (auto& [tool, text] : tools) Apply(tool);
        return 0;
      case TTM_RELAYEVENT:
        // Nothing to do: Qt shows a widget's tip by itself once setToolTip has set it.
        return 0;
      case WM_DESTROY:
        // The widgets may outlive the tooltip window, so their tips are cleared first.
        active = false;
        for (auto& [tool, text] : tools) Apply(tool);
        return 0;
      default:
        return 0;
    }
  }
};

// Guards the map of all tooltip windows, not the Tips objects in it.
std::mutex g_tipsMutex;
std::map<HWND, std::unique_ptr<Tips>>& AllTips() {
  // Allocated and not deleted, so no destructor ends it at program exit while windows may still
  // use their Tips.
  static auto* tips = new std::map<HWND, std::unique_ptr<Tips>>;
  return *tips;
}

}  // namespace

// The window procedure keeps a plain pointer to the Tips. Moving the unique_ptr into the map does
// not move the object, so the pointer stays good, and messages sent during creation already reach
// it. When creation fails the unique_ptr still holds the Tips and frees it on return.
BOOL CToolTipCtrl::Create(CWnd* parent, DWORD) {
  if (m_hWnd != 0) return FALSE;
  auto tips = std::make_unique<Tips>();
  Tips* raw = tips.get();
  WindowCreateInfo info;
  info.className = TOOLTIPS_CLASSA;
  info.topLevel = false;
  info.parent = parent != nullptr ? parent->m_hWnd : 0;
  info.crossProcess = false;
  info.visible = false;
  info.proc = [raw](HWND, UINT message, WPARAM wParam, LPARAM lParam) { return raw->Proc(message, wParam, lParam); };
  const HWND hwnd = CreateLayerWindow(info);
  if (hwnd == 0) return FALSE;
  {
    std::lock_guard lock(g_tipsMutex);
    AllTips()[hwnd] = std::move(tips);
  }
  m_hWnd = hwnd;
  // Makes this object the window's owner, so its destructor destroys the window.
  ownsWindow_ = true;
  return TRUE;
}

// The tool is the whole control; the rectangle and the id are ignored. The text's const is cast
// away only to fit the structure, since the procedure just copies from it. The structure can live
// on the stack because SendMessage returns after the message is handled.
BOOL CToolTipCtrl::AddTool(CWnd* tool, LPCTSTR text, LPCRECT, UINT_PTR) {
  if (tool == nullptr || tool->m_hWnd == 0) return FALSE;
  TOOLINFOA info;
  info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  info.uId = tool->m_hWnd;
  info.lpszText = const_cast<LPSTR>(text != nullptr ? text : "");
  return static_cast<BOOL>(SendMessage(TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&info)));
}

void CToolTipCtrl::DelTool(CWnd* tool, UINT_PTR) {
  if (tool == nullptr) return;
  TOOLINFOA info;
  info.uId = tool->m_hWnd;
  SendMessage(TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&info));
}

void CToolTipCtrl::UpdateTipText(LPCTSTR text, CWnd* tool, UINT_PTR) {
  if (tool == nullptr) return;
  TOOLINFOA info;
  info.uId = tool->m_hWnd;
  info.lpszText = const_cast<LPSTR>(text != nullptr ? text : "");
  SendMessage(TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&info));
}

void CToolTipCtrl::GetText(CString& text, CWnd* tool, UINT_PTR) const {
  char buffer[80] = {};
  TOOLINFOA info;
  // A null tool becomes handle 0, which is not listed, so the result is an empty text.
  info.uId = tool != nullptr ? tool->m_hWnd : 0;
  info.lpszText = buffer;
  SendMessage(TTM_GETTEXTA, 80, reinterpret_cast<LPARAM>(&info));
  text = buffer;
}

int CToolTipCtrl::GetToolCount() const { return static_cast<int>(SendMessage(TTM_GETTOOLCOUNT)); }
void CToolTipCtrl::Activate(BOOL activate) { SendMessage(TTM_ACTIVATE, static_cast<WPARAM>(activate)); }
void CToolTipCtrl::RelayEvent(MSG* msg) { SendMessage(TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(msg)); }

// ---- file dialog ----------------------------------------------------------------------------
namespace mfc_layer {
// While this function is empty, DoModal shows the real dialog; otherwise its answer replaces it.
std::function<std::optional<std::string>(const mfc::testing::FileDialogRequest&)>& FileDialogAnswer() {
  static auto* answer = new std::function<std::optional<std::string>(const mfc::testing::FileDialogRequest&)>;
  return *answer;
}
}  // namespace mfc_layer

CFileDialog::CFileDialog(BOOL openFileDialog, LPCTSTR defaultExtension, LPCTSTR fileName, DWORD flags,
                         LPCTSTR filter, CWnd* parent)
    : m_bOpenFileDialog(openFileDialog),
      m_flags(flags),
      m_defaultExtension(defaultExtension),
      m_fileName(fileName),
      m_pParentWnd(parent) {
  // "text|patterns|text|patterns||"
  if (filter != nullptr) {
    // Splits at each bar: "Hex|*.hex|All|*.*||" gives Hex, *.hex, All, *.* and one empty part.
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = filter; *p != '\0'; ++p) {
      if (*p == '|') {
        parts.push_back(part);
        part.clear();
      } else {
        part += *p;
      }
    }
    if (!part.empty()) parts.push_back(part);
    // Takes the parts in pairs. In the example the fifth part has no partner and is dropped. A
    // pair of two empty parts ends the list.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
      if (parts[i].empty() && parts[i + 1].empty()) break;
      filters_.emplace_back(parts[i], parts[i + 1]);
    }
  }
}

INT_PTR CFileDialog::DoModal() {
  mfc::testing::FileDialogRequest request;
  request.open = m_bOpenFileDialog != FALSE;
  request.defaultExtension = m_defaultExtension.str();
  request.fileName = m_fileName.str();
  request.filters = filters_;
  std::optional<std::string> chosen;
  if (FileDialogAnswer()) {
    // No Qt application is needed on this path, so a scripted answer works without a display.
    chosen = FileDialogAnswer()(request);
  } else {
    if (!EnsureApplication()) {
      std::fprintf(stderr, "%s: cannot be shown, no display is available\n", request.open ? "Open" : "Save As");
      return IDCANCEL;
    }
    QStringList filters;
    for (auto& [text, patterns] : filters_) {
      QString pattern = ToQt(patterns);
      // Qt wants the patterns separated by spaces within parentheses: "Hex" with "*.hex;*.h86"
      // becomes "Hex (*.hex *.h86)". A text such as "Hex (*.hex)" that already ends with its
      // pattern is left as it is.
      pattern.replace(';', ' ');
      const QString shown = ToQt(text);
      filters << (shown.endsWith("(" + pattern + ")") ? shown : shown + " (" + pattern + ")");
    }
    QWidget* owner = m_pParentWnd != nullptr ? WidgetOf(m_pParentWnd->m_hWnd) : nullptr;
    QFileDialog dialog(owner);
    dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // Only an open dialog with OFN_FILEMUSTEXIST insists on an existing file; a save dialog
    // ignores that flag.
    dialog.setFileMode(request.open && (m_flags & OFN_FILEMUSTEXIST) != 0 ? QFileDialog::ExistingFile
                                                                            : QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    if (!m_defaultExtension.IsEmpty()) dialog.setDefaultSuffix(ToQt(m_defaultExtension.str()));
    // A pattern as the initial name ("*.hex") is a filter, not a file.
    if (!m_fileName.IsEmpty() && m_fileName.Find('*') < 0 && m_fileName.Find('?') < 0)
      dialog.selectFile(ToQt(m_fileName.str()));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      chosen = FromQt(dialog.selectedFiles().front());
  }
  // An empty path counts as cancelled. path_ then keeps the value from an earlier successful run.
  if (!chosen || chosen->empty()) return IDCANCEL;
  path_ = CString(*chosen);
  return IDOK;
}

CString CFileDialog::GetPathName() const { return path_; }

// Works on path_, so it is empty until DoModal has returned IDOK. Without a slash the whole path
// is the name.
CString CFileDialog::GetFileName() const {
  const int slash = path_.ReverseFind('/');
  return slash >= 0 ? path_.Mid(slash + 1) : path_;
}

CString CFileDialog::GetFileExt() const {
  // Searches the name and not the path, so a dot in a directory does not count: "/a.b/file" has no
  // extension.
  const CString name = GetFileName();
  const int dot = name.ReverseFind('.');
  return dot >= 0 ? name.Mid(dot + 1) : CString();
}

CString CFileDialog::GetFileTitle() const {
  const CString name = GetFileName();
  const int dot = name.ReverseFind('.');
  // Cuts at the last dot: "/tmp/fw.v2.hex" has the title "fw.v2" and the extension "hex". For
  // ".cfg" the title is empty.
  return dot >= 0 ? name.Left(dot) : name;
}
