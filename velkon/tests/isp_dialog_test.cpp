// The firmware updater dialog on the simulated bench, driven through its real
// controls: search, file choice, programming, verification, launch, ID and
// name changes, and closing while workers run.
#include "isp_dialog.h"
#include "library_message.h"

#include "bench_fixture.h"

#include "mfc/testing.h"
#include "sensor/boot_protocol.h"
#include "sensor/bus_protocol.h"
#include "sim/bootloader.h"
#include "win/registry.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using mfc::testing::DialogDriver;
using sim::BootFrame;
using sim::BootloaderOptions;
using velkon_test::Bytes;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;
using velkon_test::Warnings;
using namespace std::chrono_literals;

constexpr std::uint8_t kDeviceId = 0x03;
constexpr int kLong = 20000;  // ms: a run on a loaded machine

// One data record, or the end-of-file record for type 1.
std::string Record(std::uint8_t type, std::uint16_t address, const Bytes& data) {
  std::string text = ":";
  auto hex = [&](unsigned v) { text += FormatText("%02X", v & 0xFF); };
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  hex(static_cast<unsigned>(data.size()));
  hex(address >> 8);
  hex(address);
  hex(type);
  for (std::uint8_t b : data) {
    hex(b);
    sum += b;
  }
  hex(0x100 - (sum & 0xFF));
  return text + "\n";
}

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::string HexText(std::uint16_t address, const Bytes& image) {
  std::string text;
  for (std::size_t i = 0; i < image.size(); i += 16) {
    const auto n = std::min<std::size_t>(16, image.size() - i);
    text += Record(0, static_cast<std::uint16_t>(address + i), Bytes(image.begin() + i, image.begin() + i + n));
  }
  return text + Record(1, 0, {});
}

std::vector<sim::BootLogEntry> OfKind(const std::vector<sim::BootLogEntry>& log, BootFrame kind) {
  std::vector<sim::BootLogEntry> out;
  std::copy_if(log.begin(), log.end(), std::back_inserter(out), [&](const auto& e) { return e.kind == kind; });
  return out;
}

std::string Status(const DialogDriver& d) { return d.Text(IDC_ISP_MONITOR); }

COLORREF BarBack(const DialogDriver& d) { return static_cast<COLORREF>(SendMessageA(d.Item(IDC_ISP_PROGRESS), PBM_GETBKCOLOR, 0, 0)); }

class UpdaterTest : public velkon_test::BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    ASSERT_TRUE(mfc::testing::EnsureApplication());
  }
  void TearDown() override {
    mfc::testing::SetFileDialogAnswer(nullptr);
    BenchTest::TearDown();
  }

  sim::BootableDevice& AddBootable(BootloaderOptions options = {}, std::uint8_t id = kDeviceId) {
    return adapter.Add<sim::BootableDevice>(id, "Sensor " + std::to_string(id), options);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = (std::filesystem::path(store.dir()) / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A HEX file of `image` at `address`.
  std::string WriteImage(std::uint16_t address, const Bytes& image) {
    return WriteFile("firmware.hex", HexText(address, image));
  }

  INT_PTR Run(const std::function<void(DialogDriver&, CISP_Dlg&)>& script) {
    CISP_Dlg dlg(nullptr, handle);
    return mfc::testing::RunModal(dlg, [&](DialogDriver& d) { script(d, dlg); });
  }

  static void ChooseFile(DialogDriver& d, std::optional<std::string> path) {
    mfc::testing::SetFileDialogAnswer([path](const mfc::testing::FileDialogRequest&) { return path; });
    d.Click(IDC_ISP_FILE);
  }
  // List, then a click on the row that starts with `line` once it shows.
  static void ListAndSelect(DialogDriver& d, const std::string& line) {
    d.Click(IDC_ISP_LIST);
    int row = -1;
    ASSERT_TRUE(d.WaitUntil(
        [&] {
          const auto items = d.Items(IDC_ISP_DEVICES);
          for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].rfind(line, 0) == 0) row = static_cast<int>(i);
          }
          return row >= 0;
        },
        kLong));
    d.Click(IDC_ISP_DEVICES, row);
    ASSERT_TRUE(d.WaitUntil([&] { return d.Text(IDC_ISP_LIST) == "List"; }, kLong));
  }
  static void Tick(DialogDriver& d, int checkBox, bool on) {
    if ((SendMessageA(d.Item(checkBox), BM_GETCHECK, 0, 0) == BST_CHECKED) != on) d.Click(checkBox);
  }
  // Programs the selected device (or a waiting bootloader) and waits for `done`.
  static void Program(DialogDriver& d, const std::function<bool()>& done) {
    d.Click(IDC_ISP_PROG);
    ASSERT_TRUE(d.WaitUntil(done, kLong)) << Status(d);
  }
  static bool Ended(const DialogDriver& d) { return d.Text(IDC_ISP_PROG) == "Prog" && d.Enabled(IDC_ISP_FILE); }

  // The memory holds the image at `address` and 0xFF elsewhere.
  static void ExpectMemory(const sim::BootableDevice& device, std::uint16_t address, const Bytes& image) {
    Bytes expected(sim::BootableDevice::kMemorySize, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin() + address);
    const auto memory = device.Memory();
    EXPECT_TRUE(std::equal(memory.begin(), memory.end(), expected.begin()))
        << "first difference at " << (std::mismatch(memory.begin(), memory.end(), expected.begin()).first - memory.begin());
  }
};

