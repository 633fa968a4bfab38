// The system's USB devices, serial ports and disks as device-change sources:
// udev events turned into Windows-form device interfaces.
#include "win/devnotify.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace win_devnotify_detail {
namespace {

std::string Get(const Properties& p, const char* name) {
  auto it = p.find(name);
  return it == p.end() ? std::string() : it->second;
}

// "0403" -> 0x0403; nullopt unless 1 to 4 hex digits.
std::optional<WORD> Hex16(const std::string& text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return static_cast<WORD>(v);
}

// Vendor and product from ID_VENDOR_ID/ID_MODEL_ID, else from the kernel's
// PRODUCT=vid/pid/bcd of a USB device.
bool VendorProduct(const Properties& p, WORD* vid, WORD* pid) {
  auto v = Hex16(Get(p, "ID_VENDOR_ID"));
  auto m = Hex16(Get(p, "ID_MODEL_ID"));
  if (!v || !m) {
    const std::string product = Get(p, "PRODUCT");
    const auto a = product.find('/');
    const auto b = product.find('/', a == std::string::npos ? a : a + 1);
    if (a != std::string::npos && b != std::string::npos) {
      v = Hex16(product.substr(0, a));
      m = Hex16(product.substr(a + 1, b - a - 1));
    }
  }
  if (!v || !m) return false;
  *vid = *v;
  *pid = *m;
  return true;
}

// Windows takes a device's serial number as its instance ID only when every
// character may stand in a device path; otherwise it makes one up from the
// port. Ours: "0&" and the USB device's sysfs name (the port path).
bool UsableSerial(const std::string& s) {
  if (s.empty() || s.size() > 126) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || c == '#' || c == '\\' || c == ',') return false;
  return true;
}

std::vector<std::string> Components(const std::string& devpath) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= devpath.size()) {
    const auto slash = devpath.find('/', start);
    const auto end = slash == std::string::npos ? devpath.size() : slash;
    if (end > start) parts.push_back(devpath.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The USB device's own name in a DEVPATH: the component before the first
// interface component ("1-2:1.0"), or the last one for the device itself.
std::string UsbDeviceName(const std::string& devpath) {
  const auto parts = Components(UsbDeviceDevpath(devpath));
  return parts.empty() ? std::string() : parts.back();
}
std::string Instance(const Properties& p) {
  const std::string serial = Get(p, "ID_SERIAL_SHORT");
  if (UsableSerial(serial)) return serial;
  return "0&" + UsbDeviceName(Get(p, "DEVPATH"));
}

// Text for a USBSTOR path component: blanks and separators become '_'.
std::string PathSafe(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '#' || c == '\\' || c == '&') c = '_';
  return s;
}

Change ChangeOf(const std::string& action, const char* arrival) {
  if (action == arrival) return Change::Arrival;
  if (action == "remove") return Change::Removal;
  return Change::None;
}

}  // namespace

std::string UsbDeviceDevpath(const std::string& devpath) {
  const auto parts = Components(devpath);
  std::string path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // "1-2" followed by "1-2:1.0": the device, then its first interface.
    if (i > 0 && parts[i].find(':') != std::string::npos && parts[i - 1].find(':') == std::string::npos &&
        parts[i - 1].find('-') != std::string::npos)
      return path;
    path += "/" + parts[i];
  }
  return parts.empty() ? std::string() : path;
}

