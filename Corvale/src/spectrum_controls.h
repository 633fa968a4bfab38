// The program's one dialog and its controls. User-interface thread only.
#pragma once

#include "dxkit/dxutgui.h"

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

// Adds every control to g_SampleUI at (1, 1); SpectrumPlaceControls puts them
// where they belong once the back buffer's size is known.
void SpectrumBuildControls();

// Places the controls for a back buffer of width x height pixels and hides
// MeasureLabel. The dB labels are placed by the view (SpectrumUpdateView).
void SpectrumPlaceControls(int width, int height);
