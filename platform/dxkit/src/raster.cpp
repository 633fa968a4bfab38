// Vertex processing and scan conversion of the software device.
#include "kit_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace dxkit {
namespace {

// A vertex after transformation: clip space for untransformed vertices,
// screen space (w = 1) for pre-transformed ones.
struct ClipVertex {
  float x, y, z, w;
  float r, g, b, a;  // colour, 0..255
};

// A vertex in screen space.
struct ScreenVertex {
  float x, y, z;
  float r, g, b, a;
};

// Inputs are not clamped: t is 0 at p and 1 at q, and colour moves along with position, so a
// vertex made by clipping carries the shade that belongs at that spot.
ClipVertex Lerp(const ClipVertex& p, const ClipVertex& q, float t) {
  return ClipVertex{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t, p.z + (q.z - p.z) * t,
                    p.w + (q.w - p.w) * t, p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t,
                    p.b + (q.b - p.b) * t, p.a + (q.a - p.a) * t};
}

// The same in double precision: a point of a line whose ends lie far apart
// (a view zoomed far in) keeps its place to a fraction of a pixel.
ClipVertex LerpExact(const ClipVertex& p, const ClipVertex& q, double t) {
  // Both ends are widened before the subtraction, so the difference of two distant floats is not
  // rounded to float precision; only the finished value is narrowed.
  auto mix = [t](float a, float b) {
    return static_cast<float>(static_cast<double>(a) + (static_cast<double>(b) - a) * t);
  };
  return ClipVertex{mix(p.x, q.x), mix(p.y, q.y), mix(p.z, q.z), mix(p.w, q.w),
                    mix(p.r, q.r), mix(p.g, q.g), mix(p.b, q.b), mix(p.a, q.a)};
}

// Callers test this first because every ordered comparison with NaN is false, so a NaN coordinate
// would slip through range checks written as rejections.
bool Finite(const ClipVertex& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

// Lines and points are kept within this many viewports around the picture, so
// pixel positions stay small integers whatever the transforms make of a vertex.
constexpr double kGuardBand = 3.0;

// Lives for one draw call. The constructor copies the render states and caches the pixel pointer,
// so neither the states nor the back buffer's image may be replaced while an instance is in use.
class Rasteriser {
 public:
  // The back buffer must exist. The initialisers depend on one another, image_ before the size,
  // pointer and stride, and members are initialised in declaration order, so the fields at the end
  // of the class must keep that order.
  explicit Rasteriser(DeviceState& d)
      : d_(d), image_(d.backBuffer->state()->image), width_(image_.width()),
        height_(image_.height()), bits_(image_.bits()), stride_(image_.bytesPerLine()) {
    const DWORD* rs = d.renderStates;
    zTest_ = rs[D3DRS_ZENABLE] != D3DZB_FALSE;
    // Depth is written only while the depth test is on, whatever D3DRS_ZWRITEENABLE says.
    zWrite_ = zTest_ && rs[D3DRS_ZWRITEENABLE] != FALSE;
    zFunc_ = rs[D3DRS_ZFUNC];
    blend_ = rs[D3DRS_ALPHABLENDENABLE] != FALSE;
    srcBlend_ = rs[D3DRS_SRCBLEND];
    dstBlend_ = rs[D3DRS_DESTBLEND];
    flat_ = rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT;
    cull_ = rs[D3DRS_CULLMODE];
    fill_ = rs[D3DRS_FILLMODE];
  }

  bool Pretransformed() const { return (d_.fvf & D3DFVF_XYZRHW) != 0; }

  // Untransformed vertices are divided by w and mapped from -1..1 to pixels, with y flipped
  // because rows count downwards. On an 800 by 600 picture, x/w = 0.5 gives (0.5 + 1) * 0.5 * 800
  // = 600 and y/w = 0.5 gives 150. Point and ClipLine rule out w = 0 beforehand; Triangle leaves
  // that to the finiteness test in TriangleScreen.
  ScreenVertex ToScreen(const ClipVertex& c) const {
    if (Pretransformed()) return ScreenVertex{c.x, c.y, c.z, c.r, c.g, c.b, c.a};
    const float iw = 1.0f / c.w;
    return ScreenVertex{(c.x * iw + 1.0f) * 0.5f * static_cast<float>(width_),
                        (1.0f - c.y * iw) * 0.5f * static_cast<float>(height_), c.z * iw, c.r,
                        c.g, c.b, c.a};
  }

  void Point(const ClipVertex& c) {
    if (!Finite(c)) return;
    // Same volume as the depth planes used for lines and triangles, 0 <= z <= w. Rejecting w <= 0
    // also keeps the division in ToScreen valid. Pre-transformed points skip this and are drawn at
    // any depth.
    if (!Pretransformed() && (c.w <= 0 || c.z < 0 || c.z > c.w)) return;
    const ScreenVertex s = ToScreen(c);
    // The guard band must be checked before the casts to int, since converting a float that does
    // not fit in an int is undefined. Points in the band but off the picture are dropped by Plot.
    if (!InGuardBand(s.x, width_) || !InGuardBand(s.y, height_)) return;
    Plot(static_cast<int>(std::floor(s.x + 0.5f)), static_cast<int>(std::floor(s.y + 0.5f)), s.z,
         s.r, s.g, s.b, s.a);
  }

  void Line(ClipVertex p, ClipVertex q) {
    if (!ClipLine(p, q)) return;
    const ScreenVertex a = ToScreen(p);
    ScreenVertex b = ToScreen(q);
    if (flat_) {
      b.r = a.r, b.g = a.g, b.b = a.b, b.a = a.a;
    }
    LineScreen(a, b);
  }

  // Only the depth planes are clipped here. For solid fill the sides need no clipping, because
  // TriangleScreen limits its pixel loops to the picture.
  void Triangle(const ClipVertex& p, const ClipVertex& q, const ClipVertex& r) {
    if (!Finite(p) || !Finite(q) || !Finite(r)) return;
    if (Pretransformed()) {
      TriangleScreen(ToScreen(p), ToScreen(q), ToScreen(r), p);
      return;
    }
    // Clip against the near (z >= 0) and far (z <= w) planes.
    std::array<ClipVertex, 9> poly{p, q, r};
    // Clipping a convex polygon against one plane adds at most one vertex, so three become at most
    // five after both planes and nine slots are enough.
    std::array<ClipVertex, 9> out{};
    int n = 3;
    // One pass per plane, each walking the edges of the polygon left by the pass before. A kept
    // start vertex is copied, and an edge that changes sides adds its crossing point, so the
    // winding order survives for culling.
    for (int plane = 0; plane < 2; ++plane) {
      auto dist = [plane](const ClipVertex& v) { return plane == 0 ? v.z : v.w - v.z; };
      int m = 0;
      for (int i = 0; i < n; ++i) {
        const ClipVertex& a = poly[i];
        const ClipVertex& b = poly[(i + 1) % n];
        const float da = dist(a), db = dist(b);
        if (da >= 0) out[m++] = a;
        // The signs differ here, so the divisor cannot be zero. With da = 3 and db = -1 the
        // crossing lies at t = 3 / 4.
        if ((da >= 0) != (db >= 0)) out[m++] = Lerp(a, b, da / (da - db));
      }
      n = m;
      poly = out;
      if (n < 3) return;
    }
    const ScreenVertex s0 = ToScreen(poly[0]);
    // The clipped polygon is convex, so a fan from its first vertex covers it: five vertices give
    // three triangles. The unclipped p goes along so that flat shading uses the original first
    // vertex, not a colour interpolated at a clip plane.
    for (int i = 1; i + 1 < n; ++i) TriangleScreen(s0, ToScreen(poly[i]), ToScreen(poly[i + 1]), p);
  }

 private:
  // For an extent of 800 the accepted range is -2400 to 3200, three extents on either side of the
  // picture.
  static bool InGuardBand(float v, int extent) {
    return v >= -kGuardBand * extent && v <= (kGuardBand + 1.0) * extent;
  }

  // Keeps the part of a line in front of the eye, inside the depth range and
  // inside the guard band; pre-transformed lines only the last.
  bool ClipLine(ClipVertex& p, ClipVertex& q) const {
    if (!Finite(p) || !Finite(q)) return false;
    // The surviving part of the line is kept as a parameter range from t0 to t1, which each plane
    // can only narrow. The ends are computed once at the close, so rounding does not build up from
    // plane to plane.
    double t0 = 0, t1 = 1;
    // Distances to a plane at both ends, the kept side positive.
    auto clip = [&](double dp, double dq) {
      // Both ends outside one plane means nothing is left. Otherwise an outside end moves to the
      // crossing: dp = -1 and dq = 3 raise t0 to 0.25, while dp = 3 and dq = -1 lower t1 to 0.75.
      // Once t0 passes t1 the planes have no common part and the line is dropped.
      if (dp < 0 && dq < 0) return false;
      if (dp < 0) t0 = std::max(t0, dp / (dp - dq));
      if (dq < 0) t1 = std::min(t1, dp / (dp - dq));
      return t0 <= t1;
    };
    const double px = p.x, py = p.y, pz = p.z, pw = p.w;
    const double qx = q.x, qy = q.y, qz = q.z, qw = q.w;
    bool kept;
    if (Pretransformed()) {
      const double gx = kGuardBand * width_, gy = kGuardBand * height_;
      kept = clip(px + gx, qx + gx) && clip(width_ + gx - px, width_ + gx - qx) &&
             clip(py + gy, qy + gy) && clip(height_ + gy - py, height_ + gy - qy);
    } else {
      // The clip-space form of the same band: g is 7, and x = 7w lands at (7 + 1) * 0.5 * width,
      // four widths from the left, while x = -7w lands three widths to the left of the picture.
      // Testing g * w ± x avoids dividing before w is known to be positive.
      const double g = 2.0 * kGuardBand + 1.0;  // the picture spans -w..w
      kept = clip(pz, qz) && clip(pw - pz, qw - qz) && clip(g * pw + px, g * qw + qx) &&
             clip(g * pw - px, g * qw - qx) && clip(g * pw + py, g * qw + qy) &&
             clip(g * pw - py, g * qw - qy);
    }
    if (!kept) return false;
    // Both new ends are taken from the original p and q, so neither may be overwritten until both
    // are computed. An end that was not clipped is passed on unchanged.
    const ClipVertex a = t0 > 0 ? LerpExact(p, q, t0) : p;
    const ClipVertex b = t1 < 1 ? LerpExact(p, q, t1) : q;
    p = a;
    q = b;
    // The depth planes allow w = 0 when z is 0 as well, and ToScreen divides by w, so that case is
    // refused here.
    return Pretransformed() || (p.w > 0 && q.w > 0);
  }

  void LineScreen(const ScreenVertex& a, const ScreenVertex& b) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    // Stepping along the longer axis plots one pixel per column or row, which leaves no gaps in
    // the line.
    const bool xMajor = std::fabs(dx) >= std::fabs(dy);
    const float major0 = xMajor ? a.x : a.y, major1 = xMajor ? b.x : b.y;
    const float dMajor = xMajor ? dx : dy;
    // The longer axis has no extent, so the line has zero length. It plots nothing, and the
    // division by dMajor below is avoided.
    if (dMajor == 0) return;
    const int first = static_cast<int>(std::floor(major0 + 0.5f));
    const int last = static_cast<int>(std::floor(major1 + 0.5f));  // not drawn
    const int step = last > first ? 1 : -1;
    // Only steps on the picture can plot anything; a line wholly beside it
    // (the minor axis off the picture) plots nothing at all.
    const float minor0 = xMajor ? a.y : a.x, minor1 = xMajor ? b.y : b.x;
    const int minorExtent = xMajor ? height_ : width_;
    if (std::floor(std::max(minor0, minor1) + 0.5f) < 0.0f ||
        std::floor(std::min(minor0, minor1) + 0.5f) >= static_cast<float>(minorExtent)) {
      return;
    }
    const int extent = xMajor ? width_ : height_;
    // The walk is cut to the picture in either direction; going down, the excluded end is -1 so
    // that pixel 0 can still be drawn.
    const int begin = step > 0 ? std::max(first, 0) : std::min(first, extent - 1);
    const int end = step > 0 ? std::min(last, extent) : std::max(last, -1);
    // Covers lines that round to a single pixel and lines wholly beside the picture. With a width
    // of 800, first = 900 and last = 1000 give begin 900 and end 800, and the loop below, which
    // stops only on equality, would step away from its end.
    if ((end - begin) * step <= 0) return;
    for (int i = begin; i != end; i += step) {
      // Rounding can put the first pixel slightly before the true start: major0 = 10.4 starts at
      // pixel 10, and t would be negative. Clamping keeps depth and colour within the values of
      // the two ends.
      const float t = std::clamp((static_cast<float>(i) - major0) / dMajor, 0.0f, 1.0f);
      const float minor = xMajor ? a.y + dy * t : a.x + dx * t;
      const int j = static_cast<int>(std::floor(minor + 0.5f));
      const float z = a.z + (b.z - a.z) * t;
      Plot(xMajor ? i : j, xMajor ? j : i, z, a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t,
           a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t);
    }
  }

  void TriangleScreen(ScreenVertex v0, ScreenVertex v1, ScreenVertex v2, const ClipVertex& first) {
    // Twice the signed area of a, b and the given point. For (0,0), (10,0), (0,10) it is 100,
    // positive because y grows downwards and the corners run clockwise.
    auto edge = [](const ScreenVertex& a, const ScreenVertex& b, float px, float py) {
      return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
    };
    // A clipped vertex can still have w = 0, which the division in ToScreen turns into infinity or
    // NaN; such a triangle is dropped here.
    for (const ScreenVertex* v : {&v0, &v1, &v2}) {
      if (!std::isfinite(v->x) || !std::isfinite(v->y) || !std::isfinite(v->z)) return;
    }
    float area = edge(v0, v1, v2.x, v2.y);
    // A triangle without area covers no pixels, and area is the divisor of the weights below.
    if (area == 0 || !std::isfinite(area)) return;
    // Positive area: clockwise as seen on the screen.
    if (cull_ == D3DCULL_CCW && area < 0) return;
    if (cull_ == D3DCULL_CW && area > 0) return;
    // Culling has already run, so a culled triangle shows no edges or corners either. LineScreen
    // omits the end pixel of each line, and the next edge starts there, so the outline still
    // closes.
    if (fill_ == D3DFILL_WIREFRAME) {
      LineScreen(v0, v1);
      LineScreen(v1, v2);
      LineScreen(v2, v0);
      return;
    }
    if (fill_ == D3DFILL_POINT) {
      for (const ScreenVertex* v : {&v0, &v1, &v2})
        Plot(static_cast<int>(std::floor(v->x + 0.5f)), static_cast<int>(std::floor(v->y + 0.5f)),
             v->z, v->r, v->g, v->b, v->a);
      return;
    }
    // The inside test below expects all three edge values to be non-negative, which holds only for
    // clockwise corners. This must come after culling, which needs the original sign.
    if (area < 0) {
      std::swap(v1, v2);
      area = -area;
    }
    if (flat_) {
      for (ScreenVertex* v : {&v0, &v1, &v2}) {
        v->r = first.r, v->g = first.g, v->b = first.b, v->a = first.a;
      }
    }
    // Top-left rule: an edge that is the top (horizontal, running right) or a
    // left edge (running up) owns the pixels exactly on it.
    auto owns = [](const ScreenVertex& a, const ScreenVertex& b) {
      const float dy = b.y - a.y;
      return (dy == 0 && b.x > a.x) || dy < 0;
    };
    // Relies on the clockwise order set above. Two neighbouring triangles run along a shared edge
    // in opposite directions, so just one of them owns it and its pixels are neither missed nor
    // drawn twice, which would show when blending.
    const bool own0 = owns(v1, v2), own1 = owns(v2, v0), own2 = owns(v0, v1);
    // Clamped as floats first: a vertex far off the picture has no int.
    auto column = [this](float v) { return std::clamp(v, -1.0f, static_cast<float>(width_)); };
    auto row = [this](float v) { return std::clamp(v, -1.0f, static_cast<float>(height_)); };
    const int minX = std::max(0, static_cast<int>(std::ceil(column(std::min({v0.x, v1.x, v2.x})))));
    const int maxX = std::min(width_ - 1, static_cast<int>(std::floor(column(std::max({v0.x, v1.x, v2.x})))));
    const int minY = std::max(0, static_cast<int>(std::ceil(row(std::min({v0.y, v1.y, v2.y})))));
    const int maxY = std::min(height_ - 1, static_cast<int>(std::floor(row(std::max({v0.y, v1.y, v2.y})))));
    for (int y = minY; y <= maxY; ++y) {
      // Pixel centres lie at whole coordinates, which matches the ceil and floor of the bounds and
      // the rounding used for points and lines.
      const float py = static_cast<float>(y);
      for (int x = minX; x <= maxX; ++x) {
        const float px = static_cast<float>(x);
        const float w0 = edge(v1, v2, px, py), w1 = edge(v2, v0, px, py), w2 = edge(v0, v1, px, py);
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        if ((w0 == 0 && !own0) || (w1 == 0 && !own1) || (w2 == 0 && !own2)) continue;
        // Each edge value over the area is the weight of the opposite corner. For (0,0), (10,0),
        // (0,10) and pixel (2,3) the values are 50, 20 and 30 out of 100, so the weights are 0.5,
        // 0.2 and 0.3 and add up to 1.
        const float b0 = w0 / area, b1 = w1 / area, b2 = w2 / area;
        Plot(x, y, v0.z * b0 + v1.z * b1 + v2.z * b2, v0.r * b0 + v1.r * b1 + v2.r * b2,
             v0.g * b0 + v1.g * b1 + v2.g * b2, v0.b * b0 + v1.b * b1 + v2.b * b2,
             v0.a * b0 + v1.a * b1 + v2.a * b2);
      }
    }
  }

  bool DepthPasses(float z, float stored) const {
    switch (zFunc_) {
      case D3DCMP_NEVER: return false;
      case D3DCMP_LESS: return z < stored;
      case D3DCMP_EQUAL: return z == stored;
      case D3DCMP_LESSEQUAL: return z <= stored;
      case D3DCMP_GREATER: return z > stored;
      case D3DCMP_NOTEQUAL: return z != stored;
      case D3DCMP_GREATEREQUAL: return z >= stored;
      // D3DCMP_ALWAYS takes this branch, as does any value not listed.
      default: return true;
    }
  }

  // All values are in 0..1. The colour factors use the channel being blended, so Plot calls this
  // once per channel for each side.
  static float Factor(DWORD blend, float src, float srcA, float dst, float dstA) {
    switch (blend) {
      case D3DBLEND_ZERO: return 0;
      case D3DBLEND_ONE: return 1;
      case D3DBLEND_SRCCOLOR: return src;
      case D3DBLEND_INVSRCCOLOR: return 1 - src;
      case D3DBLEND_SRCALPHA: return srcA;
      case D3DBLEND_INVSRCALPHA: return 1 - srcA;
      case D3DBLEND_DESTALPHA: return dstA;
      case D3DBLEND_INVDESTALPHA: return 1 - dstA;
      case D3DBLEND_DESTCOLOR: return dst;
      case D3DBLEND_INVDESTCOLOR: return 1 - dst;
      default: return 1;
    }
  }

  void Plot(int x, int y, float z, float r, float g, float b, float a) {
    // The last bounds check before memory is touched; points and lines rely on it, as they may
    // pass positions off the picture.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    // The reference is formed even with the depth test off, so the depth buffer must cover the
    // whole back buffer.
    float& stored = d_.depth[static_cast<std::size_t>(y) * width_ + x];
    if (zTest_ && !DepthPasses(z, stored)) return;
    // Depth is stored before blending and regardless of alpha, so even a fully transparent pixel
    // hides what is drawn behind it later.
    if (zWrite_) stored = z;
    auto* px = reinterpret_cast<QRgb*>(bits_ + y * stride_) + x;
    // Rounds half away from zero, as lround does for these values, without the call.
    auto to8 = [](float v) {
      // Written as a negation so that NaN also becomes 0.
      if (!(v > 0.0f)) return 0;
      // The sum is done in double because in float the largest value below 0.5 plus 0.5 rounds up
      // to 1. Capping at 255 first gives 255.5, which truncates to 255.
      return static_cast<int>(std::min(static_cast<double>(v), 255.0) + 0.5);
    };
    if (blend_) {
      const QRgb old = *px;
      // The picture counts as opaque, so D3DBLEND_DESTALPHA yields 1 and its inverse 0. With the
      // usual source-alpha pair, red 200 at alpha 128 over red 100 gives about 150.2, stored as
      // 150.
      const float sa = a / 255.0f, da = 1.0f;
      float out[3];
      const float src[3] = {r / 255.0f, g / 255.0f, b / 255.0f};
      const float dst[3] = {qRed(old) / 255.0f, qGreen(old) / 255.0f, qBlue(old) / 255.0f};
      for (int i = 0; i < 3; ++i)
        out[i] = src[i] * Factor(srcBlend_, src[i], sa, dst[i], da) +
                 dst[i] * Factor(dstBlend_, src[i], sa, dst[i], da);
      *px = qRgb(to8(out[0] * 255.0f), to8(out[1] * 255.0f), to8(out[2] * 255.0f));
      return;
    }
    *px = qRgb(to8(r), to8(g), to8(b));
  }

  DeviceState& d_;
  QImage& image_;
  int width_, height_;
  uchar* bits_;  // detached once here, not per pixel
  qsizetype stride_;
  bool zTest_, zWrite_, blend_, flat_;
  DWORD zFunc_, srcBlend_, dstBlend_, cull_, fill_;
};

// Strips and fans share vertices, so four triangles need 12 vertices as a list but 6 as a strip or
// fan. A type outside the enum gives -1, which Rasterise turns into D3DERR_INVALIDCALL.
int VertexCount(D3DPRIMITIVETYPE type, UINT primitives) {
  switch (type) {
    case D3DPT_POINTLIST: return static_cast<int>(primitives);
    case D3DPT_LINELIST: return static_cast<int>(primitives) * 2;
    case D3DPT_LINESTRIP: return static_cast<int>(primitives) + 1;
    case D3DPT_TRIANGLELIST: return static_cast<int>(primitives) * 3;
    case D3DPT_TRIANGLESTRIP:
    case D3DPT_TRIANGLEFAN: return static_cast<int>(primitives) + 2;
  }
  return -1;
}

}  // namespace

