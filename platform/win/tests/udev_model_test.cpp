// The udev sequencer against a model of the kernel: two buses whose device
// numbers wrap at 127, hubs in hubs, FTDI chips with one and two ports, a
// CP210x, USB disks and hubs, plugged in both driver orders and pulled out,
// ftdi_sio unloaded and loaded again, `udevadm trigger --action=add` of the
// whole tree and of the ttys alone (one of them racing a pull), and bursts of
// lost events, each burst followed by a resync with what the kernel lists.
#include "win/devnotify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using win_devnotify_detail::Change;
using win_devnotify_detail::Properties;
using win_devnotify_detail::UdevChange;
using win_devnotify_detail::UdevSequencer;
using win_devnotify_detail::UsbDeviceDevpath;

const std::string kBuses[] = {"/devices/pci0000:00/0000:00:14.0/usb1", "/devices/pci0000:00/0000:00:1d.0/usb2"};
constexpr int kRootPorts = 3, kHubPorts = 3, kMaxHubDepth = 3;

struct Kind {
  const char* vendor;
  const char* model;
  const char* driver;
  int ports;  // tty ports, one per interface
  bool disk;
  const char* serials[2];  // the same chip may come back, or another
};
const Kind kKinds[] = {
    {"0403", "6001", "ftdi_sio", 1, false, {"FTA10001", "FTA10002"}},
    {"0403", "6010", "ftdi_sio", 2, false, {"FTB20001", "FTB20002"}},
    {"10c4", "ea60", "cp210x", 1, false, {"0001", "0002"}},
    {"0781", "5567", "usb-storage", 0, true, {"4C530001120612119403", "4C530001120612119404"}},
    {"05e3", "0608", "hub", 0, false, {"", ""}},
};
constexpr int kHubKind = 4;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Name(const std::string& usb) { return usb.substr(usb.rfind('/') + 1); }
std::string Interface(const std::string& usb, int i) { return usb + "/" + Name(usb) + ":1." + std::to_string(i); }
std::string Port(const std::string& usb, int i) { return Interface(usb, i) + "/ttyUSB" + std::to_string(i); }
std::string Tty(const std::string& usb, int i) { return Port(usb, i) + "/tty/ttyUSB" + std::to_string(i); }
std::string Disk(const std::string& usb) { return Interface(usb, 0) + "/host6/target6:0:0/6:0:0:0/block/sdb"; }
bool AtOrBelow(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

const std::string kUsbClass = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const std::string kComClass = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";
const std::string kDiskClass = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

// One USB device plugged, as sysfs shows it.
struct Device {
  int kind;
  std::string serial;
  int bus;  // 1 or 2
  int devnum;
  bool ports = false;      // its tty ports exist (ftdi_sio or cp210x bound)
  bool announced = false;  // an FTDI chip: a port of this plug was seen, so the driver lists it

  const Kind& k() const { return kKinds[kind]; }
  bool Ftdi() const { return std::string(k().driver) == "ftdi_sio"; }
  int Interfaces() const { return std::max(k().ports, 1); }
  std::string Number() const { return std::to_string(bus) + "/" + std::to_string(devnum); }
  std::string Instance(const std::string& usb) const { return serial.empty() ? "0&" + Name(usb) : serial; }
  std::string DevicePath(const std::string& usb) const {
    return "\\\\?\\USB#VID_" + Upper(k().vendor) + "&PID_" + Upper(k().model) + "#" + Instance(usb) + "#" + kUsbClass;
  }
  std::string PortPath(const std::string& usb) const {
    if (Ftdi()) return "\\\\?\\FTDIBUS#VID_0403+PID_" + Upper(k().model) + "+" + serial + "A#0000#" + kComClass;
    return "\\\\?\\USB#VID_" + Upper(k().vendor) + "&PID_" + Upper(k().model) + "#" + Instance(usb) + "#" + kComClass;
  }
  std::string DiskPath() const {
    return "\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#" + serial + "&0#" + kDiskClass;
  }
};

std::string Digits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", n);
  return text;
}

