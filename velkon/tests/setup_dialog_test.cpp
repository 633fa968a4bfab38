// "Communication setup" with its real controls (headless Qt), on the
// simulated bench: what it lists, and what OK, Cancel and Esc leave behind.
#include "bench_fixture.h"
#include "library_module.h"
#include "setup_dialog.h"

#include "mfc/dialog.h"
#include "mfc/testing.h"

#include <QImage>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

using velkon_test::Box;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;
using Driver = mfc::testing::DialogDriver;
using Items = std::vector<std::string>;

constexpr const char* kB = "CAN USB Adapter 2";
constexpr const char* kBSerial = "SIM00002";
const Items kSpeeds = {"AUTO", "100", "125", "200", "250", "500", "1000"};

class SetupDialogTest : public velkon_test::BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    ASSERT_TRUE(mfc::testing::EnsureApplication());
  }

  // A handle that has listed the adapters but opened none, as CAN_Open
  // leaves it before the dialog.
  void Listed() {
    handle = new CCanHandle;
    ASSERT_GE(handle->link.EnumerateAdapters("CAN"), 0);
    MessageBoxRecorder().Clear();
  }

  std::string StoredName() {
    std::string v = "<none>";
    handle->link.settings.ReadSettingString("AdapterName", v);
    return v;
  }
  std::uint32_t StoredRate() {
    std::uint32_t v = 0xFFFFFFFF;
    handle->link.settings.ReadSettingDword("AdapterBaudrate", &v);
    return v;
  }
  // Rate commands the adapter has received so far.
  std::size_t RateCommands(const sim::Adapter& a) const {
    std::size_t n = 0;
    for (const sim::HostFrame& f : a.hostFrames()) n += f.command >= 1 && f.command <= 7;
    return n;
  }

  // Runs the dialog; `script` acts on it like a user.
  INT_PTR Run(const std::function<void(Driver&)>& script) {
    AFX_MANAGE_STATE(LibraryModuleState());  // as CAN_Setup_Dialog shows it
    CSTP_Dlg dialog(nullptr, handle);
    return mfc::testing::RunModal(dialog, script);
  }
};

TEST_F(SetupDialogTest, ListsTheAdaptersAndSelectsTheOneLastOpened) {
  bench.AddAdapter("USB Serial Converter", "FT000001");
  bench.AddAdapter(kB, kBSerial);
  Listed();
  handle->link.settings.WriteSettingString(kBSerial, "AdapterSerial");
  handle->link.adapterBaudrate = 125;
  Run([&](Driver& d) {
    EXPECT_EQ(d.Items(IDC_ADAPTER_BOX), (Items{velkon_test::kAdapterName, kB}));
    EXPECT_EQ(d.Text(IDC_ADAPTER_BOX), kB);
    EXPECT_TRUE(d.Enabled(IDC_ADAPTER_BOX));
    // Inserted at fixed positions: the sorted box keeps that order.
    EXPECT_EQ(d.Items(IDC_SPEED_BOX), kSpeeds);
    EXPECT_EQ(d.Text(IDC_SPEED_BOX), "125");
    EXPECT_EQ(d.Text(IDC_SELECT_ADAPTER), "Select Adapter");
    EXPECT_EQ(d.Text(IDC_SELECT_SPEED), "Select Speed");
    EXPECT_EQ(d.Text(IDOK), "OK");
    // Placed in dialog units of its font.
    const CSize base = DialogBaseUnits("MS Shell Dlg", 8);
    const CRect ok = d.ItemRect(IDOK);
    const CRect expected = DialogUnitsToPixels(base, 90, 36, 29, 14);
    EXPECT_EQ(ok.left, expected.left);
    EXPECT_EQ(ok.Width(), expected.Width());
    EXPECT_EQ(handle->link.setupAdapterCombo, &static_cast<CSTP_Dlg&>(d.Dialog()).adapterBox);
    d.Key(VK_ESCAPE);
  });
  EXPECT_EQ(handle->link.selectedIndex, 1);
  EXPECT_EQ(handle->link.setupAdapterCombo, nullptr);
  EXPECT_EQ(handle->link.setupSpeedCombo, nullptr);
}

TEST_F(SetupDialogTest, WritesThePictureWithTwoAdapters) {
  bench.AddAdapter(kB, kBSerial);
  Listed();
  handle->link.adapterBaudrate = 500;
  handle->link.settings.WriteSettingString(velkon_test::kAdapterSerial, "AdapterSerial");
  QImage picture;
  Run([&](Driver& d) {
    picture = d.Grab();
    d.Click(IDCANCEL);
  });
  ASSERT_FALSE(picture.isNull());
  EXPECT_GT(picture.width(), 100);
  const std::filesystem::path out = std::filesystem::path(VELKON_TEST_OUTPUT_DIR) / "communication_setup.png";
  EXPECT_TRUE(picture.save(QString::fromStdString(out.string()), "PNG"));
}

