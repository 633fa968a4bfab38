// Dialogs built from templates, driven through their real widgets.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QWidget>

#include "mfc/dialog.h"
#include "mfc/testing.h"
#include "win/messagebox.h"
#include "win/sync.h"

extern char** environ;

namespace {

using mfc::testing::DialogDriver;
using mfc::testing::RunModal;

constexpr int kList = 1001;
constexpr int kCombo = 1002;
constexpr int kEdit = 1003;
constexpr int kApply = 1004;
constexpr int kCheck = 1005;

// Used by SampleDialog and by MinimizedDialog. The placement test further down repeats some of
// these coordinates and the dialog's size, so a change here has to be made there too.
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
  // Written into the edit field when the dialog opens and read back from it on OK.
  int value = 7;

 protected:
  // The list is attached here, before OnInitDialog fills it. Text that is no integer fails the
  // exchange, and OK then leaves the dialog open.
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kList, list);
    DDX_Text(dx, kEdit, value);
  }
  BOOL OnInitDialog() override {
    // The base call runs the data exchange that attaches the list; AddString before it would have
    // no window to act on.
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
    // OK saves the fields before it closes, so the member changes from 7 to 42.
    d.Click(IDOK);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(dlg.events, (std::vector<std::string>{"sel 1", "apply"}));
  EXPECT_EQ(dlg.value, 42);
  // The member lets go of its window when the dialog closes, so the list cannot be read after
  // RunModal returns.
  EXPECT_EQ(dlg.list.m_hWnd, 0u);
}

