// Device-change notifications: registrations, the devices reported by the
// sources, and the thread that delivers WM_DEVICECHANGE.
//
// Locks: Hub::mutex guards registrations, devices, seen keys, the delivery
// queue, the monitor pointer and its generation. No window procedure runs and
// no monitor is started or stopped under it (the monitor's thread reports
// through it). Hub::control makes starts and stops of the monitor one at a
// time; it is taken before Hub::mutex, never after.
#include "win/devnotify.h"

#include "win/registry.h"
#include "win/window.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string UsbHardwareId(WORD vendorId, WORD productId) {
  char text[24];
  std::snprintf(text, sizeof text, "VID_%04X&PID_%04X", vendorId, productId);
  return text;
}

std::string UsbDevicePath(WORD vendorId, WORD productId, const std::string& instance,
                          const GUID& classGuid) {
  return "\\\\?\\USB#" + UsbHardwareId(vendorId, productId) + "#" + instance + "#" +
         GuidText(classGuid);
}

namespace {

using win_devnotify_detail::UdevMonitor;

struct Registration {
  HWND window = 0;
  GUID classGuid{};
  bool allClasses = false;
};

struct Delivery {
  HDEVNOTIFY registration = nullptr;  // null: header-less, for `window`
  HWND window = 0;
  WPARAM event = 0;
  std::vector<unsigned char> header;  // empty: lParam 0
};

struct Known {
  ReportedDevice device;
  bool system = false;  // the monitor's, not a source's own report
};

struct Hub {
  std::mutex control;
  std::mutex mutex;
  std::condition_variable queued;
  std::map<HDEVNOTIFY, Registration> registrations;
  std::uintptr_t nextHandle = 0;
  std::map<std::string, Known> devices;
  std::set<std::string> seenKeys;  // upper case "VID_0403&PID_6001\FT12AB34"
  std::deque<Delivery> deliveries;
  bool deliveryThread = false;
  bool monitorEnabled = true;
  std::unique_ptr<UdevMonitor> monitor;
  // Which monitor may report: one that is being stopped, or was started
  // before the last start, reports nothing more.
  std::uint64_t generation = 0;
  std::function<std::unique_ptr<win_devnotify_detail::UdevSource>()> makeSource;  // empty: libudev's
};

// Never destroyed: the delivery thread may outlive static destruction.
Hub& H() {
  static Hub* hub = new Hub;
  return *hub;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<unsigned char> InterfaceHeader(const DeviceInterfacePath& ifc) {
  const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + ifc.path.size() + 1;
  std::vector<unsigned char> bytes(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)), 0);
  DEV_BROADCAST_DEVICEINTERFACE_A head{};
  head.dbcc_size = static_cast<DWORD>(size);
  head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  head.dbcc_classguid = ifc.classGuid;
  std::memcpy(bytes.data(), &head, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name));
  std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name), ifc.path.data(),
              ifc.path.size());
  return bytes;
}

void DeliveryLoop() {
  Hub& h = H();
  for (;;) {
    Delivery d;
    {
      std::unique_lock lock(h.mutex);
      h.queued.wait(lock, [&] { return !h.deliveries.empty(); });
      d = std::move(h.deliveries.front());
      h.deliveries.pop_front();
      // A registration cancelled meanwhile gets nothing more.
      bool live = false;
      for (const auto& [handle, r] : h.registrations)
        if (r.window == d.window && (d.registration == nullptr || d.registration == handle)) live = true;
      if (!live) continue;
    }
    const LPARAM lParam = d.header.empty() ? 0 : reinterpret_cast<LPARAM>(d.header.data());
    SendMessageA(d.window, WM_DEVICECHANGE, d.event, lParam);
  }
}

