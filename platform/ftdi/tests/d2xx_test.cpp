/*
 * Drives the handle-based device calls through two in-memory backends and checks what callers get
 * back. The fixture registers both fakes before each test, giving three devices under the global
 * indexes 0 to 2: two from the first backend, one from the second. Tests steer the outcome by
 * changing the fakes' public fields before a call. Registered backends and the change listener are
 * held outside the test objects, so they must be taken back before what they refer to goes away.
 */
#include "ftdi/d2xx.h"
#include "win/devnotify.h"
#include "win/registry.h"
#include "win/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace ftdi {
namespace {

// Gives fixed, recognisable answers, so a test can tell that a call really reached the device: 7
// bytes queued, reads filled with 0x5A, and lengths reported as done in full. A non-zero bit mode
// provokes a device error.
struct FakeDevice : Device {
  explicit FakeDevice(std::atomic<int>* closeFailures) : closeFailures_(closeFailures) {}
  Status Reset() override { return kOk; }
  Status SetBitMode(BYTE, BYTE mode) override { return mode == 0 ? kOk : kIoError; }
  Status GetQueueStatus(DWORD* n) override {
    *n = 7;
    return kOk;
  }
  Status Read(void* b, DWORD n, DWORD* r) override {
    std::memset(b, 0x5A, n);
    *r = n;
    return kOk;
  }
  Status SetLatencyTimer(BYTE) override { return kOk; }
  Status SetBaudRate(DWORD) override { return kOk; }
  Status SetChars(BYTE, BYTE, BYTE, BYTE) override { return kOk; }
  Status SetUSBParameters(DWORD, DWORD) override { return kOk; }
  Status Purge(DWORD) override { return kOk; }
  Status SetEventNotification(DWORD, HANDLE) override { return kOk; }
  Status Write(const void*, DWORD n, DWORD* w) override {
    *w = n;
    return kOk;
  }
  // fetch_sub returns the value before the subtraction. With the counter at 1, the first Close
  // sees 1 and fails, the next sees 0 and succeeds. Later closes push it below zero, which still
  // means success, so a test must assign the number it wants, not add to it.
  Status Close() override { return closeFailures_->fetch_sub(1) > 0 ? kIoError : kOk; }
  std::atomic<int>* closeFailures_;
};

struct FakeBackend : Backend {
  std::vector<AttachedDevice> devices;
  Status enumerateStatus = kOk;
  std::atomic<int> closeFailures{0};
  std::vector<std::size_t> opened;
  Status Enumerate(std::vector<AttachedDevice>* out) override {
    *out = devices;
    // The list is filled even when a failure is returned, so a caller that ignored the status
    // would still see devices.
    return enumerateStatus;
  }
  Status Open(std::size_t index, std::unique_ptr<Device>* device) override {
    if (index >= devices.size()) return kDeviceNotFound;
    opened.push_back(index);
    *device = std::make_unique<FakeDevice>(&closeFailures);
    return kOk;
  }
};

class D2xxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultBackendsEnabled(false);
    first.devices = {{"CAN adapter A", "SA", 1}, {"Other chip", "SB", 2}};
    second.devices = {{"CAN adapter C", "SC", 3}};
    RegisterBackend(&first);
    RegisterBackend(&second);
  }
  void TearDown() override {
    // The library was given the addresses of fixture members, which die with the test, so both
    // must be removed here.
    UnregisterBackend(&first);
    UnregisterBackend(&second);
  }
  FakeBackend first;
  FakeBackend second;
};

TEST_F(D2xxTest, ListsDevicesOfAllBackendsInRegistrationOrder) {
  DWORD count = 0;
  ASSERT_EQ(ListDevices(&count, nullptr, kListNumberOnly), kOk);
  EXPECT_EQ(count, 3u);

  char buffers[4][256];
  std::memset(buffers, 'x', sizeof buffers);
  char* pointers[5] = {buffers[0], buffers[1], buffers[2], buffers[3], nullptr};
  ASSERT_EQ(ListDevices(pointers, &count, kListAll | kOpenByDescription), kOk);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(buffers[0], "CAN adapter A");
  EXPECT_STREQ(buffers[1], "Other chip");
  EXPECT_STREQ(buffers[2], "CAN adapter C");
  EXPECT_EQ(buffers[3][0], 'x');  // nothing written past the list

  ASSERT_EQ(CreateDeviceInfoList(&count), kOk);
  ASSERT_EQ(count, 3u);
  DeviceInfo records[3];
  ASSERT_EQ(GetDeviceInfoList(records, &count), kOk);
  EXPECT_STREQ(records[2].serial, "SC");
  EXPECT_STREQ(records[1].description, "Other chip");

  char serial[16];
  char description[64];
  DWORD flags, type, id, location;
  DeviceHandle h = 99;
  ASSERT_EQ(GetDeviceInfoDetail(2, &flags, &type, &id, &location, serial, description, &h), kOk);
  EXPECT_STREQ(description, "CAN adapter C");
  EXPECT_STREQ(serial, "SC");
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(GetDeviceInfoDetail(3, &flags, &type, &id, &location, serial, description, &h),
            kDeviceNotFound);
}

