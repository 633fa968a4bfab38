/*
 * Runs the display program against a shared block that the test itself creates, playing the
 * panel's part, and checks start, reload, device events, drawing and shutdown. Two tests go
 * through WinMain; the others call SpectrumStartUp and SpectrumShutDown themselves so that they
 * can act in between. Settings and samples reach the program through the block, so they are
 * written before the start or followed by a reload message. Results come back as message boxes
 * caught by a recorder, as shared globals such as dbOffset and ringSlot, and as pixels of the back
 * buffer. The worker runs on its own thread, so tests that depend on its spectra poll for them.
 */
#include "panel_block.h"
#include "spectrum_block_access.h"
#include "spectrum_compute.h"
#include "spectrum_controls.h"
#include "spectrum_draw.h"
#include "spectrum_program.h"
#include "spectrum_view.h"
#include "spectrum_worker.h"

#include "dxkit/dxut.h"
#include "dxkit/testing.h"
#include "win/filemapping.h"
#include "win/messagebox.h"
#include "win/sync.h"
#include "win/window.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>

// POSIX leaves this declaration to the program; it hands the test's environment on to the spawned
// process.
extern char** environ;

namespace {

// The block is not created in SetUp, because one test needs the program to start without it. Every
// other test calls CreateBlock first.
class SpectrumProgramTest : public ::testing::Test {
 protected:
  // The recorder is installed before any program code runs, so error boxes are recorded and can be
  // counted. The fixture keeps its own reference to read them afterwards.
  void SetUp() override {
    recorder = std::make_shared<RecordingMessageBoxPresenter>();
    SetMessageBoxPresenter(recorder);
  }
  // The kit is reset while the panel's block is still open. Close also runs here after a test has
  // used ClosePanelSide, so it has to tolerate a second call.
  void TearDown() override {
    dxkit::testing::ResetKit();
    panel.Close();
    SetMessageBoxPresenter(nullptr);
  }

  // What the panel does before it starts the display.
  void CreateBlock() {
    ASSERT_NO_FATAL_FAILURE(panel.Create());
    // Five averages set the decibel offset the tests expect: -20 * log10(5) = -13.9794. A test
    // that wants another count overwrites it before SpectrumStartUp.
    panel.view->averageCount = 5;
    panel.view->sampleRateHz = 1000.0f;
    panel.view->updatesPerSecond = 25.0f;
  }

  void ClosePanelSide() { panel.Close(); }

  std::shared_ptr<RecordingMessageBoxPresenter> recorder;
  PanelSpectrumBlock panel;
};

TEST_F(SpectrumProgramTest, WithoutBlockOneBoxAndNoWindow) {
  WinMain(nullptr, nullptr, nullptr, 0);
  // The count is asserted fatally because the next line indexes the first box.
  ASSERT_EQ(recorder->Count(), 1u);
  const MessageBoxRequest box = recorder->Boxes()[0];
  EXPECT_EQ(box.text, "Could not open file mapping object.");
  EXPECT_EQ(box.caption, "Error");
  EXPECT_EQ(box.icon(), MB_ICONERROR);
  EXPECT_EQ(box.owner, 0u);
  EXPECT_EQ(DXUTGetHWND(), 0u);
  // With both arguments null FindWindow matches any top-level window, so zero means that none
  // exists at all.
  EXPECT_EQ(FindWindowA(nullptr, nullptr), 0u);
  EXPECT_EQ(workerThread, nullptr);
  EXPECT_EQ(blockView, nullptr);
}

TEST_F(SpectrumProgramTest, QuitFromAnotherProcessEndsWorkerAndClosesBlock) {
  CreateBlock();
  // The poster has to be running before WinMain is called, since WinMain returns only after the
  // quit arrives. It is a separate process, so the window handle has to reach it from outside its
  // own memory.
  pid_t poster = 0;
  char* const argv[] = {const_cast<char*>(CORVALE_QUIT_POSTER), nullptr};
  ASSERT_EQ(posix_spawn(&poster, CORVALE_QUIT_POSTER, nullptr, nullptr, argv, environ), 0);

  WinMain(nullptr, nullptr, nullptr, 0);

  // Waiting reaps the child, and WEXITSTATUS has a meaning only once WIFEXITED holds.
  int status = 0;
  ASSERT_EQ(waitpid(poster, &status, 0), poster);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the poster never saw a window handle";
  EXPECT_EQ(recorder->Count(), 0u);
  // The panel's own mapping is still open here, so the block can be read after the program has
  // closed its view.
  EXPECT_EQ(panel.view->viewerWindow, 0u);
  EXPECT_EQ(workerThread, nullptr);
  EXPECT_EQ(blockView, nullptr);
  EXPECT_EQ(blockMapping, nullptr);
  // With the panel's side gone too, nobody holds the block any more.
  ClosePanelSide();
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kSpectrumBlockName), nullptr);
}