// Caller holds h.mutex.
void QueueChangeLocked(Hub& h, const ReportedDevice& device, WPARAM event) {
  std::set<HWND> windows;
  for (const auto& ifc : device.interfaces) {
    const auto header = InterfaceHeader(ifc);
    for (const auto& [handle, r] : h.registrations) {
      if (!r.allClasses && !(r.classGuid == ifc.classGuid)) continue;
      h.deliveries.push_back(Delivery{handle, r.window, event, header});
    }
  }
  for (const auto& [handle, r] : h.registrations) windows.insert(r.window);
  for (HWND w : windows) h.deliveries.push_back(Delivery{nullptr, w, DBT_DEVNODES_CHANGED, {}});
  if (h.deliveries.empty()) return;
  if (!h.deliveryThread) {
    std::thread(DeliveryLoop).detach();
    h.deliveryThread = true;
  }
  h.queued.notify_one();
}

// Caller holds h.mutex. Returns false when the id was already present.
bool AddDeviceLocked(Hub& h, const ReportedDevice& device, bool system) {
  if (device.id.empty() || h.devices.count(device.id)) return false;
  h.devices[device.id] = Known{device, system};
  if (!device.hardwareId.empty() && !device.instance.empty())
    h.seenKeys.insert(Upper(device.hardwareId + "\\" + device.instance));
  return true;
}

// Caller holds h.mutex.
void ArrivalLocked(Hub& h, const ReportedDevice& device, bool system) {
  if (AddDeviceLocked(h, device, system)) QueueChangeLocked(h, device, DBT_DEVICEARRIVAL);
}

// Caller holds h.mutex.
void RemovalLocked(Hub& h, const ReportedDevice& device) {
  if (device.id.empty()) return;
  ReportedDevice removed = device;
  if (auto it = h.devices.find(device.id); it != h.devices.end()) {
    removed = std::move(it->second.device);
    h.devices.erase(it);
  } else if (!device.hardwareId.empty() && !device.instance.empty()) {
    h.seenKeys.insert(Upper(device.hardwareId + "\\" + device.instance));
  }
  if (!removed.interfaces.empty()) QueueChangeLocked(h, removed, DBT_DEVICEREMOVECOMPLETE);
}

// Caller holds h.mutex. A change of the system's devices, as the monitor saw it.
void SystemChangeLocked(Hub& h, const win_devnotify_detail::UdevChange& change) {
  if (change.change == win_devnotify_detail::Change::Arrival) ArrivalLocked(h, change.device, true);
  if (change.change == win_devnotify_detail::Change::Removal) RemovalLocked(h, change.device);
}

// Caller holds h.mutex. The system's devices become those of `present`,
// without notification: the monitor's listing is the truth, whatever was
// held before (a device pulled while no monitor ran is gone from it).
void ReplaceSystemDevicesLocked(Hub& h, const std::vector<ReportedDevice>& present) {
  std::erase_if(h.devices, [](const auto& entry) { return entry.second.system; });
  for (const ReportedDevice& d : present) AddDeviceLocked(h, d, true);
}

// Starts the system's monitor for the first registration.
void StartMonitorIfWanted() {
  Hub& h = H();
  std::lock_guard control(h.control);
  std::uint64_t generation;
  std::function<std::unique_ptr<win_devnotify_detail::UdevSource>()> makeSource;
  {
    std::lock_guard lock(h.mutex);
    if (!h.monitorEnabled || h.monitor || h.registrations.empty()) return;
    generation = ++h.generation;
    makeSource = h.makeSource;
  }
  auto report = [generation](const win_devnotify_detail::UdevChange& change) {
    Hub& hub = H();
    std::lock_guard lock(hub.mutex);
    if (hub.generation == generation) SystemChangeLocked(hub, change);
  };
  // The listing is applied before the monitor's thread can report anything.
  auto listed = [generation](const std::vector<ReportedDevice>& present) {
    Hub& hub = H();
    std::lock_guard lock(hub.mutex);
    if (hub.generation == generation) ReplaceSystemDevicesLocked(hub, present);
  };
  auto monitor = makeSource ? std::make_unique<UdevMonitor>(report, "/sys", makeSource())
                            : std::make_unique<UdevMonitor>(report);
  if (!monitor->Start(listed)) {
    static bool told = false;
    if (!told) std::fprintf(stderr, "device notifications: no udev monitor; only reported devices\n");
    told = true;
    listed({});  // nothing of the system's is known to be present any more
  }
  std::lock_guard lock(h.mutex);
  h.monitor = std::move(monitor);
}

