/*
 * These tests drive the kit's Direct3D 9 device in memory and judge it by the pixels it leaves in
 * the back buffer and by the result codes it returns. The fixture makes a fresh window and a 64 x
 * 48 device for each test. Draw copies vertices into a new buffer and renders them inside one
 * scene, and Lit then lists the pixels of a given colour. Depth values and render states persist
 * from one Draw to the next, so a test that needs an empty picture calls Clear in between. The
 * last test needs no device: it checks the matrix functions by sending known points through them.
 */
#include "dxkit/d3dx9.h"
#include "dxkit/dxut.h"
#include "dxkit/testing.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Draw copies these structs byte for byte and uses sizeof as the stride, so the field order must
// match kPre: four position floats, then the colour, 20 bytes in all.
struct PreVertex {
  float x, y, z, rhw;
  D3DCOLOR colour;
};
// The untransformed counterpart must match kXyz in the same way: three floats and a colour, 16
// bytes, with no rhw.
struct Vertex {
  float x, y, z;
  D3DCOLOR colour;
};

// Positions with rhw are already in screen coordinates and skip the world, view and projection
// matrices, while kXyz positions go through all three.
constexpr DWORD kPre = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;
constexpr DWORD kXyz = D3DFVF_XYZ | D3DFVF_DIFFUSE;
// Clear passes colour 0, yet an untouched pixel reads back with full alpha, so background checks
// compare with this value.
constexpr QRgb kBlack = 0xFF000000u;

class DeviceTest : public ::testing::Test {
 protected:
  static constexpr int W = 64, H = 48;
  // The order matters: the window must exist before the device, and the device before the first
  // Clear.
  void SetUp() override {
    DXUTInit(false, true, false, false);
    ASSERT_EQ(DXUTCreateWindow(L"device"), S_OK);
    ASSERT_EQ(DXUTCreateDevice(0, true, W, H), S_OK);
    dev = DXUTGetD3DDevice();
    ASSERT_NE(dev, nullptr);
    Clear();
  }
  // The buffer belongs to the device's default pool, so its reference is given up before the kit
  // is reset.
  void TearDown() override {
    SAFE_RELEASE(vb);
    dxkit::testing::ResetKit();
  }
  // Depth 1.0 is the far end of the range, so after this call whatever is drawn within 0..1 passes
  // the default depth test.
  void Clear() { ASSERT_EQ(dev->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0, 1.0f, 0), S_OK); }

  // The count is in primitives, not vertices: a strip of four vertices makes two triangles. A
  // failed ASSERT here leaves only this helper, and the test body goes on. The buffer stays bound
  // and alive until the next Draw or TearDown releases it.
  template <typename V>
  void Draw(D3DPRIMITIVETYPE type, const std::vector<V>& vertices, UINT count, DWORD fvf) {
    SAFE_RELEASE(vb);
    const UINT bytes = static_cast<UINT>(vertices.size() * sizeof(V));
    ASSERT_EQ(dev->CreateVertexBuffer(bytes, D3DUSAGE_WRITEONLY, fvf, D3DPOOL_DEFAULT, &vb, nullptr), S_OK);
    void* p = nullptr;
    // Offset 0 with size 0 locks the whole buffer.
    ASSERT_EQ(vb->Lock(0, 0, &p, 0), S_OK);
    std::memcpy(p, vertices.data(), bytes);
    ASSERT_EQ(vb->Unlock(), S_OK);
    ASSERT_EQ(dev->BeginScene(), S_OK);
    dev->SetFVF(fvf);
    dev->SetStreamSource(0, vb, 0, sizeof(V));
    ASSERT_EQ(dev->DrawPrimitive(type, 0, count), S_OK);
    ASSERT_EQ(dev->EndScene(), S_OK);
  }
  // Pixels of `colour` in the back buffer.
  static std::vector<QPoint> Lit(const QImage& image, QRgb colour) {
    // The scan runs row by row, so expected lists must be sorted by y first and then by x.
    std::vector<QPoint> found;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixel(x, y) == colour) found.emplace_back(x, y);
    return found;
  }

  IDirect3DDevice9* dev = nullptr;
  IDirect3DVertexBuffer9* vb = nullptr;
};

