/*
 * Exercises device-change registration, delivery and the matching registry keys from the outside.
 * A test creates a window whose procedure appends a Notice per WM_DEVICECHANGE, registers it for
 * an interface class, then reports devices directly or changes the listing of a fake udevd.
 * Notices are handled on the window's thread while it pumps messages, so tests wait with PumpUntil
 * before they compare. The first fixture keeps the system monitor off; the derived one puts the
 * fake source in place and turns the monitor on.
 */
#include "fake_udevd.h"
#include "win/devnotify.h"
#include "win/registry.h"
#include "win/window.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Kernel id of the calling thread, stored in each Notice so a test can compare the delivering
// thread with the window's owner.
DWORD ThisThread() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// A copy of one WM_DEVICECHANGE, taken inside the window procedure so that no test reads the block
// behind lParam after the procedure has returned.
struct Notice {
  WPARAM event = 0;
  // True when lParam pointed at a block; otherwise size, type, guid and name keep their defaults.
  bool header = false;
  DWORD size = 0;
  DWORD type = 0;
  GUID guid{};
  std::string name;
  DWORD thread = 0;
};

// Builds a filter that registration accepts. The refusal test copies it and spoils one field at a
// time.
DEV_BROADCAST_DEVICEINTERFACE_A Filter(const GUID& guid) {
  DEV_BROADCAST_DEVICEINTERFACE_A f{};
  f.dbcc_size = sizeof f;
  f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  f.dbcc_classguid = guid;
  return f;
}

// An FTDI adapter as the bench reports it, with a COM port interface as well.
ReportedDevice Adapter(const std::string& serial) {
  // The id depends on the serial alone, so two calls with "FT1" describe the same device,
  // "test:FT1". The USB interface comes before the COM port, an order the all-classes test relies
  // on.
  ReportedDevice d;
  d.id = "test:" + serial;
  d.hardwareId = UsbHardwareId(0x0403, 0x6001);
  d.instance = serial;
  d.interfaces = {{GUID_DEVINTERFACE_USB_DEVICE, UsbDevicePath(0x0403, 0x6001, serial, GUID_DEVINTERFACE_USB_DEVICE)},
                  {GUID_DEVINTERFACE_COMPORT, "\\\\?\\FTDIBUS#VID_0403+PID_6001+" + serial + "A#0000#" +
                                                  GuidText(GUID_DEVINTERFACE_COMPORT)}};
  return d;
}

class DevNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The monitor goes off before the device list is reset, so the test starts with no known
    // devices and hears just what it reports itself.
    SetSystemDeviceMonitorEnabled(false);
    win_devnotify_detail::ResetDevicesForTest();
  }
  void TearDown() override {
    // A handle that a test has already unregistered may still be in the list; the repeated call
    // then returns FALSE, which is ignored here.
    for (HDEVNOTIFY n : registrations_) UnregisterDeviceNotification(n);
    for (HWND w : windows_) DestroyWindow(w);
    // An empty function replaces the test's source, which shares ownership of the fake udevd.
    win_devnotify_detail::SetSystemUdevSourceForTest({});
    SetSystemDeviceMonitorEnabled(false);
  }

  // The procedure keeps the raw pointer and follows it on each WM_DEVICECHANGE, so the vector has
  // to outlive the last pumping of this thread's messages.
  HWND Window(std::vector<Notice>* seen) {
    WindowCreateInfo info;
    info.className = "DevNotifyTest";
    info.proc = [seen](HWND, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      if (m != WM_DEVICECHANGE) return 0;
      Notice n;
      n.event = wp;
      n.thread = ThisThread();
      // DBT_DEVNODES_CHANGED comes with a zero lParam and has no block to read.
      if (lp != 0) {
        const auto* head = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lp);
        n.header = true;
        n.size = head->dbcc_size;
        n.type = head->dbcc_devicetype;
        n.guid = head->dbcc_classguid;
        // The name runs on past the end of the declared structure; the assignment copies up to its
        // terminating NUL.
        n.name = head->dbcc_name;
      }
      seen->push_back(n);
      return 1;
    };
    HWND w = CreateLayerWindow(info);
    windows_.push_back(w);
    return w;
  }

  // Registers and remembers the handle for TearDown. A null result is returned but not stored, so
  // the caller has to assert on it.
  HDEVNOTIFY Register(HWND w, const GUID& guid, DWORD flags = DEVICE_NOTIFY_WINDOW_HANDLE) {
    const auto f = Filter(guid);
    HDEVNOTIFY n = RegisterDeviceNotificationA(w, &f, flags);
    if (n != nullptr) registrations_.push_back(n);
    return n;
  }

  // Answers this thread's messages until `done` holds; false after 10 s
  // (a guard against a lost notification, not a measure of speed).
  static bool PumpUntil(const std::function<bool()>& done) {
    // The condition is tested again after the queue is drained and before the clock is looked at,
    // so a notice handled in the last round still counts. It runs on the same thread as the window
    // procedures, which lets it read their vectors without a lock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      MSG msg;
      while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      if (done()) break;
      if (std::chrono::steady_clock::now() > end) return false;
      WaitMessageTimeout(20);
    }
    return true;
  }

  static std::size_t CountOf(const std::vector<Notice>& seen, WPARAM event) {
    std::size_t n = 0;
    for (const auto& s : seen) n += s.event == event;
    return n;
  }

  std::vector<HWND> windows_;
  std::vector<HDEVNOTIFY> registrations_;
};