class KernelModel {
 public:
  explicit KernelModel(std::uint32_t seed) : rng_(seed), seed_(seed) {}

  // Runs `operations`, a burst now and then; false (with a failure added) at
  // the first broken rule.
  bool Run(int operations) {
    for (int op = 0; op < operations; ++op) {
      if (burst_ == 0 && Chance(0.1)) {
        burst_ = 1 + static_cast<int>(Pick(6));
        const double rates[] = {0.1, 0.3, 0.6, 1.0};
        loss_ = rates[Pick(std::size(rates))];
        Log("burst: " + std::to_string(burst_) + " operations, each event lost at " + std::to_string(loss_));
      }
      if (!Operate()) return false;
      if (burst_ > 0 && --burst_ == 0) {
        loss_ = 0;
        if (!Resync()) return false;
      } else if (burst_ == 0 && !Matches("after a lossless operation")) {
        return false;
      }
    }
    return true;
  }

  int plugs() const { return plugs_; }
  int resyncs() const { return resyncs_; }
  int wraps() const { return wraps_; }

 private:
  enum class Mode { kLossless, kBurst, kResync };

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void Log(const std::string& line) {
    log_.push_back(line);
    while (log_.size() > 400) log_.pop_front();
  }
  bool Fail(const std::string& what) {
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    ADD_FAILURE() << what << "\nseed " << seed_ << " (VELKON_UDEV_MODEL_SEED=" << seed_
                  << " runs it alone); the last events:\n"
                  << text;
    return false;
  }

  // ---- the kernel --------------------------------------------------------------

  int NewDevnum(int bus) {
    int& last = lastDevnum_[bus];
    for (;;) {  // the next free number after the last, 1 being the root hub's
      if (last >= 127) ++wraps_;
      last = last >= 127 ? 2 : last + 1;
      if (std::ranges::none_of(devices_, [&](const auto& d) { return d.second.bus == bus && d.second.devnum == last; }))
        return last;
    }
  }

  // The monitor's numbers on an "add" or "bind" below a USB device: those
  // sysfs has when it reads them.
  void Numbered(Properties* p, const std::string& usb) {
    const auto it = devices_.find(usb);
    const std::string& action = p->at("ACTION");
    if (it == devices_.end() || (action != "add" && action != "bind")) return;
    (*p)["BUSNUM"] = Digits(it->second.bus);
    (*p)["DEVNUM"] = Digits(it->second.devnum);
  }

  Properties DeviceEvent(const std::string& usb, const Device& d, const std::string& action) {
    Properties p = {{"ACTION", action},           {"SUBSYSTEM", "usb"},
                    {"DEVTYPE", "usb_device"},    {"DEVPATH", usb},
                    {"ID_VENDOR_ID", d.k().vendor}, {"ID_MODEL_ID", d.k().model},
                    {"BUSNUM", Digits(d.bus)},    {"DEVNUM", Digits(d.devnum)}};
    if (!d.serial.empty()) p["ID_SERIAL_SHORT"] = d.serial;
    return p;
  }
  Properties Plain(const std::string& usb, const std::string& action, const std::string& subsystem,
                   const std::string& devtype, const std::string& devpath) {
    Properties p = {{"ACTION", action}, {"SUBSYSTEM", subsystem}, {"DEVPATH", devpath}};
    if (!devtype.empty()) p["DEVTYPE"] = devtype;
    Numbered(&p, usb);
    return p;
  }
  Properties Function(const std::string& usb, const Device& d, const std::string& action,
                      const std::string& subsystem, const std::string& devtype, const std::string& devpath) {
    Properties p = Plain(usb, action, subsystem, devtype, devpath);
    p["ID_BUS"] = "usb";
    p["ID_VENDOR_ID"] = d.k().vendor;
    p["ID_MODEL_ID"] = d.k().model;
    p["ID_USB_DRIVER"] = d.k().driver;
    if (!d.serial.empty()) p["ID_SERIAL_SHORT"] = d.serial;
    if (d.k().disk) {
      p["ID_VENDOR"] = "SanDisk";
      p["ID_MODEL"] = "Cruzer_Blade";
      p["ID_REVISION"] = "1.00";
    }
    return p;
  }
  std::vector<Properties> PortAdded(const std::string& usb, const Device& d, int i) {
    return {Plain(usb, "add", "usb-serial", "", Port(usb, i)), Function(usb, d, "add", "tty", "", Tty(usb, i)),
            Plain(usb, "bind", "usb-serial", "", Port(usb, i))};
  }
  std::vector<Properties> DiskAdded(const std::string& usb, const Device& d) {
    return {Function(usb, d, "add", "block", "disk", Disk(usb)),
            Function(usb, d, "add", "block", "partition", Disk(usb) + "/sdb1")};
  }
  static void Append(std::vector<Properties>* a, std::vector<Properties> b) {
    for (Properties& p : b) a->push_back(std::move(p));
  }