TEST_F(DeviceTest, PretransformedPointsLandOnTheRoundedPixel) {
  const D3DCOLOR red = 0xFFFF0000;
  // The picture ends at column 63 and row 47, so x = 64 and y = 51 both fall outside and must
  // leave no trace.
  Draw(D3DPT_POINTLIST,
       std::vector<PreVertex>{{0, 0, 1, 1, red},
                              {W - 1, H - 1, 1, 1, red},
                              {10.4f, 20.6f, 1, 1, red},
                              {W, 5, 1, 1, red},    // right of the picture
                              {5, H + 3, 1, 1, red}},  // below it
       5, kPre);
  // 10.4 rounds down to 10 and 20.6 rounds up to 21, so rounding to the nearest is told apart from
  // cutting off the fraction.
  const auto lit = Lit(dxkit::testing::BackBufferImage(), 0xFFFF0000u);
  EXPECT_EQ(lit, (std::vector<QPoint>{{0, 0}, {10, 21}, {W - 1, H - 1}}));
}

TEST_F(DeviceTest, LinesLeaveOutTheirLastPixelSoStripsDrawJointsOnce) {
  const D3DCOLOR c = 0xFF00FF00;
  // The first segment lights columns 10 to 29 of row 20 and leaves out (30, 20), which the second
  // segment then draws as its own first pixel. The second one stops at row 29, so the strip's very
  // last point stays dark.
  Draw(D3DPT_LINESTRIP, std::vector<PreVertex>{{10, 20, 1, 1, c}, {30, 20, 1, 1, c}, {30, 30, 1, 1, c}},
       2, kPre);
  const QImage img = dxkit::testing::BackBufferImage();
  const auto lit = Lit(img, 0xFF00FF00u);
  ASSERT_EQ(lit.size(), 30u);  // 20 along x, 10 along y
  for (int x = 10; x < 30; ++x) EXPECT_EQ(img.pixel(x, 20), 0xFF00FF00u) << x;
  for (int y = 20; y < 30; ++y) EXPECT_EQ(img.pixel(30, y), 0xFF00FF00u) << y;
  EXPECT_EQ(img.pixel(30, 30), kBlack);
  EXPECT_EQ(img.pixel(9, 20), kBlack);
}

TEST_F(DeviceTest, TransformedVerticesGoThroughWorldViewAndProjection) {
  // One world unit per pixel, y up: (x, y) lands on pixel (x, H - y), since
  // pixel centres sit at whole screen coordinates.
  D3DXMATRIX proj, world;
  // The volume is 64 x 48 units, the size of the picture. With the world shift of 3, the point (2,
  // 1) moves to x = 5 and lands on pixel (5, 47), and (10, 6) lands on (13, 42), which the row
  // order puts first.
  D3DXMatrixOrthoOffCenterLH(&proj, 0, W, 0, H, 0.0f, 10.0f);
  D3DXMatrixTranslation(&world, 3, 0, 0);
  dev->SetTransform(D3DTS_PROJECTION, &proj);
  dev->SetTransform(D3DTS_WORLD, &world);
  dev->SetRenderState(D3DRS_LIGHTING, FALSE);
  Draw(D3DPT_POINTLIST, std::vector<Vertex>{{2, 1, 1, 0xFFFFFFFF}, {10, 6, 1, 0xFFFFFFFF}}, 2, kXyz);
  EXPECT_EQ(Lit(dxkit::testing::BackBufferImage(), 0xFFFFFFFFu),
            (std::vector<QPoint>{{13, H - 6}, {5, H - 1}}));

  // Lighting on without lights leaves such vertices black.
  Clear();
  // A blue background makes the unlit point visible. On a black one, a point that was never drawn
  // would pass the check below as well.
  dev->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0);
  dev->SetRenderState(D3DRS_LIGHTING, TRUE);
  // The world shift set above still applies, so the point lands on (5, H - 1) again.
  Draw(D3DPT_POINTLIST, std::vector<Vertex>{{2, 1, 1, 0xFFFFFFFF}}, 1, kXyz);
  EXPECT_EQ(dxkit::testing::BackBufferImage().pixel(5, H - 1), kBlack);
}

