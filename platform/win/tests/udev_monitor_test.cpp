#include "win/devnotify.h"
#include "win/registry.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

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

// ---- plugs as the kernel orders them, with their numbers ---------------------------

// One USB device as udev reports it: its identity, and what its interfaces'
// drivers make (serial ports, one per interface, or a disk).
struct Gadget {
  std::string usb;  // the USB device's DEVPATH
  std::string vendor, model, serial, driver;
  int ports = 0;  // tty ports
  bool disk = false;

  std::string Interface(int i) const {
    return usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1." + std::to_string(i);
  }
  std::string Port(int i) const { return Interface(i) + "/ttyUSB" + std::to_string(i); }
  std::string Tty(int i) const { return Port(i) + "/tty/ttyUSB" + std::to_string(i); }
  std::string Disk() const { return Interface(0) + "/host6/target6:0:0/6:0:0:0/block/sdb"; }
};

const std::string kRoot = "/devices/pci0000:00/0000:00:14.0/usb1";
const Gadget kFt232{kRoot + "/1-2", "0403", "6001", "FT12AB34", "ftdi_sio", 1};
const Gadget kFt2232{kRoot + "/1-2", "0403", "6010", "FT99CD01", "ftdi_sio", 2};
const Gadget kCp2102{kRoot + "/1-2", "10c4", "ea60", "0001", "cp210x", 1};
const Gadget kStick{kRoot + "/1-2", "0781", "5567", "4C530001120612119403", "usb-storage", 0, true};
const Gadget kKeyboard{kRoot + "/1-2", "046d", "c31c", "", "usbhid"};
const Gadget kHub{kRoot + "/1-2", "05e3", "0608", "", "hub"};

Gadget At(Gadget g, const std::string& usb) {
  g.usb = usb;
  return g;
}

std::string Number(int devnum) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", devnum);
  return text;
}

// The properties udev gives every event below the USB device (usb_id), and
// the numbers: the kernel's on a USB device, the monitor's on the rest, on
// "add" and "bind" only.
Properties EventOf(const Gadget& g, const std::string& action, const std::string& subsystem,
                   const std::string& devtype, const std::string& devpath, int devnum) {
  Properties p = {{"ACTION", action}, {"SUBSYSTEM", subsystem}, {"DEVPATH", devpath}};
  if (!devtype.empty()) p["DEVTYPE"] = devtype;
  const bool function = subsystem == "tty" || subsystem == "block";
  if (function || devtype == "usb_device") {
    p["ID_VENDOR_ID"] = g.vendor;
    p["ID_MODEL_ID"] = g.model;
    if (!g.serial.empty()) p["ID_SERIAL_SHORT"] = g.serial;
  }
  if (function) {
    p["ID_BUS"] = "usb";
    p["ID_USB_DRIVER"] = g.driver;
  }
  if (g.disk && subsystem == "block") {
    p["ID_VENDOR"] = "SanDisk";
    p["ID_MODEL"] = "Cruzer_Blade";
    p["ID_REVISION"] = "1.00";
  }
  if (devtype == "usb_device" || action == "add" || action == "bind") {
    p["BUSNUM"] = "001";
    p["DEVNUM"] = Number(devnum);
  }
  return p;
}

enum class Seen { kAll, kTtyOnly };

// A plug (ftdi_sio or the other driver already loaded: the interfaces' drivers
// bind within the USB device's probe, before its own "bind").
std::vector<Properties> PlugOf(const Gadget& g, int devnum) {
  std::vector<Properties> e = {EventOf(g, "add", "usb", "usb_device", g.usb, devnum)};
  for (int i = 0; i < std::max(g.ports, 1); ++i) {
    e.push_back(EventOf(g, "add", "usb", "usb_interface", g.Interface(i), devnum));
    if (i < g.ports) {
      e.push_back(EventOf(g, "add", "usb-serial", "", g.Port(i), devnum));
      e.push_back(EventOf(g, "add", "tty", "", g.Tty(i), devnum));
      e.push_back(EventOf(g, "bind", "usb-serial", "", g.Port(i), devnum));
    }
    if (g.disk) e.push_back(EventOf(g, "add", "block", "disk", g.Disk(), devnum));
    e.push_back(EventOf(g, "bind", "usb", "usb_interface", g.Interface(i), devnum));
  }
  e.push_back(EventOf(g, "bind", "usb", "usb_device", g.usb, devnum));
  return e;
}

std::vector<Properties> UnplugOf(const Gadget& g, int devnum) {
  std::vector<Properties> e;
  for (int i = 0; i < std::max(g.ports, 1); ++i) {
    if (i < g.ports) {
      e.push_back(EventOf(g, "remove", "tty", "", g.Tty(i), devnum));
      e.push_back(EventOf(g, "unbind", "usb-serial", "", g.Port(i), devnum));
      e.push_back(EventOf(g, "remove", "usb-serial", "", g.Port(i), devnum));
    }
    if (g.disk) e.push_back(EventOf(g, "remove", "block", "disk", g.Disk(), devnum));
    e.push_back(EventOf(g, "unbind", "usb", "usb_interface", g.Interface(i), devnum));
    e.push_back(EventOf(g, "remove", "usb", "usb_interface", g.Interface(i), devnum));
  }
  e.push_back(EventOf(g, "unbind", "usb", "usb_device", g.usb, devnum));
  e.push_back(EventOf(g, "remove", "usb", "usb_device", g.usb, devnum));
  return e;
}

// `udevadm trigger --action=<action>`: one event per device, in sysfs order
// (the USB device, then each interface with what is below it), no "bind";
// with --subsystem-match=tty only the ports.
std::vector<Properties> TriggerOf(const Gadget& g, int devnum, Seen seen, const std::string& action = "add") {
  std::vector<Properties> e;
  if (seen == Seen::kAll) e.push_back(EventOf(g, action, "usb", "usb_device", g.usb, devnum));
  for (int i = 0; i < std::max(g.ports, 1); ++i) {
    if (seen == Seen::kAll) e.push_back(EventOf(g, action, "usb", "usb_interface", g.Interface(i), devnum));
    if (i < g.ports) {
      if (seen == Seen::kAll) e.push_back(EventOf(g, action, "usb-serial", "", g.Port(i), devnum));
      e.push_back(EventOf(g, action, "tty", "", g.Tty(i), devnum));
    }
    if (g.disk && seen == Seen::kAll) e.push_back(EventOf(g, action, "block", "disk", g.Disk(), devnum));
  }
  return e;
}

