/*
 * These tests send mouse messages straight to a dialog with one control of each kind, and check
 * the events it reports, the values its controls hold and the pixels it draws. The fixture brings
 * up the kit, hands the device to the resource manager, and only then builds the dialog on that
 * manager. Events arrive through a plain callback that appends to a global list, which is emptied
 * before each test. Frame renders onto a known grey, so any pixel of another colour was drawn by
 * the dialog.
 */
#include "dxkit/dxut.h"
#include "dxkit/dxutgui.h"
#include "dxkit/testing.h"

#include <gtest/gtest.h>

#include <QImage>

#include <utility>
#include <vector>

namespace {

// Pairs of event and control id in order of arrival. The tests compare the whole list, so an
// unexpected extra event fails them too.
std::vector<std::pair<UINT, int>> g_events;
void OnEvent(UINT event, int id, CDXUTControl*, void*) { g_events.emplace_back(event, id); }

class DialogTest : public ::testing::Test {
 protected:
  static constexpr int W = 300, H = 200;
  // The tests rely on the positions and ids given here, and several coordinates below are worked
  // out from them.
  void SetUp() override {
    g_events.clear();
    DXUTInit(false, true, false, false);
    ASSERT_EQ(DXUTCreateWindow(L"gui"), S_OK);
    ASSERT_EQ(DXUTCreateDevice(0, true, W, H), S_OK);
    // The manager gets its device in two steps, created and then reset, the same order in which
    // the kit reports them to its callbacks.
    ASSERT_EQ(manager.OnCreateDevice(DXUTGetD3DDevice()), S_OK);
    ASSERT_EQ(manager.OnResetDevice(), S_OK);
    dialog.Init(&manager);
    dialog.SetCallback(OnEvent);
    dialog.SetLocation(0, 0);
    dialog.SetSize(W, H);
    dialog.AddButton(1, L"+", 20, 20, 20, 20);
    dialog.AddCheckBox(2, L"Hold", 60, 20, 80, 24);
    dialog.AddSlider(3, 20, 60, 150, 21, 0, 100, 20);
    dialog.AddComboBox(4, 20, 100, 180, 30);
    dialog.GetComboBox(4)->SetDropHeight(20);
    // The data pointers are mere tags and are never followed. The first item added is the selected
    // one until a click changes it.
    dialog.GetComboBox(4)->AddItem(L"One", reinterpret_cast<void*>(1));
    dialog.GetComboBox(4)->AddItem(L"Two", reinterpret_cast<void*>(2));
    dialog.SetFont(1, L"Courier New", 16, FW_NORMAL);
    dialog.AddStatic(5, L"Label", 220, 20, 60, 20);
    dialog.GetStatic(5)->SetTextColor(0xFFFF0000);
    // Font 1 is the one registered just above; the label refers to it by that index.
    dialog.GetStatic(5)->GetElement(0)->iFont = 1;
    dialog.GetStatic(5)->GetElement(0)->dwTextFormat = 0;
  }
  // The manager lets go of its device resources before the kit takes the device away.
  void TearDown() override {
    manager.OnLostDevice();
    manager.OnDestroyDevice();
    dxkit::testing::ResetKit();
  }
  QImage Frame() {
    IDirect3DDevice9* d = DXUTGetD3DDevice();
    d->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF202020, 1.0f, 0);
    EXPECT_EQ(dialog.OnRender(0.0f), S_OK);
    return dxkit::testing::BackBufferImage();
  }
  // Both messages are sent in any case, and the result is true only if the dialog took the press
  // and the release.
  bool Click(int x, int y) {
    const bool down = dialog.MsgProc(0, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    const bool up = dialog.MsgProc(0, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    return down && up;
  }
  // Pixels in `r` that differ from the background.
  static int Drawn(const QImage& img, const QRect& r) {
    // The right and bottom of a QRect are its last pixels inside, not one past them, hence the <=
    // in both loops.
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += img.pixel(x, y) != 0xFF202020u;
    return n;
  }

  CDXUTDialogResourceManager manager;
  CDXUTDialog dialog;
};

TEST_F(DialogTest, ControlsAreDrawnAtTheirPositionsAndNowhereElse) {
  const QImage img = Frame();
  // These are the rectangles given in SetUp; the combo box counts with its closed size only,
  // because its list is not open.
  const std::vector<QRect> rects{{20, 20, 20, 20}, {60, 20, 80, 24}, {20, 60, 150, 21},
                                 {20, 100, 180, 30}, {220, 20, 60, 20}};
  int outside = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      bool in = false;
      for (const QRect& r : rects) in = in || r.contains(x, y);
      if (!in) outside += img.pixel(x, y) != 0xFF202020u;
    }
  EXPECT_EQ(outside, 0);
  for (const QRect& r : rects) EXPECT_GT(Drawn(img, r), 10) << r.x() << "," << r.y();
  // The label is drawn in its own colour.
  bool red = false;
  for (int y = 20; y < 40; ++y)
    for (int x = 220; x < 280; ++x) red = red || img.pixel(x, y) == 0xFFFF0000u;
  EXPECT_TRUE(red);
  // Moving the dialog moves its controls.
  dialog.GetStatic(5)->SetVisible(false);
  // The button now starts at x = 25, so columns 20 to 24, which it covered before, must show only
  // background.
  dialog.SetLocation(5, 0);
  EXPECT_EQ(Drawn(Frame(), QRect(20, 20, 5, 20)), 0);
}

TEST_F(DialogTest, ButtonAndCheckBoxReactToAClickInsideOnly) {
  EXPECT_TRUE(Click(30, 30));
  // No control lies at (100, 180): the closed combo box ends at row 129.
  EXPECT_FALSE(Click(100, 180));
  // Press inside, release outside: no click.
  EXPECT_TRUE(dialog.MsgProc(0, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 30)));
  // The release misses the button, so the list checked below holds a single button click, the one
  // from the first line of this test.
  dialog.MsgProc(0, WM_LBUTTONUP, 0, MAKELPARAM(100, 180));
  EXPECT_TRUE(Click(70, 30));
  EXPECT_TRUE(dialog.GetCheckBox(2)->GetChecked());
  EXPECT_EQ(g_events, (std::vector<std::pair<UINT, int>>{{EVENT_BUTTON_CLICKED, 1},
                                                        {EVENT_CHECKBOX_CHANGED, 2}}));
  // A hidden control takes nothing.
  dialog.GetButton(1)->SetVisible(false);
  EXPECT_FALSE(Click(30, 30));
}

