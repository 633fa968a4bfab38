/*
 * Checks the geometry behind the spectrum plot: vertex positions, grid heights, decibel labels,
 * view clamping and camera framing. The tested functions work on shared globals, so the fixture
 * sets the view, range and scale before each test, then rebuilds vertices and grid from them. A
 * test changes some globals, calls the function and reads back globals or a result. Trace heights
 * are not reset between tests.
 */
#include "spectrum_compute.h"
#include "spectrum_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

class SpectrumViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plotBottom = -1.0f;
    plotTop = 1.0f;
    viewCenterX = 0.0f;
    viewCenterY = 0.0f;
    viewHalfWidth = 0.5f;
    viewHalfHeight = 1.0f;
    nearPlane = 0.1f;
    dbPerDecade = 20.0f;
    dbOffset = -20.0f * std::log10(5.0f);  // five spectra averaged
    InitPlotVertices();
    // Grid heights are derived from plotBottom and plotTop, so the range has to be set before this
    // call.
    SetGridHeights();
  }
};

TEST_F(SpectrumViewTest, VerticesPlaceBinsAndGrid) {
  g_Vertices[300].y = 0.75f;
  g_ZoomVertices[1].x = 0.2f;
  InitPlotVertices();
  // x is i / 256 - 1.5, so bins 256 to 511 fill the visible range from -0.5 up to 0.49609375.
  EXPECT_EQ(g_Vertices[0].x, -1.5f);
  EXPECT_EQ(g_Vertices[256].x, -0.5f);
  EXPECT_EQ(g_PeakVertices[511].x, 0.49609375f);
  EXPECT_EQ(g_Vertices[300].y, 0.75f);  // heights are the worker's
  EXPECT_EQ(g_Vertices[7].z, 1.0f);
  EXPECT_EQ(g_Vertices[7].diffuse, 0xFFFFFFFFu);
  EXPECT_EQ(g_PeakVertices[7].diffuse, 0xFFFF7F7Fu);

  for (int j = 0; j < kGridLines; ++j) {
    EXPECT_EQ(g_GridVertices[2 * j].x, -1.0f);
    EXPECT_EQ(g_GridVertices[2 * j + 1].x, 1.0f);
  }
  // Vertices 0 to 17 belong to the nine horizontal lines; the eleven vertical ones start at 18.
  for (int m = 0; m <= 10; ++m) {
    EXPECT_FLOAT_EQ(g_GridVertices[18 + 2 * m].x, m / 10.0f - 0.5f) << "line " << m;
    EXPECT_EQ(g_GridVertices[19 + 2 * m].x, g_GridVertices[18 + 2 * m].x);
  }
  for (const PlotVertex& v : g_GridVertices) {
    EXPECT_EQ(v.z, 1.0f);
    EXPECT_EQ(v.diffuse, 0xFF333333u);
  }
  EXPECT_EQ(g_ZoomVertices[1].x, 0.2f);  // the mouse's positions stay
  // The eye at z 0 looks towards z 1, so 1.0001 lies just behind the traces and 0.9999 just in
  // front.
  EXPECT_EQ(g_ZoomVertices[3].z, 1.0001f);
  EXPECT_EQ(g_ZoomVertices[3].diffuse, 0x339999BFu);
  EXPECT_EQ(g_MeasureVertices[5].z, 0.9999f);
  EXPECT_EQ(g_MeasureVertices[5].diffuse, 0x339999BFu);
}

TEST_F(SpectrumViewTest, GridFollowsPlotRange) {
  plotBottom = -0.5f;
  plotTop = 1.5f;
  SetGridHeights();
  for (int j = 0; j < kGridLines; ++j) {
    EXPECT_FLOAT_EQ(g_GridVertices[2 * j].y, -0.5f + 0.25f * j);
    EXPECT_EQ(g_GridVertices[2 * j + 1].y, g_GridVertices[2 * j].y);
  }
  for (int i = 18; i < kGridVertices; i += 2) {
    EXPECT_EQ(g_GridVertices[i].y, -0.5f);
    EXPECT_EQ(g_GridVertices[i + 1].y, 1.5f);
  }
}

TEST_F(SpectrumViewTest, InitialLabelsReadMinus34To6Decibels) {
  FormatDbLabels();
  const char* expected[kGridLines] = {"-34.0 dB", "-29.0 dB", "-24.0 dB", "-19.0 dB", "-14.0 dB",
                                      "-9.0 dB",  "-4.0 dB",  "1.0 dB",   "6.0 dB"};
  for (int j = 0; j < kGridLines; ++j) {
    EXPECT_STREQ(dbLabelText[j], expected[j]) << "line " << j;
    EXPECT_EQ(DbLabelRow(j, 416.0f), 416 - 52 * j) << "line " << j;
  }
}

