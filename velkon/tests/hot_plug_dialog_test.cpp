// Hot-plug with the boxes it updates on screen: a dialog shaped like
// "Communication setup" (adapter box 1026, speed box 1027), with the host's
// adapter combo and the device list box beside them, runs modally on the
// notification window's thread; its loop dispatches the notifications.
#include "hot_plug_fixture.h"

#include "hot_plug_path.h"

#include "mfc/dialog.h"
#include "mfc/testing.h"

#include <string>
#include <vector>

namespace velkon_test {
namespace {

using mfc::testing::DialogDriver;
using mfc::testing::RunModal;
using Strings = std::vector<std::string>;

constexpr int kAdapterBox = 1026;
constexpr int kSpeedBox = 1027;
constexpr int kHostCombo = 1040;
constexpr int kScanList = 1041;

DialogTemplate SetupLike() {
  return {"Communication setup", 200, 120, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, "MS Shell Dlg", 8,
          {DefPushButton("OK", IDOK, 150, 100, 29, 14),
           ComboBox(kAdapterBox, 4, 3, 66, 57),
           ComboBox(kSpeedBox, 4, 20, 65, 116),
           ComboBox(kHostCombo, 100, 3, 66, 57),
           ListBox(kScanList, 100, 20, 66, 60, WS_VSCROLL | WS_BORDER | WS_TABSTOP)}};
}

// Fills its boxes from the link as the setup dialog and the host do, and
// lends them to the link while it exists.
class BoxesDialog : public CDialog {
 public:
  BoxesDialog(CAdapterLink& link, bool speedBox) : CDialog(SetupLike()), link_(link), speedBox_(speedBox) {
    link_.setupAdapterCombo = &adapters;
    if (speedBox_) link_.setupSpeedCombo = &speeds;
  }
  ~BoxesDialog() override {
    link_.setupAdapterCombo = nullptr;
    link_.setupSpeedCombo = nullptr;
    link_.hotPlugCombo = nullptr;
    link_.scanListBox = nullptr;
    link_.scanListWindow = 0;
  }

  CComboBox adapters, speeds, host;
  CListBox scanList;

 protected:
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kAdapterBox, adapters);
    DDX_Control(dx, kSpeedBox, speeds);
    DDX_Control(dx, kHostCombo, host);
    DDX_Control(dx, kScanList, scanList);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    for (const std::string& d : link_.adapterDescriptions) adapters.AddString(d.c_str());
    const char* rates[] = {"AUTO", "100", "125", "200", "250", "500", "1000"};
    for (int i = 0; i < 7; ++i) speeds.InsertString(i, rates[i]);
    speeds.SetCurSel(SpeedComboIndex(link_.adapterBaudrate));
    scanList.AddString("Click for search");
    link_.scanListBox = &scanList;
    link_.scanListWindow = scanList.m_hWnd;
    USBCAN_SetHotPlugUSB(link_.owner, link_.notifyWindow, &host);
    return TRUE;
  }

 private:
  CAdapterLink& link_;
  bool speedBox_;
};

class HotPlugDialogTest : public HotPlugTest {
 protected:
  void SetUp() override {
    HotPlugTest::SetUp();
    ASSERT_TRUE(mfc::testing::EnsureApplication());
  }
  // Plugs or unplugs from inside the dialog's loop and lets the loop handle it.
  std::vector<int> Change(DialogDriver& d, sim::Adapter& a, bool attach) {
    const std::size_t before = handled.size();
    attach ? a.Attach() : a.Detach();
    EXPECT_TRUE(d.WaitUntil([&] { return handled.size() >= before + 2; }, 10000));
    std::vector<int> results;
    for (std::size_t i = before; i < handled.size(); ++i)
      if (handled[i].header) results.push_back(handled[i].result);
    return results;
  }
  void OpenWithHandle(const char* open) {
    Open(open);
    link().owner = handle;
  }
};