UdevChange FromUdevProperties(const Properties& p) {
  UdevChange out;
  const std::string subsystem = Get(p, "SUBSYSTEM");
  const std::string devtype = Get(p, "DEVTYPE");
  const std::string action = Get(p, "ACTION");
  out.device.id = Get(p, "DEVPATH");
  if (out.device.id.empty()) return {};

  enum class Kind { UsbDevice, SerialPort, Disk } kind;
  if (subsystem == "usb" && devtype == "usb_device") {
    kind = Kind::UsbDevice;
    out.change = ChangeOf(action, "bind");
  } else if (subsystem == "tty") {
    kind = Kind::SerialPort;
    out.change = ChangeOf(action, "add");
  } else if (subsystem == "block" && devtype == "disk") {
    kind = Kind::Disk;
    out.change = ChangeOf(action, "add");
  } else {
    return {};
  }
  // A removal is matched by DEVPATH with what arrived; nothing else is needed.
  if (out.change != Change::Arrival) return out;

  WORD vid = 0, pid = 0;
  const bool usb = VendorProduct(p, &vid, &pid);
  if (!usb || (kind != Kind::UsbDevice && Get(p, "ID_BUS") != "usb")) return {};
  const std::string instance = Instance(p);
  switch (kind) {
    case Kind::UsbDevice:
      out.device.hardwareId = UsbHardwareId(vid, pid);
      out.device.instance = instance;
      out.device.interfaces.push_back(
          {GUID_DEVINTERFACE_USB_DEVICE, UsbDevicePath(vid, pid, instance, GUID_DEVINTERFACE_USB_DEVICE)});
      break;
    case Kind::SerialPort:
      if (Get(p, "ID_USB_DRIVER") == "ftdi_sio") {
        // FTDI's bus driver names its ports after the chip: serial plus the
        // channel letter, under a bus of its own rather than under USB.
        out.device.interfaces.push_back(
            {GUID_DEVINTERFACE_COMPORT, "\\\\?\\FTDIBUS#" + UsbHardwareId(vid, pid).replace(8, 1, "+") +
                                            "+" + instance + "A#0000#" + GuidText(GUID_DEVINTERFACE_COMPORT)});
      } else {
        // Other chips' ports are an interface of the USB device itself.
        out.device.hardwareId = UsbHardwareId(vid, pid);
        out.device.instance = instance;
        out.device.interfaces.push_back(
            {GUID_DEVINTERFACE_COMPORT, UsbDevicePath(vid, pid, instance, GUID_DEVINTERFACE_COMPORT)});
      }
      break;
    case Kind::Disk:
      out.device.interfaces.push_back(
          {GUID_DEVINTERFACE_DISK, "\\\\?\\USBSTOR#Disk&Ven_" + PathSafe(Get(p, "ID_VENDOR")) + "&Prod_" +
                                       PathSafe(Get(p, "ID_MODEL")) + "&Rev_" +
                                       PathSafe(Get(p, "ID_REVISION")) + "#" + instance + "&0#" +
                                       GuidText(GUID_DEVINTERFACE_DISK)});
      break;
  }
  return out;
}

// ---- ordering --------------------------------------------------------------------

namespace {

constexpr WORD kFtdiVendor = 0x0403;

bool FtdiVendor(const Properties& p) {
  WORD vid = 0, pid = 0;
  return VendorProduct(p, &vid, &pid) && vid == kFtdiVendor;
}

// A USB serial port the driver layer lists: one of ftdi_sio's, or any port
// of an FTDI chip.
bool DriverPort(const Properties& p) {
  return Get(p, "ID_BUS") == "usb" && (Get(p, "ID_USB_DRIVER") == "ftdi_sio" || FtdiVendor(p));
}

// The arrival of the USB device above a port, from what udev tells of it on
// the port (its vendor, product and serial number).
UdevChange UsbDeviceArrivalOf(const Properties& port, const std::string& usbDevpath) {
  Properties device = {{"ACTION", "bind"}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"DEVPATH", usbDevpath}};
  for (const char* name : {"ID_VENDOR_ID", "ID_MODEL_ID", "ID_SERIAL_SHORT"})
    if (auto it = port.find(name); it != port.end()) device[name] = it->second;
  return FromUdevProperties(device);
}

// A removal needs only the DEVPATH; the notifications know what arrived.
UdevChange RemovalOf(const std::string& devpath) {
  UdevChange removal{Change::Removal, {}};
  removal.device.id = devpath;
  return removal;
}