// ---- end to end -------------------------------------------------------------------------

TEST_F(UpdaterTest, ProgramsVerifiesAndLaunchesASelectedDevice) {
  auto& device = AddBootable();
  Open();
  const Bytes image = RandomBytes(33 * 8 + 3, 1);
  const std::string path = WriteImage(0x0100, image);
  std::vector<std::string> listed;
  QImage programming;
  QImage verified;
  Run([&](DialogDriver& d, CISP_Dlg&) {
    EXPECT_EQ(d.Items(IDC_ISP_ADAPTER), std::vector<std::string>{"CAN interface"});
    ListAndSelect(d, "ID: 0x3 ");
    listed = d.Items(IDC_ISP_DEVICES);
    EXPECT_EQ(Status(d), "Search completed");  // the selection ended the search
    EXPECT_EQ(d.Text(IDC_ISP_ID), "0x3");
    EXPECT_EQ(d.Text(IDC_ISP_NAME), "Sensor 3");
    ChooseFile(d, path);
    Tick(d, IDC_ISP_CHECK_VERIFY, true);
    Tick(d, IDC_ISP_CHECK_RUN, true);
    d.Click(IDC_ISP_PROG);
    EXPECT_EQ(d.Items(IDC_ISP_DEVICES), std::vector<std::string>{"ID: 0x00 Bootloader online (ver:5)"});
    EXPECT_EQ(d.Text(IDC_ISP_PROG), "Stop");
    EXPECT_FALSE(d.Enabled(IDC_ISP_FILE));
    ASSERT_TRUE(d.WaitUntil(
        [&] { return Status(d).rfind("Prog: ", 0) == 0 && SendMessageA(d.Item(IDC_ISP_PROGRESS), PBM_GETPOS, 0, 0) > 10; },
        kLong));
    programming = d.Grab();
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d) == "Verify OK" && BarBack(d) == kIspGreen; }, kLong)) << Status(d);
    verified = d.Grab();
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d) == "Launch OK"; }, kLong)) << Status(d);
    EXPECT_EQ(d.Items(IDC_ISP_DEVICES),
              (std::vector<std::string>{"Device launched successfully", "Push button \"List\" or \"Exit\" for continue"}));
    EXPECT_TRUE(d.Enabled(IDC_ISP_LIST));
    EXPECT_FALSE(d.Enabled(IDC_ISP_PROG));
    d.Click(IDOK);
  });
  ASSERT_GE(listed.size(), 1u);
  EXPECT_EQ(listed[0], "ID: 0x3 Sensor 3");
  ExpectMemory(device, 0x0100, image);
  EXPECT_EQ(device.Bsb(), Bytes{0x00});
  EXPECT_EQ(device.Mode(), sim::BootMode::Application);
  EXPECT_EQ(device.Launches(), 1);
  EXPECT_EQ(CAN_CheckDevice(handle, kDeviceId), 1);
  EXPECT_EQ(RecordedBoxes(), std::vector<velkon_test::Box>{});
  // Pictures to look at: blue on white while programming, green when verified.
  ASSERT_FALSE(programming.isNull());
  EXPECT_TRUE(programming.save(VELKON_TEST_OUTPUT_DIR "/firmware_updater_programming.png"));
  EXPECT_TRUE(verified.save(VELKON_TEST_OUTPUT_DIR "/firmware_updater_verified.png"));
  const auto bar = [](const QImage& picture, QRgb colour) {
    int n = 0;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) n += picture.pixel(x, y) == colour ? 1 : 0;
    }
    return n;
  };
  EXPECT_GT(bar(programming, qRgb(0, 0, 255)), 50);
  EXPECT_GT(bar(programming, qRgb(255, 255, 255)), 50);
  EXPECT_GT(bar(verified, qRgb(0, 255, 0)), 50);

  // Pacing, from the bench's time stamps of the blocks' arrival: 2 ms before
  // each block, 40 ms before every 32nd, 20 ms before the tail.
  const auto blocks = OfKind(device.Log(), BootFrame::Block);
  const auto announces = OfKind(device.Log(), BootFrame::Announce);
  ASSERT_EQ(blocks.size(), 33u + 1u + 1u);  // 33 full, the tail, the BSB block
  ASSERT_GE(announces.size(), 1u);
  for (std::size_t j = 0; j < 34; ++j) {
    const auto previous = j == 0 ? announces[0].at : blocks[j - 1].at;
    const auto pause = j == 31 ? 40ms : j == 33 ? 20ms : 2ms;
    EXPECT_GE(blocks[j].at - previous, pause) << "block " << j;
  }
  EXPECT_EQ(blocks[33].payload, Bytes(image.end() - 3, image.end()));
}

