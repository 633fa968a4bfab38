// Real plugs replayed: the events udevd sends for an FTDI adapter, another
// maker's serial converter, a USB disk, a mouse and a hub, in the kernel's
// order (and those `udevadm trigger` makes), reach the udev monitor's queue,
// each received one followed by a turn of the monitor, whose listing is
// udevd's database as those events left it. What changes goes to the
// notifications and the hot-plug handler, while a sysfs tree and /dev of our
// own change as the kernel changes them, read by the monitor (the USB
// devices' numbers) and by the driver layer's real serial backend. The
// adapter's port is listed only from its tty's "add" on.
#include "hot_plug_fixture.h"

#include "ftdi/serial_backend.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

namespace velkon_test {
namespace {

namespace fs = std::filesystem;
using win_devnotify_detail::Properties;
using Strings = std::vector<std::string>;

// ---- what the kernel and udevd report -----------------------------------------

// One USB device with one interface per serial port (or one interface), and
// what its interfaces' driver makes: serial ports (ttyUSBn), a disk (sdX), or
// nothing we hear of (a hub, a mouse). Its number on the bus is the kernel's,
// new at each plug (FakeKernel).
struct Gadget {
  std::string socket;  // "1-2": root hub 1, port 2; "1-2.3": port 3 of the hub in 1-2
  int busnum;
  int vendorId, productId, bcdDevice;
  std::string vendor, product, serial;
  std::string vendorFromDatabase, modelFromDatabase;
  int interfaceClass, interfaceSubClass, interfaceProtocol;
  std::string driver;  // the interfaces' driver
  std::string node;    // "ttyUSB0" or "sdb"; the first port's
  bool disk = false;
  int ports = 1;       // serial ports, one per interface
  std::string node2;   // the second port's

