// The driver API: one device list over every registered backend, and a table
// of open devices behind opaque handles.
#include "ftdi/d2xx.h"

#include "ftdi/serial_backend.h"
#include "ftdi/simulator_plugin.h"
#include "win/devnotify.h"
#include "win/sync.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace ftdi {
namespace {

// Numbers the devices of all registered backends as one list and routes handle-based calls to the
// device object behind each handle. EnsureDefaults first registers the serial ports and the
// optional simulator; Registry::mutex then guards enumeration and handle lookup.
// CreateDeviceInfoList stores a list that the two info getters read back, while ListDevices and
// Open enumerate afresh into a list of their own. Open puts the new device in the handle table,
// WithDevice borrows it for one call, and Close removes it. Plug and unplug reports run
// separately, through NotifyDeviceChange.
struct ListEntry {
  AttachedDevice info;
  Backend* backend = nullptr;
  // Position within the backend's own list, which is what Backend::Open expects. With two devices
  // on the first backend and one on the second, overall index 2 is local 0 of the second.
  std::size_t local = 0;
};

// Lock order: defaultsMutex, then mutex, then the Win32 layer's device-notification
// lock (listing notes each device there). Device operations run outside both,
// on a shared reference, so a blocking Read holds up no other call.
struct Registry {
  std::mutex defaultsMutex;
  bool defaultsEnabled = true;        // guarded by defaultsMutex
  bool defaultsDone = false;          // guarded by defaultsMutex
  std::vector<Backend*> defaults;     // guarded by defaultsMutex

  std::mutex mutex;
  std::vector<Backend*> backends;                            // guarded by mutex
  std::vector<ListEntry> list;                               // guarded by mutex: last built list
  std::map<DeviceHandle, std::shared_ptr<Device>> open;      // guarded by mutex
  DeviceHandle nextHandle = 0x5E1A0001u;                     // guarded by mutex

  std::mutex listenerMutex;
  DeviceChangeListener listener;  // guarded by listenerMutex
};

// Never destroyed: link threads may still call in while statics go away.
Registry& R() {
  static Registry* registry = new Registry;
  return *registry;
}

// Cuts the text to size - 1 bytes and zeroes the rest, so the result is always terminated and no
// old bytes stay in the caller's buffer. A 20-character serial in a 16-byte field keeps its first
// 15 characters. size must be at least 1.
void CopyText(char* out, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  std::memset(out + n, 0, size - n);
}

// Gives the places to look for the plugin: first the directory of the binary that contains this
// function, then that of the running program. When the library is linked into the program both are
// the same, and the second is dropped. A lookup that fails just leaves its directory out.
std::vector<std::filesystem::path> PluginDirectories() {
  std::vector<std::filesystem::path> dirs;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PluginDirectories), &info) != 0 && info.dli_fname != nullptr) {
    std::error_code ec;
    auto self = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) dirs.push_back(self.parent_path());
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::find(dirs.begin(), dirs.end(), exe.parent_path()) == dirs.end()) {
    dirs.push_back(exe.parent_path());
  }
  return dirs;
}

Backend* LoadSimulator() {
  const char* scenario = std::getenv(kSimulatorVariable);
  if (scenario == nullptr || *scenario == '\0') return nullptr;
  // Static because the plugin receives its address and its backend lives until the process ends.
  static const SimulatorHost host{&::SetEvent, &NotifyDeviceChange};
  for (const auto& dir : PluginDirectories()) {
    const auto path = dir / kSimulatorLibraryName;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // RTLD_LOCAL keeps the plugin's symbols out of the lookup for other libraries, which matters
    // as it may carry its own copy of the Win32 layer. The library is not closed again, since the
    // returned backend's code lives in it.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "velkon: dlopen %s: %s\n", path.c_str(), dlerror());
      continue;
    }
    auto entry = reinterpret_cast<SimulatorEntry>(dlsym(library, kSimulatorEntryName));
    if (entry == nullptr) {
      std::fprintf(stderr, "velkon: %s has no %s\n", path.c_str(), kSimulatorEntryName);
      continue;
    }
    Backend* backend = entry(scenario, &host);
    if (backend == nullptr) {
      std::fprintf(stderr, "velkon: %s=%s is not known; accepted values: %s; using %s\n",
                   kSimulatorVariable, scenario, kSimulatorScenarioNames,
                   kSimulatorDefaultScenario);
      // An unknown scenario still yields a bench. Should this call return null as well,
      // EnsureDefaults registers no simulator.
      backend = entry(kSimulatorDefaultScenario, &host);
    }
    return backend;
  }
  std::fprintf(stderr, "velkon: %s is set but %s was not found\n", kSimulatorVariable,
               kSimulatorLibraryName);
  return nullptr;
}