TEST_F(HotPlugDialogTest, BoxesFollowTheOpenAdapterLeavingAndComingBack) {
  OpenWithHandle("CAN USB Adapter");
  ASSERT_EQ(USBCAN_SetBaudrate(handle, 250), 250);
  link().adapterRates = {125, 500};  // what each adapter was listed with
  BoxesDialog dialog(link(), true);
  RunModal(dialog, [&](DialogDriver& d) {
    EXPECT_EQ(d.Items(kHostCombo), (Strings{"CAN USB Adapter", "CAN USB Second"}));

    // The open one leaves while the second stays listed.
    EXPECT_EQ(Change(d, first, false), std::vector<int>{-1});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"CAN USB Second"});
    EXPECT_EQ(d.Text(kAdapterBox), "CAN USB Second");
    EXPECT_EQ(d.Text(kSpeedBox), "500");  // the remaining adapter's rate
    EXPECT_FALSE(d.Enabled(kScanList));
    EXPECT_FALSE(d.Enabled(kHostCombo));
    EXPECT_EQ(d.Items(kHostCombo), (Strings{"CAN USB Adapter", "CAN USB Second"}));

    // The second one leaves too: nothing listed.
    EXPECT_EQ(Change(d, second, false), std::vector<int>{0});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"No CAN"});
    EXPECT_EQ(d.Text(kAdapterBox), "No CAN");
    EXPECT_EQ(d.Items(kSpeedBox), Strings{"Disabled"});
    EXPECT_EQ(d.Text(kSpeedBox), "Disabled");
    EXPECT_EQ(d.Items(kHostCombo), Strings{"No CAN"});

    // The open one returns: reopened, listed with the rate in use.
    EXPECT_EQ(Change(d, first, true), std::vector<int>{1});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"CAN USB Adapter"});
    EXPECT_EQ(d.Text(kAdapterBox), "CAN USB Adapter");
    EXPECT_EQ(d.Items(kSpeedBox), Strings{"250"});
    EXPECT_EQ(d.Text(kSpeedBox), "250");
    EXPECT_TRUE(d.Enabled(kScanList));

    // The second returns: listed in the boxes, not opened.
    EXPECT_EQ(Change(d, second, true), std::vector<int>{0});
    EXPECT_EQ(d.Items(kAdapterBox), (Strings{"CAN USB Adapter", "CAN USB Second"}));
    EXPECT_TRUE(d.Enabled(kAdapterBox));
    EXPECT_TRUE(d.Enabled(kSpeedBox));
    d.Key(VK_ESCAPE);
  });
  EXPECT_EQ(link().openSerial, "SIM00001");
  EXPECT_EQ(link().openFlag, 1);
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(HotPlugDialogTest, FirstAdapterPluggedIsShownSelectedAndOffersTheSearch) {
  first.Detach();
  second.Detach();
  handle = new CCanHandle;
  link().owner = handle;
  ListNothing();
  link().adapterName = "CAN USB Adapter";
  USBCAN_SetHotPlugUSB(handle, window, nullptr);
  MessageBoxRecorder().Clear();
  BoxesDialog dialog(link(), true);
  RunModal(dialog, [&](DialogDriver& d) {
    EXPECT_EQ(d.Items(kHostCombo), Strings{"No CAN"});
    dialog.scanList.EnableWindow(FALSE);
    EXPECT_EQ(Change(d, first, true), std::vector<int>{1});
    EXPECT_EQ(d.Items(kHostCombo), Strings{"CAN USB Adapter"});
    EXPECT_EQ(d.Text(kHostCombo), "CAN USB Adapter");
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"CAN USB Adapter"});
    EXPECT_TRUE(d.Enabled(kAdapterBox));
    EXPECT_EQ(d.Items(kScanList), Strings{"Click for search"});
    EXPECT_TRUE(d.Enabled(kScanList));
    d.Key(VK_ESCAPE);
  });
  EXPECT_EQ(link().openFlag, 1);
}