TEST_F(SpectrumProgramTest, ReloadSettingsIsAnyMessageWithParam1025) {
  CreateBlock();
  ASSERT_TRUE(SpectrumStartUp());
  const HWND window = DXUTGetHWND();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(panel.view->viewerWindow, window);
  EXPECT_NEAR(dbOffset, -13.9794f, 1e-4f);

  // Writing to the block changes nothing by itself: the offset stays at the value for five
  // averages until a reload is seen. WM_USER + 1 equals 1025 too, but as the message number, with
  // a first parameter of 0.
  panel.view->averageCount = 1;
  panel.view->updatesPerSecond = 10.0f;
  SendMessageA(window, WM_USER + 1, 0, 0);  // the number alone is not the message
  EXPECT_NEAR(dbOffset, -13.9794f, 1e-4f);
  SendMessageA(window, WM_USER + 57, kReloadSettingsParam, 0);
  // One average gives -20 * log10(1) = 0, and ten updates per second give a period of 0.1 seconds.
  EXPECT_EQ(dbOffset, 0.0f);
  EXPECT_EQ(updatePeriod, 0.1f);

  panel.view->averageCount = 5;
  SendMessageA(window, WM_NULL, kReloadSettingsParam, 0);
  EXPECT_NEAR(dbOffset, -13.9794f, 1e-4f);

  SpectrumShutDown();
  EXPECT_EQ(panel.view->viewerWindow, 0u);
  EXPECT_EQ(blockView, nullptr);
}

TEST_F(SpectrumProgramTest, OnlyHardwareDevicesThatBlendAreAccepted) {
  CreateBlock();
  ASSERT_TRUE(SpectrumStartUp());
  // Each refused case differs from the accepted one in a single value: first the device type, then
  // the back buffer format. That ties each refusal to its own check.
  D3DCAPS9 hardware{D3DDEVTYPE_HAL, 0};
  D3DCAPS9 reference{D3DDEVTYPE_REF, 0};
  EXPECT_TRUE(SpectrumDeviceCheck(&hardware, D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, true, nullptr));
  EXPECT_FALSE(SpectrumDeviceCheck(&reference, D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, true, nullptr));
  EXPECT_FALSE(SpectrumDeviceCheck(&hardware, D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, true, nullptr));
  SpectrumShutDown();
}

TEST_F(SpectrumProgramTest, FailedBufferCreationIsReportedWithItsCall) {
  CreateBlock();
  ASSERT_TRUE(SpectrumStartUp());
  // Boxes from the start are dropped and the existing buffers released, so the single box counted
  // below can only come from the creation forced to fail.
  recorder->Clear();
  SpectrumReleaseBuffers();
  dxkit::testing::FailCalls(dxkit::testing::Fault::CreateVertexBuffer, 1);
  EXPECT_TRUE(FAILED(SpectrumCreateBuffers(DXUTGetD3DDevice())));
  EXPECT_EQ(g_pVB, nullptr);
  ASSERT_EQ(recorder->Count(), 1u);
  const MessageBoxRequest box = recorder->Boxes()[0];
  EXPECT_EQ(box.icon(), MB_ICONERROR);
  // The box must quote the failing call with its arguments as spelled in the source, so rewording
  // that call breaks this expectation.
  EXPECT_NE(box.text.find("Calling: pd3dDevice->CreateVertexBuffer( sizeof(g_Vertices), "
                          "D3DUSAGE_WRITEONLY, D3DFVF_CUSTOMVERTEX, D3DPOOL_DEFAULT, &g_pVB, "
                          "NULL )"),
            std::string::npos)
      << box.text;
  // Without buffers, refreshes and view updates upload nothing and report nothing.
  EXPECT_EQ(SpectrumRefreshBuffers(), E_FAIL);
  SpectrumUpdateView();
  EXPECT_EQ(recorder->Count(), 1u);
  SpectrumShutDown();
}

