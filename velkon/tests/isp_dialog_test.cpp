// The firmware updater dialog on the simulated bench, driven through its real
// controls: search, file choice, programming, verification, launch, ID and
// name changes, and closing while workers run.
#include "isp_dialog.h"
#include "dll_win_reg.h"
#include "library_message.h"
#include "library_module.h"

#include "bench_fixture.h"

#include "mfc/testing.h"
#include "senders_in_turn.h"
#include "sensor/boot_protocol.h"
#include "sensor/bus_protocol.h"
#include "sim/bootloader.h"
#include "win/registry.h"
#include "win/window.h"

#include <QAbstractEventDispatcher>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <vector>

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

// The byte count of a run's progress text ("Prog: %d Bytes", "Verify: %d Byte"),
// -1 while the status shows something else. The texts can follow each other
// faster than a wait looks, so waits ask for at least a count.
int Progress(const DialogDriver& d, const std::string& prefix) {
  const std::string status = Status(d);
  if (status.rfind(prefix, 0) != 0) return -1;
  return std::atoi(status.c_str() + prefix.size());
}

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

  // Shown as CAN_ISP_Dialog shows it, in the library's module.
  INT_PTR Run(const std::function<void(DialogDriver&, CISP_Dlg&)>& script) {
    AFX_MANAGE_STATE(LibraryModuleState());
    CISP_Dlg dlg(nullptr, handle);
    return mfc::testing::RunModal(dlg, [&](DialogDriver& d) {
      script(d, dlg);
      // After Exit the dialog closes itself, from a run that may still be
      // ending: the driver must not end it as well while that run does.
      if (dlg.Closing()) {
        EXPECT_TRUE(d.WaitUntil([&] { return dlg.m_nModalResult != -1; }, kLong));
      }
    });
  }

  static void ChooseFile(DialogDriver& d, std::optional<std::string> path) {
    mfc::testing::SetFileDialogAnswer([path](const mfc::testing::FileDialogRequest&) { return path; });
    d.Click(IDC_ISP_FILE);
  }
  static bool SearchCompleted(const DialogDriver& d) {
    return d.Text(IDC_ISP_LIST) == "List" && Status(d) == "Search completed";
  }
  // Lists until `shown` holds, and lists again when a search completes
  // without it: a device that misses its reply window on a loaded machine is
  // found by a later search, while what a search shows wrongly stays wrong.
  // False when three searches in a row completed without it.
  static bool ListUntil(DialogDriver& d, const std::function<bool()>& shown) {
    for (int search = 0; search < 3; ++search) {
      d.Click(IDC_ISP_LIST);
      bool found = false;
      if (!d.WaitUntil(
              [&] {
                const bool completed = SearchCompleted(d);
                found = shown();
                return found || completed;
              },
              30000)) {
        return false;
      }
      if (found) return true;
    }
    return false;
  }
  // List, then a click on the row that starts with `line` once it shows.
  static void ListAndSelect(DialogDriver& d, const std::string& line) {
    int row = -1;
    ASSERT_TRUE(ListUntil(d, [&] {
      const auto items = d.Items(IDC_ISP_DEVICES);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].rfind(line, 0) == 0) row = static_cast<int>(i);
      }
      return row >= 0;
    }));
    d.Click(IDC_ISP_DEVICES, row);
    // The selection ends the search before its next ID.
    ASSERT_TRUE(d.WaitUntil([&] { return SearchCompleted(d); }, kLong));
  }
  // The boxes as an earlier dialog left them stored.
  static void StoreBoxes(bool verify, bool run) {
    CDLLWinReg settings;
    settings.OpenSettingsKey();
    settings.WriteSettingDword("check_verify", verify ? 1 : 0);
    settings.WriteSettingDword("check_run", run ? 1 : 0);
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
    const std::vector<std::string> all{"ID: 0x00 Bootloader online (ver:6)", "ID: 0x21 Pump", "ID: 0xFE Last"};
    bool stopShown = false;
    bool idLocked = false;
    ASSERT_TRUE(ListUntil(d, [&] {
      stopShown = stopShown || d.Text(IDC_ISP_LIST) == "Stop";
      idLocked = idLocked || !d.Enabled(IDC_ISP_ID);
      return SearchCompleted(d) && d.Items(IDC_ISP_DEVICES) == all;
    })) << testing::PrintToString(d.Items(IDC_ISP_DEVICES));
    EXPECT_TRUE(stopShown);
    EXPECT_TRUE(idLocked);
    EXPECT_TRUE(d.Enabled(IDC_ISP_DEVICES));
    EXPECT_TRUE(dlg.listHasDevices.load());
    // The thread marks itself idle and signals just after it has written the
    // button's text.
    EXPECT_EQ(WaitForSingleObject(dlg.conversation.searchDoneEvent, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(dlg.conversation.searchIdle, 1);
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

// Stop and Exit during programming, with "Run Device" ticked as an earlier
// dialog stored it. The tail that follows the last block sent still goes (the
// bootloader may wait for its range to close), but a partial image is never
// called OK, marked by the BSB record, verified or launched.
struct StopCase {
  const char* name;
  bool verify;  // the stored "Verify" box; "Run Device" is always ticked
  std::function<void(DialogDriver&)> stop;
  bool closes;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedProgrammingTest : public UpdaterTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedProgrammingTest, SendsTheTailAndMarksNothing) {
  const StopCase& c = GetParam();
  auto& device = AddBootable({.startInBootloader = true});
  Open();
  const Bytes image = RandomBytes(400 * 8 + 5, 2);  // 3,205 bytes
  const std::string path = WriteImage(0, image);
  StoreBoxes(c.verify, true);
  std::string status;
  COLORREF bar = 0;
  bool openAfterStop = false;
  const INT_PTR result = Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    ChooseFile(d, path);
    d.Click(IDC_ISP_PROG);
    // Stopped once 20 blocks have gone.
    ASSERT_TRUE(d.WaitUntil([&] { return Progress(d, "Prog: ") >= 152; }, kLong)) << Status(d);
    c.stop(d);
    openAfterStop = d.Visible(0);
    EXPECT_EQ(dlg.programmingRunning, 0);
    if (c.closes) {
      // The run's end closes the dialog.
      EXPECT_TRUE(d.WaitUntil([&] { return dlg.m_nModalResult == IDCANCEL; }, kLong));
    } else {
      // Verify is the last control the end of a run enables.
      ASSERT_TRUE(d.WaitUntil([&] { return Ended(d) && d.Enabled(IDC_ISP_VERIFY); }, kLong));
      for (int id : {IDC_ISP_LIST, IDC_ISP_RUN, IDC_ISP_PROG}) EXPECT_TRUE(d.Enabled(id)) << id;
    }
    status = Status(d);
    bar = BarBack(d);
    EXPECT_EQ(dlg.conversation.programmingDone, 1);
    if (!c.closes) d.Click(IDOK);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(openAfterStop);
  const auto blocks = OfKind(device.Log(), BootFrame::Block);
  ASSERT_GE(blocks.size(), 2u);
  const std::size_t sent = blocks.size() - 1;  // less the tail: no BSB block
  EXPECT_GE(sent, 20u);
  EXPECT_LT(sent, 400u);
  const Bytes tail(image.begin() + static_cast<std::ptrdiff_t>(sent * 8),
                   image.begin() + static_cast<std::ptrdiff_t>(sent * 8 + 5));
  EXPECT_EQ(blocks[sent].payload, tail);
  ExpectMemory(device, 0, Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(sent * 8 + 5)));
  EXPECT_EQ(status, FormatText("Stop: %d Bytes sent", static_cast<int>(sent * 8 + 5)));
  EXPECT_EQ(bar, kIspRed);
  EXPECT_TRUE(OfKind(device.Log(), BootFrame::Select).empty());
  EXPECT_TRUE(device.Bsb().empty());
  EXPECT_EQ(OfKind(device.Log(), BootFrame::Announce).size(), 1u);
  EXPECT_TRUE(OfKind(device.Log(), BootFrame::ReadBack).empty());
  EXPECT_TRUE(OfKind(device.Log(), BootFrame::Launch).empty());
  EXPECT_EQ(device.Launches(), 0);
  EXPECT_EQ(device.Mode(), sim::BootMode::Bootloader);
  EXPECT_TRUE(RecordedBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedProgrammingTest,
    ::testing::Values(StopCase{"Stop", false, [](DialogDriver& d) { d.Click(IDC_ISP_PROG); }, false},
                      StopCase{"CloseBox", false, [](DialogDriver& d) { d.CloseBox(); }, true},
                      StopCase{"ExitWithVerifyTicked", true, [](DialogDriver& d) { d.Click(IDOK); }, true}),
    [](const auto& param) { return std::string(param.param.name); });

// The range announcement left unanswered: the run ends before any block and
// chains nothing, whatever the boxes say.
TEST_F(UpdaterTest, UnansweredAnnouncementSendsNoBlock) {
  auto& device = AddBootable({.startInBootloader = true});
  device.SetFaults({.unanswered = {{BootFrame::Announce, {0}}}});
  Open();
  const std::string path = WriteImage(0, RandomBytes(5 * 8 + 3, 10));
  StoreBoxes(true, true);
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    ChooseFile(d, path);
    d.Click(IDC_ISP_PROG);
    ASSERT_TRUE(d.WaitUntil([&] { return !RecordedBoxes().empty() && Ended(d); }, kLong)) << Status(d);
    EXPECT_EQ(RecordedBoxes(), Warnings({"ISP: Error, the device not answer"}));
    EXPECT_EQ(d.Text(IDC_ISP_PROG), "Prog");
    for (int id : {IDC_ISP_FILE, IDC_ISP_LIST, IDC_ISP_RUN, IDC_ISP_VERIFY}) EXPECT_TRUE(d.Enabled(id)) << id;
    EXPECT_EQ(dlg.programmingRunning, 0);
    EXPECT_FALSE(dlg.programmed.load());
    EXPECT_EQ(dlg.conversation.programmingDone, 0);
    d.Click(IDOK);
  });
  // The dialog has waited for its runs: nothing followed, no verification, no launch.
  EXPECT_EQ(RecordedBoxes().size(), 1u);
  const auto log = device.Log();
  EXPECT_EQ(OfKind(log, BootFrame::Announce).size(), 1u);
  EXPECT_TRUE(OfKind(log, BootFrame::Block).empty());
  EXPECT_TRUE(OfKind(log, BootFrame::Select).empty());
  EXPECT_TRUE(OfKind(log, BootFrame::ReadBack).empty());
  EXPECT_TRUE(OfKind(log, BootFrame::Launch).empty());
  EXPECT_EQ(device.Mode(), sim::BootMode::Bootloader);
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

namespace {

// ---- verification -------------------------------------------------------------------------

std::size_t ReadBacksAt(const sim::BootableDevice& device, std::uint16_t address) {
  std::size_t n = 0;
  for (const auto& e : OfKind(device.Log(), BootFrame::ReadBack)) {
    n += e.payload.size() >= 3 && ((e.payload[1] << 8) | e.payload[2]) == address ? 1 : 0;
  }
  return n;
}

TEST_F(UpdaterTest, VerificationCountsBadBlocksAndRetriesReadBacks) {
  struct Case {
    const char* name;
    sim::BootloaderFaults faults;
    std::string status;
    std::uint16_t watched;  // read-backs counted at this address
    std::size_t sends;
  };
  // Three blocks at 0x0010 and a tail of 4 bytes at 0x0028 (a file this short
  // holds no image above its own length).
  const std::vector<Case> cases = {
      {"all good", {}, "Verify OK", 0x0018, 1},
      {"one byte differs", {.readBackBytes = {{0x0019, 0x00}}}, "Bad Blocks: 1 Found", 0x0018, 1},
      {"five lost replies, the sixth send answered", {.lostReadBacks = {{0x0018, 5}}}, "Verify OK", 0x0018, 6},
      {"six lost replies", {.lostReadBacks = {{0x0018, 6}}}, "Bad Blocks: 1 Found", 0x0018, 6},
      {"tail never read back", {.lostReadBacks = {{0x0028, 6}}}, "Bad Blocks: 1 Found", 0x0028, 6},
      {"tail differs, a block too", {.readBackBytes = {{0x002B, 0x00}, {0x0010, 0x00}}}, "Bad Blocks: 2 Found", 0x0028, 1},
  };
  auto& device = AddBootable({.startInBootloader = true});
  Bytes image = RandomBytes(3 * 8 + 4, 5);
  std::replace(image.begin(), image.end(), std::uint8_t{0}, std::uint8_t{1});  // a changed byte reads 0
  device.LoadMemory(0x0010, image);
  Open();
  const std::string path = WriteImage(0x0010, image);
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    ChooseFile(d, path);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      device.SetFaults(c.faults);
      const std::size_t before = ReadBacksAt(device, c.watched);
      d.Click(IDC_ISP_VERIFY);
      EXPECT_FALSE(d.Enabled(IDC_ISP_PROG));
      ASSERT_TRUE(d.WaitUntil([&] { return Status(d) == c.status; }, kLong)) << Status(d);
      EXPECT_EQ(BarBack(d), c.status == "Verify OK" ? kIspGreen : kIspRed);
      ASSERT_TRUE(d.WaitUntil([&] { return BarBack(d) == kIspDarkGrey && d.Enabled(IDC_ISP_PROG); }, kLong));
      EXPECT_EQ(dlg.verifyingRunning, 0);
      EXPECT_EQ(ReadBacksAt(device, c.watched) - before, c.sends);
    }
    d.Click(IDOK);
  });
  EXPECT_TRUE(RecordedBoxes().empty());
  EXPECT_EQ(device.Launches(), 0);
}

