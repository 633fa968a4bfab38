/*
 * Runs SerialBackend on a temporary directory tree laid out like sysfs, with a pseudo-terminal as
 * the serial port. AddPort creates the entry that Enumerate finds, AttachPty the device node that
 * Open follows, and both must be there before those calls. The test holds the master end and so
 * plays the adapter: what it writes the device receives, and closing it hangs the port up. Where a
 * call is expected to block, another thread supplies the bytes, the close or the hang-up that
 * releases it.
 */
#include "ftdi/serial_backend.h"

#include "win/sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace ftdi {
namespace {

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A sysfs tree shaped like the kernel's: bus/usb-serial/devices/ttyUSBn links
// into devices/.../<usb device>/<interface>/ttyUSBn.
class SerialBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ftdi_sysfs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    sys_ = root_ / "sys";
    dev_ = root_ / "dev";
    fs::create_directories(dev_);
    fs::create_directories(sys_ / "bus/usb-serial/drivers/ftdi_sio");
    fs::create_directories(sys_ / "bus/usb-serial/drivers/pl2303");
    fs::create_directories(sys_ / "bus/usb-serial/devices");
  }
  void TearDown() override {
    // -1 means no master is open. Tests that hang up the port close it themselves and reset the
    // field, which keeps it from being closed twice.
    if (master_ >= 0) close(master_);
    fs::remove_all(root_);
  }

  void AddPort(const std::string& tty, const std::string& usb, const std::string& vendor,
               const std::string& product, const std::string& serial, const char* driver) {
    const fs::path device = sys_ / "devices/pci0000:00/usb1" / usb;
    WriteFile(device / "idVendor", vendor + "\n");
    WriteFile(device / "product", product + "\n");
    // An empty serial leaves the file out, and Enumerate must then give an empty string. The
    // newlines written to these files must not show up in its results either.
    if (!serial.empty()) WriteFile(device / "serial", serial + "\n");
    const fs::path port = device / (usb + ":1.0") / tty;
    fs::create_directories(port);
    WriteFile(port / "latency_timer", "16\n");
    if (driver != nullptr) fs::create_directory_symlink(sys_ / "bus/usb-serial/drivers" / driver, port / "driver");
    fs::create_directory_symlink(port, sys_ / "bus/usb-serial/devices" / tty);
  }

  // Makes dev/<tty> lead to the slave of a fresh pseudo-terminal.
  void AttachPty(const std::string& tty) {
    // The slave can be opened only once grantpt and unlockpt have succeeded, so both come before
    // the link that leads to it. O_NOCTTY keeps the terminal from becoming the test process's
    // controlling one.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    fs::create_symlink(ptsname(master_), dev_ / tty);
  }

  std::string ReadMaster(std::size_t n) {
    std::string out;
    // A read may return fewer bytes than asked for, hence the loop. After 2 seconds of silence it
    // gives up, and the short result fails the caller's comparison instead of hanging.
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      char buf[256];
      const ssize_t got = read(master_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  std::unique_ptr<Device> OpenOnly() {
    AddPort("ttyUSB0", "1-1", "0403", "CAN USB Adapter", "FT0001", "ftdi_sio");
    AttachPty("ttyUSB0");
    // The backend is destroyed on return, so the device handed out must work without it.
    SerialBackend backend(sys_.string(), dev_.string());
    std::vector<AttachedDevice> devices;
    EXPECT_EQ(backend.Enumerate(&devices), kOk);
    std::unique_ptr<Device> device;
    EXPECT_EQ(backend.Open(0, &device), kOk);
    return device;
  }

  fs::path root_, sys_, dev_;
  int master_ = -1;
};

TEST_F(SerialBackendTest, ListsFtdiPortsInPortOrderWithDescriptionAndSerial) {
  // Port 10 is added first, and as text it would also sort before 2. The expected order 2, 4, 10
  // needs the numbers compared; port 3 drops out because its driver is pl2303.
  AddPort("ttyUSB10", "1-3", "0403", "CAN second", "FT0010", "ftdi_sio");
  AddPort("ttyUSB2", "1-1", "0403", "CAN USB Adapter", "FT0002", "ftdi_sio");
  AddPort("ttyUSB3", "1-2", "067b", "USB-Serial Controller", "PL1", "pl2303");
  AddPort("ttyUSB4", "1-4", "0403", "Unbound", "", nullptr);  // no driver link, FTDI vendor
  WriteFile(sys_ / "bus/usb-serial/devices/not_a_port", "");

  SerialBackend backend(sys_.string(), dev_.string());
  std::vector<AttachedDevice> devices;
  ASSERT_EQ(backend.Enumerate(&devices), kOk);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].description, "CAN USB Adapter");
  EXPECT_EQ(devices[0].serial, "FT0002");
  EXPECT_EQ(devices[1].description, "Unbound");
  EXPECT_EQ(devices[1].serial, "");
  EXPECT_EQ(devices[2].description, "CAN second");
}

