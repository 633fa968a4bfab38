// The device-list exports: a scan shown in a host list box or combo box.
// The control is reached through its window handle only, with the standard
// list-box and combo-box messages, so the host's control may belong to any
// thread (the layer carries each message over to the control's thread).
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
  Control(HWND window, const ListKind& kind) : window_(window), kind_(kind) {}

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
  const HWND window_;
  const ListKind& kind_;
};

int DeviceList(CCanHandle* handle, const Control& control, const ListKind& kind, std::int16_t firstId,
               std::int16_t lastId, CByteArray* foundIds, CStringArray* foundNames) {
  control.Enable(false);
  control.Reset();
  if (handle == nullptr) {
    control.Add(kind.nullHandleText);
    return -1;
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
      if (kind.combo) return 0;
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
  const HWND window = listBox ? listBox->GetSafeHwnd() : 0;
  const Control control(window, kListBox);
  if (handle != nullptr && listBox != nullptr) {
    // Remembered before the checks, as the setup dialog and hot-plug later
    // write into the same list.
    handle->link.scanListBox = listBox;
    handle->link.scanListWindow = window;
  }
  return DeviceList(handle, control, kListBox, firstId, lastId, foundIds, foundNames);
}

VELKON_API int CAN_GetDeviceListCombo(CAN_HANDLE handle, CComboBox* comboBox, std::int16_t firstId,
                                      std::int16_t lastId, CByteArray* foundIds, CStringArray* foundNames) {
  const Control control(comboBox ? comboBox->GetSafeHwnd() : 0, kComboBox);
  return DeviceList(handle, control, kComboBox, firstId, lastId, foundIds, foundNames);
}

}  // extern "C"
