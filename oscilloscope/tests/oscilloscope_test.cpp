/*
 * Runs the real display code in the test process against a block the fixture creates in the
 * panel's place, then compares rendered frames pixel by pixel. Start brings up the window and
 * device, tests write traces, flags or mouse messages, and Frame renders once and returns the back
 * buffer as an image. Expected graticule pixels are computed from drawing rules rather than taken
 * from the program. Because the display keeps its state in globals, TearDown closes its block and
 * resets the kit. Later tests run WinMain whole, and one starts the built program as a separate
 * process.
 */
#include "oscilloscope.h"

#include "dxkit/resources.h"
#include "dxkit/testing.h"
#include "win/filemapping.h"
#include "win/messagebox.h"
#include "win/sync.h"
#include "win/window.h"

#include <gtest/gtest.h>

#include <QImage>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int W = 680, H = 544;
constexpr QRgb kYellow = 0xFFFFFF00u, kMagenta = 0xFFFF00FFu, kCyan = 0xFF00FFFFu,
               kGreen = 0xFF00FF00u;

// The graticule as its five drawing steps leave it (last step wins).
bool GraticuleWhite(int x, int y) {
  // Looks the steps up in reverse drawing order, so the first match is the step that was drawn
  // last. At (67, 271) the dotted column decides: 271 % 5 is 1, so the pixel is black although row
  // 271 is solid.
  for (int c : {67, 135, 203, 272, 408, 476, 545, 613})
    if (x == c) return y % 5 == 3;
  if (y == 271) return true;
  for (int r : {67, 135, 203, 340, 408, 476})
    if (y == r) return x % 5 == 3;
  // Drawn first, so dotted rows break it: at (340, 67) 340 % 5 is 0 and the pixel is black.
  return x == 340;
}

// The graticule scaled from 681 to 680 columns with the four-nearest filter.
int ExpectedGrey(int x, int y) {
  // Maps the target pixel's centre back to source columns and weights the two neighbours. For x =
  // 340, u is 340.5007, so the white centre column counts 0.4993 and its black neighbour the rest:
  // 127 at row 100. Rows need no scaling, both pictures having 544.
  const double u = std::clamp((x + 0.5) * 681.0 / 680.0 - 0.5, 0.0, 680.0);
  const int u0 = static_cast<int>(u);
  const int u1 = std::min(u0 + 1, 680);
  const double f = u - u0;
  return static_cast<int>(std::lround(255 * ((1 - f) * GraticuleWhite(u0, y) + f * GraticuleWhite(u1, y))));
}

// Must match the rectangles in ScopeBuildControls; pixels inside are left out of the graticule
// comparison.
const QRect kControls[] = {{10, 251, 20, 20}, {10, 274, 20, 20}, {319, 514, 20, 20},
                           {342, 514, 20, 20}, {265, 10, 150, 21}};
bool UnderControl(int x, int y) {
  for (const QRect& r : kControls)
    if (r.contains(x, y)) return true;
  return false;
}

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes_ = std::make_shared<RecordingMessageBoxPresenter>();
    SetMessageBoxPresenter(boxes_);
  }
  void TearDown() override {
    // Tests that do not run WinMain leave the program's view open; for the others this call does
    // nothing. The fixture's own view goes last.
    ScopeCloseBlock();
    dxkit::testing::ResetKit();
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    SetMessageBoxPresenter(nullptr);
  }
  void CreateBlock() {
    // The program opens this same name, so view_ and g_Block are two views of one memory: what a
    // test writes here the next frame draws.
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  sizeof(OscilloscopeBlock), "MyFileMappingObject");
    ASSERT_NE(mapping_, nullptr);
    view_ = static_cast<OscilloscopeBlock*>(
        MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(OscilloscopeBlock)));
    ASSERT_NE(view_, nullptr);
    std::memset(view_, 0, sizeof *view_);
    view_->sampleRateHz = 1000;
  }
  void Start() {
    CreateBlock();
    ASSERT_TRUE(ScopeStartUp(nullptr));
    ASSERT_NE(DXUTGetD3DDevice(), nullptr);
  }
  QImage Frame() {
    DXUTRender3DEnvironment();
    return dxkit::testing::BackBufferImage();
  }
  void Click(int x, int y) {
    // SendMessageA returns after the window has handled the message, so the span has changed by
    // the time Click returns.
    SendMessageA(DXUTGetHWND(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageA(DXUTGetHWND(), WM_LBUTTONUP, 0, MAKELPARAM(x, y));
  }
  static std::vector<QPoint> Pixels(const QImage& img, QRgb colour) {
    std::vector<QPoint> found;
    // Scans row by row, so the points come out ordered by y, then x; a comparison with a list
    // relies on it.
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixel(x, y) == colour) found.emplace_back(x, y);
    return found;
  }

  HANDLE mapping_ = nullptr;
  OscilloscopeBlock* view_ = nullptr;
  std::shared_ptr<RecordingMessageBoxPresenter> boxes_;
};