void StopMonitorIfIdle() {
  Hub& h = H();
  std::lock_guard control(h.control);
  std::unique_ptr<UdevMonitor> monitor;
  {
    std::lock_guard lock(h.mutex);
    if (!h.registrations.empty()) return;
    monitor = std::move(h.monitor);
    ++h.generation;  // what it reports while it stops is dropped
  }
  if (monitor) monitor->Stop();
}

bool IsWindowOfThisProcess(HWND window) {
  DWORD pid = 0;
  return window != 0 && GetWindowThreadProcessId(window, &pid) != 0;
}

// The probe is in place before any caller can look a key up.
struct ProbeInstaller {
  ProbeInstaller() { SetLocalMachineKeyProbe(&win_devnotify_detail::LocalMachineKeyExists); }
} g_probeInstaller;

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationA(HWND recipient, const void* filter, DWORD flags) {
  if ((flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE ||
      filter == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DEV_BROADCAST_DEVICEINTERFACE_A head{};
  std::memcpy(&head, filter, sizeof(DEV_BROADCAST_HDR));
  if (head.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      head.dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::memcpy(&head, filter, sizeof head);
  if (!IsWindowOfThisProcess(recipient)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Hub& h = H();
  HDEVNOTIFY handle;
  {
    std::lock_guard lock(h.mutex);
    // Plain numbers, never reused, so a stale handle cannot name a new registration.
    handle = reinterpret_cast<HDEVNOTIFY>(++h.nextHandle);
    h.registrations[handle] =
        Registration{recipient, head.dbcc_classguid, (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0};
  }
  StartMonitorIfWanted();
  return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  Hub& h = H();
  {
    std::lock_guard lock(h.mutex);
    if (handle == nullptr || h.registrations.erase(handle) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  StopMonitorIfIdle();
  return TRUE;
}

void ReportDeviceArrival(const ReportedDevice& device) {
  Hub& h = H();
  std::lock_guard lock(h.mutex);
  ArrivalLocked(h, device, false);
}

void ReportDeviceRemoval(const ReportedDevice& device) {
  Hub& h = H();
  std::lock_guard lock(h.mutex);
  RemovalLocked(h, device);
}

void NoteAttachedUsbDevice(const std::string& hardwareId, const std::string& instance) {
  if (hardwareId.empty() || instance.empty()) return;
  std::lock_guard lock(H().mutex);
  H().seenKeys.insert(Upper(hardwareId + "\\" + instance));
}

void SetSystemDeviceMonitorEnabled(bool enabled) {
  std::lock_guard lock(H().mutex);
  H().monitorEnabled = enabled;
}

namespace win_devnotify_detail {

void ReportUdevChange(const UdevChange& change) {
  std::lock_guard lock(H().mutex);
  SystemChangeLocked(H(), change);
}

bool LocalMachineKeyExists(const std::string& path) {
  static const std::string kEnumUsb = "SYSTEM\\CURRENTCONTROLSET\\ENUM\\USB";
  const std::string key = Upper(path);
  if (key.compare(0, kEnumUsb.size(), kEnumUsb) != 0) return false;
  if (key.size() == kEnumUsb.size()) return true;
  if (key[kEnumUsb.size()] != '\\') return false;
  const std::string rest = key.substr(kEnumUsb.size() + 1);
  std::lock_guard lock(H().mutex);
  for (const std::string& seen : H().seenKeys) {
    // The instance key itself, or its hardware-ID parent.
    if (rest == seen) return true;
    if (seen.size() > rest.size() && seen.compare(0, rest.size(), rest) == 0 && seen[rest.size()] == '\\')
      return true;
  }
  return false;
}

void SetSystemUdevSourceForTest(std::function<std::unique_ptr<UdevSource>()> make) {
  std::lock_guard lock(H().mutex);
  H().makeSource = std::move(make);
}

void ResetDevicesForTest() {
  std::lock_guard lock(H().mutex);
  H().devices.clear();
  H().seenKeys.clear();
}

}  // namespace win_devnotify_detail
