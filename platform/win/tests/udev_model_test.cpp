// The udev monitor against a model of the kernel, of udevd and of the
// monitor's socket, driven through the monitor's source.
//
// The kernel: two buses whose device numbers wrap at 127, hubs in hubs, FTDI
// chips with one and two ports, a CP210x, USB disks and hubs, plugged in any
// driver order and pulled out, hubs swapped with what was on them, chips
// pulled and plugged straight back, ftdi_sio unloaded, loaded and reloaded,
// a port's driver bound again, a host controller registered again (its
// devices back with numbers from 2), a chip back at the same numbers with
// every event of it lost, `udevadm trigger --action=add` of the whole tree
// and of the ttys alone (one of them racing a pull). udevd takes the
// kernel's events in order, some time later, and for each updates its
// database before it sends it, giving each node it adds its initialisation
// time (USEC_INITIALIZED) and keeping it across a trigger's add; the socket
// loses events now and then (an overrun, told at the next receive), so what
// the monitor takes is late, stale, synthetic or missing. A listing is udev's
// database when it is read, and is sometimes read while the kernel changes
// (torn), the changes' events following.
//
// Most seeds drive the monitor by hand, a turn at random points, with
// restarts; some run its thread against a kernel that goes on. At every
// quiescent point (udevd idle, every event taken, a listing made after the
// last and what it found passed) what the monitor reported is what is
// listed, each device with the number of its plug and as the instance
// listed; at any time nothing arrives that is reported, nothing
// leaves that is not, nothing leaves while its plug is still in, nothing is
// passed between an event and the listing after it, a turn's removals come
// before its arrivals, and parents arrive first and leave last.
#include "win/devnotify.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using win_devnotify_detail::Change;
using win_devnotify_detail::Properties;
using win_devnotify_detail::UdevChange;
using win_devnotify_detail::UdevMonitor;
using win_devnotify_detail::UdevSource;

// ---- the hardware ----------------------------------------------------------------

const std::string kBuses[] = {"/devices/pci0000:00/0000:00:14.0/usb1", "/devices/pci0000:00/0000:00:1d.0/usb2"};
constexpr int kRootPorts = 3, kHubPorts = 3, kMaxHubDepth = 3, kMaxDevices = 24;

struct Kind {
  const char* vendor;
  const char* model;
  const char* driver;
  int ports;  // tty ports, one per interface
  bool disk;
  bool hub;
  const char* serials[2];  // the same chip may come back, or another
};
const Kind kKinds[] = {
    {"0403", "6001", "ftdi_sio", 1, false, false, {"FTA10001", "FTA10002"}},
    {"0403", "6010", "ftdi_sio", 2, false, false, {"FTB20001", "FTB20002"}},
    {"10c4", "ea60", "cp210x", 1, false, false, {"0001", "0002"}},
    {"0781", "5567", "usb-storage", 0, true, false, {"4C530001120612119403", "4C530001120612119404"}},
    {"05e3", "0608", "hub", 0, false, true, {"", ""}},
    {"1d6b", "0002", "hub", 0, false, true, {"0000:00:14.0", "0000:00:1d.0"}},  // the root hubs
};
constexpr int kPluggableKinds = 5, kHubKind = 4, kRootHubKind = 5;

const std::string kUsbClass = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const std::string kComClass = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";
const std::string kDiskClass = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string Interface(const std::string& usb, int i) { return usb + "/" + Name(usb) + ":1." + std::to_string(i); }
std::string SerialPort(const std::string& usb, int i) { return Interface(usb, i) + "/ttyUSB" + std::to_string(i); }
std::string Tty(const std::string& usb, int i) { return SerialPort(usb, i) + "/tty/ttyUSB" + std::to_string(i); }
std::string Disk(const std::string& usb) { return Interface(usb, 0) + "/host6/target6:0:0/6:0:0:0/block/sdb"; }
std::string Partition(const std::string& usb) { return Disk(usb) + "/sdb1"; }
bool Below(const std::string& path, const std::string& top) {
  return path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}
