/*
 * Turns button clicks and mouse drags into changes of the shared view and of the worker's flags.
 * The controls are added once at start-up and moved to their places on each device reset. Dialog
 * events then go to SpectrumControlEvent and mouse messages to SpectrumMouse, and both call
 * SpectrumUpdateView after changing the view values. A right drag keeps its state between messages
 * in the zoom and measuring vertices, so the release works from the corners that the last move
 * stored.
 */
#include "spectrum_controls.h"

#include "spectrum_compute.h"
#include "spectrum_draw.h"

#include "dxkit/dxut.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

CDXUTDialogResourceManager g_DialogResourceManager;
CDXUTDialog g_SampleUI;

bool zoomRectShown = false;
bool measureShown = false;

std::int32_t rightButtonMode = kRightButtonZoom;
bool leftDragging = false;
bool rightDragging = false;
std::int32_t lastMouseX = 0;
std::int32_t lastMouseY = 0;
char measureText[kDbLabelLength] = "";

namespace {

constexpr D3DCOLOR kDbLabelColour = 0xB49B6400;
constexpr D3DCOLOR kMeasureLabelColour = 0xFAC8C8FA;
constexpr UINT kLabelFont = 1;

void AddLabel(int id, D3DCOLOR colour) {
  CDXUTStatic* label = nullptr;
  g_SampleUI.AddStatic(id, L"", 1, 1, 100, 20, false, &label);
  if (label == nullptr) return;
  label->SetTextColor(colour);
  label->GetElement(0)->iFont = kLabelFont;
  label->GetElement(0)->dwTextFormat = DT_LEFT | DT_TOP;
}

}  // namespace

void SpectrumSetLabelText(CDXUTStatic* label, const char* text) {
  if (label == nullptr) return;
  const std::string narrow = text;
  // Each char is widened by itself with no code page conversion, which holds only for ASCII.
  label->SetText(std::wstring(narrow.begin(), narrow.end()).c_str());
}

void SpectrumBuildControls() {
  g_SampleUI.Init(&g_DialogResourceManager);
  g_SampleUI.SetCallback(SpectrumControlEvent);

  g_SampleUI.AddButton(kYZoomIn, L"+", 1, 1, 20, 20);
  g_SampleUI.AddButton(kYZoomOut, L"-", 1, 1, 20, 20);
  g_SampleUI.AddButton(kXZoomOut, L"-", 1, 1, 20, 20);
  g_SampleUI.AddButton(kXZoomIn, L"+", 1, 1, 20, 20);
  g_SampleUI.AddButton(kAutoScaleButton, L"Auto Scale", 1, 1, 90, 30);

  g_SampleUI.SetFont(kLabelFont, L"Courier New", 16, FW_NORMAL);

  g_SampleUI.AddCheckBox(kHoldPeakCheck, L"Hold Peak", 1, 1, 80, 24, false);

  for (int j = 0; j < 9; ++j) AddLabel(kFirstDbLabel + j, kDbLabelColour);
  AddLabel(kMeasureLabel, kMeasureLabelColour);

  CDXUTComboBox* combo = nullptr;
  g_SampleUI.AddComboBox(kRightButtonCombo, 1, 1, 180, 30, 0, false, &combo);
  if (combo != nullptr) {
    combo->SetDropHeight(20);
    // The item's data is the mode number itself stored as a pointer value, never an address.
    // SpectrumControlEvent casts it back, so 1 and 2 must stay equal to kRightButtonZoom and
    // kRightButtonMeasure.
    combo->AddItem(L"Right Button: Zoom", reinterpret_cast<void*>(std::uintptr_t{1}));
    combo->AddItem(L"Right Button: Measure", reinterpret_cast<void*>(std::uintptr_t{2}));
    if (combo->GetSelectedIndex() < 0) combo->SetSelectedByIndex(0);
  }
}

void SpectrumPlaceControls(int width, int height) {
  struct Placement {
    int id;
    int x;
    int y;
  };
  const int halfWidth = width / 2;
  const int halfHeight = height / 2;
  // The zoom buttons are 20 pixels wide and high, so each pair sits around the middle with a small
  // gap. At 500 x 416 the x pair starts at 229 and 252 and the y pair at 187 and 210, which leaves
  // 3 pixels between them.
  const Placement placements[] = {
      {kXZoomIn, halfWidth + 2, height - 36},   {kXZoomOut, halfWidth - 21, height - 36},
      {kYZoomIn, width - 36, halfHeight - 21},  {kYZoomOut, width - 36, halfHeight + 2},
      {kAutoScaleButton, width - 105, height - 45}, {kHoldPeakCheck, width - 95, 60},
      {kRightButtonCombo, width - 195, 20},
  };
  for (const Placement& p : placements) {
    if (CDXUTControl* control = g_SampleUI.GetControl(p.id)) control->SetLocation(p.x, p.y);
  }
  if (CDXUTControl* label = g_SampleUI.GetControl(kMeasureLabel)) label->SetVisible(false);
}

