// The system's USB devices, serial ports and disks as device-change sources:
// what udev lists turned into Windows-form device interfaces.
#include "win/devnotify.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// The channel letter of a multi-port chip's port: A for interface 0, B for
// 1, as FTDI's driver names them; from udev's ID_USB_INTERFACE_NUM, else from
// the interface's sysfs name ("1-2:1.1").
char ChannelLetter(const Properties& p) {
  std::optional<WORD> number = Hex16(Get(p, "ID_USB_INTERFACE_NUM"));
  if (!number) {
    for (const std::string& part : Components(Get(p, "DEVPATH"))) {
      const auto colon = part.find(':');
      const auto dot = colon == std::string::npos ? colon : part.find('.', colon);
      if (dot == std::string::npos || dot + 1 >= part.size() || part.size() - dot > 4) continue;
      WORD n = 0;
      bool digits = true;
      for (std::size_t i = dot + 1; i < part.size(); ++i) {
        digits = digits && part[i] >= '0' && part[i] <= '9';
        n = static_cast<WORD>(n * 10 + (part[i] - '0'));
      }
      if (digits) number = n;
    }
  }
  return number && *number < 26 ? static_cast<char>('A' + *number) : 'A';
}

// Text for a USBSTOR path component: blanks and separators become '_'.
std::string PathSafe(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '#' || c == '\\' || c == '&') c = '_';
  return s;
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
  out.device.id = Get(p, "DEVPATH");
  if (out.device.id.empty()) return {};

  enum class Kind { UsbDevice, SerialPort, Disk } kind;
  if (subsystem == "usb" && devtype == "usb_device") {
    kind = Kind::UsbDevice;
  } else if (subsystem == "tty") {
    kind = Kind::SerialPort;
  } else if (subsystem == "block" && devtype == "disk") {
    kind = Kind::Disk;
  } else {
    return {};
  }
  WORD vid = 0, pid = 0;
  const bool usb = VendorProduct(p, &vid, &pid);
  if (!usb || (kind != Kind::UsbDevice && Get(p, "ID_BUS") != "usb")) return {};
  out.change = Change::Arrival;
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
            {GUID_DEVINTERFACE_COMPORT, "\\\\?\\FTDIBUS#" + UsbHardwareId(vid, pid).replace(8, 1, "+") + "+" +
                                            instance + ChannelLetter(p) + "#0000#" +
                                            GuidText(GUID_DEVINTERFACE_COMPORT)});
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

// ---- reconciling with a listing -----------------------------------------------------

