// The device-list exports with a host's real list box and combo box
// (headless Qt), on the simulated bench.
#include "bench_fixture.h"
#include "discovery.h"

#include "mfc/collections.h"
#include "mfc/dialog.h"
#include "mfc/testing.h"
#include "sensor/bus_protocol.h"

#include <chrono>
#include <functional>

namespace {

using namespace std::chrono_literals;
using velkon_test::Box;
using velkon_test::ErrorBox;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;
using Items = std::vector<std::string>;

constexpr UINT kHostTemplate = 9101;
constexpr int kList = 1000;
constexpr int kCombo = 1001;

// A host dialog with an unsorted list box and a drop-down combo box, as the
// panel and the updater have.
const DialogResource kHostDialog(kHostTemplate,
                                 {"Host", 200, 140, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                  "MS Shell Dlg", 8,
                                  {ListBox(kList, 4, 4, 120, 100, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP),
                                   ComboBox(kCombo, 130, 4, 66, 60)}});

class HostDialog : public CDialog {
 public:
  HostDialog() : CDialog(kHostTemplate) {}
  CListBox list;
  CComboBox combo;

 protected:
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kList, list);
    DDX_Control(dx, kCombo, combo);
  }
};

// What one list call returned and left in its control.
struct Shown {
  int result = 0;
  Items items;
  bool enabled = false;
  std::string text;  // the combo box's edit field
};

class DeviceListTest : public velkon_test::BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    ASSERT_TRUE(mfc::testing::EnsureApplication());
  }
  void TearDown() override {
    discovery_detail::SetThreadStarter(nullptr);
    discovery_detail::SetScanTimeout(0);
    BenchTest::TearDown();
  }

  // Runs `call` inside a shown host dialog and reads back control `id`.
  Shown Show(int id, const std::function<int(HostDialog&)>& call) {
    HostDialog dialog;
    Shown shown;
    mfc::testing::RunModal(dialog, [&](mfc::testing::DialogDriver& d) {
      shown.result = call(dialog);
      shown.items = d.Items(id);
      shown.enabled = d.Enabled(id);
      shown.text = d.Text(id);
      dialog.EndDialog(IDOK);
    });
    return shown;
  }
  Shown List(CAN_HANDLE h, std::int16_t first, std::int16_t last, CByteArray* ids = nullptr,
             CStringArray* names = nullptr) {
    return Show(kList, [&](HostDialog& dlg) { return CAN_GetDeviceListLBox(h, &dlg.list, first, last, ids, names); });
  }
  Shown Combo(CAN_HANDLE h, std::int16_t first, std::int16_t last, CByteArray* ids = nullptr,
              CStringArray* names = nullptr) {
    return Show(kCombo, [&](HostDialog& dlg) { return CAN_GetDeviceListCombo(h, &dlg.combo, first, last, ids, names); });
  }

  sim::BasicDevice& d81 = adapter.Add<sim::BasicDevice>(0x81, "Sensor 81");
  sim::BasicDevice& d85 = adapter.Add<sim::BasicDevice>(0x85, "Sensor 85");
};

TEST_F(DeviceListTest, FoundDevicesFillTheControlAndTheArraysInIdOrder) {
  Open();
  CByteArray ids;
  CStringArray names;
  ids.Add(0x99);
  names.Add("stale");
  const Shown list = List(handle, 0x80, 0x89, &ids, &names);
  EXPECT_EQ(list.result, 2);
  EXPECT_EQ(list.items, (Items{"Sensor 81", "Sensor 85"}));
  EXPECT_TRUE(list.enabled);
  ASSERT_EQ(ids.GetSize(), 2);
  EXPECT_EQ(ids[0], 0x81);
  EXPECT_EQ(ids[1], 0x85);
  ASSERT_EQ(names.GetSize(), 2);
  EXPECT_STREQ(names[1].GetString(), "Sensor 85");
  EXPECT_EQ(CAN_ReturnDeviceCount(handle), 2);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), 0x81);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 1), 0x85);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 2), -1);

  const Shown combo = Combo(handle, 0x80, 0x89);
  EXPECT_EQ(combo.result, 2);
  EXPECT_EQ(combo.items, (Items{"Sensor 81", "Sensor 85"}));
  EXPECT_EQ(combo.text, "Sensor 81");  // entry 0 selected
  EXPECT_TRUE(combo.enabled);
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(DeviceListTest, NoDeviceFoundIsSaidInTheControl) {
  Open();
  ASSERT_EQ(List(handle, 0x81, 0x85).result, 2);
  const Shown list = List(handle, 0x86, 0x88);
  EXPECT_EQ(list.result, 0);
  EXPECT_EQ(list.items, (Items{"No matching devices"}));
  EXPECT_TRUE(list.enabled);
  EXPECT_EQ(CAN_ReturnDeviceCount(handle), 0);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), -1);
  const Shown combo = Combo(handle, 0x86, 0x88);
  EXPECT_EQ(combo.result, 0);
  EXPECT_EQ(combo.items, (Items{"No devices"}));
  EXPECT_EQ(combo.text, "No devices");
  EXPECT_TRUE(combo.enabled);
}