// The lock is needed because the worker thread changes ringSlot. The slot wraps at the average
// count, so it serves as a count only below 21.
int SpectraMade() {
  std::lock_guard<std::mutex> lock(averagingLock);
  return ringSlot;  // with 21 spectra averaged: the count of spectra so far
}
// Gives up after 2000 sleeps of at least a millisecond. The final test is for equality, so a
// spectrum too many fails as well as one too few.
bool WaitForSpectra(int count) {
  for (int i = 0; i < 2000 && SpectraMade() < count; ++i) Sleep(1);
  return SpectraMade() == count;
}

TEST_F(SpectrumProgramTest, ResizeRebuildsBuffersPlacesControlsAndWakesWorker) {
  CreateBlock();
  panel.view->averageCount = 21;
  dxkit::testing::SetClock([] { return 0.0; });  // no frame moves the read position
  ASSERT_TRUE(SpectrumStartUp());
  ASSERT_TRUE(WaitForSpectra(2));  // the worker's first, and the one the reset asks for

  SendMessageA(DXUTGetHWND(), WM_SIZE, SIZE_RESTORED, MAKELPARAM(600, 500));
  ASSERT_EQ(DXUTGetBackBufferSurfaceDesc()->Width, 600u);
  // The clock stands still, so a third spectrum can only have been asked for by the resize.
  EXPECT_TRUE(WaitForSpectra(3));
  for (IDirect3DVertexBuffer9* buffer : {g_pVB, g_pPeakVB, g_pGridVB, g_pZoomVB, g_pMeasureVB}) {
    EXPECT_NE(buffer, nullptr);
  }
  EXPECT_EQ(g_SampleUI.GetWidth(), 600);
  EXPECT_EQ(g_SampleUI.GetHeight(), 500);
  struct Place {
    int id, x, y;
  };
  const Place places[] = {{kXZoomIn, 302, 464},         {kXZoomOut, 279, 464},
                          {kYZoomIn, 564, 229},         {kYZoomOut, 564, 252},
                          {kAutoScaleButton, 495, 455}, {kHoldPeakCheck, 505, 60},
                          {kRightButtonCombo, 405, 20}};
  for (const Place& p : places) {
    CDXUTControl* control = g_SampleUI.GetControl(p.id);
    ASSERT_NE(control, nullptr) << p.id;
    EXPECT_EQ(control->GetX(), p.x) << p.id;
    EXPECT_EQ(control->GetY(), p.y) << p.id;
  }
  EXPECT_FALSE(g_SampleUI.GetControl(kMeasureLabel)->GetVisible());
  // Label 4 of the nine belongs to the middle grid line, half of the 500 rows down.
  EXPECT_EQ(g_SampleUI.GetStatic(kFirstDbLabel + 4)->GetY(), 250);
  SpectrumShutDown();
}

bool IsGrid(QRgb pixel) { return (pixel & 0xFFFFFF) == 0x333333; }
bool IsTrace(QRgb pixel) { return (pixel & 0xFFFFFF) == 0xFFFFFF; }
// Accepts shades of the label colour, so blended glyph edges count too. The grey grid and the
// white trace fail because their red and green are equal.
bool IsLabelText(QRgb pixel) {
  const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
  return r > 0x40 && r > g && g > b && b < 0x20;
}
// True when one of the pixels at (x, y +- 1) satisfies the test.
template <typename Test>
bool NearRow(const QImage& image, int x, int y, Test test) {
  for (int dy = -1; dy <= 1; ++dy) {
    if (y + dy >= 0 && y + dy < image.height() && test(image.pixel(x, y + dy))) return true;
  }
  return false;
}
// The same tolerance across columns: a line may be rasterized one pixel to either side, and
// neighbours outside the image are skipped.
template <typename Test>
bool NearColumn(const QImage& image, int x, int y, Test test) {
  for (int dx = -1; dx <= 1; ++dx) {
    if (x + dx >= 0 && x + dx < image.width() && test(image.pixel(x + dx, y))) return true;
  }
  return false;
}