// A listed device is attached, so its USB instance key exists.
TEST_F(D2xxTest, ListedDevicesHaveTheirInstanceKey) {
  const char* key = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001\\SC";
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  DWORD count = 0;
  ASSERT_EQ(CreateDeviceInfoList(&count), kOk);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened), 0);
  RegCloseKey(opened);
}

TEST_F(D2xxTest, CopyOfTheListStaysWithinTheRoomGiven) {
  DWORD count = 0;
  ASSERT_EQ(CreateDeviceInfoList(&count), kOk);
  DeviceInfo records[2];
  // In: how many records fit. Out: how many devices there are. With room for 1 of 3, only
  // records[0] may be written, and the marker in records[1] shows any write beyond it.
  DWORD room = 1;
  records[1].flags = 0x77777777u;
  ASSERT_EQ(GetDeviceInfoList(records, &room), kOk);
  EXPECT_EQ(room, 3u);
  EXPECT_STREQ(records[0].description, "CAN adapter A");
  EXPECT_EQ(records[1].flags, 0x77777777u);
}

TEST_F(D2xxTest, LongTextsAreCutToTheRecordFields) {
  // One byte of each field goes to the terminator: 80 characters become 63 in a 64-byte field, 20
  // become 15 in a 16-byte one.
  first.devices[0].description = std::string(80, 'd');
  first.devices[0].serial = std::string(20, 's');
  DWORD count = 0;
  ASSERT_EQ(CreateDeviceInfoList(&count), kOk);
  DeviceInfo records[3];
  ASSERT_EQ(GetDeviceInfoList(records, &count), kOk);
  EXPECT_EQ(std::strlen(records[0].description), 63u);
  EXPECT_EQ(std::strlen(records[0].serial), 15u);
}

TEST_F(D2xxTest, EnumerationFailureIsReported) {
  // One failing backend fails the whole enumeration. Even Open(0) reports it, though index 0
  // belongs to the first backend, which is healthy.
  second.enumerateStatus = kIoError;
  DWORD count = 0;
  EXPECT_EQ(ListDevices(&count, nullptr, kListNumberOnly), kIoError);
  EXPECT_EQ(CreateDeviceInfoList(&count), kIoError);
  DeviceHandle h = 0;
  EXPECT_EQ(Open(0, &h), kIoError);
}

TEST_F(D2xxTest, OpenByGlobalIndexReachesTheRightBackend) {
  DeviceHandle a = 0;
  DeviceHandle c = 0;
  // Global index 2 minus the first backend's 2 devices gives local index 0 in the second. Both
  // opens therefore end up at local index 0, each in its own backend.
  ASSERT_EQ(Open(2, &c), kOk);
  ASSERT_EQ(Open(0, &a), kOk);
  EXPECT_NE(a, 0u);
  EXPECT_NE(c, 0u);
  EXPECT_NE(a, c);
  EXPECT_EQ(second.opened, std::vector<std::size_t>{0});
  EXPECT_EQ(first.opened, std::vector<std::size_t>{0});
  DeviceHandle none = 0;
  EXPECT_EQ(Open(3, &none), kDeviceNotFound);
  EXPECT_EQ(Open(-1, &none), kDeviceNotFound);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(Close(a), kOk);
  EXPECT_EQ(Close(c), kOk);
}

TEST_F(D2xxTest, UnknownAndClosedHandlesAreInvalid) {
  DeviceHandle h = 0;
  ASSERT_EQ(Open(1, &h), kOk);
  DWORD n = 0;
  ASSERT_EQ(GetQueueStatus(h, &n), kOk);
  EXPECT_EQ(n, 7u);
  unsigned char buf[4];
  DWORD done = 0;
  EXPECT_EQ(Read(h, buf, 4, &done), kOk);
  EXPECT_EQ(done, 4u);
  ASSERT_EQ(Close(h), kOk);

  // The fake would answer kOk to every one of these calls, so kInvalidHandle can only come from a
  // handle check made before the device is reached. The values are a closed handle, zero and an
  // arbitrary number.
  for (DeviceHandle bad : {h, DeviceHandle{0}, DeviceHandle{0xDEADBEEF}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ResetDevice(bad), kInvalidHandle);
    EXPECT_EQ(SetBitMode(bad, 0, 0), kInvalidHandle);
    EXPECT_EQ(GetQueueStatus(bad, &n), kInvalidHandle);
    EXPECT_EQ(Read(bad, buf, 4, &done), kInvalidHandle);
    EXPECT_EQ(SetLatencyTimer(bad, 2), kInvalidHandle);
    EXPECT_EQ(SetBaudRate(bad, 921600), kInvalidHandle);
    EXPECT_EQ(SetChars(bad, 0, 0, 0, 0), kInvalidHandle);
    EXPECT_EQ(SetUSBParameters(bad, 8, 8), kInvalidHandle);
    EXPECT_EQ(Purge(bad, 3), kInvalidHandle);
    EXPECT_EQ(SetEventNotification(bad, 1, nullptr), kInvalidHandle);
    EXPECT_EQ(Write(bad, buf, 4, &done), kInvalidHandle);
    EXPECT_EQ(Close(bad), kInvalidHandle);
  }
}