TEST_F(DialogTest, SliderFollowsPressAndDragWithinItsRange) {
  CDXUTSlider* s = dialog.GetSlider(3);
  // x = 21 is just inside the left edge at 20, so the press takes the value from its initial 20
  // down to the minimum.
  ASSERT_TRUE(dialog.MsgProc(0, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(21, 70)));
  EXPECT_EQ(s->GetValue(), 0);
  // The slider ends at x = 170 and the dialog at 300, but a drag that began on the slider keeps
  // steering it, and the value stops at the maximum.
  dialog.MsgProc(0, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(400, 70));  // beyond the end
  EXPECT_EQ(s->GetValue(), 100);
  // 95 is the middle of 20 to 170, so the value should be near 50. The wide bounds leave the exact
  // mapping open.
  dialog.MsgProc(0, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(95, 70));
  EXPECT_GT(s->GetValue(), 35);
  EXPECT_LT(s->GetValue(), 65);
  dialog.MsgProc(0, WM_LBUTTONUP, 0, MAKELPARAM(95, 70));
  const int kept = s->GetValue();
  // Once the button is released, moving the mouse no longer changes the value.
  dialog.MsgProc(0, WM_MOUSEMOVE, 0, MAKELPARAM(21, 70));
  EXPECT_EQ(s->GetValue(), kept);
  // The three changes of value, down to 0, up to 100 and back to the middle, each report at least
  // one event.
  ASSERT_GE(g_events.size(), 3u);
  for (auto& e : g_events) EXPECT_EQ(e, (std::pair<UINT, int>{EVENT_SLIDER_VALUE_CHANGED, 3}));
}

TEST_F(DialogTest, ComboBoxOpensAndSelectsAnItemWithItsData) {
  CDXUTComboBox* c = dialog.GetComboBox(4);
  EXPECT_EQ(c->GetSelectedData(), reinterpret_cast<void*>(1));
  EXPECT_TRUE(Click(50, 110));
  EXPECT_TRUE(c->IsOpened());
  const QImage open = Frame();
  // The list lies below the box and shows both items.
  EXPECT_GT(Drawn(open, QRect(20, 131, 180, 30)), 10);
  // Second item: items are the default font's 14 pixels plus 4 high.
  EXPECT_TRUE(dialog.MsgProc(0, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 130 + 18 + 5)));
  dialog.MsgProc(0, WM_LBUTTONUP, 0, MAKELPARAM(50, 130 + 18 + 5));
  EXPECT_FALSE(c->IsOpened());
  EXPECT_EQ(c->GetSelectedData(), reinterpret_cast<void*>(2));
  // Opening the list reports nothing; only the changed selection does.
  EXPECT_EQ(g_events, (std::vector<std::pair<UINT, int>>{{EVENT_COMBOBOX_SELECTION_CHANGED, 4}}));
}

TEST_F(DialogTest, RenderFailsWithoutADevice) {
  // TearDown makes the same two calls again, so the manager must accept them when it holds no
  // device.
  manager.OnLostDevice();
  manager.OnDestroyDevice();
  EXPECT_EQ(dialog.OnRender(0.0f), E_FAIL);
}

}  // namespace
