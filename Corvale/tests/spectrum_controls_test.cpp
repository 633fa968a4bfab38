// The display's controls and mouse gestures, driven as a user drives them:
// mouse messages sent to the kit's window, frames rendered headless.
#include "panel_block.h"
#include "spectrum_compute.h"
#include "spectrum_controls.h"
#include "spectrum_draw.h"
#include "spectrum_program.h"
#include "spectrum_view.h"

#include "dxkit/dxut.h"
#include "dxkit/testing.h"
#include "win/messagebox.h"
#include "win/sync.h"
#include "win/window.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>

namespace {

constexpr int W = 500;
constexpr int H = 416;

struct Point {
  int x, y;
};

bool IsTrace(QRgb pixel) { return (pixel & 0xFFFFFF) == 0xFFFFFF; }
bool IsPeak(QRgb pixel) { return (pixel & 0xFFFFFF) == 0xFF7F7F; }
bool IsOverlay(QRgb pixel) { return (pixel & 0xFFFFFF) == 0x9999BF; }
bool IsMeasureText(QRgb pixel) {
  return qBlue(pixel) > 0xD0 && qRed(pixel) > 0xA0 && qRed(pixel) < 0xE0 && qGreen(pixel) > 0xA0;
}

template <typename Test>
int CountIn(const QImage& image, int left, int top, int right, int bottom, Test test) {
  int n = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) n += test(image.pixel(x, y)) ? 1 : 0;
  }
  return n;
}

// The plot's middle, clear of every control.
template <typename Test>
int CountInPlot(const QImage& image, Test test) {
  return CountIn(image, 120, 90, 390, 360, test);
}

class SpectrumControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMessageBoxPresenter(std::make_shared<RecordingMessageBoxPresenter>());
    ASSERT_NO_FATAL_FAILURE(panel.Create());
    panel.view->averageCount = 3;
    panel.view->sampleRateHz = 1000.0f;
    panel.view->updatesPerSecond = 25.0f;
    dxkit::testing::SetClock([this] { return now; });
  }
  void TearDown() override {
    if (started) SpectrumShutDown();
    dxkit::testing::ResetKit();
    panel.Close();
    SetMessageBoxPresenter(nullptr);
  }

  void Start() {
    ASSERT_TRUE(SpectrumStartUp());
    started = true;
    // The worker's first spectrum and the one the device reset asks for.
    ASSERT_TRUE(WaitForSlot(2));
  }

  static int Slot() {
    std::lock_guard<std::mutex> lock(averagingLock);
    return ringSlot;
  }
  static bool WaitForSlot(int slot) {
    for (int i = 0; i < 5000 && Slot() != slot; ++i) Sleep(1);
    return Slot() == slot;
  }

  // One frame that moves the read position, then the worker's spectrum; the
  // worker is idle again when this returns. The traces are uploaded.
  void NextSpectrum() {
    const int next = (Slot() + 1) % panel.view->averageCount;
    now += 0.05;
    DXUTRender3DEnvironment();
    ASSERT_TRUE(WaitForSlot(next));
    SpectrumRefreshBuffers();
  }
  // A frame in which no time passes.
  void Frame() { DXUTRender3DEnvironment(); }

  static void Send(UINT message, WPARAM keys, Point p) {
    SendMessageA(DXUTGetHWND(), message, keys,
                 MAKELPARAM(static_cast<WORD>(static_cast<short>(p.x)),
                            static_cast<WORD>(static_cast<short>(p.y))));
  }
  static void Click(Point p) {
    Send(WM_LBUTTONDOWN, MK_LBUTTON, p);
    Send(WM_LBUTTONUP, 0, p);
  }
  static Point Centre(int id) {
    const CDXUTControl* c = g_SampleUI.GetControl(id);
    return Point{c->GetX() + c->GetWidth() / 2, c->GetY() + c->GetHeight() / 2};
  }
  static void ClickControl(int id) { Click(Centre(id)); }
  // Press, moves in `steps` even steps, release at the end.
  static void Drag(UINT down, WPARAM key, Point from, Point to, int steps = 4) {
    Send(down, key, from);
    for (int i = 1; i <= steps; ++i) {
      Send(WM_MOUSEMOVE, key,
           Point{from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps});
    }
    Send(down + 1, 0, to);  // the matching button-up message
  }
  static void ChooseRightButtonMode(int index) {
    CDXUTComboBox* combo = g_SampleUI.GetComboBox(kRightButtonCombo);
    ClickControl(kRightButtonCombo);  // opens the list below the box
    ASSERT_TRUE(combo->IsOpened());
    const int itemHeight = 18;  // the kit's default font, 14 pixels, plus 4
    Click(Point{Centre(kRightButtonCombo).x,
                combo->GetY() + combo->GetHeight() + itemHeight * index + itemHeight / 2});
    ASSERT_FALSE(combo->IsOpened());
  }

  // Plot point under a client pixel in the current view.
  static float PlotX(int x) {
    return static_cast<float>(x) / W * 2.0f * viewHalfWidth + viewCenterX - viewHalfWidth;
  }
  static float PlotY(int y) {
    return viewCenterY + viewHalfHeight - static_cast<float>(y) / (H / 2) * viewHalfHeight;
  }

  static void ExpectViewInsidePlot() {
    const float bottom = plotBottom, top = plotTop;
    for (float v : {viewCenterX, viewCenterY, viewHalfWidth, viewHalfHeight}) {
      ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_GT(viewHalfWidth, 0.0f);
    EXPECT_GT(viewHalfHeight, 0.0f);
    EXPECT_GE(viewCenterX - viewHalfWidth, -0.5f - 1e-6f);
    EXPECT_LE(viewCenterX + viewHalfWidth, 0.5f + 1e-6f);
    EXPECT_GE(viewCenterY - viewHalfHeight, bottom - 1e-5f * std::fabs(bottom));
    EXPECT_LE(viewCenterY + viewHalfHeight, top + 1e-5f * std::fabs(top));
  }

  // A sine of 1/8 of the sample rate: bin 448, shown at x 0.25 (column 375).
  void WriteSine(double amplitude) {
    unsigned noise = 12345;
    for (int i = 0; i < kSpectrumPairs; ++i) {
      noise = noise * 1103515245u + 12345u;  // a faint floor keeps every bin finite
      const double floor = 1e-6 * ((noise >> 8) % 1000) / 1000.0;
      panel.view->samples[2 * i] =
          static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * i / 8.0) + floor);
    }
  }
  // What a sensor's unsigned 16-bit values look like: mid-scale, a sine and
  // a few hundred counts of noise.
  void WriteSixteenBitSine() {
    unsigned noise = 777;
    for (int i = 0; i < kSpectrumPairs; ++i) {
      noise = noise * 1103515245u + 12345u;
      const double counts = 32768.0 + 8000.0 * std::sin(2.0 * std::numbers::pi * i / 8.0) +
                            static_cast<double>((noise >> 8) % 400) - 200.0;
      panel.view->samples[2 * i] = static_cast<float>(std::round(counts));
    }
  }
  void WriteSilence() {
    for (float& v : panel.view->samples) v = 0.0f;
  }

  PanelSpectrumBlock panel;
  double now = 0.0;
  bool started = false;
};