TEST_F(DeviceTest, PerspectiveViewShowsTheNearRectangleScaledToThePlane) {
  // Near rectangle ±0.05 x ±0.1 at 0.1: at z = 1 the view spans ±0.5 x ±1.
  D3DXMATRIX proj, view;
  D3DXMatrixPerspectiveOffCenterLH(&proj, -0.05f, 0.05f, -0.1f, 0.1f, 0.1f, 100.0f);
  // An eye at the origin looking along +z gives an identity view, so the pixels below follow from
  // the projection alone.
  const D3DXVECTOR3 eye(0, 0, 0), at(0, 0, 1), up(0, 1, 0);
  D3DXMatrixLookAtLH(&view, &eye, &at, &up);
  // Worked through for the second point: x 0.25 of 0.5 and y 0.5 of 1 both give 0.5 in clip space,
  // so the pixel is ((0.5 + 1) * 32, (1 - 0.5) * 24) = (48, 12).
  dev->SetTransform(D3DTS_PROJECTION, &proj);
  dev->SetTransform(D3DTS_VIEW, &view);
  dev->SetRenderState(D3DRS_LIGHTING, FALSE);
  // x -0.5 is the left edge (pixel 0), y 0 is the middle row, y 1 the top edge.
  Draw(D3DPT_POINTLIST,
       std::vector<Vertex>{{-0.5f, 0, 1, 0xFFFFFFFF}, {0.25f, 0.5f, 1, 0xFFFFFFFF}, {0, 0, 0.05f, 0xFFFFFFFF}},
       3, kXyz);
  // The third point lies before the near plane and is clipped.
  EXPECT_EQ(Lit(dxkit::testing::BackBufferImage(), 0xFFFFFFFFu),
            (std::vector<QPoint>{{48, 12}, {0, 24}}));
}

// A view zoomed far in puts the ends of a line or triangle far outside the
// picture, and a trace of heights that are not numbers or infinite has ends
// nowhere: each draws only its visible part or nothing, and quickly.
TEST_F(DeviceTest, FarOffAndNonFiniteVerticesDrawOnlyWhatIsVisible) {
  // This is the camera of the perspective test again: at z = 1 the picture spans x -0.5 to 0.5 and
  // y -1 to 1.
  D3DXMATRIX proj, view;
  D3DXMatrixPerspectiveOffCenterLH(&proj, -0.05f, 0.05f, -0.1f, 0.1f, 0.1f, 100.0f);
  const D3DXVECTOR3 eye(0, 0, 0), at(0, 0, 1), up(0, 1, 0);
  D3DXMatrixLookAtLH(&view, &eye, &at, &up);
  dev->SetTransform(D3DTS_PROJECTION, &proj);
  dev->SetTransform(D3DTS_VIEW, &view);
  dev->SetRenderState(D3DRS_LIGHTING, FALSE);
  // The triangle cases are about clipping, so their winding must not decide whether they are
  // drawn.
  dev->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  const float nan = std::nanf("");
  const float inf = INFINITY;
  const D3DCOLOR c = 0xFFFFFFFF;
  struct Case {
    const char* name;
    D3DPRIMITIVETYPE type;
    std::vector<Vertex> vertices;
    // The count alone proves most cases: W for a full row, H for one pixel in each row, W * H for
    // a covered picture, 0 for nothing.
    std::size_t lit;    // pixels expected
    int onlyRow;        // -1: any row
  };
  // A line normally leaves out its last pixel, but here that pixel lies far outside, so all 64
  // columns light up. The steep line drifts by 0.001, less than a tenth of a pixel, and gives one
  // pixel per row. The line at x = -0.6 passes about six pixels left of the picture. A vertex that
  // is not finite removes each primitive it belongs to, even when the other end is visible: the
  // middle vertex of the strip is shared by both segments, so neither is drawn.
  const Case cases[] = {
      {"line through the picture", D3DPT_LINELIST, {{-1e12f, 0, 1, c}, {1e12f, 0, 1, c}}, W, H / 2},
      {"the same drawn leftwards", D3DPT_LINELIST, {{1e12f, 0, 1, c}, {-1e12f, 0, 1, c}}, W, H / 2},
      {"steep line through the picture", D3DPT_LINELIST, {{0, 1e12f, 1, c}, {0.001f, -1e12f, 1, c}}, H, -1},
      {"steep line beside it", D3DPT_LINELIST, {{-0.6f, 1e12f, 1, c}, {-0.6f, -1e12f, 1, c}}, 0, -1},
      {"line beyond it", D3DPT_LINELIST, {{-1e12f, 5, 1, c}, {1e12f, 5, 1, c}}, 0, -1},
      {"end not a number", D3DPT_LINELIST, {{0, 0, 1, c}, {nan, 0.5f, 1, c}}, 0, -1},
      {"infinite end", D3DPT_LINELIST, {{0.1f, 0, 1, c}, {0.1f, -inf, 1, c}}, 0, -1},
      {"strip over a gap", D3DPT_LINESTRIP, {{-0.5f, 0, 1, c}, {0, nan, 1, c}, {0.5f, 0, 1, c}}, 0, -1},
      {"triangle around the picture", D3DPT_TRIANGLELIST,
       {{-1e12f, -1e12f, 1, c}, {1e12f, -1e12f, 1, c}, {0, 1e12f, 1, c}}, W * H, -1},
      {"triangle not a number", D3DPT_TRIANGLELIST, {{-1, -1, 1, c}, {1, -1, 1, c}, {0, nan, 1, c}}, 0, -1},
  };
  for (const Case& k : cases) {
    // Each case counts white pixels over the whole picture, so the previous one must be wiped
    // first.
    Clear();
    // The strip case has three vertices and so two segments. The other cases hold exactly one line
    // or triangle.
    const UINT primitives = k.type == D3DPT_LINESTRIP ? 2 : 1;
    Draw(k.type, k.vertices, primitives, kXyz);
    const std::vector<QPoint> lit = Lit(dxkit::testing::BackBufferImage(), 0xFFFFFFFFu);
    EXPECT_EQ(lit.size(), k.lit) << k.name;
    if (k.onlyRow < 0) continue;
    for (const QPoint& p : lit) EXPECT_EQ(p.y(), k.onlyRow) << k.name;
  }
}