TEST_F(DialogTest, EnterWithABadFieldShowsTheMessageAndFocusesTheField) {
  SampleDialog dlg;
  bool focused = false;
  const INT_PTR result = RunModal(dlg, [&](DialogDriver& d) {
    ::SetWindowTextA(d.Item(kEdit), "x1");
    // Enter in the list presses the default button OK. The exchange fails on "x1", so the dialog
    // stays open and needs the Escape below to end.
    d.Key(VK_RETURN, kList);
    focused = d.HasFocus(kEdit);
    d.Key(VK_ESCAPE);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(focused);
  ASSERT_EQ(MessageBoxRecorder().Count(), 1u);
  EXPECT_EQ(MessageBoxRecorder().Boxes()[0].text, "Enter an integer.");
}

// A worker updates the dialog's controls while the dialog's thread waits for
// it (as the updater's runs do): each call is carried out on the dialog's
// thread inside the wait, and the wait returns.
TEST_F(DialogTest, WorkerUpdatesControlsWhileTheDialogThreadWaits) {
  SampleDialog dlg;
  DWORD waited = 0;
  std::vector<std::string> items;
  std::string edit;
  // Starts as true, so that false can only come from what the worker did.
  bool applyEnabled = true;
  RunModal(dlg, [&](DialogDriver& d) {
    HANDLE worker = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          // The thread function captures nothing and gets the dialog through its void pointer,
          // which must be cast back to the very type that was passed in.
          auto* dialog = static_cast<SampleDialog*>(p);
          dialog->list.ResetContent();
          dialog->list.AddString("from the worker");
          dialog->SetDlgItemText(kEdit, "12");
          dialog->GetDlgItem(kApply)->EnableWindow(FALSE);
          return 0;
        },
        &dlg, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    // If this wait did not serve the worker's calls, both threads would hold each other up until
    // the ten seconds had passed, and the result would not be WAIT_OBJECT_0.
    waited = WaitForSingleObject(worker, 10000);
    CloseHandle(worker);
    items = d.Items(kList);
    edit = d.Text(kEdit);
    applyEnabled = d.Enabled(kApply);
    d.Key(VK_ESCAPE);
  });
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  // ResetContent removed the two entries of OnInitDialog first, so a single one is left.
  EXPECT_EQ(items, std::vector<std::string>{"from the worker"});
  EXPECT_EQ(edit, "12");
  EXPECT_FALSE(applyEnabled);
}

// While the dialog's thread runs its loop, a worker's calls are served there.
TEST_F(DialogTest, WorkerUpdatesControlsWhileTheLoopRuns) {
  SampleDialog dlg;
  std::atomic<bool> done{false};
  std::vector<std::string> items;
  bool finished = false;
  RunModal(dlg, [&](DialogDriver& d) {
    std::thread worker([&] {
      // The number is written in decimal digits after "0x": i = 19 gives 99 and the text "ID:
      // 0x99", the last entry expected below.
      for (int i = 0; i < 20; ++i) dlg.list.AddString(("ID: 0x" + std::to_string(80 + i)).c_str());
      done = true;
    });
    // Waiting here keeps the loop running, which the worker's AddString calls depend on. A join
    // placed before it would block the very thread that has to serve them.
    finished = d.WaitUntil([&] { return done.load(); }, 10000);
    worker.join();
    items = d.Items(kList);
    d.Key(VK_ESCAPE);
  });
  EXPECT_TRUE(finished);
  ASSERT_EQ(items.size(), 22u);  // the two of OnInitDialog and the worker's
  EXPECT_EQ(items.back(), "ID: 0x99");
}

// A modal loop ends on WM_QUIT and leaves it for the loop outside.
TEST_F(DialogTest, QuitMessageEndsTheModalLoopAndStaysQueued) {
  SampleDialog dlg;
  const INT_PTR result = RunModal(dlg, [&](DialogDriver& d) {
    // The quit message needs a turn of the loop to be noticed, which the short Pump gives it. The
    // script sends no Escape: the quit alone ends the dialog, and -1 tells that apart from a
    // button's id.
    PostQuitMessage(3);
    d.Pump(50);
  });
  EXPECT_EQ(result, -1);
  MSG msg;
  // Taking the message out also protects later tests: left in the queue, it would end the next
  // modal loop on this thread.
  ASSERT_TRUE(PeekMessageA(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
}

// A framework program: InitInstance runs the main dialog modally and returns
// FALSE, so the program ends with ExitInstance's code.
class PanelLikeApp : public CWinApp {
 public:
  PanelLikeApp() : CWinApp("panel-like") {}
  INT_PTR dialogResult = 0;
  BOOL InitInstance() override {
    CWinApp::InitInstance();
    SampleDialog dlg;
    // Points at a local, so it is set back to null before InitInstance returns.
    m_pMainWnd = &dlg;
    // DoModal does not return until the dialog has ended, so the script has to be in place
    // beforehand.
    mfc::testing::ScriptNextDialog([](DialogDriver& d) { d.CloseBox(); });
    dialogResult = dlg.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
  }
  int ExitInstance() override { return 7; }
};

TEST_F(DialogTest, ApplicationRunsItsMainDialogFromInitInstance) {
  PanelLikeApp app;
  // Constructing the object is enough to make it the current application; no call registers it.
  EXPECT_EQ(AfxGetApp(), &app);
  EXPECT_EQ(AfxWinMain(0, nullptr), 7);
  EXPECT_EQ(app.dialogResult, IDCANCEL);
}

// A worker may end the dialog (the updater's search does on Exit).
TEST_F(DialogTest, WorkerEndsTheDialog) {
  SampleDialog dlg;
  DWORD waited = 0;
  const INT_PTR result = RunModal(dlg, [&](DialogDriver&) {
    HANDLE worker = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          // The pointer goes into the void pointer as a CDialog pointer and comes out as one;
          // passing the SampleDialog pointer itself would make this cast unsound where the two
          // addresses differ.
          static_cast<CDialog*>(p)->EndDialog(IDCANCEL);
          return 0;
        },
        static_cast<CDialog*>(&dlg), 0, nullptr);
    ASSERT_NE(worker, nullptr);
    // The script never closes the dialog itself, so IDCANCEL below is the worker's doing.
    waited = WaitForSingleObject(worker, 10000);
    CloseHandle(worker);
  });
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(result, IDCANCEL);
}

// A worker ends the dialog at the moment its own thread ends it and tears the
// window down (the updater's last run and the end of a test script): the
// first end counts, the other ends nothing, and neither touches the window
// being taken apart. The worker's start is shifted a little each round so that
// its end falls before, inside and after the teardown.
TEST_F(DialogTest, WorkerEndsTheDialogWhileItsThreadEndsItToo) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    SampleDialog dlg;
    // Lives for one round and is used by the worker through a plain pointer. The wait at the end
    // of the round keeps it alive until the worker has finished.
    struct Shared {
      CDialog* dialog;
      // Holds the worker back until the dialog's thread is about to end the dialog, so that thread
      // creation time does not count towards the delay.
      std::atomic<bool> go{false};
      // Rounds 0 to 39 give delays of 0 to 975 microseconds in steps of 25.
      std::chrono::microseconds delay;
    } shared{&dlg, {}, std::chrono::microseconds(round * 25)};
    // Declared outside the script because the worker may still be running when RunModal returns,
    // and it is waited for after that.
    HANDLE worker = nullptr;
    const INT_PTR result = RunModal(dlg, [&](DialogDriver&) {
      worker = CreateThread(
          nullptr, 0,
          [](void* p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            while (!s->go.load()) std::this_thread::yield();
            const auto start = std::chrono::steady_clock::now();
            // Spins instead of sleeping: a sleep can overrun by more than the 25 microseconds that
            // separate two rounds.
            while (std::chrono::steady_clock::now() - start < s->delay) {
            }
            s->dialog->EndDialog(IDCANCEL);
            return 0;
          },
          &shared, 0, nullptr);
      ASSERT_NE(worker, nullptr);
      shared.go = true;
      // The two threads end the dialog with different codes. Which comes first depends on timing,
      // so the test accepts either code but no third value.
      dlg.EndDialog(IDOK);
    });
    ASSERT_NE(worker, nullptr);
    // The wait answers what the worker still sends; the window is gone by now.
    EXPECT_EQ(WaitForSingleObject(worker, 10000), WAIT_OBJECT_0);
    CloseHandle(worker);
    EXPECT_TRUE(result == IDOK || result == IDCANCEL) << result;
    EXPECT_EQ(dlg.m_hWnd, 0u);
  }
}