// The blocks read back, each counted once however often it was sent.
std::size_t BlocksReadBack(const sim::BootableDevice& device) {
  std::set<std::uint16_t> addresses;
  for (const auto& e : OfKind(device.Log(), BootFrame::ReadBack))
    if (e.payload.size() >= 3) addresses.insert(static_cast<std::uint16_t>((e.payload[1] << 8) | e.payload[2]));
  return addresses.size();
}

// "Verify" pressed while a verification runs, with "Run Device" ticked: it
// stops at its next block, reads no tail, never says "Verify OK" and launches
// nothing; it tells how many blocks it compared and how many were bad.
TEST_F(UpdaterTest, StoppedVerificationNeitherPassesNorLaunches) {
  auto& device = AddBootable({.startInBootloader = true});
  // Read-backs are not paced: a short image could be verified whole before
  // the driver looks again.
  constexpr std::size_t kBlocks = 4096;
  const Bytes image = RandomBytes(kBlocks * 8 + 5, 11);
  device.LoadMemory(0, image);
  // Block 2 reads back wrong. From the 21st block on, each block's first five
  // read-backs go unanswered (the sixth is), so the rest of the run is slow:
  // set before the run, the status that Stop waits for stays long enough to
  // be seen, however loaded the machine.
  sim::BootloaderFaults faults{.readBackBytes = {{0x0013, static_cast<std::uint8_t>(image[0x13] ^ 0xFF)}}};
  for (std::size_t block = 20; block < kBlocks; ++block) faults.lostReadBacks[static_cast<std::uint16_t>(block * 8)] = 5;
  device.SetFaults(faults);
  Open();
  const std::string path = WriteImage(0, image);
  StoreBoxes(false, true);
  std::string stopped;
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    ChooseFile(d, path);
    d.Click(IDC_ISP_VERIFY);
    ASSERT_TRUE(d.WaitUntil([&] { return Progress(d, "Verify: ") >= 152; }, kLong)) << Status(d);
    d.Click(IDC_ISP_VERIFY);  // stops it
    EXPECT_EQ(dlg.verifyingRunning, 0);
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d).rfind("Stop: ", 0) == 0; }, kLong)) << Status(d);
    stopped = Status(d);
    EXPECT_EQ(BarBack(d), kIspRed);
    // Grey after the verdict, then the buttons of an ended verification.
    ASSERT_TRUE(d.WaitUntil([&] { return BarBack(d) == kIspDarkGrey && d.Enabled(IDC_ISP_PROG); }, kLong));
    EXPECT_EQ(d.Text(IDC_ISP_VERIFY), "Verify");
    for (int id : {IDC_ISP_FILE, IDC_ISP_LIST, IDC_ISP_RUN}) EXPECT_TRUE(d.Enabled(id)) << id;
    EXPECT_EQ(Status(d), stopped);
    d.Click(IDOK);
  });
  const std::size_t compared = BlocksReadBack(device);
  EXPECT_GE(compared, 20u);
  EXPECT_LT(compared, kBlocks);
  EXPECT_EQ(stopped, FormatText("Stop: 1 Bad of %d", static_cast<int>(compared)));
  EXPECT_EQ(ReadBacksAt(device, kBlocks * 8), 0u);  // the tail
  EXPECT_TRUE(OfKind(device.Log(), BootFrame::Launch).empty());
  EXPECT_EQ(device.Launches(), 0);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// A verification runs at full speed while other threads keep the dialog's
