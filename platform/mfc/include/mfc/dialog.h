// Dialogs of the framework over Qt Widgets: templates, CDialog, data exchange.
//
// Usage, as with the framework (include "mfc/dialog.h"; it brings the rest):
//
//   // A template: the resource script's DIALOGEX, registered once per module.
//   static const DialogResource kSetup(111, {"Communication setup", 122, 53,
//       DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, "MS Shell Dlg", 8, {
//     DefPushButton("OK", IDOK, 90, 36, 29, 14),
//     Control("", 1026, WC_COMBOBOXA, CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP, 4, 3, 66, 57),
//     LText("Select Adapter", 1028, 72, 6, 48, 8)}});
//
//   class CSetupDlg : public CDialog {
//    public:
//     CSetupDlg(CWnd* parent) : CDialog(111, parent) {}
//    protected:
//     void DoDataExchange(CDataExchange* dx) override {
//       CDialog::DoDataExchange(dx);
//       DDX_Control(dx, 1026, adapterBox_);          // binds a CComboBox to the control
//       DDX_Text(dx, 1039, samplePeriod_);             // int <-> text, "Enter an integer."
//       DDV_MinMaxInt(dx, samplePeriod_, 49, 255);
//     }
//     BOOL OnInitDialog() override;                    // call CDialog::OnInitDialog() first
//     void OnOK() override;                            // CDialog::OnOK() saves the data, ends IDOK
//     afx_msg void OnAdapterChanged();
//     DECLARE_MESSAGE_MAP()
//    private:
//     CComboBox adapterBox_;
//     int samplePeriod_ = 0;
//   };
//   BEGIN_MESSAGE_MAP(CSetupDlg, CDialog)
//     ON_CBN_SELCHANGE(1026, &CSetupDlg::OnAdapterChanged)
//   END_MESSAGE_MAP()
//
//   CSetupDlg dlg(nullptr); INT_PTR result = dlg.DoModal();   // IDOK / IDCANCEL
//
// Dialog units become pixels with the dialog font's average character width
// and height, as the system derives them; "MS Shell Dlg" 8 pt is drawn as
// Liberation Sans at 13 px, whose units (8 x 15) give every text the room its
// template gives it.
// Keys: Esc → OnCancel; Enter → the focused push button, else the default
// push button (or OnOK); the close box → OnCancel. PreTranslateMessage sees the
// keys and mouse messages of every control first.
//
// Threading: the dialog and its controls belong to the thread that runs
// DoModal, which must be the Qt application's thread; the layer makes the
// application when there is none and a display exists (without one, DoModal
// prints one line on standard error and returns IDCANCEL). Controls can be
// driven from any thread (see mfc/controls.h).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "mfc/app.h"
#include "mfc/controls.h"
#include "mfc/exception.h"
#include "mfc/wnd.h"

// ---- templates -----------------------------------------------------------------------
// One control of a template, as the resource script's CONTROL statement:
// text, id, class, style, position and size in dialog units, extended style.
// WS_CHILD and WS_VISIBLE are implied.
struct DialogItem {
  std::string text;
  int id = 0;
  std::string className;
  DWORD style = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD exStyle = 0;
};

struct DialogTemplate {
  std::string caption;
  int cx = 0, cy = 0;  // dialog units
  DWORD style = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  std::string fontName = "MS Shell Dlg";
  int pointSize = 8;
  std::vector<DialogItem> items;  // in tab order
  DWORD exStyle = 0;
};

// The resource script's shorthand statements.
DialogItem Control(const char* text, int id, const char* className, DWORD style, int x, int y,
                   int cx, int cy, DWORD exStyle = 0);
DialogItem PushButton(const char* text, int id, int x, int y, int cx, int cy,
                      DWORD style = WS_TABSTOP);
DialogItem DefPushButton(const char* text, int id, int x, int y, int cx, int cy,
                         DWORD style = WS_TABSTOP);