  std::string Devpath() const {
    const std::string bus = socket.substr(0, socket.find('-'));
    std::string path = "/devices/pci0000:00/0000:00:14.0/usb" + bus;
    // Through every hub on the way: "1-2.3.1" is below "1-2.3", below "1-2".
    for (auto dot = socket.find('.'); dot != std::string::npos; dot = socket.find('.', dot + 1))
      path += "/" + socket.substr(0, dot);
    return path + "/" + socket;
  }
  int Interfaces() const { return std::max(ports, 1); }
  bool Serial() const { return !disk && ports > 0; }
  std::string Node(int i = 0) const { return i == 0 ? node : node2; }
  std::string InterfaceDevpath(int i = 0) const { return Devpath() + "/" + socket + ":1." + std::to_string(i); }
  std::string PortDevpath(int i = 0) const { return InterfaceDevpath(i) + "/" + Node(i); }
  std::string TtyDevpath(int i = 0) const { return PortDevpath(i) + "/tty/" + Node(i); }
  std::string DiskDevpath() const { return InterfaceDevpath() + "/host6/target6:0:0/6:0:0:0/block/" + node; }
};

const Gadget kAdapter = {"1-2", 1, 0x0403, 0x6001, 0x0600, "FTDI", "CAN USB Adapter", "FT12AB34",
                         "Future Technology Devices International, Ltd", "FT232 Serial (UART) IC",
                         255, 255, 255, "ftdi_sio", "ttyUSB0", false, 1, ""};
const Gadget kConverter = {"1-3", 1, 0x10c4, 0xea60, 0x0100, "Silicon Labs", "CP2102 USB to UART Bridge Controller",
                           "0001", "Silicon Labs", "CP210x UART Bridge", 255, 0, 0, "cp210x", "ttyUSB1", false, 1, ""};
const Gadget kDisk = {"2-1", 2, 0x0781, 0x5567, 0x0100, "SanDisk", "Cruzer Blade", "4C530001120612119403",
                      "SanDisk Corp.", "Cruzer Blade", 8, 6, 80, "usb-storage", "sdb", true, 0, ""};
// A two-port chip (FT2232): a port per interface.
const Gadget kTwoPortAdapter = {"1-2", 1, 0x0403, 0x6010, 0x0700, "FTDI", "CAN USB Adapter", "FT99CD01",
                                "Future Technology Devices International, Ltd", "FT2232C/D/H Dual UART/FIFO IC",
                                255, 255, 255, "ftdi_sio", "ttyUSB0", false, 2, "ttyUSB1"};
const Gadget kMouse = {"1-4", 1, 0x046d, 0xc077, 0x7200, "Logitech", "USB Optical Mouse", "", "Logitech, Inc.",
                       "M105 Optical Mouse", 3, 1, 2, "usbhid", "", false, 0, ""};
const Gadget kHub = {"1-2", 1, 0x05e3, 0x0608, 0x6060, "GenesysLogic", "USB2.0 Hub", "", "Genesys Logic, Inc.",
                     "Hub", 9, 0, 1, "hub", "", false, 0, ""};

std::string Printf(const char* format, int a, int b = 0, int c = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// usb_id's encodings of a descriptor string: blanks as '_' / as \x20.
std::string Underscored(std::string s) {
  for (char& c : s)
    if (c == ' ') c = '_';
  return s;
}
std::string Encoded(const std::string& s) {
  std::string out;
  for (char c : s) out += c == ' ' ? std::string("\\x20") : std::string(1, c);
  return out;
}

// What usb_id and the hardware database add to every device below the USB device.
Properties UsbIdentity(const Gadget& g) {
  return {{"ID_BUS", "usb"},
          {"ID_VENDOR", Underscored(g.vendor)},
          {"ID_VENDOR_ENC", Encoded(g.vendor)},
          {"ID_VENDOR_ID", Printf("%04x", g.vendorId)},
          {"ID_MODEL", Underscored(g.product)},
          {"ID_MODEL_ENC", Encoded(g.product)},
          {"ID_MODEL_ID", Printf("%04x", g.productId)},
          {"ID_REVISION", Printf("%04x", g.bcdDevice)},
          {"ID_SERIAL", Underscored(g.vendor) + "_" + Underscored(g.product) + "_" + g.serial},
          {"ID_SERIAL_SHORT", g.serial},
          {"ID_USB_INTERFACES", Printf(":%02x%02x%02x:", g.interfaceClass, g.interfaceSubClass, g.interfaceProtocol)},
          {"ID_VENDOR_FROM_DATABASE", g.vendorFromDatabase},
          {"ID_MODEL_FROM_DATABASE", g.modelFromDatabase}};
}

std::string PathId(const Gadget& g) { return "pci-0000:00:14.0-usb-0:" + g.socket.substr(g.socket.find('-') + 1); }

Properties With(Properties p, const Properties& more) {
  for (const auto& [k, v] : more) p[k] = v;
  return p;
}

Properties DeviceEvent(const Gadget& g, const std::string& action, int devnum) {
  Properties p = With(UsbIdentity(g), {{"ACTION", action},
                                       {"DEVPATH", g.Devpath()},
                                       {"SUBSYSTEM", "usb"},
                                       {"DEVTYPE", "usb_device"},
                                       {"DEVNAME", Printf("/dev/bus/usb/%03d/%03d", g.busnum, devnum)},
                                       {"PRODUCT", Printf("%x/%x/%x", g.vendorId, g.productId, g.bcdDevice)},
                                       {"TYPE", "0/0/0"},
                                       {"BUSNUM", Printf("%03d", g.busnum)},
                                       {"DEVNUM", Printf("%03d", devnum)},
                                       {"MAJOR", "189"},
                                       {"MINOR", Printf("%d", (g.busnum - 1) * 128 + devnum - 1)},
                                       {"ID_PATH", PathId(g)}});
  if (action == "bind") p["DRIVER"] = "usb";
  return p;
}

Properties InterfaceEvent(const Gadget& g, const std::string& action, int i = 0) {
  const std::string type = Printf("%d/%d/%d", g.interfaceClass, g.interfaceSubClass, g.interfaceProtocol);
  Properties p = {{"ACTION", action},
                  {"DEVPATH", g.InterfaceDevpath(i)},
                  {"SUBSYSTEM", "usb"},
                  {"DEVTYPE", "usb_interface"},
                  {"PRODUCT", Printf("%x/%x/%x", g.vendorId, g.productId, g.bcdDevice)},
                  {"TYPE", "0/0/0"},
                  {"INTERFACE", type},
                  {"MODALIAS", "usb:v" + Printf("%04X", g.vendorId) + "p" + Printf("%04X", g.productId) + "d" +
                                   Printf("%04X", g.bcdDevice) + "dc00dsc00dp00" +
                                   Printf("ic%02Xisc%02Xip%02X", g.interfaceClass, g.interfaceSubClass,
                                          g.interfaceProtocol) +
                                   Printf("in%02d", i)},
                  {"ID_VENDOR_FROM_DATABASE", g.vendorFromDatabase},
                  {"ID_MODEL_FROM_DATABASE", g.modelFromDatabase}};
  if (action == "bind") p["DRIVER"] = g.driver;
  return p;
}

Properties PortEvent(const Gadget& g, const std::string& action, int i = 0) {
  Properties p = {{"ACTION", action}, {"DEVPATH", g.PortDevpath(i)}, {"SUBSYSTEM", "usb-serial"}};
  if (action == "bind") p["DRIVER"] = g.driver;
  return p;
}

Properties TtyEvent(const Gadget& g, const std::string& action, int i = 0) {
  const std::string byId = "usb-" + UsbIdentity(g).at("ID_SERIAL") + Printf("-if%02d-port0", i);
  return With(UsbIdentity(g), {{"ACTION", action},
                               {"DEVPATH", g.TtyDevpath(i)},
                               {"SUBSYSTEM", "tty"},
                               {"DEVNAME", "/dev/" + g.Node(i)},
                               {"MAJOR", "188"},
                               {"MINOR", g.Node(i).substr(6)},
                               {"ID_TYPE", "generic"},
                               {"ID_USB_INTERFACE_NUM", Printf("%02d", i)},
                               {"ID_USB_DRIVER", g.driver},
                               {"ID_PATH", PathId(g) + Printf(":1.%d", i)},
                               {"ID_MM_CANDIDATE", "1"},
                               {"DEVLINKS", "/dev/serial/by-path/" + PathId(g) + Printf(":1.%d-port0 /dev/serial/by-id/", i) +
                                                byId},
                               {"TAGS", ":systemd:"}});
}

Properties DiskEvent(const Gadget& g, const std::string& action, bool partition) {
  const std::string node = g.node + (partition ? "1" : "");
  return With(UsbIdentity(g), {{"ACTION", action},
                               {"DEVPATH", g.DiskDevpath() + (partition ? "/" + node : "")},
                               {"SUBSYSTEM", "block"},
                               {"DEVTYPE", partition ? "partition" : "disk"},
                               {"DEVNAME", "/dev/" + node},
                               {"MAJOR", "8"},
                               {"MINOR", partition ? "17" : "16"},
                               {"ID_REVISION", "1.00"},  // the SCSI inquiry's, on a disk
                               {"ID_TYPE", "disk"},
                               {"ID_INSTANCE", "0:0"},
                               {"ID_USB_INTERFACE_NUM", "00"},
                               {"ID_USB_DRIVER", g.driver},
                               {"ID_PATH", PathId(g) + ":1.0-scsi-0:0:0:0"}});
}

// ---- the kernel's side: sysfs and /dev ------------------------------------------

// A sysfs tree and a /dev of our own, changed as the kernel changes them; the
// driver layer's serial backend reads them. A tty leads to a pseudo-terminal.
class FakeKernel {
 public:
  FakeKernel() {
    std::string pattern = (fs::temp_directory_path() / "velkon-kernel-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directories(sys() / "bus/usb-serial/devices");
    for (const char* driver : {"ftdi_sio", "cp210x"}) fs::create_directories(sys() / "bus/usb-serial/drivers" / driver);
    fs::create_directories(dev());
  }
  ~FakeKernel() {
    for (const auto& [tty, fd] : masters_) ::close(fd);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path sys() const { return root_ / "sys"; }
  fs::path dev() const { return root_ / "dev"; }

  // The next free number on the bus, as the kernel gives one at each plug.
  int NewDevnum(int busnum) { return ++lastDevnum_.try_emplace(busnum, 1).first->second; }
  // The number of the device at g's path now (0: none).
  int Devnum(const Gadget& g) const {
    std::ifstream in(sys() / g.Devpath().substr(1) / "devnum");
    int n = 0;
    in >> n;
    return n;
  }

  void AddUsbDevice(const Gadget& g, int devnum) {
    const fs::path d = sys() / g.Devpath().substr(1);
    Write(d / "busnum", Printf("%d", g.busnum));
    Write(d / "devnum", Printf("%d", devnum));
    Write(d / "idVendor", Printf("%04x", g.vendorId));
    Write(d / "idProduct", Printf("%04x", g.productId));
    Write(d / "manufacturer", g.vendor);
    Write(d / "product", g.product);
    Write(d / "serial", g.serial);
  }
  void RemoveUsbDevice(const Gadget& g) { fs::remove_all(sys() / g.Devpath().substr(1)); }

  // The port on the usb-serial bus and its /dev node.
  void AddPort(const Gadget& g, int i = 0) {
    const fs::path port = sys() / g.PortDevpath(i).substr(1);
    Write(port / "latency_timer", "16");
    fs::create_directory_symlink(sys() / "bus/usb-serial/drivers" / g.driver, port / "driver");
    fs::create_directory_symlink(port, sys() / "bus/usb-serial/devices" / g.Node(i));
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    masters_[g.Node(i)] = master;
    fs::create_symlink(ptsname(master), dev() / g.Node(i));
  }
  // Unplugged: the port hangs up and goes.
  void RemovePort(const Gadget& g, int i = 0) {
    fs::remove(dev() / g.Node(i));
    if (auto it = masters_.find(g.Node(i)); it != masters_.end()) {
      ::close(it->second);
      masters_.erase(it);
    }
    fs::remove(sys() / "bus/usb-serial/devices" / g.Node(i));
    fs::remove_all(sys() / g.PortDevpath(i).substr(1));
  }

 private:
  static void Write(const fs::path& file, const std::string& line) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << line << '\n';
  }
  fs::path root_;
  std::map<std::string, int> masters_;
  std::map<int, int> lastDevnum_;  // by bus; the root hub is 1
};

// ---- the driver layer, counting opens and closes ---------------------------------

class CountedDevice : public ftdi::Device {
 public:
  CountedDevice(std::unique_ptr<ftdi::Device> d, std::atomic<int>& closes) : d_(std::move(d)), closes_(closes) {}
  ftdi::Status Reset() override { return d_->Reset(); }
  ftdi::Status SetBitMode(BYTE mask, BYTE mode) override { return d_->SetBitMode(mask, mode); }
  ftdi::Status GetQueueStatus(DWORD* n) override { return d_->GetQueueStatus(n); }
  ftdi::Status Read(void* b, DWORD n, DWORD* got) override { return d_->Read(b, n, got); }
  ftdi::Status SetLatencyTimer(BYTE ms) override { return d_->SetLatencyTimer(ms); }
  ftdi::Status SetBaudRate(DWORD baud) override { return d_->SetBaudRate(baud); }
  ftdi::Status SetChars(BYTE a, BYTE b, BYTE c, BYTE d) override { return d_->SetChars(a, b, c, d); }
  ftdi::Status SetUSBParameters(DWORD in, DWORD out) override { return d_->SetUSBParameters(in, out); }
  ftdi::Status Purge(DWORD mask) override { return d_->Purge(mask); }
  ftdi::Status SetEventNotification(DWORD mask, HANDLE e) override { return d_->SetEventNotification(mask, e); }
  ftdi::Status Write(const void* b, DWORD n, DWORD* done) override { return d_->Write(b, n, done); }
  ftdi::Status Close() override {
    ++closes_;
    return d_->Close();
  }

 private:
  std::unique_ptr<ftdi::Device> d_;
  std::atomic<int>& closes_;
};

class CountedSerialBackend : public ftdi::Backend {
 public:
  CountedSerialBackend(const fs::path& sys, const fs::path& dev) : serial_(sys.string(), dev.string()) {}
  ftdi::Status Enumerate(std::vector<ftdi::AttachedDevice>* devices) override { return serial_.Enumerate(devices); }
  ftdi::Status Open(std::size_t index, std::unique_ptr<ftdi::Device>* device) override {
    std::unique_ptr<ftdi::Device> opened;
    const ftdi::Status status = serial_.Open(index, &opened);
    if (status == ftdi::kOk) {
      ++opens;
      *device = std::make_unique<CountedDevice>(std::move(opened), closes);
    }
    return status;
  }
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};

 private:
  ftdi::SerialBackend serial_;
};

// ---- udevd's side: its database and the monitor's socket -------------------------

// What udevd has processed: every device whose "add" or "bind" it has handled
// and whose "remove" it has not, with the properties of the last event it
// handled for it and the time udevd first initialised it (USEC_INITIALIZED,
// kept until its "remove"). A listing is read from here (as libudev lists
// only devices udevd has finished with), whether or not the monitor heard of
// the events: a message lost on the socket still went through udevd.
class UdevDatabase {
 public:
  void Take(const Properties& event) {
    const std::string& devpath = event.at("DEVPATH");
    if (event.at("ACTION") == "remove") {
      devices_.erase(devpath);
      return;
    }
    Properties entry = event;
    entry.erase("ACTION");
    const auto known = devices_.find(devpath);
    entry["USEC_INITIALIZED"] =
        known != devices_.end() ? known->second.at("USEC_INITIALIZED") : std::to_string(clock_ += 1000);
    devices_[devpath] = std::move(entry);
  }
  // Parents before children: a parent's DEVPATH is a prefix of its children's.
  std::vector<Properties> Listing() const {
    std::vector<Properties> listing;
    for (const auto& [devpath, entry] : devices_) listing.push_back(entry);
    return listing;
  }

 private:
  std::map<std::string, Properties> devices_;
  long long clock_ = 1'700'000'000'000'000;
};

// The monitor's source: the events queued on the socket, an overrun told as
// an empty entry, and listings of udevd's database.
struct FakeUdevSource : win_devnotify_detail::UdevSource {
  explicit FakeUdevSource(const UdevDatabase& db) : database(db) {}
  bool Open() override { return true; }
  void Close() override {}
  int fd() const override { return -1; }
  Received Receive(Properties* event) override {
    if (queue.empty()) return Received::kNone;
    std::optional<Properties> next = std::move(queue.front());
    queue.pop_front();
    if (!next) return Received::kOverrun;
    *event = std::move(*next);
    return Received::kEvent;
  }
  std::vector<Properties> Enumerate() override {
    ++listings;
    return database.Listing();
  }
  const UdevDatabase& database;
  std::deque<std::optional<Properties>> queue;
  int listings = 0;
};

struct Step {
  Properties event;
  std::function<void()> kernel;  // what the kernel changed before reporting it
  bool received = true;          // false: lost on the monitor's socket; udevd handled it all the same
  bool late = false;             // a copy of an event udevd handled long before: it changes nothing now
};

enum class Order {
  kDriverLoadedOnDemand,  // the first plug after boot: udev loads ftdi_sio on the interface's "add"
  kDriverLoaded,          // ftdi_sio already loaded: it binds within the USB device's own probe
  kDeviceBoundFirst,      // the USB device bound before its interface was even added
};

class HotPlugReplayTest : public HotPlugWindow {
 protected:
  void SetUp() override {
    HotPlugWindow::SetUp();
    win_devnotify_detail::ResetDevicesForTest();
    ftdi::SetDefaultBackendsEnabled(false);
    ftdi::RegisterBackend(&backend);
    handle = new CCanHandle;
    ListNothing();
    link().adapterName = kAdapter.product;
    link().adapterBaudrate = 500;
    USBCAN_SetHotPlugUSB(handle, window, nullptr);
  }
  void TearDown() override {
    HotPlugWindow::TearDown();
    ftdi::UnregisterBackend(&backend);
  }

  // A plug, under a new number.
  std::vector<Step> Plug(const Gadget& g, Order order) {
    const int devnum = kernel.NewDevnum(g.busnum);
    const Step add{DeviceEvent(g, "add", devnum), [this, g, devnum] { kernel.AddUsbDevice(g, devnum); }};
    const Step bind{DeviceEvent(g, "bind", devnum), {}};
    auto ifAdd = [&](int i) { return Step{InterfaceEvent(g, "add", i), {}}; };
    auto ifBind = [&](int i) { return Step{InterfaceEvent(g, "bind", i), {}}; };
    auto function = [&](int i) -> std::vector<Step> {
      if (g.disk) return {{DiskEvent(g, "add", false), {}}, {DiskEvent(g, "add", true), {}}};
      if (!g.Serial()) return {};
      return {{PortEvent(g, "add", i), {}},
              {TtyEvent(g, "add", i), [this, g, i] { kernel.AddPort(g, i); }},
              {PortEvent(g, "bind", i), {}}};
    };
    std::vector<Step> steps;
    auto append = [&](const std::vector<Step>& more) { steps.insert(steps.end(), more.begin(), more.end()); };
    switch (order) {
      case Order::kDriverLoadedOnDemand:
        append({add});
        for (int i = 0; i < g.Interfaces(); ++i) append({ifAdd(i)});
        append({bind});
        for (int i = 0; i < g.Interfaces(); ++i) {
          append(function(i));
          append({ifBind(i)});
        }
        break;
      case Order::kDriverLoaded:
        append({add});
        for (int i = 0; i < g.Interfaces(); ++i) {
          append({ifAdd(i)});
          append(function(i));
          append({ifBind(i)});
        }
        append({bind});
        break;
      case Order::kDeviceBoundFirst:
        append({add, bind});
        for (int i = 0; i < g.Interfaces(); ++i) {
          append({ifAdd(i), ifBind(i)});
          append(function(i));
        }
        break;
    }
    return steps;
  }

  // The reverse: each interface with what its driver made, the USB device last.
  std::vector<Step> Unplug(const Gadget& g) {
    const int devnum = kernel.Devnum(g);
    std::vector<Step> steps;
    for (int i = 0; i < g.Interfaces(); ++i) {
      if (g.disk) {
        steps.insert(steps.end(), {{DiskEvent(g, "remove", true), {}}, {DiskEvent(g, "remove", false), {}}});
      } else if (g.Serial()) {
        steps.insert(steps.end(), {{TtyEvent(g, "remove", i), [this, g, i] { kernel.RemovePort(g, i); }},
                                   {PortEvent(g, "unbind", i), {}},
                                   {PortEvent(g, "remove", i), {}}});
      }
      steps.insert(steps.end(), {{InterfaceEvent(g, "unbind", i), {}}, {InterfaceEvent(g, "remove", i), {}}});
    }
    const std::vector<Step> rest = {{DeviceEvent(g, "unbind", devnum), {}},
                                    {DeviceEvent(g, "remove", devnum), [this, g] { kernel.RemoveUsbDevice(g); }}};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
  }

  // `udevadm trigger --action=add`: one "add" for each device in sysfs order,
  // nothing changed and nothing bound again; with --subsystem-match=tty only
  // the ports' ttys.
  std::vector<Step> Trigger(const Gadget& g, bool ttyOnly, const std::string& action = "add") {
    std::vector<Step> steps;
    if (!ttyOnly) steps.push_back({DeviceEvent(g, action, kernel.Devnum(g)), {}});
    for (int i = 0; i < g.Interfaces(); ++i) {
      if (!ttyOnly) steps.push_back({InterfaceEvent(g, action, i), {}});
      if (g.disk && !ttyOnly) {
        steps.insert(steps.end(), {{DiskEvent(g, action, false), {}}, {DiskEvent(g, action, true), {}}});
      } else if (g.Serial()) {
        if (!ttyOnly) steps.push_back({PortEvent(g, action, i), {}});
        steps.push_back({TtyEvent(g, action, i), {}});
      }
    }
    return steps;
  }

  // The kernel's change and udevd's handling of it; the event queued on the
  // monitor's socket unless lost.
  void Happen(const Step& step) {
    if (step.kernel) step.kernel();
    if (!step.late) database.Take(step.event);
    if (step.received) source->queue.push_back(step.event);
  }

  // Each step happens, and for each event received the monitor takes a turn:
  // the event, one listing, and every notice that follows handled before the
  // next step. Returns the notices handled, one line each: "<event of the
  // step>: +name result".
  Strings Replay(const std::vector<Step>& steps) {
    Strings log;
    for (const Step& step : steps) {
      Happen(step);
      if (!step.received) continue;
      Turn(step.event.at("ACTION") + " " + step.event.at("SUBSYSTEM"), &log);
    }
    return log;
  }

  // The steps with those not received lost as udevd's socket overran, which
  // the monitor hears of before what is still queued; one turn takes it all
  // and lists the devices. Returns the notices handled, "resync: +name result".
  Strings Overrun(const std::vector<Step>& steps) {
    for (const Step& step : steps) Happen(step);
    source->queue.push_front(std::nullopt);
    Strings log;
    Turn("resync", &log);
    return log;
  }

  // One turn of the monitor, then the notices it brought, "<what>: +name result".
  void Turn(const std::string& what, Strings* log) {
    const int listings = monitor.listings(), listed = source->listings;
    const std::size_t before = handled.size();
    monitor.ReceiveQueued();
    EXPECT_TRUE(source->queue.empty()) << what;
    EXPECT_EQ(monitor.listings(), listings + 1) << what;
    EXPECT_EQ(source->listings, listed + 1) << what;
    // Delivered in order: once a marker reported after the turn has been
    // handled, so has everything the turn brought.
    const std::string marker = "\\\\?\\HID#MARKER#" + std::to_string(++markers_) + "#" +
                               GuidText(GUID_DEVINTERFACE_HID);
    ReportDeviceArrival({"marker:" + std::to_string(markers_), "", "", {{GUID_DEVINTERFACE_HID, marker}}});
    EXPECT_TRUE(PumpUntil([&] {
      return std::any_of(handled.begin() + static_cast<std::ptrdiff_t>(before), handled.end(),
                         [&](const Handled& h) { return h.name == marker; });
    }));
    for (std::size_t i = before; i < handled.size(); ++i) {
      const Handled& h = handled[i];
      if (!h.header || h.name == marker) continue;
      const std::string name = h.name.substr(4, h.name.rfind("#{") - 4);  // without \\?\ and the class
      log->push_back(what + ": " + (h.event == DBT_DEVICEARRIVAL ? "+" : "-") + name + " " + std::to_string(h.result));
    }
  }

  // ftdi_sio letting go of a plugged chip's first port (unloaded, or unbound
  // from the interface), and taking it again.
  std::vector<Step> PortDriverGone(const Gadget& g) {
    return {{TtyEvent(g, "remove"), [this, g] { kernel.RemovePort(g); }},
            {PortEvent(g, "unbind"), {}},
            {PortEvent(g, "remove"), {}},
            {InterfaceEvent(g, "unbind"), {}}};
  }
  std::vector<Step> PortDriverBack(const Gadget& g) {
    return {{PortEvent(g, "add"), {}},
            {TtyEvent(g, "add"), [this, g] { kernel.AddPort(g); }},
            {PortEvent(g, "bind"), {}},
            {InterfaceEvent(g, "bind"), {}}};
  }

  // The steps all happen, their events queued, before one turn takes them:
  // "<what>: +name result".
  Strings Together(const std::vector<Step>& steps, const std::string& what) {
    for (const Step& step : steps) Happen(step);
    Strings log;
    Turn(what, &log);
    return log;
  }

  // The steps with the first `n` of their events lost: the kernel and udevd
  // change all the same.
  static std::vector<Step> Lose(std::vector<Step> steps, std::size_t n) {
    for (std::size_t i = 0; i < std::min(n, steps.size()); ++i) steps[i].received = false;
    return steps;
  }
  // The steps' events come now, long after udevd handled them (and the kernel
  // made their changes): copies of what a monitor was sent before.
  static std::vector<Step> Late(std::vector<Step> steps) {
    for (Step& step : steps) {
      step.kernel = {};
      step.late = true;
    }
    return steps;
  }

  void ExpectAdapterOpen(bool open) {
    EXPECT_EQ(link().openFlag, open ? 1 : 0);
    EXPECT_EQ(link().adapterSerials, open ? Strings{kAdapter.serial} : Strings{});
    EXPECT_EQ(link().adapterDescriptions, open ? Strings{kAdapter.product} : Strings{});
    EXPECT_EQ(link().adapterCount, open ? 1 : 0);
  }

  FakeKernel kernel;
  UdevDatabase database;
  CountedSerialBackend backend{kernel.sys(), kernel.dev()};
  FakeUdevSource* source = new FakeUdevSource(database);  // the monitor's
  win_devnotify_detail::UdevMonitor monitor{&win_devnotify_detail::ReportUdevChange, kernel.sys().string(),
                                            std::unique_ptr<win_devnotify_detail::UdevSource>(source)};

 private:
  int markers_ = 0;
};

const Strings kAdapterArrives = {"add tty: +USB#VID_0403&PID_6001#FT12AB34 1",
                                 "add tty: +FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000 0"};
const Strings kAdapterLeaves = {"remove tty: -FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000 0",
                                "remove usb: -USB#VID_0403&PID_6001#FT12AB34 -1"};

// The adapter's port and USB device leaving on the event `step` ("add usb").
Strings AdapterLeavesOn(const std::string& step) {
  return {step + ": -FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000 0", step + ": -USB#VID_0403&PID_6001#FT12AB34 -1"};
}
Strings Joined(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Step> Joined(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::size_t kEvery = SIZE_MAX;  // events lost: all of them

// However the kernel orders a plug, the adapter arrives once its port is
// there: listed and opened once; each unplug closes it once, and each plug
// back reopens it once.
TEST_F(HotPlugReplayTest, AdapterPluggedIsListedAndOpenedOnceAndClosedOnceWhenPulled) {
  int cycle = 0;
  for (Order order : {Order::kDriverLoadedOnDemand, Order::kDriverLoaded, Order::kDeviceBoundFirst}) {
    SCOPED_TRACE("plug " + std::to_string(++cycle));
    EXPECT_EQ(Replay(Plug(kAdapter, order)), kAdapterArrives);
    ExpectAdapterOpen(true);
    EXPECT_EQ(link().openSerial, kAdapter.serial);
    EXPECT_EQ(backend.opens, cycle);
    EXPECT_EQ(backend.closes, cycle - 1);

    EXPECT_EQ(Replay(Unplug(kAdapter)), kAdapterLeaves);
    ExpectAdapterOpen(false);
    EXPECT_EQ(link().removedFlag, 1);
    EXPECT_EQ(link().deviceHandle, 0u);
    EXPECT_EQ(backend.opens, cycle);
    EXPECT_EQ(backend.closes, cycle);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

// The monitor started while the adapter was being plugged: its USB device's
// "bind" went by unseen, and it arrives with its port all the same.
TEST_F(HotPlugReplayTest, MonitorStartedMidPlug) {
  std::vector<Step> steps = Plug(kAdapter, Order::kDriverLoadedOnDemand);
  for (std::size_t i = 0; i < 3; ++i) steps[i].received = false;  // add, interface add, bind
  EXPECT_EQ(Replay(steps), kAdapterArrives);
  ExpectAdapterOpen(true);
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(Replay(Unplug(kAdapter)), kAdapterLeaves);
  EXPECT_EQ(backend.closes, 1);
}

// Pulled out after the USB device was bound and before ftdi_sio made its
// port: nothing arrives, nothing is listed; plugged again, it arrives once.
TEST_F(HotPlugReplayTest, PulledOutBeforeItsPortAppeared) {
  std::vector<Step> steps = Plug(kAdapter, Order::kDriverLoadedOnDemand);
  steps.resize(3);  // add, interface add, bind
  const Strings none;
  EXPECT_EQ(Replay(steps), none);
  const int devnum = kernel.Devnum(kAdapter);
  EXPECT_EQ(Replay({{InterfaceEvent(kAdapter, "remove"), {}},
                    {DeviceEvent(kAdapter, "unbind", devnum), {}},
                    {DeviceEvent(kAdapter, "remove", devnum), [&] { kernel.RemoveUsbDevice(kAdapter); }}}),
            none);
  EXPECT_EQ(link().adapterSerials, Strings{""});  // the placeholder, untouched
  EXPECT_EQ(link().openFlag, 0);
  EXPECT_EQ(backend.opens, 0);

  EXPECT_EQ(Replay(Plug(kAdapter, Order::kDriverLoadedOnDemand)), kAdapterArrives);
  ExpectAdapterOpen(true);
  EXPECT_EQ(backend.opens, 1);
}

// Removal events lost (udevd's socket overran) and the adapter plugged in
// again at the same USB path: the new plug's first event seen, whatever it
// is, brings a listing without the old one, whose port and USB device leave
// then, so the adapter's stale handle is closed; the replug is listed and
// opened once, and the next unplug closes it once.
TEST_F(HotPlugReplayTest, ReplugAfterLostRemovalsClosesTheOldAdapterAndOpensTheNewOnce) {
  struct Case {
    const char* what;
    Order order;
    std::size_t unplugLost, replugLost;  // leading events lost
    Strings unplugSeen, replugSeen;
  } cases[] = {
      {"all removals lost, ftdi_sio loaded on demand", Order::kDriverLoadedOnDemand, kEvery, 0, {},
       Joined(AdapterLeavesOn("add usb"), kAdapterArrives)},
      {"all removals lost, ftdi_sio already loaded", Order::kDriverLoaded, kEvery, 0, {},
       Joined(AdapterLeavesOn("add usb"), kAdapterArrives)},
      {"all removals lost, the device bound first", Order::kDeviceBoundFirst, kEvery, 0, {},
       Joined(AdapterLeavesOn("add usb"), kAdapterArrives)},
      {"the replug's add lost too: a second bind", Order::kDeviceBoundFirst, kEvery, 1, {},
       Joined(AdapterLeavesOn("bind usb"), kAdapterArrives)},
      {"the replug's device and interface adds lost too", Order::kDriverLoaded, kEvery, 2, {},
       Joined(AdapterLeavesOn("add usb-serial"), kAdapterArrives)},
      {"only the port's removal lost", Order::kDriverLoadedOnDemand, 1, 0,
       {"unbind usb-serial: -FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000 0",
        "remove usb: -USB#VID_0403&PID_6001#FT12AB34 -1"},
       kAdapterArrives},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int opens = backend.opens, closes = backend.closes;
    EXPECT_EQ(Replay(Plug(kAdapter, c.order)), kAdapterArrives);
    ExpectAdapterOpen(true);
    EXPECT_EQ(backend.opens, opens + 1);

    EXPECT_EQ(Replay(Lose(Unplug(kAdapter), c.unplugLost)), c.unplugSeen);
    EXPECT_EQ(Replay(Lose(Plug(kAdapter, c.order), c.replugLost)), c.replugSeen);
    ExpectAdapterOpen(true);
    EXPECT_EQ(link().openSerial, kAdapter.serial);
    EXPECT_EQ(backend.opens, opens + 2);
    EXPECT_EQ(backend.closes, closes + 1);

    EXPECT_EQ(Replay(Unplug(kAdapter)), kAdapterLeaves);
    ExpectAdapterOpen(false);
    EXPECT_EQ(backend.opens, opens + 2);
    EXPECT_EQ(backend.closes, closes + 2);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

// Removals lost each time, and other chips plugged in turn at the adapter's
// path: each leaves as the next one's USB device is added, before it arrives,
// and only the adapter is opened and closed. Other makers' USB devices arrive
// as soon as udevd lists them, with their "add".
TEST_F(HotPlugReplayTest, OtherChipsAtTheSamePathAfterLostRemovals) {
  auto atAdapterPath = [](Gadget g) {
    g.socket = kAdapter.socket;
    if (!g.disk) g.node = kAdapter.node;
    return g;
  };
  const struct Chip {
    Gadget gadget;
    Order order;
    Strings arrives, leaves;  // leaves: as the next plug's "add" reports
  } chips[] = {
      {kAdapter, Order::kDriverLoaded, kAdapterArrives, AdapterLeavesOn("add usb")},
      {atAdapterPath(kConverter),
       Order::kDriverLoadedOnDemand,
       {"add usb: +USB#VID_10C4&PID_EA60#0001 0", "add tty: +USB#VID_10C4&PID_EA60#0001 0"},
       {"add usb: -USB#VID_10C4&PID_EA60#0001 0", "add usb: -USB#VID_10C4&PID_EA60#0001 0"}},  // port, device
      {atAdapterPath(kDisk),
       Order::kDeviceBoundFirst,
       {"add usb: +USB#VID_0781&PID_5567#4C530001120612119403 0",
        "add block: +USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#4C530001120612119403&0 0"},
       {"add usb: -USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#4C530001120612119403&0 0",
        "add usb: -USB#VID_0781&PID_5567#4C530001120612119403 0"}},
      {kAdapter, Order::kDriverLoadedOnDemand, kAdapterArrives, {}},
  };
  int adapterPlugs = 0;
  const Strings none;
  for (std::size_t i = 0; i < std::size(chips); ++i) {
    const Chip& chip = chips[i];
    SCOPED_TRACE(chip.gadget.product);
    const bool adapter = chip.gadget.vendorId == kAdapter.vendorId;
    adapterPlugs += adapter ? 1 : 0;
    EXPECT_EQ(Replay(Plug(chip.gadget, chip.order)), Joined(i > 0 ? chips[i - 1].leaves : none, chip.arrives));
    ExpectAdapterOpen(adapter);
    EXPECT_EQ(backend.opens, adapterPlugs);
    EXPECT_EQ(backend.closes, adapter ? adapterPlugs - 1 : adapterPlugs);
    if (i + 1 < std::size(chips)) {
      EXPECT_EQ(Replay(Lose(Unplug(chip.gadget), kEvery)), none);
    }
  }
  EXPECT_EQ(Replay(Unplug(kAdapter)), kAdapterLeaves);
  EXPECT_EQ(backend.closes, adapterPlugs);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// Another maker's converter and a USB disk come and go with their notices,
// and neither is taken for an adapter, even with no adapter open.
TEST_F(HotPlugReplayTest, ConverterAndDiskAreNoAdapters) {
  EXPECT_EQ(Replay(Plug(kConverter, Order::kDriverLoadedOnDemand)),
            (Strings{"add usb: +USB#VID_10C4&PID_EA60#0001 0", "add tty: +USB#VID_10C4&PID_EA60#0001 0"}));
  // usb-storage scans the disk after its interface is bound.
  EXPECT_EQ(Replay(Plug(kDisk, Order::kDeviceBoundFirst)),
            (Strings{"add usb: +USB#VID_0781&PID_5567#4C530001120612119403 0",
                     "add block: +USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#4C530001120612119403&0 0"}));
  EXPECT_EQ(link().adapterSerials, Strings{""});
  EXPECT_EQ(link().openFlag, 0);
  EXPECT_EQ(backend.opens, 0);

  // The adapter beside them is the only one listed and opened.
  EXPECT_EQ(Replay(Plug(kAdapter, Order::kDriverLoaded)), kAdapterArrives);
  ExpectAdapterOpen(true);
  EXPECT_EQ(Replay(Unplug(kConverter)),
            (Strings{"remove tty: -USB#VID_10C4&PID_EA60#0001 0", "remove usb: -USB#VID_10C4&PID_EA60#0001 0"}));
  EXPECT_EQ(Replay(Unplug(kDisk)),
            (Strings{"remove block: -USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#4C530001120612119403&0 0",
                     "remove usb: -USB#VID_0781&PID_5567#4C530001120612119403 0"}));
  ExpectAdapterOpen(true);
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.closes, 0);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// ftdi_sio unloaded and loaded again under a plugged adapter: only its port
// leaves and comes back; the USB device, still listed, stays, so the adapter
// is neither reported gone nor opened again, and leaves once when pulled.
TEST_F(HotPlugReplayTest, DriverUnloadedAndLoadedAgainMovesOnlyThePort) {
  const std::string port = "FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000";
  EXPECT_EQ(Replay(Plug(kAdapter, Order::kDriverLoaded)), kAdapterArrives);
  const std::vector<Step> rmmod = PortDriverGone(kAdapter), modprobe = PortDriverBack(kAdapter);
  EXPECT_EQ(Replay(rmmod), Strings{"remove tty: -" + port + " 0"});
  EXPECT_EQ(Replay(modprobe), Strings{"add tty: +" + port + " 0"});
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.closes, 0);
  EXPECT_EQ(Replay(rmmod), Strings{"remove tty: -" + port + " 0"});
  // Pulled while unloaded: the device alone is left to leave.
  std::vector<Step> pulled = Unplug(kAdapter);
  pulled.erase(pulled.begin(), pulled.begin() + 4);  // the port and the interface's unbind, gone before
  EXPECT_EQ(Replay(pulled), Strings{"remove usb: -USB#VID_0403&PID_6001#FT12AB34 -1"});
  ExpectAdapterOpen(false);
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.closes, 1);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// ftdi_sio bound to the adapter's interface again (by hand, or by a USB
// reset): the same ttyUSB0 removed and made again a few milliseconds apart,
// both events taken in one turn, so the listing shows the port at the same
// path as before. udevd's initialisation time tells the new port from the
// old: the port leaves and comes back, as across an unload and a load, and
// the USB device stays.
TEST_F(HotPlugReplayTest, DriverBoundAgainWithinOneTurnMovesThePort) {
  const std::string port = "FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000";
  EXPECT_EQ(Replay(Plug(kAdapter, Order::kDriverLoaded)), kAdapterArrives);
  const std::vector<Step> rebind = Joined(PortDriverGone(kAdapter), PortDriverBack(kAdapter));
  EXPECT_EQ(Together(rebind, "rebind"), (Strings{"rebind: -" + port + " 0", "rebind: +" + port + " 0"}));
  // A trigger afterwards finds the same instances: nothing.
  EXPECT_EQ(Together(Trigger(kAdapter, false), "trigger"), Strings{});
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.closes, 0);
  EXPECT_EQ(Replay(Unplug(kAdapter)), kAdapterLeaves);
  ExpectAdapterOpen(false);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// Events that come long after udevd handled them (a previous plug's plug and
// unplug, the removal of a converter still plugged, the plug of a disk gone
// since) tell the monitor to look, and the listing shows nothing changed:
// the open adapter stays open, the converter stays, nothing is reported.
TEST_F(HotPlugReplayTest, LateEventsChangeNothing) {
  const std::vector<Step> firstPlug = Plug(kAdapter, Order::kDriverLoaded);
  EXPECT_EQ(Replay(firstPlug), kAdapterArrives);
  const std::vector<Step> firstUnplug = Unplug(kAdapter);
  EXPECT_EQ(Replay(firstUnplug), kAdapterLeaves);
  EXPECT_EQ(Replay(Plug(kAdapter, Order::kDriverLoadedOnDemand)), kAdapterArrives);
  const Strings converterArrives = {"add usb: +USB#VID_10C4&PID_EA60#0001 0", "add tty: +USB#VID_10C4&PID_EA60#0001 0"};
  EXPECT_EQ(Replay(Plug(kConverter, Order::kDriverLoadedOnDemand)), converterArrives);
  // The disk's events all lost at the time.
  const std::vector<Step> diskPlug = Plug(kDisk, Order::kDeviceBoundFirst);
  EXPECT_EQ(Replay(Lose(diskPlug, kEvery)), Strings{});
  const std::vector<Step> diskUnplug = Unplug(kDisk);
  EXPECT_EQ(Replay(Lose(diskUnplug, kEvery)), Strings{});
  ExpectAdapterOpen(true);
  ASSERT_EQ(backend.opens, 2);
  ASSERT_EQ(backend.closes, 1);

  const struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"the previous plug's", Late(firstPlug)},
      {"the previous unplug's", Late(firstUnplug)},
      {"the converter's removals", Late(Unplug(kConverter))},
      {"the gone disk's plug and unplug", Late(Joined(diskPlug, diskUnplug))},
      {"the adapter's own plug again", Late(Plug(kAdapter, Order::kDeviceBoundFirst))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Replay(c.steps), Strings{});
    ExpectAdapterOpen(true);
    EXPECT_EQ(link().openSerial, kAdapter.serial);
    EXPECT_EQ(backend.opens, 2);
    EXPECT_EQ(backend.closes, 1);
  }
  // Both were held as present all along.
  EXPECT_EQ(Replay(Unplug(kConverter)),
            (Strings{"remove tty: -USB#VID_10C4&PID_EA60#0001 0", "remove usb: -USB#VID_10C4&PID_EA60#0001 0"}));
  EXPECT_EQ(Replay(Unplug(kAdapter)), kAdapterLeaves);
  EXPECT_EQ(backend.closes, 2);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// What the lists and the link show of the adapters, to compare before and after.
struct Listing {
  int openFlag, adapterCount;
  Strings serials, descriptions;
  std::string openSerial;
  bool operator==(const Listing&) const = default;
};

// `udevadm trigger --action=add` over devices that never left (as after new
// udev rules are installed), of the whole tree or of the ttys alone: each
// device keeps its number, so nothing is reported; an open adapter stays open,
// neither closed nor opened again. Pulled out afterwards, each is reported
// removed once.
TEST_F(HotPlugReplayTest, SyntheticAddsLeaveEveryDeviceAsItIs) {
  const std::string twoPortPort = "FTDIBUS#VID_0403+PID_6010+FT99CD01";  // and its channel letter
  const struct Case {
    Gadget gadget;
    Order order;
    Strings leaves;
  } cases[] = {
      {kAdapter, Order::kDriverLoaded, kAdapterLeaves},
      {kTwoPortAdapter,
       Order::kDriverLoadedOnDemand,
       {"remove tty: -" + twoPortPort + "A#0000 0", "remove tty: -" + twoPortPort + "B#0000 0",
        "remove usb: -USB#VID_0403&PID_6010#FT99CD01 -1"}},
      {kConverter,
       Order::kDriverLoadedOnDemand,
       {"remove tty: -USB#VID_10C4&PID_EA60#0001 0", "remove usb: -USB#VID_10C4&PID_EA60#0001 0"}},
      {kDisk,
       Order::kDeviceBoundFirst,
       {"remove block: -USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#4C530001120612119403&0 0",
        "remove usb: -USB#VID_0781&PID_5567#4C530001120612119403 0"}},
      {kMouse, Order::kDriverLoaded, {"remove usb: -USB#VID_046D&PID_C077#0&1-4 0"}},
  };
  const Strings none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gadget.product);
    const bool adapter = c.gadget.vendorId == kAdapter.vendorId;
    const int opens = backend.opens, closes = backend.closes;
    EXPECT_NE(Replay(Plug(c.gadget, c.order)), none);
    EXPECT_EQ(link().openFlag, adapter ? 1 : 0);
    EXPECT_EQ(backend.opens, opens + (adapter ? 1 : 0));
    const Listing plugged{link().openFlag, link().adapterCount, link().adapterSerials, link().adapterDescriptions,
                          link().openSerial};
    for (bool ttyOnly : {false, true, false}) {
      SCOPED_TRACE(ttyOnly ? "--subsystem-match=tty" : "the whole tree");
      EXPECT_EQ(Replay(Trigger(c.gadget, ttyOnly)), none);
      EXPECT_EQ(Listing(link().openFlag, link().adapterCount, link().adapterSerials, link().adapterDescriptions,
                        link().openSerial),
                plugged);
      EXPECT_EQ(backend.opens, opens + (adapter ? 1 : 0));
      EXPECT_EQ(backend.closes, closes);
    }
    EXPECT_EQ(Replay(Trigger(c.gadget, false, "change")), none);

    EXPECT_EQ(Replay(Unplug(c.gadget)), c.leaves);
    EXPECT_EQ(link().openFlag, 0);
    EXPECT_EQ(backend.opens, opens + (adapter ? 1 : 0));
    EXPECT_EQ(backend.closes, closes + (adapter ? 1 : 0));
    ListNothing();
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

// Chip A pulled with its USB device's "remove" lost (its "unbind" came), chip B
// plugged into the same socket with its "add" lost: B's first event seen,
// its interface's "add" or its "bind", brings a listing without A, so A's
// device leaves (its adapter closed) and B arrives and is opened.
TEST_F(HotPlugReplayTest, SwappedChipWithTwoEventsLostArrives) {
  Gadget b = kAdapter;
  b.serial = "FT55EE77";
  const Strings bArrives = {"add tty: +USB#VID_0403&PID_6001#FT55EE77 1",
                            "add tty: +FTDIBUS#VID_0403+PID_6001+FT55EE77A#0000 0"};
  const struct Case {
    Order order;
    std::string endsOn;  // B's first event seen
  } cases[] = {
      {Order::kDriverLoadedOnDemand, "add usb"},  // its interface's
      {Order::kDriverLoaded, "add usb"},          // its interface's
      {Order::kDeviceBoundFirst, "bind usb"},
  };
  int cycle = 0;
  for (const Case& c : cases) {
    ++cycle;
    SCOPED_TRACE("order " + std::to_string(cycle));
    EXPECT_EQ(Replay(Plug(kAdapter, c.order)), kAdapterArrives);
    EXPECT_EQ(link().openSerial, kAdapter.serial);

    std::vector<Step> pulled = Unplug(kAdapter);
    pulled.back().received = false;  // its USB device's "remove"
    EXPECT_EQ(Replay(pulled), Strings{"remove tty: -FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000 0"});
    EXPECT_EQ(Replay(Lose(Plug(b, c.order), 1)),
              Joined({c.endsOn + ": -USB#VID_0403&PID_6001#FT12AB34 -1"}, bArrives));
    EXPECT_EQ(link().openFlag, 1);
    EXPECT_EQ(link().openSerial, b.serial);
    EXPECT_EQ(link().adapterSerials, Strings{b.serial});
    EXPECT_EQ(backend.opens, 2 * cycle);
    EXPECT_EQ(backend.closes, 2 * cycle - 1);

    EXPECT_EQ(Replay(Unplug(b)), (Strings{"remove tty: -FTDIBUS#VID_0403+PID_6001+FT55EE77A#0000 0",
                                          "remove usb: -USB#VID_0403&PID_6001#FT55EE77 -1"}));
    ExpectAdapterOpen(false);
    EXPECT_EQ(backend.closes, 2 * cycle);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

// A hub pulled with the adapter behind it: the adapter's removals come first,
// then the hub's. However many of the adapter's are lost in that burst, the
// adapter is reported gone and closed once, at the first event seen after its
// port or device went, before the hub, and both come back when plugged again.
TEST_F(HotPlugReplayTest, AdapterBehindAHubLeavesWithTheHub) {
  Gadget behind = kAdapter;
  behind.socket = "1-2.3";
  const std::string hubName = "USB#VID_05E3&PID_0608#0&1-2";
  const Strings hubArrives = {"add usb: +" + hubName + " 0"};
  const struct Case {
    const char* what;
    std::size_t lost;  // the adapter's leading removals lost
    Strings adapterSeen, hubSeen;
  } cases[] = {
      {"none lost", 0, kAdapterLeaves, {"remove usb: -" + hubName + " 0"}},
      {"all the adapter's lost", kEvery, {},
       Joined(AdapterLeavesOn("unbind usb"), {"remove usb: -" + hubName + " 0"})},  // the hub's interface's unbind
      {"all but its USB device's remove lost", 6, AdapterLeavesOn("remove usb"), {"remove usb: -" + hubName + " 0"}},
      {"its port's remove lost", 1,
       {"unbind usb-serial: -FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000 0",
        "remove usb: -USB#VID_0403&PID_6001#FT12AB34 -1"},
       {"remove usb: -" + hubName + " 0"}},
  };
  int cycle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++cycle;
    EXPECT_EQ(Replay(Plug(kHub, Order::kDriverLoaded)), hubArrives);
    EXPECT_EQ(Replay(Plug(behind, Order::kDriverLoadedOnDemand)), kAdapterArrives);
    ExpectAdapterOpen(true);
    EXPECT_EQ(backend.opens, cycle);

    std::vector<Step> adapterGone = Lose(Unplug(behind), c.lost);
    ASSERT_EQ(adapterGone.size(), 7u);
    EXPECT_EQ(Replay(adapterGone), c.adapterSeen);
    EXPECT_EQ(Replay(Unplug(kHub)), c.hubSeen);
    ExpectAdapterOpen(false);
    EXPECT_EQ(backend.opens, cycle);
    EXPECT_EQ(backend.closes, cycle);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

// udevd's socket overran during `udevadm trigger --action=add` of the whole
// tree, while the converter was pulled out and a disk plugged in: the
// monitor hears of it, takes what was still queued, lists the devices
// present once and reports what changed, removals first and each device
// before what it carries. The converter leaves, the disk arrives, and the
// adapter behind the hub, which never left, stays open: neither closed nor
// opened again, then or at the next trigger.
TEST_F(HotPlugReplayTest, OverrunDuringAWholeTreeTriggerLeavesAnOpenAdapterAsItIs) {
  Gadget behind = kAdapter;
  behind.socket = "1-2.3";
  const Strings none;
  EXPECT_EQ(Replay(Plug(kHub, Order::kDriverLoaded)), Strings{"add usb: +USB#VID_05E3&PID_0608#0&1-2 0"});
  EXPECT_EQ(Replay(Plug(behind, Order::kDriverLoadedOnDemand)), kAdapterArrives);
  EXPECT_NE(Replay(Plug(kConverter, Order::kDriverLoaded)), none);
  ExpectAdapterOpen(true);
  const Listing plugged{link().openFlag, link().adapterCount, link().adapterSerials, link().adapterDescriptions,
                        link().openSerial};

  EXPECT_EQ(Replay(Trigger(kHub, false)), none);  // received before the overrun
  std::vector<Step> burst = Lose(Unplug(kConverter), kEvery);
  burst = Joined(burst, Lose(Trigger(behind, false), 3));  // all but the tty's add
  burst = Joined(burst, Lose(Plug(kDisk, Order::kDeviceBoundFirst), 4));  // all but the disk's adds
  const std::string diskName = "USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#4C530001120612119403&0";
  EXPECT_EQ(Overrun(burst), (Strings{"resync: -USB#VID_10C4&PID_EA60#0001 0",  // its port, then its device
                                     "resync: -USB#VID_10C4&PID_EA60#0001 0",
                                     "resync: +USB#VID_0781&PID_5567#4C530001120612119403 0",
                                     "resync: +" + diskName + " 0"}));
  EXPECT_EQ(Listing(link().openFlag, link().adapterCount, link().adapterSerials, link().adapterDescriptions,
                    link().openSerial),
            plugged);
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.closes, 0);

  for (bool ttyOnly : {false, true}) {
    EXPECT_EQ(Replay(Joined(Joined(Trigger(kHub, ttyOnly), Trigger(behind, ttyOnly)), Trigger(kDisk, ttyOnly))), none);
  }
  EXPECT_EQ(backend.opens, 1);
  EXPECT_EQ(backend.closes, 0);
  EXPECT_EQ(Replay(Unplug(behind)), kAdapterLeaves);
  ExpectAdapterOpen(false);
  EXPECT_EQ(backend.closes, 1);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// Hub A pulled with the adapter behind it, hub B plugged into the same
// socket, every event of it lost, and the adapter plugged into B seen whole,
// all before the monitor's turn: the adapter is closed and opened once, as it
// was pulled and plugged. The overrun's one listing removes the old adapter
// and hub A, deepest first, then brings hub B and the adapter behind it, and
// the next trigger, which carries B's number, reports nothing.
TEST_F(HotPlugReplayTest, HubSwappedWithItsEventsLostThenATrigger) {
  Gadget behind = kAdapter;
  behind.socket = "1-2.3";
  const Strings none;
  const std::string hub = "USB#VID_05E3&PID_0608#0&1-2";
  EXPECT_EQ(Replay(Plug(kHub, Order::kDriverLoaded)), Strings{"add usb: +" + hub + " 0"});
  EXPECT_EQ(Replay(Plug(behind, Order::kDriverLoadedOnDemand)), kAdapterArrives);
  ExpectAdapterOpen(true);

  std::vector<Step> burst = Lose(Unplug(behind), kEvery);
  burst = Joined(burst, Lose(Unplug(kHub), kEvery));
  burst = Joined(burst, Lose(Plug(kHub, Order::kDriverLoaded), kEvery));
  burst = Joined(burst, Plug(behind, Order::kDriverLoaded));
  EXPECT_EQ(Overrun(burst), (Strings{"resync: -FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000 0",
                                     "resync: -USB#VID_0403&PID_6001#FT12AB34 -1", "resync: -" + hub + " 0",
                                     "resync: +" + hub + " 0", "resync: +USB#VID_0403&PID_6001#FT12AB34 1",
                                     "resync: +FTDIBUS#VID_0403+PID_6001+FT12AB34A#0000 0"}));
  ExpectAdapterOpen(true);
  EXPECT_EQ(backend.opens, 2);
  EXPECT_EQ(backend.closes, 1);

  for (bool ttyOnly : {false, true}) EXPECT_EQ(Replay(Joined(Trigger(kHub, ttyOnly), Trigger(behind, ttyOnly))), none);
  ExpectAdapterOpen(true);
  EXPECT_EQ(backend.opens, 2);
  EXPECT_EQ(backend.closes, 1);
  EXPECT_EQ(Replay(Unplug(behind)), kAdapterLeaves);
  EXPECT_EQ(backend.closes, 2);
  EXPECT_TRUE(RecordedBoxes().empty());
}

}  // namespace
}  // namespace velkon_test