TEST_F(SpectrumControlsTest, ZoomButtonsScaleTheViewWithinTheirLimits) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    int button;
    float halfWidth, halfHeight;        // before the click
    float wantHalfWidth, wantHalfHeight;
  };
  const Case cases[] = {
      {"x in", kXZoomIn, 0.5f, 1.0f, 0.375f, 1.0f},
      {"x out at the full width", kXZoomOut, 0.5f, 1.0f, 0.5f, 1.0f},
      {"x out to the full width", kXZoomOut, 0.375f, 1.0f, 0.5f, 1.0f},
      {"x out", kXZoomOut, 0.3f, 1.0f, static_cast<float>(0.3f / 0.75), 1.0f},
      {"y in", kYZoomIn, 0.5f, 1.0f, 0.5f, 0.75f},
      {"y out at the full range", kYZoomOut, 0.5f, 1.0f, 0.5f, 1.0f},
      {"y out held at the range", kYZoomOut, 0.5f, 0.8f, 0.5f, 1.0f},
      {"y out", kYZoomOut, 0.5f, 0.3f, 0.5f, static_cast<float>(0.3f / 0.75)},
  };
  for (const Case& c : cases) {
    viewCenterX = 0.0f;
    viewCenterY = 0.0f;
    viewHalfWidth = c.halfWidth;
    viewHalfHeight = c.halfHeight;
    ClickControl(c.button);
    EXPECT_FLOAT_EQ(viewHalfWidth, c.wantHalfWidth) << c.name;
    EXPECT_FLOAT_EQ(viewHalfHeight, c.wantHalfHeight) << c.name;
    // The view was updated: the top grid line's label follows the new height.
    const float row = H + H * (viewCenterY - viewHalfHeight - 1.0f) / viewHalfHeight / 2.0f;
    EXPECT_EQ(g_SampleUI.GetStatic(kFirstDbLabel + 8)->GetY(), static_cast<int>(row)) << c.name;
  }
  // A click on the plot is no zoom, and moves nothing without a drag.
  viewHalfWidth = 0.25f;
  Click(Point{200, 200});
  EXPECT_EQ(viewHalfWidth, 0.25f);
  EXPECT_EQ(viewCenterX, 0.0f);
}

// Zooming in has no limit but the smallest half size: after a hundred clicks
// and after a thousand the view is finite, inside the plot, and still draws.
TEST_F(SpectrumControlsTest, ZoomingInOverAndOverKeepsAFiniteView) {
  WriteSine(0.01);
  ASSERT_NO_FATAL_FAILURE(Start());
  SpectrumRefreshBuffers();
  for (int round = 1; round <= 10; ++round) {
    for (int i = 0; i < 100; ++i) {
      ClickControl(kXZoomIn);
      ClickControl(kYZoomIn);
    }
    if (round == 1) {
      const double ratio = std::pow(0.75, 100);
      EXPECT_NEAR(viewHalfWidth / (0.5 * ratio), 1.0, 1e-5);
      EXPECT_NEAR(viewHalfHeight / ratio, 1.0, 1e-5);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectViewInsidePlot()) << "round " << round;
    Drag(WM_LBUTTONDOWN, MK_LBUTTON, Point{250, 200}, Point{100, 50});
    ASSERT_NO_FATAL_FAILURE(ExpectViewInsidePlot()) << "round " << round;
    Frame();
  }
  EXPECT_EQ(viewHalfWidth, kSmallestHalfSize);
  EXPECT_EQ(viewHalfHeight, kSmallestHalfSize);
  ClickControl(kXZoomOut);
  EXPECT_FLOAT_EQ(viewHalfWidth, kSmallestHalfSize / 0.75f);
}

TEST_F(SpectrumControlsTest, LeftDragPansByThePointersTravelAndIsClamped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    Point from, to;
    float wantX, wantY;  // centre after the drag, from the centre (0, 0)
  };
  const float hw = 0.25f, hh = 0.5f;
  const Case cases[] = {
      {"up and left", {250, 200}, {200, 150}, 50.0f / W * 2 * hw, -50.0f / (H / 2) * hh},
      {"down and right", {250, 200}, {300, 260}, -50.0f / W * 2 * hw, 60.0f / (H / 2) * hh},
      {"out of the window to the left", {250, 200}, {-3000, 200}, 0.5f - hw, 0.0f},
      {"out of the window above", {250, 200}, {250, -5000}, 0.0f, -1.0f + hh},
      {"out of the window below", {250, 200}, {250, 9000}, 0.0f, 1.0f - hh},
  };
  for (const Case& c : cases) {
    viewCenterX = 0.0f;
    viewCenterY = 0.0f;
    viewHalfWidth = hw;
    viewHalfHeight = hh;
    Drag(WM_LBUTTONDOWN, MK_LBUTTON, c.from, c.to);
    EXPECT_NEAR(viewCenterX, c.wantX, 1e-6f) << c.name;
    EXPECT_NEAR(viewCenterY, c.wantY, 1e-6f) << c.name;
    EXPECT_FALSE(leftDragging) << c.name;
  }

  // At the full width a drag of half the window is taken back by the clamp.
  viewHalfWidth = 0.5f;
  viewCenterX = 0.0f;
  Drag(WM_LBUTTONDOWN, MK_LBUTTON, Point{100, 200}, Point{100 + W / 2, 200});
  EXPECT_EQ(viewCenterX, 0.0f);

  // A release without a press, and a move without buttons, change nothing; a
  // move without buttons also ends a drag whose release went elsewhere.
  viewHalfWidth = hw;
  Send(WM_LBUTTONUP, 0, Point{10, 10});
  Send(WM_RBUTTONUP, 0, Point{10, 10});
  Send(WM_MOUSEMOVE, 0, Point{400, 300});
  EXPECT_EQ(viewCenterX, 0.0f);
  EXPECT_EQ(viewHalfWidth, hw);
  Send(WM_LBUTTONDOWN, MK_LBUTTON, Point{250, 200});
  Send(WM_MOUSEMOVE, 0, Point{200, 200});
  EXPECT_FALSE(leftDragging);
  Send(WM_MOUSEMOVE, 0, Point{100, 200});
  EXPECT_EQ(viewCenterX, 0.0f);
}

