// CAN_Open's decision, CAN_GetAdapterList and CAN_ChangeAdapter, with the
// real setup dialog (headless Qt) driven where it shows.
#include "can_handle.h"
#include "setup_dialog.h"
#include "test_support.h"

#include "mfc/collections.h"
#include "mfc/dialog.h"
#include "mfc/testing.h"
#include "sim/bench.h"
#include "sim/devices.h"

#include <functional>
#include <memory>
#include <optional>

namespace {

using velkon_test::Box;
using velkon_test::RecordedBoxes;
using velkon_test::Warning;
using Driver = mfc::testing::DialogDriver;
using Action = std::function<void(Driver&)>;

// This name is a prefix of kB, so a lookup that compared only the beginning of a name would open
// the wrong device in the case where the settings name the second adapter.
constexpr const char* kA = "CAN USB Adapter";
constexpr const char* kB = "CAN USB Adapter 2";
// A device the driver reports but which is no CAN adapter: CAN_GetAdapterList counts it in its
// result and leaves it out of the names.
constexpr const char* kConverter = "USB Serial Converter";

struct Attached {
  std::string description;
  std::string serial;
  // The device is still found by enumeration; only the open call fails, each time it is tried.
  bool failsToOpen = false;
};
const Attached kAdapterA{kA, "SIM00001"};
const Attached kAdapterB{kB, "SIM00002"};
const Attached kSerialConverter{kConverter, "FT000001"};

// Both numbers tie the template to HostDialog: the constructor passes the first to CDialog, and
// the data exchange looks up the combo box by the second.
constexpr UINT kHostTemplate = 9102;
constexpr int kHostCombo = 1001;
const DialogResource kHostDialog(kHostTemplate, {"Host", 120, 60, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                                 "MS Shell Dlg", 8, {ComboBox(kHostCombo, 4, 4, 100, 60)}});

// A host program's dialog with its own adapter list.
class HostDialog : public CDialog {
 public:
  HostDialog() : CDialog(kHostTemplate) {}
  CComboBox combo;

 protected:
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    // Attaches combo to the window control when the dialog initialises, so the member can be used
    // by the time FromHostDialog's callback runs.
    DDX_Control(dx, kHostCombo, combo);
  }
};

// Picks the zero-based list entry before pressing OK. The entry is captured by value because the
// action runs later, inside the modal dialog.
Action Choose(int entry) {
  return [entry](Driver& d) {
    d.ChooseComboItem(IDC_ADAPTER_BOX, entry);
    d.Click(IDOK);
  };
}
// Confirms without touching the list. With no settings stored this selects nothing, and CAN_Open
// is expected to return 0 with the open error.
const Action kOk = [](Driver& d) { d.Click(IDOK); };
const Action kCancel = [](Driver& d) { d.Click(IDCANCEL); };

// One bench, one settings store and the host's dialog for a case.
class Host {
 public:
  // Attaches the devices first and registers the bench afterwards, which is why the registration
  // is held by pointer. The recorder is cleared last so that a case sees only the boxes of its own
  // calls.
  explicit Host(const std::vector<Attached>& attached) {
    for (const Attached& a : attached) {
      sim::Adapter& adapter = bench_.AddAdapter(a.description, a.serial);
      if (a.failsToOpen) adapter.FailAlways(sim::Op::Open, ftdi::kDeviceNotOpened);
      adapters_.push_back(&adapter);
    }
    registration_ = std::make_unique<sim::BenchRegistration>(bench_);
    MessageBoxRecorder().Clear();
  }
  // Drops any script still set. The script in Run captures this, and an exception thrown by the
  // call would skip the reset at the end of Run.
  ~Host() { mfc::testing::ScriptNextDialog({}); }

