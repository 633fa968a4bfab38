// The program's one dialog, its controls and the mouse gestures on the plot.
// User-interface thread only.
#pragma once

#include "spectrum_view.h"

#include "dxkit/dxutgui.h"

#include <cstdint>

// Constructed before the entry point, the manager first.
extern CDXUTDialogResourceManager g_DialogResourceManager;
extern CDXUTDialog g_SampleUI;

enum SpectrumControlId : int {
  kXZoomIn = 1,
  kXZoomOut = 2,
  kYZoomIn = 3,
  kYZoomOut = 4,
  kAutoScaleButton = 5,
  kHoldPeakCheck = 6,
  kFirstDbLabel = 7,  // 7..15, one per horizontal grid line
  kRightButtonCombo = 100,
  kMeasureLabel = 101,
};

// Drawn by the frame while set; the mouse sets them.
extern bool zoomRectShown;
extern bool measureShown;

// What a right drag does: 1 zooms to a rectangle, 2 measures; the data of the
// item chosen in RightButtonCombo.
inline constexpr std::int32_t kRightButtonZoom = 1;
inline constexpr std::int32_t kRightButtonMeasure = 2;
extern std::int32_t rightButtonMode;
extern bool leftDragging;
extern bool rightDragging;
// The last pan position, or the point of the right-button press (client pixels).
extern std::int32_t lastMouseX;
extern std::int32_t lastMouseY;
// "%.1f dB" of the measured height difference, shown by MeasureLabel.
extern char measureText[kDbLabelLength];

// Neither half size of the view goes below this: zooming in has no other
// limit, and the projection and the pan arithmetic stay finite above it.
inline constexpr float kSmallestHalfSize = 1e-30f;

// Gives a static the text (plain ASCII).
void SpectrumSetLabelText(CDXUTStatic* label, const char* text);

// Adds every control to g_SampleUI at (1, 1); SpectrumPlaceControls puts them
// where they belong once the back buffer's size is known.
void SpectrumBuildControls();

// The dialog's event callback: acts on the control's id alone.
void SpectrumControlEvent(UINT event, int controlId, CDXUTControl* control, void* userContext);

// The kit's mouse callback, which sees every mouse message (moves included)
// before the dialog: a left drag pans, a right drag zooms to a rectangle or
// measures, by rightButtonMode. x and y are client pixels.
void SpectrumMouse(bool leftButtonDown, bool rightButtonDown, bool middleButtonDown,
                   bool sideButton1Down, bool sideButton2Down, int mouseWheelDelta, int x, int y,
                   void* userContext);

// Places the controls for a back buffer of width x height pixels and hides
// MeasureLabel. The dB labels are placed by the view (SpectrumUpdateView).
void SpectrumPlaceControls(int width, int height);