// Holding defaultsMutex throughout makes a second thread's first call wait until the defaults are
// in place, rather than see a half-filled list. The mutex is not recursive, so neither the
// plugin's entry nor anything it calls may come back into the driver API here.
void EnsureDefaults() {
  Registry& r = R();
  std::lock_guard defaultsLock(r.defaultsMutex);
  if (r.defaultsDone || !r.defaultsEnabled) return;
  // Set before loading, so a simulator that cannot be loaded is tried, and complained about, once
  // and not on every call.
  r.defaultsDone = true;
  static SerialBackend serial;
  r.defaults.push_back(&serial);
  if (Backend* simulator = LoadSimulator()) r.defaults.push_back(simulator);
  std::lock_guard lock(r.mutex);
  for (Backend* b : r.defaults) r.backends.push_back(b);
}

// Windows knows the chip as a USB device of FTDI's vendor and product IDs
// whose instance is its serial number.
constexpr WORD kFtdiVendor = 0x0403;
constexpr WORD kFtdiProduct = 0x6001;

// Arrival and removal both build their record here, so the two carry the same id for the same
// device. Location 3 with serial AB12 gives "ftdi:3:AB12".
ReportedDevice AsUsbDevice(const AttachedDevice& device) {
  ReportedDevice reported;
  reported.id = "ftdi:" + std::to_string(device.location) + ":" + device.serial;
  reported.hardwareId = UsbHardwareId(kFtdiVendor, kFtdiProduct);
  reported.instance = device.serial;
  reported.interfaces.push_back(
      {GUID_DEVINTERFACE_USB_DEVICE,
       UsbDevicePath(kFtdiVendor, kFtdiProduct, device.serial, GUID_DEVINTERFACE_USB_DEVICE)});
  return reported;
}

// Caller holds r.mutex.
Status EnumerateAll(Registry& r, std::vector<ListEntry>* out) {
  out->clear();
  for (Backend* backend : r.backends) {
    std::vector<AttachedDevice> devices;
    const Status status = backend->Enumerate(&devices);
    // One failing backend fails the whole enumeration and leaves out partly filled. Callers
    // therefore pass a local vector and use it only on kOk.
    if (status != kOk) return status;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      out->push_back({devices[i], backend, i});
      NoteAttachedUsbDevice(UsbHardwareId(kFtdiVendor, kFtdiProduct), devices[i].serial);
    }
  }
  return kOk;
}

// The returned reference keeps the device object alive after the lock is gone, even if Close takes
// the handle out of the table meanwhile. Null means the handle is not open.
std::shared_ptr<Device> Find(DeviceHandle handle) {
  EnsureDefaults();
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  auto it = r.open.find(handle);
  return it == r.open.end() ? nullptr : it->second;
}

// Runs op after Find has released the registry lock, so op may block. An unknown handle gives
// kInvalidHandle without running op.
template <typename Op>
Status WithDevice(DeviceHandle handle, Op op) {
  auto device = Find(handle);
  if (!device) return kInvalidHandle;
  return op(*device);
}

}  // namespace

void RegisterBackend(Backend* backend) {
  if (backend == nullptr) return;
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  // Registering a backend twice would list its devices twice, so a repeat is ignored.
  if (std::find(r.backends.begin(), r.backends.end(), backend) == r.backends.end()) {
    r.backends.push_back(backend);
  }
}

void UnregisterBackend(Backend* backend) {
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  r.backends.erase(std::remove(r.backends.begin(), r.backends.end(), backend), r.backends.end());
  // Stored entries point at the backend, which may be destroyed after this call. Devices already
  // opened from it stay in the handle table.
  std::erase_if(r.list, [backend](const ListEntry& e) { return e.backend == backend; });
}

void SetDefaultBackendsEnabled(bool enabled) {
  Registry& r = R();
  std::lock_guard defaultsLock(r.defaultsMutex);
  r.defaultsEnabled = enabled;
  // Enabling only rearms EnsureDefaults; the backends themselves join on the next API call that
  // runs it.
  if (enabled) {
    r.defaultsDone = false;
    return;
  }
  // UnregisterBackend takes r.mutex while defaultsMutex is held here, which follows the lock
  // order.
  for (Backend* b : r.defaults) UnregisterBackend(b);
  r.defaults.clear();
}

