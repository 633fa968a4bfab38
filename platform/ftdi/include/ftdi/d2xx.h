// The USB-serial driver API the adapter library is written against: the
// operations of the adapter chip's driver table, by role, with its statuses
// (0 is success, anything else is failure). Behind it sit backends (real
// adapters on ftdi_sio serial ports, the simulated bench); the devices of all
// present backends are listed together, in backend order.
#pragma once

#include "win/types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ftdi {

using Status = std::uint32_t;
// Opaque 32-bit device handle; 0 is "no device".
using DeviceHandle = std::uint32_t;

inline constexpr Status kOk = 0;
inline constexpr Status kInvalidHandle = 1;
inline constexpr Status kDeviceNotFound = 2;
inline constexpr Status kDeviceNotOpened = 3;
inline constexpr Status kIoError = 4;
inline constexpr Status kInsufficientResources = 5;
inline constexpr Status kInvalidParameter = 6;
inline constexpr Status kOtherError = 18;

// Flags for CountOrList.
inline constexpr DWORD kListNumberOnly = 0x80000000u;
inline constexpr DWORD kListAll = 0x20000000u;
inline constexpr DWORD kOpenByDescription = 0x00000002u;

// Purge masks.
inline constexpr DWORD kPurgeRx = 1;
inline constexpr DWORD kPurgeTx = 2;

// Event notification mask: characters received.
inline constexpr DWORD kEventRxChar = 1;

// One device-information record (100 bytes on the wire format of the driver's
// list; only serial and description are read by the library).
struct DeviceInfo {
  std::uint32_t flags = 0;
  std::uint32_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t location = 0;
  char serial[16] = {};
  char description[64] = {};
  std::uint32_t handle = 0;
};

// 28, number only: *count := number of attached devices (arg2 null,
// flags kListNumberOnly).
// 28, all by description: arg1 is a null-terminated array of pointers to
// 256-byte buffers, each filled with one description in list order while
// pointers last; arg2 (DWORD*) gets the number of devices (flags kListAll |
// kOpenByDescription).
Status ListDevices(void* arg1, void* arg2, DWORD flags);

Status CreateDeviceInfoList(DWORD* count);                      // 70
Status GetDeviceInfoList(DeviceInfo* records, DWORD* count);     // 71
Status GetDeviceInfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id,
                           DWORD* location, char* serial16, char* description64,
                           DeviceHandle* handle);                // 72
Status Open(int index, DeviceHandle* handle);                    // 1
Status ResetDevice(DeviceHandle handle);                         // 6
Status SetBitMode(DeviceHandle handle, BYTE mask, BYTE mode);    // 31
Status GetQueueStatus(DeviceHandle handle, DWORD* rxBytes);      // 18
// Returns once `toRead` bytes are in the buffer (or the device fails).
Status Read(DeviceHandle handle, void* buffer, DWORD toRead, DWORD* read);  // 3
Status SetLatencyTimer(DeviceHandle handle, BYTE milliseconds);  // 29
Status SetBaudRate(DeviceHandle handle, DWORD baud);             // 7
Status SetChars(DeviceHandle handle, BYTE eventChar, BYTE eventEnabled,
                BYTE errorChar, BYTE errorEnabled);              // 15
Status SetUSBParameters(DeviceHandle handle, DWORD inSize, DWORD outSize);  // 33
Status Purge(DeviceHandle handle, DWORD mask);                   // 16
// The driver sets `event` (a win event HANDLE) whenever characters arrive.
Status SetEventNotification(DeviceHandle handle, DWORD mask, HANDLE event);  // 19
Status Write(DeviceHandle handle, const void* buffer, DWORD toWrite, DWORD* written);  // 4
Status Close(DeviceHandle handle);                               // 2

// ---- backends -------------------------------------------------------------
// A backend lists its attached devices and opens one of them. The driver API
// above numbers the devices of all registered backends in registration order.
class Device {
 public:
  virtual ~Device() = default;
  virtual Status Reset() = 0;
  virtual Status SetBitMode(BYTE mask, BYTE mode) = 0;
  virtual Status GetQueueStatus(DWORD* rxBytes) = 0;
  virtual Status Read(void* buffer, DWORD toRead, DWORD* read) = 0;
  virtual Status SetLatencyTimer(BYTE milliseconds) = 0;
  virtual Status SetBaudRate(DWORD baud) = 0;
  virtual Status SetChars(BYTE eventChar, BYTE eventEnabled, BYTE errorChar, BYTE errorEnabled) = 0;
  virtual Status SetUSBParameters(DWORD inSize, DWORD outSize) = 0;
  virtual Status Purge(DWORD mask) = 0;
  virtual Status SetEventNotification(DWORD mask, HANDLE event) = 0;
  virtual Status Write(const void* buffer, DWORD toWrite, DWORD* written) = 0;
  virtual Status Close() = 0;
};

struct AttachedDevice {
  std::string description;
  std::string serial;
  std::uint32_t location = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A failing enumeration returns a non-zero status.
  virtual Status Enumerate(std::vector<AttachedDevice>* devices) = 0;
  // index is within this backend's own list of the last Enumerate.
  virtual Status Open(std::size_t index, std::unique_ptr<Device>* device) = 0;
};

// Registers a backend (not owned; must outlive its registration).
void RegisterBackend(Backend* backend);
void UnregisterBackend(Backend* backend);

// On the first call of the API the default backends are registered: the
// serial ports, then the simulator when VELKON_SIMULATOR is set. A program
// (a test) that wants only the backends it registers itself calls this with
// false; defaults already registered are removed.
void SetDefaultBackendsEnabled(bool enabled);

// Plug and unplug of devices, as the backends see them. Each is reported to
// the Win32 layer's device notifications (as an FTDI USB device,
// \\?\USB#VID_0403&PID_6001#<serial>#{USB device class}) and to the one
// listener; an empty function removes it. Called on the backend's thread,
// without a lock held.
using DeviceChangeListener = std::function<void(const AttachedDevice& device, bool arrived)>;
void SetDeviceChangeListener(DeviceChangeListener listener);
void NotifyDeviceChange(const AttachedDevice& device, bool arrived);

}  // namespace ftdi