// ---- keys ------------------------------------------------------------------------------
// A dialog whose OK and Cancel handlers are counted, for the default keys.
constexpr int kDefault = 1011;
constexpr int kPlain = 1012;
constexpr int kField = 1013;

// Both forms have the same controls and differ only in whether "Go" is the default button. Neither
// has an OK or Cancel button, so calls to OnOK and OnCancel come from the dialog's own key and
// close handling.
DialogTemplate KeyTemplate(bool withDefault) {
  DialogTemplate t{"Keys", 120, 60, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, "MS Shell Dlg", 8, {}};
  t.items.push_back(withDefault ? DefPushButton("Go", kDefault, 5, 40, 40, 14) : PushButton("Go", kDefault, 5, 40, 40, 14));
  t.items.push_back(PushButton("Other", kPlain, 50, 40, 40, 14));
  t.items.push_back(EditText(kField, 5, 5, 60, 12));
  return t;
}

class KeyDialog : public CDialog {
 public:
  explicit KeyDialog(const DialogTemplate& t) : CDialog(t) {}
  std::vector<std::string> calls;

 protected:
  void OnOK() override {
    // Recorded before the base call, which ends the dialog. The handlers for the two buttons
    // record and leave it open.
    calls.push_back("OnOK");
    CDialog::OnOK();
  }
  void OnCancel() override {
    calls.push_back("OnCancel");
    CDialog::OnCancel();
  }
  void OnGo() { calls.push_back("Go"); }
  void OnOther() { calls.push_back("Other"); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(KeyDialog, CDialog)
  ON_BN_CLICKED(kDefault, &KeyDialog::OnGo)
  ON_BN_CLICKED(kPlain, &KeyDialog::OnOther)
END_MESSAGE_MAP()

struct KeyCase {
  const char* name;
  bool withDefault;
  bool defaultEnabled;
  std::function<void(DialogDriver&)> act;
  std::vector<std::string> calls;
  // The expected value is -2 in the cases whose action leaves the dialog open when the script
  // returns.
  INT_PTR result;
};

TEST_F(DialogTest, DefaultKeysAndTheCloseBox) {
  // With the default button disabled nothing at all is called: Enter does not fall back to OK
  // while a default button exists. The fallback appears only in the template without one.
  const KeyCase cases[] = {
      {"Esc", true, true, [](DialogDriver& d) { d.Key(VK_ESCAPE, kField); }, {"OnCancel"}, IDCANCEL},
      {"close box", true, true, [](DialogDriver& d) { d.CloseBox(); }, {"OnCancel"}, IDCANCEL},
      {"Enter presses the default button", true, true, [](DialogDriver& d) { d.Key(VK_RETURN, kField); }, {"Go"}, -2},
      {"Enter on a focused button presses it", true, true, [](DialogDriver& d) { d.Key(VK_RETURN, kPlain); }, {"Other"}, -2},
      {"Enter with a disabled default button", true, false, [](DialogDriver& d) { d.Key(VK_RETURN, kField); }, {}, -2},
      {"Enter without a default button is OK", false, true, [](DialogDriver& d) { d.Key(VK_RETURN, kField); }, {"OnOK"}, IDOK},
      {"WM_CLOSE", true, true, [](DialogDriver& d) { SendMessageA(d.Dialog().m_hWnd, WM_CLOSE, 0, 0); }, {"OnCancel"}, IDCANCEL},
      {"posted IDOK", false, true, [](DialogDriver& d) {
         // A posted message waits in the queue, unlike the WM_CLOSE sent in the case above, so the
         // loop has to run before OnOK is called.
         PostMessageA(d.Dialog().m_hWnd, WM_COMMAND, IDOK, 0);
         // The condition is never true; the call serves to keep the loop running for up to 50
         // milliseconds.
         d.WaitUntil([&] { return false; }, 50);
       }, {"OnOK"}, IDOK},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDialog dlg(KeyTemplate(c.withDefault));
    const INT_PTR result = RunModal(dlg, [&](DialogDriver& d) {
      // The button is a window only once the dialog is open, so it is disabled here and not in the
      // template.
      if (!c.defaultEnabled) ::EnableWindow(d.Item(kDefault), FALSE);
      c.act(d);
    });
    EXPECT_EQ(dlg.calls, c.calls);
    EXPECT_EQ(result, c.result);
  }
}

// The panel's and the updater's own Enter handling: the override sees the key
// with the control's handle first and may keep it from the default keys.
class EnterDialog : public KeyDialog {
 public:
  explicit EnterDialog(const DialogTemplate& t) : KeyDialog(t) {}
  std::vector<UINT> mouse;

  // Returning TRUE swallows the message; the base call passes it on to the default key handling.
  // Mouse messages are noted and passed on, so the click still presses its button.
  BOOL PreTranslateMessage(MSG* msg) override {
    if (msg->message >= WM_MOUSEFIRST && msg->message <= WM_MOUSELAST) mouse.push_back(msg->message);
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
      // The message carries the handle of the control it is meant for. Enter on a button does not
      // match and goes on to the base class.
      if (msg->hwnd == ::GetDlgItem(m_hWnd, kField)) {
        calls.push_back("Enter in the field");
        return TRUE;
      }
    }
    return KeyDialog::PreTranslateMessage(msg);
  }
};

TEST_F(DialogTest, PreTranslateMessageSeesKeysAndMouseOfTheControlsFirst) {
  EnterDialog dlg(KeyTemplate(true));
  const INT_PTR result = RunModal(dlg, [&](DialogDriver& d) {
    d.Key(VK_RETURN, kField);  // taken by the override
    d.Click(kPlain);
    d.Key(VK_RETURN, kPlain);  // on to the default keys
    d.Key(VK_ESCAPE);
  });
  // The first "Other" comes from the click and the second from Enter on that button. "Go" is
  // missing although it is the default, because Enter in the field was swallowed.
  EXPECT_EQ(dlg.calls, (std::vector<std::string>{"Enter in the field", "Other", "Other", "OnCancel"}));
  EXPECT_EQ(dlg.mouse, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
  EXPECT_EQ(result, IDCANCEL);
}

// OnPaint draws into the dialog through CPaintDC; the icon set is the window's.
class PaintDialog : public CDialog {
 public:
  PaintDialog() : CDialog(KeyTemplate(true)) {}
  int paints = 0;

 protected:
  afx_msg void OnPaint() {
    // Painting starts when this object is constructed and ends when it is destroyed, so drawing
    // has to happen within its lifetime.
    CPaintDC dc(this);
    // Covers the client area's corner up to 10 pixels each way: the point (5, 5) checked below
    // lies inside, (40, 5) outside.
    CRect rect(0, 0, 10, 10);
    dc.FillSolidRect(&rect, RGB(255, 0, 0));
    ++paints;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(PaintDialog, CDialog)
  ON_WM_PAINT()
END_MESSAGE_MAP()

TEST_F(DialogTest, OnPaintDrawsIntoTheDialog) {
  std::vector<std::uint32_t> pixels(32 * 32, 0xFF0000FFu);
  AfxRegisterIcon(128, 32, 32, pixels.data());
  // Loads the icon by either route, so the test does not depend on an application object being
  // present.
  HICON icon = AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(128) : LoadIconA(nullptr, MAKEINTRESOURCEA(128));
  ASSERT_NE(icon, nullptr);
  PaintDialog dlg;
  QImage picture;
  RunModal(dlg, [&](DialogDriver& d) {
    // Answers the icon set before, which is null the first time.
    EXPECT_EQ(dlg.SetIcon(icon, FALSE), nullptr);
    EXPECT_EQ(dlg.GetIcon(FALSE), icon);
    picture = d.Grab();
    d.Key(VK_ESCAPE);
  });
  // Showing the window and grabbing its picture may each cause a paint, so only a lower bound is
  // checked.
  EXPECT_GE(dlg.paints, 1);
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(QColor(picture.pixel(5, 5)), QColor(255, 0, 0));
  EXPECT_NE(QColor(picture.pixel(40, 5)), QColor(255, 0, 0));
  // The dialog did not take the icon over, so the test destroys it once the window is gone.
  EXPECT_TRUE(DestroyIcon(icon));
}

// ---- data exchange ----------------------------------------------------------------------------
constexpr int kByte = 1021;
constexpr int kUnsigned = 1022;
constexpr int kSigned = 1023;
constexpr int kAfter = 1024;

const DialogResource kExchange(201, DialogTemplate{
    "Exchange", 150, 80, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, "MS Shell Dlg", 8,
    {
        ListBox(1020, 80, 5, 60, 40, LBS_NOTIFY | WS_BORDER | WS_TABSTOP),
        EditText(kByte, 5, 5, 40, 12),
        EditText(kUnsigned, 5, 20, 40, 12),
        EditText(kSigned, 5, 35, 40, 12),
        EditText(kAfter, 5, 50, 40, 12),
    }});

// The panel's kinds of field: a byte, an unsigned, a signed value with a range.
class ExchangeDialog : public CDialog {
 public:
  ExchangeDialog() : CDialog(201) {}
  BYTE positive = 0;
  UINT position = 0;
  int period = 0;
  int after = 0;

 protected:
  // The order matters: each range check directly follows the exchange of its field, so a failure
  // puts the focus on that field. The first failure ends the exchange, and kAfter comes last to
  // show that later members stay as they were.
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Text(dx, kByte, positive);
    DDV_MinMaxByte(dx, positive, 0, 255);
    DDX_Text(dx, kUnsigned, position);
    DDX_Text(dx, kSigned, period);
    DDV_MinMaxInt(dx, period, 49, 255);
    DDX_Text(dx, kAfter, after);
  }
};

struct ExchangeCase {
  const char* byteText;
  const char* unsignedText;
  const char* signedText;
  const char* message;  // null: the exchange succeeds
  int focus;
};

TEST_F(DialogTest, ExchangeFailuresShowTheFrameworkMessageAndFocusTheField) {
  // Each failing row has exactly one bad field, so message and focus point to one cause.
  // 4294967296 is one more than a 32-bit unsigned value holds, while 4294967295 in the last row
  // just fits. That row also shows that blanks around a number are accepted and that 49 belongs to
  // the range.
  const ExchangeCase cases[] = {
      {"", "0", "100", "Enter an integer between 0 and 255.", kByte},
      {"256", "0", "100", "Enter an integer between 0 and 255.", kByte},
      {"12x", "0", "100", "Enter an integer between 0 and 255.", kByte},
      {"-1", "0", "100", "Enter an integer between 0 and 255.", kByte},
      {"255", "-3", "100", "Enter a positive integer.", kUnsigned},
      {"255", "", "100", "Enter a positive integer.", kUnsigned},
      {"255", "4294967296", "100", "Enter a positive integer.", kUnsigned},
      {"1", "7", "abc", "Enter an integer.", kSigned},
      {"1", "7", "300", "Enter an integer between 49 and 255.", kSigned},
      {"1", "7", "48", "Enter an integer between 49 and 255.", kSigned},
      {" 17", "4294967295", "49 ", nullptr, 0},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.byteText) + "|" + c.unsignedText + "|" + c.signedText);
    // The recorder outlives a row, and the count of one box below holds only if it starts empty.
    MessageBoxRecorder().Clear();
    ExchangeDialog dlg;
    // The field will hold "9", so 5 afterwards means it was not reached and 9 means it was saved.
    dlg.after = 5;
    bool focused = false;
    BOOL saved = TRUE;
    std::string selected;
    RunModal(dlg, [&](DialogDriver& d) {
      ::SetWindowTextA(d.Item(kByte), c.byteText);
      ::SetWindowTextA(d.Item(kUnsigned), c.unsignedText);
      ::SetWindowTextA(d.Item(kSigned), c.signedText);
      ::SetWindowTextA(d.Item(kAfter), "9");
      ::SetFocus(d.Item(1020));
      // The focus has just been put on the list, so finding it on a field afterwards is the work
      // of the failed exchange.
      saved = dlg.UpdateData(TRUE);
      if (c.focus != 0) {
        focused = d.HasFocus(c.focus);
        DWORD start = 0, end = 0;
        // The whole text of the bad field must be selected, ready to be typed over: "256" gives 0
        // and 3, an empty field 0 and 0.
        SendMessageA(d.Item(c.focus), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        EXPECT_EQ(start, 0u);
        EXPECT_EQ(end, std::string(c.focus == kByte ? c.byteText : c.focus == kUnsigned ? c.unsignedText : c.signedText).size());
      }
      d.Key(VK_ESCAPE);
    });
    if (c.message == nullptr) {
      EXPECT_TRUE(saved);
      EXPECT_EQ(MessageBoxRecorder().Count(), 0u);
      EXPECT_EQ(dlg.positive, 17);
      EXPECT_EQ(dlg.position, 4294967295u);
      EXPECT_EQ(dlg.period, 49);
      EXPECT_EQ(dlg.after, 9);
      continue;
    }
    EXPECT_FALSE(saved);
    EXPECT_TRUE(focused);
    EXPECT_EQ(dlg.after, 5) << "fields after the failing one keep their values";
    ASSERT_EQ(MessageBoxRecorder().Count(), 1u);
    const MessageBoxRequest box = MessageBoxRecorder().Boxes()[0];
    EXPECT_EQ(box.text, c.message);
    EXPECT_EQ(box.icon(), MB_ICONEXCLAMATION);
    EXPECT_EQ(box.buttons(), MB_OK);
  }
}

TEST_F(DialogTest, LoadingWritesTheMembersIntoTheFields) {
  ExchangeDialog dlg;
  dlg.positive = 200;
  dlg.position = 65536;
  // Lies outside the range of 49 to 255 that saving enforces, and must still be shown without a
  // message.
  dlg.period = -5;
  std::vector<std::string> texts;
  RunModal(dlg, [&](DialogDriver& d) {
    for (int id : {kByte, kUnsigned, kSigned}) texts.push_back(d.Text(id));
    d.Key(VK_ESCAPE);
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"200", "65536", "-5"}));
  EXPECT_EQ(MessageBoxRecorder().Count(), 0u) << "loading validates nothing";
}

// ---- geometry, pictures, start state ----------------------------------------------------------
TEST_F(DialogTest, ControlsArePlacedInDialogUnitsOfTheDialogFont) {
  const CSize base = DialogBaseUnits("MS Shell Dlg", 8);
  SampleDialog dlg;
  std::vector<CRect> rects;
  CRect client;
  QFont font;
  RunModal(dlg, [&](DialogDriver& d) {
    // The ids are in the same order as the expected rectangles below, which are compared by index.
    for (int id : {IDOK, kList, kEdit, kApply}) rects.push_back(d.ItemRect(id));
    dlg.GetClientRect(&client);
    // Copied while the button still exists; its widget is gone once RunModal returns.
    font = d.Widget(IDOK)->font();
    d.Key(VK_ESCAPE);
  });
  // The units are those of the font the controls draw with, derived as the
  // system derives them: the average width of the 52 letters, rounded, and the height.
  const QFontMetrics fm(font);
  const int letters = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // Halving with one added rounds the average to the nearest whole number. If the 52 letters took
  // 390 pixels, 390 / 26 = 15 and (15 + 1) / 2 = 8, where the exact average is 7.5.
  EXPECT_EQ(base.cx, (letters / 26 + 1) / 2);
  EXPECT_EQ(base.cy, fm.height());
  // The shell font's 8 pt is drawn large enough for its width to round up, to 8 x 15.
  EXPECT_EQ(base.cx, 8);
  EXPECT_EQ(base.cy, 15);
  const CRect expected[] = {DialogUnitsToPixels(base, 150, 100, 40, 14), DialogUnitsToPixels(base, 5, 5, 90, 60),
                            DialogUnitsToPixels(base, 100, 25, 40, 12), DialogUnitsToPixels(base, 100, 45, 40, 14)};
  for (std::size_t i = 0; i < rects.size(); ++i) {
    EXPECT_EQ(rects[i].left, expected[i].left) << i;
    EXPECT_EQ(rects[i].top, expected[i].top) << i;
    EXPECT_EQ(rects[i].Width(), expected[i].Width()) << i;
    EXPECT_EQ(rects[i].Height(), expected[i].Height()) << i;
  }
  // The size in the template is that of the client area, so the caption and frame come on top of
  // it.
  EXPECT_EQ(client.Width(), DialogUnitsToPixels(base, 0, 0, 200, 120).Width());
  EXPECT_EQ(client.Height(), DialogUnitsToPixels(base, 0, 0, 200, 120).Height());
  // Rounded as the system rounds: 150 * 6 / 4 = 225, 14 * 13 / 8 = 22.75 -> 23.
  const CRect known = DialogUnitsToPixels(CSize(6, 13), 150, 100, 40, 14);
  EXPECT_EQ(known.left, 225);
  // 100 * 13 / 8 = 162.5, and the half rounds up.
  EXPECT_EQ(known.top, 163);
  EXPECT_EQ(known.Width(), 60);
  EXPECT_EQ(known.Height(), 23);
}

// The look of a dialog with every kind of control, kept as a picture to look at.
constexpr int kLamp = 131;
// Includes a button with two lines of text, an etched line and a picture control, which the other
// templates here do not have.
const DialogResource kLook(202, DialogTemplate{
    "Remote Device Firmware Updater", 240, 114, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
    "MS Shell Dlg", 8,
    {
        DefPushButton("Exit", IDOK, 210, 96, 25, 14),
        GroupBox("Sensor Device: ", 1018, 1, 0, 238, 112),
        ComboBox(1004, 182, 8, 53, 78, CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP),
        PushButton("Firmware\n Update", 1007, 182, 23, 53, 18, BS_MULTILINE | WS_TABSTOP),
        Control("", 1010, PROGRESS_CLASSA, PBS_SMOOTH, 4, 99, 203, 9),
        AutoCheckBox("Verify", 1011, 88, 65, 36, 10),
        LText("Monitor", 1013, 5, 65, 77, 8),
        ListBox(1014, 5, 8, 173, 55, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP),
        EditText(1020, 87, 82, 91, 12),
        Control("", -1, WC_STATICA, SS_ETCHEDHORZ, 5, 76, 230, 1),
        Control("", 1017, WC_STATICA, SS_BITMAP | SS_CENTERIMAGE | SS_REALSIZEIMAGE, 188, 41, 11, 10),
        Control("", 1032, TRACKBAR_CLASSA, TBS_NOTICKS | WS_TABSTOP, 4, 81, 80, 14, WS_EX_STATICEDGE),
    }});

TEST_F(DialogTest, DialogPictureIsWrittenToAPng) {
  std::vector<std::uint32_t> lamp(16 * 16, 0xFF808080u);
  AfxRegisterBitmap(kLamp, 16, 16, lamp.data());
  // A plain CDialog has no members for the controls, so they are reached by handle and filled
  // through messages.
  CDialog dlg(202);
  QImage picture;
  HBITMAP bitmap = LoadBitmapA(nullptr, MAKEINTRESOURCEA(kLamp));
  RunModal(dlg, [&](DialogDriver& d) {
    CListBox list;
    list.Attach(d.Item(1014));
    list.AddString("ID: 0x80 Sensor A");
    list.AddString("ID: 0x81 Sensor B");
    list.SetCurSel(1);
    // Without this the wrapper would still own the control's window when it goes out of scope, and
    // its destructor would destroy the list before the picture is taken.
    list.Detach();
    SendMessageA(d.Item(1004), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("CAN interface"));
    SendMessageA(d.Item(1004), CB_SETCURSEL, 0, 0);
    // The low word is the lower limit and the high word the upper one, so the range is 0 to 31.
    SendMessageA(d.Item(1010), PBM_SETRANGE, 0, MAKELPARAM(0, 31));
    SendMessageA(d.Item(1010), PBM_SETPOS, 20, 0);
    SendMessageA(d.Item(1010), PBM_SETBARCOLOR, 0, RGB(0, 0, 255));
    SendMessageA(d.Item(1010), PBM_SETBKCOLOR, 0, RGB(255, 255, 255));
    SendMessageA(d.Item(1017), STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap));
    ::SetWindowTextA(d.Item(1020), "Sensor B");
    picture = d.Grab();
    d.Key(VK_ESCAPE);
  });
  // Deleted only after the dialog has closed, since the picture control shows it until then.
  EXPECT_TRUE(DeleteObject(bitmap));
  ASSERT_FALSE(picture.isNull());
  // The relative name puts the picture into the directory the test runs in.
  EXPECT_TRUE(picture.save("mfc_firmware_updater_look.png"));
  const CSize base = DialogBaseUnits("MS Shell Dlg", 8);
  // The picture covers the client area: with a base width of 8, 240 units become 240 * 8 / 4 = 480
  // pixels.
  EXPECT_EQ(picture.width(), DialogUnitsToPixels(base, 0, 0, 240, 114).Width());
}