TEST_F(SpectrumViewTest, LabelsFollowZoomedView) {
  viewHalfHeight = 0.5f;
  viewCenterY = 0.5f;  // the upper half of the plot
  EXPECT_EQ(DbLabelRow(8, 416.0f), 0);
  EXPECT_EQ(DbLabelRow(6, 416.0f), 208);
  EXPECT_EQ(DbLabelRow(4, 416.0f), 416);
  EXPECT_EQ(DbLabelRow(0, 416.0f), 832);  // outside the window
}

TEST_F(SpectrumViewTest, LabelRowsFarOutsideAreHeld) {
  viewHalfHeight = 1e-30f;
  // Unheld, these rows would be about 2e32 in size, which no int can take.
  EXPECT_EQ(DbLabelRow(8, 416.0f), -kFarOffWindow);
  EXPECT_EQ(DbLabelRow(0, 416.0f), kFarOffWindow);
  // An automatic scaling over silent bins leaves a range that is not a number.
  plotBottom = -std::numeric_limits<float>::infinity();
  plotTop = -std::numeric_limits<float>::infinity();
  // The difference of two equal infinities is NaN, so the line heights become NaN as well.
  SetGridHeights();
  viewHalfHeight = std::numeric_limits<float>::quiet_NaN();
  FormatDbLabels();
  for (int j = 0; j < kGridLines; ++j) {
    EXPECT_EQ(DbLabelRow(j, 416.0f), -kFarOffWindow);
    EXPECT_NE(std::string(dbLabelText[j]).find("nan dB"), std::string::npos) << dbLabelText[j];
  }
}

TEST_F(SpectrumViewTest, CentreIsClampedIntoPlot) {
  struct Case {
    float halfWidth, centreX, expectedX;
  };
  // The centre may range from halfWidth - 0.5 to 0.5 - halfWidth. At 0.8 the bounds cross, 0.3 and
  // -0.3, and the lower bound wins.
  const Case xs[] = {{0.5f, 0.7f, 0.0f},     {0.5f, -0.7f, 0.0f},    {0.25f, 0.7f, 0.25f},
                     {0.25f, -0.7f, -0.25f}, {0.25f, 0.1f, 0.1f},    {0.8f, 0.0f, 0.3f}};
  for (const Case& c : xs) {
    viewHalfWidth = c.halfWidth;
    viewCenterX = c.centreX;
    ClampViewCenter();
    EXPECT_FLOAT_EQ(viewCenterX, c.expectedX) << c.halfWidth << " " << c.centreX;
  }
  struct CaseY {
    float halfHeight, centreY, expectedY;
  };
  const CaseY ys[] = {{0.5f, 0.9f, 0.5f}, {0.5f, -0.9f, -0.5f}, {0.5f, 0.2f, 0.2f},
                      {2.0f, 0.3f, 1.0f}};  // larger than the range: the lower bound wins
  for (const CaseY& c : ys) {
    viewHalfHeight = c.halfHeight;
    viewCenterY = c.centreY;
    ClampViewCenter();
    EXPECT_FLOAT_EQ(viewCenterY, c.expectedY) << c.halfHeight << " " << c.centreY;
  }
}

TEST_F(SpectrumViewTest, TransformsFrameTheView) {
  viewHalfWidth = 0.25f;
  viewHalfHeight = 0.5f;
  viewCenterX = 0.1f;
  viewCenterY = 0.2f;
  const ViewTransforms t = ComputeViewTransforms();
  // The plot lies at distance 1, so the edges at the near plane are the half sizes times 0.1: 0.25
  // becomes 0.025.
  EXPECT_FLOAT_EQ(t.left, -0.025f);
  EXPECT_FLOAT_EQ(t.right, 0.025f);
  EXPECT_FLOAT_EQ(t.bottom, -0.05f);
  EXPECT_FLOAT_EQ(t.top, 0.05f);
  EXPECT_EQ(t.nearZ, 0.1f);
  EXPECT_EQ(t.farZ, 100.0f);
  EXPECT_EQ(t.eye[0], 0.1f);
  EXPECT_EQ(t.eye[1], 0.2f);
  EXPECT_EQ(t.eye[2], 0.0f);
  EXPECT_EQ(t.at[0], 0.1f);
  EXPECT_EQ(t.at[1], 0.2f);
  EXPECT_EQ(t.at[2], 1.0f);
  EXPECT_EQ(t.up[0], 0.0f);
  EXPECT_EQ(t.up[1], 1.0f);
  EXPECT_EQ(t.up[2], 0.0f);
}

TEST_F(SpectrumViewTest, UploadCopyTakesEveryField) {
  g_Vertices[3].y = -2.5f;
  PlotVertex copy[kTraceVertices];
  CopyVertices(g_Vertices, copy, kTraceVertices);
  EXPECT_EQ(copy[3].x, g_Vertices[3].x);
  EXPECT_EQ(copy[3].y, -2.5f);
  EXPECT_EQ(copy[3].z, 1.0f);
  EXPECT_EQ(copy[3].diffuse, 0xFFFFFFFFu);
}

}  // namespace