TEST_F(SetupDialogTest, NoAdapterAttachedDisablesBothBoxes) {
  adapter.Detach();
  Listed();
  handle->link.adapterName = "Old";
  Run([&](Driver& d) {
    EXPECT_EQ(d.Items(IDC_ADAPTER_BOX), (Items{"No CAN"}));
    EXPECT_EQ(d.Text(IDC_ADAPTER_BOX), "No CAN");
    EXPECT_FALSE(d.Enabled(IDC_ADAPTER_BOX));
    EXPECT_EQ(d.Items(IDC_SPEED_BOX), (Items{"Disabled"}));
    EXPECT_FALSE(d.Enabled(IDC_SPEED_BOX));
    d.Click(IDOK);
  });
  EXPECT_EQ(RecordedBoxes(), (std::vector<Box>{Warning("No one USB-CAN Adapter\nnot connected to PC.")}));
  EXPECT_EQ(handle->link.adapterName, "No CAN");
  EXPECT_EQ(StoredName(), "No CAN");
  EXPECT_EQ(StoredRate(), 0xFFFFFFFFu);
  EXPECT_EQ(handle->link.openFlag, 0);
}

TEST_F(SetupDialogTest, ChoosingTheAdapterAndARateOpensItAndSendsTheRate) {
  Listed();
  handle->link.adapterBaudrate = 300;  // not listed: nothing selected
  const INT_PTR result = Run([&](Driver& d) {
    EXPECT_EQ(d.Text(IDC_ADAPTER_BOX), "");  // no stored serial
    EXPECT_EQ(d.Text(IDC_SPEED_BOX), "");
    d.ChooseComboItem(IDC_ADAPTER_BOX, 0);
    d.ChooseComboItem(IDC_SPEED_BOX, 4);
    d.Click(IDOK);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(handle->link.openFlag, 1);
  EXPECT_TRUE(adapter.line().open);
  EXPECT_EQ(StoredName(), velkon_test::kAdapterName);
  EXPECT_EQ(StoredRate(), 250u);
  EXPECT_TRUE(velkon_test::Eventually([&] { return adapter.bitRate() == 250; }));
}

// What the speed box's text makes of the stored rate, and what is sent.
TEST_F(SetupDialogTest, SpeedTextDecidesTheRate) {
  struct Case {
    const char* typed;
    std::uint32_t stored;
  };
  const Case cases[] = {
      {"800", 500},         // stored as typed, then snapped by the rate setting
      {"AUTO", 125},        // not a number: the rate stored last is sent again
      {"", 125},            //
      {"250kbit", 250},     // the leading digits
      {"-5", 125},          // no sign
      {"99999999999", 125}, // beyond any rate
      {" 100", 125},        // starts with a blank
      {"0", 0},             // AUTO by number
  };
  Listed();
  handle->link.adapterName = velkon_test::kAdapterName;
  ASSERT_EQ(handle->link.OpenAdapter(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Every earlier rate command has reached the bench: the last case waited
    // for its own, and opening the adapter sends none.
    const std::size_t before = RateCommands(adapter) + 1;
    handle->link.SetBitRate(125);
    // Its command may still be on its way to the bench; counted from here, the
    // dialog's would be counted with it.
    ASSERT_TRUE(velkon_test::Eventually([&] { return RateCommands(adapter) == before; }, std::chrono::seconds(20)));
    Run([&](Driver& d) {
      SetWindowTextA(d.Item(IDC_SPEED_BOX), "");
      if (*c.typed) d.Type(IDC_SPEED_BOX, c.typed);
      d.Click(IDOK);
    });
    EXPECT_EQ(StoredRate(), c.stored);
    EXPECT_EQ(handle->link.activeRate, static_cast<std::int32_t>(c.stored));
    EXPECT_TRUE(velkon_test::Eventually([&] { return RateCommands(adapter) == before + 1; }));
  }
}

TEST_F(SetupDialogTest, OkWithoutChangesReopensNothingAndSendsTheRateAgain) {
  Listed();
  handle->link.adapterName = velkon_test::kAdapterName;
  ASSERT_EQ(handle->link.OpenAdapter(), 1);
  handle->link.SetBitRate(500);
  handle->link.settings.WriteSettingString("SIM00009", "AdapterSerial");  // selects nothing
  ASSERT_TRUE(velkon_test::Eventually([&] { return adapter.bitRate() == 500; }));
  const std::size_t rates = RateCommands(adapter);
  const DWORD resets = adapter.line().resets;
  Run([&](Driver& d) { d.Key(VK_RETURN); });
  EXPECT_EQ(handle->link.openFlag, 1);
  EXPECT_EQ(adapter.line().resets, resets);  // neither closed nor opened again
  EXPECT_EQ(handle->link.adapterName, velkon_test::kAdapterName);  // empty edit field: kept
  EXPECT_TRUE(velkon_test::Eventually([&] { return RateCommands(adapter) == rates + 1; }));
}

TEST_F(SetupDialogTest, AnotherAdapterOnAnOpenLinkIsOpenedInstead) {
  sim::Adapter& second = bench.AddAdapter(kB, kBSerial);
  Listed();
  handle->link.adapterName = velkon_test::kAdapterName;
  ASSERT_EQ(handle->link.OpenAdapter(), 1);
  handle->link.SetBitRate(250);
  Run([&](Driver& d) {
    EXPECT_EQ(d.Text(IDC_ADAPTER_BOX), velkon_test::kAdapterName);  // the serial stored by the open
    d.ChooseComboItem(IDC_ADAPTER_BOX, 1);
    d.Click(IDOK);
  });
  EXPECT_FALSE(adapter.line().open);
  EXPECT_TRUE(second.line().open);
  EXPECT_EQ(handle->link.openName, kB);
  EXPECT_EQ(StoredName(), kB);
  EXPECT_TRUE(velkon_test::Eventually([&] { return second.bitRate() == 250; }));
}

TEST_F(SetupDialogTest, CancelEscapeAndTheCloseBoxChangeNothing) {
  const std::function<void(Driver&)> ways[] = {
      [](Driver& d) { d.Click(IDCANCEL); },
      [](Driver& d) { d.Key(VK_ESCAPE); },
      [](Driver& d) { d.CloseBox(); },
  };
  Listed();
  handle->link.settings.WriteSettingString(velkon_test::kAdapterSerial, "AdapterSerial");
  for (const auto& way : ways) {
    const INT_PTR result = Run([&](Driver& d) {
      d.ChooseComboItem(IDC_ADAPTER_BOX, 0);
      d.ChooseComboItem(IDC_SPEED_BOX, 6);
      way(d);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(handle->link.openFlag, 0);
    EXPECT_EQ(StoredName(), "<none>");
    EXPECT_EQ(StoredRate(), 0xFFFFFFFFu);
    EXPECT_FALSE(adapter.line().open);
  }
}

// Whatever is typed as the adapter: two or more characters are taken and
// stored; an open of a name no adapter has fails without a message.
TEST_F(SetupDialogTest, TypedAdapterNames) {
  struct Case {
    std::string typed;
    std::string name;  // adapterName afterwards
    bool opened;
  };
  const Case cases[] = {
      {"x", "", false},
      {"No such adapter", "No such adapter", false},
      {std::string(300, 'n'), std::string(300, 'n'), false},
      {"Caf\xE9 \xB5", "Caf\xE9 \xB5", false},
      {velkon_test::kAdapterName, velkon_test::kAdapterName, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.substr(0, 20));
    Listed();
    Run([&](Driver& d) {
      // Keys carry ASCII only; 8-bit text goes in as the edit field's text.
      const bool ascii = std::all_of(c.typed.begin(), c.typed.end(), [](char ch) { return ch > 0; });
      if (ascii) {
        d.Type(IDC_ADAPTER_BOX, c.typed);
      } else {
        SetWindowTextA(d.Item(IDC_ADAPTER_BOX), c.typed.c_str());
      }
      d.Click(IDOK);
    });
    EXPECT_EQ(handle->link.adapterName, c.name);
    EXPECT_EQ(handle->link.openFlag, c.opened ? 1 : 0);
    EXPECT_TRUE(RecordedBoxes().empty());
    CAN_Close(handle);
    handle = nullptr;
  }
}

// The device list of the last scan, after OK: ready for a search when the
// link opened, disabled when not, and left alone once its window has gone.
TEST_F(SetupDialogTest, ScanListAfterOk) {
  constexpr UINT kHost = 9103;
  constexpr int kList = 1000;
  static const DialogResource hostTemplate(kHost, {"Host", 120, 80, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                                   "MS Shell Dlg", 8, {ListBox(kList, 4, 4, 100, 60)}});
  struct Host : CDialog {
    Host() : CDialog(kHost) {}
    CListBox list;
    void DoDataExchange(CDataExchange* dx) override {
      CDialog::DoDataExchange(dx);
      DDX_Control(dx, kList, list);
    }
  };
  Listed();
  for (const char* adapterName : {"Nothing by that name", velkon_test::kAdapterName}) {
    SCOPED_TRACE(adapterName);
    Host host;
    mfc::testing::RunModal(host, [&](Driver& h) {
      CAN_GetDeviceListLBox(handle, &host.list, 0x80, 0x81, nullptr, nullptr);
      mfc::testing::ScriptNextDialog([&](Driver& d) {
        d.Type(IDC_ADAPTER_BOX, adapterName);
        d.Click(IDOK);
      });
      CAN_Setup_Dialog(0, handle);
      mfc::testing::ScriptNextDialog({});
      const bool open = handle->link.openFlag == 1;
      EXPECT_EQ(h.Enabled(kList), open);
      EXPECT_EQ(h.Items(kList), open ? Items{"Click for search"} : Items{});
      host.EndDialog(IDOK);
    });
  }
  // The host's list box has gone: OK leaves it alone.
  handle->link.CloseAdapter();
  Run([&](Driver& d) { d.Click(IDOK); });
  EXPECT_EQ(handle->link.openFlag, 1);
}

TEST_F(SetupDialogTest, NullHandleShowsNothing) {
  CAN_Setup_Dialog(0, nullptr);
  EXPECT_TRUE(RecordedBoxes().empty());
}

}  // namespace
