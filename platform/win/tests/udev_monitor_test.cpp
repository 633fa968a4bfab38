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

// ---- the order of a plug ---------------------------------------------------------

using win_devnotify_detail::UdevSequencer;

const std::string kUsb = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";

// `p` with ACTION set; DRIVER only on a bind: the generic driver for the USB
// device, ftdi_sio for its interface and port.
Properties Event(const std::string& action, Properties p) {
  p["ACTION"] = action;
  p.erase("DRIVER");
  const auto type = p.find("DEVTYPE");
  if (action == "bind") p["DRIVER"] = type != p.end() && type->second == "usb_device" ? "usb" : "ftdi_sio";
  return p;
}
const Properties kFtdiInterface = {{"SUBSYSTEM", "usb"},
                                   {"DEVTYPE", "usb_interface"},
                                   {"DEVPATH", kUsb + "/1-2:1.0"},
                                   {"PRODUCT", "403/6001/600"},
                                   {"INTERFACE", "255/255/255"}};
const Properties kFtdiSerialPort = {{"SUBSYSTEM", "usb-serial"}, {"DEVPATH", kUsb + "/1-2:1.0/ttyUSB0"}};

// One line per event: what the sequencer passed on for it, as
// "+path" / "-devpath", joined by spaces.
std::vector<std::string> Replay(UdevSequencer& sequencer, const std::vector<Properties>& events) {
  std::vector<std::string> lines;
  for (const Properties& e : events) {
    std::string line;
    for (const auto& change : sequencer.Take(e)) {
      if (!line.empty()) line += ' ';
      line += change.change == Change::Arrival ? "+" + change.device.interfaces.at(0).path : "-" + change.device.id;
    }
    lines.push_back(line);
  }
  return lines;
}

const std::string kDeviceArrival = "+\\\\?\\USB#VID_0403&PID_6001#FT12AB34#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const std::string kPortArrival = "+\\\\?\\FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000#{86E0D1E0-8089-11D0-9CE4-08003E301F73}";

// An FTDI chip arrives when its port does, the USB device first, whichever
// way round the kernel binds the device and makes the port.
TEST(UdevSequencerTest, AnFtdiChipArrivesWithItsPort) {
  const Properties add = Event("add", kFtdiDevice), bind = Event("bind", kFtdiDevice);
  const Properties ifAdd = Event("add", kFtdiInterface), ifBind = Event("bind", kFtdiInterface);
  const Properties serialAdd = Event("add", kFtdiSerialPort), serialBind = Event("bind", kFtdiSerialPort);
  const std::string both = kDeviceArrival + " " + kPortArrival;
  struct Case {
    const char* what;
    std::vector<Properties> events;
    std::vector<std::string> expected;
  } cases[] = {
      {"ftdi_sio loaded on demand",
       {add, ifAdd, bind, serialAdd, kFtdiPort, serialBind, ifBind},
       {"", "", "", "", both, "", ""}},
      {"ftdi_sio already loaded",
       {add, ifAdd, serialAdd, kFtdiPort, serialBind, ifBind, bind},
       {"", "", "", both, "", "", ""}},
      {"device bound before its interface is added",
       {add, bind, ifAdd, ifBind, serialAdd, kFtdiPort},
       {"", "", "", "", "", both}},
      {"monitor started after the bind", {kFtdiPort}, {both}},
  };
  for (const Case& c : cases) {
    UdevSequencer sequencer;
    EXPECT_EQ(Replay(sequencer, c.events), c.expected) << c.what;
  }
}

TEST(UdevSequencerTest, RemovalsPassAsTheyComeAndEndTheWait) {
  const Properties bind = Event("bind", kFtdiDevice);
  const Properties portGone = Event("remove", kFtdiPort);
  const Properties unbind = Event("unbind", kFtdiDevice), gone = Event("remove", kFtdiDevice);
  UdevSequencer sequencer;
  // Plugged, then unplugged: the port leaves first, the USB device last.
  EXPECT_EQ(Replay(sequencer, {bind, kFtdiPort, portGone, unbind, gone}),
            (std::vector<std::string>{"", kDeviceArrival + " " + kPortArrival, "-" + kFtdiPort.at("DEVPATH"), "",
                                      "-" + kUsb}));
  // Pulled out before ftdi_sio made its port: nothing arrives, and the next
  // chip in that socket waits for its own port.
  EXPECT_EQ(Replay(sequencer, {bind, unbind, gone}), (std::vector<std::string>{"", "", "-" + kUsb}));
  EXPECT_EQ(Replay(sequencer, {bind, gone, bind}), (std::vector<std::string>{"", "-" + kUsb, ""}));
  EXPECT_EQ(Replay(sequencer, {kFtdiPort}), std::vector<std::string>{kDeviceArrival + " " + kPortArrival});
}

// A two-port chip arrives once, with its first port.
TEST(UdevSequencerTest, ASecondPortBringsNoSecondArrival) {
  Properties second = kFtdiPort;
  second["DEVPATH"] = kUsb + "/1-2:1.1/ttyUSB1/tty/ttyUSB1";
  second["ID_USB_INTERFACE_NUM"] = "01";
  UdevSequencer sequencer;
  const auto lines = Replay(sequencer, {Event("bind", kFtdiDevice), kFtdiPort, second});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], kDeviceArrival + " " + kPortArrival);
  EXPECT_EQ(lines[2].find("USB#"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("FTDIBUS#"), std::string::npos) << lines[2];
}

// Other makers' converters and disks pass as before: the USB device on its
// bind, the port or disk on its add.
TEST(UdevSequencerTest, OtherDevicesPassAsTheyCome) {
  UdevSequencer sequencer;
  EXPECT_EQ(Replay(sequencer, {kCp210xDevice, kCp210xPort}),
            (std::vector<std::string>{"+\\\\?\\USB#VID_10C4&PID_EA60#0001#{A5DCBF10-6530-11D2-901F-00C04FB951ED}",
                                      "+\\\\?\\USB#VID_10C4&PID_EA60#0001#{86E0D1E0-8089-11D0-9CE4-08003E301F73}"}));
  Properties stick = kCp210xDevice;
  stick["DEVPATH"] = "/devices/pci0000:00/0000:00:14.0/usb2/2-1";
  stick["ID_VENDOR_ID"] = "0781";
  stick["ID_MODEL_ID"] = "5567";
  stick["ID_SERIAL_SHORT"] = "4C530001120612119403";
  const auto lines = Replay(sequencer, {stick, kDisk});
  EXPECT_EQ(lines[0], "+\\\\?\\USB#VID_0781&PID_5567#4C530001120612119403#{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
  EXPECT_EQ(lines[1].rfind("+\\\\?\\USBSTOR#", 0), 0u) << lines[1];
}

TEST(UdevSequencerTest, UsbDeviceDevpath) {
  using win_devnotify_detail::UsbDeviceDevpath;
  EXPECT_EQ(UsbDeviceDevpath(kFtdiPort.at("DEVPATH")), kUsb);
  EXPECT_EQ(UsbDeviceDevpath(kUsb + "/1-2:1.0"), kUsb);
  EXPECT_EQ(UsbDeviceDevpath(kUsb), kUsb);
  EXPECT_EQ(UsbDeviceDevpath("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/ttyUSB4/tty/ttyUSB4"),
            kUsb + "/1-2.3");
  EXPECT_EQ(UsbDeviceDevpath("/devices/virtual/tty/tty5"), "/devices/virtual/tty/tty5");
  EXPECT_EQ(UsbDeviceDevpath(""), "");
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
