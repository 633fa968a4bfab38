// Dialogs built from templates, driven through their real widgets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mfc/dialog.h"
#include "mfc/testing.h"
#include "win/messagebox.h"

namespace {

using mfc::testing::DialogDriver;
using mfc::testing::RunModal;

constexpr int kList = 1001;
constexpr int kCombo = 1002;
constexpr int kEdit = 1003;
constexpr int kApply = 1004;
constexpr int kCheck = 1005;

const DialogResource kSample(200, DialogTemplate{
    "Sample", 200, 120, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, "MS Shell Dlg", 8,
    {
        DefPushButton("OK", IDOK, 150, 100, 40, 14),
        PushButton("Cancel", IDCANCEL, 105, 100, 40, 14),
        ListBox(kList, 5, 5, 90, 60, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP),
        ComboBox(kCombo, 100, 5, 90, 60),
        EditText(kEdit, 100, 25, 40, 12),
        PushButton("Apply", kApply, 100, 45, 40, 14),
        AutoCheckBox("Check", kCheck, 100, 65, 50, 10),
    }});

class SampleDialog : public CDialog {
 public:
  SampleDialog() : CDialog(200) {}
  std::vector<std::string> events;
  int value = 7;

 protected:
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kList, list);
    DDX_Text(dx, kEdit, value);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    list.AddString("alpha");
    list.AddString("beta");
    return TRUE;
  }
  void OnSelChange() { events.push_back("sel " + std::to_string(list.GetCaretIndex())); }
  void OnApply() { events.push_back("apply"); }
  DECLARE_MESSAGE_MAP()

 public:
  CListBox list;
};

BEGIN_MESSAGE_MAP(SampleDialog, CDialog)
  ON_LBN_SELCHANGE(kList, &SampleDialog::OnSelChange)
  ON_BN_CLICKED(kApply, &SampleDialog::OnApply)
END_MESSAGE_MAP()

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mfc::testing::EnsureApplication());
    MessageBoxRecorder().Clear();
  }
};

TEST_F(DialogTest, ClicksReachTheMessageMapAndOkSavesTheData) {
  SampleDialog dlg;
  const INT_PTR result = RunModal(dlg, [&](DialogDriver& d) {
    d.Click(kList, 1);
    d.Click(kApply);
    ::SetWindowTextA(d.Item(kEdit), "42");
    d.Click(IDOK);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(dlg.events, (std::vector<std::string>{"sel 1", "apply"}));
  EXPECT_EQ(dlg.value, 42);
  EXPECT_EQ(dlg.list.m_hWnd, 0u);
}

TEST_F(DialogTest, EnterWithABadFieldShowsTheMessageAndFocusesTheField) {
  SampleDialog dlg;
  bool focused = false;
  const INT_PTR result = RunModal(dlg, [&](DialogDriver& d) {
    ::SetWindowTextA(d.Item(kEdit), "x1");
    d.Key(VK_RETURN, kList);
    focused = d.HasFocus(kEdit);
    d.Key(VK_ESCAPE);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(focused);
  ASSERT_EQ(MessageBoxRecorder().Count(), 1u);
  EXPECT_EQ(MessageBoxRecorder().Boxes()[0].text, "Enter an integer.");
}

}  // namespace