TEST_F(SerialBackendTest, NoUsbSerialBusMeansNoDevices) {
  SerialBackend backend((root_ / "nothing").string(), dev_.string());
  // The stale entry shows that the list is emptied even if the bus directory is missing, which
  // counts as no devices and not as an error.
  std::vector<AttachedDevice> devices{{"stale", "", 0}};
  EXPECT_EQ(backend.Enumerate(&devices), kOk);
  EXPECT_TRUE(devices.empty());
  std::unique_ptr<Device> device;
  EXPECT_EQ(backend.Open(0, &device), kDeviceNotFound);
}

TEST_F(SerialBackendTest, OpenFailsWhenTheTtyIsMissing) {
  // No AttachPty here: the port is listed from sysfs alone, so the missing node shows only on
  // Open, as kDeviceNotOpened and not kDeviceNotFound.
  AddPort("ttyUSB0", "1-1", "0403", "CAN USB Adapter", "FT0001", "ftdi_sio");
  SerialBackend backend(sys_.string(), dev_.string());
  std::vector<AttachedDevice> devices;
  ASSERT_EQ(backend.Enumerate(&devices), kOk);
  std::unique_ptr<Device> device;
  EXPECT_EQ(backend.Open(0, &device), kDeviceNotOpened);
}

TEST_F(SerialBackendTest, LineSettingsAndNoOpOperations) {
  auto device = OpenOnly();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->SetBaudRate(921600), kOk);
  EXPECT_EQ(device->SetBaudRate(115200), kOk);
  EXPECT_EQ(device->SetBaudRate(12345), kInvalidParameter);
  EXPECT_EQ(device->Reset(), kOk);
  EXPECT_EQ(device->SetBitMode(0, 0), kOk);
  EXPECT_EQ(device->SetChars(0, 0, 0, 0), kOk);
  EXPECT_EQ(device->SetUSBParameters(8, 8), kOk);
  EXPECT_EQ(device->SetLatencyTimer(2), kOk);
  // The timer is set through the port's sysfs file, which AddPort filled with 16.
  std::ifstream latency(sys_ / "devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/latency_timer");
  int value = 0;
  latency >> value;
  EXPECT_EQ(value, 2);
  EXPECT_EQ(device->Close(), kOk);
  EXPECT_EQ(device->Close(), kInvalidHandle);
  EXPECT_EQ(device->Reset(), kInvalidHandle);
}

TEST_F(SerialBackendTest, QueueReadWritePurgeAndNotification) {
  auto device = OpenOnly();
  ASSERT_TRUE(device);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(device->SetEventNotification(kEventRxChar, event), kOk);
  CloseHandle(event);  // the device keeps its own reference
  event = nullptr;

  // Bytes written to the master arrive as the device's input. None is a newline, so a terminal
  // still in line mode would hold them back.
  ASSERT_EQ(write(master_, "\x0F\xAA\x01", 3), 3);
  DWORD queued = 0;
  for (int i = 0; i < 200 && queued < 3; ++i) {
    ASSERT_EQ(device->GetQueueStatus(&queued), kOk);
    if (queued < 3) usleep(5000);
  }
  EXPECT_EQ(queued, 3u);

  // Read blocks until all bytes asked for are there.
  std::thread late([this] {
    // With 3 of 5 bytes queued, Read has to wait for these 2.
    usleep(30000);
    (void)!write(master_, "\x02\x03", 2);
  });
  unsigned char buf[5] = {};
  DWORD got = 0;
  EXPECT_EQ(device->Read(buf, 5, &got), kOk);
  late.join();
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), std::string("\x0F\xAA\x01\x02\x03", 5));

  DWORD written = 0;
  EXPECT_EQ(device->Write("\xAA\x08\x05", 3, &written), kOk);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(ReadMaster(3), std::string("\xAA\x08\x05", 3));

  ASSERT_EQ(write(master_, "junk", 4), 4);
  // queued still holds 3 from before, so the loop runs to let all 4 bytes come in. Bytes arriving
  // after the purge would make the count of 0 below fail.
  for (int i = 0; i < 200 && queued < 4; ++i) {
    ASSERT_EQ(device->GetQueueStatus(&queued), kOk);
    if (queued < 4) usleep(5000);
  }
  EXPECT_EQ(device->Purge(kPurgeRx | kPurgeTx), kOk);
  EXPECT_EQ(device->GetQueueStatus(&queued), kOk);
  EXPECT_EQ(queued, 0u);
  EXPECT_EQ(device->Close(), kOk);
}

TEST_F(SerialBackendTest, NotificationSetsTheEventOnEachArrival) {
  auto device = OpenOnly();
  ASSERT_TRUE(device);
  // Auto-reset and initially unset: each successful wait clears the event, so every round needs a
  // fresh signal.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(device->SetEventNotification(kEventRxChar, event), kOk);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(write(master_, "x", 1), 1);
    // Earlier bytes stay unread: a new arrival must still signal.
    EXPECT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  }
  EXPECT_EQ(device->SetEventNotification(0, nullptr), kOk);
  ASSERT_EQ(write(master_, "y", 1), 1);
  EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
  EXPECT_EQ(device->Close(), kOk);
  CloseHandle(event);
}