TEST_F(ScopeTest, BitmapResourcesHoldExactlyTheirPictures) {
  const dxkit::Resource* g = dxkit::FindBitmapResource(GraticuleBitmap);
  ASSERT_NE(g, nullptr);
  ASSERT_GT(g->size, 30u);
  EXPECT_EQ(g->data[28], 24);  // bits per pixel
  EXPECT_EQ(g->data[30], 0);   // uncompressed
  QImage graticule;
  ASSERT_TRUE(graticule.loadFromData(g->data, static_cast<int>(g->size), "BMP"));
  ASSERT_EQ(graticule.size(), QSize(681, 544));
  int wrong = 0;
  for (int y = 0; y < 544; ++y)
    for (int x = 0; x < 681; ++x)
      wrong += (graticule.pixel(x, y) & 0xFFFFFF) != (GraticuleWhite(x, y) ? 0xFFFFFFu : 0u);
  EXPECT_EQ(wrong, 0);
  // Spot checks of the rules' interplay.
  EXPECT_EQ(graticule.pixel(340, 67) & 0xFFFFFF, 0u);         // centre line broken by a dotted row
  EXPECT_EQ(graticule.pixel(67, 271) & 0xFFFFFF, 0u);         // dotted column decides the crossing
  EXPECT_EQ(graticule.pixel(68, 271) & 0xFFFFFF, 0xFFFFFFu);  // solid centre row

  const dxkit::Resource* d = dxkit::FindBitmapResource(DotBitmap);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->data[28], 8);
  QImage dot;
  ASSERT_TRUE(dot.loadFromData(d->data, static_cast<int>(d->size), "BMP"));
  ASSERT_EQ(dot.size(), QSize(6, 6));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool white = ((y == 1 || y == 4) && (x == 2 || x == 3)) ||
                         ((y == 2 || y == 3) && x >= 1 && x <= 4);
      EXPECT_EQ(dot.pixel(x, y) & 0xFFFFFF, white ? 0xFFFFFFu : 0u) << x << "," << y;
    }
  EXPECT_EQ(dxkit::FindIconResources(101).size(), 3u);
}

TEST_F(ScopeTest, FrameShowsTheGraticuleScaledToTheBackBufferAndTheControls) {
  Start();
  EXPECT_EQ(DXUTGetBackBufferSurfaceDesc()->Width, 680u);
  EXPECT_EQ(DXUTGetBackBufferSurfaceDesc()->Height, 544u);
  const QImage img = Frame();
  int wrong = 0;
  std::vector<int> changed(std::size(kControls), 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Outside the controls the graticule has to match exactly. Inside, differing pixels are
      // counted per control, and more than 20 show that something was drawn there.
      const int grey = ExpectedGrey(x, y);
      const bool same = img.pixel(x, y) == qRgb(grey, grey, grey);
      if (!UnderControl(x, y)) {
        wrong += !same;
        continue;
      }
      for (std::size_t i = 0; i < std::size(kControls); ++i)
        if (kControls[i].contains(x, y) && !same) ++changed[i];
    }
  EXPECT_EQ(wrong, 0);
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_GT(changed[i], 20) << "control " << i;
  // A blended column exists: 681 columns do not map one to one onto 680.
  EXPECT_EQ(ExpectedGrey(340, 100), 127);
  EXPECT_EQ(qRed(img.pixel(340, 100)), 127);
}

TEST_F(ScopeTest, EnabledTracePutsOnePointPerEntryInItsColour) {
  Start();
  // Rows 300 to 499 repeat after 200 entries. Each entry has its own column, so 500 points cannot
  // overlap and the count must be 500.
  for (int j = 0; j < 500; ++j) view_->trace[0][j] = static_cast<std::uint16_t>(300 + (j % 200));
  view_->traceEnabled[0] = 1;
  const QImage img = Frame();
  const auto yellow = Pixels(img, kYellow);
  ASSERT_EQ(yellow.size(), 500u);
  for (int j = 0; j < 500; ++j) EXPECT_EQ(img.pixel(j, 300 + (j % 200)), kYellow) << j;
  for (const QPoint& p : yellow) EXPECT_LT(p.x(), 500);
}

