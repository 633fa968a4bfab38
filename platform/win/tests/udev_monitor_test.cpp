#include "fake_udevd.h"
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

TEST(UdevConversionTest, ListedEntriesBecomeWindowsDevicePaths) {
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
      {"a dual chip's second port: channel B",
       With(With(With(kFtdiPort, "ID_USB_INTERFACE_NUM", "01"), "ID_MODEL_ID", "6010"), "DEVPATH",
            "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.1/ttyUSB1/tty/ttyUSB1"),
       "\\\\?\\FTDIBUS#VID_0403+PID_6010+FT12AB34B#0000#" + com, ""},
      {"a quad chip's fourth port, its number from the interface's name",
       With(With(With(kFtdiPort, "ID_USB_INTERFACE_NUM", ""), "ID_MODEL_ID", "6011"), "DEVPATH",
            "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.3/ttyUSB3/tty/ttyUSB3"),
       "\\\\?\\FTDIBUS#VID_0403+PID_6011+FT12AB34D#0000#" + com, ""},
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
      {"USB interface", With(kFtdiDevice, "DEVTYPE", "usb_interface"), "", ""},
      {"console tty", {{"ACTION", "add"}, {"SUBSYSTEM", "tty"}, {"DEVPATH", "/devices/virtual/tty/tty5"}}, "", ""},
      {"SATA disk", With(kDisk, "ID_BUS", "ata"), "", ""},
      {"bad vendor", With(With(kFtdiDevice, "ID_VENDOR_ID", "04g3"), "PRODUCT", ""), "", ""},
      {"no DEVPATH", With(kFtdiDevice, "DEVPATH", ""), "", ""},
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

// What an entry names does not depend on its ACTION: the sequencer decides
// what arrives and what leaves, from listings.
TEST(UdevConversionTest, TheActionIsNotRead) {
  for (const Properties& p : {kFtdiDevice, kFtdiPort, kCp210xPort, kDisk}) {
    const auto named = FromUdevProperties(With(p, "ACTION", ""));
    ASSERT_EQ(named.change, Change::Arrival) << p.at("DEVPATH");
    ASSERT_EQ(named.device.interfaces.size(), 1u);
    for (const char* action : {"add", "bind", "change", "unbind", "remove", "move"}) {
      const auto out = FromUdevProperties(With(p, "ACTION", action));
      EXPECT_EQ(out.change, Change::Arrival) << action << " " << p.at("DEVPATH");
      EXPECT_EQ(out.device.id, named.device.id) << action;
      ASSERT_EQ(out.device.interfaces.size(), 1u) << action;
      EXPECT_EQ(out.device.interfaces[0].path, named.device.interfaces[0].path) << action;
      EXPECT_EQ(out.device.hardwareId + out.device.instance, named.device.hardwareId + named.device.instance);
    }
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

const std::string kUsb = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";

TEST(UdevConversionTest, UsbDeviceDevpath) {
  using win_devnotify_detail::UsbDeviceDevpath;
  EXPECT_EQ(UsbDeviceDevpath(kFtdiPort.at("DEVPATH")), kUsb);
  EXPECT_EQ(UsbDeviceDevpath(kUsb + "/1-2:1.0"), kUsb);
  EXPECT_EQ(UsbDeviceDevpath(kUsb), kUsb);
  EXPECT_EQ(UsbDeviceDevpath("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/ttyUSB4/tty/ttyUSB4"),
            kUsb + "/1-2.3");
  EXPECT_EQ(UsbDeviceDevpath("/devices/virtual/tty/tty5"), "/devices/virtual/tty/tty5");
  EXPECT_EQ(UsbDeviceDevpath(""), "");
}

// ---- listings and what they pass on ------------------------------------------------

using win_devnotify_detail::UdevChange;
using win_devnotify_detail::UdevSequencer;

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

const Gadget kFt4232{kRoot + "/1-2", "0403", "6011", "FT44QQ01", "ftdi_sio", 4};

std::string Number(int devnum) {
  char text[16];
  std::snprintf(text, sizeof text, "%03d", devnum);
  return text;
}

// An entry as udev shows it: the identity usb_id gives everything below the
// USB device, and the numbers (the kernel's on the USB device, the monitor's
// on the rest).
Properties EntryOf(const Gadget& g, const std::string& action, const std::string& subsystem,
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
  if (subsystem == "tty") {
    const std::string path = devpath.substr(0, devpath.find("/ttyUSB"));
    p["ID_USB_INTERFACE_NUM"] = "0" + path.substr(path.size() - 1);
  }
  if (g.disk && subsystem == "block") {
    p["ID_VENDOR"] = "SanDisk";
    p["ID_MODEL"] = "Cruzer_Blade";
    p["ID_REVISION"] = "1.00";
  }
  if (devnum > 0) {
    p["BUSNUM"] = "001";
    p["DEVNUM"] = Number(devnum);
  }
  return p;
}

// What an enumeration lists for a plugged gadget: the USB device as "bind",
// then its interfaces, ports and disk as "add", each with the numbers.
std::vector<Properties> ListingOf(const Gadget& g, int devnum, bool ports = true) {
  std::vector<Properties> e = {EntryOf(g, "bind", "usb", "usb_device", g.usb, devnum)};
  for (int i = 0; i < std::max(g.ports, 1); ++i) {
    e.push_back(EntryOf(g, "add", "usb", "usb_interface", g.Interface(i), devnum));
    if (i < g.ports && ports) {
      e.push_back(EntryOf(g, "add", "usb-serial", "", g.Port(i), devnum));
      e.push_back(EntryOf(g, "add", "tty", "", g.Tty(i), devnum));
    }
    if (g.disk) e.push_back(EntryOf(g, "add", "block", "disk", g.Disk(), devnum));
  }
  return e;
}

std::vector<Properties> Joined(std::vector<Properties> a, const std::vector<Properties>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kUsbClass = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const std::string kComClass = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string DeviceArrival(const Gadget& g) {
  const std::string id = g.serial.empty() ? "0&" + g.usb.substr(g.usb.rfind('/') + 1) : g.serial;
  return "+\\\\?\\USB#VID_" + Upper(g.vendor) + "&PID_" + Upper(g.model) + "#" + id + "#" + kUsbClass;
}
// An FTDI chip's ports by channel letter, A for the first interface.
std::string PortArrival(const Gadget& g, int i) {
  if (g.driver != "ftdi_sio") return DeviceArrival(g).substr(0, DeviceArrival(g).size() - kUsbClass.size()) + kComClass;
  return "+\\\\?\\FTDIBUS#VID_0403+PID_" + Upper(g.model) + "+" + g.serial + static_cast<char>('A' + i) + "#0000#" +
         kComClass;
}
const std::string kDiskArrival =
    "+\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#4C530001120612119403&0#"
    "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

// What a listing of a new gadget passes on: the device first (an FTDI chip
// only once it has a port), then its ports or disk.
std::vector<std::string> ArrivalsOf(const Gadget& g, bool ports = true) {
  std::vector<std::string> out;
  if (g.driver != "ftdi_sio" || (ports && g.ports > 0)) out.push_back(DeviceArrival(g));
  for (int i = 0; i < (ports ? g.ports : 0); ++i) out.push_back(PortArrival(g, i));
  if (g.disk) out.push_back(kDiskArrival);
  return out;
}
// What leaves, in the kernel's order: ports and disk, then the device (an
// FTDI chip only when it arrived).
std::vector<std::string> RemovalsOf(const Gadget& g, bool arrived = true) {
  std::vector<std::string> out;
  for (int i = 0; i < g.ports; ++i) out.push_back("-" + g.Tty(i));
  if (g.disk) out.push_back("-" + g.Disk());
  if (arrived) out.push_back("-" + g.usb);
  return out;
}

std::vector<std::string> Lines(const std::vector<UdevChange>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes)
    out.push_back(change.change == Change::Arrival ? "+" + change.device.interfaces.at(0).path
                                                   : "-" + change.device.id);
  return out;
}

const Gadget kGadgets[] = {kFt232, kFt2232, kFt4232, kCp2102, kStick, kKeyboard};

// A listing against what was reported before it, for every kind of device:
// nothing for what is unchanged, removals for what is gone or has another
// number or is another device, arrivals for what is new; removals first; a
// second call with the same listing passes nothing.
TEST(UdevSequencerTest, ResyncPassesTheDifference) {
  for (const Gadget& g : kGadgets) {
    SCOPED_TRACE(g.vendor + ":" + g.model);
    const bool ftdi = g.driver == "ftdi_sio";
    Gadget other = g;  // another chip of the same kind in the same socket
    other.serial = g.serial.empty() ? "" : "X" + g.serial.substr(1);
    other.model = g.serial.empty() ? "c31d" : g.model;
    Gadget unnamed = g;  // udev's rules did not give its serial number
    unnamed.serial.clear();
    std::vector<std::string> portsGone, portArrivals;
    for (int i = 0; i < g.ports; ++i) portsGone.push_back("-" + g.Tty(i));
    for (int i = 0; i < g.ports; ++i) portArrivals.push_back(PortArrival(g, i));
    struct Case {
      const char* what;
      std::vector<Properties> before, listed;
      std::vector<std::string> passed;
    } cases[] = {
        {"unchanged", ListingOf(g, 7), ListingOf(g, 7), {}},
        {"gone", ListingOf(g, 7), {}, RemovalsOf(g)},
        {"plugged again: another number", ListingOf(g, 7), ListingOf(g, 9), Joined(RemovalsOf(g), ArrivalsOf(g))},
        {"new", {}, ListingOf(g, 7), ArrivalsOf(g)},
        {"another device, the same number", ListingOf(other, 7), ListingOf(g, 7),
         Joined(RemovalsOf(other), ArrivalsOf(g))},
        {"its serial number on one side only", ListingOf(unnamed, 7), ListingOf(g, 7), {}},
        {"numbers on one side only", ListingOf(g, 0), ListingOf(g, 7), {}},
        // ftdi_sio unloaded: the ports leave; the device stays, an FTDI
        // chip's too, as it arrived in this plug.
        {"its ports gone, its device still there", ListingOf(g, 7), ListingOf(g, 7, false), portsGone},
        {"its ports back", ListingOf(g, 7, false), ListingOf(g, 7),
         g.ports == 0 ? std::vector<std::string>{}
         : ftdi       ? ArrivalsOf(g)
                      : portArrivals},
        {"plugged again without its ports yet", ListingOf(g, 7), ListingOf(g, 9, false),
         Joined(RemovalsOf(g), ArrivalsOf(g, false))},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      UdevSequencer sequencer;
      sequencer.Resync(c.before);
      const auto changes = sequencer.Resync(c.listed);
      EXPECT_EQ(Lines(changes), c.passed);
      const auto firstArrival = std::ranges::find(changes, Change::Arrival, &UdevChange::change);
      EXPECT_TRUE(
          std::none_of(firstArrival, changes.end(), [](const auto& ch) { return ch.change == Change::Removal; }));
      EXPECT_EQ(Lines(sequencer.Resync(c.listed)), std::vector<std::string>{});
      // It holds exactly what it reported: an empty listing removes it all.
      const std::size_t held = sequencer.Reported().size();
      EXPECT_EQ(sequencer.Resync({}).size(), held);
      EXPECT_TRUE(sequencer.Reported().empty());
    }
  }
}

// The kernel's order of removal below a hub: each device after everything
// below it, the devices on one hub by port number (10 after 9), each after
// its ports and disk; then a hub plugged again under another number ends what
// is below it, while what is listed below it with its own number stays.
TEST(UdevSequencerTest, AHubAndWhatIsBelowIt) {
  const Gadget hub = kHub;
  const Gadget inner = At(kHub, hub.usb + "/1-2.1");
  const Gadget deep = At(kFt232, inner.usb + "/1-2.1.4");
  const Gadget nine = At(kCp2102, hub.usb + "/1-2.9");
  const Gadget ten = At(kStick, hub.usb + "/1-2.10");
  const Gadget beside = At(kFt2232, kRoot + "/1-3");
  std::vector<Properties> all;
  int devnum = 20;
  for (const Gadget* g : {&hub, &inner, &deep, &nine, &ten, &beside}) all = Joined(all, ListingOf(*g, devnum++));
  {
    UdevSequencer sequencer;
    // Listed children first: still reported parents first.
    std::vector<Properties> reversed = all;
    std::ranges::reverse(reversed);
    EXPECT_EQ(Lines(sequencer.Resync(reversed)),
              Joined(Joined(Joined(ArrivalsOf(hub), ArrivalsOf(inner)), ArrivalsOf(deep)),
                     Joined(Joined(ArrivalsOf(nine), ArrivalsOf(ten)), ArrivalsOf(beside))));
    EXPECT_EQ(Lines(sequencer.Resync(ListingOf(beside, 25))),
              (std::vector<std::string>{"-" + deep.Tty(0), "-" + nine.Tty(0), "-" + ten.Disk(), "-" + deep.usb,
                                        "-" + inner.usb, "-" + nine.usb, "-" + ten.usb, "-" + hub.usb}));
  }
  UdevSequencer sequencer;
  sequencer.Resync(all);
  // The hub plugged again with all its events lost, and of what was below
  // it only inner and deep plugged into it again, under new numbers.
  const std::vector<Properties> now =
      Joined(Joined(Joined(ListingOf(hub, 40), ListingOf(inner, 41)), ListingOf(deep, 42)), ListingOf(beside, 25));
  EXPECT_EQ(Lines(sequencer.Resync(now)),
            Joined((std::vector<std::string>{"-" + deep.Tty(0), "-" + nine.Tty(0), "-" + ten.Disk(), "-" + deep.usb,
                                              "-" + inner.usb, "-" + nine.usb, "-" + ten.usb, "-" + hub.usb}),
                   Joined(Joined(ArrivalsOf(hub), ArrivalsOf(inner)), ArrivalsOf(deep))));
  EXPECT_EQ(Lines(sequencer.Resync(now)), std::vector<std::string>{});
}

// Listings no quiet system gives: each passes something sound, and once.
TEST(UdevSequencerTest, ATornOrStrangeListingIsSound) {
  const Gadget beside = At(kCp2102, kRoot + "/1-3");
  auto bare = [](std::vector<Properties> v) {
    for (Properties& p : v)
      if (p.at("SUBSYSTEM") != "usb" || p.count("DEVTYPE") == 0 || p.at("DEVTYPE") != "usb_device")
        for (const char* name : {"ID_VENDOR_ID", "ID_MODEL_ID", "ID_SERIAL_SHORT", "BUSNUM", "DEVNUM"}) p.erase(name);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<Properties> listed;
    std::vector<std::string> passed;
  } cases[] = {
      {"a device listed twice: the first counts", Joined(ListingOf(kFt232, 7), ListingOf(kFt232, 9)),
       ArrivalsOf(kFt232)},
      {"a port without its USB device: nothing yet", {EntryOf(kFt232, "add", "tty", "", kFt232.Tty(0), 7)}, {}},
      {"a port read after its device was plugged again: waits for the next listing",
       Joined({EntryOf(kCp2102, "bind", "usb", "usb_device", kCp2102.usb, 7)},
              {EntryOf(kCp2102, "add", "tty", "", kCp2102.Tty(0), 8)}),
       {DeviceArrival(kCp2102)}},
      {"an FTDI port read after its chip was plugged again: the chip waits too",
       Joined({EntryOf(kFt232, "bind", "usb", "usb_device", kFt232.usb, 7)},
              {EntryOf(kFt232, "add", "tty", "", kFt232.Tty(0), 8)}),
       {}},
      {"a port that carries nothing of its own: its device's entry tells", bare(ListingOf(kFt2232, 7)),
       ArrivalsOf(kFt2232)},
      {"whatever ACTION the entries carry", {EntryOf(kCp2102, "remove", "usb", "usb_device", kCp2102.usb, 7),
                                              EntryOf(kCp2102, "change", "tty", "", kCp2102.Tty(0), 7)},
       ArrivalsOf(kCp2102)},
      {"entries without a path, or of nothing USB",
       {{{"ACTION", "bind"}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}},
        {{"ACTION", "add"}, {"SUBSYSTEM", "tty"}, {"DEVPATH", "/devices/virtual/tty/tty5"}, {"ID_BUS", "usb"},
         {"ID_VENDOR_ID", "0403"}, {"ID_MODEL_ID", "6001"}},
        {{"ACTION", "add"}, {"SUBSYSTEM", "tty"}, {"DEVPATH", ""}},
        {{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"DEVPATH", kRoot + "/1-5"}, {"BUSNUM", "x"}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdevSequencer sequencer;
    sequencer.Resync(ListingOf(beside, 30));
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
  EXPECT_EQ(sequencer.Reported().size(), 2000u);
  EXPECT_EQ(sequencer.Resync({}).size(), 2000u);
  EXPECT_TRUE(sequencer.Reported().empty());
}

// The numbers of the USB device above a listed port or disk, read from that
// device's busnum and devnum in sysfs, as the kernel prints them there.
TEST(UdevMonitorTest, EntriesBelowAUsbDeviceGetItsNumbers) {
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
  const Properties tty = EntryOf(kFt232, "add", "tty", "", kFt232.Tty(0), 0);
  struct Case {
    const char* what;
    Properties entry;
    std::string numbers;
  } cases[] = {
      {"a port", tty, "001/017"},
      {"an interface", EntryOf(kFt232, "add", "usb", "usb_interface", kFt232.Interface(0), 0), "001/017"},
      {"without ACTION", With(tty, "ACTION", ""), "001/017"},
      {"numbers given are kept", EntryOf(kFt232, "add", "tty", "", kFt232.Tty(0), 3), "001/003"},
      {"a USB device's own are the kernel's", EntryOf(kFt232, "bind", "usb", "usb_device", kFt232.usb, 0), "-/-"},
      {"no USB device above", With(tty, "DEVPATH", "/devices/virtual/tty/tty5"), "-/-"},
      {"a USB device not in sysfs", With(tty, "DEVPATH", kRoot + "/1-5/1-5:1.0/ttyUSB3/tty/ttyUSB3"), "-/-"},
      {"a path that leaves sysfs and comes back",
       With(tty, "DEVPATH", "/../" + root.filename().string() + kFt232.Tty(0)), "-/-"},
  };
  for (const Case& c : cases) EXPECT_EQ(numbers(c.entry), c.numbers) << c.what;
  std::ofstream(device / "devnum") << "junk\n";
  EXPECT_EQ(numbers(tty), "-/-");
  fs::remove_all(root);
}

void Ignore(const UdevChange&) {}


// ---- the monitor against a source of our own ---------------------------------------

using velkon_test::Udevd;
using velkon_test::UdevdSource;
using win_devnotify_detail::UdevMonitor;
using win_devnotify_detail::UdevSource;

// What a sink got, one line each: "+<interface path>" or "-<DEVPATH>".
struct Sunk {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  UdevMonitor::Sink Sink() {
    return [this](const UdevChange& change) { Add(::Lines({change}).at(0)); };
  }
};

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

// A monitor, not started, on a fake udevd that lists `listed`.
struct MonitorOnUdevd {
  explicit MonitorOnUdevd(const std::vector<Properties>& listed = {}) { udevd->Change(listed, {}); }
  std::shared_ptr<Udevd> udevd = std::make_shared<Udevd>();
  Sunk sunk;
  UdevMonitor monitor{sunk.Sink(), "/nonexistent", std::make_unique<UdevdSource>(udevd)};
};

const Gadget kA = At(kFt232, kRoot + "/1-2");
const Gadget kB = At(kFt2232, kRoot + "/1-3");
const Gadget kC = At(kCp2102, kRoot + "/1-4");

// A turn takes whatever is queued and lists once: what the events say
// decides nothing. A removal of a device still listed (an old event queued
// behind a new plug) removes nothing; an add of one not listed (already gone
// again) adds nothing; an overrun only makes the turn list as any event
// does; a turn finds what no event told of.
TEST(UdevMonitorTest, ATurnReportsWhatTheListingShowsWhateverTheEventsSay) {
  MonitorOnUdevd on;
  auto& [udevd, sunk, monitor] = on;
  const std::optional<Properties> overrun;
  struct Step {
    const char* what;
    std::vector<Properties> listed;
    std::vector<std::optional<Properties>> queued;
    std::vector<std::string> passed;
  } steps[] = {
      {"a plugged, its events queued", ListingOf(kA, 7),
       Queued({EntryOf(kA, "add", "usb", "usb_device", kA.usb, 7), EntryOf(kA, "add", "tty", "", kA.Tty(0), 7)}),
       ArrivalsOf(kA)},
      {"a stale removal of a, which is still there", ListingOf(kA, 7),
       Queued({EntryOf(kA, "remove", "tty", "", kA.Tty(0), 7), EntryOf(kA, "remove", "usb", "usb_device", kA.usb, 7)}),
       {}},
      {"an add of c, gone again before the listing", ListingOf(kA, 7),
       Queued({EntryOf(kC, "add", "usb", "usb_device", kC.usb, 8), EntryOf(kC, "add", "tty", "", kC.Tty(0), 8)}),
       {}},
      {"a synthetic add of everything", ListingOf(kA, 7), Queued(ListingOf(kA, 7)), {}},
      {"a replaced by b under a hub's swap, events lost: an overrun", ListingOf(kB, 9), {overrun},
       Joined(RemovalsOf(kA), ArrivalsOf(kB))},
      {"b's events arriving late, after it was pulled and c plugged", ListingOf(kC, 11),
       Queued(ListingOf(kB, 9)), Joined(RemovalsOf(kB), ArrivalsOf(kC))},
      {"no event at all: still a listing", ListingOf(kC, 11), {}, {}},
  };
  int enumerations = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    udevd->Change(step.listed, step.queued);
    const std::size_t before = sunk.Lines().size();
    monitor.ReceiveQueued();
    EXPECT_TRUE(udevd->Drained());
    EXPECT_EQ(udevd->Enumerations(), ++enumerations);
    EXPECT_EQ(monitor.listings(), enumerations);
    const std::vector<std::string> lines = sunk.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), step.passed);
  }
}

// udevd's initialisation time on every entry, from `first` on, as udevd
// gives each node it takes the add of.
std::vector<Properties> Stamped(std::vector<Properties> entries, long first) {
  for (Properties& p : entries) p["USEC_INITIALIZED"] = std::to_string(first++);
  return entries;
}
// The node at `path` made again: udevd gave it a new time.
std::vector<Properties> MadeAgain(std::vector<Properties> entries, const std::string& path, long usec) {
  for (Properties& p : entries)
    if (p.at("DEVPATH") == path) p["USEC_INITIALIZED"] = std::to_string(usec);
  return entries;
}
std::vector<std::optional<Properties>> AsEvents(const char* action, std::vector<Properties> entries) {
  for (Properties& p : entries) p["ACTION"] = action;
  return Queued(entries);
}

// A device or port removed and made again between two listings, at the same
// path with the same numbers, is another instance, and udevd's
// initialisation time tells it: it leaves and arrives again (a port alone,
// a USB device with its ports). What stayed and only sent events (a
// trigger, a change) reports nothing. Without a time on both sides, as on
// the bench, only numbers and identity tell.
TEST(UdevMonitorTest, AnInstanceMadeAgainLeavesAndArrivesAgain) {
  const Gadget dual = At(kFt2232, kRoot + "/1-2");
  const Gadget cp = At(kCp2102, kRoot + "/1-3");
  const std::vector<Properties> plain = Joined(ListingOf(dual, 2), ListingOf(cp, 3));
  const std::vector<Properties> before = Joined(Stamped(ListingOf(dual, 2), 1000), Stamped(ListingOf(cp, 3), 2000));
  const std::vector<Properties> bothMadeAgain =
      Joined(Stamped(ListingOf(dual, 2), 5000), Stamped(ListingOf(cp, 3), 6000));
  const std::vector<Properties> dualMadeAgain = Joined(Stamped(ListingOf(dual, 2), 5000), Stamped(ListingOf(cp, 3), 2000));
  const std::optional<Properties> overrun;
  const auto rebind = Queued({EntryOf(dual, "remove", "tty", "", dual.Tty(1), 2),
                              EntryOf(dual, "add", "tty", "", dual.Tty(1), 2)});
  struct Case {
    const char* what;
    std::vector<Properties> before, listed;
    std::vector<std::optional<Properties>> queued;
    std::vector<std::string> passed;
  } cases[] = {
      {"ftdi_sio bound again to the dual chip's second interface: the same ttyUSB1, made again", before,
       MadeAgain(before, dual.Tty(1), 7000), rebind, {"-" + dual.Tty(1), PortArrival(dual, 1)}},
      {"the host controller registered again: the same bus, the same device numbers", before, bothMadeAgain,
       [&] {
         auto events = AsEvents("remove", before);
         for (auto& added : AsEvents("add", bothMadeAgain)) events.push_back(std::move(added));
         return events;
       }(),
       Joined(Joined({"-" + dual.Tty(0), "-" + dual.Tty(1), "-" + cp.Tty(0), "-" + dual.usb, "-" + cp.usb},
                     ArrivalsOf(dual)),
              ArrivalsOf(cp))},
      {"back at the same numbers after all its events were lost", before, dualMadeAgain, {overrun},
       Joined(RemovalsOf(dual), ArrivalsOf(dual))},
      {"udevadm trigger --action=add: the same instances", before, before, AsEvents("add", before), {}},
      {"a port's change event", before, before, Queued({EntryOf(dual, "change", "tty", "", dual.Tty(0), 2)}), {}},
      {"the bench, without udevd's times: a rebind is not seen", plain, plain, rebind, {}},
      {"a time on one side only", plain, bothMadeAgain, {overrun}, {}},
      {"times on one side only, the other way", bothMadeAgain, plain, {overrun}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MonitorOnUdevd on(c.before);
    auto& [udevd, sunk, monitor] = on;
    monitor.ReceiveQueued();
    const std::size_t first = sunk.Lines().size();
    udevd->Change(c.listed, c.queued);
    monitor.ReceiveQueued();
    const std::vector<std::string> lines = sunk.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()), c.passed);
    // The instances listed are now those reported: the same listing passes nothing.
    monitor.ReceiveQueued();
    EXPECT_EQ(sunk.Lines().size(), lines.size());
  }
}

// Start lists before its thread runs, and hands that listing over first: a
// pull whose event is queued just after the listing is reported after the
// hand-over, never before, and never lost. Each way the start is held up
// (its first listing, the hand-over, Start before it returns) gives a
// thread that already runs the time to take the pull, list and report it.
// A second start begins from its own listing.
TEST(UdevMonitorTest, StartHandsOverItsListingBeforeTheThreadReports) {
  enum class Hold { kListing, kHandOver, kReturn };
  for (Hold hold : {Hold::kListing, Hold::kHandOver, Hold::kReturn}) {
    SCOPED_TRACE(static_cast<int>(hold));
    auto udevd = std::make_shared<Udevd>();
    udevd->Change(Joined(ListingOf(kA, 7), ListingOf(kC, 8)), {});
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](const std::string& line) {
      std::lock_guard lock(mutex);
      order.push_back(line);
    };
    auto holdUp = [&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (!order.empty() && order.back()[0] == '-') return;
        }
        if (std::chrono::steady_clock::now() > end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    UdevMonitor monitor([&](const UdevChange& change) { record(Lines({change}).at(0)); }, "/nonexistent",
                        std::make_unique<UdevdSource>(udevd));
    udevd->afterListing = [&, u = udevd.get()] {
      {
        std::lock_guard lock(u->mutex);
        u->afterListing = nullptr;
      }
      // a pulled just after the first listing
      u->Change(ListingOf(kC, 8), Queued({EntryOf(kA, "remove", "tty", "", kA.Tty(0), 7)}));
      if (hold == Hold::kListing) holdUp();
    };
    if (hold == Hold::kReturn) udevd->started = holdUp;
    ASSERT_TRUE(monitor.Start([&](const std::vector<ReportedDevice>& present) {
      if (hold == Hold::kHandOver) holdUp();
      record("listed " + std::to_string(present.size()));
    }));
    EXPECT_EQ(monitor.present().size(), 4u);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mutex);
      return order.size() >= 3;
    }));
    monitor.Stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, Joined({"listed 4"}, RemovalsOf(kA)));
  }
  // Stopped, a pulled and plugged again: the next start knows only what it lists.
  MonitorOnUdevd on(ListingOf(kA, 7));
  auto& [udevd, sunk, monitor] = on;
  ASSERT_TRUE(monitor.Start());
  monitor.Stop();
  udevd->Change(ListingOf(kC, 9), {});
  ASSERT_TRUE(monitor.Start());
  ASSERT_EQ(monitor.present().size(), 2u);
  EXPECT_EQ(monitor.present()[0].id, kC.usb);
  udevd->Change(Joined(ListingOf(kA, 10), ListingOf(kC, 9)), Queued({EntryOf(kA, "add", "tty", "", kA.Tty(0), 10)}));
  ASSERT_TRUE(WaitFor([&] { return sunk.Lines().size() >= 2; }));
  monitor.Stop();
  EXPECT_EQ(sunk.Lines(), ArrivalsOf(kA));
}