void SetDeviceChangeListener(DeviceChangeListener listener) {
  Registry& r = R();
  std::lock_guard lock(r.listenerMutex);
  r.listener = std::move(listener);
}

void NotifyDeviceChange(const AttachedDevice& device, bool arrived) {
  Registry& r = R();
  DeviceChangeListener listener;
  {
    std::lock_guard lock(r.listenerMutex);
    // Calling a copy lets the listener replace or remove itself without deadlocking on
    // listenerMutex. A listener replaced at this moment may therefore still get this one report.
    listener = r.listener;
  }
  if (listener) listener(device, arrived);
  if (arrived) {
    ReportDeviceArrival(AsUsbDevice(device));
  } else {
    ReportDeviceRemoval(AsUsbDevice(device));
  }
}

Status ListDevices(void* arg1, void* arg2, DWORD flags) {
  EnsureDefaults();
  if (arg1 == nullptr) return kInvalidParameter;
  Registry& r = R();
  std::vector<ListEntry> devices;
  {
    std::lock_guard lock(r.mutex);
    const Status status = EnumerateAll(r, &devices);
    if (status != kOk) return status;
  }
  // The number-only flag is tested first and wins over the list flags; arg2 is not looked at in
  // that case.
  if ((flags & kListNumberOnly) != 0) {
    *static_cast<DWORD*>(arg1) = static_cast<DWORD>(devices.size());
    return kOk;
  }
  if ((flags & kListAll) == 0 || arg2 == nullptr) return kInvalidParameter;
  const bool bySerial = (flags & kOpenByDescription) == 0;
  auto** buffers = static_cast<char**>(arg1);
  // Stops at the first null pointer or after the last device, whichever comes first. The count
  // stored below is still the full number: with two buffers and three devices, two are filled and
  // arg2 gets 3.
  for (std::size_t i = 0; i < devices.size() && buffers[i] != nullptr; ++i) {
    const auto& info = devices[i].info;
    // Writes exactly 64 bytes per buffer, the unused ones as zeros, so a text keeps at most 63
    // characters.
    CopyText(buffers[i], 64, bySerial ? info.serial : info.description);
  }
  *static_cast<DWORD*>(arg2) = static_cast<DWORD>(devices.size());
  return kOk;
}

Status CreateDeviceInfoList(DWORD* count) {
  EnsureDefaults();
  if (count == nullptr) return kInvalidParameter;
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  std::vector<ListEntry> devices;
  const Status status = EnumerateAll(r, &devices);
  if (status != kOk) return status;
  // Replaced only after a complete enumeration; on failure the previous list stays readable by the
  // getters.
  r.list = std::move(devices);
  *count = static_cast<DWORD>(r.list.size());
  return kOk;
}

Status GetDeviceInfoList(DeviceInfo* records, DWORD* count) {
  EnsureDefaults();
  if (records == nullptr || count == nullptr) return kInvalidParameter;
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  // *count comes in as the room the caller made (the count of the list it
  // built); another thread may have rebuilt a longer list since.
  const std::size_t room = *count == 0 ? r.list.size() : std::min<std::size_t>(*count, r.list.size());
  for (std::size_t i = 0; i < room; ++i) {
    DeviceInfo& out = records[i];
    out = DeviceInfo{};
    out.location = r.list[i].info.location;
    CopyText(out.serial, sizeof out.serial, r.list[i].info.serial);
    CopyText(out.description, sizeof out.description, r.list[i].info.description);
  }
  *count = static_cast<DWORD>(r.list.size());
  return kOk;
}

// Reads the stored list without enumerating, so an index is valid only after CreateDeviceInfoList
// has built a list that long. Each output may be null and is then skipped. The flags, type, id and
// handle come back as 0, since the backends supply no such values.
Status GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* location,
                           char* serial16, char* description64, DeviceHandle* handle) {
  EnsureDefaults();
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  if (index >= r.list.size()) return kDeviceNotFound;
  const auto& info = r.list[index].info;
  if (flags != nullptr) *flags = 0;
  if (type != nullptr) *type = 0;
  if (id != nullptr) *id = 0;
  if (location != nullptr) *location = info.location;
  if (serial16 != nullptr) CopyText(serial16, 16, info.serial);
  if (description64 != nullptr) CopyText(description64, 64, info.description);
  if (handle != nullptr) *handle = 0;
  return kOk;
}

