// Serial backend: ftdi_sio ttyUSB ports found through sysfs, run through termios.
#include "ftdi/serial_backend.h"

#include "win/kernel_object.h"
#include "win/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace ftdi {
namespace {

// Lists ttyUSB ports that belong to FTDI adapters and drives an opened one as a non-blocking raw
// terminal. SerialBackend::Enumerate walks sysfs and remembers the ports in the order it reports
// them; Open turns an index into that list into a configured descriptor wrapped in a SerialDevice.
// Read and Write loop over partial transfers and wait in poll, along with an eventfd that Close
// signals to get them out. When an event is registered, a separate thread waits in epoll and sets
// it as characters arrive; it is always joined before its event or stop descriptor is let go.
std::atomic<serial_detail::WatchWait> g_watchWait{nullptr};

// Returns the first line without trailing blanks or line ends. A missing or unreadable file gives
// an empty string, so an adapter without a serial number is still listed.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// ttyUSB12 -> 12; -1 for names that are not ttyUSB ports.
long PortNumber(const std::string& name) {
  static constexpr std::string_view kPrefix = "ttyUSB";
  // The <= also turns away a bare "ttyUSB" with no number after it.
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  long n = 0;
  for (std::size_t i = kPrefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// The port's USB device is the nearest ancestor that carries idVendor
// (port -> interface -> device).
fs::path UsbDeviceOf(const fs::path& port) {
  std::error_code ec;
  fs::path dir = fs::canonical(port, ec);
  if (ec) return {};
  // The canonical path is needed because the bus directory holds links; their parents would lead
  // nowhere useful. For .../1-2/1-2:1.0/ttyUSB0 the first step reaches the interface and the
  // second reaches 1-2, which has idVendor. The limit of four steps keeps the search near the
  // port.
  for (int up = 0; up < 4 && dir.has_parent_path() && dir != dir.root_path(); ++up) {
    dir = dir.parent_path();
    if (fs::exists(dir / "idVendor", ec)) return dir;
  }
  return {};
}

// Pairs a plain rate with its termios constant, as the B values are codes and cannot be computed
// from the rate portably.
struct SpeedCode {
  DWORD baud;
  speed_t code;
};
constexpr SpeedCode kSpeeds[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
    {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Owns both descriptors from construction on. They are released only in the destructor, after
// Close has joined the watcher thread that uses fd_.
class SerialDevice : public Device {
 public:
  SerialDevice(int fd, int stopFd, fs::path latencyFile)
      : fd_(fd), stopFd_(stopFd), latencyFile_(std::move(latencyFile)) {}
  ~SerialDevice() override {
    Close();
    ::close(fd_);
    ::close(stopFd_);
  }

  // These four leave the port untouched: they return kOk while the device is open and
  // kInvalidHandle once it is closed.
  Status Reset() override { return Usable() ? kOk : kInvalidHandle; }
  Status SetBitMode(BYTE, BYTE) override { return Usable() ? kOk : kInvalidHandle; }
  Status SetChars(BYTE, BYTE, BYTE, BYTE) override { return Usable() ? kOk : kInvalidHandle; }
  Status SetUSBParameters(DWORD, DWORD) override { return Usable() ? kOk : kInvalidHandle; }

  Status GetQueueStatus(DWORD* rxBytes) override {
    if (!Usable()) return kInvalidHandle;
    int n = 0;
    if (ioctl(fd_, FIONREAD, &n) != 0) return kIoError;
    *rxBytes = static_cast<DWORD>(n);
    return kOk;
  }

  // Collects exactly toRead bytes over as many reads as it takes, with no timeout. If 10 are
  // wanted and 4 arrive, the next read asks for 6 at offset 4. On a hang-up, an error or Close it
  // returns kIoError, and *read tells how many bytes were already taken from the port.
  Status Read(void* buffer, DWORD toRead, DWORD* read) override {
    if (!Usable()) return kInvalidHandle;
    auto* out = static_cast<unsigned char*>(buffer);
    DWORD got = 0;
    while (got < toRead) {
      const ssize_t n = ::read(fd_, out + got, toRead - got);
      if (n > 0) {
        got += static_cast<DWORD>(n);
        continue;
      }
      // With VMIN at 1, 0 means a hang-up. EAGAIN just means nothing has arrived yet and leads to
      // the poll below.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        *read = got;
        return kIoError;  // hung up or gone
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;  // closing
    }
    *read = got;
    return got == toRead ? kOk : kIoError;
  }

  // Mirrors Read, waiting for room in the output queue. kOk means the kernel has accepted all
  // bytes, not that they have left on the wire.
  Status Write(const void* buffer, DWORD toWrite, DWORD* written) override {
    if (!Usable()) return kInvalidHandle;
    const auto* in = static_cast<const unsigned char*>(buffer);
    DWORD done = 0;
    while (done < toWrite) {
      const ssize_t n = ::write(fd_, in + done, toWrite - done);
      if (n > 0) {
        done += static_cast<DWORD>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
    }
    *written = done;
    return done == toWrite ? kOk : kIoError;
  }

  Status SetLatencyTimer(BYTE milliseconds) override {
    if (!Usable()) return kInvalidHandle;
    // Not every system lets us write it; the port works without.
    std::ofstream out(latencyFile_);
    // The cast matters: a BYTE would be streamed as a single character, so 16 would not come out
    // as the digits "16".
    if (out) out << static_cast<unsigned>(milliseconds) << '\n';
    return kOk;
  }

  // Takes only rates in kSpeeds, matched exactly; 250000, for example, gives kInvalidParameter and
  // leaves the port as it was. The current settings are read first so that only the speed changes
  // and the raw mode stays.
  Status SetBaudRate(DWORD baud) override {
    if (!Usable()) return kInvalidHandle;
    const auto it = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                 [baud](const SpeedCode& s) { return s.baud == baud; });
    if (it == std::end(kSpeeds)) return kInvalidParameter;
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return kIoError;
    if (cfsetispeed(&tio, it->code) != 0 || cfsetospeed(&tio, it->code) != 0) return kInvalidParameter;
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) return kIoError;
    return kOk;
  }

  Status Purge(DWORD mask) override {
    if (!Usable()) return kInvalidHandle;
    const bool rx = (mask & kPurgeRx) != 0;
    const bool tx = (mask & kPurgeTx) != 0;
    if (!rx && !tx) return kOk;
    // Mask 3 flushes both queues, 1 the received bytes not yet read, 2 the output not yet sent. A
    // mask with neither bit has already returned kOk.
    const int queue = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
    return tcflush(fd_, queue) == 0 ? kOk : kIoError;
  }

  Status SetEventNotification(DWORD mask, HANDLE event) override {
    if (!Usable()) return kInvalidHandle;
    // The previous watcher must be joined before event_ changes, since its thread reads event_
    // without a lock. It also means that an earlier registration is gone whatever the new call
    // returns.
    StopWatcher();
    if ((mask & kEventRxChar) == 0 || event == nullptr) return kOk;
    event->AddRef();  // the caller may close its handle while we still hold it
    event_ = event;
    watchStop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watchStop_ < 0) {
      ReleaseEvent();
      return kInsufficientResources;
    }
    // Started last, when event_ and watchStop_ are both set for the new thread to read.
    watcher_ = std::thread([this] { Watch(); });
    return kOk;
  }

  // The descriptors stay open until the last reference goes, so a Read that
  // Close wakes never meets a closed or reused descriptor.
  Status Close() override {
    // The exchange lets one caller through; a later or simultaneous second Close gets
    // kInvalidHandle. The flag is set before the wake-up, so calls that start from here on are
    // refused.
    if (closed_.exchange(true)) return kInvalidHandle;
    // An eventfd takes an 8-byte count. Nobody reads stopFd_ back, so it stays readable and wakes
    // a Read and a Write alike, including one that reaches its poll only later.
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);  // wakes a blocked Read or Write
    StopWatcher();
    return kOk;
  }

 private:
  bool Usable() const { return !closed_.load(); }

  // Edge-triggered, so each arrival of characters is one wake-up even while
  // earlier characters are still unread. A hang-up or an error wakes the
  // reader too, to find the port gone, and ends the watch: the kernel may
  // report it without "readable" (a pulled adapter's tty often does).
  void Watch() {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    epoll_event in{};
    // Characters already waiting when the port is added cause a first wake-up too. EPOLLHUP and
    // EPOLLERR need no mention here, as epoll reports them regardless.
    in.events = EPOLLIN | EPOLLET;
    in.data.fd = fd_;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = watchStop_;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd_, &in) != 0 ||
        epoll_ctl(ep, EPOLL_CTL_ADD, watchStop_, &stop) != 0) {
      ::close(ep);
      return;
    }
    // Loaded once, so a changed test hook affects only watchers started afterwards.
    const serial_detail::WatchWait wait = g_watchWait.load();
    for (;;) {
      epoll_event ready[2];
      const int n = wait != nullptr ? wait(ep, ready, 2, -1) : epoll_wait(ep, ready, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        SetEvent(event_);  // no more wake-ups: the reader is to look for itself
        break;
      }
      bool stopping = false;
      bool wake = false;
      // Both descriptors can be ready in one round. The flags are gathered first so that arrived
      // characters or a hang-up still set the event before the loop ends.
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == watchStop_) {
          stopping = true;
        } else {
          if ((ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) wake = true;
          if ((ready[i].events & (EPOLLHUP | EPOLLERR)) != 0) stopping = true;
        }
      }
      if (wake) SetEvent(event_);
      if (stopping) break;
    }
    ::close(ep);
  }

  // Does nothing harmful when no watcher runs, so both Close and SetEventNotification call it
  // unconditionally. A thread that ended by itself after a hang-up is still joinable and is
  // collected here. The join comes before the close and the release because the thread uses both
  // watchStop_ and event_.
  void StopWatcher() {
    if (watcher_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(watchStop_, &one, sizeof one);
      watcher_.join();
    }
    if (watchStop_ >= 0) ::close(watchStop_);
    watchStop_ = -1;
    ReleaseEvent();
  }

  void ReleaseEvent() {
    if (event_ != nullptr) event_->Release();
    event_ = nullptr;
  }

  // Calls come serialised from the driver layer's caller (the library holds
  // its driver lock), except Close, which may meet a blocked Read: that is why
  // Read and Write also watch stopFd_.
  const int fd_;
  const int stopFd_;
  // Atomic because Close may run while another thread is inside Read; once true it is never reset.
  std::atomic<bool> closed_{false};
  const fs::path latencyFile_;
  // Holds a reference of its own, or null. Changes only while no watcher thread is running.
  HANDLE event_ = nullptr;
  // Created anew for each watcher, so an old stop signal cannot end the next one; -1 when there is
  // none.
  int watchStop_ = -1;
  std::thread watcher_;
};