DialogItem AutoCheckBox(const char* text, int id, int x, int y, int cx, int cy,
                        DWORD style = WS_TABSTOP);
DialogItem GroupBox(const char* text, int id, int x, int y, int cx, int cy, DWORD style = 0);
DialogItem LText(const char* text, int id, int x, int y, int cx, int cy, DWORD style = WS_GROUP);
DialogItem CText(const char* text, int id, int x, int y, int cx, int cy, DWORD style = WS_GROUP);
DialogItem RText(const char* text, int id, int x, int y, int cx, int cy, DWORD style = WS_GROUP);
DialogItem EditText(int id, int x, int y, int cx, int cy,
                    DWORD style = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP);
DialogItem ListBox(int id, int x, int y, int cx, int cy,
                   DWORD style = LBS_STANDARD | WS_TABSTOP);
DialogItem ComboBox(int id, int x, int y, int cx, int cy,
                    DWORD style = CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP);

// Registers a template under `id` in `module`'s resources (null: the
// program's) while the object lives; declare it static. A number the module
// already has keeps its first template: the new one is refused with a line on
// standard error. Another module's template of the same number is untouched.
class DialogResource {
 public:
  DialogResource(UINT id, DialogTemplate dialogTemplate, AFX_MODULE_STATE* module = nullptr);
  ~DialogResource();
  DialogResource(const DialogResource&) = delete;
  DialogResource& operator=(const DialogResource&) = delete;

 private:
  UINT id_;
  AFX_MODULE_STATE* module_;
  const DialogTemplate* stored_ = nullptr;  // null when refused
};
// The template registered under `id` in the module state current on the
// calling thread (AfxGetModuleState), null when none.
const DialogTemplate* FindDialogTemplate(UINT id);

// Dialog base units (pixels per 4 horizontal and 8 vertical dialog units) of
// a template's font, and a template rectangle in pixels.
CSize DialogBaseUnits(const std::string& fontName, int pointSize);
CRect DialogUnitsToPixels(const CSize& baseUnits, int x, int y, int cx, int cy);

// ---- data exchange --------------------------------------------------------------------
// Thrown by CDataExchange::Fail; UpdateData catches it.
class CUserException : public CException {};
[[noreturn]] void AfxThrowUserException();

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL saveAndValidate);
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  // The control being exchanged; PrepareEditCtrl also marks it as an edit,
  // so a failure selects its text.
  HWND PrepareCtrl(int id);
  HWND PrepareEditCtrl(int id);
  // Puts the focus on the last prepared control (selecting an edit's text)
  // and throws CUserException. The caller has shown the message.
  [[noreturn]] void Fail();

  int m_idLastControl = 0;
  BOOL m_bEditLastControl = FALSE;
};

// Binds `control` to the dialog's control `id` (first exchange only).
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// Text fields. Saving parses the text; on a parse error the framework's
// message ("Enter an integer.", "Enter a positive integer.", "Enter an integer
// between 0 and 255." for bytes, "Enter a number.") is shown and the exchange fails.
void DDX_Text(CDataExchange* dx, int id, CString& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_Text(CDataExchange* dx, int id, long& value);
void DDX_Text(CDataExchange* dx, int id, unsigned long& value);
void DDX_Text(CDataExchange* dx, int id, short& value);
void DDX_Text(CDataExchange* dx, int id, BYTE& value);
void DDX_Text(CDataExchange* dx, int id, double& value);
void DDX_Text(CDataExchange* dx, int id, float& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_LBIndex(CDataExchange* dx, int id, int& index);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDX_CBString(CDataExchange* dx, int id, CString& value);
void DDX_LBString(CDataExchange* dx, int id, CString& value);
void DDX_Slider(CDataExchange* dx, int id, int& value);
// Validation, on saving only: "Enter an integer between %1 and %2." filled in;
// DDV_MaxChars also limits the edit when loading ("Enter no more than %1 characters.").
void DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max);
void DDV_MinMaxUInt(CDataExchange* dx, UINT value, UINT min, UINT max);
void DDV_MinMaxLong(CDataExchange* dx, long value, long min, long max);
void DDV_MinMaxByte(CDataExchange* dx, BYTE value, BYTE min, BYTE max);
void DDV_MinMaxShort(CDataExchange* dx, short value, short min, short max);
void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars);