Status Open(int index, DeviceHandle* handle) {
  EnsureDefaults();
  if (handle == nullptr) return kInvalidParameter;
  if (index < 0) return kDeviceNotFound;
  Registry& r = R();
  // Held from enumeration through the backend's Open, because a backend takes its index from its
  // own last Enumerate. Another call enumerating in between could shift the numbering and open the
  // wrong device.
  std::lock_guard lock(r.mutex);
  std::vector<ListEntry> devices;
  const Status listed = EnumerateAll(r, &devices);
  if (listed != kOk) return listed;
  if (static_cast<std::size_t>(index) >= devices.size()) return kDeviceNotFound;
  std::unique_ptr<Device> device;
  const Status status = devices[index].backend->Open(devices[index].local, &device);
  if (status != kOk) return status;
  if (!device) return kDeviceNotOpened;
  DeviceHandle h = r.nextHandle++;
  while (h == 0 || r.open.count(h) != 0) h = r.nextHandle++;
  r.open.emplace(h, std::shared_ptr<Device>(std::move(device)));
  *handle = h;
  return kOk;
}

Status ResetDevice(DeviceHandle handle) {
  return WithDevice(handle, [](Device& d) { return d.Reset(); });
}
Status SetBitMode(DeviceHandle handle, BYTE mask, BYTE mode) {
  return WithDevice(handle, [&](Device& d) { return d.SetBitMode(mask, mode); });
}
Status GetQueueStatus(DeviceHandle handle, DWORD* rxBytes) {
  // A bad handle is reported ahead of a null pointer, so the caller learns of the closed device
  // first. Read and Write order their checks the same way.
  if (rxBytes == nullptr) return Find(handle) ? kInvalidParameter : kInvalidHandle;
  return WithDevice(handle, [&](Device& d) { return d.GetQueueStatus(rxBytes); });
}
Status Read(DeviceHandle handle, void* buffer, DWORD toRead, DWORD* read) {
  // Cleared up front, so a call that never reaches the device still reports zero bytes.
  if (read != nullptr) *read = 0;
  if (buffer == nullptr && toRead > 0) return Find(handle) ? kInvalidParameter : kInvalidHandle;
  // Devices store the count without testing the pointer, so a caller that passes null gets this
  // stand-by variable instead.
  DWORD scratch = 0;
  return WithDevice(handle, [&](Device& d) { return d.Read(buffer, toRead, read ? read : &scratch); });
}
Status SetLatencyTimer(DeviceHandle handle, BYTE milliseconds) {
  return WithDevice(handle, [&](Device& d) { return d.SetLatencyTimer(milliseconds); });
}
Status SetBaudRate(DeviceHandle handle, DWORD baud) {
  return WithDevice(handle, [&](Device& d) { return d.SetBaudRate(baud); });
}
Status SetChars(DeviceHandle handle, BYTE eventChar, BYTE eventEnabled, BYTE errorChar,
                BYTE errorEnabled) {
  return WithDevice(handle, [&](Device& d) {
    return d.SetChars(eventChar, eventEnabled, errorChar, errorEnabled);
  });
}
Status SetUSBParameters(DeviceHandle handle, DWORD inSize, DWORD outSize) {
  return WithDevice(handle, [&](Device& d) { return d.SetUSBParameters(inSize, outSize); });
}
Status Purge(DeviceHandle handle, DWORD mask) {
  return WithDevice(handle, [&](Device& d) { return d.Purge(mask); });
}
Status SetEventNotification(DeviceHandle handle, DWORD mask, HANDLE event) {
  return WithDevice(handle, [&](Device& d) { return d.SetEventNotification(mask, event); });
}
Status Write(DeviceHandle handle, const void* buffer, DWORD toWrite, DWORD* written) {
  if (written != nullptr) *written = 0;
  if (buffer == nullptr && toWrite > 0) return Find(handle) ? kInvalidParameter : kInvalidHandle;
  DWORD scratch = 0;
  return WithDevice(handle, [&](Device& d) { return d.Write(buffer, toWrite, written ? written : &scratch); });
}

// The device is closed outside the registry lock and while still in the table, since its Close may
// have to wake a Read blocked in another thread. The local reference is declared before the lock
// and so released after it, which keeps the device's destructor from running under r.mutex.
Status Close(DeviceHandle handle) {
  auto device = Find(handle);
  if (!device) return kInvalidHandle;
  const Status status = device->Close();
  // A failed close keeps the handle, so the caller can try again.
  if (status != kOk) return status;
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  r.open.erase(handle);
  return kOk;
}

}  // namespace ftdi
