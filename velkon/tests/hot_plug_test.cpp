/*
 * Checks how the driver answers Windows device notices, from registering the window to the adapter
 * lists and the open link that a notice changes. A test either plugs and unplugs simulated
 * adapters, which returns the handler's results, or builds a notice by hand and passes it to
 * USBCAN_HotPlugHandler directly. It then compares the link's state, the pauses taken and the
 * message boxes shown. In these tests an arrival gives 1 when the device's description is the
 * adapter name, 0 when it is not and -1 when reopening fails, while a removal gives -1 for the
 * open adapter and 0 otherwise. Pauses and boxes accumulate, so they are cleared before a step
 * whose own are to be checked.
 */
#include "hot_plug_fixture.h"

#include "hot_plug_path.h"

#include <cstring>
#include <string>
#include <vector>

namespace velkon_test {
namespace {

using Strings = std::vector<std::string>;

// Builds the notice as raw bytes because the name runs past the struct's one-character array. The
// fixed part before the name takes 28 bytes: three DWORDs and a 16-byte GUID. A 10-character name
// gives a size field of 39, which counts the terminating zero, in a buffer of 42 bytes; the zero
// fill supplies the terminator.
std::vector<unsigned char> InterfaceHeader(const std::string& name, const GUID& guid = GUID_DEVINTERFACE_USB_DEVICE) {
  std::vector<unsigned char> bytes(28 + name.size() + 4, 0);
  DEV_BROADCAST_DEVICEINTERFACE_A head{};
  head.dbcc_size = static_cast<DWORD>(28 + name.size() + 1);
  head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  head.dbcc_classguid = guid;
  std::memcpy(bytes.data(), &head, 28);
  std::memcpy(bytes.data() + 28, name.data(), name.size());
  return bytes;
}

// The result points into the vector's own storage, so the vector must outlive it and must not be
// resized meanwhile. It is not const because some cases overwrite header fields.
DEV_BROADCAST_HDR* AsHeader(std::vector<unsigned char>& bytes) {
  return reinterpret_cast<DEV_BROADCAST_HDR*>(bytes.data());
}

// Uses the ids and interface class under which the simulated adapters are looked up, so only the
// serial decides which one a notice means.
std::string UsbName(const std::string& serial) {
  return UsbDevicePath(0x0403, 0x6001, serial, GUID_DEVINTERFACE_USB_DEVICE);
}

// ---- registration ------------------------------------------------------------

TEST_F(HotPlugTest, RegistersTheWindowForFiveClassesAndCancelsThemWithTheHandle) {
  Open("CAN USB Adapter");
  for (HDEVNOTIFY n : link().notifyHandles) EXPECT_NE(n, nullptr);
  EXPECT_EQ(link().notifyWindow, window);
  EXPECT_EQ(handle->hostWindow, window);
  EXPECT_TRUE(RecordedBoxes().empty());

  // A second call replaces the registrations instead of adding to them.
  const auto firstHandles = link().notifyHandles;
  USBCAN_SetHotPlugUSB(handle, window, nullptr);
  // Cancelling a handle that is already cancelled returns FALSE, so this shows that the second
  // call had released the first set.
  for (HDEVNOTIFY n : firstHandles) EXPECT_EQ(UnregisterDeviceNotification(n), FALSE);
  EXPECT_EQ(Unplug(second), std::vector<int>{0});  // one notice, not two

  // Copied before the close, so that the values can still be tried afterwards.
  const auto handles = link().notifyHandles;
  CAN_Close(handle);
  handle = nullptr;
  for (HDEVNOTIFY n : handles) EXPECT_EQ(UnregisterDeviceNotification(n), FALSE);
}

TEST_F(HotPlugTest, NoWindowOrNoHandleIsReported) {
  // The handle is made without opening an adapter: registration depends on the window, not on an
  // open link.
  handle = new CCanHandle;
  USBCAN_SetHotPlugUSB(handle, 0, nullptr);
  EXPECT_EQ(RecordedBoxes(), std::vector<Box>{Warning("Can`t initialize USB-CAN HotPlug")});
  for (HDEVNOTIFY n : link().notifyHandles) EXPECT_EQ(n, nullptr);

  MessageBoxRecorder().Clear();
  USBCAN_SetHotPlugUSB(handle, 0x7FFFF3FF, nullptr);  // not a window
  EXPECT_EQ(RecordedBoxes(), std::vector<Box>{Warning("Can`t initialize USB-CAN HotPlug")});

  MessageBoxRecorder().Clear();
  // With a null handle the call returns without a box, although the window is valid; a bad window
  // on a usable handle does warn.
  USBCAN_SetHotPlugUSB(nullptr, window, nullptr);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// ---- what the handler is given -----------------------------------------------

// Headers that name no adapter: nothing changes; only an arrival pauses.
TEST_F(HotPlugTest, NoticesThatNameNoAdapterChangeNothing) {
  Open("CAN USB Adapter");
  DEV_BROADCAST_VOLUME volume{sizeof volume, DBT_DEVTYP_VOLUME, 0, 0x4, 0};
  auto disk = InterfaceHeader(
      "\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer#4C53&0#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}",
      GUID_DEVINTERFACE_DISK);
  auto port = InterfaceHeader("\\\\?\\FTDIBUS#VID_0403+PID_6001+SIM00002A#0000#{86E0D1E0-8089-11D0-9CE4-08003E301F73}",
                              GUID_DEVINTERFACE_COMPORT);
  auto noVid = InterfaceHeader("\\\\?\\USB#SIM00002#{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
  auto noBrace = InterfaceHeader("\\\\?\\USB#VID_0403&PID_6001#SIM00002");
  auto noSerial = InterfaceHeader("\\\\?\\USB#VID_0403&PID_6001#{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
  auto longest = InterfaceHeader(UsbName(std::string(32000, 'S')));
  auto cut = InterfaceHeader(UsbName("SIM00002"));
  // Only the size field shrinks, to less than the 28-byte fixed part; the adapter's name is still
  // in the buffer. The handler must go by the size and ignore it.
  AsHeader(cut)->dbch_size = 20;  // too short to carry a name
  auto wrongType = InterfaceHeader(UsbName("SIM00002"));
  // The bytes still name an adapter, so only the device type can make the handler pass over this
  // notice.
  AsHeader(wrongType)->dbch_devicetype = DBT_DEVTYP_PORT;

  second.Detach();  // so that its notices below would matter
  Settle();
  // Read after Settle, so whatever the detach changed is already part of the baseline.
  const auto before = link().adapterSerials;
  // The expected pauses show how far a notice gets. A null header or another device type stops
  // before the pause, an interface arrival pauses 500 ms once even if its name then proves
  // unusable, and a removal or other event does not pause.
  struct Case {
    const char* what;
    DEV_BROADCAST_HDR* header;
    std::uint32_t event;
    std::vector<DWORD> pauses;
  } cases[] = {
      {"no header", nullptr, DBT_DEVNODES_CHANGED, {}},
      {"no header on arrival", nullptr, DBT_DEVICEARRIVAL, {}},
      {"volume", reinterpret_cast<DEV_BROADCAST_HDR*>(&volume), DBT_DEVICEARRIVAL, {}},
      {"port type", AsHeader(wrongType), DBT_DEVICEARRIVAL, {}},
      {"disk arrival", AsHeader(disk), DBT_DEVICEARRIVAL, {500}},
      {"disk removal", AsHeader(disk), DBT_DEVICEREMOVECOMPLETE, {}},
      {"COM port arrival", AsHeader(port), DBT_DEVICEARRIVAL, {500}},
      {"no VID_", AsHeader(noVid), DBT_DEVICEARRIVAL, {500}},
      {"no \\{", AsHeader(noBrace), DBT_DEVICEARRIVAL, {500}},
      {"no serial", AsHeader(noSerial), DBT_DEVICEARRIVAL, {500}},
      {"longest name", AsHeader(longest), DBT_DEVICEARRIVAL, {500}},
      {"size too short", AsHeader(cut), DBT_DEVICEARRIVAL, {500}},
      {"other event", AsHeader(disk), 0x8001, {}},
  };
  for (const Case& c : cases) {
    Pauses().clear();
    EXPECT_EQ(USBCAN_HotPlugHandler(handle, c.event, c.header), 0) << c.what;
    EXPECT_EQ(Pauses(), c.pauses) << c.what;
    EXPECT_EQ(link().adapterSerials, before) << c.what;
    EXPECT_EQ(link().openFlag, 1) << c.what;
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

// The device is looked up, but a null or closed handle changes nothing; an
// arrival still pauses.
TEST_F(HotPlugTest, NullOrClosedHandleIsParsedAndLookedUpOnly) {
  Open("CAN USB Adapter");
  CAN_HANDLE closed = new CCanHandle;
  CAN_Close(closed);
  // Names the adapter that is listed and open, so a handler that acted on it would show in the
  // open flag checked at the end.
  auto header = InterfaceHeader(UsbName("SIM00001"));
  for (CAN_HANDLE h : {static_cast<CAN_HANDLE>(nullptr), closed}) {
    Pauses().clear();
    EXPECT_EQ(USBCAN_HotPlugHandler(h, DBT_DEVICEARRIVAL, AsHeader(header)), 0);
    EXPECT_EQ(USBCAN_HotPlugHandler(h, DBT_DEVICEREMOVECOMPLETE, AsHeader(header)), 0);
    // Two notices but one pause: the arrival waits and the removal does not.
    EXPECT_EQ(Pauses(), std::vector<DWORD>{500});
    // The window is valid, yet neither handle may be registered or cause a warning box.
    USBCAN_SetHotPlugUSB(h, window, nullptr);
  }
  EXPECT_EQ(link().openFlag, 1);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// ---- arrivals ----------------------------------------------------------------

TEST_F(HotPlugTest, FirstAdapterPluggedWithNothingOpenIsListedAndOpened) {
  first.Detach();
  second.Detach();
  handle = new CCanHandle;
  ListNothing();
  link().adapterName = "CAN USB Adapter";
  link().adapterBaudrate = 250;
  USBCAN_SetHotPlugUSB(handle, window, nullptr);
  // Drops whatever was recorded during the setup, so that the check below sees only the pause of
  // the arrival.
  Pauses().clear();

  EXPECT_EQ(Plug(first), std::vector<int>{1});  // its description is the adapter name
  EXPECT_EQ(link().adapterDescriptions, Strings{"CAN USB Adapter"});
  EXPECT_EQ(link().adapterSerials, Strings{"SIM00001"});
  // The rate comes from adapterBaudrate as set above, not from the device.
  EXPECT_EQ(link().adapterRates, std::vector<std::uint16_t>{250});
  EXPECT_EQ(link().adapterCount, 1);
  EXPECT_EQ(link().openFlag, 1);
  EXPECT_EQ(link().openSerial, "SIM00001");
  EXPECT_EQ(Pauses(), std::vector<DWORD>{500});

  // A second one is listed, not opened; its description is not the name: 0.
  EXPECT_EQ(Plug(second), std::vector<int>{0});
  EXPECT_EQ(link().adapterSerials, (Strings{"SIM00001", "SIM00002"}));
  EXPECT_EQ(link().adapterCount, 2);
  EXPECT_EQ(link().openSerial, "SIM00001");
}

TEST_F(HotPlugTest, FirstAdapterWithAnotherNameIsOpenedAndBecomesTheName) {
  first.Detach();
  second.Detach();
  handle = new CCanHandle;
  ListNothing();
  link().adapterName = "CAN USB Adapter";
  USBCAN_SetHotPlugUSB(handle, window, nullptr);
  // The result is 0 although the adapter is opened: it reflects the name held before the arrival,
  // which the new description then replaces. A caller cannot read 0 as "nothing was opened".
  EXPECT_EQ(Plug(second), std::vector<int>{0});
  EXPECT_EQ(link().adapterName, "CAN USB Second");
  EXPECT_EQ(link().openFlag, 1);
  EXPECT_EQ(link().openSerial, "SIM00002");
}

TEST_F(HotPlugTest, ListedAdapterNotifiedAgainChangesNothing) {
  Open("CAN USB Adapter");
  // The notice is made by hand because the adapter never left; plugging it would not give a
  // repeated arrival.
  auto secondHeader = InterfaceHeader(UsbName("SIM00002"));
  EXPECT_EQ(USBCAN_HotPlugHandler(handle, DBT_DEVICEARRIVAL, AsHeader(secondHeader)), 0);
  // Changing only the name turns the result of the same notice from 0 to 1, while the lists and
  // the open adapter stay as they were.
  link().adapterName = "CAN USB Second";
  EXPECT_EQ(USBCAN_HotPlugHandler(handle, DBT_DEVICEARRIVAL, AsHeader(secondHeader)), 1);
  EXPECT_EQ(link().adapterSerials, (Strings{"SIM00001", "SIM00002"}));
  EXPECT_EQ(link().openSerial, "SIM00001");
  // The open one notified while open: 0.
  auto firstHeader = InterfaceHeader(UsbName("SIM00001"));
  EXPECT_EQ(USBCAN_HotPlugHandler(handle, DBT_DEVICEARRIVAL, AsHeader(firstHeader)), 0);
  EXPECT_EQ(link().adapterCount, 2);
}

// Another maker's USB device has an instance key too, but the driver does
// not list it: it is no adapter and is not listed.
TEST_F(HotPlugTest, UsbDeviceTheDriverDoesNotListIsNoAdapter) {
  second.Detach();
  Open("CAN USB Adapter");
  // Has the same interface class as an adapter and a well-formed path with a serial, so parsing
  // succeeds and only the driver's device list can rule it out.
  ReportedDevice stick{"test:stick", UsbHardwareId(0x0781, 0x5567), "4C530001",
                       {{GUID_DEVINTERFACE_USB_DEVICE, UsbDevicePath(0x0781, 0x5567, "4C530001",
                                                                     GUID_DEVINTERFACE_USB_DEVICE)}}};
  ReportDeviceArrival(stick);
  EXPECT_EQ(Settle(), std::vector<int>{0});
  ReportDeviceRemoval(stick);
  EXPECT_EQ(Settle(), std::vector<int>{0});
  EXPECT_EQ(link().adapterSerials, Strings{"SIM00001"});
  EXPECT_EQ(link().openFlag, 1);
}

// ---- removals ------------------------------------------------------------------

TEST_F(HotPlugTest, OpenAdapterUnpluggedWithAnotherListed) {
  Open("CAN USB Adapter");
  EXPECT_EQ(Unplug(first), std::vector<int>{-1});
  // The entry is removed from the serials and descriptions alike, so an index still means the same
  // adapter in both.
  EXPECT_EQ(link().adapterSerials, Strings{"SIM00002"});
  EXPECT_EQ(link().adapterDescriptions, Strings{"CAN USB Second"});
  EXPECT_EQ(link().adapterCount, 1);
  EXPECT_EQ(link().openFlag, 0);
  // Marks that the open adapter was pulled out; a successful reopen sets it back to 0.
  EXPECT_EQ(link().removedFlag, 1);
  EXPECT_EQ(link().deviceHandle, 0u);
  EXPECT_EQ(link().rxThread, nullptr);
  EXPECT_EQ(link().txThread, nullptr);
  EXPECT_TRUE(RecordedBoxes().empty());

  // The other one leaving too empties the lists; a third removal finds
  // nothing listed.
  EXPECT_EQ(Unplug(second), std::vector<int>{0});
  EXPECT_EQ(link().adapterCount, 0);
  EXPECT_TRUE(link().adapterSerials.empty());
  // The adapter is already gone, so the repeated removal is built by hand. It must cope with empty
  // lists.
  auto header = InterfaceHeader(UsbName("SIM00002"));
  EXPECT_EQ(USBCAN_HotPlugHandler(handle, DBT_DEVICEREMOVECOMPLETE, AsHeader(header)), 0);
}

TEST_F(HotPlugTest, OnlyAdapterUnpluggedAndBackIsReopened) {
  second.Detach();
  Open("CAN USB Adapter");
  // Sets a known rate before the unplug, so that the 250 found in the list afterwards shows that
  // it outlived the removal.
  ASSERT_EQ(USBCAN_SetBaudrate(handle, 250), 250);
  EXPECT_EQ(Unplug(first), std::vector<int>{-1});
  EXPECT_EQ(link().adapterCount, 0);
  EXPECT_EQ(link().openFlag, 0);

  Pauses().clear();
  EXPECT_EQ(Plug(first), std::vector<int>{1});
  EXPECT_EQ(link().openFlag, 1);
  EXPECT_EQ(link().removedFlag, 0);
  EXPECT_NE(link().rxThread, nullptr);
  EXPECT_EQ(link().adapterDescriptions, Strings{"CAN USB Adapter"});
  EXPECT_EQ(link().adapterSerials, Strings{"SIM00001"});
  EXPECT_EQ(link().adapterRates, std::vector<std::uint16_t>{250});
  EXPECT_EQ(link().adapterCount, 1);
  // Reopening a returning adapter adds a 20 ms pause ahead of the 500 ms one; a first adapter,
  // with none opened before it, gives only the 500.
  EXPECT_EQ(Pauses(), (std::vector<DWORD>{20, 500}));
  EXPECT_TRUE(first.line().open);
}

TEST_F(HotPlugTest, FailedReopenClosesTheLink) {
  second.Detach();
  Open("CAN USB Adapter");
  Unplug(first);
  // Set before the replug, so that the reset made while reopening is the call that fails.
  first.FailNext(sim::Op::Reset, ftdi::kIoError);
  EXPECT_EQ(Plug(first), std::vector<int>{-1});
  EXPECT_EQ(RecordedBoxes(), std::vector<Box>{Warning("Error: can`t Reset device")});
  EXPECT_EQ(link().openFlag, 0);
  EXPECT_EQ(link().deviceHandle, 0u);
  // The device side must be closed too, not just the link's flag and handle, or the failed attempt
  // would leave the adapter held open.
  EXPECT_FALSE(first.line().open);
}

// Another adapter opened while the first was away: the first comes back as
// a new adapter and is not opened.
TEST_F(HotPlugTest, ReturningAdapterAfterAnotherWasOpenedIsOnlyListed) {
  Open("CAN USB Adapter");
  Unplug(first);
  // The name selects which adapter OpenAdapter opens, here the second one.
  link().adapterName = "CAN USB Second";
  ASSERT_EQ(link().OpenAdapter(), 1);
  EXPECT_EQ(Plug(first), std::vector<int>{0});
  EXPECT_EQ(link().openSerial, "SIM00002");
  // The unplug took SIM00001 out of the list and the return appends it, so it now stands behind
  // SIM00002. Positions in the list do not survive a replug.
  EXPECT_EQ(link().adapterSerials, (Strings{"SIM00002", "SIM00001"}));
  EXPECT_FALSE(first.line().open);
}

}  // namespace
}  // namespace velkon_test