TEST_F(DevNotifyTest, RegistrationRefusesBadRecipientsFiltersAndFlags) {
  std::vector<Notice> seen;
  HWND w = Window(&seen);
  auto good = Filter(GUID_DEVINTERFACE_USB_DEVICE);
  auto small = good;
  // Claims the 12 bytes of the bare header, where a device interface filter needs 32.
  small.dbcc_size = sizeof(DEV_BROADCAST_HDR);
  auto volume = good;
  volume.dbcc_devicetype = DBT_DEVTYP_VOLUME;
  auto handle = good;
  handle.dbcc_devicetype = DBT_DEVTYP_HANDLE;

  struct Case {
    const char* what;
    HWND recipient;
    const void* filter;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"no filter", w, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
      {"filter shorter than 32 bytes", w, &small, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
      {"volume filter", w, &volume, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
      {"handle filter", w, &handle, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
      {"service recipient", w, &good, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_INVALID_PARAMETER},
      {"null window", 0, &good, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_HANDLE},
      {"unknown window", 0x7FFFF3FF, &good, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Clears the code left by the previous row. Several rows in succession expect the same error,
    // so a call that set none would otherwise pass.
    SetLastError(0);
    EXPECT_EQ(RegisterDeviceNotificationA(c.recipient, c.filter, c.flags), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }

  // Registered without the fixture's helper, because the test itself checks both the first and the
  // second unregistration.
  HDEVNOTIFY n = RegisterDeviceNotificationA(w, &good, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(UnregisterDeviceNotification(n), TRUE);
  EXPECT_EQ(UnregisterDeviceNotification(n), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(UnregisterDeviceNotification(nullptr), FALSE);
}

TEST_F(DevNotifyTest, ArrivalAndRemovalCarryTheInterfacePathOfTheRegisteredClassOnly) {
  std::vector<Notice> seen;
  HWND w = Window(&seen);
  ASSERT_NE(Register(w, GUID_DEVINTERFACE_USB_DEVICE), nullptr);

  ReportDeviceArrival(Adapter("FT12AB34"));
  // DBT_DEVNODES_CHANGED closes each change, so once it is counted the interface notices before it
  // have arrived too.
  ASSERT_TRUE(PumpUntil([&] { return CountOf(seen, DBT_DEVNODES_CHANGED) == 1; }));
  ReportDeviceRemoval(Adapter("FT12AB34"));
  ASSERT_TRUE(PumpUntil([&] { return CountOf(seen, DBT_DEVNODES_CHANGED) == 2; }));

  const std::string path = "\\\\?\\USB#VID_0403&PID_6001#FT12AB34#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
  // Two changes, each giving one interface notice and one DBT_DEVNODES_CHANGED. Had the COM port
  // interface come through as well, there would be six.
  ASSERT_EQ(seen.size(), 4u);
  const WPARAM events[] = {DBT_DEVICEARRIVAL, DBT_DEVNODES_CHANGED, DBT_DEVICEREMOVECOMPLETE,
                           DBT_DEVNODES_CHANGED};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].event, events[i]) << i;
    EXPECT_EQ(seen[i].thread, ThisThread()) << i;
    EXPECT_EQ(seen[i].header, events[i] != DBT_DEVNODES_CHANGED) << i;
    if (!seen[i].header) continue;
    EXPECT_EQ(seen[i].type, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(seen[i].guid == GUID_DEVINTERFACE_USB_DEVICE);
    EXPECT_EQ(seen[i].name, path);
    // The fixed part is three DWORDs and a GUID, 12 + 16 = 28 bytes. The path here has 73
    // characters, so with its NUL the size is 102, without any padding of the structure.
    EXPECT_EQ(seen[i].size, 28 + path.size() + 1);
  }
}

TEST_F(DevNotifyTest, AllClassesRegistrationSeesEveryInterface) {
  std::vector<Notice> seen;
  HWND w = Window(&seen);
  // The adapter has no disk interface, so whatever arrives shows that the flag overrides the class
  // in the filter.
  ASSERT_NE(Register(w, GUID_DEVINTERFACE_DISK, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES), nullptr);
  ReportDeviceArrival(Adapter("FT1"));
  ASSERT_TRUE(PumpUntil([&] { return CountOf(seen, DBT_DEVNODES_CHANGED) == 1; }));
  // One arrival for each of the adapter's two interfaces, in the order the device lists them, but
  // a single DBT_DEVNODES_CHANGED for both.
  ASSERT_EQ(CountOf(seen, DBT_DEVICEARRIVAL), 2u);
  EXPECT_TRUE(seen[0].guid == GUID_DEVINTERFACE_USB_DEVICE);
  EXPECT_TRUE(seen[1].guid == GUID_DEVINTERFACE_COMPORT);
  EXPECT_EQ(seen[1].name, "\\\\?\\FTDIBUS#VID_0403+PID_6001+FT1A#0000#{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
}

// Unregistered windows, repeated arrivals and removals that name no known
// device nor interface get nothing; a device attached before it was ever
// reported leaves with the interfaces its removal carries. Window B's
// notices mark when everything before them has been delivered.
TEST_F(DevNotifyTest, EachChangeIsDeliveredOnceToLiveRegistrations) {
  std::vector<Notice> a, b;
  HWND wa = Window(&a);
  HWND wb = Window(&b);
  HDEVNOTIFY na = Register(wa, GUID_DEVINTERFACE_USB_DEVICE);
  ASSERT_NE(Register(wb, GUID_DEVINTERFACE_USB_DEVICE), nullptr);
  ASSERT_EQ(UnregisterDeviceNotification(na), TRUE);

  // Of these six reports three count as changes: the first arrival of FT1, its first removal and
  // the removal of FT2. Window B therefore gets one arrival, two removals and three
  // DBT_DEVNODES_CHANGED.
  ReportDeviceArrival(Adapter("FT1"));
  ReportDeviceArrival(Adapter("FT1"));
  ReportDeviceRemoval(ReportedDevice{"test:nobody", "", "", {}});
  // Carries no interfaces, so the path in the removal notice has to come from what the arrival
  // left on record.
  ReportDeviceRemoval(ReportedDevice{"test:FT1", "", "", {}});
  ReportDeviceRemoval(ReportedDevice{"test:FT1", "", "", {}});  // gone already
  ReportDeviceRemoval(Adapter("FT2"));  // attached from the start
  // Waits for exactly three. A surplus change handled in the same round would take the count past
  // it, and the wait would end in a failure.
  ASSERT_TRUE(PumpUntil([&] { return CountOf(b, DBT_DEVNODES_CHANGED) == 3; }));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(CountOf(b, DBT_DEVICEARRIVAL), 1u);
  ASSERT_EQ(CountOf(b, DBT_DEVICEREMOVECOMPLETE), 2u);
  EXPECT_EQ(b.back().event, DBT_DEVNODES_CHANGED);
  // The last notice is the closing DBT_DEVNODES_CHANGED, so the one before it is the removal of
  // FT2.
  EXPECT_EQ(b[b.size() - 2].name, UsbDevicePath(0x0403, 0x6001, "FT2", GUID_DEVINTERFACE_USB_DEVICE));
}

// Here the window belongs to a second thread and the report comes from the test's thread. The
// plain variables written by the second thread are read after the join, so they need no lock.
TEST_F(DevNotifyTest, DeliveredOnTheWindowsOwnThread) {
  std::vector<Notice> seen;
  std::atomic<bool> registered{false};
  DWORD owner = 0;
  bool pumped = false;
  std::thread t([&] {
    owner = ThisThread();
    WindowCreateInfo info;
    info.className = "DevNotifyOwner";
    info.proc = [&seen](HWND, UINT m, WPARAM wp, LPARAM) -> LRESULT {
      if (m == WM_DEVICECHANGE) seen.push_back(Notice{wp, false, 0, 0, {}, {}, ThisThread()});
      return 0;
    };
    HWND w = CreateLayerWindow(info);
    const auto f = Filter(GUID_DEVINTERFACE_USB_DEVICE);
    HDEVNOTIFY n = RegisterDeviceNotificationA(w, &f, DEVICE_NOTIFY_WINDOW_HANDLE);
    // Set even when registration failed, or the test's thread would spin forever; the failure
    // shows up through `pumped`.
    registered = true;
    // Two notices are due: the arrival and its DBT_DEVNODES_CHANGED. PumpUntil has to run here
    // because it takes messages from the calling thread's queue.
    pumped = n != nullptr && PumpUntil([&] { return seen.size() >= 2; });
    UnregisterDeviceNotification(n);
    // A window has to be destroyed by the thread that created it, so this one is not left to
    // TearDown.
    DestroyWindow(w);
  });
  while (!registered) std::this_thread::yield();
  ReportDeviceArrival(Adapter("FT9"));
  t.join();
  // Asserted first, since `seen` may be empty if the wait failed, and the next check indexes it.
  ASSERT_TRUE(pumped);
  EXPECT_EQ(seen[0].event, DBT_DEVICEARRIVAL);
  for (const Notice& n : seen) EXPECT_EQ(n.thread, owner);
  EXPECT_NE(owner, ThisThread());
}

TEST_F(DevNotifyTest, EnumUsbKeyOpensForDevicesSeenEvenAfterRemoval) {
  HKEY key = nullptr;
  const char* instance = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001\\FT12AB34";
  // Nothing has been reported since the reset in SetUp, so the key must not exist yet.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, instance, 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  ReportDeviceArrival(Adapter("FT12AB34"));
  ReportDeviceRemoval(Adapter("FT12AB34"));
  // No arrival precedes this one, so the removal alone has to create the key for FT777.
  ReportDeviceRemoval(Adapter("FT777"));  // attached before it was ever reported

  // Keys match without regard to case, and each parent of an instance opens as well. Components
  // must match whole: FT12AB3 is a mere prefix of a known serial, and a further level below an
  // instance does not exist. The COM port interface adds no key under USB.
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {
      {instance, true},
      {"system\\currentcontrolset\\enum\\usb\\vid_0403&pid_6001\\ft12ab34", true},
      {"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001", true},
      {"SYSTEM\\CurrentControlSet\\Enum\\USB", true},
      {"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001\\FT777", true},
      {"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001\\FT12AB3", false},
      {"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001\\FT12AB34\\More", false},
      {"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403+PID_6001+FT12AB34A\\0000", false},
      {"SYSTEM\\CurrentControlSet\\Enum\\USBX\\VID_0403&PID_6001\\FT12AB34", false},
      {"SYSTEM\\CurrentControlSet\\Enum\\USB\\: \\\\?\\USBSTOR\\Disk", false},
  };
  for (const Case& c : cases) {
    key = nullptr;
    const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &key);
    EXPECT_EQ(rc == 0, c.exists) << c.path;
    if (rc == 0) {
      EXPECT_EQ(RegCloseKey(key), 0);
    }
  }
}

// ---- the system's devices, as the monitor lists them ---------------------------------

// An FTDI adapter plugged at 1-7 under `devnum`, as udev lists it.
std::vector<win_devnotify_detail::Properties> ListedAdapter(int devnum) {
  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-7";
  char number[16];
  // Padded to three digits, so 7 becomes "007".
  std::snprintf(number, sizeof number, "%03d", devnum);
  const win_devnotify_detail::Properties identity = {
      {"ID_VENDOR_ID", "0403"}, {"ID_MODEL_ID", "6001"}, {"ID_SERIAL_SHORT", "FT77AA01"}, {"BUSNUM", "001"},
      {"DEVNUM", number}};
  // Both records share the vendor, model, serial and bus numbers, which tie the serial port to its
  // USB device.
  win_devnotify_detail::Properties device = identity, tty = identity;
  device.insert({{"ACTION", "bind"}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"DEVPATH", usb}});
  tty.insert({{"ACTION", "add"},
              {"SUBSYSTEM", "tty"},
              {"DEVPATH", usb + "/1-7:1.0/ttyUSB0/tty/ttyUSB0"},
              {"ID_BUS", "usb"},
              {"ID_USB_DRIVER", "ftdi_sio"},
              {"ID_USB_INTERFACE_NUM", "00"}});
  // Element 0 is the USB device and element 1 its serial port; tests pass element 1 alone as the
  // event.
  return {device, tty};
}

// The interface path expected for ListedAdapter. It holds no device number, so the adapter keeps
// this name when it returns under another one.
const char kListedAdapterPath[] = "\\\\?\\USB#VID_0403&PID_6001#FT77AA01#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

// Runs the tests against a fake udevd in place of the host's devices. The source is set before the
// monitor is enabled, so that no start can read the real system.
class SystemDevicesTest : public DevNotifyTest {
 protected:
  void SetUp() override {
    DevNotifyTest::SetUp();
    win_devnotify_detail::SetSystemUdevSourceForTest(
        [udevd = udevd_] { return std::make_unique<velkon_test::UdevdSource>(udevd); });
    SetSystemDeviceMonitorEnabled(true);
  }

  // The notices `seen` got for the listed adapter's USB device, once a
  // marker reported after everything before it has been delivered.
  std::vector<WPARAM> AdapterNotices(const std::vector<Notice>& seen) {
    // The counter gives each marker its own id and path. A repeated one would be swallowed as a
    // device already present, and the wait would never see it.
    const std::string marker = "\\\\?\\USB#VID_1234&PID_0001#M" + std::to_string(++markers_) + "#" +
                               GuidText(GUID_DEVINTERFACE_USB_DEVICE);
    ReportDeviceArrival({"marker" + std::to_string(markers_), "", "", {{GUID_DEVINTERFACE_USB_DEVICE, marker}}});
    EXPECT_TRUE(PumpUntil([&] {
      return std::any_of(seen.begin(), seen.end(), [&](const Notice& n) { return n.name == marker; });
    }));
    // Collects from the whole of `seen`, not from the last call on, so later checks in a test list
    // earlier events again.
    std::vector<WPARAM> events;
    for (const Notice& n : seen)
      if (n.name == kListedAdapterPath) events.push_back(n.event);
    return events;
  }

  // Counts arrivals and removals alike. DBT_DEVNODES_CHANGED has an empty name and is left out.
  static std::size_t Seen(const std::vector<Notice>& seen) {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [](const Notice& n) { return n.name == kListedAdapterPath; }));
  }

  // Shared with the source factory, which holds its own reference to the fake.
  std::shared_ptr<velkon_test::Udevd> udevd_ = std::make_shared<velkon_test::Udevd>();
  int markers_ = 0;
};

// What the monitor lists at its start replaces what the notifications held
// of the system's devices: an adapter pulled while no monitor ran is gone
// from them, so its return is announced, not swallowed. The devices present
// at a start are announced to no one.
TEST_F(SystemDevicesTest, PulledWhileStoppedThenPluggedAfterANewStartArrives) {
  std::vector<Notice> seen;
  HWND w = Window(&seen);
  // With no event passed, the adapter is present in the listing but nothing announces it.
  udevd_->Change(ListedAdapter(7), {});
  HDEVNOTIFY first = Register(w, GUID_DEVINTERFACE_USB_DEVICE);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(AdapterNotices(seen), std::vector<WPARAM>{});
  // The last registration goes: the monitor stops. The adapter is pulled meanwhile.
  ASSERT_EQ(UnregisterDeviceNotification(first), TRUE);
  // The handle is already unregistered, so TearDown must not be given it again.
  registrations_.clear();
  udevd_->Change(std::vector<win_devnotify_detail::Properties>{}, {});
  ASSERT_NE(Register(w, GUID_DEVINTERFACE_USB_DEVICE), nullptr);
  EXPECT_EQ(AdapterNotices(seen), std::vector<WPARAM>{});
  // Plugged again: announced.
  udevd_->Change(ListedAdapter(8), {ListedAdapter(8)[1]});
  // The monitor reports from its own thread, so a marker sent from here could overtake its notice.
  // The wait for the adapter's notice comes first, and the marker then shows that nothing extra
  // followed.
  ASSERT_TRUE(PumpUntil([&] { return Seen(seen) != 0; }));
  EXPECT_EQ(AdapterNotices(seen), std::vector<WPARAM>{DBT_DEVICEARRIVAL});
  // And its pull too.
  udevd_->Change(std::vector<win_devnotify_detail::Properties>{}, {ListedAdapter(8)[1]});
  // The pull passes the same serial port record as the plug did; what differs is the empty
  // listing. The count is 2 because the earlier arrival is still in `seen`.
  ASSERT_TRUE(PumpUntil([&] { return Seen(seen) == 2; }));
  EXPECT_EQ(AdapterNotices(seen), (std::vector<WPARAM>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));
}

// An adapter pulled just after the monitor's first listing, before its
// thread ran: its removal is announced once, after the listing was taken
// over, never lost to the start. The start is held up just before it
// returns until the thread has listed, so a listing taken over only after
// the start would come after the thread's report.
TEST_F(SystemDevicesTest, PulledInsideTheStartWindowIsAnnounced) {
  std::vector<Notice> seen;
  HWND w = Window(&seen);
  udevd_->Change(ListedAdapter(7), {});
  // The first listing shows the adapter, and the next one finds it gone. The hook captures a plain
  // pointer because it is stored in the fake itself, where a shared one would keep the object
  // alive forever.
  udevd_->afterListing = [udevd = udevd_.get()] {
    {
      std::lock_guard lock(udevd->mutex);
      udevd->afterListing = nullptr;
    }
    udevd->Change(std::vector<win_devnotify_detail::Properties>{}, {ListedAdapter(7)[1]});
  };
  udevd_->started = [udevd = udevd_.get()] {
    // Two enumerations mean the start and the thread have both listed. The limit of two seconds
    // keeps the test from hanging if the thread cannot list until the start has returned.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (udevd->Enumerations() < 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread passes what it found just after its listing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  // This first registration starts the monitor, so both hooks have to be in place before it.
  ASSERT_NE(Register(w, GUID_DEVINTERFACE_USB_DEVICE), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Seen(seen) != 0; }));
  // A single removal and no arrival: the adapter counted as present from the first listing, which
  // is announced to no one.
  EXPECT_EQ(AdapterNotices(seen), std::vector<WPARAM>{DBT_DEVICEREMOVECOMPLETE});
}

}  // namespace