class MinimizedDialog : public CDialog {
 public:
  MinimizedDialog() : CDialog(200) {}
  BOOL iconicInInit = FALSE;

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    // The dialog is minimised during its initialisation; opening it afterwards must not restore
    // it, which the script checks.
    ShowWindow(SW_MINIMIZE);
    iconicInInit = IsIconic();
    return TRUE;
  }
};

TEST_F(DialogTest, DialogCanStartMinimised) {
  MinimizedDialog dlg;
  bool minimized = false;
  bool visible = false;
  RunModal(dlg, [&](DialogDriver& d) {
    minimized = d.Minimized();
    visible = d.Visible(0);
    ::ShowWindow(d.Dialog().m_hWnd, SW_RESTORE);
    EXPECT_FALSE(d.Minimized());
    d.Key(VK_ESCAPE);
  });
  EXPECT_TRUE(dlg.iconicInInit);
  EXPECT_TRUE(minimized);
  // A minimised window still counts as visible.
  EXPECT_TRUE(visible);
}

TEST_F(DialogTest, MissingTemplateFailsWithoutAWindow) {
  CDialog dlg(4711);
  // No template is registered under this number, so the call answers -1, which is no button's id,
  // and does not wait for a user.
  EXPECT_EQ(dlg.DoModal(), -1);
  EXPECT_EQ(dlg.m_hWnd, 0u);
}

