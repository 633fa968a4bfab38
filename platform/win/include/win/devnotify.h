// Device-change notifications of the Win32 stand-in.
//
// A window registers for device-interface classes with
// RegisterDeviceNotificationA; whenever a device with an interface of such a
// class arrives or leaves, WM_DEVICECHANGE is sent to the window (on its
// owning thread, answered when that thread looks at its queue) with wParam
// DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE and lParam pointing at a
// DEV_BROADCAST_DEVICEINTERFACE_A whose name is the Windows-form device path,
// for example \\?\USB#VID_0403&PID_6001#FT12AB34#{A5DCBF10-6530-11D2-901F-00C04FB951ED}.
// The header lives only for the time of the call. Every change is followed
// by one header-less WM_DEVICECHANGE (DBT_DEVNODES_CHANGED, lParam 0) to each
// registered window.
//
// Devices come from sources: the kernel's USB devices, serial ports and disks
// (a libudev monitor, started while a registration exists) and whatever
// reports them through ReportDeviceArrival/ReportDeviceRemoval (the
// simulated bench, through the driver layer). One thread delivers all
// notifications, in the order the changes were reported, one at a time: the
// next is sent once the previous one has been answered, so a handler is never
// entered again by a notification while it runs. A window whose thread never
// looks at its queue holds up later deliveries.
//
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\USB\<VID_xxxx&PID_yyyy>\<instance>
// opens for every USB device seen attached since the process started, as
// Windows keeps the instance keys of devices once installed.
#pragma once

#include "win/types.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
bool operator==(const GUID& a, const GUID& b);

// {A5DCBF10-6530-11D2-901F-00C04FB951ED}
inline constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {4D1E55B2-F16F-11CF-88CB-001111000030}
inline constexpr GUID GUID_DEVINTERFACE_HID = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// {86E0D1E0-8089-11D0-9CE4-08003E301F73}
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// "{A5DCBF10-6530-11D2-901F-00C04FB951ED}": upper-case hex, with braces.
std::string GuidText(const GUID& guid);

// ---- WM_DEVICECHANGE -----------------------------------------------------------
inline constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;

inline constexpr DWORD DBT_DEVTYP_OEM = 0;
inline constexpr DWORD DBT_DEVTYP_VOLUME = 2;
inline constexpr DWORD DBT_DEVTYP_PORT = 3;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 6;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
using PDEV_BROADCAST_HDR = DEV_BROADCAST_HDR*;

struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;
  WORD dbcv_flags;
};

// The name runs on past the structure's end; dbcc_size covers all of it,
// including the terminating NUL.
struct DEV_BROADCAST_DEVICEINTERFACE_A {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32);

// ---- registrations -----------------------------------------------------------------
struct DeviceNotifyRegistration;
using HDEVNOTIFY = DeviceNotifyRegistration*;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;

// `filter` is a DEV_BROADCAST_DEVICEINTERFACE_A of at least 32 bytes whose
// class is the one to follow (any class with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES).
// Null with ERROR_INVALID_HANDLE for a recipient that is not a window of this
// process, ERROR_INVALID_PARAMETER for a bad filter or flags.
HDEVNOTIFY RegisterDeviceNotificationA(HWND recipient, const void* filter, DWORD flags);
inline HDEVNOTIFY RegisterDeviceNotification(HWND recipient, const void* filter, DWORD flags) {
  return RegisterDeviceNotificationA(recipient, filter, flags);
}
// FALSE (ERROR_INVALID_HANDLE) for null or a handle already unregistered.
// Nothing is delivered for the registration once it returns, except a call
// already in progress.
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

// ---- sources ---------------------------------------------------------------------
struct DeviceInterfacePath {
  GUID classGuid;
  std::string path;  // Windows form, as delivered in dbcc_name
};

struct ReportedDevice {
  std::string id;  // identity within its source, the same at arrival and removal
  // For USB devices: the instance key under Enum\USB this device answers.
  std::string hardwareId;  // "VID_0403&PID_6001"; empty when not a USB device
  std::string instance;    // the serial number, or a made-up instance ID
  std::vector<DeviceInterfacePath> interfaces;
};

