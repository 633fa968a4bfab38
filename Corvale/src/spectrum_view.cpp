/*
 * Holds the plot's vertex arrays and view values, and turns them into projection parameters, dB
 * labels and label rows. InitPlotVertices sets what stays fixed; SetGridHeights then follows the
 * plot range and must run before FormatDbLabels and DbLabelRow, which read the grid heights it
 * stores.
 */
#include "spectrum_view.h"

#include "spectrum_compute.h"

#include <cmath>
#include <cstdio>

PlotVertex g_Vertices[kTraceVertices];
PlotVertex g_PeakVertices[kTraceVertices];
PlotVertex g_GridVertices[kGridVertices];
PlotVertex g_ZoomVertices[kZoomVertices];
PlotVertex g_MeasureVertices[kMeasureVertices];

float viewCenterX = 0.0f;
float viewCenterY = 0.0f;
float viewHalfWidth = 0.5f;
float viewHalfHeight = 1.0f;
float nearPlane = 0.1f;

char dbLabelText[kGridLines][kDbLabelLength];

void InitPlotVertices() {
  for (int k = 0; k < kTraceVertices; ++k) {
    const float x = static_cast<float>(k) / 256.0f - 1.5f;
    g_Vertices[k].x = x;
    g_Vertices[k].z = 1.0f;
    g_Vertices[k].diffuse = kSpectrumColour;
    g_PeakVertices[k].x = x;
    g_PeakVertices[k].z = 1.0f;
    g_PeakVertices[k].diffuse = kPeakColour;
  }
  for (int i = 0; i < kGridVertices; ++i) {
    PlotVertex& v = g_GridVertices[i];
    if (i < 2 * kGridLines) {
      v.x = (i % 2 == 0) ? -1.0f : 1.0f;
    } else {
      // Integer division gives both ends of a vertical line the same x: vertices 18 and 19 get
      // -0.5, vertices 38 and 39 get 0.5.
      v.x = static_cast<float>((i - 2 * kGridLines) / 2) / 10.0f - 0.5f;
    }
    v.z = 1.0f;
    v.diffuse = kGridColour;
  }
  for (PlotVertex& v : g_ZoomVertices) {
    // The eye is at z = 0 looking towards larger z, so this lies just behind the traces and the
    // measure vertices just in front.
    v.z = 1.0001f;
    v.diffuse = kOverlayColour;
  }
  for (PlotVertex& v : g_MeasureVertices) {
    v.z = 0.9999f;
    v.diffuse = kOverlayColour;
  }
}

void SetGridHeights() {
  const float bottom = plotBottom.load(std::memory_order_relaxed);
  const float top = plotTop.load(std::memory_order_relaxed);
  for (int j = 0; j < kGridLines; ++j) {
    const float y = bottom + (top - bottom) * static_cast<float>(j) / 8.0f;
    g_GridVertices[2 * j].y = y;
    g_GridVertices[2 * j + 1].y = y;
  }
  for (int i = 2 * kGridLines; i < kGridVertices; i += 2) {
    g_GridVertices[i].y = bottom;
    g_GridVertices[i + 1].y = top;
  }
}

void ClampViewCenter() {
  const float hw = viewHalfWidth;
  const float hh = viewHalfHeight;
  const float bottom = plotBottom.load(std::memory_order_relaxed);
  const float top = plotTop.load(std::memory_order_relaxed);
  if (viewCenterX > 0.5f - hw) viewCenterX = 0.5f - hw;
  if (viewCenterX < hw - 0.5f) viewCenterX = hw - 0.5f;
  if (viewCenterY > top - hh) viewCenterY = top - hh;
  if (viewCenterY < bottom + hh) viewCenterY = bottom + hh;
}

ViewTransforms ComputeViewTransforms() {
  const float hw = viewHalfWidth;
  const float hh = viewHalfHeight;
  // The extents apply at the near plane and grow with distance: at nearPlane 0.1 the plot plane is
  // ten times as far, which cancels the division by 10. A nearPlane of 0.5 would show only a fifth
  // of viewHalfWidth.
  return ViewTransforms{
      -hw / 10.0f, hw / 10.0f, -hh / 10.0f, hh / 10.0f, nearPlane, 100.0f,
      {viewCenterX, viewCenterY, 0.0f},
      {viewCenterX, viewCenterY, 1.0f},
      {0.0f, 1.0f, 0.0f},
  };
}

void FormatDbLabels() {
  for (int j = 0; j < kGridLines; ++j) {
    const float db = dbPerDecade * g_GridVertices[2 * j].y + dbOffset;
    std::snprintf(dbLabelText[j], kDbLabelLength, "%.1f dB", static_cast<double>(db));
  }
}

int DbLabelRow(int line, float backBufferHeight) {
  const float h = backBufferHeight;
  const float hh = viewHalfHeight;
  // The view's lower edge gives h and its upper edge 0. With h = 600, centre 0 and half height 1,
  // a line at 0.5 gives 600 + 600 * (-1.5) / 2 = 150.
  const float row = h + h * (viewCenterY - hh - g_GridVertices[2 * line].y) / hh / 2.0f;
  // A float beyond int's range has no defined conversion.
  if (std::isnan(row)) return -kFarOffWindow;
  // Not-a-number fails both comparisons, so it has to be caught before them; infinities are held
  // here.
  if (row >= static_cast<float>(kFarOffWindow)) return kFarOffWindow;
  if (row <= static_cast<float>(-kFarOffWindow)) return -kFarOffWindow;
  return static_cast<int>(row);
}

void CopyVertices(const PlotVertex* from, PlotVertex* to, int n) {
  for (int k = 0; k < n; ++k) {
    to[k].x = from[k].x;
    // Only the height can change under the copy, so the other fields are read plainly.
    to[k].y = LoadHeight(from[k]);
    to[k].z = from[k].z;
    to[k].diffuse = from[k].diffuse;
  }
}