// ---- templates of several modules ---------------------------------------------------------
DialogTemplate Captioned(const char* caption) {
  // The caption is the one thing that varies, so it tells which registration a dialog was built
  // from.
  return {caption, 120, 40, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, "MS Shell Dlg", 8,
          {DefPushButton("OK", IDOK, 75, 20, 40, 14)}};
}

std::string CaptionOf(const CWnd& window) {
  char caption[64] = {};
  ::GetWindowTextA(window.m_hWnd, caption, sizeof caption);
  return caption;
}

// The program and a library both have a template 210: a dialog is built from
// the one of the module current on its thread, and registering a number that
// a module already has again leaves its first template in place.
TEST_F(DialogTest, EachModuleHasItsOwnTemplateOfANumber) {
  constexpr UINT kShared = 210;
  // Declared before the templates registered with it, so it is destroyed after them.
  AFX_MODULE_STATE library;
  const DialogResource programTemplate(kShared, Captioned("Program"));
  const DialogResource libraryTemplate(kShared, Captioned("Library"), &library);
  ::testing::internal::CaptureStderr();
  {
    // These two go out of scope at once, and that must not remove the first registrations, which
    // the cases below look up.
    const DialogResource programAgain(kShared, Captioned("Program again"));
    const DialogResource libraryAgain(kShared, Captioned("Library again"), &library);
  }
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("dialog template 210 (\"Program again\") ignored"), std::string::npos) << refused;
  EXPECT_NE(refused.find("dialog template 210 (\"Library again\") ignored"), std::string::npos) << refused;

  struct Case {
    const char* name;
    // Null stands for the program's own state.
    AFX_MODULE_STATE* current;
    const char* caption;
  };
  const Case cases[] = {
      {"the program's", nullptr, "Program"},
      {"the library's", &library, "Library"},
      {"the program's made current again", AfxGetAppModuleState(), "Program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds until the end of the loop body, so each case starts from the state that was current
    // before the loop.
    AFX_MANAGE_STATE(c.current);
    const DialogTemplate* found = FindDialogTemplate(kShared);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->caption, c.caption);
    // Found by number alone; the module state current here decides which of the two templates is
    // used.
    CDialog dlg(kShared);
    std::string shown;
    EXPECT_EQ(RunModal(dlg, [&](DialogDriver& d) {
                shown = CaptionOf(d.Dialog());
                d.Key(VK_ESCAPE);
              }),
              IDCANCEL);
    EXPECT_EQ(shown, c.caption);
  }
  EXPECT_EQ(AfxGetModuleState(), AfxGetAppModuleState());

  // The current state is the thread's own, and a scope restores the one before it.
  AFX_MANAGE_STATE(&library);
  std::string otherThread;
  // The new thread starts with the program's state although this one has the library's. Joining at
  // once means the string is complete before it is read.
  std::thread([&] { otherThread = FindDialogTemplate(kShared)->caption; }).join();
  EXPECT_EQ(otherThread, "Program");
  {
    const AfxManageStateGuard program(nullptr);
    EXPECT_EQ(FindDialogTemplate(kShared)->caption, "Program");
  }
  EXPECT_EQ(AfxGetModuleState(), &library);
  EXPECT_EQ(FindDialogTemplate(kShared)->caption, "Library");
}

