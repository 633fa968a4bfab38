#include "win/devnotify.h"
#include "win/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using win_devnotify_detail::Change;
using win_devnotify_detail::FromUdevProperties;
using win_devnotify_detail::Properties;

// Property sets as `udevadm monitor --property --udev` prints them (trimmed).
const Properties kFtdiDevice = {
    {"ACTION", "bind"},          {"SUBSYSTEM", "usb"},         {"DEVTYPE", "usb_device"},
    {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-2"},  {"DRIVER", "usb"},
    {"PRODUCT", "403/6001/600"}, {"ID_VENDOR_ID", "0403"},     {"ID_MODEL_ID", "6001"},
    {"ID_VENDOR", "FTDI"},       {"ID_MODEL", "FT232R_USB_UART"}, {"ID_SERIAL_SHORT", "FT12AB34"},
    {"BUSNUM", "001"},           {"DEVNUM", "007"}};
const Properties kFtdiPort = {
    {"ACTION", "add"},
    {"SUBSYSTEM", "tty"},
    {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0"},
    {"DEVNAME", "/dev/ttyUSB0"},
    {"ID_BUS", "usb"},
    {"ID_VENDOR_ID", "0403"},
    {"ID_MODEL_ID", "6001"},
    {"ID_SERIAL_SHORT", "FT12AB34"},
    {"ID_USB_DRIVER", "ftdi_sio"},
    {"ID_USB_INTERFACE_NUM", "00"}};
const Properties kCp210xDevice = {
    {"ACTION", "bind"}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"},
    {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-3"}, {"PRODUCT", "10c4/ea60/100"},
    {"ID_VENDOR_ID", "10c4"}, {"ID_MODEL_ID", "ea60"}, {"ID_SERIAL_SHORT", "0001"}};
const Properties kCp210xPort = {
    {"ACTION", "add"},
    {"SUBSYSTEM", "tty"},
    {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/ttyUSB1/tty/ttyUSB1"},
    {"ID_BUS", "usb"},
    {"ID_VENDOR_ID", "10c4"},
    {"ID_MODEL_ID", "ea60"},
    {"ID_SERIAL_SHORT", "0001"},
    {"ID_USB_DRIVER", "cp210x"}};
const Properties kDisk = {
    {"ACTION", "add"},
    {"SUBSYSTEM", "block"},
    {"DEVTYPE", "disk"},
    {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb"},
    {"ID_BUS", "usb"},
    {"ID_VENDOR_ID", "0781"},
    {"ID_MODEL_ID", "5567"},
    {"ID_VENDOR", "SanDisk"},
    {"ID_MODEL", "Cruzer Blade"},
    {"ID_REVISION", "1.00"},
    {"ID_SERIAL_SHORT", "4C530001120612119403"},
    {"ID_USB_DRIVER", "usb-storage"}};

Properties With(Properties p, const std::string& name, const std::string& value) {
  if (value.empty()) {
    p.erase(name);
  } else {
    p[name] = value;
  }
  return p;
}

TEST(UdevConversionTest, RecordedEventsBecomeWindowsDevicePaths) {
  const std::string usb = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
  const std::string com = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";
  const std::string disk = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
  struct Case {
    const char* what;
    Properties properties;
    std::string path;  // empty: no arrival
    std::string key;   // the Enum\USB instance key it makes, if any
  } cases[] = {
      {"FTDI adapter", kFtdiDevice, "\\\\?\\USB#VID_0403&PID_6001#FT12AB34#" + usb, "VID_0403&PID_6001\\FT12AB34"},
      {"FTDI port", kFtdiPort, "\\\\?\\FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000#" + com, ""},
      {"CP210x device", kCp210xDevice, "\\\\?\\USB#VID_10C4&PID_EA60#0001#" + usb, "VID_10C4&PID_EA60\\0001"},
      {"CP210x port", kCp210xPort, "\\\\?\\USB#VID_10C4&PID_EA60#0001#" + com, "VID_10C4&PID_EA60\\0001"},
      {"USB disk", kDisk,
       "\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#4C530001120612119403&0#" + disk, ""},
      {"vendor and product from PRODUCT only",
       With(With(kFtdiDevice, "ID_VENDOR_ID", ""), "ID_MODEL_ID", ""),
       "\\\\?\\USB#VID_0403&PID_6001#FT12AB34#" + usb, "VID_0403&PID_6001\\FT12AB34"},
      {"no serial: made-up instance from the port", With(kFtdiDevice, "ID_SERIAL_SHORT", ""),
       "\\\\?\\USB#VID_0403&PID_6001#0&1-2#" + usb, "VID_0403&PID_6001\\0&1-2"},
      {"serial with a separator is not used", With(kCp210xPort, "ID_SERIAL_SHORT", "A#B"),
       "\\\\?\\USB#VID_10C4&PID_EA60#0&1-3#" + com, "VID_10C4&PID_EA60\\0&1-3"},
      {"USB device add waits for bind", With(kFtdiDevice, "ACTION", "add"), "", ""},
      {"USB interface", With(kFtdiDevice, "DEVTYPE", "usb_interface"), "", ""},
      {"console tty", {{"ACTION", "add"}, {"SUBSYSTEM", "tty"}, {"DEVPATH", "/devices/virtual/tty/tty5"}}, "", ""},
      {"SATA disk", With(kDisk, "ID_BUS", "ata"), "", ""},
      {"bad vendor", With(With(kFtdiDevice, "ID_VENDOR_ID", "04g3"), "PRODUCT", ""), "", ""},
      {"no DEVPATH", With(kFtdiDevice, "DEVPATH", ""), "", ""},
      {"change event", With(kFtdiPort, "ACTION", "change"), "", ""},
  };
  for (const Case& c : cases) {
    const auto out = FromUdevProperties(c.properties);
    if (c.path.empty()) {
      EXPECT_NE(out.change, Change::Arrival) << c.what;
      continue;
    }
    ASSERT_EQ(out.change, Change::Arrival) << c.what;
    EXPECT_EQ(out.device.id, c.properties.at("DEVPATH")) << c.what;
    ASSERT_EQ(out.device.interfaces.size(), 1u) << c.what;
    EXPECT_EQ(out.device.interfaces[0].path, c.path) << c.what;
    EXPECT_EQ(c.key.empty() ? std::string() : out.device.hardwareId + "\\" + out.device.instance, c.key)
        << c.what;
  }
}

TEST(UdevConversionTest, RemovalNeedsOnlyTheDevicePath) {
  for (const Properties& p : {kFtdiDevice, kFtdiPort, kDisk}) {
    const Properties removed = {{"ACTION", "remove"},
                                {"SUBSYSTEM", p.at("SUBSYSTEM")},
                                {"DEVTYPE", p.count("DEVTYPE") ? p.at("DEVTYPE") : ""},
                                {"DEVPATH", p.at("DEVPATH")}};
    const auto out = FromUdevProperties(removed);
    EXPECT_EQ(out.change, Change::Removal) << p.at("DEVPATH");
    EXPECT_EQ(out.device.id, p.at("DEVPATH"));
  }
}

// The conversion and the registry answer together, as the hot-plug handler
// uses them: only a USB device's own instance key exists.
TEST(UdevConversionTest, ArrivalsOpenTheirEnumUsbKey) {
  SetSystemDeviceMonitorEnabled(false);
  win_devnotify_detail::ResetDevicesForTest();
  for (const Properties& p : {kFtdiDevice, kFtdiPort, kDisk}) ReportDeviceArrival(FromUdevProperties(p).device);
  struct Case {
    const char* subKey;
    bool exists;
  } cases[] = {
      {"VID_0403&PID_6001\\FT12AB34", true},
      {"VID_0403+PID_6001+FT12AB34A\\0000", false},
      {"VID_0781&PID_5567\\4C530001120612119403", false},
      {"VID_10C4&PID_EA60\\0001", false},
  };
  for (const Case& c : cases) {
    HKEY key = nullptr;
    const std::string path = std::string("SYSTEM\\CurrentControlSet\\Enum\\USB\\") + c.subKey;
    const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    EXPECT_EQ(rc == 0, c.exists) << c.subKey;
    if (rc == 0) {
      RegCloseKey(key);
    }
  }
}

void Ignore(const win_devnotify_detail::UdevChange&) {}

TEST(UdevMonitorTest, StartsAndStopsCleanly) {
  win_devnotify_detail::UdevMonitor monitor(&Ignore);
  if (!monitor.Start()) GTEST_SKIP() << "this machine gives no udev netlink socket";
  EXPECT_TRUE(monitor.running());
  EXPECT_TRUE(monitor.Start());  // already running
  for (const ReportedDevice& d : monitor.present()) {
    EXPECT_FALSE(d.id.empty());
    ASSERT_EQ(d.interfaces.size(), 1u);
    EXPECT_EQ(d.interfaces[0].path.rfind("\\\\?\\", 0), 0u) << d.interfaces[0].path;
  }
  monitor.Stop();
  EXPECT_FALSE(monitor.running());
  monitor.Stop();  // harmless twice
  EXPECT_TRUE(monitor.Start());  // and again after a stop
  EXPECT_TRUE(monitor.running());
}

}  // namespace