// "001" -> 1; nullopt unless 1 to 3 decimal digits.
std::optional<int> Decimal(const std::string& text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "1/7" from BUSNUM=001 and DEVNUM=007; empty unless both are there.
std::string NumberOf(const Properties& p) {
  const auto bus = Decimal(Get(p, "BUSNUM")), dev = Decimal(Get(p, "DEVNUM"));
  return bus && dev ? std::to_string(*bus) + "/" + std::to_string(*dev) : std::string();
}

// What an event for something already present means, by the numbers of the
// plug it was seen with (`known`) and of the event: another number is a new
// plug; the same number a synthetic event, which passes nothing when it
// repeats what is there (`again`). An event without numbers for a plug whose
// number is known comes while it is being pulled (sysfs has lost them): no
// new plug. Only where no number is known is a repeat taken for a new plug
// whose removals were lost.
enum class Seen { kSynthetic, kNewPlug, kGoesOn };
Seen SeenAgain(const std::string& known, const std::string& number, bool again) {
  if (number.empty()) return !again ? Seen::kGoesOn : known.empty() ? Seen::kNewPlug : Seen::kSynthetic;
  if (known.empty()) return again ? Seen::kNewPlug : Seen::kGoesOn;
  if (known != number) return Seen::kNewPlug;
  return again ? Seen::kSynthetic : Seen::kGoesOn;
}

// "VID_0403&PID_6001\FT12AB34": who a USB device is, its serial number left
// out when it has none fit to name it; empty when unknown.
std::string IdentityOf(const Properties& p) {
  WORD vid = 0, pid = 0;
  if (!VendorProduct(p, &vid, &pid)) return {};
  const std::string serial = Get(p, "ID_SERIAL_SHORT");
  return UsbHardwareId(vid, pid) + (UsableSerial(serial) ? "\\" + serial : std::string());
}

// Whether two identities name other devices. What one of them lacks (the
// whole, or the serial number, which a port's event may not carry) is no
// difference.
bool OtherDevice(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const auto ia = a.find('\\'), ib = b.find('\\');
  if (a.compare(0, ia, b, 0, ib) != 0) return true;
  return ia != std::string::npos && ib != std::string::npos && a.compare(ia, std::string::npos, b, ib) != 0;
}

bool IsUsbDevice(const Properties& p) { return Get(p, "SUBSYSTEM") == "usb" && Get(p, "DEVTYPE") == "usb_device"; }

bool Below(const std::string& path, const std::string& top) {
  return path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

// A USB device's port on its parent: "1-2.10" -> 10, "1-2" -> 2.
long PortOnParent(const std::string& name) {
  const auto at = name.find_last_of(".-");
  if (at == std::string::npos || at + 1 >= name.size()) return -1;
  long n = 0;
  for (std::size_t i = at + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// The kernel's order of removal below a hub: each device after everything
// below it, the devices on one hub by port number.
bool LeavesFirst(const std::string& a, const std::string& b) {
  if (Below(a, b)) return true;
  if (Below(b, a)) return false;
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const auto from = a.rfind('/', i == 0 ? 0 : i - 1) + 1;  // the first component that differs
  const std::string ca = a.substr(from, a.find('/', from) - from);
  const std::string cb = b.substr(from, b.find('/', from) - from);
  const long pa = PortOnParent(ca), pb = PortOnParent(cb);
  if (pa != pb && pa >= 0 && pb >= 0) return pa < pb;
  return ca < cb;
}

}  // namespace

void UdevSequencer::End(Plugs::iterator plug, bool device, std::vector<UdevChange>* out) {
  for (const std::string& function : plug->second.functions) out->push_back(RemovalOf(function));
  if (device && plug->second.arrived) out->push_back(RemovalOf(plug->first));
  plugs_.erase(plug);
}

void UdevSequencer::EndBelow(const std::string& devpath, std::vector<UdevChange>* out) {
  std::vector<std::string> below;
  for (auto it = plugs_.upper_bound(devpath + "/"); it != plugs_.end() && Below(it->first, devpath); ++it)
    below.push_back(it->first);
  std::ranges::sort(below, LeavesFirst);
  for (const std::string& path : below) End(plugs_.find(path), true, out);
}

void UdevSequencer::EndAtOrBelow(const std::string& devpath, std::vector<UdevChange>* out) {
  EndBelow(devpath, out);
  if (auto it = plugs_.find(devpath); it != plugs_.end()) End(it, true, out);
}

std::vector<UdevChange> UdevSequencer::Take(const Properties& p) {
  UdevChange change = FromUdevProperties(p);
  const std::string subsystem = Get(p, "SUBSYSTEM");
  const std::string action = Get(p, "ACTION");
  const std::string devpath = Get(p, "DEVPATH");
  const std::string number = NumberOf(p);
  std::vector<UdevChange> out;
  if (subsystem == "usb" && Get(p, "DEVTYPE") == "usb_device") {
    auto it = plugs_.find(devpath);
    if (it != plugs_.end() && (action == "add" || action == "bind")) {
      // A "bind" after an "unbind" is no repeat: it goes on.
      switch (SeenAgain(it->second.number, number, action == "add" || it->second.bound)) {
        case Seen::kSynthetic:
          return out;
        case Seen::kNewPlug:
          EndAtOrBelow(devpath, &out);
          it = plugs_.end();
          break;
        case Seen::kGoesOn:
          break;
      }
    }
    if (action == "bind") {
      Plug& plug = plugs_[devpath];
      if (!number.empty()) plug.number = number;
      // Who it is, for a resync to tell another device at the same path and number.
      if (plug.identity.empty()) plug.identity = IdentityOf(p);
      plug.bound = true;
      if (change.change == Change::Arrival) {
        if (plug.arrived) return out;  // arrived with its port
        if (FtdiVendor(p)) {
          plug.held = std::move(change.device);
          return out;
        }
        plug.arrived = true;
      }
    } else if (action == "unbind" && it != plugs_.end()) {
      // Without its driver it gets no port; a held arrival is dropped.
      it->second.held.reset();
      it->second.bound = false;
    } else if (action == "remove") {
      // What was below it left before it, whether or not that was seen.
      EndBelow(devpath, &out);
      if (it != plugs_.end()) End(it, false, &out);
    }
  } else if ((subsystem == "tty" || subsystem == "block") && change.change != Change::None) {
    const std::string usb = UsbDeviceDevpath(devpath);
    auto it = usb != devpath ? plugs_.find(usb) : plugs_.end();
    if (change.change == Change::Arrival && usb != devpath) {
      if (it != plugs_.end()) {
        const bool present = std::ranges::count(it->second.functions, devpath) != 0;
        switch (SeenAgain(it->second.number, number, present)) {
          case Seen::kSynthetic:
            return out;
          case Seen::kNewPlug:
            EndAtOrBelow(usb, &out);
            break;
          case Seen::kGoesOn:
            break;
        }
      }
      Plug& plug = plugs_[usb];
      if (!number.empty()) plug.number = number;
      plug.functions.push_back(devpath);
      if (subsystem == "tty" && DriverPort(p)) {
        if (plug.held) {
          out.push_back({Change::Arrival, std::move(*plug.held)});
          plug.held.reset();
          plug.arrived = true;
        } else if (!plug.arrived) {
          // Its "bind" not seen (yet): built from the port.
          if (UdevChange device = UsbDeviceArrivalOf(p, usb); device.change == Change::Arrival) {
            out.push_back(std::move(device));
            plug.arrived = true;
          }
        }
      }
    } else if (change.change == Change::Removal && it != plugs_.end()) {
      std::erase(it->second.functions, devpath);
    }
  }
  if (change.change != Change::None) out.push_back(std::move(change));
  return out;
}

std::vector<UdevChange> UdevSequencer::Resync(const std::vector<Properties>& present) {
  // The list as it is taken: each DEVPATH once, each entry after those of
  // the devices above it, with an enumeration's action.
  std::map<std::string, std::size_t> first;  // DEVPATH -> its first entry
  for (std::size_t i = 0; i < present.size(); ++i)
    if (const std::string devpath = Get(present[i], "DEVPATH"); !devpath.empty()) first.try_emplace(devpath, i);
  std::vector<std::size_t> order;
  order.reserve(first.size());
  std::vector<bool> placed(present.size(), false);
  auto place = [&](std::size_t i) {
    if (placed[i]) return;
    placed[i] = true;
    order.push_back(i);
  };
  for (std::size_t i = 0; i < present.size(); ++i) {
    const std::string devpath = Get(present[i], "DEVPATH");
    auto self = first.find(devpath);
    if (self == first.end() || self->second != i) continue;
    for (auto slash = devpath.find('/', 1); slash != std::string::npos; slash = devpath.find('/', slash + 1))
      if (auto above = first.find(devpath.substr(0, slash)); above != first.end()) place(above->second);
    place(i);
  }

  // What the list shows of each plug: its number and identity, from its USB
  // device's entry, else from the first entry below it that has them.
  struct Listed {
    std::string number, identity;
  };
  std::map<std::string, Listed> listed;  // by the USB device's DEVPATH
  std::vector<Properties> entries;       // those taken, in order
  entries.reserve(order.size());
  for (std::size_t i : order) {
    Properties p = present[i];
    const std::string devpath = Get(p, "DEVPATH");
    const bool device = IsUsbDevice(p);
    const std::string usb = device ? devpath : UsbDeviceDevpath(devpath);
    if (!device && usb == devpath) continue;  // nothing of a USB device
    p["ACTION"] = device ? "bind" : "add";
    const std::string number = NumberOf(p);
    Listed& plug = listed[usb];
    if (device) {
      plug.number = number;
      plug.identity = IdentityOf(p);
    } else if (plug.number.empty()) {
      plug.number = number;
    } else if (!number.empty() && number != plug.number) {
      continue;  // read after the device above was plugged again: its events follow
    }
    entries.push_back(std::move(p));
  }
  std::set<std::string> functionsListed;
  for (const Properties& p : entries)
    if (!IsUsbDevice(p)) functionsListed.insert(Get(p, "DEVPATH"));

  // What ends: plugs not listed, and those listed with another number or
  // identity. Each on its own: a plug below a hub plugged again may have
  // been seen whole since, under the number it has now.
  std::set<std::string> ended;
  for (auto& [path, plug] : plugs_) {
    auto it = listed.find(path);
    if (it == listed.end()) {
      ended.insert(path);
      continue;
    }
    const Listed& now = it->second;
    if ((!plug.number.empty() && !now.number.empty() && plug.number != now.number) ||
        OtherDevice(plug.identity, now.identity)) {
      ended.insert(path);
    } else {
      // The same plug; the list may tell what no event did.
      if (plug.number.empty()) plug.number = now.number;
      if (plug.identity.empty()) plug.identity = now.identity;
    }
  }
  std::vector<std::string> touched;  // plugs that lose something, as the kernel would remove them
  for (const auto& [path, plug] : plugs_)
    if (ended.count(path) != 0 ||
        std::ranges::any_of(plug.functions, [&](const std::string& f) { return functionsListed.count(f) == 0; }))
      touched.push_back(path);
  std::ranges::sort(touched, LeavesFirst);

  std::vector<UdevChange> out;
  for (const std::string& path : touched) {  // ports and disks first
    Plug& plug = plugs_.at(path);
    const bool ends = ended.count(path) != 0;
    std::erase_if(plug.functions, [&](const std::string& f) {
      if (!ends && functionsListed.count(f) != 0) return false;
      out.push_back(RemovalOf(f));
      return true;
    });
  }
  for (const std::string& path : touched) {  // then the devices
    auto plug = plugs_.find(path);
    if (ended.count(path) != 0) End(plug, true, &out);
  }

  // What is new arrives as it does from events, parents first.
  for (const Properties& p : entries) {
    const std::string devpath = Get(p, "DEVPATH");
    const bool device = IsUsbDevice(p);
    const std::string subsystem = Get(p, "SUBSYSTEM");
    if (!device && subsystem != "tty" && subsystem != "block") continue;
    const auto plug = plugs_.find(device ? devpath : UsbDeviceDevpath(devpath));
    if (plug != plugs_.end() &&
        (device ? plug->second.bound : std::ranges::count(plug->second.functions, devpath) != 0))
      continue;  // unchanged
    for (UdevChange& change : Take(p)) out.push_back(std::move(change));
  }
  return out;
}

void AddUsbNumbers(Properties* properties, const std::string& sysfsRoot) {
  Properties& p = *properties;
  const std::string action = Get(p, "ACTION");
  if (action != "add" && action != "bind") return;
  if (Get(p, "DEVTYPE") == "usb_device" || p.count("BUSNUM") != 0 || p.count("DEVNUM") != 0) return;
  const std::string devpath = Get(p, "DEVPATH");
  const std::string usb = UsbDeviceDevpath(devpath);
  if (usb == devpath || usb.find("/..") != std::string::npos) return;
  const auto read = [&](const char* name) -> std::optional<int> {
    std::FILE* f = std::fopen((sysfsRoot + usb + "/" + name).c_str(), "re");
    if (f == nullptr) return std::nullopt;
    char line[16] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return std::nullopt;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Decimal(text);
  };
  const auto bus = read("busnum"), dev = read("devnum");
  if (!bus || !dev) return;
  char text[8];
  std::snprintf(text, sizeof text, "%03d", *bus);
  p["BUSNUM"] = text;
  std::snprintf(text, sizeof text, "%03d", *dev);
  p["DEVNUM"] = text;
}

void ReportUdevChange(const UdevChange& change) {
  if (change.change == Change::Arrival) ReportDeviceArrival(change.device);
  if (change.change == Change::Removal) ReportDeviceRemoval(change.device);
}

// ---- the monitor ----------------------------------------------------------------

namespace {

const char* SysAttr(udev_device* d, const char* name) {
  return d != nullptr ? udev_device_get_sysattr_value(d, name) : nullptr;
}

// The device's udev properties, with the USB identity filled from sysfs
// where udev's rules have not set it.
Properties PropertiesOf(udev_device* dev, const char* action) {
  Properties p;
  for (udev_list_entry* e = udev_device_get_properties_list_entry(dev); e != nullptr;
       e = udev_list_entry_get_next(e)) {
    const char* value = udev_list_entry_get_value(e);
    p[udev_list_entry_get_name(e)] = value != nullptr ? value : "";
  }
  if (action != nullptr) p["ACTION"] = action;
  if (p.count("ID_VENDOR_ID") == 0) {
    const char* type = udev_device_get_devtype(dev);
    udev_device* usb = type != nullptr && std::string(type) == "usb_device"
                           ? dev
                           : udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    if (usb != nullptr) {
      if (usb != dev) p["ID_BUS"] = "usb";
      if (const char* v = SysAttr(usb, "idVendor")) p["ID_VENDOR_ID"] = v;
      if (const char* v = SysAttr(usb, "idProduct")) p["ID_MODEL_ID"] = v;
      if (const char* v = SysAttr(usb, "serial"); v != nullptr && p.count("ID_SERIAL_SHORT") == 0)
        p["ID_SERIAL_SHORT"] = v;
    }
  }
  return p;
}

// libudev's netlink socket and enumeration.
class LibudevSource : public UdevSource {
 public:
  ~LibudevSource() override { Close(); }

  bool Open() override {
    context_ = udev_new();
    if (context_ != nullptr) monitor_ = udev_monitor_new_from_netlink(context_, "udev");
    if (monitor_ == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", "disk") < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      Close();
      return false;
    }
    return true;
  }

  void Close() override {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (context_ != nullptr) udev_unref(context_);
    monitor_ = nullptr;
    context_ = nullptr;
  }

  int fd() const override { return monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1; }

  // The kernel tells of messages it dropped for want of room in the socket's
  // buffer by failing the next recvmsg with ENOBUFS, before what is still
  // queued; libudev returns null and leaves that in errno.
  Received Receive(Properties* event) override {
    if (monitor_ == nullptr) return Received::kNone;
    errno = 0;
    udev_device* dev = udev_monitor_receive_device(monitor_);
    if (dev == nullptr) return errno == ENOBUFS ? Received::kOverrun : Received::kNone;
    *event = PropertiesOf(dev, udev_device_get_action(dev));
    udev_device_unref(dev);
    return Received::kEvent;
  }

  std::vector<Properties> Enumerate() override {
    std::vector<Properties> present;
    udev_enumerate* e = context_ != nullptr ? udev_enumerate_new(context_) : nullptr;
    if (e == nullptr) return present;
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_add_match_subsystem(e, "tty");
    udev_enumerate_add_match_subsystem(e, "block");
    if (udev_enumerate_scan_devices(e) == 0) {
      for (udev_list_entry* l = udev_enumerate_get_list_entry(e); l != nullptr; l = udev_list_entry_get_next(l)) {
        udev_device* dev = udev_device_new_from_syspath(context_, udev_list_entry_get_name(l));
        if (dev == nullptr) continue;  // gone since the scan
        const char* type = udev_device_get_devtype(dev);
        const bool usbDevice = type != nullptr && std::string(type) == "usb_device";
        present.push_back(PropertiesOf(dev, usbDevice ? "bind" : "add"));
        udev_device_unref(dev);
      }
    }
    udev_enumerate_unref(e);
    return present;
  }

 private:
  udev* context_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace

struct UdevMonitor::Impl {
  Sink sink = nullptr;
  std::string sysfsRoot;
  std::unique_ptr<UdevSource> source;
  bool open = false;
  int stopFd = -1;
  std::thread thread;
  mutable std::mutex mutex;  // guards present
  std::vector<ReportedDevice> present;
  std::mutex sequencerMutex;  // guards sequencer; taken after mutex, never before
  UdevSequencer sequencer;

  void Loop() {
    for (;;) {
      pollfd fds[2] = {{source->fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("udev monitor: poll");
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLNVAL) != 0) {
        std::fprintf(stderr, "udev monitor: its socket is closed\n");
        return;
      }
      // An overrun may come as POLLERR alone.
      if (fds[0].revents != 0) ReceiveQueued();
    }
  }

  bool Stopping() const {
    pollfd stop = {stopFd, POLLIN, 0};
    return stopFd >= 0 && poll(&stop, 1, 0) > 0;
  }

  // Every event queued; after an overrun, the rest of the queue first, as
  // it tells what came before the enumeration.
  void ReceiveQueued() {
    bool overrun = false;
    for (unsigned n = 1;; ++n) {
      Properties event;
      const UdevSource::Received got = source->Receive(&event);
      if (got == UdevSource::Received::kOverrun) {
        overrun = true;
      } else if (got == UdevSource::Received::kEvent) {
        Receive(std::move(event));
      } else {
        break;
      }
      if (n % 64 == 0 && Stopping()) return;  // a flood must not hold up Stop
    }
    if (overrun) Resync();
  }

  // The sink is called without a lock held: it takes the notifications'
  // lock, under which present() may be asked for.
  void Receive(Properties properties) {
    AddUsbNumbers(&properties, sysfsRoot);
    std::vector<UdevChange> changes;
    {
      std::lock_guard lock(sequencerMutex);
      changes = sequencer.Take(properties);
    }
    for (const UdevChange& change : changes) sink(change);
  }

  std::vector<Properties> Enumerate() {
    std::vector<Properties> list = source->Enumerate();
    for (Properties& p : list) AddUsbNumbers(&p, sysfsRoot);
    return list;
  }

  void Resync() {
    const std::vector<Properties> list = Enumerate();
    std::vector<UdevChange> changes;
    {
      std::lock_guard lock(sequencerMutex);
      changes = sequencer.Resync(list);
    }
    for (const UdevChange& change : changes) sink(change);
  }

  // Added without notification. An FTDI chip whose port is not there yet
  // stays held, to arrive with the port.
  void ScanPresent() {
    const std::vector<Properties> list = Enumerate();
    std::lock_guard lock(sequencerMutex);
    // What was held before a stop may have left unseen meanwhile.
    sequencer = UdevSequencer();
    present.clear();
    for (UdevChange& change : sequencer.Resync(list))
      if (change.change == Change::Arrival) present.push_back(std::move(change.device));
  }

  void Release() {
    if (open) source->Close();
    open = false;
    if (stopFd >= 0) ::close(stopFd);
    stopFd = -1;
  }
};

UdevMonitor::UdevMonitor(Sink sink, std::string sysfsRoot)
    : UdevMonitor(sink, std::move(sysfsRoot), std::make_unique<LibudevSource>()) {}

UdevMonitor::UdevMonitor(Sink sink, std::string sysfsRoot, std::unique_ptr<UdevSource> source) : impl_(new Impl) {
  impl_->sink = sink;
  impl_->sysfsRoot = std::move(sysfsRoot);
  impl_->source = std::move(source);
}

UdevMonitor::~UdevMonitor() {
  Stop();
  delete impl_;
}

bool UdevMonitor::Start() {
  if (impl_->thread.joinable()) return true;
  Impl& m = *impl_;
  m.open = m.source != nullptr && m.source->Open();
  m.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!m.open || m.stopFd < 0) {
    m.Release();
    return false;
  }
  {
    std::lock_guard lock(m.mutex);
    m.ScanPresent();
  }
  m.thread = std::thread([&m] { m.Loop(); });
  return true;
}

void UdevMonitor::Stop() {
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    const std::uint64_t one = 1;
    if (::write(m.stopFd, &one, sizeof one) < 0) std::perror("udev monitor: stop");
    m.thread.join();
  }
  m.Release();
}

bool UdevMonitor::running() const { return impl_->thread.joinable(); }

std::vector<ReportedDevice> UdevMonitor::present() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->present;
}

void UdevMonitor::Receive(const Properties& properties) { impl_->Receive(properties); }

void UdevMonitor::ReceiveQueued() {
  if (impl_->source != nullptr) impl_->ReceiveQueued();
}

}  // namespace win_devnotify_detail
