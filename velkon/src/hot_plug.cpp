#include "hot_plug.h"

#include "can_handle.h"
#include "hot_plug_path.h"
#include "library_message.h"
#include "live_handles.h"
#include "setup_dialog.h"

#include "mfc/controls.h"
#include "velkon.h"
#include "win/registry.h"

#include <atomic>

namespace {

constexpr const char* kNoCan = "No CAN";
constexpr const char* kDisabled = "Disabled";
constexpr DWORD kArrivalPauseMs = 500;
constexpr DWORD kReopenPauseMs = 20;

std::atomic<void (*)(DWORD)> g_sleep{nullptr};

void Pause(DWORD ms) {
  if (auto sleep = g_sleep.load()) {
    sleep(ms);
  } else {
    Sleep(ms);
  }
}

void Repaint(CWnd* control) { control->RedrawWindow(); }

// The device list's box, reached through its window while it is one, as
// everywhere the library writes to it.
HWND ScanList(const CAdapterLink& link) {
  const HWND list = link.scanListWindow;
  return link.scanListBox != nullptr && list != 0 && IsWindow(list) ? list : 0;
}

// An empty box showing only `text`, selected.
void ShowOnly(CComboBox* box, const char* text) {
  box->ResetContent();
  box->InsertString(0, text);
  box->SetCurSel(0);
}

// Whether no adapter is listed: nothing of the driver attached (the lists
// hold at most the "No CAN" placeholder), or only its other devices, which
// the count includes and the lists leave out.
bool NothingListed(const CAdapterLink& link) { return link.adapterCount == 0 || link.adapterSerials.empty(); }

void ClearLists(CAdapterLink& link) {
  link.adapterDescriptions.clear();
  link.adapterSerials.clear();
  link.adapterRates.clear();
}

void EraseAt(CAdapterLink& link, int n) {
  link.adapterDescriptions.erase(link.adapterDescriptions.begin() + n);
  link.adapterSerials.erase(link.adapterSerials.begin() + n);
  link.adapterRates.erase(link.adapterRates.begin() + n);
  link.adapterCount -= 1;
}

void Append(CAdapterLink& link, const std::string& description, const std::string& serial, int rate) {
  link.adapterDescriptions.push_back(description);
  link.adapterSerials.push_back(serial);
  link.adapterRates.push_back(static_cast<std::uint16_t>(rate));
}

// The setup dialog's adapter box after entry n has left: "No CAN" and
// "Disabled" when nothing is listed any more, else the entry deleted and the
// first one selected.
void ShowRemoval(CAdapterLink& link, int n) {
  CComboBox* adapters = link.setupAdapterCombo;
  CComboBox* speeds = link.setupSpeedCombo;
  if (NothingListed(link)) {
    if (adapters != nullptr) ShowOnly(adapters, kNoCan);
    if (speeds != nullptr) ShowOnly(speeds, kDisabled);
  } else if (adapters != nullptr) {
    adapters->DeleteString(static_cast<UINT>(n));
    Repaint(adapters);
    adapters->SetCurSel(0);
    adapters->SetFocus();
  }
}

int OnNewAdapter(CAdapterLink& link) {
  const int result = link.changedDescription == link.adapterName ? 1 : 0;
  if (AdapterIndexBySerial(link, link.changedSerial) >= 0) return result;
  if (NothingListed(link)) {
    ClearLists(link);
    if (link.setupAdapterCombo != nullptr) link.setupAdapterCombo->ResetContent();
    if (link.setupSpeedCombo != nullptr) link.setupSpeedCombo->ResetContent();
    if (link.hotPlugCombo != nullptr) link.hotPlugCombo->ResetContent();
  }
  Append(link, link.changedDescription, link.changedSerial, link.adapterBaudrate);
  link.adapterCount += 1;
  if (CComboBox* box = link.hotPlugCombo) {
    box->AddString(link.changedDescription.c_str());
    if (link.adapterSerials.size() == 1) box->SetCurSel(0);
    Repaint(box);
  }
  if (CComboBox* box = link.setupAdapterCombo) {
    box->AddString(link.changedDescription.c_str());
    Repaint(box);
    box->EnableWindow(TRUE);
  }
  if (link.setupSpeedCombo != nullptr) link.setupSpeedCombo->EnableWindow(TRUE);
  if (link.openFlag == 0) {
    link.adapterName = link.changedDescription;
    // Opened, the list offers the search again, as after the setup dialog.
    if (link.OpenAdapter() == 1) ShowScanListAfterSetup(link);
  }
  return result;
}

int OnOpenAdapterBack(CAdapterLink& link) {
  if (link.openFlag == 1) return 0;
  if (link.OpenAdapter() != 1) {
    link.CloseAdapter();
    return -1;
  }
  if (NothingListed(link)) {
    const std::string rate = FormatText("%d", static_cast<int>(link.activeRate));
    if (CComboBox* box = link.setupAdapterCombo) {
      box->ResetContent();
      box->AddString(link.openName.c_str());
      box->SetCurSel(0);
    }
    if (CComboBox* box = link.setupSpeedCombo) {
      box->ResetContent();
      box->AddString(rate.c_str());
      box->SetCurSel(0);
    }
    ClearLists(link);
    Append(link, link.openName, link.openSerial, link.activeRate);
    link.adapterCount += 1;
  }
  if (const HWND list = ScanList(link)) {
    UpdateWindow(list);
    EnableWindow(list, TRUE);
  }
  Pause(kReopenPauseMs);
  return 1;
}

int OnOtherAdapterGone(CAdapterLink& link) {
  const int n = AdapterIndexBySerial(link, link.changedSerial);
  if (n < 0) return 0;
  const std::string description = link.adapterDescriptions[static_cast<std::size_t>(n)];
  EraseAt(link, n);
  if (CComboBox* box = link.hotPlugCombo) {
    if (NothingListed(link)) {
      ShowOnly(box, kNoCan);
    } else if (const int entry = box->FindStringExact(-1, description.c_str()); entry >= 0) {
      // Dropped, so that the adapter's return does not show it twice.
      box->DeleteString(static_cast<UINT>(entry));
      if (box->GetCurSel() < 0) box->SetCurSel(0);
    }
    Repaint(box);
  }
  if (link.setupAdapterCombo != nullptr) ShowRemoval(link, n);
  return 0;
}

int OnOpenAdapterGone(CAdapterLink& link) {
  {
    std::lock_guard<std::mutex> driver(link.driverLock);
    link.removedFlag = 1;
    link.openFlag = 0;
  }
  const int n = AdapterIndexBySerial(link, link.changedSerial);
  if (n >= 0) {
    EraseAt(link, n);
    ShowRemoval(link, n);
    if (!NothingListed(link) && link.setupSpeedCombo != nullptr)
      link.setupSpeedCombo->SetCurSel(SpeedComboIndex(link.adapterRates.front()));
  }
  if (const HWND list = ScanList(link)) EnableWindow(list, FALSE);
  if (link.hotPlugCombo != nullptr) link.hotPlugCombo->EnableWindow(FALSE);
  link.CloseUnpluggedAdapter();
  return -1;
}

}  // namespace