namespace {

constexpr WORD kFtdiVendor = 0x0403;

bool FtdiVendor(const Properties& p) {
  WORD vid = 0, pid = 0;
  return VendorProduct(p, &vid, &pid) && vid == kFtdiVendor;
}

// A USB serial port the driver layer lists: one of ftdi_sio's, or any port
// of an FTDI chip.
bool DriverPort(const Properties& p) {
  return Get(p, "SUBSYSTEM") == "tty" && (Get(p, "ID_USB_DRIVER") == "ftdi_sio" || FtdiVendor(p));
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

// "VID_0403&PID_6001\FT12AB34": who a USB device is, its serial number left
// out when it has none fit to name it; empty when unknown.
std::string IdentityOf(const Properties& p) {
  WORD vid = 0, pid = 0;
  if (!VendorProduct(p, &vid, &pid)) return {};
  const std::string serial = Get(p, "ID_SERIAL_SHORT");
  return UsbHardwareId(vid, pid) + (UsableSerial(serial) ? "\\" + serial : std::string());
}

// Whether two identities name other devices. A serial number counts only
// where both have one; an unknown identity is no difference.
bool OtherDevice(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const auto ia = a.find('\\'), ib = b.find('\\');
  if (a.compare(0, ia, b, 0, ib) != 0) return true;
  return ia != std::string::npos && ib != std::string::npos && a.compare(ia, std::string::npos, b, ib) != 0;
}

bool IsUsbDevice(const Properties& p) { return Get(p, "SUBSYSTEM") == "usb" && Get(p, "DEVTYPE") == "usb_device"; }

// A USB serial port or a USB disk: what is reported of a USB device besides itself.
bool IsFunction(const Properties& p) {
  const std::string subsystem = Get(p, "SUBSYSTEM");
  return subsystem == "tty" || (subsystem == "block" && Get(p, "DEVTYPE") == "disk");
}

bool Below(const std::string& path, const std::string& top) {
  return path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

// A USB device's port on its parent: "1-2.10" -> 10, "1-2" -> 2.
long PortOnParent(const std::string& name) {
  const auto at = name.find_last_of(".-");
  if (at == std::string::npos || at + 1 >= name.size() || name.size() - at > 4) return -1;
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

// One USB device as the listing shows it, with its ports and disks.
struct UdevSequencer::Listing {
  struct Function {
    UdevChange arrival;
    std::string initialized;
  };
  struct Plug {
    std::string number, identity, initialized;
    UdevChange device;                   // its arrival, when it is one to report
    bool ftdi = false;                   // of FTDI's vendor ID
    bool driverPort = false;             // a port the driver layer lists is among its functions
    std::vector<Function> functions;     // its ports and disks, as listed
  };
  std::map<std::string, Plug> plugs;  // by DEVPATH: a hub before what is below it

  // The port or disk `function` of the USB device `usb`, as listed; null when not listed.
  const Function* Find(const std::string& usb, const std::string& function) const {
    const auto it = plugs.find(usb);
    if (it == plugs.end()) return nullptr;
    for (const Function& f : it->second.functions)
      if (f.arrival.device.id == function) return &f;
    return nullptr;
  }
};

namespace {

// Whether two of udevd's initialisation times name other instances of a
// device: udevd keeps a device's time across its change, bind and trigger
// events, and gives a new one to a device made again after a remove.
bool Renewed(const std::string& reported, const std::string& listed) {
  return !reported.empty() && !listed.empty() && reported != listed;
}

}  // namespace

UdevSequencer::Listing UdevSequencer::Read(const std::vector<Properties>& present) {
  std::set<std::string> seen;
  std::map<std::string, const Properties*> devices;                     // USB devices by DEVPATH
  std::vector<std::pair<std::string, const Properties*>> functions;    // (USB device, port or disk)
  for (const Properties& p : present) {
    const std::string devpath = Get(p, "DEVPATH");
    if (devpath.empty() || !seen.insert(devpath).second) continue;
    if (IsUsbDevice(p)) {
      devices[devpath] = &p;
    } else if (IsFunction(p)) {
      const std::string usb = UsbDeviceDevpath(devpath);
      if (!usb.empty() && usb != devpath) functions.emplace_back(usb, &p);
    }
  }

  Listing listing;
  for (const auto& [usb, p] : devices) {
    Listing::Plug& plug = listing.plugs[usb];
    plug.number = NumberOf(*p);
    plug.identity = IdentityOf(*p);
    plug.initialized = Get(*p, "USEC_INITIALIZED");
    plug.ftdi = FtdiVendor(*p);
    plug.device = FromUdevProperties(*p);
  }
  for (const auto& [usb, f] : functions) {
    // Without its USB device listed, nothing tells whose it is yet.
    const auto device = devices.find(usb);
    if (device == devices.end()) continue;
    Listing::Plug& plug = listing.plugs[usb];
    const std::string number = NumberOf(*f);
    if (!number.empty() && !plug.number.empty() && number != plug.number) continue;  // torn: read after a replug
    // Who it belongs to is its USB device's entry: a port's own copy may be older.
    Properties named = *f;
    named["ID_BUS"] = "usb";
    if (WORD vid = 0, pid = 0; VendorProduct(*device->second, &vid, &pid)) {
      char text[8];
      std::snprintf(text, sizeof text, "%04x", vid);
      named["ID_VENDOR_ID"] = text;
      std::snprintf(text, sizeof text, "%04x", pid);
      named["ID_MODEL_ID"] = text;
    }
    // A device without a serial number: a port's may be a former plug's.
    if (const std::string serial = Get(*device->second, "ID_SERIAL_SHORT"); !serial.empty())
      named["ID_SERIAL_SHORT"] = serial;
    else
      named.erase("ID_SERIAL_SHORT");
    UdevChange arrival = FromUdevProperties(named);
    if (arrival.change != Change::Arrival) continue;
    plug.driverPort = plug.driverPort || DriverPort(named);
    plug.functions.push_back({std::move(arrival), Get(*f, "USEC_INITIALIZED")});
  }
  // A chip's ports by interface, whatever order they were listed in.
  for (auto& [usb, plug] : listing.plugs)
    std::ranges::stable_sort(plug.functions, {},
                             [](const Listing::Function& f) -> const std::string& { return f.arrival.device.id; });
  return listing;
}

void UdevSequencer::RemoveGone(const Listing& listing, std::vector<UdevChange>* out) {
  // A plug ends when it is not listed, or listed with another number, as
  // another device or as another instance; otherwise it loses only the
  // ports and disks no longer listed, or listed as other instances.
  std::set<std::string> ended;
  std::vector<std::string> touched;
  auto gone = [&](const std::string& usb, const Function& f) {
    const Listing::Function* now = listing.Find(usb, f.path);
    return now == nullptr || Renewed(f.initialized, now->initialized);
  };
  for (const auto& [path, plug] : plugs_) {
    const auto now = listing.plugs.find(path);
    const bool ends = now == listing.plugs.end() ||
                      (!plug.number.empty() && !now->second.number.empty() && plug.number != now->second.number) ||
                      OtherDevice(plug.identity, now->second.identity) ||
                      Renewed(plug.initialized, now->second.initialized);
    if (ends) ended.insert(path);
    if (ends || std::ranges::any_of(plug.functions, [&](const Function& f) { return gone(path, f); }))
      touched.push_back(path);
  }
  std::ranges::sort(touched, LeavesFirst);
  for (const std::string& path : touched) {  // ports and disks first, as the kernel removes them
    Plug& plug = plugs_.at(path);
    const bool ends = ended.count(path) != 0;
    std::erase_if(plug.functions, [&](const Function& f) {
      if (!ends && !gone(path, f)) return false;
      out->push_back(RemovalOf(f.path));
      return true;
    });
  }
  for (const std::string& path : touched) {  // then the devices
    const auto plug = plugs_.find(path);
    if (ended.count(path) == 0) continue;
    if (plug->second.arrived) out->push_back(RemovalOf(path));
    plugs_.erase(plug);
  }
}

void UdevSequencer::AddNew(const Listing& listing, std::vector<UdevChange>* out) {
  // Parents first, as the kernel adds them; a hub's devices by port number.
  std::vector<std::string> order;
  for (const auto& [path, now] : listing.plugs) order.push_back(path);
  std::ranges::sort(order, [](const std::string& a, const std::string& b) {
    return Below(b, a) || (!Below(a, b) && LeavesFirst(a, b));
  });
  // What was not known of a plug is learned from the first listing that tells it.
  auto learn = [](std::string& known, const std::string& listed) {
    if (known.empty()) known = listed;
  };
  for (const std::string& path : order) {
    const Listing::Plug& now = listing.plugs.at(path);
    Plug& plug = plugs_[path];
    learn(plug.number, now.number);
    learn(plug.identity, now.identity);
    learn(plug.initialized, now.initialized);
    // The driver lists an FTDI chip once it has a port, and reports it just before that port.
    if (!plug.arrived && now.device.change == Change::Arrival && (now.driverPort || !now.ftdi)) {
      out->push_back(now.device);
      plug.arrived = true;
    }
    for (const Listing::Function& function : now.functions) {
      const std::string& id = function.arrival.device.id;
      const auto known = std::ranges::find(plug.functions, id, &Function::path);
      if (known != plug.functions.end()) {
        learn(known->initialized, function.initialized);
        continue;
      }
      out->push_back(function.arrival);
      plug.functions.push_back({id, function.initialized});
    }
    if (!plug.arrived && plug.functions.empty()) plugs_.erase(path);
  }
}

std::vector<UdevChange> UdevSequencer::Resync(const std::vector<Properties>& present) {
  const Listing listing = Read(present);
  std::vector<UdevChange> out;
  RemoveGone(listing, &out);
  AddNew(listing, &out);
  return out;
}

std::vector<std::string> UdevSequencer::Reported() const {
  std::vector<std::string> ids;
  for (const auto& [path, plug] : plugs_) {
    if (plug.arrived) ids.push_back(path);
    for (const Function& f : plug.functions) ids.push_back(f.path);
  }
  return ids;
}

void AddUsbNumbers(Properties* properties, const std::string& sysfsRoot) {
  Properties& p = *properties;
  if (Get(p, "DEVTYPE") == "usb_device" || p.count("BUSNUM") != 0 || p.count("DEVNUM") != 0) return;
  const std::string devpath = Get(p, "DEVPATH");
  const std::string usb = UsbDeviceDevpath(devpath);
  if (usb.empty() || usb == devpath || usb.find("/..") != std::string::npos) return;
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

// ---- the monitor ----------------------------------------------------------------

namespace {

const char* SysAttr(udev_device* d, const char* name) {
  return d != nullptr ? udev_device_get_sysattr_value(d, name) : nullptr;
}

// The device's udev properties, with the USB identity filled from sysfs
// where udev's rules have not set it.
Properties PropertiesOf(udev_device* dev) {
  Properties p;
  for (udev_list_entry* e = udev_device_get_properties_list_entry(dev); e != nullptr;
       e = udev_list_entry_get_next(e)) {
    const char* value = udev_list_entry_get_value(e);
    p[udev_list_entry_get_name(e)] = value != nullptr ? value : "";
  }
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
    // Only when to look: the listing after it has the properties.
    const char* action = udev_device_get_action(dev);
    const char* devpath = udev_device_get_devpath(dev);
    *event = {{"ACTION", action != nullptr ? action : ""}, {"DEVPATH", devpath != nullptr ? devpath : ""}};
    udev_device_unref(dev);
    return Received::kEvent;
  }

  std::vector<Properties> Enumerate() override {
    std::vector<Properties> present;
    failed_ = true;
    udev_enumerate* e = context_ != nullptr ? udev_enumerate_new(context_) : nullptr;
    if (e == nullptr) return present;
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_add_match_subsystem(e, "tty");
    udev_enumerate_add_match_subsystem(e, "block");
    // Only what udev has finished with: a port before its rules ran has
    // neither its group nor its mode yet.
    udev_enumerate_add_match_is_initialized(e);
    if (udev_enumerate_scan_devices(e) == 0) {
      failed_ = false;
      for (udev_list_entry* l = udev_enumerate_get_list_entry(e); l != nullptr; l = udev_list_entry_get_next(l)) {
        udev_device* dev = udev_device_new_from_syspath(context_, udev_list_entry_get_name(l));
        if (dev == nullptr) continue;  // gone since the scan
        present.push_back(PropertiesOf(dev));
        udev_device_unref(dev);
      }
    }
    udev_enumerate_unref(e);
    return present;
  }

  bool EnumerateFailed() const override { return failed_; }

 private:
  bool failed_ = false;
  udev* context_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace

struct UdevMonitor::Impl {
  // After an event, the queue must stay empty this long before the listing,
  // but the listing waits no longer than kMostSettle after the first event:
  // a storm of events costs a listing every kMostSettle, a single plug's
  // last event is answered within kMostSettle plus a listing.
  static constexpr int kQuietMs = 5;
  static constexpr int kMostSettleMs = 50;
  static constexpr int kRetryMs = 200;  // after a listing that failed

  Sink sink;
  std::string sysfsRoot;
  std::unique_ptr<UdevSource> source;
  bool open = false;
  int stopFd = -1;
  std::thread thread;
  mutable std::mutex mutex;  // guards present
  std::vector<ReportedDevice> present;
  // One turn at a time, its changes passed on before the next turn lists:
  // guards sequencer. Taken before the sink's locks, never after.
  std::mutex turnMutex;
  UdevSequencer sequencer;
  std::atomic<int> listings{0};
  bool listAgain = false;  // the last listing failed; the thread's alone

  void Loop() {
    for (;;) {
      pollfd fds[2] = {{source->fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int ready = poll(fds, 2, listAgain ? kRetryMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::perror("udev monitor: poll");
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        listAgain = !List();
        continue;
      }
      if ((fds[0].revents & POLLNVAL) != 0) {
        std::fprintf(stderr, "udev monitor: its socket is closed\n");
        return;
      }
      if (fds[0].revents == 0) continue;
      // An overrun may come as POLLERR alone.
      if (!Drain()) {
        // Readable with nothing to take: do not spin on it.
        if (WaitForStop(kMostSettleMs)) return;
        continue;
      }
      if (!Settle()) return;
      listAgain = !List();
    }
  }

  bool WaitForStop(int ms) const {
    pollfd stop = {stopFd, POLLIN, 0};
    return stopFd >= 0 && poll(&stop, 1, ms) > 0;
  }

  // Takes every event queued: what they say decides nothing, they only tell
  // that something changed. True when there was an event or an overrun.
  bool Drain() {
    bool any = false;
    for (unsigned n = 1;; ++n) {
      Properties event;
      if (source->Receive(&event) == UdevSource::Received::kNone) return any;
      any = true;
      if (n % 256 == 0 && WaitForStop(0)) return any;  // a flood must not hold up Stop
    }
  }

  // Waits for the queue to stay quiet, taking what comes meanwhile; false
  // when the monitor is being stopped.
  bool Settle() {
    using Clock = std::chrono::steady_clock;
    const auto last = Clock::now() + std::chrono::milliseconds(kMostSettleMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last - Clock::now()).count();
      if (left <= 0) return true;
      pollfd fds[2] = {{source->fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, kQuietMs)));
      if (ready < 0 && errno != EINTR) return true;
      if (fds[1].revents != 0) return false;
      if (ready == 0 || fds[0].revents == 0) return true;
      if ((fds[0].revents & POLLNVAL) != 0) return true;
      Drain();
    }
  }

  // Nullopt when the source could not list: that says nothing of what is
  // present, so nothing may be taken for gone.
  std::optional<std::vector<Properties>> Enumerate() {
    std::vector<Properties> list = source->Enumerate();
    ++listings;
    if (source->EnumerateFailed()) return std::nullopt;
    // Only ports and disks are compared with their USB device's numbers.
    for (Properties& p : list)
      if (IsFunction(p)) AddUsbNumbers(&p, sysfsRoot);
    return list;
  }

  // Lists what is present and passes what changed since the last listing;
  // false when the listing failed. The sink is called with the turn held,
  // so turns report in order; it takes the notifications' lock, under which
  // present() may be asked for.
  bool List() {
    std::lock_guard turn(turnMutex);
    const std::optional<std::vector<Properties>> list = Enumerate();
    if (!list) return false;
    for (const UdevChange& change : sequencer.Resync(*list))
      if (sink) sink(change);
    return true;
  }

  // What is present now becomes what was reported, without notification.
  // An FTDI chip whose port is not there yet is not among it.
  // A failed listing leaves the start with nothing present, and the thread
  // lists again soon.
  void ListFirst(const Listed& listed) {
    std::lock_guard turn(turnMutex);
    const std::optional<std::vector<Properties>> list = Enumerate();
    listAgain = !list;
    sequencer = UdevSequencer();  // what was reported before a stop may be long gone
    std::vector<ReportedDevice> devices;
    for (UdevChange& change : sequencer.Resync(list.value_or(std::vector<Properties>{})))
      if (change.change == Change::Arrival) devices.push_back(std::move(change.device));
    {
      std::lock_guard lock(mutex);
      present = devices;
    }
    if (listed) listed(devices);
  }

  void Release() {
    if (open) source->Close();
    open = false;
    if (stopFd >= 0) ::close(stopFd);
    stopFd = -1;
  }
};

UdevMonitor::UdevMonitor(Sink sink, std::string sysfsRoot)
    : UdevMonitor(std::move(sink), std::move(sysfsRoot), std::make_unique<LibudevSource>()) {}

UdevMonitor::UdevMonitor(Sink sink, std::string sysfsRoot, std::unique_ptr<UdevSource> source) : impl_(new Impl) {
  impl_->sink = std::move(sink);
  impl_->sysfsRoot = std::move(sysfsRoot);
  impl_->source = std::move(source);
}

UdevMonitor::~UdevMonitor() {
  Stop();
  delete impl_;
}

bool UdevMonitor::Start(const Listed& listed) {
  if (impl_->thread.joinable()) return true;
  Impl& m = *impl_;
  m.open = m.source != nullptr && m.source->Open();
  m.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!m.open || m.stopFd < 0) {
    m.Release();
    return false;
  }
  // Listed after the socket opened, so whatever changes from now on is
  // heard of; the thread starts only once the listing was handed over.
  m.ListFirst(listed);
  m.thread = std::thread([&m] { m.Loop(); });
  m.source->Started();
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

void UdevMonitor::ReceiveQueued() {
  if (impl_->source == nullptr) return;
  impl_->Drain();
  impl_->List();
}

int UdevMonitor::listings() const { return impl_->listings.load(); }

}  // namespace win_devnotify_detail
