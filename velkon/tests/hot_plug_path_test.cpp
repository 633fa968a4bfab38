#include "hot_plug_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A device-interface header as the system builds it, in a buffer of its own.
std::vector<unsigned char> Header(const std::string& name, DWORD type = DBT_DEVTYP_DEVICEINTERFACE) {
  std::vector<unsigned char> bytes(std::max<std::size_t>(28 + name.size() + 1, 32), 0);
  DEV_BROADCAST_DEVICEINTERFACE_A head{};
  head.dbcc_size = static_cast<DWORD>(28 + name.size() + 1);
  head.dbcc_devicetype = type;
  head.dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;
  std::memcpy(bytes.data(), &head, 28);
  std::memcpy(bytes.data() + 28, name.data(), name.size());
  return bytes;
}

const DEV_BROADCAST_HDR* AsHeader(const std::vector<unsigned char>& bytes) {
  return reinterpret_cast<const DEV_BROADCAST_HDR*>(bytes.data());
}

TEST(HotPlugPathTest, DeviceNamesBecomeHardwareIdAndSerial) {
  const std::string usb = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
  struct Case {
    std::string name;
    std::string path;
    std::string hardwareId;
    std::string serial;
  } cases[] = {
      {"\\\\?\\USB#VID_0403&PID_6001#FT12AB34#" + usb, "VID_0403&PID_6001\\FT12AB34", "VID_0403&PID_6001", "FT12AB34"},
      {"\\\\?\\USB#VID_0403&PID_6001#FT12\r\nAB34#" + usb, "VID_0403&PID_6001\\FT12AB34", "VID_0403&PID_6001",
       "FT12AB34"},
      // Lower-case names keep their prefix; "Vid_" is looked for next.
      {"\\\\?\\usb#vid_0403&pid_6001#ft1#" + usb, ": \\\\?\\usb\\vid_0403&pid_6001\\ft1", ": ",
       "\\?\\usb\\vid_0403&pid_6001\\ft1"},
      {"\\\\?\\USB#Vid_0403&Pid_6001#FT1#" + usb, ": \\\\?\\USB\\Vid_0403&Pid_6001\\FT1", "Vid_0403&Pid_6001", "FT1"},
      // A disk: no "VID_", so the key named is nonsense and does not exist.
      {"\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer#4C53&0#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}",
       ": \\\\?\\USBSTOR\\Disk&Ven_SanDisk&Prod_Cruzer\\4C53&0", ": ", "\\?\\USBSTOR\\Disk&Ven_SanDisk&Prod_Cruzer\\4C53&0"},
      {"\\\\?\\FTDIBUS#VID_0403+PID_6001+FT1A#0000#{86E0D1E0-8089-11D0-9CE4-08003E301F73}",
       "VID_0403+PID_6001+FT1A\\0000", "VID_0403+PID_6001+FT1A", "0000"},
      // Without "\{" nothing is left.
      {"\\\\?\\USB#VID_0403&PID_6001#FT1", "", "", ""},
      {"\\\\?\\USB#VID_0403&PID_6001#FT1#A5DCBF10", "", "", ""},
      {"", "", "", ""},
      // A name with "VID_" only after "\{" still cuts at the first "\{".
      {"#{X}#VID_1#{Y}", "VID_1", "", "VID_1"},
  };
  for (const Case& c : cases) {
    const std::string path = HotPlugDevicePath(c.name);
    EXPECT_EQ(path, c.path) << c.name;
    const HotPlugDevice d = SplitHotPlugPath(path);
    EXPECT_EQ(d.hardwareId, c.hardwareId) << c.name;
    EXPECT_EQ(d.serial, c.serial) << c.name;
  }
  EXPECT_EQ(InstanceKeyPath({"VID_0403&PID_6001", "FT12AB34"}),
            "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001\\FT12AB34");
}

TEST(HotPlugPathTest, NameIsReadOnlyWithinTheHeader) {
  const std::string name = "\\\\?\\USB#VID_0403&PID_6001#FT1#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
  auto bytes = Header(name);
  EXPECT_EQ(InterfaceName(AsHeader(bytes)), name);

  EXPECT_EQ(InterfaceName(nullptr), std::nullopt);
  auto volume = Header(name, DBT_DEVTYP_VOLUME);
  EXPECT_EQ(InterfaceName(AsHeader(volume)), std::nullopt);

  // A size that ends inside the name cuts it there; one that leaves no room
  // for a name gives none. Nothing past the size is read.
  auto cut = Header(name);
  reinterpret_cast<DEV_BROADCAST_HDR*>(cut.data())->dbch_size = 28 + 10;
  EXPECT_EQ(InterfaceName(AsHeader(cut)), name.substr(0, 10));
  for (DWORD size : {0u, 12u, 28u}) {
    auto tiny = Header(name);
    reinterpret_cast<DEV_BROADCAST_HDR*>(tiny.data())->dbch_size = size;
    EXPECT_EQ(InterfaceName(AsHeader(tiny)), std::string()) << size;
  }
  // A name as long as a header can carry.
  const std::string longest = "\\\\?\\USB#VID_0403&PID_6001#" + std::string(32000, 'S') + "#{X}";
  auto big = Header(longest);
  EXPECT_EQ(SplitHotPlugPath(HotPlugDevicePath(*InterfaceName(AsHeader(big)))).serial, std::string(32000, 'S'));
}

TEST(HotPlugPathTest, SpeedComboIndexIsThePositionInTheSpeedBox) {
  const std::pair<int, int> cases[] = {{0, 0},   {100, 1}, {125, 2}, {200, 3},  {250, 4}, {500, 5},
                                       {1000, 6}, {50, -1}, {800, -1}, {-1, -1}, {1001, -1}};
  for (const auto& [rate, index] : cases) EXPECT_EQ(SpeedComboIndex(rate), index) << rate;
}

TEST(HotPlugPathTest, ClassesAreRegisteredInTheirOrder) {
  EXPECT_EQ(GuidText(kHotPlugClasses[0]), "{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
  EXPECT_EQ(GuidText(kHotPlugClasses[1]), "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
  EXPECT_EQ(GuidText(kHotPlugClasses[2]), "{4D1E55B2-F16F-11CF-88CB-001111000030}");
  EXPECT_EQ(GuidText(kHotPlugClasses[3]), "{219D0508-57A8-4FF5-97A1-BD86587C6C7E}");
  EXPECT_EQ(GuidText(kHotPlugClasses[4]), "{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
}

}  // namespace