// The driver also lists a device that is no adapter: the count includes it,
// the lists do not. Both adapters leaving empties the lists while the count
// stays at 1; the boxes show nothing listed, and the open adapter's return
// lists it again beside the other device.
TEST_F(HotPlugDialogTest, AdaptersLeaveAndReturnBesideAnotherDeviceOfTheDriver) {
  bench.AddAdapter("USB Serial Converter", "FT000001");
  OpenWithHandle("CAN USB Adapter");
  ASSERT_EQ(USBCAN_SetBaudrate(handle, 250), 250);
  ASSERT_EQ(link().adapterCount, 3);
  ASSERT_EQ(link().adapterSerials, (Strings{"SIM00001", "SIM00002"}));
  BoxesDialog dialog(link(), true);
  RunModal(dialog, [&](DialogDriver& d) {
    EXPECT_EQ(Change(d, second, false), std::vector<int>{0});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"CAN USB Adapter"});
    EXPECT_EQ(link().adapterCount, 2);

    EXPECT_EQ(Change(d, first, false), std::vector<int>{-1});
    EXPECT_TRUE(link().adapterSerials.empty());
    EXPECT_TRUE(link().adapterRates.empty());
    EXPECT_EQ(link().adapterCount, 1);  // the converter
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"No CAN"});
    EXPECT_EQ(d.Items(kSpeedBox), Strings{"Disabled"});
    EXPECT_EQ(d.Text(kSpeedBox), "Disabled");
    EXPECT_FALSE(d.Enabled(kHostCombo));

    EXPECT_EQ(Change(d, first, true), std::vector<int>{1});
    EXPECT_EQ(link().adapterSerials, Strings{"SIM00001"});
    EXPECT_EQ(link().adapterRates, std::vector<std::uint16_t>{250});
    EXPECT_EQ(link().adapterCount, 2);
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"CAN USB Adapter"});
    EXPECT_EQ(d.Items(kSpeedBox), Strings{"250"});

    // The second returns: listed after it, not opened.
    EXPECT_EQ(Change(d, second, true), std::vector<int>{0});
    EXPECT_EQ(link().adapterSerials, (Strings{"SIM00001", "SIM00002"}));
    EXPECT_EQ(link().adapterCount, 3);
    EXPECT_EQ(d.Items(kAdapterBox), (Strings{"CAN USB Adapter", "CAN USB Second"}));
    d.Key(VK_ESCAPE);
  });
  EXPECT_EQ(link().openSerial, "SIM00001");
  EXPECT_TRUE(RecordedBoxes().empty());
}

// The only adapter listed, not open, leaves beside the converter: every box
// shows "No CAN"; the next adapter plugged replaces it rather than joining
// it, is selected in the host's combo and opened.
TEST_F(HotPlugDialogTest, FirstAdapterAfterTheListsEmptiedBesideAnotherDevice) {
  bench.AddAdapter("USB Serial Converter", "FT000001");
  first.Detach();
  OpenWithHandle(nullptr);
  ASSERT_EQ(link().adapterSerials, Strings{"SIM00002"});
  BoxesDialog dialog(link(), true);
  RunModal(dialog, [&](DialogDriver& d) {
    EXPECT_EQ(Change(d, second, false), std::vector<int>{0});
    EXPECT_EQ(link().adapterCount, 1);
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"No CAN"});
    EXPECT_EQ(d.Items(kSpeedBox), Strings{"Disabled"});
    EXPECT_EQ(d.Items(kHostCombo), Strings{"No CAN"});

    EXPECT_EQ(Change(d, first, true), std::vector<int>{0});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"CAN USB Adapter"});
    EXPECT_EQ(d.Items(kHostCombo), Strings{"CAN USB Adapter"});
    EXPECT_EQ(d.Text(kHostCombo), "CAN USB Adapter");
    EXPECT_EQ(link().adapterSerials, Strings{"SIM00001"});
    EXPECT_EQ(link().adapterCount, 2);
    d.Key(VK_ESCAPE);
  });
  EXPECT_EQ(link().openFlag, 1);
  EXPECT_EQ(link().openSerial, "SIM00001");
}

