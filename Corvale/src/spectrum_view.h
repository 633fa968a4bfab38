// The plot's vertices and the view onto it: everything of the drawing that
// needs no device, so that tests reach it without a window.
//
// Threads: the user-interface thread owns all of this, except the heights (y)
// of g_Vertices and g_PeakVertices, which the worker writes at any time. Those
// heights are read and written whole through std::atomic_ref (LoadHeight,
// StoreHeight), so one drawn trace may mix bins of two consecutive spectra.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct PlotVertex {
  float x;
  float y;  // a height in log10 units
  float z;
  std::uint32_t diffuse;  // ARGB
};
static_assert(sizeof(PlotVertex) == 16);
static_assert(offsetof(PlotVertex, y) == 4);
static_assert(offsetof(PlotVertex, z) == 8);
static_assert(offsetof(PlotVertex, diffuse) == 12);

inline constexpr int kTraceVertices = 512;
inline constexpr int kGridVertices = 40;
inline constexpr int kGridLines = 9;  // horizontal lines, one dB label each
inline constexpr int kZoomVertices = 4;
inline constexpr int kMeasureVertices = 6;
inline constexpr int kDbLabelLength = 50;  // terminator included

inline constexpr std::uint32_t kSpectrumColour = 0xFFFFFFFF;
inline constexpr std::uint32_t kPeakColour = 0xFFFF7F7F;
inline constexpr std::uint32_t kGridColour = 0xFF333333;
inline constexpr std::uint32_t kOverlayColour = 0x339999BF;

extern PlotVertex g_Vertices[kTraceVertices];
extern PlotVertex g_PeakVertices[kTraceVertices];
extern PlotVertex g_GridVertices[kGridVertices];
extern PlotVertex g_ZoomVertices[kZoomVertices];
extern PlotVertex g_MeasureVertices[kMeasureVertices];

// The visible area at the plot plane z = 1 is viewCenterX +- viewHalfWidth by
// viewCenterY +- viewHalfHeight (with nearPlane 0.1).
extern float viewCenterX;
extern float viewCenterY;
extern float viewHalfWidth;
extern float viewHalfHeight;
extern float nearPlane;

extern char dbLabelText[kGridLines][kDbLabelLength];

inline float LoadHeight(const PlotVertex& v) {
  return std::atomic_ref<const float>(v.y).load(std::memory_order_relaxed);
}
inline void StoreHeight(PlotVertex& v, float height) {
  std::atomic_ref<float>(v.y).store(height, std::memory_order_relaxed);
}

// x, z and colours of every array; heights and the mouse's positions stay.
// Bin k sits at x = k / 256 - 1.5, so only bins 256..511 can come into view.
void InitPlotVertices();

// Grid heights from the plot range: horizontal line j at
// plotBottom + (plotTop - plotBottom) * j / 8; vertical lines from plotBottom
// to plotTop.
void SetGridHeights();

// Keeps the view centre inside the plot: x within +-(0.5 - viewHalfWidth),
// y within [plotBottom + viewHalfHeight, plotTop - viewHalfHeight]; when a half
// size exceeds half the range the lower bound wins.
void ClampViewCenter();

// Parameters of the off-centre left-handed perspective projection and of the
// left-handed look-at view for the current view values.
struct ViewTransforms {
  float left, right, bottom, top, nearZ, farZ;
  float eye[3], at[3], up[3];
};
ViewTransforms ComputeViewTransforms();

// "%.1f dB" of dbPerDecade * height + dbOffset for each horizontal grid line,
// into dbLabelText.
void FormatDbLabels();

// Pixel row of the top edge of label j (the row of its grid line) in a back
// buffer of the given height, 0 at the top. Lines outside the view give rows
// outside the window; rows far beyond it (or undefined, for a range that is
// not a number) are held at +-kFarOffWindow.
inline constexpr int kFarOffWindow = 1000000;
int DbLabelRow(int line, float backBufferHeight);

// Copies n vertices for an upload, reading each height whole.
void CopyVertices(const PlotVertex* from, PlotVertex* to, int n);
