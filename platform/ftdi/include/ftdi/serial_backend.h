// Real adapters: FTDI chips bound to the kernel's ftdi_sio driver, reached as
// ttyUSB serial ports. Description and serial number come from the USB device
// in sysfs; the port is run raw 8N1 through termios.
#pragma once

#include "ftdi/d2xx.h"

#include <mutex>
#include <string>
#include <vector>

struct epoll_event;

namespace ftdi {

class SerialBackend : public Backend {
 public:
  // Roots are injectable so tests can point at a fake sysfs tree and at a
  // directory whose ttyUSBn entries lead to pseudo-terminals.
  explicit SerialBackend(std::string sysfsRoot = "/sys", std::string devRoot = "/dev");

  Status Enumerate(std::vector<AttachedDevice>* devices) override;
  Status Open(std::size_t index, std::unique_ptr<Device>* device) override;

 private:
  struct Port {
    AttachedDevice info;
    std::string tty;  // "ttyUSB0"
  };

  const std::string sysfsRoot_;
  const std::string devRoot_;
  std::mutex mutex_;
  std::vector<Port> ports_;  // guarded by mutex_: the last Enumerate
};

namespace serial_detail {

// The wait of the thread that sets a port's notification event (epoll_wait);
// tests put in another to have the kernel's answers come as they choose.
// Null: epoll_wait.
using WatchWait = int (*)(int epoll, epoll_event* events, int maxEvents, int timeoutMs);
void SetWatchWaitForTest(WatchWait wait);

}  // namespace serial_detail
}  // namespace ftdi