// The library's own "Communication setup", run by CAN_Setup_Dialog on the
// notification window's thread: its modal loop handles the notices.
TEST_F(HotPlugDialogTest, CommunicationSetupFollowsTheAdaptersLive) {
  OpenWithHandle("CAN USB Adapter");
  ASSERT_EQ(USBCAN_SetBaudrate(handle, 125), 125);
  bool ran = false;
  mfc::testing::ScriptNextDialog([&](DialogDriver& d) {
    ran = true;
    EXPECT_EQ(d.Items(kAdapterBox), (Strings{"CAN USB Adapter", "CAN USB Second"}));
    EXPECT_EQ(d.Text(kSpeedBox), "125");

    EXPECT_EQ(Change(d, first, false), std::vector<int>{-1});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"CAN USB Second"});
    EXPECT_EQ(d.Text(kAdapterBox), "CAN USB Second");
    EXPECT_EQ(d.Text(kSpeedBox), "AUTO");  // the second was listed at rate 0

    EXPECT_EQ(Change(d, second, false), std::vector<int>{0});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"No CAN"});
    EXPECT_EQ(d.Items(kSpeedBox), Strings{"Disabled"});

    EXPECT_EQ(Change(d, first, true), std::vector<int>{1});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"CAN USB Adapter"});
    EXPECT_EQ(d.Items(kSpeedBox), Strings{"125"});
    EXPECT_EQ(d.Text(kSpeedBox), "125");
    d.Key(VK_ESCAPE);
  });
  CAN_Setup_Dialog(window, handle);
  mfc::testing::ScriptNextDialog(nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(link().setupAdapterCombo, nullptr);
  EXPECT_EQ(link().openFlag, 1);
  EXPECT_EQ(link().openSerial, "SIM00001");
}

// A listing that finds nothing attached shows "No CAN" in the host's combo.
TEST_F(HotPlugDialogTest, ListingWithNothingAttachedEmptiesTheHostCombo) {
  OpenWithHandle("CAN USB Adapter");
  first.Detach();  // before the dialog registers: no notices
  second.Detach();
  BoxesDialog dialog(link(), true);
  RunModal(dialog, [&](DialogDriver& d) {
    EXPECT_EQ(d.Items(kHostCombo), (Strings{"CAN USB Adapter", "CAN USB Second"}));
    EXPECT_EQ(link().EnumerateAdapters("CAN"), 0);
    EXPECT_EQ(d.Items(kHostCombo), Strings{"No CAN"});
    EXPECT_EQ(d.Text(kHostCombo), "No CAN");
    d.Key(VK_ESCAPE);
  });
}

// After CAN_ChangeAdapter only the adapter box is lent: it is updated and the
// missing speed box is left alone.
TEST_F(HotPlugDialogTest, OnlyTheAdapterBoxSet) {
  OpenWithHandle("CAN USB Adapter");
  BoxesDialog dialog(link(), false);
  RunModal(dialog, [&](DialogDriver& d) {
    const Strings speeds = d.Items(kSpeedBox);
    EXPECT_EQ(Change(d, second, false), std::vector<int>{0});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"CAN USB Adapter"});
    EXPECT_EQ(d.Items(kHostCombo), Strings{"CAN USB Adapter"});
    EXPECT_EQ(Change(d, first, false), std::vector<int>{-1});
    EXPECT_EQ(d.Items(kAdapterBox), Strings{"No CAN"});
    EXPECT_EQ(d.Items(kSpeedBox), speeds);
    d.Key(VK_ESCAPE);
  });
}

// A change reported as the dialog ends is handled once it is gone, with
// nothing of it left to touch.
TEST_F(HotPlugDialogTest, ChangeWhileTheDialogCloses) {
  OpenWithHandle("CAN USB Adapter");
  {
    BoxesDialog dialog(link(), true);
    RunModal(dialog, [&](DialogDriver& d) {
      first.Detach();
      d.Key(VK_ESCAPE);
    });
  }
  EXPECT_EQ(link().setupAdapterCombo, nullptr);
  EXPECT_EQ(Settle(), std::vector<int>{-1});
  EXPECT_EQ(link().adapterSerials, Strings{"SIM00002"});
  EXPECT_EQ(link().openFlag, 0);
}

}  // namespace
}  // namespace velkon_test