HRESULT Rasterise(DeviceState& d, D3DPRIMITIVETYPE type, UINT startVertex, UINT primitiveCount) {
  VertexBufferState* vb = d.stream;
  const DWORD position = d.fvf & 0x00E;
  if (!vb || d.streamStride == 0 || (position != D3DFVF_XYZ && position != D3DFVF_XYZRHW))
    return D3DERR_INVALIDCALL;
  // An empty draw succeeds, but only after the stream and vertex format have been accepted.
  if (primitiveCount == 0) return D3D_OK;
  const int count = VertexCount(type, primitiveCount);
  if (count < 0) return D3DERR_INVALIDCALL;

  // Offsets of the fields inside one vertex.
  std::size_t offset = position == D3DFVF_XYZRHW ? 16 : 12;
  if (d.fvf & D3DFVF_NORMAL) offset += 12;
  if (d.fvf & D3DFVF_PSIZE) offset += 4;
  const std::size_t diffuseAt = offset;
  const bool hasDiffuse = (d.fvf & D3DFVF_DIFFUSE) != 0;
  const std::size_t vertexBytes = diffuseAt + (hasDiffuse ? 4 : 0);

  const std::size_t first = d.streamOffset + static_cast<std::size_t>(startVertex) * d.streamStride;
  // The last vertex needs only the bytes that are read, not a full stride. With no stream offset,
  // start vertex 2, stride 16, three vertices and 16 bytes read, first is 32 and end is 80. fetch
  // has no bounds check of its own, so this must precede it.
  const std::size_t end = first + static_cast<std::size_t>(count - 1) * d.streamStride + vertexBytes;
  if (d.streamStride < vertexBytes || end > vb->data.size()) return D3DERR_INVALIDCALL;

  Rasteriser r(d);
  D3DXMATRIX wvp, wv;
  // Vectors are rows multiplied from the left, so the order is world, view, projection, and fetch
  // finds the translation in row 3 of the matrix.
  D3DXMatrixMultiply(&wv, &d.world, &d.view);
  D3DXMatrixMultiply(&wvp, &wv, &d.projection);
  // Without lights, lighting leaves an untransformed vertex black.
  const bool unlit = position == D3DFVF_XYZ && d.renderStates[D3DRS_LIGHTING] != FALSE;

  auto fetch = [&](int i) {
    const unsigned char* p = vb->data.data() + first + static_cast<std::size_t>(i) * d.streamStride;
    float f[4] = {0, 0, 0, 1};
    std::memcpy(f, p, position == D3DFVF_XYZRHW ? 16 : 12);
    DWORD colour = 0xFFFFFFFFu;
    // Without a diffuse field the vertex stays opaque white. memcpy is used because nothing
    // guarantees that stream data is aligned for float or DWORD.
    if (hasDiffuse) std::memcpy(&colour, p + diffuseAt, 4);
    if (unlit) colour = 0;
    ClipVertex v{};
    if (position == D3DFVF_XYZRHW) {
      // Position is already in pixels, and the fourth stored float is not used; w = 1 fits the
      // undivided path through ToScreen.
      v.x = f[0], v.y = f[1], v.z = f[2], v.w = 1;
    } else {
      const auto& m = wvp.m;
      v.x = f[0] * m[0][0] + f[1] * m[1][0] + f[2] * m[2][0] + m[3][0];
      v.y = f[0] * m[0][1] + f[1] * m[1][1] + f[2] * m[2][1] + m[3][1];
      v.z = f[0] * m[0][2] + f[1] * m[1][2] + f[2] * m[2][2] + m[3][2];
      v.w = f[0] * m[0][3] + f[1] * m[1][3] + f[2] * m[2][3] + m[3][3];
    }
    v.a = static_cast<float>((colour >> 24) & 0xFF);
    v.r = static_cast<float>((colour >> 16) & 0xFF);
    v.g = static_cast<float>((colour >> 8) & 0xFF);
    v.b = static_cast<float>(colour & 0xFF);
    return v;
  };

  switch (type) {
    case D3DPT_POINTLIST:
      for (int i = 0; i < count; ++i) r.Point(fetch(i));
      break;
    case D3DPT_LINELIST:
      for (int i = 0; i + 1 < count; i += 2) r.Line(fetch(i), fetch(i + 1));
      break;
    case D3DPT_LINESTRIP: {
      // The previous vertex is carried over, so each one is transformed only once. As lines omit
      // their end pixel, a joint is not plotted by both of its segments.
      ClipVertex prev = fetch(0);
      for (int i = 1; i < count; ++i) {
        ClipVertex next = fetch(i);
        r.Line(prev, next);
        prev = next;
      }
      break;
    }
    case D3DPT_TRIANGLELIST:
      for (int i = 0; i + 2 < count; i += 3) r.Triangle(fetch(i), fetch(i + 1), fetch(i + 2));
      break;
    case D3DPT_TRIANGLESTRIP:
      // Every other triangle is taken in reverse so all keep one winding.
      for (int i = 0; i + 2 < count; ++i) {
        if (i % 2 == 0)
          r.Triangle(fetch(i), fetch(i + 1), fetch(i + 2));
        else
          r.Triangle(fetch(i + 1), fetch(i), fetch(i + 2));
      }
      break;
    case D3DPT_TRIANGLEFAN: {
      // The centre belongs to every triangle of the fan, so it is transformed once and reused.
      const ClipVertex centre = fetch(0);
      for (int i = 1; i + 1 < count; ++i) r.Triangle(centre, fetch(i), fetch(i + 1));
      break;
    }
  }
  return D3D_OK;
}

}  // namespace dxkit
