// Controls driven by their standard messages and by user input.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mfc/dialog.h"
#include "mfc/testing.h"
#include "win/messagebox.h"

namespace {

using mfc::testing::DialogDriver;
using mfc::testing::RunModal;

// These ids tie the template, the data exchange and the message map together; a control missing
// from one of them is not created, not attached or not heard.
constexpr int kList = 101;
constexpr int kSortedList = 102;
constexpr int kCombo = 103;
constexpr int kSortedCombo = 104;
constexpr int kEdit = 105;
constexpr int kSlider = 106;
constexpr int kProgress = 107;
constexpr int kPicture = 108;
constexpr int kCheck = 109;
constexpr int kListCombo = 110;

// Registered under number 300, which the ControlsDialog constructor asks for. List and combo boxes
// come with and without the sort style, because adding an entry behaves differently in the two.
const DialogResource kControls(300, DialogTemplate{
    "Controls", 240, 160, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, "MS Shell Dlg", 8,
    {
        ListBox(kList, 5, 5, 70, 50, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP),
        ListBox(kSortedList, 80, 5, 70, 50, LBS_NOTIFY | LBS_SORT | WS_VSCROLL | WS_BORDER | WS_TABSTOP),
        ComboBox(kCombo, 155, 5, 80, 60, CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP),
        ComboBox(kSortedCombo, 155, 25, 80, 60, CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP),
        ComboBox(kListCombo, 155, 45, 80, 60, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP),
        EditText(kEdit, 5, 60, 60, 12),
        Control("", kSlider, TRACKBAR_CLASSA, TBS_NOTICKS | WS_TABSTOP, 5, 80, 107, 16, WS_EX_STATICEDGE),
        Control("", kProgress, PROGRESS_CLASSA, PBS_SMOOTH, 5, 100, 200, 9),
        Control("", kPicture, WC_STATICA, SS_BITMAP | SS_CENTERIMAGE | SS_REALSIZEIMAGE, 5, 115, 11, 10),
        AutoCheckBox("Verify", kCheck, 80, 60, 40, 10),
    }});

// Records the notifications the controls send.
class ControlsDialog : public CDialog {
 public:
  ControlsDialog() : CDialog(300) {}
  // The handlers append here in the order the notifications arrive, so a test can check the order
  // as well as the number of them. Nothing clears it; each test starts with a new dialog object.
  std::vector<std::string> events;
  CListBox list, sortedList;
  CComboBox combo, sortedCombo, listCombo;
  CEdit edit;
  CSliderCtrl slider;
  CProgressCtrl progress;
  CStatic picture;
  CButton check;