// The framework's exchange messages.
inline constexpr const char* kDdxParseInt = "Enter an integer.";
inline constexpr const char* kDdxParseUInt = "Enter a positive integer.";
inline constexpr const char* kDdxParseReal = "Enter a number.";
inline constexpr const char* kDdxIntRange = "Enter an integer between %1 and %2.";
inline constexpr const char* kDdxRealRange = "Enter a number between %1 and %2.";
inline constexpr const char* kDdxStringSize = "Enter no more than %1 characters.";
// "%1" and "%2" replaced, as AfxFormatString2.
CString AfxFormatString2(const char* format, const char* first, const char* second);

// ---- dialogs ------------------------------------------------------------------------------
inline constexpr int IDC_STATIC = -1;
inline constexpr UINT DM_GETDEFID = WM_USER + 0;
inline constexpr UINT DM_SETDEFID = WM_USER + 1;
inline constexpr WORD DC_HASDEFID = 0x534B;

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId, CWnd* parent = nullptr);
  CDialog(const DialogTemplate& dialogTemplate, CWnd* parent = nullptr);
  ~CDialog() override;

  // Builds the window and its controls, runs OnInitDialog, shows it and runs
  // the modal loop until EndDialog. Returns EndDialog's result; IDCANCEL when
  // no display exists; -1 when the template is missing.
  virtual INT_PTR DoModal();
  // Ends the modal loop with `result` once the current handler returns.
  // Callable from any thread, also while another ends the dialog or tears
  // its window down; the first end counts.
  void EndDialog(int result);
  // Modeless: builds and shows the window; the caller's loop serves it.
  BOOL Create(UINT templateId, CWnd* parent = nullptr);

  virtual BOOL OnInitDialog();  // runs the data exchange towards the controls; TRUE
  virtual void OnOK();          // UpdateData(TRUE), then EndDialog(IDOK) when it succeeded
  virtual void OnCancel();      // EndDialog(IDCANCEL)

  // The framework's dialog keys (Esc, Enter, the focused push button).
  BOOL PreTranslateMessage(MSG* msg) override;

  void GotoDlgCtrl(CWnd* control);
  void NextDlgCtrl() const;
  void PrevDlgCtrl() const;
  void SetDefID(UINT id);
  DWORD GetDefID() const;  // MAKELONG(id, DC_HASDEFID), 0 when none
  // Pixels of a template rectangle in this dialog's units.
  void MapDialogRect(LPRECT rect) const;

  CWnd* m_pParentWnd = nullptr;
  UINT m_nIDHelp = 0;  // the template id
  INT_PTR m_nModalResult = -1;

 protected:
  DECLARE_MESSAGE_MAP()
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void PostNcDestroy() override {}

 private:
  BOOL Build(bool modal);
  void Teardown();
  const DialogTemplate* template_ = nullptr;
  LPARAM smallIcon_ = 0;
  LPARAM bigIcon_ = 0;
  DialogTemplate ownTemplate_;
  struct Host;
  Host* host_ = nullptr;
};

// The application object's m_pMainWnd, null without one.
CWnd* AfxGetMainWnd();

// The program's entry for a framework application: brings Qt up (when a
// display exists), runs the application object's InitInstance and, when it
// returns TRUE, a message loop until WM_QUIT; then ExitInstance. Returns the
// exit code: ExitInstance's, or 1 when that is 0 but the main window (a modal
// dialog that is m_pMainWnd) could not be shown, so a program that could not
// start says so. Call from main().
int AfxWinMain(int argc, char** argv);