// The calls that fail before a scan: their text, a disabled control, the
// host's arrays untouched and the previous scan's results still readable.
TEST_F(DeviceListTest, CallsThatFailBeforeTheScanKeepThePreviousResults) {
  struct Case {
    const char* name;
    std::function<CAN_HANDLE()> handleFor;
    std::int16_t first, last;
    int result;
    Items listItems, comboItems;
  };
  CCanHandle neverListed;  // no enumeration yet: no adapter known
  Open();
  ASSERT_EQ(List(handle, 0x80, 0x89).result, 2);
  CCanHandle closed;
  ASSERT_EQ(closed.link.EnumerateAdapters("CAN"), 1);
  const Case cases[] = {
      {"null handle", [] { return CAN_HANDLE{nullptr}; }, 0x80, 0x89, -1, {"CAN_Open critical error"}, {"Critical error"}},
      {"no adapter", [&] { return &neverListed; }, 0x80, 0x89, -1, {"No USB-CAN adapters"}, {"No USB-CAN adapters"}},
      {"last below first", [&] { return handle; }, 0x89, 0x80, -1,
       {"CAN_GetDeviceList: Error in IDs numbers!"}, {"CAN_GetDeviceList: Error in IDs numbers!"}},
      {"last below first, signed", [&] { return handle; }, 0x10, -0x70, -1,
       {"CAN_GetDeviceList: Error in IDs numbers!"}, {"CAN_GetDeviceList: Error in IDs numbers!"}},
      {"adapter not open", [&] { return &closed; }, 0x80, 0x89, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CByteArray ids;
    CStringArray names;
    ids.Add(7);
    names.Add("kept");
    const Shown list = List(c.handleFor(), c.first, c.last, &ids, &names);
    EXPECT_EQ(list.result, c.result);
    EXPECT_EQ(list.items, c.listItems);
    EXPECT_FALSE(list.enabled);
    const Shown combo = Combo(c.handleFor(), c.first, c.last, &ids, &names);
    EXPECT_EQ(combo.result, c.result);
    EXPECT_EQ(combo.items, c.comboItems);
    EXPECT_FALSE(combo.enabled);
    EXPECT_EQ(ids.GetSize(), 1);
    EXPECT_EQ(names.GetSize(), 1);
    EXPECT_EQ(CAN_ReturnDeviceCount(handle), 2);
    EXPECT_EQ(CAN_ReturnDeviceID(handle, 1), 0x85);
  }
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(DeviceListTest, WithoutControlsOnlyTheGivenArraysAndTheHandleAreFilled) {
  Open();
  CByteArray ids;
  EXPECT_EQ(CAN_GetDeviceListLBox(handle, nullptr, 0x80, 0x89, &ids, nullptr), 2);
  EXPECT_EQ(ids.GetSize(), 2);
  EXPECT_EQ(CAN_GetDeviceListCombo(handle, nullptr, 0x85, 0x85, nullptr, nullptr), 1);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), 0x85);
  EXPECT_EQ(CAN_GetDeviceListLBox(nullptr, nullptr, 0x80, 0x89, nullptr, nullptr), -1);
  EXPECT_EQ(CAN_GetDeviceListCombo(nullptr, nullptr, 0x80, 0x89, nullptr, nullptr), -1);
}