// thread answering sent messages without end, as a loaded machine makes the
// run's own worker do: the dialog is still served between blocks, so Stop,
// pressed when the status shows a block, takes effect within a few blocks.
TEST_F(UpdaterTest, StopTakesEffectWithinAFewBlocksWhileSendsKeepComing) {
  auto& device = AddBootable({.startInBootloader = true});
  constexpr std::size_t kBlocks = 4096;
  const Bytes image = RandomBytes(kBlocks * 8, 12);
  device.LoadMemory(0, image);
  Open();
  const std::string path = WriteImage(0, image);
  int shown = -1;  // the last block whose status was seen before Stop
  int answered = 0;
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    ChooseFile(d, path);
    {
      // The dialog's loop is woken as before.
      SendersInTurn senders{std::chrono::milliseconds(kLong),
                            [dispatcher = QPointer(QAbstractEventDispatcher::instance())] {
                              if (dispatcher) dispatcher->wakeUp();
                            }};
      d.Click(IDC_ISP_VERIFY);
      ASSERT_TRUE(d.WaitUntil([&] { return Progress(d, "Verify: ") >= 64; }, kLong)) << Status(d);
      shown = Progress(d, "Verify: ") / 8;
      d.Click(IDC_ISP_VERIFY);  // stops it
      EXPECT_FALSE(senders.GaveUp()) << "the dialog was served only once the senders stopped";
      EXPECT_EQ(dlg.verifyingRunning, 0);
      ASSERT_TRUE(d.WaitUntil([&] { return Status(d).rfind("Stop: ", 0) == 0; }, kLong)) << Status(d);
      answered = senders.Answered();
    }
    ASSERT_TRUE(d.WaitUntil([&] { return BarBack(d) == kIspDarkGrey && d.Enabled(IDC_ISP_PROG); }, kLong));
    d.Click(IDOK);
  });
  EXPECT_GT(answered, 0);
  const std::size_t compared = BlocksReadBack(device);
  // Blocks 0 to `shown` were compared when it was shown; the run may have
  // read the next before it stopped, and a click lets the loop turn once more.
  EXPECT_GE(compared, static_cast<std::size_t>(shown) + 1);
  EXPECT_LE(compared, static_cast<std::size_t>(shown) + 3);
  EXPECT_EQ(device.Launches(), 0);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// A bootloader that stays after the launch request: "Launch Error" on red, and
