/*
 * Lets the user choose an adapter and a bit rate and applies both to the link. CAN_Setup_Dialog
 * finds an owner and runs CSTP_Dlg modally; OnInitDialog fills the boxes from a new enumeration
 * and the stored serial, and OnOK stores the choice, opens an adapter if none is open and sets the
 * rate. The dialog works directly on the link inside the caller's handle, which must outlive it
 * because the destructor writes to the link once more.
 */
#include "setup_dialog.h"

#include "can_handle.h"
#include "library_module.h"
#include "owner_window.h"

#include "velkon.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace {

// The dialog's resource, as the resource script has it. Registered when the
// dialog is first built rather than at load, so a host that loads and unloads
// the library without showing it leaves nothing of it behind.
void RegisterSetupTemplate() {
  // A function-local static is built on the first call alone, so later dialogs reuse the same
  // registration.
  static const DialogResource setupTemplate(
      IDD_COMMUNICATION_SETUP,
      {"Communication setup",
       122,
       53,
       DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
       "MS Shell Dlg",
       8,
       {DefPushButton("OK", IDOK, 90, 36, 29, 14), PushButton("Cancel", IDCANCEL, 57, 36, 29, 14),
        Control("", IDC_ADAPTER_BOX, WC_COMBOBOXA, CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP, 4, 3, 66, 57),
        Control("", IDC_SPEED_BOX, WC_COMBOBOXA, CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 4, 20, 65,
                116),
        LText("Select Adapter", IDC_SELECT_ADAPTER, 72, 6, 48, 8),
        LText("Select Speed", IDC_SELECT_SPEED, 73, 22, 42, 8)}},
      LibraryModuleState());
}

struct SpeedEntry {
  const char* text;
  std::int32_t kbit;
};
// AUTO stands for rate 0, so a link whose adapterBaudrate is 0 gets AUTO selected.
constexpr SpeedEntry kSpeeds[] = {{"AUTO", 0},   {"100", 100}, {"125", 125}, {"200", 200},
                                  {"250", 250}, {"500", 500}, {"1000", 1000}};

}  // namespace

void FillSpeedCombo(CComboBox& speedBox, const CAdapterLink& link) {
  speedBox.EnableWindow(TRUE);
  speedBox.ResetContent();
  // InsertString places a line at the given index even in a box with CBS_SORT, whereas AddString
  // would sort the texts. The selection loop below relies on row i being kSpeeds[i].
  for (int i = 0; i < static_cast<int>(std::size(kSpeeds)); ++i) speedBox.InsertString(i, kSpeeds[i].text);
  for (int i = 0; i < static_cast<int>(std::size(kSpeeds)); ++i) {
    if (kSpeeds[i].kbit == link.adapterBaudrate) speedBox.SetCurSel(i);
  }
}

// Adds up the digits in 64 bits and checks the limit after each one, so even a very long text
// cannot wrap the value. "250 kbit" gives 250, while "2147483648" is one past the limit and
// returns false with *rate untouched.
bool ReadRateText(const CString& text, std::uint32_t* rate) {
  const char* p = text.GetString();
  std::uint64_t value = 0;
  std::size_t digits = 0;
  // The cast is needed because isdigit is undefined for negative char values; the terminating zero
  // is no digit and ends the loop.
  for (; std::isdigit(static_cast<unsigned char>(p[digits])); ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(p[digits] - '0');
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
  }
  if (digits == 0) return false;
  *rate = static_cast<std::uint32_t>(value);
  return true;
}

BEGIN_MESSAGE_MAP(CSTP_Dlg, CDialog)
ON_CBN_SELCHANGE(IDC_ADAPTER_BOX, &CSTP_Dlg::OnAdapterSelChange)
ON_CBN_SELCHANGE(IDC_SPEED_BOX, &CSTP_Dlg::OnSpeedSelChange)
END_MESSAGE_MAP()

CSTP_Dlg::CSTP_Dlg(CWnd* owner, CCanHandle* handle) : CDialog(IDD_COMMUNICATION_SETUP, owner), link(&handle->link) {
  // The base class was given just the template's ID, so the template has to be registered before
  // DoModal builds the dialog from it.
  RegisterSetupTemplate();
  link->setupAdapterCombo = &adapterBox;
  link->setupSpeedCombo = &speedBox;
}

CSTP_Dlg::~CSTP_Dlg() {
  link->setupAdapterCombo = nullptr;
  link->setupSpeedCombo = nullptr;
}