// The press reaches the mouse routine before the dialog takes it for the
// button: the drag pans, and the button, released elsewhere, does nothing.
TEST_F(SpectrumControlsTest, DragStartingOnAControlAlsoPans) {
  ASSERT_NO_FATAL_FAILURE(Start());
  viewHalfWidth = 0.25f;
  const Point from = Centre(kAutoScaleButton);
  Drag(WM_LBUTTONDOWN, MK_LBUTTON, from, Point{from.x - 100, from.y});
  EXPECT_NEAR(viewCenterX, 100.0f / W * 2 * 0.25f, 1e-6f);
  EXPECT_FALSE(autoScaleRequested);
  EXPECT_FALSE(leftDragging);
}

TEST_F(SpectrumControlsTest, RightDragInZoomModeDrawsTheRectangleThenZoomsToIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(rightButtonMode, kRightButtonZoom);
  const Point press{100, 100}, pointer{300, 250};
  const float a = PlotX(press.x), b = PlotY(press.y), c = PlotX(pointer.x), d = PlotY(pointer.y);

  Send(WM_RBUTTONDOWN, MK_RBUTTON, press);
  EXPECT_FALSE(zoomRectShown);  // nothing is shown before the first move
  Send(WM_MOUSEMOVE, MK_RBUTTON, Point{200, 180});
  Send(WM_MOUSEMOVE, MK_RBUTTON, pointer);
  EXPECT_TRUE(zoomRectShown);
  const float strip[4][2] = {{c, b}, {a, b}, {c, d}, {a, d}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(g_ZoomVertices[i].x, strip[i][0]) << i;
    EXPECT_FLOAT_EQ(g_ZoomVertices[i].y, strip[i][1]) << i;
  }
  Frame();
  QImage image = dxkit::testing::BackBufferImage();
  // Inside the rectangle, off the grid lines; outside it nothing of its colour.
  EXPECT_TRUE(IsOverlay(image.pixel(125, 130)));
  EXPECT_TRUE(IsOverlay(image.pixel(290, 240)));
  EXPECT_EQ(CountIn(image, 310, 90, 390, 360, IsOverlay), 0);
  EXPECT_EQ(CountIn(image, 120, 260, 390, 360, IsOverlay), 0);

  Send(WM_RBUTTONUP, 0, pointer);
  EXPECT_FALSE(zoomRectShown);
  EXPECT_FALSE(rightDragging);
  EXPECT_FLOAT_EQ(viewCenterX, (a + c) / 2);
  EXPECT_FLOAT_EQ(viewCenterY, (b + d) / 2);
  EXPECT_FLOAT_EQ(viewHalfWidth, std::fabs(c - a) / 2);
  EXPECT_FLOAT_EQ(viewHalfHeight, std::fabs(b - d) / 2);
  EXPECT_EQ(nearPlane, 0.1f);
  Frame();
  image = dxkit::testing::BackBufferImage();
  EXPECT_EQ(CountIn(image, 0, 0, W, H, IsOverlay), 0);
}