// Run, Prog and Verify usable again.
TEST_F(UpdaterTest, BootloaderStillAnsweringAfterLaunchIsALaunchError) {
  auto& device = AddBootable({.startInBootloader = true});
  device.Override(sim::BootMode::Bootloader, sensor::BootLaunch, sim::Reply::Silent());
  Open();
  Run([&](DialogDriver& d, CISP_Dlg&) {
    ListAndSelect(d, "ID: 0x00 Bootloader online");
    // No file chosen: Run alone of the three.
    ASSERT_TRUE(d.Enabled(IDC_ISP_RUN));
    ASSERT_FALSE(d.Enabled(IDC_ISP_PROG));
    ASSERT_FALSE(d.Enabled(IDC_ISP_VERIFY));
    const auto listed = d.Items(IDC_ISP_DEVICES);
    d.Click(IDC_ISP_RUN);
    EXPECT_EQ(Status(d), "Launch Error");
    EXPECT_EQ(BarBack(d), kIspRed);
    for (int id : {IDC_ISP_RUN, IDC_ISP_PROG, IDC_ISP_VERIFY}) EXPECT_TRUE(d.Enabled(id)) << id;
    // The list is left as it was.
    EXPECT_EQ(d.Items(IDC_ISP_DEVICES), listed);
    d.Click(IDOK);
  });
  const auto log = device.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const auto& e) { return e.payload == Bytes{sensor::BootLaunch, 0x00}; }),
            1);
  EXPECT_EQ(device.Launches(), 0);
  EXPECT_EQ(device.Mode(), sim::BootMode::Bootloader);
}

// ---- chaining by the two check boxes -----------------------------------------------------