// Events coming in bursts: each listing waits for the queue to stay quiet,
// so a burst costs one listing at most, however many events it has; the
// last burst's change is reported.
TEST(UdevMonitorTest, AStormCostsAListingPerBurstAtMost) {
  MonitorOnUdevd on(ListingOf(kA, 7));
  auto& [udevd, sunk, monitor] = on;
  ASSERT_TRUE(monitor.Start());
  constexpr int kBursts = 20, kEach = 25;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<std::optional<Properties>> events;
    for (int i = 0; i < kEach; ++i) events.push_back(EntryOf(kA, "add", "tty", "", kA.Tty(0), 7));
    udevd->Change(burst + 1 == kBursts ? std::optional(Joined(ListingOf(kA, 7), ListingOf(kC, 8))) : std::nullopt,
                  events);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitFor([&] { return sunk.Lines().size() >= 2; }));
  monitor.Stop();
  EXPECT_EQ(sunk.Lines(), ArrivalsOf(kC));
  EXPECT_LE(udevd->Enumerations(), 1 + kBursts);
  EXPECT_EQ(monitor.listings(), udevd->Enumerations());
}

// A trigger's events paced as udevd sends them, one every 2 ms for about a
// second: each turn waits for the queue to go quiet, at most 50 ms from its
// first event, so the storm costs a listing per 50 ms, not one per event;
// the last change is reported. A gap in the pacing long enough to look quiet
// (a busy machine) may cost a listing of its own, so those are allowed for.
TEST(UdevMonitorTest, AStormPacedOverTimeCostsAListingPer50MsAtMost) {
  MonitorOnUdevd on(ListingOf(kA, 7));
  auto& [udevd, sunk, monitor] = on;
  ASSERT_TRUE(monitor.Start());
  const int before = udevd->Enumerations();
  constexpr int kEvents = 500;
  long gaps = 0;
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  for (int i = 0; i < kEvents; ++i) {
    udevd->Change(i + 1 == kEvents ? std::optional(Joined(ListingOf(kA, 7), ListingOf(kC, 8))) : std::nullopt,
                  Queued({EntryOf(kA, "add", "tty", "", kA.Tty(0), 7)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= std::chrono::milliseconds(4)) ++gaps;
    last = now;
  }
  const long elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(WaitFor([&] { return sunk.Lines().size() >= 2; }));
  monitor.Stop();
  EXPECT_EQ(sunk.Lines(), ArrivalsOf(kC));
  const long listings = udevd->Enumerations() - before;
  EXPECT_LE(listings, 2 + elapsed / 50 + gaps) << kEvents << " events in " << elapsed << " ms, " << gaps
                                               << " gaps of 4 ms or more";
  EXPECT_EQ(monitor.listings(), udevd->Enumerations());
}

// A listing that failed says nothing of what is present: nothing is taken
// for gone, and the thread lists again by itself, without waiting for
// another event.
TEST(UdevMonitorTest, AFailedListingRemovesNothingAndIsTriedAgain) {
  auto udevd = std::make_shared<Udevd>();
  udevd->Change(ListingOf(kA, 7), {});
  Sunk sunk;
  {
    UdevMonitor monitor(sunk.Sink(), "/nonexistent", std::make_unique<UdevdSource>(udevd));
    monitor.ReceiveQueued();
    {
      std::lock_guard lock(udevd->mutex);
      udevd->failures = 1;
    }
    udevd->Change(ListingOf(kA, 7), Queued({EntryOf(kA, "add", "tty", "", kA.Tty(0), 7)}));
    monitor.ReceiveQueued();
    monitor.ReceiveQueued();
    EXPECT_EQ(sunk.Lines(), ArrivalsOf(kA));
  }
  // Started: a failing first listing and a failing turn are tried again.
  Sunk started;
  UdevMonitor monitor(started.Sink(), "/nonexistent", std::make_unique<UdevdSource>(udevd));
  {
    std::lock_guard lock(udevd->mutex);
    udevd->failures = 2;
  }
  ASSERT_TRUE(monitor.Start());
  EXPECT_TRUE(monitor.present().empty());
  ASSERT_TRUE(WaitFor([&] { return started.Lines().size() >= 2; }));
  udevd->Change(ListingOf(kC, 8), {});
  {
    std::lock_guard lock(udevd->mutex);
    udevd->failures = 1;
  }
  udevd->Change(std::nullopt, Queued({EntryOf(kC, "add", "tty", "", kC.Tty(0), 8)}));
  ASSERT_TRUE(WaitFor([&] { return started.Lines().size() >= 6; }));
  monitor.Stop();
  EXPECT_EQ(started.Lines(), Joined(Joined(ArrivalsOf(kA), RemovalsOf(kA)), ArrivalsOf(kC)));
}

// A source that never runs dry, or that polls readable with nothing to
// take, holds up neither the thread's turns nor Stop.
TEST(UdevMonitorTest, StopEndsTheThreadWhateverTheSourceDoes) {
  struct Endless : UdevSource {
    explicit Endless(bool flood) : events(flood) {}
    bool Open() override { return true; }
    void Close() override {}
    int fd() const override { return readable; }
    Received Receive(Properties* event) override {
      if (!events) return Received::kNone;
      *event = EntryOf(kA, "add", "tty", "", kA.Tty(0), 7);
      return Received::kEvent;
    }
    std::vector<Properties> Enumerate() override { return ListingOf(kA, 7); }
    bool events;
    int readable = eventfd(1, EFD_CLOEXEC);  // stays readable: never read
    ~Endless() override { ::close(readable); }
  };
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "a flood of events" : "readable with nothing to take");
    UdevMonitor monitor(&Ignore, "/nonexistent", std::make_unique<Endless>(events));
    ASSERT_TRUE(monitor.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    monitor.Stop();
    EXPECT_FALSE(monitor.running());
  }
}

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