Status ConfigureRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return kIoError;
  cfmakeraw(&tio);
  // One stop bit, no parity and no hardware flow control; the size bits are cleared before CS8 is
  // set. CLOCAL ignores the modem lines, so a missing carrier does not count as a hang-up.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  // VMIN 1 so an empty non-blocking read says EAGAIN and only a hang-up reads 0.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  // The speed in force until the caller sets one through SetBaudRate.
  if (cfsetispeed(&tio, B921600) != 0 || cfsetospeed(&tio, B921600) != 0) return kIoError;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return kIoError;
  return kOk;
}

}  // namespace

void serial_detail::SetWatchWaitForTest(WatchWait wait) { g_watchWait = wait; }

SerialBackend::SerialBackend(std::string sysfsRoot, std::string devRoot)
    : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {}

// Sysfs is read without the lock; only the finished result is stored under it. The devices handed
// out and ports_ share one order, which is what makes an index valid in Open.
Status SerialBackend::Enumerate(std::vector<AttachedDevice>* devices) {
  devices->clear();
  const fs::path portsDir = fs::path(sysfsRoot_) / "bus/usb-serial/devices";
  std::vector<std::pair<long, Port>> found;
  std::error_code ec;
  fs::directory_iterator it(portsDir, ec);
  // Without the usb-serial bus there are simply no ports.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const long number = PortNumber(name);
    if (number < 0) continue;
    const fs::path usb = UsbDeviceOf(it->path());
    if (usb.empty()) continue;
    std::error_code linkEc;
    const std::string driver = fs::read_symlink(it->path() / "driver", linkEc).filename().string();
    const bool ftdiDriver = !linkEc && driver == "ftdi_sio";
    // Either sign is enough: a port bound to ftdi_sio counts even under another vendor ID, and one
    // with FTDI's ID counts even if the driver link cannot be read.
    if (!ftdiDriver && ReadAttribute(usb / "idVendor") != "0403") continue;
    Port port;
    port.tty = name;
    port.info.description = ReadAttribute(usb / "product");
    port.info.serial = ReadAttribute(usb / "serial");
    port.info.location = static_cast<std::uint32_t>(number);
    found.emplace_back(number, std::move(port));
  }
  // Directory order is arbitrary. Sorting by number rather than name puts ttyUSB2 ahead of
  // ttyUSB10.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::lock_guard lock(mutex_);
  ports_.clear();
  for (auto& [number, port] : found) {
    devices->push_back(port.info);
    ports_.push_back(std::move(port));
  }
  return kOk;
}