std::vector<Properties> Joined(std::vector<Properties> a, const std::vector<Properties>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Properties> Dropped(std::vector<Properties> events, const std::string& action,
                                const std::string& devpath) {
  std::erase_if(events, [&](const Properties& p) { return p.at("ACTION") == action && p.at("DEVPATH") == devpath; });
  return events;
}

// Every non-empty line, in order.
std::vector<std::string> Passed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::size_t start = 0;
    while (start < line.size()) {
      const auto space = line.find(' ', start);
      out.push_back(line.substr(start, space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
  }
  return out;
}

const std::string kUsbClass = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const std::string kComClass = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";

std::string DeviceArrival(const Gadget& g) {
  std::string id = g.serial.empty() ? "0&" + g.usb.substr(g.usb.rfind('/') + 1) : g.serial;
  std::string vid = g.vendor, pid = g.model;
  for (char& c : vid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : pid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "+\\\\?\\USB#VID_" + vid + "&PID_" + pid + "#" + id + "#" + kUsbClass;
}
std::string PortArrival(const Gadget& g) {
  if (g.driver != "ftdi_sio") return DeviceArrival(g).substr(0, DeviceArrival(g).size() - kUsbClass.size()) + kComClass;
  std::string pid = g.model;
  for (char& c : pid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "+\\\\?\\FTDIBUS#VID_0403+PID_" + pid + "+" + g.serial + "A#0000#" + kComClass;
}
const std::string kDiskArrival =
    "+\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#4C530001120612119403&0#"
    "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

// What a plug passes on, in order: an FTDI chip's device with its first
// port, another chip's on its "bind" (after its ports, which the driver made
// during the probe).
std::vector<std::string> ArrivalsOf(const Gadget& g) {
  std::vector<std::string> out;
  if (g.driver == "ftdi_sio") out.push_back(DeviceArrival(g));
  for (int i = 0; i < g.ports; ++i) out.push_back(PortArrival(g));
  if (g.disk) out.push_back(kDiskArrival);
  if (g.driver != "ftdi_sio") out.push_back(DeviceArrival(g));
  return out;
}
// What leaves, in the kernel's order: ports and disk, then the device.
std::vector<std::string> RemovalsOf(const Gadget& g) {
  std::vector<std::string> out;
  for (int i = 0; i < g.ports; ++i) out.push_back("-" + g.Tty(i));
  if (g.disk) out.push_back("-" + g.Disk());
  out.push_back("-" + g.usb);
  return out;
}
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Gadget kGadgets[] = {kFt232, kFt2232, kCp2102, kStick, kKeyboard};

// `udevadm trigger --action=add` over a device that never left keeps its
// number: nothing passes, however often, and its unplug is passed once.
TEST(UdevSequencerTest, SyntheticAddsOfAPresentDevicePassNothing) {
  for (const Gadget& g : kGadgets) {
    SCOPED_TRACE(g.vendor + ":" + g.model);
    for (Seen seen : {Seen::kAll, Seen::kTtyOnly}) {
      SCOPED_TRACE(seen == Seen::kAll ? "whole tree" : "tty only");
      UdevSequencer sequencer;
      EXPECT_EQ(Passed(Replay(sequencer, PlugOf(g, 7))), ArrivalsOf(g));
      // In sysfs order, and with a subsystem put first (--prioritized-subsystem=block,...).
      std::vector<Properties> trigger = TriggerOf(g, 7, seen);
      EXPECT_EQ(Passed(Replay(sequencer, trigger)), std::vector<std::string>{});
      std::ranges::reverse(trigger);
      EXPECT_EQ(Passed(Replay(sequencer, trigger)), std::vector<std::string>{});
      EXPECT_EQ(Passed(Replay(sequencer, TriggerOf(g, 7, seen, "change"))), std::vector<std::string>{});
      EXPECT_EQ(Passed(Replay(sequencer, UnplugOf(g, 7))), RemovalsOf(g));
    }
  }
}

// An FTDI chip bound but without its port yet (ftdi_sio still loading): a
// trigger adds nothing of it, and its port, not seen before, still arrives.
TEST(UdevSequencerTest, APortNotSeenBeforeStillArrivesOnATrigger) {
  UdevSequencer sequencer;
  EXPECT_EQ(Passed(Replay(sequencer, {EventOf(kFt2232, "bind", "usb", "usb_device", kFt2232.usb, 7)})),
            std::vector<std::string>{});
  EXPECT_EQ(Passed(Replay(sequencer, TriggerOf(At(kFt2232, kFt2232.usb), 7, Seen::kAll))),
            (std::vector<std::string>{DeviceArrival(kFt2232), PortArrival(kFt2232), PortArrival(kFt2232)}));
  EXPECT_EQ(Passed(Replay(sequencer, TriggerOf(kFt2232, 7, Seen::kTtyOnly))), std::vector<std::string>{});
}

// The removals lost, the device plugged back: the kernel gave it a new
// number, so whichever of its events is seen first ends the old plug.
TEST(UdevSequencerTest, ANewNumberIsANewPlug) {
  struct Case {
    const char* what;
    std::vector<Properties> replug;
    std::size_t endsOn;  // the replug's event that ends the old plug
  } cases[] = {
      {"its add", PlugOf(kFt232, 9), 0},
      {"its add lost: its port's add", Dropped(PlugOf(kFt232, 9), "add", kFt232.usb), 2},
      {"its add and its port lost: its bind", Dropped(Dropped(PlugOf(kFt232, 9), "add", kFt232.usb), "add",
                                                      kFt232.Tty(0)),
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdevSequencer sequencer;
    Replay(sequencer, PlugOf(kFt232, 7));
    const auto lines = Replay(sequencer, c.replug);
    ASSERT_LT(c.endsOn, lines.size());
    EXPECT_EQ(lines[c.endsOn].rfind("-" + kFt232.Tty(0) + " -" + kFt232.usb, 0), 0u) << lines[c.endsOn];
    for (std::size_t i = 0; i < c.endsOn; ++i) EXPECT_EQ(lines[i], "") << i;
  }
  // The port's add, lost with the rest, never comes: the device bound again
  // under its new number arrives once its port is there.
  UdevSequencer sequencer;
  Replay(sequencer, PlugOf(kCp2102, 7));
  EXPECT_EQ(Passed(Replay(sequencer, PlugOf(kCp2102, 8))),
            Joined(RemovalsOf(kCp2102), ArrivalsOf(kCp2102)));
}

// Events without the numbers (a kernel or a test that gives none) keep the
// rule that an "add" again starts a new plug.
TEST(UdevSequencerTest, WithoutNumbersAnAddAgainIsANewPlug) {
  auto bare = [](std::vector<Properties> events) {
    for (Properties& p : events) {
      p.erase("BUSNUM");
      p.erase("DEVNUM");
    }
    return events;
  };
  UdevSequencer sequencer;
  EXPECT_EQ(Passed(Replay(sequencer, bare(PlugOf(kFt232, 7)))), ArrivalsOf(kFt232));
  EXPECT_EQ(Passed(Replay(sequencer, bare(TriggerOf(kFt232, 7, Seen::kTtyOnly)))),
            Joined(RemovalsOf(kFt232), ArrivalsOf(kFt232)));
  EXPECT_EQ(Passed(Replay(sequencer, bare(TriggerOf(kFt232, 7, Seen::kAll)))),
            Joined(RemovalsOf(kFt232), ArrivalsOf(kFt232)));
}

// Chip A pulled with its USB device's "remove" lost, chip B plugged into the
// same socket with its "add" lost: B's first event seen ends A, and B arrives.
TEST(UdevSequencerTest, ASwappedChipWithTwoEventsLostArrives) {
  const Gadget a = kFt232;
  Gadget b = kFt232;
  b.serial = "FT55EE77";
  for (const Gadget& second : {b, kFt2232, kCp2102}) {
    SCOPED_TRACE(second.serial);
    UdevSequencer sequencer;
    Replay(sequencer, PlugOf(a, 7));
    EXPECT_EQ(Passed(Replay(sequencer, Dropped(UnplugOf(a, 7), "remove", a.usb))),
              std::vector<std::string>{"-" + a.Tty(0)});
    EXPECT_EQ(Passed(Replay(sequencer, Dropped(PlugOf(second, 8), "add", second.usb))),
              Joined({"-" + a.usb}, ArrivalsOf(second)));
    EXPECT_EQ(Passed(Replay(sequencer, UnplugOf(second, 8))), RemovalsOf(second));
  }
}

// A hub with another hub, an FTDI chip behind that, a CP210x and a disk
// stick on its ports 9 and 10 (sorted by number, not by name).
struct HubTree {
  Gadget hub = kHub;
  Gadget inner = At(kHub, hub.usb + "/1-2.1");
  Gadget deep = At(kFt232, inner.usb + "/1-2.1.4");
  Gadget nine = At(kCp2102, hub.usb + "/1-2.9");
  Gadget ten = At(kStick, hub.usb + "/1-2.10");
};

// A USB device's removal ends whatever is left at or below its path, the
// devices below a hub first, by port number, each after its ports and disk:
// their own removals lost in the burst.
TEST(UdevSequencerTest, AHubsRemovalEndsWhatWasBelowIt) {
  const auto [hub, inner, deep, nine, ten] = HubTree();
  UdevSequencer sequencer;
  for (const Gadget* g : {&hub, &inner, &deep, &nine, &ten}) Replay(sequencer, PlugOf(*g, 20));
  // Everything below the hub lost: all of it leaves with the hub.
  EXPECT_EQ(Passed(Replay(sequencer, UnplugOf(hub, 20))),
            (std::vector<std::string>{"-" + deep.Tty(0), "-" + deep.usb, "-" + inner.usb, "-" + nine.Tty(0),
                                      "-" + nine.usb, "-" + ten.Disk(), "-" + ten.usb, "-" + hub.usb}));
  // Plugged again, they arrive anew.
  for (const Gadget* g : {&hub, &nine}) {
    EXPECT_EQ(Passed(Replay(sequencer, PlugOf(*g, 40))), ArrivalsOf(*g));
  }
  // The adapter below the inner hub left with it when that hub's removal was seen.
  Replay(sequencer, PlugOf(inner, 41));
  Replay(sequencer, PlugOf(deep, 42));
  EXPECT_EQ(Passed(Replay(sequencer, Dropped(Dropped(Joined(UnplugOf(deep, 42), UnplugOf(inner, 41)), "remove",
                                                     deep.Tty(0)),
                                             "remove", deep.usb))),
            (std::vector<std::string>{"-" + deep.Tty(0), "-" + deep.usb, "-" + inner.usb}));
  // A new plug at the hub's path with its removals lost ends what is below it too.
  EXPECT_EQ(Passed(Replay(sequencer, PlugOf(hub, 50))),
            Joined({"-" + nine.Tty(0), "-" + nine.usb, "-" + hub.usb}, ArrivalsOf(hub)));
}

// A tty-only trigger while a device is being pulled: sysfs has lost the
// numbers, so its events carry none; the plug's number is known, so nothing
// passes, and the unplug that follows ends it once.
TEST(UdevSequencerTest, ATriggerWithoutNumbersDuringAPullPassesNothing) {
  for (const Gadget& g : kGadgets) {
    for (Seen seen : {Seen::kTtyOnly, Seen::kAll}) {
      SCOPED_TRACE(g.vendor + ":" + g.model + (seen == Seen::kAll ? " whole tree" : " tty only"));
      UdevSequencer sequencer;
      Replay(sequencer, PlugOf(g, 7));
      // The whole tree's device events keep the kernel's numbers; the rest lose them.
      std::vector<Properties> trigger = TriggerOf(g, 7, seen);
      for (Properties& p : trigger) {
        if (const auto type = p.find("DEVTYPE"); type != p.end() && type->second == "usb_device") continue;
        p.erase("BUSNUM");
        p.erase("DEVNUM");
      }
      EXPECT_EQ(Passed(Replay(sequencer, trigger)), std::vector<std::string>{});
      EXPECT_EQ(Passed(Replay(sequencer, UnplugOf(g, 7))), RemovalsOf(g));
    }
  }
}

// ---- resync after an overrun ------------------------------------------------------

// What an enumeration lists for a plugged gadget: the USB device as "bind",
// then its interfaces, ports and disk as "add", each with the numbers.
std::vector<Properties> ListingOf(const Gadget& g, int devnum, bool ports = true) {
  std::vector<Properties> e = {EventOf(g, "bind", "usb", "usb_device", g.usb, devnum)};
  for (int i = 0; i < std::max(g.ports, 1); ++i) {
    e.push_back(EventOf(g, "add", "usb", "usb_interface", g.Interface(i), devnum));
    if (i < g.ports && ports) {
      e.push_back(EventOf(g, "add", "usb-serial", "", g.Port(i), devnum));
      e.push_back(EventOf(g, "add", "tty", "", g.Tty(i), devnum));
    }
    if (g.disk) e.push_back(EventOf(g, "add", "block", "disk", g.Disk(), devnum));
  }
  return e;
}
// What a listing of a new gadget passes on: the device first (an FTDI chip
// only once it has a port), then its ports or disk.
std::vector<std::string> ListedArrivalsOf(const Gadget& g, bool ports = true) {
  std::vector<std::string> out;
  if (g.driver != "ftdi_sio" || (ports && g.ports > 0)) out.push_back(DeviceArrival(g));
  for (int i = 0; i < (ports ? g.ports : 0); ++i) out.push_back(PortArrival(g));
  if (g.disk) out.push_back(kDiskArrival);
  return out;
}

std::vector<std::string> Lines(const std::vector<win_devnotify_detail::UdevChange>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes)
    out.push_back(change.change == Change::Arrival ? "+" + change.device.interfaces.at(0).path
                                                   : "-" + change.device.id);
  return out;
}

// A listing against what was reported before it, for every kind of device:
// nothing for what is unchanged, removals for what is gone or has another
// number or is another device, arrivals for what is new; a second call with
// the same listing passes nothing, and the unplug that follows removes
// exactly what is present.
TEST(UdevSequencerTest, ResyncPassesTheDifference) {
  Gadget other = kFt232;
  other.serial = "FT55EE77";
  for (const Gadget& g : kGadgets) {
    SCOPED_TRACE(g.vendor + ":" + g.model);
    const bool ftdi = g.driver == "ftdi_sio";
    const Gadget portless{g.usb, g.vendor, g.model, g.serial, g.driver, 0, g.disk};
    Gadget unnamed = g;  // udev's rules did not give its serial number
    unnamed.serial.clear();
    std::vector<std::string> portsGone;
    for (int i = 0; i < g.ports; ++i) portsGone.push_back("-" + g.Tty(i));
    struct Case {
      const char* what;
      std::vector<Properties> before;  // events taken first
      std::vector<Properties> listed;
      std::vector<std::string> passed;
      std::vector<Properties> unplug;  // afterwards, nothing lost
      std::vector<std::string> removed;
    } cases[] = {
        {"unchanged", PlugOf(g, 7), ListingOf(g, 7), {}, UnplugOf(g, 7), RemovalsOf(g)},
        {"gone", PlugOf(g, 7), {}, RemovalsOf(g), {}, {}},
        {"replugged", PlugOf(g, 7), ListingOf(g, 9), Joined(RemovalsOf(g), ListedArrivalsOf(g)), UnplugOf(g, 9),
         RemovalsOf(g)},
        {"new", {}, ListingOf(g, 7), ListedArrivalsOf(g), UnplugOf(g, 7), RemovalsOf(g)},
        {"another chip, the same number", PlugOf(other, 7), ListingOf(g, 7),
         Joined(RemovalsOf(other), ListedArrivalsOf(g)), UnplugOf(g, 7), RemovalsOf(g)},
        {"its serial number in the listing only", PlugOf(unnamed, 7), ListingOf(g, 7), {}, UnplugOf(g, 7),
         RemovalsOf(g)},
        {"its bind lost, its port seen", Dropped(PlugOf(g, 7), "bind", g.usb), ListingOf(g, 7),
         ftdi ? std::vector<std::string>{} : std::vector<std::string>{DeviceArrival(g)},
         UnplugOf(g, 7), RemovalsOf(g)},
        // ftdi_sio unloaded: the ports leave; the device stays, an FTDI
        // chip's too, as it arrived in this plug.
        {"its ports gone, its device still there", PlugOf(g, 7), ListingOf(g, 7, false), portsGone,
         UnplugOf(portless, 7), RemovalsOf(portless)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      UdevSequencer sequencer;
      Replay(sequencer, c.before);
      const auto changes = sequencer.Resync(c.listed);
      EXPECT_EQ(Lines(changes), c.passed);
      // Every removal before any arrival.
      const auto firstArrival = std::ranges::find(changes, Change::Arrival, &win_devnotify_detail::UdevChange::change);
      EXPECT_TRUE(
          std::none_of(firstArrival, changes.end(), [](const auto& ch) { return ch.change == Change::Removal; }));
      EXPECT_EQ(Lines(sequencer.Resync(c.listed)), std::vector<std::string>{});
      EXPECT_EQ(Passed(Replay(sequencer, c.unplug)), c.removed);
    }
  }
}

// An FTDI chip listed without its port (ftdi_sio not loaded) is held, as a
// plug seen whole holds it: it arrives with its port, from the next listing
// or from the port's event.
TEST(UdevSequencerTest, ResyncHoldsAnFtdiChipWithoutItsPort) {
  for (bool byEvent : {false, true}) {
    SCOPED_TRACE(byEvent ? "port by event" : "port by listing");
    UdevSequencer sequencer;
    EXPECT_EQ(Lines(sequencer.Resync(ListingOf(kFt2232, 7, false))), std::vector<std::string>{});
    const auto arrivals = byEvent ? Passed(Replay(sequencer, {EventOf(kFt2232, "add", "tty", "", kFt2232.Tty(0), 7),
                                                              EventOf(kFt2232, "add", "tty", "", kFt2232.Tty(1), 7)}))
                                  : Lines(sequencer.Resync(ListingOf(kFt2232, 7)));
    EXPECT_EQ(arrivals, ListedArrivalsOf(kFt2232));
    EXPECT_EQ(Passed(Replay(sequencer, UnplugOf(kFt2232, 7))), RemovalsOf(kFt2232));
  }
}

// A hub plugged again under another number, with its removals and its
// arrival lost: it leaves and arrives again, and what is below it with
// another number too, ports and disks first, then the devices, the deepest
// first. What was plugged into the new hub and seen whole since keeps its
// number, and stays as it is, as do plugs beside it.
TEST(UdevSequencerTest, ResyncOfAHubPluggedAgain) {
  const auto [hub, inner, deep, nine, ten] = HubTree();
  const Gadget beside = At(kFt2232, kRoot + "/1-3");
  UdevSequencer sequencer;
  int devnum = 20;
  for (const Gadget* g : {&hub, &inner, &deep, &nine, &ten, &beside}) Replay(sequencer, PlugOf(*g, devnum++));
  // Everything below the hub pulled with it, the hub plugged again, nine
  // plugged into it: all lost but nine's plug.
  EXPECT_EQ(Passed(Replay(sequencer, PlugOf(nine, 41))), Joined(RemovalsOf(nine), ArrivalsOf(nine)));
  const std::map<const Gadget*, int> now = {{&hub, 40}, {&inner, 26}, {&deep, 27}, {&nine, 41}, {&ten, 28}};
  std::vector<Properties> listing;
  for (const Gadget* g : {&hub, &inner, &deep, &nine, &ten}) listing = Joined(listing, ListingOf(*g, now.at(g)));
  listing = Joined(listing, ListingOf(beside, 25));
  EXPECT_EQ(Lines(sequencer.Resync(listing)),
            Joined({"-" + deep.Tty(0), "-" + ten.Disk(), "-" + deep.usb, "-" + inner.usb, "-" + ten.usb, "-" + hub.usb},
                   Joined(Joined(Joined(ListedArrivalsOf(hub), ListedArrivalsOf(inner)), ListedArrivalsOf(deep)),
                          ListedArrivalsOf(ten))));
  EXPECT_EQ(Lines(sequencer.Resync(listing)), std::vector<std::string>{});
  // A trigger of the whole tree now passes nothing.
  std::vector<Properties> trigger;
  for (const auto& [g, number] : now) trigger = Joined(trigger, TriggerOf(*g, number, Seen::kAll));
  EXPECT_EQ(Passed(Replay(sequencer, trigger)), std::vector<std::string>{});
}

// Listings no enumeration should give: each passes something sound, once.
TEST(UdevSequencerTest, ResyncOfAStrangeListingIsSound) {
  const Gadget beside = At(kCp2102, kRoot + "/1-3");
  auto reversed = [](std::vector<Properties> v) {
    std::ranges::reverse(v);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<Properties> listed;
    std::vector<std::string> passed;
  } cases[] = {
      {"a device listed twice: the first counts", Joined(ListingOf(kFt232, 7), ListingOf(kFt232, 9)),
       ListedArrivalsOf(kFt232)},
      {"children before their parents", reversed(ListingOf(kCp2102, 7)), ListedArrivalsOf(kCp2102)},
      {"a port without its device: as its event brings it", {EventOf(kFt232, "add", "tty", "", kFt232.Tty(0), 7)},
       ListedArrivalsOf(kFt232)},
      {"a port read after its device was plugged again: left to its events",
       Joined({EventOf(kCp2102, "bind", "usb", "usb_device", kCp2102.usb, 7)},
              {EventOf(kCp2102, "add", "tty", "", kCp2102.Tty(0), 8)}),
       {DeviceArrival(kCp2102)}},
      {"removals and changes listed: taken as present",
       {EventOf(kCp2102, "remove", "usb", "usb_device", kCp2102.usb, 7),
        EventOf(kCp2102, "change", "tty", "", kCp2102.Tty(0), 7)},
       ListedArrivalsOf(kCp2102)},
      {"entries without a path, or of nothing USB",
       {{{"ACTION", "bind"}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}},
        {{"ACTION", "add"}, {"SUBSYSTEM", "tty"}, {"DEVPATH", "/devices/virtual/tty/tty5"}, {"ID_BUS", "usb"},
         {"ID_VENDOR_ID", "0403"}, {"ID_MODEL_ID", "6001"}},
        {{"ACTION", "add"}, {"SUBSYSTEM", "tty"}, {"DEVPATH", ""}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdevSequencer sequencer;
    Replay(sequencer, PlugOf(beside, 30));
    const auto listed = Joined(c.listed, ListingOf(beside, 30));
    EXPECT_EQ(Lines(sequencer.Resync(listed)), c.passed);
    EXPECT_EQ(Lines(sequencer.Resync(listed)), std::vector<std::string>{});
  }
  // A huge listing: a thousand adapters on hubs, once.
  std::vector<Properties> huge;
  for (int i = 0; i < 1000; ++i) {
    Gadget g = At(kFt232, kRoot + "/1-" + std::to_string(2 + i / 100) + "/1-" + std::to_string(2 + i / 100) + "." +
                              std::to_string(1 + i % 100));
    g.serial = "FT" + std::to_string(100000 + i);
    for (Properties& p : ListingOf(g, 2 + i % 126)) huge.push_back(std::move(p));
  }
  UdevSequencer sequencer;
  EXPECT_EQ(sequencer.Resync(huge).size(), 2000u);
  EXPECT_EQ(sequencer.Resync(huge).size(), 0u);
  EXPECT_EQ(sequencer.Resync({}).size(), 2000u);
}

// The monitor's numbers for the events below a USB device: read from that
// device's busnum and devnum in sysfs, as the kernel prints them there.
TEST(UdevMonitorTest, EventsBelowAUsbDeviceGetItsNumbers) {
  using win_devnotify_detail::AddUsbNumbers;
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "velkon-sysfs-XXXXXX").string();
  const fs::path root = mkdtemp(pattern.data());
  const fs::path device = root / kFt232.usb.substr(1);
  fs::create_directories(device);
  std::ofstream(device / "busnum") << "1\n";
  std::ofstream(device / "devnum") << "17\n";
  auto numbers = [&](Properties p) {
    AddUsbNumbers(&p, root.string());
    return (p.count("BUSNUM") ? p["BUSNUM"] : "-") + "/" + (p.count("DEVNUM") ? p["DEVNUM"] : "-");
  };
  const Properties tty = EventOf(kFt232, "add", "tty", "", kFt232.Tty(0), 0);
  auto bare = [](Properties p) {
    p.erase("BUSNUM");
    p.erase("DEVNUM");
    return p;
  };
  struct Case {
    const char* what;
    Properties event;
    std::string numbers;
  } cases[] = {
      {"a port's add", bare(tty), "001/017"},
      {"an interface's bind", bare(EventOf(kFt232, "bind", "usb", "usb_interface", kFt232.Interface(0), 0)),
       "001/017"},
      {"a port's change", With(bare(tty), "ACTION", "change"), "-/-"},
      {"a port's remove: sysfs may hold the next plug by then", With(bare(tty), "ACTION", "remove"), "-/-"},
      {"numbers given are kept", tty, "001/000"},
      {"a USB device's own are the kernel's", bare(EventOf(kFt232, "bind", "usb", "usb_device", kFt232.usb, 0)),
       "-/-"},
      {"no USB device above", With(bare(tty), "DEVPATH", "/devices/virtual/tty/tty5"), "-/-"},
      {"a USB device not in sysfs", With(bare(tty), "DEVPATH", kRoot + "/1-5/1-5:1.0/ttyUSB3/tty/ttyUSB3"), "-/-"},
      {"a path that leaves sysfs and comes back",
       With(bare(tty), "DEVPATH", "/../" + root.filename().string() + kFt232.Tty(0)), "-/-"},
  };
  for (const Case& c : cases) EXPECT_EQ(numbers(c.event), c.numbers) << c.what;
  std::ofstream(device / "devnum") << "junk\n";
  EXPECT_EQ(numbers(bare(tty)), "-/-");
  fs::remove_all(root);
}

// ---- random plugs with events lost ----------------------------------------------

// Thousands of plugs, unplugs and triggers over root ports and hubs, a third
// of them with events lost at random, against what must hold whatever is
// lost: an operation at a path touches nothing elsewhere; a plug seen whole
// is reported exactly; a USB device whose removal is seen leaves nothing
// behind at or below its path; a trigger over devices all reported as they
// are reports nothing; nothing arrives twice.
TEST(UdevSequencerTest, RandomPlugsWithEventsLost) {
  std::mt19937 rng(20261217);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  struct Present {
    Gadget gadget;
    int devnum;
  };
  std::map<std::string, Present> plugged;  // by the USB device's path
  std::map<std::string, std::string> reported;  // id -> "<interface path> of <DEVNUM>", as passed on
  UdevSequencer sequencer;
  int lastDevnum = 1;
  auto newDevnum = [&] {
    for (;;) {  // the kernel's: the next free number after the last, wrapping
      lastDevnum = lastDevnum >= 127 ? 2 : lastDevnum + 1;
      if (std::ranges::none_of(plugged, [&](const auto& e) { return e.second.devnum == lastDevnum; }))
        return lastDevnum;
    }
  };
  auto atOrBelow = [](const std::string& path, const std::string& top) {
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
  };
  // What must be reported at or below `top`: id -> interface path.
  auto ideal = [&](const std::string& top) {
    std::map<std::string, std::string> ids;
    for (const auto& [usb, present] : plugged) {
      if (!atOrBelow(usb, top)) continue;
      const Gadget& g = present.gadget;
      const std::string of = " of " + Number(present.devnum);
      ids[usb] = DeviceArrival(g).substr(1) + of;
      for (int i = 0; i < g.ports; ++i) ids[g.Tty(i)] = PortArrival(g).substr(1) + of;
      if (g.disk) ids[g.Disk()] = kDiskArrival.substr(1) + of;
    }
    return ids;
  };
  auto reportedAt = [&](const std::string& top) {
    auto ids = reported;
    std::erase_if(ids, [&](const auto& e) { return !atOrBelow(e.first, top); });
    return ids;
  };
  auto elsewhere = [&](const std::string& top) {
    auto rest = reported;
    std::erase_if(rest, [&](const auto& e) { return atOrBelow(e.first, top); });
    return rest;
  };
  std::string log;  // the operation, and each event as taken or lost
  // Passes the events, each lost with probability `loss`; false on a double arrival.
  auto take = [&](const std::vector<Properties>& events, double loss, std::size_t* passed) {
    for (const Properties& e : events) {
      const bool lost = loss > 0 && chance(loss);
      log += std::string(lost ? "  lost " : "  ") + e.at("ACTION") + " " + e.at("DEVPATH") + "\n";
      if (lost) continue;
      for (const auto& change : sequencer.Take(e)) {
        ++*passed;
        const std::string& id = change.device.id;
        if (change.change == Change::Arrival) {
          if (reported.count(id) != 0) {
            ADD_FAILURE() << "arrived twice: " << id << "\n" << log;
            return false;
          }
          // Which plug brought it: the same chip plugged again brings the same paths.
          reported[id] = change.device.interfaces.at(0).path + " of " + (e.count("DEVNUM") ? e.at("DEVNUM") : "?");
          log += "    +" + id + "\n";
        } else {
          reported.erase(id);
          log += "    -" + id + "\n";
        }
      }
    }
    return true;
  };
  const Gadget kinds[] = {kFt232, kFt2232, kCp2102, kStick, kKeyboard, kHub};
  const std::string roots[] = {kRoot + "/1-2", kRoot + "/1-3", kRoot + "/1-4"};
  const std::string all = "/devices";
  for (int op = 0; op < 4000; ++op) {
    log = "operation " + std::to_string(op) + ":";
    const double loss = chance(0.3) ? 0.35 : 0.0;
    const double r = std::uniform_real_distribution<double>(0, 1)(rng);
    if (r < 0.4) {
      std::vector<std::string> free;
      for (const std::string& root : roots) {
        if (plugged.count(root) == 0) free.push_back(root);
        if (auto hub = plugged.find(root); hub != plugged.end() && hub->second.gadget.driver == "hub") {
          for (const char* port : {".1", ".2"}) {
            const std::string child = root + "/" + root.substr(root.rfind('/') + 1) + port;
            if (plugged.count(child) == 0) free.push_back(child);
          }
        }
      }
      if (free.empty()) continue;
      const std::string at = free[pick(free.size())];
      Gadget g = At(kinds[pick(std::size(kinds) - (at.find('.') != std::string::npos ? 1 : 0))], at);
      const int devnum = newDevnum();
      plugged[at] = {g, devnum};
      log += " plug " + g.vendor + ":" + g.model + " at " + at + " as " + std::to_string(devnum) + "\n";
      const auto before = elsewhere(at);
      std::size_t passed = 0;
      if (!take(PlugOf(g, devnum), loss, &passed)) return;
      ASSERT_EQ(elsewhere(at), before) << log;
      if (loss == 0) {
        ASSERT_EQ(reportedAt(at), ideal(at)) << log;
      }
    } else if (r < 0.75) {
      if (plugged.empty()) continue;
      auto it = plugged.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(plugged.size())));
      const std::string at = it->first;
      log += " unplug " + at + "\n";
      // What is below a hub leaves first, then the hub.
      std::vector<Properties> events;
      for (auto child = plugged.upper_bound(at); child != plugged.end() && atOrBelow(child->first, at); ++child)
        events = Joined(events, UnplugOf(child->second.gadget, child->second.devnum));
      events = Joined(events, UnplugOf(it->second.gadget, it->second.devnum));
      std::erase_if(plugged, [&](const auto& e) { return atOrBelow(e.first, at); });
      const auto before = elsewhere(at);
      // Lose the events up front, to know whether the device's own removal came.
      std::vector<Properties> seen;
      bool removalSeen = false;
      for (Properties& e : events) {
        if (loss > 0 && chance(loss)) {
          log += "  lost " + e.at("ACTION") + " " + e.at("DEVPATH") + "\n";
          continue;
        }
        removalSeen |= e.at("ACTION") == "remove" && e.at("DEVPATH") == at;
        seen.push_back(std::move(e));
      }
      std::size_t passed = 0;
      if (!take(seen, 0, &passed)) return;
      ASSERT_EQ(elsewhere(at), before) << log;
      if (removalSeen) {
        ASSERT_EQ(reportedAt(at), (std::map<std::string, std::string>{})) << log;
      }
    } else {
      const bool ttyOnly = chance(0.5);
      const std::string action = r < 0.95 ? "add" : "change";
      log += " trigger --action=" + action + (ttyOnly ? " --subsystem-match=tty\n" : "\n");
      std::vector<Properties> events;
      for (const auto& [usb, present] : plugged)  // in sysfs order: a hub before what is below it
        events = Joined(events, TriggerOf(present.gadget, present.devnum, ttyOnly ? Seen::kTtyOnly : Seen::kAll,
                                          action));
      const bool synced = reportedAt(all) == ideal(all);
      std::size_t passed = 0;
      if (!take(events, loss, &passed)) return;
      if (synced) {
        ASSERT_EQ(passed, 0u) << log;
        ASSERT_EQ(reportedAt(all), ideal(all)) << log;
      }
    }
  }
  // A device plugged into every free port, then everything pulled out, nothing
  // lost: nothing is left, not even what left unseen before.
  log = "the end:\n";
  std::vector<Properties> events;
  for (const std::string& root : roots) {
    if (plugged.count(root) != 0) continue;
    const int devnum = newDevnum();
    plugged[root] = {At(kKeyboard, root), devnum};
    events = Joined(events, PlugOf(plugged[root].gadget, devnum));
  }
  for (auto it = plugged.rbegin(); it != plugged.rend(); ++it)
    events = Joined(events, UnplugOf(it->second.gadget, it->second.devnum));
  plugged.clear();
  std::size_t passed = 0;
  ASSERT_TRUE(take(events, 0, &passed));
  EXPECT_EQ(reported, (std::map<std::string, std::string>{})) << log;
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

// ---- the monitor's thread against a source of our own ------------------------------

using win_devnotify_detail::UdevMonitor;
using win_devnotify_detail::UdevSource;

// What the test scripts: the queue (an empty entry: an overrun, as a receive
// failing with ENOBUFS tells it) and the lists the enumerations give, the
// last one again once they run out.
struct Script {
  std::mutex mutex;
  std::deque<std::optional<Properties>> queue;
  std::vector<std::vector<Properties>> listings;
  int enumerations = 0;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable while the queue is not empty
  ~Script() { ::close(fd); }

  void Push(std::vector<std::optional<Properties>> entries) {
    std::lock_guard lock(mutex);
    for (auto& e : entries) queue.push_back(std::move(e));
    const std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) ADD_FAILURE() << "eventfd";
  }
  int Enumerations() {
    std::lock_guard lock(mutex);
    return enumerations;
  }
};

class ScriptedSource : public UdevSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  bool Open() override { return true; }
  void Close() override {}
  int fd() const override { return script_->fd; }
  Received Receive(Properties* event) override {
    std::lock_guard lock(script_->mutex);
    if (script_->queue.empty()) {
      std::uint64_t n = 0;
      if (::read(script_->fd, &n, sizeof n) < 0 && errno != EAGAIN) ADD_FAILURE() << "eventfd";
      return Received::kNone;
    }
    std::optional<Properties> next = std::move(script_->queue.front());
    script_->queue.pop_front();
    if (!next) return Received::kOverrun;
    *event = std::move(*next);
    return Received::kEvent;
  }
  std::vector<Properties> Enumerate() override {
    std::lock_guard lock(script_->mutex);
    const auto& listings = script_->listings;
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(script_->enumerations++), listings.size() - 1);
    return listings.at(i);
  }

 private:
  std::shared_ptr<Script> script_;
};

std::mutex g_sunkMutex;
std::vector<std::string> g_sunk;  // "+DEVPATH" / "-DEVPATH", as the sink got them

void SinkChange(const win_devnotify_detail::UdevChange& change) {
  std::lock_guard lock(g_sunkMutex);
  g_sunk.push_back((change.change == Change::Arrival ? "+" : "-") + change.device.id);
}
std::vector<std::string> Sunk() {
  std::lock_guard lock(g_sunkMutex);
  return g_sunk;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::optional<Properties>> Queued(const std::vector<Properties>& events) {
  return {events.begin(), events.end()};
}

// The monitor's thread, told of an overrun by its source, takes what is still
// queued, lists the devices present once, and passes exactly what changed.
// Checked with a plug of its own queued once the enumerations are done: its
// arrival comes after everything before it.
TEST(UdevMonitorTest, AnOverrunBringsTheNetChanges) {
  const Gadget a = At(kFt232, kRoot + "/1-2");
  const Gadget c = At(kCp2102, kRoot + "/1-3");
  const Gadget b = At(kFt2232, kRoot + "/1-3");  // in c's socket
  const Gadget s = At(kStick, kRoot + "/1-4");
  const Gadget k = At(kKeyboard, kRoot + "/1-5");
  const Gadget marker = At(kKeyboard, kRoot + "/1-6");
  const Gadget q = At(kFt232, kRoot + "/1-7");   // plugged while the devices are listed
  const Gadget r = At(kCp2102, kRoot + "/1-8");  // pulled while the devices are listed
  const std::vector<Properties> before = Joined(Joined(ListingOf(a, 7), ListingOf(c, 8)), ListingOf(s, 9));
  const std::vector<Properties> after = Joined(Joined(ListingOf(s, 9), ListingOf(b, 12)), ListingOf(k, 13));
  const std::optional<Properties> overrun;
  auto cat = [](std::vector<std::optional<Properties>> x, const std::vector<std::optional<Properties>>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  struct Case {
    const char* what;
    std::vector<std::optional<Properties>> queued;
    int enumerations;  // Start's included
    std::vector<std::string> sunk;
    std::vector<Properties> listedToo, queuedAfter;  // listed besides `after`; queued after the listing
  } cases[] = {
      // a's tty removal came; then a pulled, c swapped for b and k plugged
      // with their events lost, but for b's second port's add, still queued.
      {"an overrun",
       cat(cat(Queued({EventOf(a, "remove", "tty", "", a.Tty(0), 7)}), {overrun}),
           Queued({EventOf(b, "add", "tty", "", b.Tty(1), 12)})),
       2,
       {"-" + a.Tty(0), "-" + c.Tty(0), "-" + c.usb, "+" + b.usb, "+" + b.Tty(1), "-" + a.usb, "+" + b.Tty(0),
        "+" + k.usb},
       {},
       {}},
      {"two overruns in a row: one listing",
       cat(cat(cat(Queued({EventOf(a, "remove", "tty", "", a.Tty(0), 7)}), {overrun, overrun}),
               Queued({EventOf(b, "add", "tty", "", b.Tty(1), 12)})),
           {overrun}),
       2,
       {"-" + a.Tty(0), "-" + c.Tty(0), "-" + c.usb, "+" + b.usb, "+" + b.Tty(1), "-" + a.usb, "+" + b.Tty(0),
        "+" + k.usb},
       {},
       {}},
      // Start's listing already has what the queued events tell: they pass
      // nothing, and the overrun's listing only what changed since.
      {"an overrun while Start lists the devices",
       cat(Queued(Joined(PlugOf(a, 7), TriggerOf(s, 9, Seen::kAll))), {overrun}),
       2,
       {"-" + a.Tty(0), "-" + c.Tty(0), "-" + a.usb, "-" + c.usb, "+" + b.usb, "+" + b.Tty(0), "+" + b.Tty(1),
        "+" + k.usb},
       {},
       {}},
      {"no overrun: no listing", Queued({EventOf(a, "remove", "tty", "", a.Tty(0), 7)}), 1, {"-" + a.Tty(0)}, {}, {}},
      // The listing caught q without its port yet and r before its removal:
      // the events queued after it finish both.
      {"a plug and a pull racing the listing",
       {overrun},
       2,
       {"-" + a.Tty(0), "-" + c.Tty(0), "-" + a.usb, "-" + c.usb, "+" + b.usb, "+" + b.Tty(0), "+" + b.Tty(1),
        "+" + k.usb, "+" + r.usb, "+" + r.Tty(0), "+" + q.usb, "+" + q.Tty(0), "-" + r.Tty(0), "-" + r.usb},
       Joined(ListingOf(q, 14, false), ListingOf(r, 15)),
       {EventOf(q, "add", "tty", "", q.Tty(0), 14), EventOf(q, "bind", "usb", "usb_device", q.usb, 14),
        EventOf(r, "remove", "tty", "", r.Tty(0), 15), EventOf(r, "remove", "usb", "usb_device", r.usb, 15)}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto script = std::make_shared<Script>();
    script->listings = {before, Joined(after, cs.listedToo)};
    {
      std::lock_guard lock(g_sunkMutex);
      g_sunk.clear();
    }
    script->Push(cs.queued);
    UdevMonitor monitor(&SinkChange, "/nonexistent", std::make_unique<ScriptedSource>(script));
    ASSERT_TRUE(monitor.Start());
    EXPECT_EQ(monitor.present().size(), 6u);  // a, c and s, each with its port or disk
    ASSERT_TRUE(WaitFor([&] { return script->Enumerations() >= cs.enumerations; }));
    script->Push(Queued(cs.queuedAfter));
    script->Push(Queued({EventOf(marker, "bind", "usb", "usb_device", marker.usb, 30)}));
    ASSERT_TRUE(WaitFor([&] { return !Sunk().empty() && Sunk().back() == "+" + marker.usb; }));
    monitor.Stop();
    std::vector<std::string> sunk = Sunk();
    sunk.pop_back();
    EXPECT_EQ(sunk, cs.sunk);
    EXPECT_EQ(script->Enumerations(), cs.enumerations);
  }
}

// Driven by hand (not started), the monitor does as its thread does.
TEST(UdevMonitorTest, QueuedEventsAndAnOverrunTakenByHand) {
  auto script = std::make_shared<Script>();
  const Gadget a = At(kFt232, kRoot + "/1-2");
  script->listings = {{}};
  {
    std::lock_guard lock(g_sunkMutex);
    g_sunk.clear();
  }
  UdevMonitor monitor(&SinkChange, "/nonexistent", std::make_unique<ScriptedSource>(script));
  script->Push(Queued(PlugOf(a, 7)));
  monitor.ReceiveQueued();
  EXPECT_EQ(Sunk(), (std::vector<std::string>{"+" + a.usb, "+" + a.Tty(0)}));
  script->Push({std::nullopt});
  monitor.ReceiveQueued();
  EXPECT_EQ(Sunk(), (std::vector<std::string>{"+" + a.usb, "+" + a.Tty(0), "-" + a.Tty(0), "-" + a.usb}));
  EXPECT_EQ(script->Enumerations(), 1);
}

}  // namespace