void SetHotPlugSleepForTest(void (*sleep)(DWORD)) { g_sleep = sleep; }

void RegisterHotPlug(CAdapterLink& link) {
  // A second registration replaces the first rather than doubling every notification.
  for (HDEVNOTIFY& n : link.notifyHandles) {
    if (n != nullptr) UnregisterDeviceNotification(n);
    n = nullptr;
  }
  if (link.notifyWindow != 0) {
    for (std::size_t i = 0; i < kHotPlugClasses.size(); ++i) {
      DEV_BROADCAST_DEVICEINTERFACE_A filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = kHotPlugClasses[i];
      link.notifyHandles[i] = RegisterDeviceNotificationA(link.notifyWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
  }
  if (link.notifyWindow == 0 || link.notifyHandles.back() == nullptr)
    LibraryMessageBox("Can`t initialize USB-CAN HotPlug");
}

int AdapterIndexBySerial(const CAdapterLink& link, const std::string& serial) {
  for (std::size_t i = 0; i < link.adapterSerials.size(); ++i)
    if (link.adapterSerials[i] == serial) return static_cast<int>(i);
  return -1;
}

int OnAdapterArrival(CAdapterLink& link) {
  const int found = link.FindAdapterBySerial(link.changedSerial.c_str(), link.changedDescription);
  // A device the driver does not list (a disk, a mouse, another maker's
  // chip) is no adapter: left alone rather than listed under the previous
  // arrival's description.
  if (found != 1 && link.changedSerial != link.openSerial) return 0;
  if (link.changedDescription == link.openName || link.changedSerial == link.openSerial)
    return OnOpenAdapterBack(link);
  return OnNewAdapter(link);
}

int OnAdapterRemoval(CAdapterLink& link) {
  if (link.adapterCount == 0) return 0;
  if (link.changedSerial == link.openSerial) return OnOpenAdapterGone(link);
  return OnOtherAdapterGone(link);
}

// ---- exports -----------------------------------------------------------------

extern "C" {

VELKON_API void USBCAN_SetHotPlugUSB(CAN_HANDLE handle, HWND notifyWindow, CComboBox* adapterCombo) {
  if (handle == nullptr || !IsLiveHandle(handle)) return;
  CAdapterLink& link = handle->link;
  handle->hostWindow = notifyWindow;
  link.notifyWindow = notifyWindow;
  RegisterHotPlug(link);
  if (adapterCombo == nullptr) return;
  link.hotPlugCombo = adapterCombo;
  if (link.adapterDescriptions.empty()) return;
  adapterCombo->ResetContent();
  for (const std::string& d : link.adapterDescriptions) adapterCombo->AddString(d.c_str());
  adapterCombo->SetCurSel(0);
  Repaint(adapterCombo);
}

VELKON_API int USBCAN_HotPlugHandler(CAN_HANDLE handle, std::uint32_t eventType, DEV_BROADCAST_HDR* broadcastHeader) {
  // A handle already closed is freed memory: handled as no handle.
  if (handle != nullptr && !IsLiveHandle(handle)) handle = nullptr;
  const auto name = InterfaceName(broadcastHeader);
  if (!name) return 0;
  const std::string path = HotPlugDevicePath(*name);
  int result = 0;
  if (eventType == DBT_DEVICEARRIVAL || eventType == DBT_DEVICEREMOVECOMPLETE) {
    const HotPlugDevice device = SplitHotPlugPath(path);
    HKEY key = nullptr;
    // Without both names the path would open a parent key, which is no device.
    if (!device.hardwareId.empty() && !device.serial.empty() &&
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, InstanceKeyPath(device).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      if (handle != nullptr) {
        handle->link.changedSerial = device.serial;
        result = eventType == DBT_DEVICEARRIVAL ? OnAdapterArrival(handle->link) : OnAdapterRemoval(handle->link);
      }
      RegCloseKey(key);
    }
  }
  if (eventType == DBT_DEVICEARRIVAL) Pause(kArrivalPauseMs);
  return result;
}

}  // extern "C"