TEST_F(DeviceTest, PretransformedLinesFarOffThePictureAreCut) {
  const D3DCOLOR c = 0xFFFFFFFF;
  // The first line crosses row 7 from far left to far right. The second would light column 5, but
  // its infinite end means that nothing of it is drawn, so the count stays at W.
  Draw(D3DPT_LINELIST,
       std::vector<PreVertex>{{-3e9f, 7, 1, 1, c}, {3e9f, 7, 1, 1, c}, {5, -1e30f, 1, 1, c},
                              {5, INFINITY, 1, 1, c}},
       2, kPre);
  const std::vector<QPoint> lit = Lit(dxkit::testing::BackBufferImage(), 0xFFFFFFFFu);
  ASSERT_EQ(lit.size(), static_cast<std::size_t>(W));
  for (const QPoint& p : lit) EXPECT_EQ(p.y(), 7);
}

TEST_F(DeviceTest, TriangleStripFillsExactlyItsPixelsAndCullingDropsBackFaces) {
  const D3DCOLOR c = 0xFF123456;
  // A rectangle 10..20 x 10..15 as a strip.
  const std::vector<PreVertex> rect{{10, 10, 1, 1, c}, {20, 10, 1, 1, c}, {10, 15, 1, 1, c}, {20, 15, 1, 1, c}};
  // Culling is off at first, so that the pixel count tests the fill rule alone and not the
  // winding.
  dev->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  Draw(D3DPT_TRIANGLESTRIP, rect, 2, kPre);
  const QImage img = dxkit::testing::BackBufferImage();
  // Left and top edges belong to the rectangle, right and bottom edges do not: columns 10 to 19
  // times rows 10 to 14 make 50. A gap along the diagonal between the two triangles would lower
  // the count.
  EXPECT_EQ(Lit(img, 0xFF123456u).size(), 50u);
  EXPECT_EQ(img.pixel(10, 10), 0xFF123456u);
  EXPECT_EQ(img.pixel(19, 14), 0xFF123456u);
  EXPECT_EQ(img.pixel(20, 10), kBlack);
  EXPECT_EQ(img.pixel(10, 15), kBlack);

  // Default culling drops counter-clockwise triangles: the strip's first one
  // (clockwise on screen) stays, the mirrored strip vanishes.
  Clear();
  dev->SetRenderState(D3DRS_CULLMODE, D3DCULL_CCW);
  // Swapping the two middle vertices covers the same rectangle but reverses the winding of both
  // triangles.
  const std::vector<PreVertex> mirrored{{10, 10, 1, 1, c}, {10, 15, 1, 1, c}, {20, 10, 1, 1, c}, {20, 15, 1, 1, c}};
  Draw(D3DPT_TRIANGLESTRIP, mirrored, 2, kPre);
  EXPECT_TRUE(Lit(dxkit::testing::BackBufferImage(), 0xFF123456u).empty());
  // In a strip every second triangle has the opposite vertex order, so culling must flip its test
  // for it. A count of 50, not about half of that, shows that the second triangle survives too.
  Draw(D3DPT_TRIANGLESTRIP, rect, 2, kPre);
  EXPECT_EQ(Lit(dxkit::testing::BackBufferImage(), 0xFF123456u).size(), 50u);

  // Wire-frame fill draws the edges only.
  Clear();
  dev->SetRenderState(D3DRS_FILLMODE, D3DFILL_WIREFRAME);
  Draw(D3DPT_TRIANGLESTRIP, rect, 2, kPre);
  const QImage wire = dxkit::testing::BackBufferImage();
  // (15, 10) lies on the top edge. (12, 13) lies inside the first triangle, off the diagonal,
  // which passes column 12 at row 14.
  EXPECT_EQ(wire.pixel(15, 10), 0xFF123456u);
  EXPECT_EQ(wire.pixel(12, 13), kBlack);
}