// ---- hosts without a Qt application -----------------------------------------------------------
struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the console host with the environment of this process, less the
// display and box choices, plus `extra`.
ChildRun RunChild(const std::vector<std::string>& extra) {
  // Without DIALOG_CHILD nothing is started and the status stays -1, which no finished child
  // reports.
  ChildRun run;
#ifdef DIALOG_CHILD
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Removed so that the caller's entries alone decide these settings. Otherwise a name could
    // appear twice, and which value the child then sees would be uncertain.
    if (name == "QT_QPA_PLATFORM" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "VELKON_MESSAGEBOX")
      continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must be complete before this loop: adding
  // to it later could move them.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char outName[] = "/tmp/mfc-child-out-XXXXXX";
  char errName[] = "/tmp/mfc-child-err-XXXXXX";
  // The child writes into files rather than pipes, so it cannot block on a full pipe while this
  // process is still waiting for it to end.
  const int out = ::mkstemp(outName);
  const int err = ::mkstemp(errName);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::string path = DIALOG_CHILD;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal number, for example 134 for signal 6,
    // so it cannot be taken for a normal exit with 0.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child wrote through the same open file, which leaves the position at the end of its
  // output; reading has to go back to the start first.
  auto slurp = [](int fd) {
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  run.out = slurp(out);
  run.err = slurp(err);
  ::unlink(outName);
  ::unlink(errName);
#else
  (void)extra;
#endif
  return run;
}

TEST(ConsoleHostTest, LayerBringsQtUpForTheDialogAndTheBox) {
  const ChildRun run = RunChild({"QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The result 1 is IDOK. The child's error output is attached to both checks, to show why it
  // failed.
  EXPECT_EQ(run.out, "result=1 box=4 app=1\n") << run.err;
}

TEST(ConsoleHostTest, WithoutADisplayTheDialogEndsAsCancelledWithOneLine) {
  // An X display nobody serves: Qt would end the process if it tried it.
  const ChildRun run = RunChild({"QT_QPA_PLATFORM=xcb", "DISPLAY=:" + std::to_string(3000 + ::getpid() % 20000)});
  EXPECT_EQ(run.status, 0) << run.err;
  // Here the result is 2, IDCANCEL, and the status above is still 0: the process has to survive
  // the missing display and finish normally.
  EXPECT_EQ(run.out, "result=2 box=4 app=0\n") << run.err;
  EXPECT_EQ(run.err,
            "Child dialog: cannot be shown, no display is available\n"
            "child: Select USB-CAN adapter from list\n");
}

}  // namespace