  // The default rate of 250 differs from the 500 the tests pass to CAN_Open, so an active rate of
  // 500 proves that the argument wins over the stored value.
  void StoreSettings(const std::string& name, std::uint32_t rate = 250) {
    CDLLWinReg reg;
    reg.OpenSettingsKey();
    reg.WriteSettingString(name, "AdapterName");
    reg.WriteSettingDword("AdapterBaudrate", rate);
  }

  // Runs `call`; `dialog` answers the setup dialog if it shows (and a dialog
  // that shows unasked is cancelled).
  void Run(const std::function<void()>& call, const std::optional<Action>& dialog = std::nullopt) {
    dialogShown = 0;
    mfc::testing::ScriptNextDialog([this, dialog](Driver& d) {
      // Counts every showing, including an unexpected one. Since that one is cancelled as well, a
      // wrong decision shows up as a wrong count and not as a test stuck in a modal loop.
      ++dialogShown;
      dialog ? (*dialog)(d) : kCancel(d);
    });
    call();
    // A script that was not used must not stay behind to answer a later dialog.
    mfc::testing::ScriptNextDialog({});
  }
  // Runs `call` from the host's own dialog, which has a combo box.
  void FromHostDialog(const std::function<void(HostDialog&)>& call) {
    HostDialog host;
    // The callback runs while the dialog is modal, so its combo box has a real window. EndDialog
    // is what lets RunModal return, and it is reached even if an ASSERT inside the call fails,
    // because that returns from the inner lambda only.
    mfc::testing::RunModal(host, [&](Driver&) {
      call(host);
      host.EndDialog(IDOK);
    });
  }

  // The description of the adapter the bench has open, "" when none.
  std::string OpenAdapter() const {
    for (const sim::Adapter* a : adapters_) {
      if (a->line().open) return a->description();
    }
    return "";
  }
  sim::Adapter& adapter(std::size_t i) { return *adapters_[i]; }

  int dialogShown = 0;

 private:
  velkon_test::ScopedSettingsStore store_;
  sim::Bench bench_{sim::BenchOptions{.realTime = true, .paced = false}};
  // Non-owning pointers into bench_, kept in the order of attachment; OpenAdapter reports the
  // first open one in that order.
  std::vector<sim::Adapter*> adapters_;
  // Declared after bench_, so it is destroyed before the bench it refers to.
  std::unique_ptr<sim::BenchRegistration> registration_;
};

class AdapterSelectionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so no dialog code runs
  // without an application object.
  void SetUp() override { ASSERT_TRUE(mfc::testing::EnsureApplication()); }
};