TEST_F(DeviceListTest, EightBitNamesAreShownAsLatin1) {
  adapter.Add<sim::BasicDevice>(0x86, "Capteur \xE9t\xE9 \xB5");
  Open();
  CStringArray names;
  const Shown list = List(handle, 0x86, 0x86, nullptr, &names);
  ASSERT_EQ(list.result, 1);
  ASSERT_EQ(names.GetSize(), 1);
  EXPECT_STREQ(names[0].GetString(), "Capteur \xE9t\xE9 \xB5");
  EXPECT_EQ(list.items, (Items{"Capteur \xE9t\xE9 \xB5"}));
}

TEST_F(DeviceListTest, ThreadThatCannotStartLeavesTheSearchShown) {
  Open();
  discovery_detail::SetThreadStarter([](LPTHREAD_START_ROUTINE, void*) -> HANDLE { return nullptr; });
  const Shown list = List(handle, 0x80, 0x89);
  EXPECT_EQ(list.result, 0);
  EXPECT_EQ(list.items, (Items{"Scan.."}));
  EXPECT_FALSE(list.enabled);
  const Shown combo = Combo(handle, 0x80, 0x89);
  EXPECT_EQ(combo.result, 0);
  EXPECT_EQ(combo.items, (Items{"Search.."}));
  EXPECT_FALSE(combo.enabled);
  EXPECT_EQ(RecordedBoxes(), (std::vector<Box>{Warning("CAN_GetDeviceList: Thread create error"),
                                               Warning("CAN_GetDeviceList: Thread create error")}));
}

// A combo box's scan that does not end in time shows nothing more; the list
// box's is tested with the real 2000 ms below.
TEST_F(DeviceListTest, ComboBoxStaysOnSearchWhenTheScanTimesOut) {
  d81.Override(sensor::GetName, sim::Reply::Of({'S'}, 200ms));
  Open();
  discovery_detail::SetScanTimeout(30);
  const Shown combo = Combo(handle, 0x81, 0x81);
  EXPECT_EQ(combo.result, 0);
  EXPECT_EQ(combo.items, (Items{"Search.."}));
  EXPECT_EQ(combo.text, "Search..");
  EXPECT_FALSE(combo.enabled);
  EXPECT_TRUE(RecordedBoxes().empty());
}

// The one test that waits out the real 2000 ms: 256 IDs take over 5 s.
TEST_F(DeviceListTest, TimedOutScanThenALaterCallWhileItsThreadStillRuns) {
  adapter.Add<sim::BasicDevice>(0x10, "Early");
  Open();
  const Shown timedOut = List(handle, 0x00, 0xFF);
  EXPECT_EQ(timedOut.result, 0);
  EXPECT_EQ(timedOut.items, (Items{"CAN adapter internal error"}));
  EXPECT_TRUE(timedOut.enabled);
  EXPECT_EQ(RecordedBoxes(), (std::vector<Box>{ErrorBox(
                                 "This error case require reconnect USB cable\n\rbetween PC and the USB-CAN "
                                 "adapter.\n\rProbbaly need Reset the adapter device.\n\rCheck CAN adapter "
                                 "hardware and CAN cable.")}));
  // The thread goes on: what it has recorded is counted, no ID is given out.
  EXPECT_EQ(CAN_ReturnDeviceCount(handle), 1);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), -1);
  // A later call replaces it; the old thread's end signal does not end the
  // new wait early, and nothing of the old scan is mixed in.
  CByteArray ids;
  const Shown later = Combo(handle, 0x80, 0x89, &ids);
  EXPECT_EQ(later.result, 2);
  EXPECT_EQ(later.items, (Items{"Sensor 81", "Sensor 85"}));
  EXPECT_EQ(ids.GetSize(), 2);
  EXPECT_EQ(CAN_ReturnDeviceCount(handle), 2);
  EXPECT_EQ(CAN_ReturnDeviceID(handle, 0), 0x81);
}

}  // namespace