  // The sockets free for a plug: a root port, or a port of a hub not too deep.
  std::vector<std::string> FreeSockets() {
    std::vector<std::string> free;
    for (int bus = 1; bus <= 2; ++bus)
      for (int port = 1; port <= kRootPorts; ++port)
        if (const std::string at = kBuses[bus - 1] + "/" + std::to_string(bus) + "-" + std::to_string(port);
            devices_.count(at) == 0)
          free.push_back(at);
    for (const auto& [usb, d] : devices_) {
      if (d.kind != kHubKind || std::ranges::count(Name(usb), '.') + 1 >= kMaxHubDepth) continue;
      for (int port = 1; port <= kHubPorts; ++port)
        if (const std::string at = usb + "/" + Name(usb) + "." + std::to_string(port); devices_.count(at) == 0)
          free.push_back(at);
    }
    return free;
  }

  std::vector<Properties> Plug() {
    const std::vector<std::string> free = FreeSockets();
    if (free.empty()) return {};
    const std::string usb = free[Pick(free.size())];
    Device d;
    d.kind = static_cast<int>(Pick(std::size(kKinds)));
    d.serial = kKinds[d.kind].serials[Pick(2)];
    d.bus = usb.find("/usb1/") != std::string::npos ? 1 : 2;
    d.devnum = NewDevnum(d.bus);
    d.ports = d.k().ports > 0 && (!d.Ftdi() || ftdiLoaded_);
    devices_[usb] = d;
    ++plugs_;
    const int order = static_cast<int>(Pick(3));
    Log("plug " + std::string(d.k().driver) + " " + d.serial + " at " + usb + " as " + d.Number() +
        (order == 0 ? ", driver loaded on demand" : order == 1 ? ", driver loaded" : ", device bound first") +
        (d.ports || d.k().ports == 0 ? "" : ", no ftdi_sio"));
    // An interface's driver: bound, with what it makes, unless it is an FTDI
    // interface without ftdi_sio.
    const bool driver = !d.Ftdi() || ftdiLoaded_;
    auto function = [&](int i) {
      std::vector<Properties> e;
      if (d.ports) Append(&e, PortAdded(usb, d, i));
      if (d.k().disk) Append(&e, DiskAdded(usb, d));
      if (driver) e.push_back(Plain(usb, "bind", "usb", "usb_interface", Interface(usb, i)));
      return e;
    };
    std::vector<Properties> e = {DeviceEvent(usb, d, "add")};
    const Properties bind = DeviceEvent(usb, d, "bind");
    switch (order) {
      case 0:
        for (int i = 0; i < d.Interfaces(); ++i)
          e.push_back(Plain(usb, "add", "usb", "usb_interface", Interface(usb, i)));
        e.push_back(bind);
        for (int i = 0; i < d.Interfaces(); ++i) Append(&e, function(i));
        break;
      case 1:
        for (int i = 0; i < d.Interfaces(); ++i) {
          e.push_back(Plain(usb, "add", "usb", "usb_interface", Interface(usb, i)));
          Append(&e, function(i));
        }
        e.push_back(bind);
        break;
      default:
        e.push_back(bind);
        for (int i = 0; i < d.Interfaces(); ++i) {
          e.push_back(Plain(usb, "add", "usb", "usb_interface", Interface(usb, i)));
          Append(&e, function(i));
        }
        break;
    }
    return e;
  }