TEST_F(UpdaterTest, ListFindsTheDevicesAndAWaitingBootloader) {
  AddBootable({.version = 6, .startInBootloader = true}, 0x40);
  adapter.Add<sim::BasicDevice>(0x21, "Pump");
  adapter.Add<sim::BasicDevice>(0xFE, "Last");
  adapter.Add<sim::BasicDevice>(0xFF, "Never scanned");
  Open();
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    d.Click(IDC_ISP_LIST);
    EXPECT_EQ(d.Text(IDC_ISP_LIST), "Stop");
    EXPECT_FALSE(d.Enabled(IDC_ISP_ID));
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d) == "Search completed" && d.Text(IDC_ISP_LIST) == "List"; }, 30000));
    EXPECT_EQ(d.Items(IDC_ISP_DEVICES),
              (std::vector<std::string>{"ID: 0x00 Bootloader online (ver:6)", "ID: 0x21 Pump", "ID: 0xFE Last"}));
    EXPECT_TRUE(d.Enabled(IDC_ISP_DEVICES));
    EXPECT_TRUE(dlg.listHasDevices.load());
    EXPECT_EQ(dlg.conversation.searchIdle, 1);
    EXPECT_EQ(WaitForSingleObject(dlg.conversation.searchDoneEvent, 0), WAIT_OBJECT_0);
    // Selecting the bootloader line: straight to the bootloader.
    d.Click(IDC_ISP_DEVICES, 0);
    EXPECT_EQ(Status(d), "Selected ID: 0x0 ");
    EXPECT_EQ(d.Text(IDC_ISP_ID), "0x00");
    EXPECT_EQ(d.Text(IDC_ISP_NAME), "Bootloader mode");
    EXPECT_FALSE(d.Enabled(IDC_ISP_NAME));
    d.DoubleClick(IDC_ISP_DEVICES, 1);
    EXPECT_EQ(Status(d), "Duble Click");
    d.Key(VK_ESCAPE);
  });
}

// ---- programming runs ---------------------------------------------------------------------