struct ChainCase {
  const char* name;
  bool verify;
  bool run;
  bool verificationAlreadyWanted;  // the verifying flag is set when programming ends
  bool verifies;
  bool launches;
  const char* status;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChainTest : public UpdaterTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTest, ProgrammingGoesOnAsTheBoxesSay) {
  const ChainCase& c = GetParam();
  auto& device = AddBootable({.startInBootloader = true});
  Open();
  const std::string path = WriteImage(0, RandomBytes(40, 6));
  StoreBoxes(c.verify, c.run);
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    EXPECT_EQ(SendMessageA(d.Item(IDC_ISP_CHECK_VERIFY), BM_GETCHECK, 0, 0), c.verify ? BST_CHECKED : BST_UNCHECKED);
    EXPECT_EQ(SendMessageA(d.Item(IDC_ISP_CHECK_RUN), BM_GETCHECK, 0, 0), c.run ? BST_CHECKED : BST_UNCHECKED);
    ChooseFile(d, path);
    // Set before the run starts: a short run can end before the click returns.
    if (c.verificationAlreadyWanted) dlg.verifyingRunning = 1;
    d.Click(IDC_ISP_PROG);
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d) == c.status; }, kLong)) << Status(d);
    if (c.verifies && !c.launches) {
      ASSERT_TRUE(d.WaitUntil([&] { return BarBack(d) == kIspDarkGrey && d.Enabled(IDC_ISP_PROG); }, kLong));
    }
    if (!c.verifies && !c.launches) {
      ASSERT_TRUE(d.WaitUntil([&] { return Ended(d); }, kLong));
    }
    // A verification that ends in a launch leaves the buttons to the launch.
    if (!c.launches) {
      EXPECT_TRUE(d.WaitUntil([&] { return dlg.verifyingRunning == 0; }, kLong));
    }
    d.Click(IDOK);
  });
  EXPECT_EQ(!OfKind(device.Log(), BootFrame::ReadBack).empty(), c.verifies);
  EXPECT_EQ(device.Launches(), c.launches ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, ChainTest,
    ::testing::Values(ChainCase{"VerifyAndRun", true, true, false, true, true, "Launch OK"},
                      ChainCase{"VerifyOnly", true, false, false, true, false, "Verify OK"},
                      ChainCase{"RunOnly", false, true, false, false, true, "Launch OK"},
                      ChainCase{"Neither", false, false, false, false, false, "Program: 0.0KB OK"},
                      ChainCase{"VerifyAlreadyWanted", true, true, true, false, false, "Program: 0.0KB OK"}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- bad input ------------------------------------------------------------------------------

const std::string kAddressWrong = "ISP: Error, Hex files address wrong!";

TEST_F(UpdaterTest, UnusableFilesSendNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t readerBoxes;  // the reader's own messages before ours
  };
  const std::vector<Case> cases = {
      {"malformed", ":10000000zz\n", 1},
      {"empty", "", 2},
      {"single byte", Record(0, 0x10, {0x42}) + Record(1, 0, {}), 0},
      {"beyond 64 KB", Record(4, 0, {0x00, 0x01}) + Record(0, 0, Bytes(16, 1)) + Record(1, 0, {}), 1},
  };
  auto& device = AddBootable({.startInBootloader = true});
  Open();
  Run([&](DialogDriver& d, CISP_Dlg&) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ChooseFile(d, WriteFile(std::string(c.name) + ".hex", c.text));
      for (const int button : {IDC_ISP_PROG, IDC_ISP_VERIFY}) {
        MessageBoxRecorder().Clear();
        d.Click(button);
        ASSERT_TRUE(d.WaitUntil([&] { return RecordedBoxes().size() == c.readerBoxes + 1; }, kLong));
        ASSERT_TRUE(d.WaitUntil([&] { return Ended(d) && d.Enabled(IDC_ISP_PROG); }, kLong));
        EXPECT_EQ(RecordedBoxes().back(), Warning(kAddressWrong));
        EXPECT_EQ(d.Text(IDC_ISP_PROG), "Prog");
      }
    }
    d.Click(IDOK);
  });
  EXPECT_TRUE(OfKind(device.Log(), BootFrame::Announce).empty());
  EXPECT_TRUE(OfKind(device.Log(), BootFrame::ReadBack).empty());
}

TEST_F(UpdaterTest, ProgRefusedBeforeAnyRun) {
  auto& refusing = AddBootable({.enterAnswer = sensor::NoBootloader});
  adapter.Add<sim::BasicDevice>(0x05, "Other");
  Open();
  const std::string path = WriteImage(0, RandomBytes(16, 7));
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    // No file: Prog stays disabled, and the starters refuse with their message.
    ChooseFile(d, std::nullopt);
    EXPECT_FALSE(dlg.fileChosen.load());
    EXPECT_FALSE(d.Enabled(IDC_ISP_PROG));
    EXPECT_EQ(StartProgramming(&dlg.conversation), -1);
    EXPECT_EQ(StartVerify(&dlg.conversation), -1);
    EXPECT_EQ(RecordedBoxes(), Warnings({"Select Firmware file.", "Select Firmware file."}));
    CISP unbound;
    unbound.firmwarePath = path;
    EXPECT_EQ(StartProgramming(&unbound), -1);
    EXPECT_EQ(RecordedBoxes().size(), 2u);
    // Devices listed but none selected.
    ASSERT_TRUE(ListUntil(d, [&] { return d.Items(IDC_ISP_DEVICES).size() == 2; }));
    d.Click(IDC_ISP_LIST);  // Stop
    ChooseFile(d, path);
    MessageBoxRecorder().Clear();
    d.Click(IDC_ISP_PROG);
    EXPECT_EQ(RecordedBoxes(), Warnings({"Select device from list"}));
    EXPECT_EQ(dlg.programmingRunning, 0);
    // A device without a bootloader.
    MessageBoxRecorder().Clear();
    d.Click(IDC_ISP_DEVICES, 0);
    d.Click(IDC_ISP_PROG);
    EXPECT_EQ(RecordedBoxes(), Warnings({"Device do not have on board 'Bootloader' f/w module.\r\n"
                                         "Remote firmware update impossible."}));
    EXPECT_EQ(dlg.programmingRunning, 0);
    EXPECT_EQ(d.Text(IDC_ISP_PROG), "Prog");
    d.Click(IDOK);
  });
  EXPECT_EQ(refusing.Mode(), sim::BootMode::Application);
  EXPECT_TRUE(OfKind(refusing.Log(), BootFrame::Block).empty());
}