void CSTP_Dlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_ADAPTER_BOX, adapterBox);
  DDX_Control(dx, IDC_SPEED_BOX, speedBox);
}

BOOL CSTP_Dlg::OnInitDialog() {
  // The base call runs DoDataExchange, which attaches adapterBox and speedBox to their controls.
  // Neither box can be filled before it.
  CDialog::OnInitDialog();
  adapterBox.ResetContent();
  const int n = link->EnumerateAdapters("CAN");
  // Covers both no matching adapter (0) and a failed enumeration (-1).
  if (n <= 0) {
    adapterBox.EnableWindow(FALSE);
    adapterBox.AddString("No CAN");
    adapterBox.SetCurSel(0);
    speedBox.EnableWindow(FALSE);
    speedBox.ResetContent();
    speedBox.AddString("Disabled");
    speedBox.SetCurSel(0);
    return TRUE;
  }
  for (const std::string& description : link->adapterDescriptions) adapterBox.AddString(description.c_str());
  std::string storedSerial;
  if (link->settings.ReadSettingString("AdapterSerial", storedSerial) == 1) {
    // Row i of the box belongs to adapterSerials[i], because the descriptions were added in list
    // order to a box without CBS_SORT. If a serial occurs twice, the last one stays selected.
    for (std::size_t i = 0; i < link->adapterSerials.size(); ++i) {
      if (link->adapterSerials[i] != storedSerial) continue;
      link->selectedIndex = static_cast<std::int32_t>(i);
      adapterBox.SetCurSel(static_cast<int>(i));
    }
  }
  adapterBox.EnableWindow(TRUE);
  FillSpeedCombo(speedBox, *link);
  return TRUE;
}

void CSTP_Dlg::OnAdapterSelChange() { adapterChanged = 1; }

// Nothing that OK reads depends on it.
void CSTP_Dlg::OnSpeedSelChange() {}

// The order matters: after a new selection the old adapter is closed first, which clears openFlag,
// so the open below runs with the new name. If the selection was not touched and the link is open,
// the adapter stays open and just the settings and the bit rate are updated.
void CSTP_Dlg::OnOK() {
  if (adapterChanged) {
    link->CloseAdapter();
    link->StopLinkThreads();
  }
  CString adapterText;
  adapterBox.GetWindowText(adapterText);
  if (adapterText.GetLength() >= 2) {
    link->adapterName = adapterText.GetString();
    link->settings.WriteSettingString(link->adapterName, "AdapterName");
  }
  CString speedText;
  speedBox.GetWindowText(speedText);
  std::uint32_t rate = 0;
  if (ReadRateText(speedText, &rate)) {
    link->adapterBaudrate = static_cast<std::int32_t>(rate);
    link->settings.WriteSettingDword("AdapterBaudrate", rate);
  }
  if (link->openFlag != 1) {
    link->OpenAdapter();
    adapterChanged = 0;
  }
  // Tested again because the open just above may have failed.
  if (link->openFlag == 1) link->SetBitRate(link->adapterBaudrate);
  ShowScanListAfterSetup(*link);
  CDialog::OnOK();
}

// With the link closed, the list keeps its old lines and is merely disabled.
void ShowScanListAfterSetup(CAdapterLink& link) {
  const HWND list = link.scanListWindow;
  if (link.scanListBox == nullptr || list == 0 || !IsWindow(list)) return;
  if (link.openFlag == 1) {
    SendMessageA(list, LB_RESETCONTENT, 0, 0);
    SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Click for search"));
    UpdateWindow(list);
    EnableWindow(list, TRUE);
  } else {
    EnableWindow(list, FALSE);
  }
}

extern "C" {

VELKON_API void CAN_Setup_Dialog(HWND parentWindow, CAN_HANDLE handle) {
  // The dialog cannot work without a link: a null handle shows nothing.
  if (handle == nullptr) return;
  // Switches to the library's module state until the function returns, so that resources are
  // looked up in the library and not in the host program. It has to precede the dialog.
  AFX_MANAGE_STATE(LibraryModuleState());
  // A parent given by the caller skips FindOwnerWindow, so consoleHost and hostWindow then keep
  // their earlier values.
  const HWND owner = parentWindow != 0 ? parentWindow : FindOwnerWindow(handle);
  CSTP_Dlg dialog(owner != 0 ? CWnd::FromHandle(owner) : nullptr, handle);
  dialog.DoModal();
}

}  // extern "C"