TEST_F(D2xxTest, DeviceStatusesPassThrough) {
  DeviceHandle h = 0;
  ASSERT_EQ(Open(0, &h), kOk);
  EXPECT_EQ(SetBitMode(h, 0, 1), kIoError);
  // Exactly one close fails, so the second try below succeeds. Only a successful close retires the
  // handle; after a failed one the caller can still use the device and close again.
  first.closeFailures = 1;
  EXPECT_EQ(Close(h), kIoError);
  EXPECT_EQ(ResetDevice(h), kOk) << "a failed close keeps the handle";
  EXPECT_EQ(Close(h), kOk);
  EXPECT_EQ(ResetDevice(h), kInvalidHandle);
}

TEST_F(D2xxTest, ConcurrentOpenUseAndCloseKeepHandlesApart) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        DeviceHandle h = 0;
        if (Open(i % 3, &h) != kOk) ++failures;
        DWORD n = 0;
        if (GetQueueStatus(h, &n) != kOk || n != 7) ++failures;
        DWORD count = 0;
        if (CreateDeviceInfoList(&count) != kOk || count != 3) ++failures;
        if (Close(h) != kOk) ++failures;
        // Other threads open devices between these two closes, so a handle just closed must not be
        // given out again at once: the second close would then hit another thread's device and
        // return kOk.
        if (Close(h) != kInvalidHandle) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(D2xxTest, DeviceChangesReachTheListener) {
  std::vector<std::pair<std::string, bool>> seen;
  SetDeviceChangeListener([&](const AttachedDevice& d, bool arrived) { seen.emplace_back(d.serial, arrived); });
  NotifyDeviceChange({"CAN x", "S1", 0}, true);
  NotifyDeviceChange({"CAN x", "S1", 0}, false);
  // Besides ending delivery, which the S2 change below verifies, this drops the lambda that refers
  // to the local vector before the vector goes out of scope.
  SetDeviceChangeListener(nullptr);
  NotifyDeviceChange({"CAN x", "S2", 0}, true);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("S1"), true));
  EXPECT_EQ(seen[1], std::make_pair(std::string("S1"), false));
}

// A backend's plug and unplug reach a registered window as the USB device
// interface of an FTDI chip, and its instance key then exists.
TEST_F(D2xxTest, DeviceChangesBecomeDeviceInterfaceNotifications) {
  SetSystemDeviceMonitorEnabled(false);
  std::vector<std::pair<WPARAM, std::string>> seen;
  WindowCreateInfo info;
  info.className = "D2xxTest";
  info.proc = [&seen](HWND, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    // WM_DEVICECHANGE can also come without a broadcast structure, with lp zero, so lp is tested
    // before it is read as one.
    if (m == WM_DEVICECHANGE && lp != 0)
      seen.emplace_back(wp, reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lp)->dbcc_name);
    return 0;
  };
  HWND w = CreateLayerWindow(info);
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;
  HDEVNOTIFY n = RegisterDeviceNotificationA(w, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr);

  NotifyDeviceChange({"CAN x", "S1", 3}, false);  // attached before anyone listened
  NotifyDeviceChange({"CAN x", "S1", 3}, true);
  // The notifications arrive as window messages, so this thread must pump its queue to see them.
  // The loop ends once both are in; the 10 seconds only limit how long a failure takes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 2 && std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    WaitMessageTimeout(20);
  }
  UnregisterDeviceNotification(n);
  DestroyWindow(w);

  const std::string path = "\\\\?\\USB#VID_0403&PID_6001#S1#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(DBT_DEVICEREMOVECOMPLETE, path));
  EXPECT_EQ(seen[1], std::make_pair(DBT_DEVICEARRIVAL, path));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001\\S1", 0,
                          KEY_READ, &key),
            0);
  RegCloseKey(key);
}

}  // namespace
}  // namespace ftdi