TEST_F(UpdaterTest, StopDuringProgrammingStillSendsTheFollowingTail) {
  auto& device = AddBootable({.startInBootloader = true});
  Open();
  const Bytes image = RandomBytes(100 * 8 + 5, 2);
  const std::string path = WriteImage(0, image);
  Run([&](DialogDriver& d, CISP_Dlg&) {
    ChooseFile(d, path);
    d.Click(IDC_ISP_PROG);
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d) == "Prog: 80 Bytes"; }, kLong)) << Status(d);
    d.Click(IDC_ISP_PROG);  // "Stop"
    ASSERT_TRUE(d.WaitUntil([&] { return Ended(d); }, kLong));
    EXPECT_EQ(Status(d).rfind("Program: 0.8KB OK", 0), 0u) << Status(d);
    d.Click(IDOK);
  });
  const auto blocks = OfKind(device.Log(), BootFrame::Block);
  ASSERT_GE(blocks.size(), 3u);
  const std::size_t sent = blocks.size() - 2;  // less the tail and the BSB block
  EXPECT_GE(sent, 11u);
  EXPECT_LT(sent, 100u);
  const Bytes tail(image.begin() + static_cast<std::ptrdiff_t>(sent * 8),
                   image.begin() + static_cast<std::ptrdiff_t>(sent * 8 + 5));
  EXPECT_EQ(blocks[sent].payload, tail);
  ExpectMemory(device, 0, Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(sent * 8 + 5)));
}

TEST_F(UpdaterTest, MissingAcknowledgementsWarnOnRedWithoutBsbRecord) {
  auto& device = AddBootable({.startInBootloader = true});
  // Block 1 unanswered, block 2 refused, block 3 good at a page end, and the
  // tail's page-end answer, good for full blocks only.
  device.SetFaults({.blockAcks = {{1, std::nullopt}, {2, 0x01}, {3, sensor::kBlockAcceptedPage}, {4, 0x02}}});
  Open();
  const std::string path = WriteImage(0, RandomBytes(4 * 8 + 2, 3));
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    ChooseFile(d, path);
    Program(d, [&] { return Ended(d); });
    EXPECT_EQ(Status(d), "Warn: 3 No ACK Found");
    EXPECT_EQ(BarBack(d), kIspRed);
    EXPECT_EQ(dlg.conversation.missingAckCount, 3);
    EXPECT_EQ(dlg.conversation.programmingDone, 1);
    EXPECT_TRUE(dlg.programmed.load());
    d.Click(IDOK);
  });
  EXPECT_TRUE(OfKind(device.Log(), BootFrame::Select).empty());
  EXPECT_TRUE(RecordedBoxes().empty());
}

struct BsbCase {
  const char* name;
  BootloaderOptions options;
  sim::BootloaderFaults faults;
  std::size_t selects;          // BSB step 1 requests
  std::size_t versionRequests;  // at least
};

void PrintTo(const BsbCase& c, std::ostream* os) { *os << c.name; }

class BsbRecordTest : public UpdaterTest, public ::testing::WithParamInterface<BsbCase> {};

TEST_P(BsbRecordTest, FailureShowsItsBoxAndTheRunEndsAsUsual) {
  const BsbCase& c = GetParam();
  auto& device = AddBootable(c.options);
  device.SetFaults(c.faults);
  Open();
  const std::string path = WriteImage(0, RandomBytes(16, 4));
  Run([&](DialogDriver& d, CISP_Dlg&) {
    ChooseFile(d, path);
    Program(d, [&] { return Ended(d); });
    EXPECT_EQ(Status(d), "Program: 0.0KB OK");
    EXPECT_EQ(BarBack(d), kIspGreen);
    d.Click(IDOK);
  });
  EXPECT_EQ(RecordedBoxes(), Warnings({"BSB record wrong!"}));
  EXPECT_EQ(OfKind(device.Log(), BootFrame::Select).size(), c.selects);
  EXPECT_GE(OfKind(device.Log(), BootFrame::Version).size(), c.versionRequests);
  EXPECT_EQ(device.Bsb().size(), c.selects == 1 && c.faults.bsbAcks.empty() ? 0u : c.selects);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BsbRecordTest,
    ::testing::Values(
        // CheckBootloader runs once more before the record: three pings each time.
        BsbCase{"NoBsbSupport", {.bsb = false, .startInBootloader = true}, {}, 0, 6},
        BsbCase{"Step1Unanswered", {.startInBootloader = true}, {.unanswered = {{BootFrame::Select, {0}}}}, 1, 1},
        BsbCase{"Step3Refused", {.startInBootloader = true}, {.bsbAcks = {{0, 0x02}}}, 1, 1}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