// Only the name is copied under the lock, so a slow open does not hold up Enumerate. A port
// unplugged since the last Enumerate fails in the open call and gives kDeviceNotOpened.
Status SerialBackend::Open(std::size_t index, std::unique_ptr<Device>* device) {
  std::string tty;
  {
    std::lock_guard lock(mutex_);
    if (index >= ports_.size()) return kDeviceNotFound;
    tty = ports_[index].tty;
  }
  const fs::path path = fs::path(devRoot_) / tty;
  // O_NONBLOCK is what the EAGAIN handling in Read and Write relies on, and it also keeps the open
  // from waiting for a carrier. O_NOCTTY stops the port from becoming the process's controlling
  // terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "velkon: open %s: %s\n", path.c_str(), std::strerror(errno));
    return kDeviceNotOpened;
  }
  if (ConfigureRaw(fd) != kOk) {
    std::fprintf(stderr, "velkon: termios on %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return kIoError;
  }
  // Until the SerialDevice exists, each failure must close fd itself; afterwards its destructor
  // closes both.
  const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    ::close(fd);
    return kInsufficientResources;
  }
  const fs::path latency = fs::path(sysfsRoot_) / "bus/usb-serial/devices" / tty / "latency_timer";
  *device = std::make_unique<SerialDevice>(fd, stopFd, latency);
  return kOk;
}

}  // namespace ftdi