TEST_F(DeviceTest, DepthTestKeepsTheNearerOrEqualPixel) {
  dev->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  // Each quad covers the top left 8 x 8 pixels at one depth, so the pixel (4, 4) shows which of
  // the draws won.
  auto quad = [](float z, D3DCOLOR c) {
    return std::vector<PreVertex>{{0, 0, z, 1, c}, {8, 0, z, 1, c}, {0, 8, z, 1, c}, {8, 8, z, 1, c}};
  };
  Draw(D3DPT_TRIANGLESTRIP, quad(0.5f, 0xFF0000FF), 2, kPre);
  Draw(D3DPT_TRIANGLESTRIP, quad(0.6f, 0xFFFF0000), 2, kPre);  // behind: hidden
  EXPECT_EQ(dxkit::testing::BackBufferImage().pixel(4, 4), 0xFF0000FFu);
  Draw(D3DPT_TRIANGLESTRIP, quad(0.5f, 0xFF00FF00), 2, kPre);  // equal: drawn
  EXPECT_EQ(dxkit::testing::BackBufferImage().pixel(4, 4), 0xFF00FF00u);
  // With the depth test off, a quad at 0.9 covers the stored 0.5, which would otherwise hide it.
  dev->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
  Draw(D3DPT_TRIANGLESTRIP, quad(0.9f, 0xFFFF0000), 2, kPre);
  EXPECT_EQ(dxkit::testing::BackBufferImage().pixel(4, 4), 0xFFFF0000u);
}