TEST_F(UpdaterTest, BootloaderFallingSilentMidRunCountsTheRest) {
  auto& device = AddBootable({.startInBootloader = true});
  Open();
  const std::string path = WriteImage(0, RandomBytes(6 * 8, 8));
  // The bootloader answers no block from the fourth on. Set before the run, so
  // the moment it falls silent does not hang on the test seeing "Prog: 16
  // Bytes" between two blocks, which a loaded machine can let pass unseen.
  std::set<std::size_t> fromTheFourth;
  for (std::size_t block = 3; block < 64; ++block) fromTheFourth.insert(block);
  device.SetFaults({.unanswered = {{BootFrame::Block, fromTheFourth}}});
  Run([&](DialogDriver& d, CISP_Dlg&) {
    ChooseFile(d, path);
    d.Click(IDC_ISP_PROG);
    ASSERT_TRUE(d.WaitUntil([&] { return Ended(d); }, kLong)) << Status(d);
    EXPECT_EQ(Status(d), "Warn: 3 No ACK Found");
    EXPECT_EQ(BarBack(d), kIspRed);
    d.Click(IDOK);
  });
  EXPECT_TRUE(RecordedBoxes().empty());
  // Every block was still sent: the missing ACKs are counted, not waited for.
  EXPECT_EQ(OfKind(device.Log(), BootFrame::Block).size(), 6u);
}

// ---- ID and name -----------------------------------------------------------------------------

TEST_F(UpdaterTest, IdAndNameWrittenWithEnter) {
  auto& device = AddBootable();
  auto& other = adapter.Add<sim::BasicDevice>(0x05, "Other");
  Open();
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    ASSERT_TRUE(ListUntil(d, [&] { return d.Items(IDC_ISP_DEVICES).size() == 2; }));
    d.Click(IDC_ISP_DEVICES, 0);
    ASSERT_TRUE(d.WaitUntil([&] { return SearchCompleted(d); }, kLong));
    ASSERT_TRUE(d.Enabled(IDC_ISP_ID));
    auto enter = [&](int edit, const std::string& text) {
      ::SetWindowTextA(d.Item(edit), "");
      d.Type(edit, text);
      MessageBoxRecorder().Clear();
      d.Key(VK_RETURN, edit);
    };
    struct IdCase {
      std::string text;
      std::string status;
      std::vector<std::string> boxes;
      std::uint8_t deviceId;
    };
    const IdCase idCases[] = {
        {"0x1G", "Err! Is not digit!", {}, kDeviceId},
        {"", "Err! Is not digit!", {}, kDeviceId},  // nothing happens: the status stays
        {"5", "Err! Is not digit!", {"Error: ID already in use!"}, kDeviceId},
        {"261", "Err! Is not digit!", {"Error: ID already in use!"}, kDeviceId},  // 261 is 0x05 in 8 bits
        {"260", "New CAN ID", {}, 0x04},
    };
    for (const IdCase& c : idCases) {
      SCOPED_TRACE(c.text);
      enter(IDC_ISP_ID, c.text);
      EXPECT_EQ(Status(d), c.status);
      EXPECT_EQ(RecordedBoxes(), Warnings(c.boxes));
      EXPECT_EQ(device.ApplicationId(), c.deviceId);
    }
    EXPECT_EQ(dlg.selectedId, 0x04);
    EXPECT_EQ(OfKind(device.Log(), BootFrame::SetId).size(), 1u);
    // Listed again from the lowest to the highest ID known.
    {
      std::lock_guard<std::mutex> lock(dlg.listLock);
      ASSERT_EQ(dlg.foundIds.GetSize(), 2);
      EXPECT_EQ(dlg.foundIds[0], 0x04);
      EXPECT_EQ(dlg.foundIds[1], 0x05);
    }
    EXPECT_EQ(d.Items(IDC_ISP_DEVICES).size(), 2u);
    EXPECT_TRUE(d.Visible(0));  // Enter never closes

    device.Override(sim::BootMode::Application, sensor::SetDeviceId, sim::Reply::Of({0x99}));
    enter(IDC_ISP_ID, "0x30");
    EXPECT_EQ(Status(d), "Can`t set new ID");
    EXPECT_EQ(dlg.selectedId, 0x04);

    // The name: 32 characters at most, zeros after it, code page 437.
    enter(IDC_ISP_NAME, "ABC");
    EXPECT_EQ(device.Name(), "ABC");
    EXPECT_EQ(OfKind(device.Log(), BootFrame::SetName).size(), 32u);
    EXPECT_EQ(BarBack(d), kIspLightGrey);
    enter(IDC_ISP_NAME, std::string(40, 'x'));
    EXPECT_EQ(d.Text(IDC_ISP_NAME), std::string(32, 'x'));
    EXPECT_EQ(device.Name(), std::string(32, 'x'));
    ::SetWindowTextA(d.Item(IDC_ISP_NAME), "D\xE9p\xF4t");
    d.Key(VK_RETURN, IDC_ISP_NAME);
    EXPECT_EQ(device.Name(), "D\x82p\x93t");
    // A device that never answers: three requests, then the error.
    device.Override(sim::BootMode::Application, sensor::SetNameChar, sim::Reply::Silent());
    const std::size_t before = OfKind(device.Log(), BootFrame::Other).size();
    enter(IDC_ISP_NAME, "Q");
    EXPECT_EQ(Status(d), "Set Name Error!");
    EXPECT_EQ(OfKind(device.Log(), BootFrame::Other).size() - before, 3u);
    d.Click(IDOK);
  });
  EXPECT_TRUE(other.Received().size() >= 1u);
}

TEST(AnsiToOemTest, LatinLettersBecomeTheirCodePage437Bytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Plain ASCII 09~", "Plain ASCII 09~"},
      {"\xC4\xD6\xDC\xE4\xF6\xFC\xDF", "\x8E\x99\x9A\x84\x94\x81\xE1"},
      {"\xE9\xE8\xE7\xF1\xB0\xB1", "\x82\x8A\x87\xA4\xF8\xF1"},
      {"\x80\x9F\xC3\xFE", "????"},  // no counterpart
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    AnsiToOem(text);
    EXPECT_EQ(text, out) << in;
  }
}