TEST_F(ScopeTest, OnlyAFlagOfExactlyOneShowsASlotAndEachSlotHasItsColour) {
  Start();
  const QRgb colours[4] = {kYellow, kMagenta, kCyan, kGreen};
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 500; ++j) view_->trace[k][j] = static_cast<std::uint16_t>(100 + 50 * k);
  const struct {
    std::int32_t flags[4];
  } cases[] = {{{1, 1, 1, 1}}, {{2, -1, 0, 1}}, {{0, 1, 2, -1}}};
  for (const auto& c : cases) {
    std::memcpy(view_->traceEnabled, c.flags, sizeof c.flags);
    const QImage img = Frame();
    for (int k = 0; k < 4; ++k) {
      const auto drawn = Pixels(img, colours[k]);
      EXPECT_EQ(drawn.size(), c.flags[k] == 1 ? 500u : 0u) << "slot " << k << " flag " << c.flags[k];
      for (const QPoint& p : drawn) EXPECT_EQ(p.y(), 100 + 50 * k);
    }
  }
}

TEST_F(ScopeTest, RowsOutsideTheBackBufferShowNothing) {
  Start();
  view_->traceEnabled[1] = 1;
  // 544 is the first row below the picture. Entries 0 and 1 sit on its first and last rows, so
  // exactly they stay visible; 65535 is the largest value an entry holds.
  for (int j = 0; j < 500; ++j) view_->trace[1][j] = 544;
  view_->trace[1][0] = 0;
  view_->trace[1][1] = 543;
  view_->trace[1][2] = 65535;
  const QImage img = Frame();
  EXPECT_EQ(Pixels(img, kMagenta), (std::vector<QPoint>{{0, 0}, {1, 543}}));
}

TEST_F(ScopeTest, SpanButtonsStepAndStopAtTheirLimits) {
  Start();
  const QPoint hUp(352, 524), hDown(329, 524), vUp(20, 261), vDown(20, 284);
  for (int i = 0; i < 5; ++i) Click(hUp.x(), hUp.y());
  EXPECT_EQ(HorizontalSpan, 680.0f);
  Click(hUp.x(), hUp.y());
  EXPECT_EQ(HorizontalSpan, 680.0f);
  HorizontalSpan = 340;
  for (int i = 0; i < 4; ++i) Click(hDown.x(), hDown.y());
  EXPECT_EQ(HorizontalSpan, 68.0f);
  Click(hDown.x(), hDown.y());
  EXPECT_EQ(HorizontalSpan, 68.0f);

  for (int i = 0; i < 5; ++i) Click(vUp.x(), vUp.y());
  EXPECT_EQ(VerticalSpan, 544.0f);
  Click(vUp.x(), vUp.y());
  EXPECT_EQ(VerticalSpan, 544.0f);
  // Nine steps lead from 544 to the lower limit; twelve presses check that it holds.
  for (int i = 0; i < 12; ++i) Click(vDown.x(), vDown.y());
  EXPECT_EQ(VerticalSpan, 54.4f);
}

TEST_F(ScopeTest, SliderStoresItsValueAndLeavesThePictureAlone) {
  Start();
  EXPECT_EQ(g_SampleUI.GetSlider(SweepSlider)->GetValue(), 20);
  view_->traceEnabled[0] = 1;
  const QImage before = Frame();
  // Pressed near the left end and dragged far past the right end at column 415, so the value must
  // stop at 100.
  SendMessageA(DXUTGetHWND(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(266, 20));
  SendMessageA(DXUTGetHWND(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(600, 20));
  SendMessageA(DXUTGetHWND(), WM_LBUTTONUP, 0, MAKELPARAM(600, 20));
  EXPECT_EQ(SweepSetting, 100.0f);
  const QImage after = Frame();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (!QRect(265, 10, 150, 21).contains(x, y)) {
        ASSERT_EQ(before.pixel(x, y), after.pixel(x, y));
      }
}

TEST_F(ScopeTest, DeviceLossAndReferenceSwitchRedrawTheSamePicture) {
  Start();
  view_->traceEnabled[2] = 1;
  for (int j = 0; j < 500; ++j) view_->trace[2][j] = static_cast<std::uint16_t>(j);
  const QImage before = Frame();
  // Loss, and each switch of device type by F3, makes the program release its surfaces and buffers
  // and build them anew; the same picture shows that nothing was forgotten.
  dxkit::testing::LoseDevice();
  EXPECT_EQ(Frame(), before);
  SendMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_F3, 0);
  EXPECT_EQ(DXUTGetDeviceSettings().DeviceType, D3DDEVTYPE_REF);
  EXPECT_EQ(Frame(), before);
  SendMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_F3, 0);
  EXPECT_EQ(Frame(), before);
  // Closing after the resets leaves no object behind: no kit message.
  DXUTShutdown();
  EXPECT_EQ(boxes_->Count(), 0u);
  EXPECT_EQ(DXUTGetExitCode(), 0);
}