namespace {

// Zooming in has no limit of its own; the smallest half size keeps the view
// arithmetic finite.
float ZoomedIn(float half) {
  // Each click shows three quarters of the former range: 0.5 becomes 0.375, then 0.28125.
  const auto smaller = static_cast<float>(static_cast<double>(half) * 0.75);
  return smaller < kSmallestHalfSize ? kSmallestHalfSize : smaller;
}

// The inverse step of ZoomedIn, capped at largest: with a cap of 0.5, 0.375 returns to 0.5 and a
// further click stays there.
float ZoomedOut(float half, float largest) {
  const double larger = static_cast<double>(half) / 0.75;
  return larger > static_cast<double>(largest) ? largest : static_cast<float>(larger);
}

float PlotHalfRange() {
  return (plotTop.load(std::memory_order_relaxed) - plotBottom.load(std::memory_order_relaxed)) /
         2.0f;
}

// Held peaks restart from the latest spectrum.
void RestartHeldPeaks() {
  // The worker writes logSpectrum and the peaks under this lock, so the copy comes from one whole
  // spectrum.
  std::lock_guard<std::mutex> lock(averagingLock);
  for (int k = 0; k < kTraceVertices; ++k) StoreHeight(g_PeakVertices[k], logSpectrum[k]);
}

}  // namespace

void SpectrumControlEvent(UINT /*event*/, int controlId, CDXUTControl* /*control*/,
                          void* /*userContext*/) {
  switch (controlId) {
    case kXZoomIn:
      viewHalfWidth = ZoomedIn(viewHalfWidth);
      SpectrumUpdateView();
      break;
    case kXZoomOut:
      // Half of the x range is 0.5, so zooming out stops when the whole spectrum is in view.
      viewHalfWidth = ZoomedOut(viewHalfWidth, 0.5f);
      SpectrumUpdateView();
      break;
    case kYZoomIn:
      viewHalfHeight = ZoomedIn(viewHalfHeight);
      SpectrumUpdateView();
      break;
    case kYZoomOut:
      viewHalfHeight = ZoomedOut(viewHalfHeight, PlotHalfRange());
      SpectrumUpdateView();
      break;
    case kAutoScaleButton:
      // Only a request. The worker counts five spectra, takes the range on the sixth, and
      // SpectrumTakeAutoScale applies it in a later frame.
      autoScaleRequested.store(true, std::memory_order_relaxed);
      break;
    case kHoldPeakCheck: {
      const CDXUTCheckBox* box = g_SampleUI.GetCheckBox(kHoldPeakCheck);
      const bool on = box != nullptr && box->GetChecked();
      // Set before the restart: the worker reads the flag under the same lock, so no spectrum that
      // follows the restart is left out of the peaks.
      holdPeakOn.store(on, std::memory_order_relaxed);
      if (on) RestartHeldPeaks();
      break;
    }
    case kRightButtonCombo: {
      CDXUTComboBox* combo = g_SampleUI.GetComboBox(kRightButtonCombo);
      const DXUTComboBoxItem* item = combo != nullptr ? combo->GetSelectedItem() : nullptr;
      if (item != nullptr) {
        rightButtonMode = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(item->pData));
      }
      break;
    }
    default: break;
  }
}

namespace {

void SetPosition(PlotVertex& v, float x, float y) {
  v.x = x;
  v.y = y;
}

// The release of a zoom drag: the view becomes the rectangle between the
// press and the last move, held inside the plot range as the zoom-out buttons
// hold it. A rectangle without width or height leaves the view as it was.
void ZoomToRectangle() {
  // During a drag the corners are 0 = (c, b), 1 = (a, b), 2 = (c, d) and 3 = (a, d), with (a, b)
  // the press and (c, d) the pointer. A press from -0.2 to 0.1 in x gives centre -0.05 and half
  // width 0.15.
  const float c = g_ZoomVertices[0].x;
  const float b = g_ZoomVertices[0].y;
  const float a = g_ZoomVertices[1].x;
  const float d = g_ZoomVertices[3].y;
  const float halfWidth = std::fabs(c - a) / 2.0f;
  const float halfHeight = std::fabs(b - d) / 2.0f;
  // Written as negated comparisons so that a value that is not a number is turned away too. A
  // press and release without a move ends here, because all corners still coincide.
  if (!(halfWidth > 0.0f) || !(halfHeight > 0.0f) || !std::isfinite(halfWidth) ||
      !std::isfinite(halfHeight)) {
    return;
  }
  viewCenterX = (c + a) / 2.0f;
  viewCenterY = (b + d) / 2.0f;
  viewHalfWidth = std::clamp(halfWidth, kSmallestHalfSize, 0.5f);
  // std::clamp needs its upper limit to be no less than its lower one; the inner max keeps that
  // true even if the plot range has no height.
  viewHalfHeight = std::clamp(halfHeight, kSmallestHalfSize, std::max(kSmallestHalfSize, PlotHalfRange()));
  nearPlane = 0.1f;
  SpectrumUpdateView();
}

}  // namespace

