// The device-list exports: a scan shown in a host list box or combo box.
// The control is reached through its window handle only, with the standard
// list-box and combo-box messages, so the host's control may belong to any
// thread (the layer carries each message over to the control's thread).
// Calls on one handle take turns for their whole run (list_call_turns.h); a
// call made on the thread that holds the turn returns 0 and touches nothing.
#include "can_handle.h"
#include "discovery.h"
#include "library_message.h"

#include "mfc/collections.h"
#include "mfc/controls.h"
#include "velkon.h"
#include "win/window.h"

namespace {

// What differs between the two exports.
struct ListKind {
  bool combo;
  const char* nullHandleText;
  const char* scanningText;
  const char* noneFoundText;
};

constexpr ListKind kListBox{false, "CAN_Open critical error", "Scan..", "No matching devices"};
constexpr ListKind kComboBox{true, "Critical error", "Search..", "No devices"};

// The host control through its window; every call does nothing without one.
class Control {
 public:
  Control(bool given, HWND window, const ListKind& kind) : given_(given), window_(window), kind_(kind) {}

  // The host passed a control (its window may still be missing).
  bool Given() const { return given_; }

  void Enable(bool on) const {
    if (window_) EnableWindow(window_, on ? TRUE : FALSE);
  }
  void Reset() const { Send(kind_.combo ? CB_RESETCONTENT : LB_RESETCONTENT, 0); }
  void Add(const std::string& text) const {
    Send(kind_.combo ? CB_ADDSTRING : LB_ADDSTRING, reinterpret_cast<LPARAM>(text.c_str()));
  }
  void SelectFirst() const { Send(CB_SETCURSEL, 0); }
  void ClearEdit() const { Send(WM_CLEAR, 0); }
  void Repaint() const {
    if (window_) UpdateWindow(window_);
  }

 private:
  void Send(UINT message, LPARAM lParam) const {
    if (window_) SendMessageA(window_, message, 0, lParam);
  }
  const bool given_;
  const HWND window_;
  const ListKind& kind_;
};

// The handle's turn for one call's run. A close left to this call (made on
// its thread while it ran or waited) is carried out once it is over, after
// the call's last use of the handle.
class Turn {
 public:
  explicit Turn(CCanHandle* handle) : handle_(handle), held_(handle->listCallTurns.Take()) {}
  ~Turn() {
    if (held_ && handle_->listCallTurns.Give()) CloseWhenIdle(handle_);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool Held() const { return held_; }

 private:
  CCanHandle* const handle_;
  const bool held_;
};

// `listBox`: the list box to remember for the setup dialog and hot-plug,
// which later write into the same list; null for none.
int DeviceList(CCanHandle* handle, const Control& control, const ListKind& kind, CListBox* listBox,
               std::int16_t firstId, std::int16_t lastId, CByteArray* foundIds, CStringArray* foundNames) {
  if (handle == nullptr) {
    control.Enable(false);
    control.Reset();
    control.Add(kind.nullHandleText);
    return -1;
  }
  // Declared first, so it ends after everything else of the call.
  const Turn turn(handle);
  // This thread's own call is under way below: no scan, nothing shown.
  if (!turn.Held()) return 0;
  control.Enable(false);
  control.Reset();
  if (listBox != nullptr) {
    handle->link.scanListBox = listBox;
    handle->link.scanListWindow = listBox->GetSafeHwnd();
  }
  if (handle->link.adapterCount == 0) {
    control.Add("No USB-CAN adapters");
    return -1;
  }
  if (lastId < firstId) {
    control.Add("CAN_GetDeviceList: Error in IDs numbers!");
    return -1;
  }
  if (handle->link.openFlag != 1) return 0;

  if (kind.combo) control.ClearEdit();
  control.Add(kind.scanningText);
  if (kind.combo) control.SelectFirst();
  control.Repaint();
  if (foundIds) foundIds->RemoveAll();
  if (foundNames) foundNames->RemoveAll();

  switch (RunScan(handle, firstId, lastId)) {
    case ScanOutcome::kCompleted:
      break;
    case ScanOutcome::kNotStarted:
      LibraryMessageBox("CAN_GetDeviceList: Thread create error");
      return 0;
    case ScanOutcome::kTimedOut:
      // A caller without a list box hears of the time-out by the result only.
      if (kind.combo || !control.Given()) return 0;
      control.Reset();
      control.Add("CAN adapter internal error");
      LibraryMessageBox(
          "This error case require reconnect USB cable\n\rbetween PC and the USB-CAN adapter.\n\r"
          "Probbaly need Reset the adapter device.\n\rCheck CAN adapter hardware and CAN cable.",
          MB_ICONERROR);
      control.Enable(true);
      return 0;
    case ScanOutcome::kWaitFailed:
      return 0;
  }

  control.Reset();
  const ScanResults found = CopyScanResults(handle);
  const auto n = static_cast<std::int32_t>(found.ids.size());
  if (n == 0) {
    if (!kind.combo) control.Enable(true);
    control.Add(kind.noneFoundText);
    if (kind.combo) {
      control.SelectFirst();
      control.Enable(true);
    }
    return 0;
  }
  for (std::size_t i = 0; i < found.ids.size(); ++i) {
    control.Add(found.names[i]);
    if (foundIds) foundIds->Add(found.ids[i]);
    if (foundNames) foundNames->Add(CString(found.names[i].c_str()));
  }
  if (kind.combo) control.SelectFirst();
  control.Enable(true);
  PublishDeviceCount(handle, n);
  return n;
}

}  // namespace

extern "C" {

VELKON_API int CAN_GetDeviceListLBox(CAN_HANDLE handle, CListBox* listBox, std::int16_t firstId, std::int16_t lastId,
                                     CByteArray* foundIds, CStringArray* foundNames) {
  const Control control(listBox != nullptr, listBox ? listBox->GetSafeHwnd() : 0, kListBox);
  return DeviceList(handle, control, kListBox, listBox, firstId, lastId, foundIds, foundNames);
}

VELKON_API int CAN_GetDeviceListCombo(CAN_HANDLE handle, CComboBox* comboBox, std::int16_t firstId,
                                      std::int16_t lastId, CByteArray* foundIds, CStringArray* foundNames) {
  const Control control(comboBox != nullptr, comboBox ? comboBox->GetSafeHwnd() : 0, kComboBox);
  return DeviceList(handle, control, kComboBox, nullptr, firstId, lastId, foundIds, foundNames);
}

}  // extern "C"