// Rectangles without width or height leave the view as it was; one reaching
// out of the window is held inside the plot range.
TEST_F(SpectrumControlsTest, ZoomRectanglesThatCannotBeAViewAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    Point from, to;
    int moves;
  };
  const Case flat[] = {
      {"click without a move", {200, 200}, {200, 200}, 0},
      {"back to the press point", {200, 200}, {200, 200}, 3},
      {"only across", {100, 200}, {300, 200}, 4},
      {"only down", {200, 100}, {200, 300}, 4},
  };
  for (const Case& c : flat) {
    viewCenterX = 0.1f;
    viewCenterY = 0.2f;
    viewHalfWidth = 0.25f;
    viewHalfHeight = 0.5f;
    Drag(WM_RBUTTONDOWN, MK_RBUTTON, c.from, c.to, c.moves);
    EXPECT_EQ(viewCenterX, 0.1f) << c.name;
    EXPECT_EQ(viewCenterY, 0.2f) << c.name;
    EXPECT_EQ(viewHalfWidth, 0.25f) << c.name;
    EXPECT_EQ(viewHalfHeight, 0.5f) << c.name;
    EXPECT_FALSE(zoomRectShown) << c.name;
  }
  Drag(WM_RBUTTONDOWN, MK_RBUTTON, Point{-2000, -3000}, Point{4000, 6000});
  EXPECT_EQ(viewHalfWidth, 0.5f);
  EXPECT_EQ(viewHalfHeight, 1.0f);
  ExpectViewInsidePlot();
}

TEST_F(SpectrumControlsTest, MeasureModeShowsTheDifferenceBesideTheMarker) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(ChooseRightButtonMode(1));
  ASSERT_EQ(rightButtonMode, kRightButtonMeasure);
  CDXUTStatic* label = g_SampleUI.GetStatic(kMeasureLabel);
  ASSERT_FALSE(label->GetVisible());

  // Heights 0.5 (row 104) and 0 (row 208) of the initial view: 10 dB apart.
  const Point press{150, 104};
  Send(WM_RBUTTONDOWN, MK_RBUTTON, press);
  EXPECT_FALSE(measureShown);
  Send(WM_MOUSEMOVE, MK_RBUTTON, Point{170, 150});
  EXPECT_TRUE(measureShown);
  EXPECT_STREQ(measureText, "4.4 dB");  // (150 - 104) / 208 of a decade
  EXPECT_EQ(label->GetY(), (press.y + 150) / 2);
  Send(WM_MOUSEMOVE, MK_RBUTTON, Point{180, 208});
  EXPECT_TRUE(measureShown);
  EXPECT_FALSE(zoomRectShown);
  EXPECT_STREQ(measureText, "10.0 dB");
  EXPECT_EQ(std::wstring(label->GetText()), L"10.0 dB");
  EXPECT_TRUE(label->GetVisible());
  EXPECT_EQ(label->GetX(), press.x + 10);
  EXPECT_EQ(label->GetY(), (press.y + 208) / 2);
  // The marker: a vertical line at the press from height 0.5 to 0, ticks at both.
  const float a = PlotX(press.x), tick = viewHalfWidth / 50.0f;
  const float marker[6][2] = {{a, 0.5f}, {a, 0.0f}, {a - tick, 0.5f},
                              {a + tick, 0.5f}, {a - tick, 0.0f}, {a + tick, 0.0f}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(g_MeasureVertices[i].x, marker[i][0]) << i;
    EXPECT_NEAR(g_MeasureVertices[i].y, marker[i][1], 1e-6f) << i;
  }
  Frame();
  QImage image = dxkit::testing::BackBufferImage();
  EXPECT_GT(CountIn(image, 149, 110, 152, 200, IsOverlay), 80);
  EXPECT_GT(CountIn(image, 160, 156, 260, 176, IsMeasureText), 10);

  // No zoom happens at the release in this mode; the read-out goes.
  Send(WM_RBUTTONUP, 0, Point{180, 208});
  EXPECT_FALSE(measureShown);
  EXPECT_FALSE(label->GetVisible());
  EXPECT_EQ(viewHalfWidth, 0.5f);
  EXPECT_EQ(viewHalfHeight, 1.0f);
  Frame();
  image = dxkit::testing::BackBufferImage();
  EXPECT_EQ(CountIn(image, 0, 0, W, H, IsOverlay), 0);
  EXPECT_EQ(CountIn(image, 160, 156, 260, 176, IsMeasureText), 0);

  ASSERT_NO_FATAL_FAILURE(ChooseRightButtonMode(0));
  EXPECT_EQ(rightButtonMode, kRightButtonZoom);
}