bool AtOrBelow(const std::string& path, const std::string& top) { return path == top || Below(path, top); }
std::string Digits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", n);
  return text;
}
// "usb1/1-2/1-2:1.0/...": paths as the log shows them.
std::string Short(const std::string& path) {
  const auto at = path.find("/usb");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A device of the kernel, and of udev's database once udevd has taken its
// "add": one incarnation of it. A plug makes new ones, as does a driver that
// makes its ports again.
struct Object {
  enum class Type { kUsbDevice, kInterface, kSerial, kTty, kDisk, kPartition, kOther } type = Type::kOther;
  std::string path;
  std::uint64_t id = 0;    // the incarnation, never used again
  std::uint64_t plug = 0;  // its USB device's incarnation
  std::string usb;         // its USB device's path; empty for kOther
  int kind = 0;
  std::string serial;
  int bus = 0, devnum = 0;  // its USB device's numbers when it was made
  int port = 0;             // the interface number
  bool bound = false;       // an interface with its driver
  Properties other;         // kOther: as udev has it
  std::uint64_t usec = 0;   // udevd's initialisation time, in its database; 0 elsewhere

  const Kind& k() const { return kKinds[kind]; }
  bool UsbDevice() const { return type == Type::kUsbDevice; }
  bool Function() const { return type == Type::kTty || type == Type::kDisk; }
  bool FtdiVendor() const { return type != Type::kOther && std::string(k().vendor) == "0403"; }
  std::string Number() const { return std::to_string(bus) + "/" + std::to_string(devnum); }
  std::string HardwareId() const { return "VID_" + Upper(k().vendor) + "&PID_" + Upper(k().model); }
  std::string Instance() const { return serial.empty() ? "0&" + Name(usb) : serial; }

  // The Windows-form path it is reported with, named after `device`: its USB
  // device as listed, whose entry tells who the chip is.
  std::string WindowsPath(const Object& device) const {
    switch (type) {
      case Type::kUsbDevice:
        return "\\\\?\\USB#" + HardwareId() + "#" + Instance() + "#" + kUsbClass;
      case Type::kTty:
        if (std::string(k().driver) == "ftdi_sio")  // the channel letter by interface: A, B
          return "\\\\?\\FTDIBUS#VID_" + Upper(device.k().vendor) + "+PID_" + Upper(device.k().model) + "+" +
                 device.Instance() + static_cast<char>('A' + port) + "#0000#" + kComClass;
        return "\\\\?\\USB#" + device.HardwareId() + "#" + device.Instance() + "#" + kComClass;
      case Type::kDisk:
        return "\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#" + device.Instance() + "&0#" + kDiskClass;
      default:
        return {};
    }
  }

  std::string Subsystem() const {
    switch (type) {
      case Type::kUsbDevice:
      case Type::kInterface:
        return "usb";
      case Type::kSerial:
        return "usb-serial";
      case Type::kTty:
        return "tty";
      case Type::kDisk:
      case Type::kPartition:
        return "block";
      case Type::kOther:
        break;
    }
    const auto it = other.find("SUBSYSTEM");
    return it == other.end() ? std::string() : it->second;
  }

  // Its properties as udev has them (no ACTION).
  Properties Props() const {
    Properties p = type == Type::kOther ? other : Properties{{"DEVPATH", path}};
    if (usec != 0) p["USEC_INITIALIZED"] = std::to_string(usec);
    if (type == Type::kOther) return p;
    auto ids = [&] {
      p["ID_BUS"] = "usb";
      p["ID_VENDOR_ID"] = k().vendor;
      p["ID_MODEL_ID"] = k().model;
      if (!serial.empty()) p["ID_SERIAL_SHORT"] = serial;
    };
    char product[32];  // PRODUCT=403/6001/100
    std::snprintf(product, sizeof product, "%x/%x/100", std::stoi(k().vendor, nullptr, 16),
                  std::stoi(k().model, nullptr, 16));
    switch (type) {
      case Type::kUsbDevice:
        p["SUBSYSTEM"] = "usb";
        p["DEVTYPE"] = "usb_device";
        p["DRIVER"] = "usb";
        p["PRODUCT"] = product;
        p["BUSNUM"] = Digits(bus);
        p["DEVNUM"] = Digits(devnum);
        ids();
        break;
      case Type::kInterface:
        p["SUBSYSTEM"] = "usb";
        p["DEVTYPE"] = "usb_interface";
        p["PRODUCT"] = product;
        p["INTERFACE"] = k().disk ? "8/6/80" : k().hub ? "9/0/0" : "255/255/255";
        break;
      case Type::kSerial:
        p["SUBSYSTEM"] = "usb-serial";
        break;
      case Type::kTty:
        p["SUBSYSTEM"] = "tty";
        p["DEVNAME"] = "/dev/" + Name(path);
        ids();
        p["ID_USB_DRIVER"] = k().driver;
        p["ID_USB_INTERFACE_NUM"] = "0" + std::to_string(port);
        break;
      case Type::kDisk:
      case Type::kPartition:
        p["SUBSYSTEM"] = "block";
        p["DEVTYPE"] = type == Type::kDisk ? "disk" : "partition";
        p["DEVNAME"] = "/dev/" + Name(path);
        ids();
        p["ID_VENDOR"] = "SanDisk";
        p["ID_MODEL"] = "Cruzer_Blade";
        p["ID_REVISION"] = "1.00";
        p["ID_USB_DRIVER"] = "usb-storage";
        p["ID_USB_INTERFACE_NUM"] = "00";
        break;
      case Type::kOther:
        break;
    }
    return p;
  }
};
using Type = Object::Type;

// What a run went through.
struct Coverage {
  long plugs = 0, wraps = 0, overruns = 0, lost = 0, late = 0, stale = 0, synthetic = 0, torn = 0, filtered = 0,
       newer = 0, failedListings = 0, restarts = 0, hubSwaps = 0, bounces = 0, reloads = 0, racingPulls = 0,
       rebinds = 0, controllerResets = 0, sameNumbers = 0, lostReplugs = 0, channelB = 0, ftdiAnnounced = 0,
       quiescentChecks = 0;
};
// What each case's seeds must have gone through; where the monitor's thread
// ran, its timing decides much of it, so only what does not depend on it.
struct Covered {
  const char* what;
  long Coverage::*count;
  bool threaded;
};
const Covered kCoverage[] = {
    {"plugs", &Coverage::plugs, true},
    {"number wraps", &Coverage::wraps, false},
    {"overruns told", &Coverage::overruns, false},
    {"events lost", &Coverage::lost, false},
    {"late events taken", &Coverage::late, false},
    {"stale events taken", &Coverage::stale, false},
    {"synthetic events taken", &Coverage::synthetic, false},
    {"torn listings", &Coverage::torn, false},
    {"entries of listings left out as gone from sysfs", &Coverage::filtered, false},
    {"listings newer than the events taken", &Coverage::newer, false},
    {"failed listings", &Coverage::failedListings, false},
    {"monitor starts", &Coverage::restarts, true},
    {"hub swaps", &Coverage::hubSwaps, false},
    {"chips pulled and plugged back", &Coverage::bounces, false},
    {"ftdi_sio reloads", &Coverage::reloads, false},
    {"pulls racing a trigger", &Coverage::racingPulls, false},
    {"ports' drivers bound again", &Coverage::rebinds, false},
    {"host controllers registered again", &Coverage::controllerResets, false},
    {"devices back at the numbers they had", &Coverage::sameNumbers, false},
    {"chips back at the same numbers, their events lost", &Coverage::lostReplugs, false},
    {"second ports of dual chips reported", &Coverage::channelB, false},
    {"FTDI chips reported with their port", &Coverage::ftdiAnnounced, false},
    {"quiescent checks", &Coverage::quiescentChecks, true},
};

class UdevModel;

// The monitor's source: a socket of udev's events and udev's enumeration,
// both the model's.
class ModelSource : public UdevSource {
 public:
  explicit ModelSource(UdevModel* model) : model_(model) {}
  bool Open() override;
  void Close() override;
  int fd() const override;
  Received Receive(Properties* event) override;
  std::vector<Properties> Enumerate() override;
  bool EnumerateFailed() const override;

 private:
  UdevModel* model_;
};

class UdevModel {
 public:
  // Seeds from here on run the monitor's thread; those below drive it by hand.
  static constexpr std::uint32_t kThreadSeeds = 1000000;

  explicit UdevModel(std::uint32_t seed) : rng_(seed), seed_(seed), threaded_(seed >= kThreadSeeds) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~UdevModel() {
    monitor_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  UdevModel(const UdevModel&) = delete;
  UdevModel& operator=(const UdevModel&) = delete;

  // False, with failure() saying why, at the first broken rule.
  bool Run(int steps) {
    if (fd_ < 0) return Fail("eventfd: " + std::to_string(errno));
    {
      std::lock_guard lock(mutex_);
      const std::size_t capacities[] = {8, 32, 256, 4096};
      capacity_ = capacities[Pick(std::size(capacities))];
      filtered_ = Chance(0.5);
      // Numbers well on their way, so that they go round within a seed.
      for (int bus = 1; bus <= 2; ++bus) lastDevnum_[bus] = 80 + static_cast<int>(Pick(48));
      Log("socket of " + std::to_string(capacity_) + " events, " +
          (filtered_ ? "only USB devices, ttys and disks" : "every event"));
      Boot();
    }
    monitor_ = std::make_unique<UdevMonitor>([this](const UdevChange& change) { Sunk(change); }, "/nonexistent",
                                             std::make_unique<ModelSource>(this));
    const bool ok = threaded_ ? RunThreaded(steps) : RunByHand(steps);
    monitor_.reset();
    return ok && !Failed();
  }

  const std::string& failure() const { return failure_; }
  const Coverage& coverage() const { return coverage_; }

  // ---- the source's side (ModelSource) ------------------------------------------------

  bool Open() {
    std::lock_guard lock(mutex_);
    Listen(true);
    announced_.clear();  // a new monitor's own listings decide
    listedSinceOpen_ = false;
    return true;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    Listen(false);
  }

  int fd() const { return fd_; }

  bool EnumerateFailed() {
    std::lock_guard lock(mutex_);
    return listFailed_;
  }

  UdevSource::Received Receive(Properties* event) {
    std::lock_guard lock(mutex_);
    if (overrun_) {
      overrun_ = false;
      Signal();
      unlisted_ = true;
      ++coverage_.overruns;
      Log("  monitor: told of an overrun");
      return UdevSource::Received::kOverrun;
    }
    if (queue_.empty()) {
      Signal();
      return UdevSource::Received::kNone;
    }
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    Signal();
    unlisted_ = true;
    std::string how;
    if (!q.probe) {
      if (q.op < op_) ++coverage_.late, how += " late";
      if (q.action != "remove" && !Alive(q.object.path, q.object.id)) ++coverage_.stale, how += " stale";
      if (q.synthetic) ++coverage_.synthetic, how += " synthetic";
    }
    Log("  monitor: took " + q.props["ACTION"] + " " + q.props["SUBSYSTEM"] + " " + Short(q.object.path) + how);
    *event = std::move(q.props);
    return UdevSource::Received::kEvent;
  }

  // udev's database as it is read: in the order of the devices' paths, or
  // usb, then tty, then block; now and then torn, with the kernel changing
  // (and udevd following) between one part and the rest; now and then
  // without what the kernel no longer has, as a scan of sysfs would find.
  std::vector<Properties> Enumerate() {
    std::lock_guard lock(mutex_);
    ++listings_;
    listing_.clear();
    listFailed_ = !calm_ && Chance(threaded_ ? 0.01 : 0.03);
    if (listFailed_) {
      ++coverage_.failedListings;
      Log("listing #" + std::to_string(listings_) + ": failed");
      return {};
    }
    listedAfter_ = queued_;
    listedSinceOpen_ = true;
    unlisted_ = false;
    // udevd going on after the monitor's last receive: the listing is newer
    // than what it took, the rest still queued.
    if (!calm_ && !pending_.empty() && Chance(0.1)) {
      Log("listing #" + std::to_string(listings_) + " begins after more of udevd's work");
      const std::uint64_t before = queued_;
      Udevd(1 + Pick(pending_.size()));
      if (queued_ != before) ++coverage_.newer;
    }
    const bool bySubsystem = Chance(0.5), dropGone = Chance(0.3);
    auto order = [&](const Object& o) {
      int rank = 0;
      if (bySubsystem) {
        const std::string subsystem = o.Subsystem();
        rank = subsystem == "usb" ? 0 : subsystem == "tty" ? 1 : 2;
      }
      return std::make_pair(rank, o.path);
    };
    auto listed = [&] {
      std::vector<std::pair<std::pair<int, std::string>, const Object*>> all;
      for (const auto& [path, o] : db_)
        if (o.type != Type::kSerial) all.emplace_back(order(o), &o);  // usb-serial is not enumerated
      std::ranges::sort(all, [](const auto& a, const auto& b) { return a.first < b.first; });
      return all;
    };
    std::vector<Properties> out;
    std::string text = "listing #" + std::to_string(listings_);
    auto read = [&](const Object& o) {
      if (dropGone && !Alive(o.path, o.id)) {
        ++coverage_.filtered;
        return;
      }
      Properties p = o.Props();
      p["ACTION"] = o.UsbDevice() ? "bind" : "add";
      Listed entry{o, o.UsbDevice() ? o.Number() : std::string()};
      // The numbers the monitor reads from sysfs for what is below a USB device.
      if (!o.UsbDevice() && !o.usb.empty())
        if (auto usb = sysfs_.find(o.usb); usb != sysfs_.end()) {
          p["BUSNUM"] = Digits(usb->second.bus);
          p["DEVNUM"] = Digits(usb->second.devnum);
          entry.number = usb->second.Number();
        }
      listing_.emplace(o.path, std::move(entry));
      out.push_back(std::move(p));
    };
    auto first = listed();
    if (calm_ || first.empty() || !Chance(0.15)) {
      for (const auto& [key, o] : first) read(*o);
    } else {
      const auto cut = first[Pick(first.size())].first;
      for (const auto& [key, o] : first)
        if (key < cut) read(*o);
      Log(text + ": torn at " + Short(cut.second) + (bySubsystem ? " (by subsystem)" : ""));
      const std::uint64_t before = processed_;
      for (int n = 1 + static_cast<int>(Pick(2)); n > 0; --n) KernelOperation();
      Udevd(Pick(pending_.size() + 1));
      if (processed_ != before) ++coverage_.torn;
      for (const auto& [key, o] : listed())
        if (!(key < cut)) read(*o);
    }
    Log(text + ": " + std::to_string(out.size()) + " entries" + (dropGone ? ", none the kernel lost" : ""));
    // An FTDI chip is reported from the first listing with a port of it.
    for (const auto& [path, entry] : listing_) {
      if (!entry.object.UsbDevice() || !entry.object.FtdiVendor() || announced_.count(entry.object.id) != 0)
        continue;
      if (PortListed(path, entry.number)) announced_.insert(entry.object.id);
    }
    return out;
  }

 private:
  struct Uevent {
    std::string action;
    Object object;  // as the kernel had it when it sent the event
    std::uint64_t op = 0;
    bool synthetic = false;
    bool lost = false;  // lost on its way to the monitor, whatever the socket's state
  };
  struct Queued {
    Properties props;
    std::string action;
    Object object;
    std::uint64_t op = 0;
    bool synthetic = false, probe = false;
  };
  struct Listed {
    Object object;
    std::string number;  // a USB device's; for the rest, its USB device's read from sysfs, if there
  };
  struct Reported {
    std::string path, number;  // the Windows-form path, and the plug's number when it arrived
    std::uint64_t id = 0;      // the incarnation listed
    bool device = false;
    std::string usb;
    bool mixed = false;  // a port or disk listed under another plug's entry (a torn listing)
  };

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::size_t Pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void Log(const std::string& line) {
    log_.push_back(line);
    while (log_.size() > 300) log_.pop_front();
  }
  bool Fail(const std::string& what) {
    if (failed_) return false;
    failed_ = true;
    std::string text;
    for (const std::string& line : log_) text += "  " + line + "\n";
    failure_ = what + "\nseed " + std::to_string(seed_) + " (VELKON_UDEV_MODEL_SEED=" + std::to_string(seed_) +
               " runs it alone" + (threaded_ ? "; the monitor's thread ran, so its timing may differ" : "") +
               "); the last of the model's log:\n" + text;
    return false;
  }
  bool Failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  // ---- the kernel --------------------------------------------------------------------

  bool Alive(const std::string& path, std::uint64_t id) const {
    const auto it = sysfs_.find(path);
    return it != sysfs_.end() && it->second.id == id;
  }

  void Emit(const std::string& action, const Object& o, bool synthetic = false) {
    pending_.push_back({action, o, op_, synthetic, losing_});
  }
  void Add(Object o) {
    o.id = ++ids_;
    if (o.UsbDevice()) o.plug = o.id;
    const std::string path = o.path;
    sysfs_[path] = std::move(o);
    Emit("add", sysfs_[path]);
  }
  void Remove(const std::string& path) {
    const auto it = sysfs_.find(path);
    if (it == sysfs_.end()) return;
    Emit("remove", it->second);
    sysfs_.erase(it);
  }
  void Bind(const std::string& path, bool bind) {
    const auto it = sysfs_.find(path);
    if (it == sysfs_.end()) return;
    it->second.bound = bind;
    Emit(bind ? "bind" : "unbind", it->second);
  }
  Object Part(const Object& usb, Type type, const std::string& path, int port = 0) {
    Object o = usb;
    o.type = type;
    o.path = path;
    o.usb = usb.path;
    o.plug = usb.id;
    o.port = port;
    o.bound = false;
    return o;
  }
  std::vector<std::string> UsbDevices(const std::string& top = "/") const {
    std::vector<std::string> out;
    for (const auto& [path, o] : sysfs_)
      if (o.UsbDevice() && o.kind != kRootHubKind && (top == "/" || AtOrBelow(path, top))) out.push_back(path);
    return out;
  }

  int NewDevnum(int bus) {
    int& last = lastDevnum_[bus];
    for (;;) {  // the next free number after the last, 1 being the root hub's
      if (last >= 127) ++coverage_.wraps;
      last = last >= 127 ? 2 : last + 1;
      if (std::ranges::none_of(sysfs_, [&](const auto& d) {
            return d.second.UsbDevice() && d.second.bus == bus && d.second.devnum == last;
          }))
        return last;
    }
  }

  // The machine as it boots: root hubs, consoles, a SATA disk, and what was
  // left plugged, all in udev's database; nobody listens yet.
  std::string RootInterface(int bus) const { return kBuses[bus - 1] + "/" + std::to_string(bus) + "-0:1.0"; }
  void AddRootHub(int bus) {
    Object hub;
    hub.type = Type::kUsbDevice;
    hub.path = hub.usb = kBuses[bus - 1];
    hub.kind = kRootHubKind;
    hub.serial = kKinds[kRootHubKind].serials[bus - 1];
    hub.bus = bus;
    hub.devnum = 1;
    Add(hub);
    Add(Part(sysfs_.at(hub.path), Type::kInterface, RootInterface(bus)));
  }

  void Boot() {
    for (int bus = 1; bus <= 2; ++bus) AddRootHub(bus);
    auto other = [&](const std::string& path, Properties p) {
      Object o;
      o.path = path;
      p["DEVPATH"] = path;
      o.other = std::move(p);
      Add(o);
    };
    other("/devices/virtual/tty/tty0", {{"SUBSYSTEM", "tty"}, {"DEVNAME", "/dev/tty0"}});
    other("/devices/virtual/tty/tty5", {{"SUBSYSTEM", "tty"}, {"DEVNAME", "/dev/tty5"}});
    other("/devices/platform/serial8250/tty/ttyS0", {{"SUBSYSTEM", "tty"}, {"DEVNAME", "/dev/ttyS0"}});
    const std::string sata = "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    const Properties ata = {{"SUBSYSTEM", "block"}, {"ID_BUS", "ata"}, {"ID_MODEL", "Samsung_SSD_860"}};
    other(sata, [&] {
      Properties p = ata;
      p["DEVTYPE"] = "disk";
      return p;
    }());
    other(sata + "/sda1", [&] {
      Properties p = ata;
      p["DEVTYPE"] = "partition";
      return p;
    }());
    for (int n = static_cast<int>(Pick(8)); n > 0; --n) Plug();
    Udevd(pending_.size());
  }

  // The sockets free for a plug: a root port, or a port of a hub not too deep.
  std::vector<std::string> FreeSockets() const {
    std::vector<std::string> free;
    for (int bus = 1; bus <= 2; ++bus)
      for (int port = 1; port <= kRootPorts; ++port)
        if (const std::string at = kBuses[bus - 1] + "/" + std::to_string(bus) + "-" + std::to_string(port);
            sysfs_.count(at) == 0)
          free.push_back(at);
    for (const std::string& usb : UsbDevices()) {
      if (sysfs_.at(usb).kind != kHubKind || std::ranges::count(Name(usb), '.') + 1 >= kMaxHubDepth) continue;
      for (int port = 1; port <= kHubPorts; ++port)
        if (const std::string at = usb + "/" + Name(usb) + "." + std::to_string(port); sysfs_.count(at) == 0)
          free.push_back(at);
    }
    return free;
  }

  // A device plugged at `at`, its driver bound before, after or between its
  // interfaces; an FTDI chip without ftdi_sio gets no driver and no port.
  void PlugAt(const std::string& at, int kind, const std::string& serial) {
    Object d;
    d.type = Type::kUsbDevice;
    d.path = d.usb = at;
    d.kind = kind;
    d.serial = serial;
    d.bus = at.find("/usb1/") != std::string::npos ? 1 : 2;
    d.devnum = NewDevnum(d.bus);
    ++coverage_.plugs;
    const Kind& k = kKinds[kind];
    const bool driver = std::string(k.driver) != "ftdi_sio" || ftdiLoaded_;
    const int order = static_cast<int>(Pick(3));
    Log("kernel: plug " + std::string(k.driver) + (serial.empty() ? "" : " " + serial) + " at " + Short(at) +
        " as " + d.Number() +
        (order == 0   ? ", driver loaded on demand"
         : order == 1 ? ", interfaces bound first"
                      : ", device bound first") +
        (driver ? "" : ", no ftdi_sio"));
    Add(d);
    const Object& usb = sysfs_.at(at);
    const int interfaces = std::max(k.ports, 1);
    auto iface = [&](int i) { Add(Part(usb, Type::kInterface, Interface(at, i), i)); };
    auto function = [&](int i) {
      if (k.ports > 0 && driver) {
        Add(Part(usb, Type::kSerial, SerialPort(at, i), i));
        Add(Part(usb, Type::kTty, Tty(at, i), i));
        Bind(SerialPort(at, i), true);
      }
      if (k.disk) {
        Add(Part(usb, Type::kDisk, Disk(at)));
        Add(Part(usb, Type::kPartition, Partition(at)));
      }
      if (driver) Bind(Interface(at, i), true);
    };
    switch (order) {
      case 0:
        for (int i = 0; i < interfaces; ++i) iface(i);
        Bind(at, true);
        for (int i = 0; i < interfaces; ++i) function(i);
        break;
      case 1:
        for (int i = 0; i < interfaces; ++i) {
          iface(i);
          function(i);
        }
        Bind(at, true);
        break;
      default:
        Bind(at, true);
        for (int i = 0; i < interfaces; ++i) {
          iface(i);
          function(i);
        }
        break;
    }
  }

  void Plug() {
    const std::vector<std::string> free = FreeSockets();
    if (free.empty() || UsbDevices().size() >= kMaxDevices) return Unplug(false);
    const int kind = static_cast<int>(Pick(kPluggableKinds));
    PlugAt(free[Pick(free.size())], kind, kKinds[kind].serials[Pick(2)]);
  }

  // A port's driver gone: its tty and usb-serial device go, the interface stays.
  void RemovePort(const std::string& usb, int i) {
    if (sysfs_.count(Tty(usb, i)) == 0) return;
    Remove(Tty(usb, i));
    Bind(SerialPort(usb, i), false);
    Remove(SerialPort(usb, i));
  }

  // `top` and everything below it pulled, the deepest first, each device's
  // functions before it; with `racing`, a tty trigger's adds of the ports
  // come first, sent as the pull began.
  void RemoveTree(const std::string& top, bool racing) {
    std::vector<std::string> gone = UsbDevices(top);
    std::ranges::reverse(gone);
    if (racing)
      for (const std::string& usb : gone)
        for (int i = 0; i < 2; ++i)
          if (auto tty = sysfs_.find(Tty(usb, i)); tty != sysfs_.end()) Emit("add", tty->second, true);
    for (const std::string& usb : gone) {
      const Kind& k = sysfs_.at(usb).k();
      for (int i = 0; i < std::max(k.ports, 1); ++i) {
        RemovePort(usb, i);
        if (k.disk) {
          Remove(Partition(usb));
          Remove(Disk(usb));
        }
        if (auto iface = sysfs_.find(Interface(usb, i)); iface != sysfs_.end() && iface->second.bound)
          Bind(Interface(usb, i), false);
        Remove(Interface(usb, i));
      }
      Bind(usb, false);
      Remove(usb);
    }
  }

  std::string AnyDevice(bool hubs) {
    std::vector<std::string> all = UsbDevices();
    std::erase_if(all, [&](const std::string& usb) { return sysfs_.at(usb).k().hub != hubs; });
    return all.empty() ? std::string() : all[Pick(all.size())];
  }

  void Unplug(bool racing) {
    const std::vector<std::string> all = UsbDevices();
    if (all.empty()) return;
    const std::string top = all[Pick(all.size())];
    Log(std::string("kernel: ") + (racing ? "pull, a tty trigger racing it, " : "unplug ") + Short(top));
    if (racing) ++coverage_.racingPulls;
    RemoveTree(top, racing);
  }

  // Pulled and plugged straight back in the same socket: the same chip, or
  // now and then another of its kind.
  void Bounce() {
    const std::string at = AnyDevice(false);
    if (at.empty()) return Plug();
    const Object d = sysfs_.at(at);
    Log("kernel: pull " + Short(at) + " and plug it back");
    ++coverage_.bounces;
    RemoveTree(at, false);
    PlugAt(at, d.kind, Chance(0.8) ? d.serial : d.k().serials[Pick(2)]);
  }

  // A hub pulled with what is on it, another plugged in its place, and most
  // of the same devices plugged into it again: the same paths, new numbers.
  void SwapHub() {
    const std::string at = AnyDevice(true);
    if (at.empty()) {
      const std::vector<std::string> free = FreeSockets();
      if (!free.empty()) PlugAt(free[Pick(free.size())], kHubKind, "");
      return;
    }
    std::vector<Object> below;
    for (const std::string& usb : UsbDevices(at))
      if (usb != at) below.push_back(sysfs_.at(usb));
    Log("kernel: swap the hub at " + Short(at) + " with " + std::to_string(below.size()) + " devices");
    ++coverage_.hubSwaps;
    RemoveTree(at, false);
    PlugAt(at, kHubKind, "");
    for (const Object& d : below)  // parents first
      if (sysfs_.count(d.path.substr(0, d.path.rfind('/'))) != 0 && Chance(0.85)) PlugAt(d.path, d.kind, d.serial);
  }

  // `udevadm trigger --action=add`, of everything or of the ttys: in
  // sysfs order, a parent before what is below it.
  void Trigger(bool ttys) {
    Log(ttys ? "kernel: trigger --action=add --subsystem-match=tty" : "kernel: trigger --action=add");
    for (const auto& [path, o] : sysfs_)
      if (!ttys || o.Subsystem() == "tty") Emit("add", o, true);
  }

  // `rmmod ftdi_sio` / `modprobe ftdi_sio`: FTDI chips lose their ports, or
  // get new ones.
  void ToggleFtdiSio() {
    ftdiLoaded_ = !ftdiLoaded_;
    Log(ftdiLoaded_ ? "kernel: modprobe ftdi_sio" : "kernel: rmmod ftdi_sio");
    for (const std::string& usb : UsbDevices()) {
      const Object d = sysfs_.at(usb);
      if (std::string(d.k().driver) != "ftdi_sio") continue;
      for (int i = 0; i < d.k().ports; ++i) {
        if (ftdiLoaded_) {
          Add(Part(d, Type::kSerial, SerialPort(usb, i), i));
          Add(Part(d, Type::kTty, Tty(usb, i), i));
          Bind(SerialPort(usb, i), true);
          Bind(Interface(usb, i), true);
        } else {
          RemovePort(usb, i);
          Bind(Interface(usb, i), false);
        }
      }
    }
  }

  // A port's driver unbound and bound again (by hand, or by a USB reset):
  // the same tty at the same path, made again.
  void Rebind() {
    std::vector<std::pair<std::string, int>> ports;
    for (const std::string& usb : UsbDevices())
      for (int i = 0; i < sysfs_.at(usb).k().ports; ++i)
        if (sysfs_.count(Tty(usb, i)) != 0) ports.emplace_back(usb, i);
    if (ports.empty()) return Plug();
    const auto [usb, i] = ports[Pick(ports.size())];
    Log("kernel: unbind and bind " + std::string(sysfs_.at(usb).k().driver) + " at " + Short(Interface(usb, i)));
    ++coverage_.rebinds;
    const Object d = sysfs_.at(usb);
    RemovePort(usb, i);
    Bind(Interface(usb, i), false);
    Add(Part(d, Type::kSerial, SerialPort(usb, i), i));
    Add(Part(d, Type::kTty, Tty(usb, i), i));
    Bind(SerialPort(usb, i), true);
    Bind(Interface(usb, i), true);
  }

  // A host controller registered again: its root hub and everything on it
  // go, and come back at the same paths, the bus's device numbers counted
  // from 2 again, so a device may be back at the very numbers it had (as
  // every one is when a failing controller is reset twice running).
  void ResetController() {
    const int bus = 1 + static_cast<int>(Pick(2));
    for (int times = Chance(0.5) ? 2 : 1; times > 0; --times) ResetController(bus);
  }
  void ResetController(int bus) {
    const std::string root = kBuses[bus - 1];
    std::vector<Object> below;  // parents first
    for (const std::string& usb : UsbDevices(root)) below.push_back(sysfs_.at(usb));
    Log("kernel: host controller of bus " + std::to_string(bus) + " registered again with " +
        std::to_string(below.size()) + " devices");
    ++coverage_.controllerResets;
    for (const Object& d : below)
      if (d.path.substr(0, d.path.rfind('/')) == root) RemoveTree(d.path, false);
    Bind(RootInterface(bus), false);
    Remove(RootInterface(bus));
    Bind(root, false);
    Remove(root);
    AddRootHub(bus);
    lastDevnum_[bus] = 1;
    for (const Object& d : below) {
      PlugAt(d.path, d.kind, d.serial);
      if (sysfs_.at(d.path).devnum == d.devnum) ++coverage_.sameNumbers;
    }
  }

  // Pulled and plugged back at the numbers it had (the bus's numbers gone
  // round meanwhile), every event of both lost on the way to the monitor.
  void ReplugLost() {
    const std::string at = AnyDevice(false);
    if (at.empty()) return Plug();
    const Object d = sysfs_.at(at);
    Log("kernel: pull " + Short(at) + " and plug it back as " + d.Number() + ", its events lost");
    ++coverage_.lostReplugs;
    losing_ = true;
    RemoveTree(at, false);
    lastDevnum_[d.bus] = d.devnum - 1;
    PlugAt(at, d.kind, d.serial);
    losing_ = false;
  }

  void KernelOperation() {
    ++op_;
    if (burst_ > 0 && --burst_ == 0) {
      loss_ = 0;
      Log("burst over");
    }
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.26) {
      Plug();
    } else if (r < 0.40) {
      Unplug(false);
    } else if (r < 0.45) {
      Unplug(true);
    } else if (r < 0.52) {
      Trigger(false);
    } else if (r < 0.59) {
      Trigger(true);
    } else if (r < 0.65) {
      ToggleFtdiSio();
    } else if (r < 0.69) {
      ++coverage_.reloads;
      ToggleFtdiSio();
      ToggleFtdiSio();
    } else if (r < 0.80) {
      Bounce();
    } else if (r < 0.89) {
      SwapHub();
    } else if (r < 0.94) {
      Rebind();
    } else if (r < 0.97) {
      ResetController();
    } else {
      ReplugLost();
    }
  }

  void StartBurst() {
    if (burst_ > 0) return;
    burst_ = 1 + static_cast<int>(Pick(6));
    const double rates[] = {0.1, 0.3, 0.6, 1.0};
    loss_ = rates[Pick(std::size(rates))];
    Log("burst: " + std::to_string(burst_) + " operations, each event lost at " + std::to_string(loss_));
  }

  // ---- udevd and the socket ----------------------------------------------------------

  // udevd takes the next `n` events: its database first, then the socket.
  void Udevd(std::size_t n) {
    for (; n > 0 && !pending_.empty(); --n) {
      Uevent e = std::move(pending_.front());
      pending_.pop_front();
      ++processed_;
      // A node keeps its time while udevd has it: a trigger's add finds it.
      if (const auto known = db_.find(e.object.path); known != db_.end()) {
        e.object.usec = known->second.usec;
      } else if (e.action == "add") {
        e.object.usec = ++usec_;
      }
      if (e.action == "add") db_[e.object.path] = e.object;
      if (e.action == "remove") db_.erase(e.object.path);
      Properties p = e.object.Props();
      p["ACTION"] = e.action;
      p["SEQNUM"] = std::to_string(processed_);
      const bool passes = !filtered_ || (p["SUBSYSTEM"] == "usb" && p["DEVTYPE"] == "usb_device") ||
                          p["SUBSYSTEM"] == "tty" || (p["SUBSYSTEM"] == "block" && p["DEVTYPE"] == "disk");
      std::string fate;
      if (listening_ && passes) {
        ++queued_;
        if (e.lost || (loss_ > 0 && Chance(loss_)) || queue_.size() >= capacity_) {
          overrun_ = true;
          ++coverage_.lost;
          fate = " (lost)";
        } else {
          queue_.push_back({std::move(p), e.action, e.object, e.op, e.synthetic, false});
        }
        Signal();
      }
      Log("  udevd: " + e.action + " " + e.object.Subsystem() + " " + Short(e.object.path) + fate);
    }
  }

  // An event that changes nothing listed (`udevadm trigger --action=change`
  // of a console): to see a turn through.
  void PushProbe() {
    Properties p = sysfs_.at("/devices/virtual/tty/tty5").Props();
    p["ACTION"] = "change";
    ++queued_;
    queue_.push_back({std::move(p), "change", sysfs_.at("/devices/virtual/tty/tty5"), op_, true, true});
    Signal();
  }

  // The eventfd is readable while something is queued or an overrun is to be told.
  // Caller holds mutex_. A socket opened or closed starts with nothing queued.
  void Listen(bool on) {
    Log(on ? "monitor: socket opened" : "monitor: socket closed");
    listening_ = on;
    queue_.clear();
    overrun_ = false;
    Signal();
  }

  void Signal() {
    const bool want = !queue_.empty() || overrun_;
    if (want == signalled_) return;
    std::uint64_t n = 1;
    const ssize_t done = want ? ::write(fd_, &n, sizeof n) : ::read(fd_, &n, sizeof n);
    if (done != static_cast<ssize_t>(sizeof n)) Fail("eventfd: " + std::to_string(errno));
    signalled_ = want;
  }

  // Every event udevd sent was taken.
  bool Taken() const { return pending_.empty() && queue_.empty() && !overrun_; }
  // And a listing began after the last, made by the monitor opened last:
  // its predecessor's listings count for nothing.
  bool Quiet() const {
    return pending_.empty() && queue_.empty() && !overrun_ && listedSinceOpen_ && listedAfter_ == queued_;
  }

  // ---- what the monitor reports ---------------------------------------------------------

  bool PortListed(const std::string& usb, const std::string& number) const {
    return std::ranges::any_of(listing_, [&](const auto& e) {
      return e.second.object.type == Type::kTty && e.second.object.usb == usb &&
             (e.second.number.empty() || e.second.number == number);
    });
  }

  void NewTurn() {
    if (!pendingFtdi_.empty()) Fail("an FTDI chip arrived, and its port did not follow: " + pendingFtdi_);
    turnListing_ = listings_;
    turnArrived_.clear();
    turnRemoved_.clear();
  }

  bool Arrive(const ReportedDevice& d) {
    const std::string& id = d.id;
    if (d.interfaces.empty()) return Fail("an arrival without an interface: " + id);
    const std::string& path = d.interfaces[0].path;
    Log("  monitor: +" + Short(id) + " " + path);
    if (reported_.count(id) != 0) return Fail("arrived, and was reported: " + id);
    const auto entry = listing_.find(id);
    if (entry == listing_.end() || !(entry->second.object.UsbDevice() || entry->second.object.Function()))
      return Fail("arrived, and is not listed so: " + id);
    const Object& o = entry->second.object;
    const auto usb = listing_.find(o.UsbDevice() ? id : o.usb);
    if (usb == listing_.end() || !usb->second.object.UsbDevice())
      return Fail("arrived, and its USB device is not listed: " + id);
    // A port or disk of a plug gone from sysfs (so without numbers) listed
    // below the entry of another plug at that path: only a torn listing
    // shows one, and whose name it gets is moot until the next listing.
    const bool mixed = o.plug != usb->second.object.id;
    if (const std::string listed = o.WindowsPath(usb->second.object); listed != path && !mixed)
      return Fail("arrived as " + path + ", listed as " + listed + ": " + id);
    if (!pendingFtdi_.empty()) {
      if (o.type != Type::kTty || o.usb != pendingFtdi_)
        return Fail("an FTDI chip arrived, and its port did not follow: " + pendingFtdi_);
      pendingFtdi_.clear();
    }
    std::string number;
    if (o.UsbDevice()) {
      number = entry->second.number;
      if (d.hardwareId != o.HardwareId() || d.instance != o.Instance())
        return Fail("arrived with the instance key " + d.hardwareId + "\\" + d.instance + ": " + id);
      if (o.FtdiVendor()) {
        if (!PortListed(id, number)) return Fail("an FTDI chip arrived with no port of it listed: " + id);
        pendingFtdi_ = id;
        ++coverage_.ftdiAnnounced;
      }
      for (const std::string& a : turnArrived_)
        if (Below(a, id)) return Fail("arrived after " + a + ", which is below it: " + id);
    } else {
      number = usb->second.number;
      if (!entry->second.number.empty() && entry->second.number != number)
        return Fail("arrived as listed below " + entry->second.number + ", its USB device listed as " + number +
                    " (a torn listing): " + id);
      // A disk so listed below an FTDI chip without a port arrives without
      // the chip, which waits for a port.
      const auto up = reported_.find(o.usb);
      const bool waits = mixed && o.type == Type::kDisk && usb->second.object.FtdiVendor();
      if (up == reported_.end() && !waits) return Fail("arrived before its USB device: " + id);
      if (up != reported_.end() && up->second.number != number)
        return Fail("arrived for the plug " + number + ", and " + o.usb + " is reported as " + up->second.number);
      if (o.type == Type::kTty && o.port == 1 && std::string(o.k().driver) == "ftdi_sio") ++coverage_.channelB;
    }
    reported_[id] = {path, number, o.id, o.UsbDevice(), o.usb, mixed};
    turnArrived_.push_back(id);
    return true;
  }

  bool Leave(const std::string& id) {
    Log("  monitor: -" + Short(id));
    if (!pendingFtdi_.empty()) return Fail("an FTDI chip arrived, and its port did not follow: " + pendingFtdi_);
    if (!turnArrived_.empty()) return Fail("removed after an arrival of the same turn: " + id);
    const auto it = reported_.find(id);
    if (it == reported_.end()) return Fail("removed, and not reported: " + id);
    // One that a torn listing showed under another plug's entry at the same
    // numbers (a device made again there) goes with that plug.
    if (Alive(id, it->second.id) && !it->second.mixed)
      return Fail("removed, and it is still there as it was reported (" + it->second.number + "): " + id);
    if (it->second.device)
      for (const auto& [other, r] : reported_)
        if (!r.device && r.usb == id) return Fail("removed before its port or disk " + other + ": " + id);
    for (const std::string& r : turnRemoved_)
      if (Below(id, r)) return Fail("removed after " + r + ", which is above it: " + id);
    turnRemoved_.push_back(id);
    reported_.erase(it);
    return true;
  }

  // The sink, on the monitor's thread or in ReceiveQueued.
  void Sunk(const UdevChange& change) {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    if (stopped_) {
      Fail("a change passed after Stop returned: " + change.device.id);
      return;
    }
    if (awaitingListed_) {
      Fail("a change passed before Start handed over its listing: " + change.device.id);
      return;
    }
    // Events only tell when to look: what changed comes of a listing made after them.
    if (unlisted_) {
      Fail("a change passed after an event was taken, before a listing: " + change.device.id);
      return;
    }
    if (turnListing_ != listings_) NewTurn();
    if (change.change == Change::Arrival) {
      Arrive(change.device);
    } else if (change.change == Change::Removal) {
      Leave(change.device.id);
    } else {
      Fail("a change that is neither arrival nor removal: " + change.device.id);
    }
  }

  // Start's listing, handed over before its thread runs: what is reported now.
  void StartListed(const std::vector<ReportedDevice>& present) {
    std::lock_guard lock(mutex_);
    if (!awaitingListed_) {
      Fail("Start handed over its listing twice");
      return;
    }
    awaitingListed_ = false;
    reported_.clear();
    pendingFtdi_.clear();
    NewTurn();
    Log("monitor: started with " + std::to_string(present.size()) + " devices present");
    startListed_.clear();
    for (const ReportedDevice& d : present) {
      if (!Arrive(d)) return;
      startListed_.push_back(d.id + " " + (d.interfaces.empty() ? "" : d.interfaces[0].path));
    }
    if (!pendingFtdi_.empty()) Fail("an FTDI chip present without its port: " + pendingFtdi_);
  }

  bool Check(const std::string& when) {
    ++coverage_.quiescentChecks;
    if (!pendingFtdi_.empty()) return Fail("an FTDI chip arrived, and its port did not follow: " + pendingFtdi_);
    struct Expected {
      std::string path, number;
      std::uint64_t instance;
    };
    std::map<std::string, Expected> expected;  // by id
    for (const auto& [path, o] : db_) {
      if (o.UsbDevice()) {
        if (!o.FtdiVendor() || announced_.count(o.id) != 0) expected[path] = {o.WindowsPath(o), o.Number(), o.id};
      } else if (o.Function()) {
        const auto usb = db_.find(o.usb);
        if (usb == db_.end()) return Fail("the model's database has " + path + " without its USB device");
        expected[path] = {o.WindowsPath(usb->second), usb->second.Number(), o.id};
      }
    }
    std::string diff;
    for (const auto& [id, what] : expected)
      if (auto it = reported_.find(id); it == reported_.end() || it->second.path != what.path ||
                                        it->second.number != what.number || it->second.id != what.instance)
        diff += "  missing " + id + ": " + what.path + " @ " + what.number + " #" + std::to_string(what.instance) +
                (it == reported_.end() ? ""
                                       : " (reported " + it->second.path + " @ " + it->second.number + " #" +
                                             std::to_string(it->second.id) + ")") +
                "\n";
    for (const auto& [id, r] : reported_)
      if (expected.count(id) == 0) diff += "  left over " + id + ": " + r.path + " @ " + r.number + "\n";
    if (!diff.empty()) return Fail("what is reported is not what is listed, " + when + ":\n" + diff);
    Log("checked " + when + ": " + std::to_string(reported_.size()) + " reported");
    return true;
  }

  // ---- driving the monitor ---------------------------------------------------------------

  // The monitor started, with what it lists handed over as reported.
  bool StartMonitor() {
    {
      std::lock_guard lock(mutex_);
      ++coverage_.restarts;
      stopped_ = false;
      awaitingListed_ = true;
      Log("monitor: Start");
    }
    const bool started = monitor_->Start([this](const std::vector<ReportedDevice>& p) { StartListed(p); });
    std::vector<std::string> present;
    for (const ReportedDevice& d : monitor_->present())
      present.push_back(d.id + " " + (d.interfaces.empty() ? "" : d.interfaces[0].path));
    std::lock_guard lock(mutex_);
    if (!started) return Fail("Start failed");
    if (awaitingListed_) return Fail("Start did not hand over its listing");
    if (present != startListed_) return Fail("present() is not what Start handed over");
    return !failed_;
  }

  void StopMonitor() {
    {
      std::lock_guard lock(mutex_);
      Log("monitor: Stop");
    }
    monitor_->Stop();
  }

  bool Turn() {
    {
      std::lock_guard lock(mutex_);
      Log("monitor: turn");
    }
    monitor_->ReceiveQueued();
    return !Failed();
  }

  bool QuiesceByHand(const char* when) {
    for (int n = 0;; ++n) {
      {
        std::lock_guard lock(mutex_);
        Udevd(pending_.size());
        if (failed_) return false;
        if (Quiet()) return Check(when);
        if (n == 50) return Fail("the monitor took its events, and did not list after them");
      }
      if (!Turn()) return false;
    }
  }

  // Started, and stopped before its thread has anything to do; then its
  // socket listens again for turns by hand, as after a start.
  bool RestartByHand() {
    {
      std::lock_guard lock(mutex_);
      calm_ = true;  // nothing for the thread to do
    }
    StopMonitor();
    const bool ok = StartMonitor();
    StopMonitor();
    std::lock_guard lock(mutex_);
    calm_ = false;
    listening_ = true;
    return ok;
  }

  bool RunByHand(int steps) {
    {
      std::lock_guard lock(mutex_);
      listening_ = true;
      PushProbe();  // a turn now lists what was there before
    }
    for (int step = 0; step < steps; ++step) {
      double r;
      {
        std::lock_guard lock(mutex_);
        r = std::uniform_real_distribution<double>(0, 1)(rng_);
        if (r < 0.30) {
          KernelOperation();
        } else if (r < 0.60) {
          Udevd(Chance(0.2) ? pending_.size() : 1 + Pick(std::min<std::size_t>(pending_.size(), 12)));
        } else if (r >= 0.98) {
          StartBurst();
        }
      }
      if (r >= 0.60 && r < 0.88 && !Turn()) return false;
      if (r >= 0.88 && r < 0.95 && !QuiesceByHand("at a quiescent point")) return false;
      if (r >= 0.95 && r < 0.98 && !RestartByHand()) return false;
      if (Failed()) return false;
    }
    return QuiesceByHand("at the end");
  }

  // Until udevd is idle and the monitor's thread has taken every event,
  // listed after them, and passed what it found.
  bool QuiesceThreaded(const char* when) {
    auto until = [&](bool (UdevModel::*done)() const, const char* what) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          Udevd(pending_.size());
          if (failed_) return false;
          if ((this->*done)()) return true;
          if (std::chrono::steady_clock::now() > end)
            return Fail(std::string("the monitor's thread did not ") + what + " within 20 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    for (int round = 0; round < 50; ++round) {
      if (!until(&UdevModel::Quiet, "take its events and list")) return false;
      // A listing begun is not yet passed on: the thread takes the probe
      // only once it has passed what that listing found.
      std::uint64_t probe;
      {
        std::lock_guard lock(mutex_);
        PushProbe();
        probe = queued_;
      }
      if (!until(&UdevModel::Taken, "take a probe")) return false;
      std::lock_guard lock(mutex_);
      if (queued_ == probe) return Check(when);  // nothing changed since (no torn listing)
    }
    std::lock_guard lock(mutex_);
    return Fail("the listings kept being torn");
  }

  bool RunThreaded(int steps) {
    if (!StartMonitor()) return false;
    for (int step = 0; step < steps; ++step) {
      double r;
      int pause = 0;
      {
        std::lock_guard lock(mutex_);
        r = std::uniform_real_distribution<double>(0, 1)(rng_);
        if (r < 0.35) {
          KernelOperation();
        } else if (r < 0.65) {
          Udevd(Chance(0.2) ? pending_.size() : 1 + Pick(std::min<std::size_t>(pending_.size(), 12)));
        } else if (r < 0.85) {
          pause = static_cast<int>(Pick(4));
        } else if (r >= 0.98) {
          StartBurst();
        }
      }
      if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      if (r >= 0.85 && r < 0.93 && !QuiesceThreaded("at a quiescent point")) break;
      if (r >= 0.93 && r < 0.98) {
        StopMonitor();
        {
          std::lock_guard lock(mutex_);
          stopped_ = true;
          for (int n = static_cast<int>(Pick(3)); n > 0; --n) KernelOperation();
          Udevd(Pick(pending_.size() + 1));
        }
        if (!StartMonitor()) break;
      }
      if (Failed()) break;
    }
    if (!Failed()) QuiesceThreaded("at the end");
    StopMonitor();
    return !Failed();
  }

  std::mutex mutex_;  // everything below; never held while calling the monitor
  std::mt19937 rng_;
  std::uint32_t seed_;
  bool threaded_;
  Coverage coverage_;
  std::deque<std::string> log_;
  bool failed_ = false;
  std::string failure_;

  // The kernel.
  std::map<std::string, Object> sysfs_;  // by path
  std::map<int, int> lastDevnum_;
  bool ftdiLoaded_ = true;
  std::uint64_t ids_ = 0, op_ = 0;
  // udevd.
  std::deque<Uevent> pending_;         // sent by the kernel, not yet taken by udevd
  std::map<std::string, Object> db_;   // by path: what udevd has taken the "add" of and not the "remove"
  std::uint64_t processed_ = 0;
  std::uint64_t usec_ = 1000;  // udevd's clock
  int burst_ = 0;
  double loss_ = 0;
  // The monitor's socket and listings.
  int fd_ = -1;
  bool signalled_ = false, listening_ = false, filtered_ = false, overrun_ = false;
  bool calm_ = false;              // listings neither fail nor are torn
  bool losing_ = false;            // the events of the kernel's operation are lost
  bool listedSinceOpen_ = false;   // the monitor opened last has listed
  bool listFailed_ = false;
  std::size_t capacity_ = 64;
  std::deque<Queued> queue_;
  std::uint64_t queued_ = 0;       // events sent to the socket, lost ones included
  std::uint64_t listedAfter_ = 0;  // `queued_` when the last listing began
  int listings_ = 0;
  bool unlisted_ = false;                  // an event or an overrun taken since the last listing
  std::map<std::string, Listed> listing_;  // the last listing, by path
  std::set<std::uint64_t> announced_;      // FTDI chips listed with a port since the monitor opened
  // What the monitor reported.
  std::map<std::string, Reported> reported_;  // by id
  std::string pendingFtdi_;                   // an FTDI chip that arrived, before its port
  int turnListing_ = -1;
  std::vector<std::string> turnArrived_, turnRemoved_;
  bool stopped_ = false, awaitingListed_ = false;
  std::vector<std::string> startListed_;

  std::unique_ptr<UdevMonitor> monitor_;  // last: gone before the rest
};

bool ModelSource::Open() { return model_->Open(); }
void ModelSource::Close() { model_->Close(); }
int ModelSource::fd() const { return model_->fd(); }
UdevSource::Received ModelSource::Receive(Properties* event) { return model_->Receive(event); }
std::vector<Properties> ModelSource::Enumerate() { return model_->Enumerate(); }
bool ModelSource::EnumerateFailed() const { return model_->EnumerateFailed(); }

// ---- the seeds -----------------------------------------------------------------------------

constexpr int kByHandShards = 48, kByHandSeeds = 5, kByHandSteps = 600;
constexpr int kThreadedShards = 8, kThreadedSeeds = 2, kThreadedSteps = 200;

std::optional<std::uint32_t> SeedAlone() {
  const char* seed = std::getenv("VELKON_UDEV_MODEL_SEED");
  if (seed == nullptr || *seed == '\0') return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10));
}