TEST_F(SerialBackendTest, CloseWakesABlockedRead) {
  auto device = OpenOnly();
  ASSERT_TRUE(device);
  // Nothing is written to the master, so only Close can end this Read; if it did not, the join
  // would hang.
  std::thread reader([&] {
    unsigned char buf[8];
    DWORD got = 0;
    // On a loaded machine the close may come before the read starts.
    const Status status = device->Read(buf, 8, &got);
    EXPECT_TRUE(status == kIoError || status == kInvalidHandle) << status;
  });
  usleep(30000);
  EXPECT_EQ(device->Close(), kOk);
  reader.join();
}

TEST_F(SerialBackendTest, HangUpFailsTheRead) {
  auto device = OpenOnly();
  ASSERT_TRUE(device);
  close(master_);
  master_ = -1;
  unsigned char buf[4];
  DWORD got = 0;
  EXPECT_EQ(device->Read(buf, 4, &got), kIoError);
}

// An adapter pulled out while open: the kernel hangs its port up and drops
// it from sysfs. A Read blocked at that moment returns, and every later call
// gives a driver error at once, so the library can close the link while the
// unplug is reported.
TEST_F(SerialBackendTest, UnpluggedAdapterGivesErrorsNeverAHang) {
  AddPort("ttyUSB0", "1-1", "0403", "CAN USB Adapter", "FT0001", "ftdi_sio");
  AttachPty("ttyUSB0");
  // Kept alive here, unlike in OpenOnly, to enumerate again after the unplug.
  SerialBackend backend(sys_.string(), dev_.string());
  std::vector<AttachedDevice> devices;
  ASSERT_EQ(backend.Enumerate(&devices), kOk);
  std::unique_ptr<Device> device;
  ASSERT_EQ(backend.Open(0, &device), kOk);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(device->SetEventNotification(kEventRxChar, event), kOk);

  std::atomic<Status> blocked{kOk};
  std::thread reader([&] {
    unsigned char buf[8];
    DWORD got = 0;
    blocked = device->Read(buf, 8, &got);
  });
  usleep(20000);
  close(master_);  // the hang-up
  master_ = -1;
  // remove deletes the link and not its target, so the adapter's directory stays while the bus no
  // longer lists the port.
  fs::remove(sys_ / "bus/usb-serial/devices/ttyUSB0");
  fs::remove(dev_ / "ttyUSB0");
  reader.join();
  EXPECT_EQ(blocked.load(), kIoError);
  // The receive thread is woken to find out.
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);

  unsigned char buf[4] = {};
  // Starts at 99 so that the 0 expected after the failed Read must have been written by it.
  DWORD count = 99;
  EXPECT_EQ(device->Read(buf, 4, &count), kIoError);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(device->Write("\xAA\x08", 2, &count), kIoError);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(device->GetQueueStatus(&count), kOk);
  EXPECT_NE(device->Purge(kPurgeRx | kPurgeTx), kOk);
  EXPECT_NE(device->SetBaudRate(921600), kOk);
  // Dropping the notification and closing must still succeed on a dead port.
  EXPECT_EQ(device->SetEventNotification(0, nullptr), kOk);
  EXPECT_EQ(device->Close(), kOk);
  CloseHandle(event);

  ASSERT_EQ(backend.Enumerate(&devices), kOk);
  EXPECT_TRUE(devices.empty());
  std::unique_ptr<Device> again;
  EXPECT_EQ(backend.Open(0, &again), kDeviceNotFound);
}

// The kernel's answers to the port's watcher with "readable" taken out of
// every hang-up or error, as a pulled adapter's tty may give them: each time,
// not by chance.
int HangUpAlone(int ep, epoll_event* events, int maxEvents, int timeoutMs) {
  const int n = epoll_wait(ep, events, maxEvents, timeoutMs);
  for (int i = 0; i < n; ++i) {
    // Only hang-ups and errors lose their readable bits, so EPOLLIN|EPOLLHUP becomes EPOLLHUP
    // while plain data passes unchanged. If the wait fails, n is -1 and the loop is skipped.
    if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) events[i].events &= ~(EPOLLIN | EPOLLRDNORM);
  }
  return n;
}

TEST_F(SerialBackendTest, AHangUpAloneWakesTheReceiveThread) {
  // Installed before the port is opened, so the replaced wait is in place when its watcher starts.
  // Declared ahead of the device, it is destroyed after it, and the destructor takes the
  // replacement out even when an ASSERT leaves early.
  struct Seam {
    Seam() { serial_detail::SetWatchWaitForTest(&HangUpAlone); }
    ~Seam() { serial_detail::SetWatchWaitForTest(nullptr); }
  } seam;
  auto device = OpenOnly();
  ASSERT_TRUE(device);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(device->SetEventNotification(kEventRxChar, event), kOk);
  close(master_);  // pulled: the port hangs up, nothing to read
  master_ = -1;
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  // Woken, the receive thread finds the port gone at once.
  unsigned char buf[4] = {};
  DWORD got = 99;
  EXPECT_EQ(device->Read(buf, 4, &got), kIoError);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(device->SetEventNotification(0, nullptr), kOk);
  EXPECT_EQ(device->Close(), kOk);
  CloseHandle(event);
}

}  // namespace
}  // namespace ftdi