// A sine of 1/8 of the sample rate lies in bin 448 (shown at plot x 0.25, the
// column 375 of 500). Its amplitude makes five averaged spectra 10^0.5 high,
// i.e. height 0.5, the row 104 of 416 in the initial view.
TEST_F(SpectrumProgramTest, SineFrameShowsPeakGridAndLabels) {
  CreateBlock();
  // Each spectrum contributes 256 times the amplitude to the sine's bin. Five of them sum to
  // 10^0.5, about 3.162, whose logarithm is 0.5; the row is then (1 - 0.5) * 208 = 104.
  const double amplitude = std::pow(10.0, 0.5) / (5 * 256);
  unsigned noise = 12345;
  for (int i = 0; i < kSpectrumPairs; ++i) {
    noise = noise * 1103515245u + 12345u;  // a faint floor keeps every bin finite
    const double floor = 1e-6 * ((noise >> 8) % 1000) / 1000.0;
    panel.view->samples[2 * i] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * i / 8.0) + floor);
  }

  double now = 0.0;
  dxkit::testing::SetClock([&now] { return now; });
  ASSERT_TRUE(SpectrumStartUp());
  const float peak = std::log10(static_cast<float>(5 * 256 * amplitude));
  // Frames until the worker has summed five spectra, then one more upload.
  for (int frame = 0; frame < 600 && std::fabs(LoadHeight(g_Vertices[448]) - peak) > 1e-3f;
       ++frame) {
    // The simulated clock moves a sixtieth of a second per frame, while the sleep gives the worker
    // real time to compute.
    now += 1.0 / 60.0;
    DXUTRender3DEnvironment();
    Sleep(1);
  }
  // The loop also ends after 600 frames without reaching the peak; this assertion tells the two
  // endings apart.
  ASSERT_NEAR(LoadHeight(g_Vertices[448]), 0.5f, 1e-3f);
  for (int frame = 0; frame < 4; ++frame) {
    now += 1.0 / 60.0;
    DXUTRender3DEnvironment();
  }
  const QImage image = dxkit::testing::BackBufferImage();
  image.save(QString::fromUtf8(CORVALE_TEST_OUTPUT_DIR "/corvale_sine_frame.png"));
  ASSERT_EQ(image.width(), 500);
  ASSERT_EQ(image.height(), 416);

  // The peak: the topmost trace pixel of the plot.
  int peakRow = -1, peakColumn = -1;
  // Rows are scanned from the top and the first hit ends both loops. Without any trace pixel both
  // values stay -1 and the expectations fail.
  for (int y = 90; y < 360 && peakRow < 0; ++y) {
    for (int x = 120; x < 390; ++x) {
      if (IsTrace(image.pixel(x, y))) {
        peakRow = y;
        peakColumn = x;
        break;
      }
    }
  }
  EXPECT_NEAR(peakRow, 104, 1);
  EXPECT_NEAR(peakColumn, 375, 1);

  // Horizontal grid lines every 52 rows, vertical ones every 50 columns.
  for (int j = 1; j < 8; ++j) EXPECT_TRUE(NearRow(image, 175, 416 - 52 * j, IsGrid)) << "line " << j;
  // The probes lie between crossing lines: column 175 between 150 and 200, row 300 between 260 and
  // 312. A crossing line therefore cannot pass for the one sought.
  for (int m = 1; m < 10; ++m) EXPECT_TRUE(NearColumn(image, 50 * m, 300, IsGrid)) << "line " << m;

  // Each label's text sits in its 100 x 20 box whose top is on its grid line.
  const char* texts[] = {"-34.0 dB", "-29.0 dB", "-24.0 dB", "-19.0 dB", "-14.0 dB",
                         "-9.0 dB",  "-4.0 dB",  "1.0 dB",   "6.0 dB"};
  // Label j stands for height -1 + j / 4, and its text is 20 times that plus the offset. For j = 0
  // this is -20 - 13.98, shown as -34.0, and each further line adds 5 dB.
  for (int j = 0; j < 9; ++j) {
    CDXUTStatic* label = g_SampleUI.GetStatic(kFirstDbLabel + j);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->GetX(), 10);
    EXPECT_EQ(label->GetY(), 416 - 52 * j);
    const std::string text = texts[j];
    EXPECT_EQ(std::wstring(label->GetText()), std::wstring(text.begin(), text.end()));
    if (j == 0) continue;  // below the window's last row
    int textPixels = 0;
    for (int y = 416 - 52 * j; y < std::min(416, 416 - 52 * j + 20); ++y) {
      for (int x = 10; x < 110; ++x) textPixels += IsLabelText(image.pixel(x, y)) ? 1 : 0;
    }
    EXPECT_GT(textPixels, 10) << "label " << j;
  }
  SpectrumShutDown();
}

}  // namespace