TEST_F(DeviceTest, StretchRectFilters) {
  IDirect3DSurface9 *src = nullptr, *back = nullptr;
  ASSERT_EQ(dev->CreateOffscreenPlainSurface(2, 1, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &src, nullptr), S_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(src->LockRect(&lr, nullptr, 0), S_OK);
  // The surface has a single row of 4-byte pixels, so plain indexing is enough and the pitch plays
  // no part.
  static_cast<DWORD*>(lr.pBits)[0] = 0xFF000000;
  static_cast<DWORD*>(lr.pBits)[1] = 0xFFFFFFFF;
  src->UnlockRect();
  ASSERT_EQ(dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);

  RECT dst{0, 0, 4, 1};
  ASSERT_EQ(dev->StretchRect(src, nullptr, back, &dst, D3DTEXF_LINEAR), S_OK);
  QImage img = dxkit::testing::BackBufferImage();
  // Centres 0.5, 1.5, 2.5, 3.5 sample the source at -0.25, 0.25, 0.75, 1.25.
  EXPECT_EQ(qRed(img.pixel(0, 0)), 0);
  // Sample 0.25 lies a quarter of the way from black to white: 0.25 * 255 = 63.75, rounded to 64.
  // Likewise 0.75 gives 191.25 and so 191. The two outer samples fall beyond the source and take
  // its edge pixels.
  EXPECT_EQ(qRed(img.pixel(1, 0)), 64);
  EXPECT_EQ(qRed(img.pixel(2, 0)), 191);
  EXPECT_EQ(qRed(img.pixel(3, 0)), 255);

  // Without a filter the pixels are copied unblended: target centre 1.5 maps to 0.75 in the
  // source, inside the black pixel, and 2.5 maps to 1.25, inside the white one.
  ASSERT_EQ(dev->StretchRect(src, nullptr, back, &dst, D3DTEXF_NONE), S_OK);
  img = dxkit::testing::BackBufferImage();
  EXPECT_EQ(img.pixel(1, 0), kBlack);
  EXPECT_EQ(img.pixel(2, 0), 0xFFFFFFFFu);

  // One column beyond the back buffer is enough for the whole call to be refused; the rectangle is
  // not trimmed.
  RECT outside{0, 0, W + 1, 1};
  EXPECT_EQ(dev->StretchRect(src, nullptr, back, &outside, D3DTEXF_NONE), D3DERR_INVALIDCALL);
  back->Release();
  src->Release();
}

TEST_F(DeviceTest, LoadSurfaceScalesABitmapFile) {
  QImage picture(4, 2, QImage::Format_RGB32);
  picture.fill(0xFF000000u);
  // The left two columns become white and the right two stay black, so each 2 x 2 block has one
  // colour and its average is exact.
  picture.setPixel(0, 0, 0xFFFFFFFFu);
  picture.setPixel(1, 0, 0xFFFFFFFFu);
  picture.setPixel(0, 1, 0xFFFFFFFFu);
  picture.setPixel(1, 1, 0xFFFFFFFFu);
  // A folder of its own: a second suite beside this one writes the same picture.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("dxkit_device_test.bmp");
  ASSERT_TRUE(picture.save(path, "BMP"));
  IDirect3DSurface9* s = nullptr;
  ASSERT_EQ(dev->CreateOffscreenPlainSurface(2, 1, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &s, nullptr), S_OK);
  // Area average: each target pixel is one 2 x 2 block.
  ASSERT_EQ(D3DXLoadSurfaceFromFileW(s, nullptr, nullptr, path.toStdWString().c_str(), nullptr,
                                     D3DX_FILTER_TRIANGLE, 0, nullptr),
            S_OK);
  QImage out = dxkit::testing::SurfaceImage(s);
  EXPECT_EQ(out.pixel(0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(out.pixel(1, 0), kBlack);
  // A missing file and a missing resource report the same error.
  EXPECT_EQ(D3DXLoadSurfaceFromFileW(s, nullptr, nullptr, L"/nonexistent/none.bmp", nullptr,
                                     D3DX_FILTER_LINEAR, 0, nullptr),
            D3DXERR_INVALIDDATA);
  EXPECT_EQ(D3DXLoadSurfaceFromResourceW(s, nullptr, nullptr, nullptr, MAKEINTRESOURCEW(999), nullptr,
                                         D3DX_FILTER_LINEAR, 0, nullptr),
            D3DXERR_INVALIDDATA);
  s->Release();
}

TEST_F(DeviceTest, ResetNeedsEveryDefaultPoolResourceReleased) {
  // Using the fixture's vb means that TearDown still releases the buffer if a later assertion ends
  // the test early.
  ASSERT_EQ(dev->CreateVertexBuffer(64, D3DUSAGE_WRITEONLY, kPre, D3DPOOL_DEFAULT, &vb, nullptr), S_OK);
  D3DPRESENT_PARAMETERS pp = DXUTGetDeviceSettings().pp;
  // The parameters are a copy of the current ones, so only the width changes and the refusals
  // below come from held resources.
  pp.BackBufferWidth = 32;
  EXPECT_EQ(dev->Reset(&pp), D3DERR_INVALIDCALL);
  SAFE_RELEASE(vb);
  // A reference to the back buffer blocks Reset just as the vertex buffer did, which is why the
  // second attempt fails although vb is gone.
  IDirect3DSurface9* back = nullptr;
  dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back);
  EXPECT_EQ(dev->Reset(&pp), D3DERR_INVALIDCALL);
  back->Release();
  EXPECT_EQ(dev->Reset(&pp), S_OK);
  EXPECT_EQ(dxkit::testing::BackBufferImage().width(), 32);
}

TEST_F(DeviceTest, BufferLockAndDrawCallsCheckTheirArguments) {
  // 40 bytes hold exactly two vertices of the 20-byte PreVertex layout.
  ASSERT_EQ(dev->CreateVertexBuffer(40, 0, kPre, D3DPOOL_DEFAULT, &vb, nullptr), S_OK);
  void* p = nullptr;
  // One byte more than the buffer holds is refused, and the output pointer is left null.
  EXPECT_EQ(vb->Lock(0, 41, &p, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(vb->Lock(20, 20, &p, 0), S_OK);
  // A buffer that is already locked cannot be locked again until Unlock.
  EXPECT_EQ(vb->Lock(0, 0, &p, 0), D3DERR_INVALIDCALL);
  vb->Unlock();
  dev->SetFVF(kPre);
  dev->SetStreamSource(0, vb, 0, 20);
  EXPECT_EQ(dev->DrawPrimitive(D3DPT_POINTLIST, 0, 2), D3DERR_INVALIDCALL);  // outside a scene
  dev->BeginScene();
  EXPECT_EQ(dev->DrawPrimitive(D3DPT_POINTLIST, 0, 2), S_OK);
  // A third point would need bytes 40 to 59.
  EXPECT_EQ(dev->DrawPrimitive(D3DPT_POINTLIST, 0, 3), D3DERR_INVALIDCALL);  // past the end
  // Scenes do not nest, and the second EndScene below has no open scene to close.
  EXPECT_EQ(dev->BeginScene(), D3DERR_INVALIDCALL);
  dev->EndScene();
  EXPECT_EQ(dev->EndScene(), D3DERR_INVALIDCALL);
}

TEST(D3DXMathTest, ProjectionAndViewMatricesMapKnownPoints) {
  // Points are row vectors with w = 1, so the translation sits in row 3 of the matrix. The
  // division by the resulting w turns clip coordinates into the -1..1 range.
  auto apply = [](const D3DXMATRIX& m, float x, float y, float z) {
    float v[4];
    for (int c = 0; c < 4; ++c) v[c] = x * m.m[0][c] + y * m.m[1][c] + z * m.m[2][c] + m.m[3][c];
    return std::vector<float>{v[0] / v[3], v[1] / v[3], v[2] / v[3]};
  };
  D3DXMATRIX p;
  D3DXMatrixPerspectiveOffCenterLH(&p, -1, 3, -2, 2, 1, 11);
  auto near = apply(p, 3, 2, 1);  // top-right corner of the near rectangle
  EXPECT_FLOAT_EQ(near[0], 1);
  EXPECT_FLOAT_EQ(near[1], 1);
  EXPECT_NEAR(near[2], 0, 1e-6);
  // The left edge is -1 at near distance 1 and grows with depth, so at the far plane, z = 11, it
  // lies at -11. That point must map to x = -1 and depth 1.
  EXPECT_NEAR(apply(p, -11, 0, 11)[2], 1, 1e-6);
  EXPECT_FLOAT_EQ(apply(p, -11, 0, 11)[0], -1);

  D3DXMATRIX v;
  const D3DXVECTOR3 eye(1, 2, -5), at(1, 2, 0), up(0, 1, 0);
  D3DXMatrixLookAtLH(&v, &eye, &at, &up);
  // The view moves the eye to the origin, so a point one unit above it becomes (0, 1, 0).
  auto e = apply(v, 1, 3, -5);  // one above the eye
  EXPECT_NEAR(e[0], 0, 1e-6);
  EXPECT_NEAR(e[1], 1, 1e-6);
  EXPECT_NEAR(e[2], 0, 1e-6);

  D3DXMATRIX a, b, ab;
  D3DXMatrixScaling(&a, 2, 3, 4);
  D3DXMatrixTranslation(&b, 1, 1, 1);
  // The left matrix applies first: 1 * 2 + 1 = 3. The reverse order would give (1 + 1) * 2 = 4.
  D3DXMatrixMultiply(&ab, &a, &b);  // scale, then move
  auto s = apply(ab, 1, 1, 1);
  EXPECT_FLOAT_EQ(s[0], 3);
  EXPECT_FLOAT_EQ(s[1], 4);
  EXPECT_FLOAT_EQ(s[2], 5);
}

}  // namespace