TEST_F(AdapterSelectionTest, OpenDecidesByTheAttachedAdaptersTheSettingsAndTheRequestedName) {
  // One row is a full situation and its whole outcome. An empty stored name means that no settings
  // are written at all, and requested is a plain pointer so that a row can pass null.
  struct Case {
    const char* name;
    std::vector<Attached> attached;
    std::optional<std::string> stored;  // AdapterName (with a rate)
    const char* requested;
    std::optional<Action> dialog;  // nullopt: the dialog must not show
    int result;
    std::vector<Box> boxes;
    std::string open;
  };
  // Expected twice when nothing is attached, but not at all when only the serial converter is
  // there: that case returns 0 silently.
  const std::string noAdapter = "No one USB-CAN Adapter\nnot connected to PC.";
  const Box openError = Warning("USB-CAN Adapter open Error!");
  // The rows show the order of choice. With A and B attached, B stored and "Foo" requested, B
  // opens without a dialog. With only A attached, nothing stored and "Foo" requested, the dialog
  // appears with a warning, and choosing entry 0 opens A. Where the dialog is cancelled, the
  // result is 0 and the open error comes last.
  const Case cases[] = {
      {"nothing attached", {}, std::nullopt, "", std::nullopt, 0, {Warning(noAdapter), Warning(noAdapter)}, ""},
      {"no adapter among the devices", {kSerialConverter}, kA, "", std::nullopt, 0, {}, ""},
      {"one adapter named by the settings", {kAdapterA}, kA, "", std::nullopt, 1, {}, kA},
      {"one adapter, no settings, chosen", {kAdapterA}, std::nullopt, "", Choose(0), 1, {}, kA},
      {"one adapter, no settings, OK without a choice", {kAdapterA}, std::nullopt, "", kOk, 0, {openError}, ""},
      {"two adapters, the settings name the second", {kAdapterA, kAdapterB}, kB, "", std::nullopt, 1, {}, kB},
      {"two adapters, the named one is absent",
       {kAdapterA, kAdapterB},
       "CAN gone",
       "",
       kCancel,
       0,
       {Warning("Requested any \"\" adapter\r\nSelect him from the list."), openError},
       ""},
      {"no settings, several adapters",
       {kAdapterA, kAdapterB},
       std::nullopt,
       "",
       Choose(1),
       1,
       {Warning("Select USB-CAN adapter from list")},
       kB},
      {"no settings, the requested adapter is absent",
       {kAdapterA},
       std::nullopt,
       "Foo",
       Choose(0),
       1,
       {Warning("Requested adapter: \"Foo\" be absent or busy.\r\nSelect another from list.")},
       kA},
      {"settings, the requested adapter is absent", {kAdapterA, kAdapterB}, kB, "Foo", std::nullopt, 1, {}, kB},
      {"settings, neither requested nor named attached", {kAdapterA}, "CAN gone", "Foo", kCancel, 0, {openError}, ""},
      {"null requested name matches nothing", {kAdapterA}, kA, nullptr, std::nullopt, 1, {}, kA},
      {"settings, an adapter and another device of the driver",
       {kAdapterA, kSerialConverter},
       kA,
       "",
       std::nullopt,
       1,
       {},
       kA},
      {"settings, two matching devices but another adapter beside",
       {kAdapterA, kSerialConverter, kAdapterB},
       "CAN gone",
       "",
       kCancel,
       0,
       {openError},
       ""},
      {"the only adapter fails to open",
       {Attached{kA, "SIM00001", true}},
       kA,
       "",
       kCancel,
       0,
       {Warning("Error: USB can`t open 'CAN USB Adapter'"), openError},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench and settings store for each row, so neither an open adapter nor a stored name
    // carries over.
    Host host(c.attached);
    if (c.stored) host.StoreSettings(*c.stored);
    CAN_HANDLE handle = nullptr;
    // None of the rows expects -9, so a call that never ran cannot pass as a result.
    int result = -9;
    host.Run([&] { result = CAN_Open(&handle, c.requested, 500); }, c.dialog);
    EXPECT_EQ(result, c.result);
    // A handle is delivered even when the open fails, so the CAN_Close below is needed in every
    // row. It has to come before host goes out of scope and takes the bench with it.
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(host.dialogShown, c.dialog ? 1 : 0);
    EXPECT_EQ(RecordedBoxes(), c.boxes);
    EXPECT_EQ(host.OpenAdapter(), c.open);
    if (!c.open.empty()) {
      EXPECT_EQ(handle->link.openFlag, 1);
      EXPECT_EQ(handle->link.activeRate, 500);
    }
    CAN_Close(handle);
  }
}

TEST_F(AdapterSelectionTest, OpenWithoutAVariableForTheHandleMakesNothing) {
  Host host({kAdapterA});
  // With A attached and named by the settings, the open would succeed; the null pointer alone is
  // what stops it.
  host.StoreSettings(kA);
  EXPECT_EQ(CAN_Open(nullptr, "", 500), 0);
  EXPECT_EQ(host.OpenAdapter(), "");
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(AdapterSelectionTest, AdapterListShowsTheAdaptersAndCountsEveryDevice) {
  // The converter sits between the adapters on purpose: three devices are counted, yet B must land
  // at index 1 with no gap for the skipped one.
  Host host({kAdapterA, kSerialConverter, kAdapterB});
  CStringArray names;
  // Has to be gone afterwards: the size check of 2 shows that the array is refilled and not
  // appended to.
  names.Add("stale");
  int result = -9;
  std::vector<std::string> items;
  std::string text;
  host.FromHostDialog([&](HostDialog& dlg) {
    result = CAN_GetAdapterList(&dlg.combo, &names);
    CString t;
    dlg.combo.GetWindowText(t);
    text = t.GetString();
    // The entries are copied out here because the combo box has no window once the dialog has
    // ended.
    for (int i = 0; i < dlg.combo.GetCount(); ++i) {
      CString e;
      dlg.combo.GetLBText(i, e);
      items.emplace_back(e.GetString());
    }
  });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(items, (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(text, kA);
  ASSERT_EQ(names.GetSize(), 2);
  EXPECT_STREQ(names[1].GetString(), kB);
  // Both outputs are optional; without them the call still returns the device count.
  EXPECT_EQ(CAN_GetAdapterList(nullptr, nullptr), 3);
  EXPECT_TRUE(RecordedBoxes().empty());
}

TEST_F(AdapterSelectionTest, AdapterListWithNothingAttachedSaysSo) {
  Host host({});
  std::vector<std::string> items;
  int result = -9;
  host.FromHostDialog([&](HostDialog& dlg) {
    // The earlier entry must be replaced by the placeholder text, not joined by it.
    dlg.combo.AddString("old");
    result = CAN_GetAdapterList(&dlg.combo, nullptr);
    for (int i = 0; i < dlg.combo.GetCount(); ++i) {
      CString e;
      dlg.combo.GetLBText(i, e);
      items.emplace_back(e.GetString());
    }
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(items, (std::vector<std::string>{"No CAN"}));
  EXPECT_EQ(RecordedBoxes(), (std::vector<Box>{Warning("USB-CAN Adapter\nnot connected to PC.")}));
}

TEST_F(AdapterSelectionTest, ChangeAdapterReopensOnlyForAnotherEntry) {
  Host host({kAdapterA, kAdapterB});
  host.StoreSettings(kA);
  CAN_HANDLE handle = nullptr;
  // The three results start at a value the function is not expected to return, so a step skipped
  // by the ASSERT below is noticed after the dialog closes.
  int same = -9, other = -9, none = -9;
  CAN_HANDLE before = nullptr;
  host.FromHostDialog([&](HostDialog& dlg) {
    ASSERT_EQ(CAN_Open(&handle, "", 500), 1);
    before = handle;
    CAN_GetAdapterList(&dlg.combo, nullptr);
    // Entry 0 is A, which is already open, so the result is 0 and the handle stays the same
    // object.
    dlg.combo.SetCurSel(0);
    same = CAN_ChangeAdapter(&dlg.combo, &handle);
    EXPECT_EQ(handle, before);
    // Even when nothing is reopened, the link takes note of the combo box it was given.
    EXPECT_EQ(handle->link.setupAdapterCombo, &dlg.combo);
    dlg.combo.SetCurSel(1);
    // The settings still name A: the new handle opens A again.
    other = CAN_ChangeAdapter(&dlg.combo, &handle);
    // Removes the selection. Having no entry is treated like having no change: 0, with the adapter
    // left open.
    dlg.combo.SetCurSel(-1);
    none = CAN_ChangeAdapter(&dlg.combo, &handle);
  });
  EXPECT_EQ(same, 0);
  EXPECT_EQ(other, 2);
  EXPECT_EQ(none, 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(host.OpenAdapter(), kA);
  EXPECT_EQ(handle->link.openFlag, 1);
  CAN_Close(handle);
  // A null combo box gives 0 whether the variable holds an old handle value or null.
  EXPECT_EQ(CAN_ChangeAdapter(nullptr, &handle), 0);
  CAN_HANDLE null = nullptr;
  EXPECT_EQ(CAN_ChangeAdapter(nullptr, &null), 0);
}

}  // namespace