// A mode box without a selection keeps the mode; a mode that is neither zoom
// nor measure makes a right drag show and change nothing.
TEST_F(SpectrumControlsTest, ModeBoxWithoutSelectionOrUnknownModeChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CDXUTComboBox* combo = g_SampleUI.GetComboBox(kRightButtonCombo);
  ASSERT_NO_FATAL_FAILURE(ChooseRightButtonMode(1));
  combo->RemoveAllItems();
  SpectrumControlEvent(EVENT_COMBOBOX_SELECTION_CHANGED, kRightButtonCombo, combo, nullptr);
  EXPECT_EQ(rightButtonMode, kRightButtonMeasure);

  combo->AddItem(L"other", reinterpret_cast<void*>(std::uintptr_t{7}));
  ASSERT_NO_FATAL_FAILURE(ChooseRightButtonMode(0));
  EXPECT_EQ(rightButtonMode, 7);
  Send(WM_RBUTTONDOWN, MK_RBUTTON, Point{100, 100});
  Send(WM_MOUSEMOVE, MK_RBUTTON, Point{300, 250});
  EXPECT_FALSE(zoomRectShown);
  EXPECT_FALSE(measureShown);
  Send(WM_RBUTTONUP, 0, Point{300, 250});
  EXPECT_FALSE(rightDragging);
  EXPECT_EQ(viewHalfWidth, 0.5f);
  EXPECT_EQ(viewHalfHeight, 1.0f);
}

// Sixteen-bit samples give heights far above the initial view: the frame
// shows no trace until Auto Scale fits the view to the spectrum. Silence
// afterwards, and a second Auto Scale over it, keep the view finite.
TEST_F(SpectrumControlsTest, AutoScaleBringsRealSizedDataIntoView) {
  WriteSixteenBitSine();
  ASSERT_NO_FATAL_FAILURE(Start());
  NextSpectrum();
  Frame();
  const QImage before = dxkit::testing::BackBufferImage();
  EXPECT_EQ(CountInPlot(before, IsTrace), 0);
  ASSERT_GT(g_Vertices[448].y, 6.0f);

  ClickControl(kAutoScaleButton);
  EXPECT_TRUE(autoScaleRequested);
  for (int i = 0; i < 12 && autoScaleRequested; ++i) {
    NextSpectrum();
    Frame();  // applies a finished range
  }
  ASSERT_FALSE(autoScaleRequested);
  EXPECT_GT(plotTop, 6.0f);
  EXPECT_LT(plotBottom, plotTop);
  EXPECT_FLOAT_EQ(viewCenterY, (plotTop + plotBottom) / 2);
  EXPECT_FLOAT_EQ(viewHalfHeight, (plotTop - plotBottom) / 2);
  EXPECT_EQ(viewHalfWidth, 0.5f);
  Frame();
  const QImage after = dxkit::testing::BackBufferImage();
  EXPECT_GT(CountInPlot(after, IsTrace), 200);
  char top[kDbLabelLength];
  std::snprintf(top, sizeof top, "%.1f dB", static_cast<double>(20.0f * plotTop + dbOffset));
  const std::string topText = top;
  EXPECT_EQ(std::wstring(g_SampleUI.GetStatic(kFirstDbLabel + 8)->GetText()),
            std::wstring(topText.begin(), topText.end()));

  // The input falls silent and the averaging restarts: every height is minus
  // infinity.
  const float bottom = plotBottom, topHeight = plotTop;
  WriteSilence();
  SendMessageA(DXUTGetHWND(), WM_NULL, kReloadSettingsParam, 0);
  NextSpectrum();
  for (int k = 0; k < kTraceVertices; ++k) ASSERT_FALSE(std::isfinite(g_Vertices[k].y)) << k;
  Frame();
  ClickControl(kAutoScaleButton);
  for (int i = 0; i < 12 && autoScaleRequested; ++i) {
    NextSpectrum();
    Frame();
  }
  ASSERT_FALSE(autoScaleRequested);
  EXPECT_EQ(plotBottom, bottom);
  EXPECT_EQ(plotTop, topHeight);
  ExpectViewInsidePlot();
  // The view still pans and zooms.
  ClickControl(kYZoomIn);
  Drag(WM_LBUTTONDOWN, MK_LBUTTON, Point{250, 200}, Point{250, 100});
  ExpectViewInsidePlot();
  Frame();
}

