#include "spectrum_controls.h"

#include <cstdint>

CDXUTDialogResourceManager g_DialogResourceManager;
CDXUTDialog g_SampleUI;

bool zoomRectShown = false;
bool measureShown = false;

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

void SpectrumBuildControls() {
  g_SampleUI.Init(&g_DialogResourceManager);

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