 protected:
  // Attaches each member to the control with its id. The members act on real windows only while
  // the dialog is open, so tests use them inside the script.
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Control(dx, kList, list);
    DDX_Control(dx, kSortedList, sortedList);
    DDX_Control(dx, kCombo, combo);
    DDX_Control(dx, kSortedCombo, sortedCombo);
    DDX_Control(dx, kListCombo, listCombo);
    DDX_Control(dx, kEdit, edit);
    DDX_Control(dx, kSlider, slider);
    DDX_Control(dx, kProgress, progress);
    DDX_Control(dx, kPicture, picture);
    DDX_Control(dx, kCheck, check);
  }
  // The caret index stands for the entry the user acted on: a click on the second entry records
  // "LBN_SELCHANGE 1".
  void OnListSel() { events.push_back("LBN_SELCHANGE " + std::to_string(list.GetCaretIndex())); }
  void OnListDbl() { events.push_back("LBN_DBLCLK"); }
  void OnComboSel() { events.push_back("CBN_SELCHANGE " + std::to_string(combo.GetCurSel())); }
  // The state is read after the button has toggled, so the number is the new state and not the one
  // before the click.
  void OnCheck() { events.push_back("BN_CLICKED " + std::to_string(check.GetCheck())); }
  // The position argument is filled in only for the two thumb codes, 4 and 5; the other codes
  // carry 0. The slider's own position is therefore recorded as a third number.
  afx_msg void OnHScroll(UINT code, UINT pos, CScrollBar* source) {
    // A trackbar also arrives as a CScrollBar pointer, so only the address is compared and the
    // slider is never used through the wrong type. A different source adds " foreign", which makes
    // the comparison with the expected events fail.
    const bool fromSlider = source == reinterpret_cast<CScrollBar*>(&slider);
    events.push_back("WM_HSCROLL " + std::to_string(code) + " " + std::to_string(pos) + " " +
                     std::to_string(slider.GetPos()) + (fromSlider ? "" : " foreign"));
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ControlsDialog, CDialog)
  ON_LBN_SELCHANGE(kList, &ControlsDialog::OnListSel)
  ON_LBN_DBLCLK(kList, &ControlsDialog::OnListDbl)
  ON_CBN_SELCHANGE(kCombo, &ControlsDialog::OnComboSel)
  ON_BN_CLICKED(kCheck, &ControlsDialog::OnCheck)
  ON_WM_HSCROLL()
END_MESSAGE_MAP()

class ControlsTest : public ::testing::Test {
 protected:
  // The recorder is shared between tests, so boxes left by an earlier one must go before this one
  // counts its own.
  void SetUp() override {
    ASSERT_TRUE(mfc::testing::EnsureApplication());
    MessageBoxRecorder().Clear();
  }
  // Runs the dialog with `script`, then closes it.
  void Run(const std::function<void(DialogDriver&)>& script) {
    // The script runs while the dialog is open, and Escape ends it afterwards. A failed ASSERT
    // inside a script returns from the script alone, so the dialog is still closed. Events can be
    // read after Run returns.
    RunModal(dlg, [&](DialogDriver& d) {
      script(d);
      d.Key(VK_ESCAPE);
    });
  }
  ControlsDialog dlg;
};

LRESULT Send(HWND h, UINT m, WPARAM w = 0, LPARAM l = 0) { return SendMessageA(h, m, w, l); }
LPARAM Str(const char* s) { return reinterpret_cast<LPARAM>(s); }

// One message to a list or combo box, its result and the entries afterwards.
struct BoxStep {
  UINT message;
  WPARAM wParam;
  const char* text;  // lParam when not null
  LRESULT result;
  std::vector<std::string> entries;
};

// Compares the complete entries after every message, so a refused message that still changed the
// list is noticed. Steps build on one another: after a failure the later ones still run and may
// fail as a consequence.
void RunSteps(HWND box, const std::vector<BoxStep>& steps, DialogDriver& d, int id) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const BoxStep& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(Send(box, s.message, s.wParam, s.text ? Str(s.text) : 0), s.result);
    EXPECT_EQ(d.Items(id), s.entries);
  }
}