// A device arrived / left. A second arrival of a present id is ignored. A
// removal names the device by id; its interfaces are those it arrived with,
// or, for a device not known to be present (attached before it was ever
// reported), those the removal carries (none: nothing to notify). Sources
// report each removal once.
void ReportDeviceArrival(const ReportedDevice& device);
void ReportDeviceRemoval(const ReportedDevice& device);

// A USB device found attached without a change being reported (in a
// driver's device list): its instance key exists from now on.
void NoteAttachedUsbDevice(const std::string& hardwareId, const std::string& instance);

// Windows-form paths built from vendor, product and instance.
std::string UsbDevicePath(WORD vendorId, WORD productId, const std::string& instance,
                          const GUID& classGuid);
std::string UsbHardwareId(WORD vendorId, WORD productId);

// The system's own devices (the libudev monitor): on by default; tests that
// want only the devices they report turn it off. Takes effect at the next
// registration when none is active.
void SetSystemDeviceMonitorEnabled(bool enabled);

// ---- internal, exposed for tests ---------------------------------------------------
namespace win_devnotify_detail {

// One device as udev shows it, as its properties (SUBSYSTEM, DEVTYPE, DEVPATH,
// ID_*, USEC_INITIALIZED ...): an entry of a listing, or an event, whose
// ACTION nothing reads. A property missing from udev may be filled from sysfs
// (ID_VENDOR_ID from idVendor and so on).
using Properties = std::map<std::string, std::string>;

enum class Change { None, Arrival, Removal };

struct UdevChange {
  Change change = Change::None;
  ReportedDevice device;  // id is DEVPATH
};

// What a listed entry names, as the arrival it would make: a USB device,
// a USB serial port or a USB disk; anything else: None. Its ACTION, if any,
// is not read: the sequencer decides what arrives and what leaves. A port of
// an FTDI chip is named after the chip's serial number and its channel
// letter, A for interface 0, B for 1.
UdevChange FromUdevProperties(const Properties& properties);

// What the reported devices must do to become those a listing shows.
//
// The truth is what is listed: events only tell when to look. A plug is a USB
// device's path with its number on the bus (BUSNUM/DEVNUM, new at each plug)
// and its vendor, product and serial number, all as the listing gives them
// (a serial number is compared only where both sides have one). A plug listed
// with another number or identity than the one reported is another plug.
//
// udevd's USEC_INITIALIZED tells instances apart where numbers cannot (a
// driver bound again making the same port, a host controller registered
// again giving the same numbers, a device back at the same numbers after
// its events were lost): udevd keeps it across a device's change, bind and
// trigger events and gives a device made again a new one. A USB device
// listed with another value than the one reported is another plug; a port or
// disk listed with another value under the same plug leaves and arrives
// again alone. Where either side has no value, it is not compared.
//
// The driver lists an FTDI chip only once ftdi_sio has made its serial port,
// so an FTDI USB device is reported just before its first listed port, and
// not while it has none (a chip pulled before its port appeared never is).
// Every other USB device, port and disk is reported as listed.
class UdevSequencer {
 public:
  // The changes that make the reported devices those `present` shows (an
  // enumeration: USB devices, their interfaces, ports and disks, each with
  // its USB device's numbers where known). First the
  // removals: ports and disks, then USB devices, in the order the kernel
  // removes them (the deepest first). Then the arrivals, parents first.
  // Nothing for what is unchanged; afterwards the sequencer holds exactly
  // what the listing shows, so the same listing again passes nothing. A
  // DEVPATH listed twice counts once (the first). A port or disk listed with
  // other numbers than its USB device's was read after the device was
  // plugged again (a torn listing): it waits for the next listing.
  std::vector<UdevChange> Resync(const std::vector<Properties>& present);

  // The ids reported and not removed since (tests).
  std::vector<std::string> Reported() const;

 private:
  struct Function {
    std::string path;         // DEVPATH
    std::string initialized;  // USEC_INITIALIZED; empty when not known
  };
  struct Plug {
    std::string number;               // "1/7": BUSNUM/DEVNUM; empty when not known
    std::string identity;             // "VID_0403&PID_6001\FT12AB34"; empty when not known
    std::string initialized;          // USEC_INITIALIZED; empty when not known
    bool arrived = false;             // the USB device's own arrival passed on
    std::vector<Function> functions;  // its ports and disks passed on
  };
  using Plugs = std::map<std::string, Plug>;  // by the USB device's DEVPATH
  struct Listing;