// ---- closing and searching ----------------------------------------------------------------

TEST_F(UpdaterTest, ExitDuringASearchClosesAtTheNextCheck) {
  AddBootable({.startInBootloader = true});
  Open();
  bool openAfterExit = false;
  const INT_PTR result = Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    d.Click(IDC_ISP_LIST);
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d).rfind("ID: 0x", 0) == 0; }, kLong));
    d.Click(IDOK);
    openAfterExit = d.Visible(0);
    EXPECT_EQ(dlg.conversation.cancelRequested, 1);
    // The search ends the dialog at its next check.
    EXPECT_TRUE(d.WaitUntil([&] { return dlg.m_nModalResult == IDCANCEL; }, kLong));
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(openAfterExit);
}

TEST_F(UpdaterTest, StopThenListAgainWaitsForThePreviousSearch) {
  AddBootable({.startInBootloader = true});
  Open();
  const INT_PTR result = Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    d.Click(IDC_ISP_LIST);
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d).rfind("ID: 0x", 0) == 0; }, kLong));
    d.Click(IDC_ISP_LIST);  // Stop
    EXPECT_EQ(Status(d), "Search completed");
    EXPECT_EQ(d.Text(IDC_ISP_LIST), "List");
    d.Click(IDC_ISP_LIST);  // at once again: the first search has ended on return
    EXPECT_EQ(dlg.conversation.stopRequested, 0);
    EXPECT_EQ(d.Text(IDC_ISP_LIST), "Stop");
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d).rfind("ID: 0x", 0) == 0; }, kLong));
    EXPECT_EQ(d.Items(IDC_ISP_DEVICES), std::vector<std::string>{"ID: 0x00 Bootloader online (ver:5)"});
    d.Click(IDC_ISP_LIST);
    ASSERT_TRUE(d.WaitUntil([&] { return Status(d) == "Search stoped"; }, kLong));
    ASSERT_TRUE(d.WaitUntil([&] { return dlg.conversation.searchIdle == 1; }, kLong));
    d.Key(VK_ESCAPE);  // idle: closes at once
  });
  EXPECT_EQ(result, IDCANCEL);
}

TEST_F(UpdaterTest, ClosingTheDialogGivesTheLinkItsListBoxBack) {
  Open();
  CListBox hostList;
  handle->link.scanListBox = &hostList;
  handle->link.scanListWindow = 0;
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    // As a re-list leaves it.
    EXPECT_EQ(dlg.RelistDevices(0x10), 0);
    EXPECT_EQ(handle->link.scanListBox, &dlg.deviceList);
    EXPECT_NE(handle->link.scanListWindow, 0u);
    d.Click(IDOK);
  });
  EXPECT_EQ(handle->link.scanListBox, &hostList);
  EXPECT_EQ(handle->link.scanListWindow, 0u);
}

TEST_F(UpdaterTest, NamesLongerThanTheBufferAreCut) {
  auto& device = adapter.Add<sim::BasicDevice>(0x02, "");
  device.Override(sensor::GetNameLength, sim::Reply::Of({0x2C, 0x01}));  // 300
  device.Override(sensor::GetName, sim::Reply::Of(Bytes(300, 'N')));
  Open();
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    ASSERT_TRUE(ListUntil(d, [&] {
      const auto items = d.Items(IDC_ISP_DEVICES);
      return !items.empty() && items[0].rfind("ID: 0x2 ", 0) == 0;
    }));
    d.Click(IDC_ISP_DEVICES, 0);
    EXPECT_EQ(d.Items(IDC_ISP_DEVICES)[0], "ID: 0x2 " + std::string(kIspMaxNameLength, 'N'));
    {
      std::lock_guard<std::mutex> lock(dlg.listLock);
      ASSERT_EQ(dlg.foundNames.GetSize(), 1);
      EXPECT_EQ(dlg.foundNames[0].GetLength(), static_cast<int>(kIspMaxNameLength));
    }
    // The edit shows it whole; Enter then refuses it as too long for a device.
    EXPECT_EQ(d.Text(IDC_ISP_NAME), std::string(kIspMaxNameLength, 'N'));
    MessageBoxRecorder().Clear();
    d.Key(VK_RETURN, IDC_ISP_NAME);
    ASSERT_EQ(RecordedBoxes().size(), 1u);
    EXPECT_EQ(RecordedBoxes()[0].text, "Enter no more than 32 characters.");
    d.Click(IDOK);
  });
  for (const Bytes& payload : device.Received()) EXPECT_NE(payload.at(0), sensor::SetNameChar);
}

// ---- controls -------------------------------------------------------------------------------

TEST_F(UpdaterTest, WithoutAnOpenAdapterOnlyExitIsUsable) {
  for (const bool nullHandle : {true, false}) {
    SCOPED_TRACE(nullHandle ? "null handle" : "adapter not open");
    CCanHandle closed;
    AFX_MANAGE_STATE(LibraryModuleState());
    CISP_Dlg dlg(nullptr, nullHandle ? nullptr : &closed);
    mfc::testing::RunModal(dlg, [&](DialogDriver& d) {
      EXPECT_EQ(d.Items(IDC_ISP_DEVICES),
                (std::vector<std::string>{"Impossible execute the Firmware update.", "No any USB-CAN adapter not found."}));
      EXPECT_EQ(d.Text(IDC_ISP_ADAPTER), "No CAN");
      for (int id : {IDC_ISP_FILE, IDC_ISP_LIST, IDC_ISP_PROG, IDC_ISP_VERIFY, IDC_ISP_RUN, IDC_ISP_READ,
                     IDC_ISP_CHECK_VERIFY, IDC_ISP_CHECK_RUN, IDC_ISP_ID, IDC_ISP_NAME, IDC_ISP_DEVICES}) {
        EXPECT_FALSE(d.Enabled(id)) << id;
      }
      EXPECT_TRUE(d.Enabled(IDOK));
      // The combo box only tells that it was chosen.
      d.ChooseComboItem(IDC_ISP_ADAPTER, 0);
      EXPECT_EQ(Status(d), "OnCbnSelchangeCombo1");
      d.Click(IDOK);
    });
  }
}

