// Window-free pieces of adapter hot-plug: what a device-change notification
// names, and the speed box's positions.
#pragma once

#include "win/devnotify.h"

#include <array>
#include <string>

// The interface classes the notification window is registered for, in
// registration order: USB devices, disks, HID devices, a
// vendor interface class, COM ports.
inline constexpr GUID kVendorInterfaceClass = {
    0x219D0508, 0x57A8, 0x4FF5, {0x97, 0xA1, 0xBD, 0x86, 0x58, 0x7C, 0x6C, 0x7E}};
inline constexpr std::array<GUID, 5> kHotPlugClasses = {
    GUID_DEVINTERFACE_USB_DEVICE, GUID_DEVINTERFACE_DISK, GUID_DEVINTERFACE_HID,
    kVendorInterfaceClass, GUID_DEVINTERFACE_COMPORT};

// The device name of a device-interface header, read only within the size
// the header gives (empty when it leaves no room for one). Null or another
// header type: nullopt.
std::optional<std::string> InterfaceName(const DEV_BROADCAST_HDR* header);

// ": " + name with '#' as '\' and without line breaks, from its first "VID_"
// on and cut at its first "\{" (empty when there is none):
// \\?\USB#VID_0403&PID_6001#FT12AB34#{A5DC...} -> VID_0403&PID_6001\FT12AB34.
std::string HotPlugDevicePath(const std::string& name);

// The path from its first "Vid_" on, split at its first '\': hardware ID
// before, serial after (no '\': all of it is the serial).
struct HotPlugDevice {
  std::string hardwareId;
  std::string serial;
};
HotPlugDevice SplitHotPlugPath(const std::string& path);

// HKEY_LOCAL_MACHINE's instance key of the device:
// SYSTEM\CurrentControlSet\Enum\USB\<hardware ID>\<serial>.
std::string InstanceKeyPath(const HotPlugDevice& device);

// Position of a rate (kbit/s) in the setup dialog's speed box: 0, 100, 125,
// 200, 250, 500, 1000 -> 0..6; any other rate -1.
int SpeedComboIndex(int kbitRate);