  // The removal events of one device, already gone from sysfs.
  std::vector<Properties> Removals(const std::string& usb, const Device& d) {
    std::vector<Properties> e;
    for (int i = 0; i < d.Interfaces(); ++i) {
      if (d.ports) {
        e.push_back(Plain(usb, "remove", "tty", "", Tty(usb, i)));
        e.push_back(Plain(usb, "unbind", "usb-serial", "", Port(usb, i)));
        e.push_back(Plain(usb, "remove", "usb-serial", "", Port(usb, i)));
      }
      if (d.k().disk) {
        e.push_back(Plain(usb, "remove", "block", "partition", Disk(usb) + "/sdb1"));
        e.push_back(Plain(usb, "remove", "block", "disk", Disk(usb)));
      }
      e.push_back(Plain(usb, "unbind", "usb", "usb_interface", Interface(usb, i)));
      e.push_back(Plain(usb, "remove", "usb", "usb_interface", Interface(usb, i)));
    }
    e.push_back(DeviceEvent(usb, d, "unbind"));
    e.push_back(DeviceEvent(usb, d, "remove"));
    return e;
  }

  // A device pulled with everything below it, the deepest first; with
  // `racing`, a tty-only trigger's adds of the ports come in between, read
  // when sysfs no longer had the numbers.
  std::vector<Properties> Unplug(bool racing) {
    if (devices_.empty()) return {};
    auto it = devices_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(Pick(devices_.size())));
    const std::string top = it->first;
    std::vector<std::pair<std::string, Device>> gone;
    for (auto d = devices_.lower_bound(top); d != devices_.end() && AtOrBelow(d->first, top); ++d) gone.push_back(*d);
    std::ranges::reverse(gone);
    for (const auto& [usb, d] : gone) devices_.erase(usb);
    Log(std::string(racing ? "pull, a tty trigger racing it, " : "unplug ") + top);
    std::vector<Properties> e;
    if (racing)
      for (const auto& [usb, d] : gone)
        for (int i = 0; d.ports && i < d.k().ports; ++i) e.push_back(Function(usb, d, "add", "tty", "", Tty(usb, i)));
    for (const auto& [usb, d] : gone) Append(&e, Removals(usb, d));
    return e;
  }

  std::vector<Properties> Trigger(bool ttyOnly) {
    Log(ttyOnly ? "trigger --action=add --subsystem-match=tty" : "trigger --action=add");
    std::vector<Properties> e;
    for (const auto& [usb, d] : devices_) {  // in sysfs order: a hub before what is below it
      if (!ttyOnly) e.push_back(DeviceEvent(usb, d, "add"));
      for (int i = 0; i < d.Interfaces(); ++i) {
        if (!ttyOnly) e.push_back(Plain(usb, "add", "usb", "usb_interface", Interface(usb, i)));
        if (d.ports && i < d.k().ports) {
          if (!ttyOnly) e.push_back(Plain(usb, "add", "usb-serial", "", Port(usb, i)));
          e.push_back(Function(usb, d, "add", "tty", "", Tty(usb, i)));
        }
        if (d.k().disk && !ttyOnly) Append(&e, DiskAdded(usb, d));
      }
    }
    return e;
  }

  // `rmmod ftdi_sio` / `modprobe ftdi_sio`: FTDI chips lose their ports, or
  // get them back.
  std::vector<Properties> ToggleFtdiSio() {
    ftdiLoaded_ = !ftdiLoaded_;
    Log(ftdiLoaded_ ? "modprobe ftdi_sio" : "rmmod ftdi_sio");
    std::vector<Properties> e;
    for (auto& [usb, d] : devices_) {
      if (!d.Ftdi()) continue;
      for (int i = 0; i < d.Interfaces(); ++i) {
        if (ftdiLoaded_) {
          Append(&e, PortAdded(usb, d, i));
          e.push_back(Plain(usb, "bind", "usb", "usb_interface", Interface(usb, i)));
        } else if (d.ports) {
          e.push_back(Plain(usb, "remove", "tty", "", Tty(usb, i)));
          e.push_back(Plain(usb, "unbind", "usb-serial", "", Port(usb, i)));
          e.push_back(Plain(usb, "remove", "usb-serial", "", Port(usb, i)));
          e.push_back(Plain(usb, "unbind", "usb", "usb_interface", Interface(usb, i)));
        }
      }
      d.ports = ftdiLoaded_;
    }
    return e;
  }

  // What an enumeration lists now, with the monitor's numbers.
  std::vector<Properties> Listing() {
    std::vector<Properties> e;
    for (const auto& [usb, d] : devices_) {
      e.push_back(DeviceEvent(usb, d, "bind"));
      for (int i = 0; i < d.Interfaces(); ++i) {
        e.push_back(Plain(usb, "add", "usb", "usb_interface", Interface(usb, i)));
        if (d.ports && i < d.k().ports) {
          e.push_back(Plain(usb, "add", "usb-serial", "", Port(usb, i)));
          e.push_back(Function(usb, d, "add", "tty", "", Tty(usb, i)));
        }
        if (d.k().disk) Append(&e, DiskAdded(usb, d));
      }
    }
    return e;
  }

  // ---- what must be reported ---------------------------------------------------

  // id -> "<interface path> @ <number>": what a lossless stream of events
  // would have reported for what is plugged now. An FTDI chip is listed by
  // its driver once a port of this plug was seen.
  std::map<std::string, std::string> Expected() const {
    std::map<std::string, std::string> ids;
    for (const auto& [usb, d] : devices_) {
      const std::string at = " @ " + d.Number();
      if (!d.Ftdi() || d.announced) ids[usb] = d.DevicePath(usb) + at;
      for (int i = 0; d.ports && i < d.k().ports; ++i) ids[Tty(usb, i)] = d.PortPath(usb) + at;
      if (d.k().disk) ids[Disk(usb)] = d.DiskPath() + at;
    }
    return ids;
  }
  // The number of the device now at the path of `id`, which a change for it belongs to.
  std::string NumberAt(const std::string& id) const {
    const auto it = devices_.find(UsbDeviceDevpath(id));
    return it == devices_.end() ? "gone" : it->second.Number();
  }

  bool Matches(const std::string& when) {
    const auto expected = Expected();
    if (reported_ == expected) return true;
    std::string diff;
    for (const auto& [id, what] : expected)
      if (auto it = reported_.find(id); it == reported_.end() || it->second != what)
        diff += "  missing " + id + ": " + what +
                (it == reported_.end() ? "" : " (reported " + it->second + ")") + "\n";
    for (const auto& [id, what] : reported_)
      if (expected.count(id) == 0) diff += "  left over " + id + ": " + what + "\n";
    return Fail("reported set differs " + when + ":\n" + diff);
  }

  // Records what the sequencer passed on, against the rules of `mode`.
  bool Apply(const std::vector<UdevChange>& changes, Mode mode) {
    const auto expected = Expected();
    bool arrived = false;
    for (const UdevChange& change : changes) {
      const std::string& id = change.device.id;
      if (change.change == Change::Arrival) {
        arrived = true;
        if (change.device.interfaces.empty()) return Fail("an arrival without an interface: " + id);
        const std::string what = change.device.interfaces[0].path + " @ " + NumberAt(id);
        Log("    +" + id + " " + what);
        if (reported_.count(id) != 0) return Fail("arrived twice: " + id);
        if (mode != Mode::kBurst && (expected.count(id) == 0 || expected.at(id) != what))
          return Fail("arrived, and is not present so: " + id + " " + what);
        reported_[id] = what;
      } else if (change.change == Change::Removal) {
        Log("    -" + id);
        if (mode == Mode::kResync && arrived) return Fail("a resync's removal after an arrival: " + id);
        const auto now = expected.find(id);
        const auto was = reported_.find(id);
        if (mode != Mode::kBurst && now != expected.end() && was != reported_.end() && was->second == now->second)
          return Fail("removed, and never left: " + id);
        if (was != reported_.end()) reported_.erase(was);
      }
    }
    return true;
  }

  bool Take(const Properties& event) {
    const bool lost = loss_ > 0 && Chance(loss_);
    Log(std::string(lost ? "  lost " : "  ") + event.at("ACTION") + " " + event.at("SUBSYSTEM") + " " +
        event.at("DEVPATH") + (event.count("DEVNUM") ? " #" + event.at("DEVNUM") : ""));
    if (lost) return true;
    // A port seen: the driver lists its FTDI chip from now on.
    if (event.at("SUBSYSTEM") == "tty" && event.at("ACTION") == "add" && event.count("DEVNUM") != 0)
      if (auto it = devices_.find(UsbDeviceDevpath(event.at("DEVPATH"))); it != devices_.end())
        it->second.announced = true;
    return Apply(sequencer_.Take(event), burst_ > 0 ? Mode::kBurst : Mode::kLossless);
  }

  bool Operate() {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    std::vector<Properties> events;
    if (r < 0.38) {
      events = Plug();
    } else if (r < 0.62) {
      events = Unplug(false);
    } else if (r < 0.69) {
      events = Unplug(true);
    } else if (r < 0.80) {
      events = Trigger(false);
    } else if (r < 0.92) {
      events = Trigger(true);
    } else {
      events = ToggleFtdiSio();
    }
    for (const Properties& e : events)
      if (!Take(e)) return false;
    return true;
  }

  bool Resync() {
    ++resyncs_;
    Log("resync");
    for (auto& [usb, d] : devices_) d.announced |= d.ports;  // listed with its ports
    const std::vector<Properties> listing = Listing();
    if (!Apply(sequencer_.Resync(listing), Mode::kResync) || !Matches("after a resync")) return false;
    std::vector<UdevChange> again = sequencer_.Resync(listing);
    if (!again.empty()) return Fail("a second resync with the same listing passed " + again[0].device.id);
    return true;
  }

  std::mt19937 rng_;
  std::uint32_t seed_;
  std::map<std::string, Device> devices_;  // by the USB device's path
  std::map<int, int> lastDevnum_ = {{1, 1}, {2, 1}};
  bool ftdiLoaded_ = true;
  int burst_ = 0;  // operations left in the burst
  double loss_ = 0;
  UdevSequencer sequencer_;
  std::map<std::string, std::string> reported_;  // id -> "<interface path> @ <number>"
  std::deque<std::string> log_;
  int plugs_ = 0, resyncs_ = 0, wraps_ = 0;
};

// After every burst the reported devices are those present, every one, with
// the number of its plug; between bursts, nothing arrives that is not
// present and nothing leaves that did not.
TEST(UdevModelTest, ResyncAfterEveryBurstReportsWhatIsPresent) {
  std::vector<std::uint32_t> seeds = {1, 2, 3};
  if (const char* seed = std::getenv("VELKON_UDEV_MODEL_SEED"))
    seeds = {static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10))};
  for (std::uint32_t seed : seeds) {
    KernelModel model(seed);
    ASSERT_TRUE(model.Run(3000)) << "seed " << seed;
    // The run went where it should: numbers came round, bursts were resynced.
    EXPECT_GT(model.wraps(), 0) << "seed " << seed;
    EXPECT_GT(model.resyncs(), 50) << "seed " << seed;
  }
}

}  // namespace