TEST_F(UpdaterTest, ButtonStates) {
  enum : unsigned { kProg = 1, kVerify = 2, kRun = 4, kRead = 8, kFile = 16, kList = 32, kChecks = 64, kEdits = 128 };
  struct Case {
    const char* name;
    int state;
    bool file, device, selected, programmed;
    unsigned enabled;
  };
  // Each case starts from state 0 with the adapter open: File and List only.
  const Case cases[] = {
      {"0", 0, false, false, false, false, kFile | kList},
      {"1: no file, no device", 1, false, false, false, false, kFile | kList | kRun},
      {"1: file, bootloader", 1, true, false, false, false, kFile | kList | kProg | kVerify | kRun},
      {"1: file, bootloader selected", 1, true, false, true, false, kFile | kList | kProg | kVerify | kRun | kChecks},
      {"1: file, device selected", 1, true, true, true, false, kFile | kList | kProg | kChecks},
      {"1: device selected, programmed", 1, false, true, true, true, kFile | kList | kVerify | kRun | kChecks},
      {"2", 2, false, false, false, false, kProg},
      {"3", 3, false, false, false, false, kFile | kList | kRun | kVerify},
      {"4", 4, false, false, false, false, kVerify},
      {"5", 5, false, false, false, false, kFile | kList | kRun | kProg},
  };
  Open();
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      dlg.fileChosen = c.file;
      dlg.selectedId = c.device ? 0x42 : 0;
      dlg.deviceSelected = c.selected;
      dlg.programmed = c.programmed;
      dlg.programmingRunning = 1;
      dlg.verifyingRunning = 1;
      dlg.UpdateIspButtons(0);
      dlg.UpdateIspButtons(c.state);
      const std::pair<unsigned, std::vector<int>> groups[] = {
          {kProg, {IDC_ISP_PROG}}, {kVerify, {IDC_ISP_VERIFY}}, {kRun, {IDC_ISP_RUN}}, {kRead, {IDC_ISP_READ}},
          {kFile, {IDC_ISP_FILE}}, {kList, {IDC_ISP_LIST}}, {kChecks, {IDC_ISP_CHECK_VERIFY, IDC_ISP_CHECK_RUN}},
          {kEdits, {IDC_ISP_ID, IDC_ISP_NAME}}};
      for (const auto& [bit, ids] : groups) {
        for (int id : ids) EXPECT_EQ(d.Enabled(id), (c.enabled & bit) != 0) << id;
      }
      EXPECT_EQ(d.Text(IDC_ISP_PROG), c.state == 2 ? "Stop" : "Prog");
      EXPECT_EQ(dlg.programmingRunning, c.state == 3 ? 0 : 1);
      EXPECT_EQ(dlg.verifyingRunning, c.state == 5 ? 0 : 1);
      if (c.state == 1 && !c.device) {
        EXPECT_EQ(d.Text(IDC_ISP_ID), "0x00");
        EXPECT_EQ(d.Text(IDC_ISP_NAME), "Bootloader mode");
      }
      if (c.state == 2) dlg.UpdateIspButtons(3);  // "Prog" again for the next case
    }
    dlg.programmingRunning = 0;
    dlg.verifyingRunning = 0;
    d.Click(IDOK);
  });
}

TEST_F(UpdaterTest, CheckBoxesAreStoredAndShownAgain) {
  Open();
  Run([&](DialogDriver& d, CISP_Dlg& dlg) {
    auto checked = [&](int id) { return SendMessageA(d.Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; };
    auto stored = [](const char* name) {
      CDLLWinReg settings;
      settings.OpenSettingsKey();
      std::uint32_t value = 7;
      return settings.ReadSettingDword(name, &value) == 1 ? static_cast<int>(value) : -1;
    };
    // Absent values show unticked boxes.
    EXPECT_FALSE(checked(IDC_ISP_CHECK_VERIFY));
    EXPECT_FALSE(checked(IDC_ISP_CHECK_RUN));
    EXPECT_EQ(stored("check_verify"), -1);
    dlg.deviceSelected = true;
    dlg.UpdateIspButtons(1);
    d.Click(IDC_ISP_CHECK_VERIFY);
    EXPECT_EQ(stored("check_verify"), 1);
    d.Click(IDC_ISP_CHECK_RUN);
    d.Click(IDC_ISP_CHECK_RUN);
    EXPECT_EQ(stored("check_run"), 0);
    SendMessageA(d.Item(IDC_ISP_CHECK_VERIFY), BM_SETCHECK, BST_UNCHECKED, 0);
    dlg.UpdateIspButtons(3);
    EXPECT_TRUE(checked(IDC_ISP_CHECK_VERIFY));
    EXPECT_FALSE(checked(IDC_ISP_CHECK_RUN));
    // Tooltips, the combo's own status, Enter on a button.
    ASSERT_NE(dlg.tooltips, nullptr);
    EXPECT_EQ(dlg.tooltips->GetToolCount(), 11);
    CString tip;
    dlg.tooltips->GetText(tip, &dlg.readButton);
    EXPECT_EQ(tip.str(), "Only Write supported");
    d.Key(VK_RETURN, IDC_ISP_FILE);
    EXPECT_TRUE(d.Visible(0));
    d.Click(IDOK);
  });
}

}  // namespace