TEST_F(ScopeTest, TimeBaseCountsWholeSamplesAndCarriesTheRest) {
  Start();
  view_->sampleRateHz = 1000;
  // 25.5 ms behind the clock at 1000 Hz gives 25 whole samples; up to 30 are accepted because the
  // clock runs on until the call. The half must stay in g_Time, which moves by whole milliseconds
  // here.
  const double start = static_cast<double>(timeGetTime()) - 25.5;
  g_Time = start;
  g_SweepPosition = 490;
  ScopeFrameAdvance(nullptr, 0, 0, nullptr);
  EXPECT_GE(g_FrameSamples, 25);
  EXPECT_LE(g_FrameSamples, 30);
  EXPECT_DOUBLE_EQ(g_Time, start + g_FrameSamples);
  EXPECT_EQ(g_SweepPosition, (490 + g_FrameSamples) % 500);
  EXPECT_DOUBLE_EQ(g_SweepProduct, 1000 * 20 / 1000.0);
  view_->sampleRateHz = 0;  // no duration: nothing moves, nothing faults
  ScopeFrameAdvance(nullptr, 0, 0, nullptr);
  EXPECT_EQ(g_FrameSamples, 0);
}

TEST_F(ScopeTest, WithoutTheBlockItShowsItsMessageAndOpensNoWindow) {
  // No CreateBlock here, so ScopeStartUp fails at its first step; the exit code is still 0.
  EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
  ASSERT_EQ(boxes_->Count(), 1u);
  const MessageBoxRequest box = boxes_->Boxes()[0];
  EXPECT_EQ(box.text, "Could not open file mapping object.");
  EXPECT_EQ(box.caption, "Error");
  EXPECT_EQ(box.owner, 0u);
  EXPECT_EQ(box.icon(), MB_ICONERROR);
  EXPECT_EQ(DXUTGetHWND(), 0u);
}

TEST_F(ScopeTest, EscapeEndsTheProgramAndLeavesViewerWindowSet) {
  CreateBlock();
  // WinMain blocks in the main loop, so a second thread presses the key. It waits up to 10 s for
  // viewerWindow, the last thing ScopeStartUp writes.
  std::thread presser([this] {
    for (int i = 0; i < 1000 && view_->viewerWindow == 0; ++i) Sleep(10);
    PostMessageA(view_->viewerWindow, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
  presser.join();
  EXPECT_NE(view_->viewerWindow, 0u);
  EXPECT_FALSE(IsWindow(view_->viewerWindow));
  EXPECT_EQ(g_Block, nullptr);
  EXPECT_EQ(boxes_->Count(), 0u);
}

TEST_F(ScopeTest, QuitFromAnotherProcessEndsTheProgram) {
  CreateBlock();
  std::string program = OSCILLOSCOPE_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  for (int i = 0; i < 1000 && view_->viewerWindow == 0; ++i) Sleep(10);
  const HWND window = view_->viewerWindow;
  ASSERT_NE(window, 0u);
  // Here the bits above the lowest ten of a handle are the owner's process id, which proves that
  // the child wrote it.
  EXPECT_EQ(window >> 10, static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(PostMessageA(window, WM_QUIT, 0, 0));
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(view_->viewerWindow, window);
}

// Writes a picture of a frame with three traces for a person to look at.
TEST_F(ScopeTest, WritesAFramePictureWithThreeTraces) {
  Start();
  for (int j = 0; j < 500; ++j) {
    const double t = j / 500.0 * 2 * M_PI;
    // The samples are turned into rows: 0 to 60000 divided by 164 is 0 to 365.85, so the curve
    // runs between rows 415 and 49.
    view_->trace[0][j] = static_cast<std::uint16_t>(415 - (std::sin(2 * t) + 1) * 60000 / 2 / 164);
    view_->trace[1][j] = static_cast<std::uint16_t>(415 - (std::cos(3 * t) + 1) * 30000 / 2 / 164);
    view_->trace[2][j] = static_cast<std::uint16_t>(415 - ((j % 100) * 600) / 164);
  }
  view_->traceEnabled[0] = view_->traceEnabled[1] = view_->traceEnabled[2] = 1;
  const QImage img = Frame();
  ASSERT_TRUE(img.save(FRAME_PICTURE, "PNG"));
  QImage back(FRAME_PICTURE);
  EXPECT_EQ(back.size(), QSize(W, H));
}

}  // namespace