void SpectrumMouse(bool leftButtonDown, bool rightButtonDown, bool /*middleButtonDown*/,
                   bool /*sideButton1Down*/, bool /*sideButton2Down*/, int /*mouseWheelDelta*/,
                   int x, int y, void* /*userContext*/) {
  // Before the device exists there is no plot to point at.
  const D3DSURFACE_DESC* backBuffer = DXUTGetBackBufferSurfaceDesc();
  // A height of 1 would halve to 0 below and then be divided by.
  if (backBuffer == nullptr || backBuffer->Width == 0 || backBuffer->Height < 2) return;
  const auto width = static_cast<float>(backBuffer->Width);
  const auto halfHeight = static_cast<float>(backBuffer->Height / 2);

  const float hw = viewHalfWidth;
  const float hh = viewHalfHeight;
  const float cx = viewCenterX;
  const float cy = viewCenterY;
  // Client pixels to plot units, with y turned over because pixels count downwards. At 500 x 416
  // with centre (0, 0), half width 0.5 and half height 1, pixel (125, 52) becomes (-0.25, 0.75).
  const float px = static_cast<float>(x) / width * 2.0f * hw + cx - hw;
  const float py = cy + hh - static_cast<float>(y) / halfHeight * hh;

  if (leftButtonDown && !leftDragging) {
    leftDragging = true;
    lastMouseX = x;
    lastMouseY = y;
  } else if (leftButtonDown && leftDragging) {
    // The centre moves against the pointer, so the plot follows it. Moving 50 pixels right in a
    // width of 500 at half width 0.5 lowers the centre by 0.1. The last position is renewed each
    // time, so every message adds only its own step.
    viewCenterX += static_cast<float>(lastMouseX - x) / width * 2.0f * hw;
    viewCenterY += static_cast<float>(y - lastMouseY) / halfHeight * hh;
    lastMouseX = x;
    lastMouseY = y;
    SpectrumUpdateView();
  } else if (!leftButtonDown && leftDragging) {
    leftDragging = false;
  }

  if (rightButtonDown && !rightDragging) {
    rightDragging = true;
    lastMouseX = x;
    lastMouseY = y;
    const float a = px;
    const float b = py;
    // Half the length of the measuring ticks, so a tick spans 2 percent of the view's width at any
    // zoom.
    const float tick = hw / 50.0f;
    for (PlotVertex& v : g_ZoomVertices) SetPosition(v, a, b);
    // The measuring figure is three separate lines: 0-1 runs vertically from the press, 2-3 is the
    // tick at the press height and 4-5 the tick at the pointer height. The heights of 1, 4 and 5
    // are filled in by the first move.
    SetPosition(g_MeasureVertices[0], a, b);
    g_MeasureVertices[1].x = a;
    SetPosition(g_MeasureVertices[2], a - tick, b);
    SetPosition(g_MeasureVertices[3], a + tick, b);
    g_MeasureVertices[4].x = a - tick;
    g_MeasureVertices[5].x = a + tick;
  } else if (rightButtonDown && rightDragging) {
    const float c = px;
    const float d = py;
    // Corner 1 is left alone and keeps the press point; only the coordinates that follow the
    // pointer change.
    g_ZoomVertices[0].x = c;
    g_ZoomVertices[2].x = c;
    g_ZoomVertices[2].y = d;
    g_ZoomVertices[3].y = d;
    if (rightButtonMode == kRightButtonZoom) {
      SpectrumUpload(g_pZoomVB, g_ZoomVertices, kZoomVertices);
      zoomRectShown = true;
    } else if (rightButtonMode == kRightButtonMeasure) {
      g_MeasureVertices[1].y = d;
      g_MeasureVertices[4].y = d;
      g_MeasureVertices[5].y = d;
      SpectrumUpload(g_pMeasureVB, g_MeasureVertices, kMeasureVertices);
      const float b = g_MeasureVertices[0].y;
      // Heights are log10 values, so a difference of 0.5 at 20 dB per decade reads "10.0 dB".
      std::snprintf(measureText, sizeof measureText, "%.1f dB",
                    static_cast<double>(std::fabs(b - d) * dbPerDecade));
      if (CDXUTStatic* label = g_SampleUI.GetStatic(kMeasureLabel)) {
        // A right drag leaves lastMouseX and lastMouseY at the press, so the label stands 10
        // pixels right of the measured line and halfway along it.
        label->SetLocation(lastMouseX + 10, (lastMouseY + y) / 2);
        SpectrumSetLabelText(label, measureText);
        label->SetVisible(true);
      }
      measureShown = true;
    }
  } else if (!rightButtonDown && rightDragging) {
    if (rightButtonMode == kRightButtonZoom) {
      ZoomToRectangle();
      zoomRectShown = false;
    } else if (rightButtonMode == kRightButtonMeasure) {
      if (CDXUTControl* label = g_SampleUI.GetControl(kMeasureLabel)) label->SetVisible(false);
      measureShown = false;
    }
    rightDragging = false;
  }
}