  static Listing Read(const std::vector<Properties>& present);
  void RemoveGone(const Listing& listing, std::vector<UdevChange>* out);
  void AddNew(const Listing& listing, std::vector<UdevChange>* out);

  Plugs plugs_;
};

// The device path of the USB device above `devpath` (an interface, a port, a
// tty), or `devpath` itself for a USB device; empty when there is none.
std::string UsbDeviceDevpath(const std::string& devpath);

// Puts BUSNUM and DEVNUM of the USB device above on an interface, port or
// disk that lacks them, read from that device's busnum and devnum under
// `sysfsRoot`.
void AddUsbNumbers(Properties* properties, const std::string& sysfsRoot);

// Passes a change to the notifications as one of the system's devices.
void ReportUdevChange(const UdevChange& change);

// Whether HKEY_LOCAL_MACHINE\<path> exists for the devices seen so far.
bool LocalMachineKeyExists(const std::string& path);

// Forgets every reported device and every key seen (tests).
void ResetDevicesForTest();

// Where the monitor's events and its listings come from: libudev's netlink
// socket and enumeration, or a test's own.
class UdevSource {
 public:
  enum class Received {
    kEvent,    // the next queued event was taken; `*event` names it (ACTION and
               // DEVPATH at least), which nothing reads
    kNone,     // nothing more to read for now
    kOverrun,  // the queue overran since the last receive: events were lost
  };
  virtual ~UdevSource() = default;
  // Starts listening; false when there is nothing to listen to.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  // Polls readable while events are queued (or an overrun is to be told).
  virtual int fd() const = 0;
  // Never waits.
  virtual Received Receive(Properties* event) = 0;
  // The devices present that udev has finished with, each with its
  // properties (USEC_INITIALIZED among them where udevd has a database);
  // the numbers of the USB device above are added by the monitor where an
  // entry lacks them.
  virtual std::vector<Properties> Enumerate() = 0;
  // Whether the last Enumerate could not list at all: its empty result then
  // says nothing of what is present. A source that cannot fail keeps this.
  virtual bool EnumerateFailed() const { return false; }
  // Told on the starting thread once the monitor's thread runs, just before
  // Start returns (tests hold a start there; libudev's needs nothing).
  virtual void Started() {}
};

// Where the system's monitor takes its events and listings from, from its
// next start on (tests); an empty function restores libudev's.
void SetSystemUdevSourceForTest(std::function<std::unique_ptr<UdevSource>()> make);

// The udev monitor: Start opens its source (false when the system has no udev
// netlink socket for us), lists what is present and starts its thread; Stop
// ends and joins it. Each turn of the thread takes every event queued, waits
// until the queue has stayed quiet a few milliseconds (50 ms at most after
// the first event, so a storm of events costs a few listings, not one each),
// lists the devices present and passes what UdevSequencer::Resync makes of
// the listing. What an event says decides nothing. A listing that failed
// changes nothing and is tried again a little later.
class UdevMonitor {
 public:
  // Takes each change a turn found, removals before arrivals, on the
  // monitor's thread (or in ReceiveQueued): one turn's changes all before the
  // next turn lists.
  using Sink = std::function<void(const UdevChange& change)>;
  // Called by Start with what it listed, before the thread can report anything.
  using Listed = std::function<void(const std::vector<ReportedDevice>& present)>;
  // `sysfsRoot`: where the USB devices' numbers are read (tests give a tree of their own).
  explicit UdevMonitor(Sink sink, std::string sysfsRoot = "/sys");
  // With another source than libudev (tests).
  UdevMonitor(Sink sink, std::string sysfsRoot, std::unique_ptr<UdevSource> source);
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;
  // Calls `listed` once, when it opened its source and listed; a monitor
  // already running is left as it is, true returned and `listed` not called.
  bool Start(const Listed& listed = {});
  void Stop();
  bool running() const;
  // Devices present when Start ran, as the monitor sees them (passed without
  // notification, so that their later removal is known).
  std::vector<ReportedDevice> present() const;
  // One whole turn, without waiting for the queue to settle: every event
  // queued, a listing, and what changed passed to the sink (tests drive a
  // monitor they did not start through it).
  void ReceiveQueued();
  // Listings made since construction.
  int listings() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace win_devnotify_detail