TEST_F(ControlsTest, ListBoxAddInsertDeleteResetAndSelection) {
  Run([&](DialogDriver& d) {
    const HWND list = d.Item(kList);
    // In this table -1 has three meanings: append for LB_INSERTSTRING, clear the selection for
    // LB_SETCURSEL, and search from the start for the two find messages.
    const WPARAM end = static_cast<WPARAM>(-1);
    // Adding answers the new index, deleting answers the number of entries left (four become 3).
    // Clearing the selection answers LB_ERR even though it works, so LB_GETCURSEL follows it.
    // Moving the caret to 2 selects nothing, and WM_CLEAR leaves the entries alone;
    // LB_RESETCONTENT is what empties the box.
    RunSteps(list,
             {{LB_ADDSTRING, 0, "ID: 0x81 b", 0, {"ID: 0x81 b"}},
              {LB_ADDSTRING, 0, "ID: 0x80 a", 1, {"ID: 0x81 b", "ID: 0x80 a"}},
              {LB_INSERTSTRING, 0, "Scan..", 0, {"Scan..", "ID: 0x81 b", "ID: 0x80 a"}},
              {LB_INSERTSTRING, end, "last", 3, {"Scan..", "ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_INSERTSTRING, 9, "beyond", LB_ERR, {"Scan..", "ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_DELETESTRING, 0, nullptr, 3, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_DELETESTRING, 3, nullptr, LB_ERR, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_GETCOUNT, 0, nullptr, 3, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_SETCURSEL, 1, nullptr, 1, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_GETCURSEL, 0, nullptr, 1, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_GETCARETINDEX, 0, nullptr, 1, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_SETCURSEL, 5, nullptr, LB_ERR, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_SETCURSEL, end, nullptr, LB_ERR, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_GETCURSEL, 0, nullptr, LB_ERR, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_SETCARETINDEX, 2, nullptr, LB_OKAY, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_GETCARETINDEX, 0, nullptr, 2, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_GETCURSEL, 0, nullptr, LB_ERR, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_FINDSTRINGEXACT, end, "LAST", 2, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_FINDSTRING, end, "ID: 0x80", 1, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {WM_CLEAR, 0, nullptr, 0, {"ID: 0x81 b", "ID: 0x80 a", "last"}},
              {LB_RESETCONTENT, 0, nullptr, 0, {}},
              {LB_GETCOUNT, 0, nullptr, 0, {}},
              {LB_GETCURSEL, 0, nullptr, LB_ERR, {}}},
             d, kList);
    // Program changes notify nobody.
    EXPECT_TRUE(dlg.events.empty());
  });
}

TEST_F(ControlsTest, SortedListBoxOrdersWithoutCaseAndInsertDoesNotSort) {
  Run([&](DialogDriver& d) {
    const HWND list = d.Item(kSortedList);
    // LB_ADDSTRING answers the sorted place: "Alpha" gets 0 although "beta" was there first.
    // LB_INSERTSTRING takes the index as given, so "zulu" stays in front.
    RunSteps(list,
             {{LB_ADDSTRING, 0, "beta", 0, {"beta"}},
              {LB_ADDSTRING, 0, "Alpha", 0, {"Alpha", "beta"}},
              {LB_ADDSTRING, 0, "gamma", 2, {"Alpha", "beta", "gamma"}},
              {LB_INSERTSTRING, 0, "zulu", 0, {"zulu", "Alpha", "beta", "gamma"}}},
             d, kSortedList);
  });
}

TEST_F(ControlsTest, EightBitTextComesBackByteForByte) {
  Run([&](DialogDriver& d) {
    // The last two bytes are not valid UTF-8, so a conversion that assumed it would lose them. The
    // length is counted in bytes: seven for "Sensor " and two more make 9.
    const char name[] = "Sensor \xE9\xFF";
    EXPECT_EQ(dlg.list.AddString(name), 0);
    CString back;
    dlg.list.GetText(0, back);
    EXPECT_EQ(back, name);
    EXPECT_EQ(dlg.list.GetTextLen(0), static_cast<int>(std::strlen(name)));
    ::SetWindowTextA(d.Item(kEdit), name);
    EXPECT_EQ(d.Text(kEdit), name);
    // A short buffer gets what fits, terminated.
    char small[5];
    // The result leaves out the terminator: five bytes hold four characters and the null.
    EXPECT_EQ(GetWindowTextA(d.Item(kEdit), small, sizeof small), 4);
    EXPECT_STREQ(small, "Sens");
  });
}

TEST_F(ControlsTest, UserSelectionNotifiesAndDoubleClickFollows) {
  Run([&](DialogDriver& d) {
    dlg.list.AddString("one");
    dlg.list.AddString("two");
    // Starting from entry 0 makes the click on entry 1 a real change of selection.
    dlg.list.SetCurSel(0);  // no notification
    d.Click(kList, 1);
    // The first press of the double click moves the selection back to 0 and reports that, so
    // LBN_SELCHANGE comes before LBN_DBLCLK.
    d.DoubleClick(kList, 0);
  });
  EXPECT_EQ(dlg.events, (std::vector<std::string>{"LBN_SELCHANGE 1", "LBN_SELCHANGE 0", "LBN_DBLCLK"}));
}

TEST_F(ControlsTest, DropDownComboSelectsIntoItsEditFieldAndClearsOnlyTheSelection) {
  Run([&](DialogDriver& d) {
    const HWND combo = d.Item(kCombo);
    const WPARAM none = static_cast<WPARAM>(-1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(combo, CB_INSERTSTRING, static_cast<WPARAM>(i), Str(i == 0 ? "AUTO" : i == 1 ? "100" : "125")), i);
    EXPECT_EQ(d.Text(kCombo), "");  // adding selects nothing
    EXPECT_EQ(Send(combo, CB_GETCURSEL), CB_ERR);
    EXPECT_EQ(Send(combo, CB_SETCURSEL, 2), 2);
    EXPECT_EQ(d.Text(kCombo), "125");
    EXPECT_EQ(Send(combo, CB_SETCURSEL, none), CB_ERR);
    EXPECT_EQ(d.Text(kCombo), "");
    EXPECT_EQ(Send(combo, CB_SETCURSEL, 1), 1);
    // WM_CLEAR removes the selected part of the edit field only.
    Send(combo, CB_SETEDITSEL, 0, MAKELPARAM(0, 1));
    // The edit field shows "100" and the range 0 to 1 covers its "1", so "00" remains. The entry
    // in the list keeps its full text.
    Send(combo, WM_CLEAR);
    EXPECT_EQ(d.Text(kCombo), "00");
    EXPECT_EQ(d.Items(kCombo), (std::vector<std::string>{"AUTO", "100", "125"}));
    // Deleting answers the number left, 2. "125" moves from index 2 to index 1, where GetLBText
    // finds it below.
    EXPECT_EQ(Send(combo, CB_DELETESTRING, 0), 2);
    EXPECT_EQ(Send(combo, CB_DELETESTRING, 7), CB_ERR);
    CString text;
    dlg.combo.GetLBText(1, text);
    EXPECT_EQ(text, "125");
    // Typed text is the box's text; the list is unchanged.
    Send(combo, CB_SETCURSEL, none);
    // The selection was cleared just before, so the field is empty and holds exactly what is
    // typed.
    d.Type(kCombo, "800");
    EXPECT_EQ(d.Text(kCombo), "800");
    EXPECT_EQ(Send(combo, CB_GETCOUNT), 2);
    // Resetting also empties the edit field, including text that was typed and never in the list.
    Send(combo, CB_RESETCONTENT);
    EXPECT_EQ(Send(combo, CB_GETCOUNT), 0);
    EXPECT_EQ(d.Text(kCombo), "");
  });
}

TEST_F(ControlsTest, SortedComboAndDropDownList) {
  Run([&](DialogDriver& d) {
    // The order is that of text, not of numbers: "1000" comes before "500" because the first
    // character decides.
    for (const char* s : {"500", "AUTO", "1000", "100"}) dlg.sortedCombo.AddString(s);
    EXPECT_EQ(d.Items(kSortedCombo), (std::vector<std::string>{"100", "1000", "500", "AUTO"}));
    // As with the list box, an explicit index wins over the sort style.
    EXPECT_EQ(dlg.sortedCombo.InsertString(0, "zz"), 0);
    dlg.listCombo.AddString("No CAN");
    EXPECT_EQ(dlg.listCombo.SetCurSel(0), 0);
    EXPECT_EQ(d.Text(kListCombo), "No CAN");
  });
}

TEST_F(ControlsTest, ChoosingAnEntryNotifiesAlsoForTheSameEntry) {
  Run([&](DialogDriver& d) {
    dlg.combo.AddString("CAN A");
    dlg.combo.AddString("CAN B");
    dlg.combo.SetCurSel(1);
    d.ChooseComboItem(kCombo, 0);
    // The selection is already 0 and the choice is still reported, so a handler must not take the
    // notification as proof of a change. SetCurSel above adds no event.
    d.ChooseComboItem(kCombo, 0);
    EXPECT_EQ(d.Text(kCombo), "CAN A");
  });
  EXPECT_EQ(dlg.events, (std::vector<std::string>{"CBN_SELCHANGE 0", "CBN_SELCHANGE 0"}));
}

TEST_F(ControlsTest, EditLimitStopsTypingButNotTheProgram) {
  Run([&](DialogDriver& d) {
    dlg.edit.LimitText(4);
    EXPECT_EQ(dlg.edit.GetLimitText(), 4u);
    // Six characters are typed and the limit of four keeps "0x81". Text set by the program below
    // is 13 characters long and is kept whole.
    d.Type(kEdit, "0x8123");
    EXPECT_EQ(d.Text(kEdit), "0x81");
    dlg.edit.SetWindowText("a longer text");
    EXPECT_EQ(d.Text(kEdit), "a longer text");
    dlg.edit.SetSel(0, 2);
    dlg.edit.Clear();
    EXPECT_EQ(d.Text(kEdit), "longer text");
  });
}

TEST_F(ControlsTest, CheckBoxTogglesOnClickAndTellsItsState) {
  Run([&](DialogDriver& d) {
    dlg.check.SetCheck(BST_CHECKED);  // no notification
    // The box was checked by the program, so the first click unchecks it and records 0; the second
    // records 1.
    d.Click(kCheck);
    EXPECT_EQ(dlg.check.GetCheck(), BST_UNCHECKED);
    d.Click(kCheck);
  });
  EXPECT_EQ(dlg.events, (std::vector<std::string>{"BN_CLICKED 0", "BN_CLICKED 1"}));
}

TEST_F(ControlsTest, TrackbarKeysScrollByLineAndPageAndEndTheScroll) {
  Run([&](DialogDriver& d) {
    dlg.slider.SetLineSize(1);
    dlg.slider.SetRange(0, 1023);
    dlg.slider.SetPageSize(16);
    dlg.slider.SetPos(512);  // no notification
    EXPECT_EQ(dlg.slider.GetRangeMax(), 1023);
    // One line right takes 512 to 513, page down adds 16 for 529, page up returns to 513, and Home
    // goes to 0. Each key gives two events: its own code, then code 8 for the end of the scroll.
    d.Key(VK_RIGHT, kSlider);
    d.Key(VK_NEXT);
    d.Key(VK_PRIOR);
    d.Key(VK_HOME);
    // A position past the range is held at the maximum, and like other program changes it sends
    // nothing: the expected events end with Home.
    dlg.slider.SetPos(5000);
    EXPECT_EQ(dlg.slider.GetPos(), 1023);
  });
  EXPECT_EQ(dlg.events, (std::vector<std::string>{
                            "WM_HSCROLL 1 0 513", "WM_HSCROLL 8 0 513",   // line down, end
                            "WM_HSCROLL 3 0 529", "WM_HSCROLL 8 0 529",   // page down, end
                            "WM_HSCROLL 2 0 513", "WM_HSCROLL 8 0 513",   // page up, end
                            "WM_HSCROLL 6 0 0", "WM_HSCROLL 8 0 0"}));    // top, end
}

TEST_F(ControlsTest, DraggingTheThumbTracksAndEndsWithPositionAndEnd) {
  // Starts outside the slider's range, so a value that was never read cannot pass for a position.
  int position = -1;
  Run([&](DialogDriver& d) {
    dlg.slider.SetRange(0, 1023);
    dlg.slider.SetPos(0);
    d.DragSlider(kSlider, 512);
    position = dlg.slider.GetPos();
  });
  // One tracking event, the final position and the end are the least a drag gives. Stopping here
  // also keeps the index size() - 2 below from wrapping around on an empty vector.
  ASSERT_GE(dlg.events.size(), 3u);
  // Tracking while it moves, then the position and the end when released.
  const std::string last = std::to_string(position);
  // Code 4 carries the position as its argument, so the number appears twice; the closing code 8
  // carries 0.
  EXPECT_EQ(dlg.events[dlg.events.size() - 2], "WM_HSCROLL 4 " + last + " " + last);
  EXPECT_EQ(dlg.events.back(), "WM_HSCROLL 8 0 " + last);
  // Only the start of the text is compared, because the first tracked position depends on how the
  // drag moves.
  EXPECT_EQ(dlg.events.front().rfind("WM_HSCROLL 5 ", 0), 0u) << dlg.events.front();
  // The track has fewer pixels than the range has values, so the thumb cannot stop on every value
  // and the drag may miss 512 slightly.
  EXPECT_NEAR(position, 512, 16);
}

TEST_F(ControlsTest, ProgressBarDrawsItsBarAndBackgroundColours) {
  QImage picture;
  CRect where;
  Run([&](DialogDriver& d) {
    dlg.progress.SetRange(0, 31);
    // The setters answer the previous value: a step of 10 until one is set, and CLR_DEFAULT where
    // no colour was chosen.
    EXPECT_EQ(dlg.progress.SetStep(1), 10);
    EXPECT_EQ(dlg.progress.SetBarColor(RGB(0, 0, 255)), CLR_DEFAULT);
    EXPECT_EQ(dlg.progress.SetBkColor(RGB(255, 0, 0)), CLR_DEFAULT);
    for (int i = 0; i < 16; ++i) dlg.progress.StepIt();
    EXPECT_EQ(dlg.progress.GetPos(), 16);
    int lower = -1, upper = -1;
    dlg.progress.GetRange(lower, upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 31);
    // Taken at position 16 of 31, when the bar covers about half the width. It must come before
    // SetPos(31), which would leave no background to sample.
    picture = d.Grab();
    where = d.ItemRect(kProgress);
    // Past the end, stepping starts over.
    dlg.progress.SetPos(31);
    // One step from 31 would be 32, one past the upper limit; that excess is counted from the
    // lower limit 0 and gives 1.
    dlg.progress.StepIt();
    EXPECT_EQ(dlg.progress.GetPos(), 1);
  });
  ASSERT_FALSE(picture.isNull());
  // Samples the middle row, three pixels inside each end, to stay clear of the frame.
  const int y = (where.top + where.bottom) / 2;
  EXPECT_EQ(QColor(picture.pixel(where.left + 3, y)), QColor(0, 0, 255));
  EXPECT_EQ(QColor(picture.pixel(where.right - 3, y)), QColor(255, 0, 0));
}

TEST_F(ControlsTest, BitmapPictureShowsTheLoadedBitmap) {
  // Pixels are alpha, red, green, blue from the high byte down, so this is opaque green of
  // strength 0xC0.
  std::vector<std::uint32_t> green(16 * 16, 0xFF00C000u);
  AfxRegisterBitmap(129, 16, 16, green.data());
  HBITMAP lamp = LoadBitmapA(nullptr, MAKEINTRESOURCEA(129));
  ASSERT_NE(lamp, nullptr);
  EXPECT_EQ(LoadBitmapA(nullptr, MAKEINTRESOURCEA(4242)), nullptr);
  QImage picture;
  CRect where;
  Run([&](DialogDriver& d) {
    EXPECT_EQ(dlg.picture.SetBitmap(lamp), nullptr);
    EXPECT_EQ(dlg.picture.GetBitmap(), lamp);
    picture = d.Grab();
    where = d.ItemRect(kPicture);
  });
  EXPECT_EQ(QColor(picture.pixel(where.CenterPoint().x, where.CenterPoint().y)), QColor(0, 0xC0, 0));
  // The control does not take the bitmap over: it is still the test's to delete after the dialog
  // has closed.
  EXPECT_TRUE(DeleteObject(lamp));
}

TEST_F(ControlsTest, TooltipsShowWhileActive) {
  Run([&](DialogDriver& d) {
    // A local of the script, so it is destroyed before Run sends Escape and the parent dialog goes
    // away.
    CToolTipCtrl tips;
    ASSERT_TRUE(tips.Create(&dlg));
    EXPECT_TRUE(tips.AddTool(dlg.GetDlgItem(kCombo), "Select USB-CAN Adapter"));
    EXPECT_TRUE(tips.AddTool(&dlg.check, "Verify after programming"));
    EXPECT_EQ(tips.GetToolCount(), 2);
    tips.Activate(TRUE);
    EXPECT_EQ(d.ToolTip(kCombo), "Select USB-CAN Adapter");
    EXPECT_EQ(d.ToolTip(kCheck), "Verify after programming");
    CString text;
    tips.GetText(text, &dlg.check);
    EXPECT_EQ(text, "Verify after programming");
    // Switching off hides the texts without removing the tools.
    tips.Activate(FALSE);
    EXPECT_EQ(d.ToolTip(kCheck), "");
  });
}

TEST(FileDialogTest, FiltersAreParsedAndTheAnswerIsTheChoice) {
  ASSERT_TRUE(mfc::testing::EnsureApplication());
  std::vector<mfc::testing::FileDialogRequest> seen;
  // Captured by reference below, so changing it changes the next reply: a path means the user
  // chose a file, an empty value means cancel.
  std::optional<std::string> answer = "/tmp/firmware/device.hex";
  mfc::testing::SetFileDialogAnswer([&](const mfc::testing::FileDialogRequest& r) {
    seen.push_back(r);
    return answer;
  });
  // The filter string holds name and pattern in turn, separated by bars and closed by two of them,
  // which gives two pairs here.
  CFileDialog open(TRUE, nullptr, "*.hex", OFN_HIDEREADONLY,
                   "Firmware File (*.hex)|*.hex|EEPROM File (*.eep)|*.eep||");
  EXPECT_EQ(open.DoModal(), IDOK);
  EXPECT_EQ(open.GetPathName(), "/tmp/firmware/device.hex");
  EXPECT_EQ(open.GetFileName(), "device.hex");
  EXPECT_EQ(open.GetFileExt(), "hex");
  answer.reset();
  EXPECT_EQ(open.DoModal(), IDCANCEL);
  // The answer function refers to locals of this test, so it has to be removed before they go. It
  // is done ahead of the ASSERT below, which could leave the test early.
  mfc::testing::SetFileDialogAnswer(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].open);
  EXPECT_EQ(seen[0].fileName, "*.hex");
  EXPECT_EQ(seen[0].filters, (std::vector<std::pair<std::string, std::string>>{
                                 {"Firmware File (*.hex)", "*.hex"}, {"EEPROM File (*.eep)", "*.eep"}}));
}

}  // namespace