// Runs `count` seeds from `first` (or the one of VELKON_UDEV_MODEL_SEED, in
// the first shard of its kind) and checks they went where they should.
void RunSeeds(int shard, std::uint32_t first, int count, int steps) {
  const bool threaded = first >= UdevModel::kThreadSeeds;
  std::vector<std::uint32_t> seeds;
  if (const auto alone = SeedAlone()) {
    if (shard != 0 || (*alone >= UdevModel::kThreadSeeds) != threaded)
      GTEST_SKIP() << "VELKON_UDEV_MODEL_SEED=" << *alone << " runs in another case";
    seeds = {*alone};
  } else {
    for (int i = 0; i < count; ++i) seeds.push_back(first + static_cast<std::uint32_t>(i));
  }
  Coverage total;
  for (std::uint32_t seed : seeds) {
    UdevModel model(seed);
    const bool ok = model.Run(steps);
    for (const Covered& c : kCoverage) total.*c.count += model.coverage().*c.count;
    ASSERT_TRUE(ok) << model.failure();
  }
  if (seeds.size() > 1) {
    for (const Covered& c : kCoverage) {
      if (threaded && !c.threaded) continue;
      EXPECT_GT(total.*c.count, 0) << c.what << ": none in these seeds";
    }
  }
}

class UdevModelByHandTest : public ::testing::TestWithParam<int> {};

// The monitor driven by hand: a turn (every event queued, a listing) at
// random points, restarts now and then.
TEST_P(UdevModelByHandTest, ReportsWhatIsListed) {
  RunSeeds(GetParam(), 1 + static_cast<std::uint32_t>(GetParam() * kByHandSeeds), kByHandSeeds, kByHandSteps);
}
INSTANTIATE_TEST_SUITE_P(Seeds, UdevModelByHandTest, ::testing::Range(0, kByHandShards));

class UdevModelThreadedTest : public ::testing::TestWithParam<int> {};

// The monitor's own thread, with the kernel going on meanwhile, stopped and
// started again.
TEST_P(UdevModelThreadedTest, ReportsWhatIsListed) {
  RunSeeds(GetParam(), UdevModel::kThreadSeeds + static_cast<std::uint32_t>(GetParam() * kThreadedSeeds),
           kThreadedSeeds, kThreadedSteps);
}
INSTANTIATE_TEST_SUITE_P(Seeds, UdevModelThreadedTest, ::testing::Range(0, kThreadedShards));

}  // namespace