// Hold Peak keeps the peak of a sine that then stops; unticked the held
// heights stay but are not drawn; ticked again they restart from the latest
// spectrum. The picture of a measurement over the held peaks is kept.
TEST_F(SpectrumControlsTest, HoldPeakKeepsTheSinesPeakAndRestartsWhenTickedAgain) {
  // Three averaged spectra 10^0.5 high at bin 448: row 104 of the initial view.
  const double amplitude = std::pow(10.0, 0.5) / (3 * 256);
  WriteSine(amplitude);
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int i = 0; i < 3; ++i) NextSpectrum();
  const float sine = g_Vertices[448].y;
  ASSERT_NEAR(sine, 0.5f, 1e-3f);

  ClickControl(kHoldPeakCheck);
  ASSERT_TRUE(g_SampleUI.GetCheckBox(kHoldPeakCheck)->GetChecked());
  EXPECT_TRUE(holdPeakOn);
  for (int k = 0; k < kTraceVertices; ++k) ASSERT_EQ(g_PeakVertices[k].y, logSpectrum[k]) << k;

  WriteSilence();
  for (int i = 0; i < 4; ++i) NextSpectrum();
  EXPECT_FALSE(g_Vertices[448].y > -3.0f);
  EXPECT_EQ(g_PeakVertices[448].y, sine);
  Frame();

  // A measurement from the held peak down to height 0, over the held peaks.
  ASSERT_NO_FATAL_FAILURE(ChooseRightButtonMode(1));
  Send(WM_RBUTTONDOWN, MK_RBUTTON, Point{300, 104});
  Send(WM_MOUSEMOVE, MK_RBUTTON, Point{330, 160});
  Send(WM_MOUSEMOVE, MK_RBUTTON, Point{340, 208});
  EXPECT_STREQ(measureText, "10.0 dB");
  Frame();
  const QImage image = dxkit::testing::BackBufferImage();
  image.save(QString::fromUtf8(CORVALE_TEST_OUTPUT_DIR "/corvale_measure_frame.png"));
  EXPECT_GT(CountIn(image, 370, 95, 381, 113, IsPeak), 3);
  EXPECT_GT(CountIn(image, 299, 110, 302, 200, IsOverlay), 80);
  EXPECT_GT(CountIn(image, 310, 156, 410, 176, IsMeasureText), 10);
  Send(WM_RBUTTONUP, 0, Point{340, 208});

  ClickControl(kHoldPeakCheck);
  EXPECT_FALSE(holdPeakOn);
  NextSpectrum();
  EXPECT_EQ(g_PeakVertices[448].y, sine);
  Frame();
  EXPECT_EQ(CountInPlot(dxkit::testing::BackBufferImage(), IsPeak), 0);

  ClickControl(kHoldPeakCheck);
  EXPECT_TRUE(holdPeakOn);
  for (int k = 0; k < kTraceVertices; ++k) {
    const float held = g_PeakVertices[k].y, latest = logSpectrum[k];
    ASSERT_TRUE(held == latest || (std::isnan(held) && std::isnan(latest))) << k;
  }
}

}  // namespace
