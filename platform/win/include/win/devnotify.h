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

// One event of the udev monitor, as its properties (ACTION, SUBSYSTEM,
// DEVTYPE, DEVPATH, ID_* ...). A property missing from udev may be filled
// from sysfs before the call (ID_VENDOR_ID from idVendor and so on).
using Properties = std::map<std::string, std::string>;

enum class Change { None, Arrival, Removal };

struct UdevChange {
  Change change = Change::None;
  ReportedDevice device;  // id is DEVPATH
};

// What one udev event means on its own: a USB device arrives on "bind" and
// leaves on "remove"; a USB serial port or a USB disk arrives on "add" and
// leaves on "remove". Anything else: None.
UdevChange FromUdevProperties(const Properties& properties);

// The monitor's events in the order the driver layer can follow them. The
// driver lists an FTDI chip only once ftdi_sio has made its serial port, but
// the kernel binds the USB device to its generic driver before that port
// exists when ftdi_sio is loaded on demand (and after it otherwise). So a USB
// device of FTDI's vendor ID arrives with its first port's "add", just before
// the port's own arrival, whichever of its "bind" and that "add" comes first;
// one whose port never appears (removed first, or no ftdi_sio) never arrives.
// A port seen without its device's "bind" (the monitor started mid-plug, or a
// kernel without bind events) brings its device's arrival, built from the
// port's properties. Every other change passes as it comes.
//
// A plug is known by its USB device's path and its number: the kernel gives
// a USB device a new number on its bus (BUSNUM, DEVNUM) at every plug, and a
// synthetic event (`udevadm trigger --action=add`) keeps it. The monitor puts
// the numbers of the USB device above on the events of its interfaces, ports
// and disks. An "add" or "bind" of a present USB device, or the "add" of a
// present port or disk, with the same number passes on nothing; so does one
// without numbers for a plug whose number is known (sysfs no longer has them
// while the device is being pulled); a port or disk not yet seen still
// arrives.
//
// When udevd's socket overruns, the monitor hears of it and calls Resync with
// the devices present. Between overruns an "add" or "bind" with another
// number (a plug whose events the monitor did not see, or took late) still
// starts a new plug at that path: what the previous plug and everything below
// its path brought leaves first (ports and disks, then the device, as the
// kernel removes them), and whatever was held for it is dropped. When no
// number is known at all (a kernel or a test that gives none), a USB device's
// "add", a "bind" after one already seen, or the "add" of a port or disk that
// arrived before and never left starts the new plug. A USB device's removal
// ends every plug at or below its path, in the order the kernel removes them:
// the devices below a hub first, each after its ports and disks.
class UdevSequencer {
 public:
  std::vector<UdevChange> Take(const Properties& properties);

  // What makes the reported devices those `present` (an enumeration: USB
  // devices as "bind", their interfaces, ports and disks as "add", each with
  // its USB device's numbers, parents before children) shows. First the
  // removals of what is gone, or has another number or another device (vendor,
  // product, serial number) at its path: ports and disks, then devices, the
  // deepest first. Then the arrivals of what is new, parents first, as Take passes them for a plug seen whole (an FTDI chip
  // with its first port, or held while it has none). Nothing for what is
  // unchanged. Afterwards the sequencer holds exactly what is present.
  // A DEVPATH listed twice counts once (the first); entries below a listed
  // USB device with another number than its own are left to the events that
  // follow (the device was replugged while the list was read).
  std::vector<UdevChange> Resync(const std::vector<Properties>& present);

 private:
  // One plug of a USB device, as far as it has come.
  struct Plug {
    std::optional<ReportedDevice> held;  // an FTDI chip's arrival, until its first port
    bool bound = false;                  // its "bind" seen, and no "unbind" since
    bool arrived = false;                // its own arrival passed on
    std::vector<std::string> functions;  // DEVPATHs of the ports and disks passed on
    std::string number;                  // "1/7": BUSNUM/DEVNUM; empty until an event gives it
    std::string identity;                // vendor, product and serial number; empty until an event gives them
  };
  using Plugs = std::map<std::string, Plug>;  // by the USB device's DEVPATH

  // Ends a plug: the removals of its functions, and of the device too when
  // `device` and it arrived.
  void End(Plugs::iterator plug, bool device, std::vector<UdevChange>* out);
  // Ends every plug strictly below `devpath`, as the kernel removes them.
  void EndBelow(const std::string& devpath, std::vector<UdevChange>* out);
  // A new plug at `devpath`: the old one and everything below it leave.
  void EndAtOrBelow(const std::string& devpath, std::vector<UdevChange>* out);

  Plugs plugs_;
};

// The device path of the USB device above `devpath` (an interface, a port, a
// tty), or `devpath` itself for a USB device; empty when there is none.
std::string UsbDeviceDevpath(const std::string& devpath);

// Puts BUSNUM and DEVNUM of the USB device above on an "add" or "bind" of an
// interface, port or disk that lacks them, read from that device's busnum and
// devnum under `sysfsRoot`. Removals get none: what sysfs holds by then may
// be the next plug's.
void AddUsbNumbers(Properties* properties, const std::string& sysfsRoot);

// Passes a change to the notifications, as the system's monitor does.
void ReportUdevChange(const UdevChange& change);

// Whether HKEY_LOCAL_MACHINE\<path> exists for the devices seen so far.
bool LocalMachineKeyExists(const std::string& path);

// Forgets every reported device and every key seen (tests).
void ResetDevicesForTest();

// Where the monitor's events and its list of present devices come from:
// libudev's netlink socket and enumeration, or a test's own.
class UdevSource {
 public:
  enum class Received {
    kEvent,    // `*event` holds the next queued event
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
  // The devices present: USB devices as "bind", the rest as "add", parents
  // before children; the numbers of the USB device above are added by the
  // monitor, as on events.
  virtual std::vector<Properties> Enumerate() = 0;
};

// The udev monitor on its own: Start opens it (false when the system has no
// udev netlink socket for us), Stop ends and joins its thread. Its thread
// takes each event as it comes; when the source tells of an overrun, it takes
// what is still queued, then lists the devices present and passes what
// UdevSequencer::Resync makes of them.
class UdevMonitor {
 public:
  using Sink = void (*)(const UdevChange& change);
  // `sysfsRoot`: where the USB devices' numbers are read (tests give a tree of their own).
  explicit UdevMonitor(Sink sink, std::string sysfsRoot = "/sys");
  // With another source than libudev (tests).
  UdevMonitor(Sink sink, std::string sysfsRoot, std::unique_ptr<UdevSource> source);
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;
  bool Start();
  void Stop();
  bool running() const;
  // Devices present when Start ran, as the monitor sees them (added without
  // notification, so that their later removal is known).
  std::vector<ReportedDevice> present() const;
  // One udev event, taken as the monitor's thread takes those it receives
  // (tests replay recorded events through it).
  void Receive(const Properties& properties);
  // What the thread does when the source polls readable: every event queued,
  // and after an overrun the devices present (tests drive a monitor they did
  // not start through it).
  void ReceiveQueued();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace win_devnotify_detail
