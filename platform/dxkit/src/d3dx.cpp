// D3DX helpers: matrices, image scaling, bitmap loading, result names and the
// program's resource table.
#include "dxkit/resources.h"
#include "kit_internal.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

// ---- matrices -----------------------------------------------------------------
D3DXMATRIX D3DXMATRIX::operator*(const D3DXMATRIX& other) const {
  // Points are row vectors here, with translation in row 3, so a * b applies a first and b second.
  D3DXMATRIX out;
  D3DXMatrixMultiply(&out, this, &other);
  return out;
}

D3DXMATRIX* D3DXMatrixIdentity(D3DXMATRIX* out) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out->m[r][c] = r == c ? 1.0f : 0.0f;
  return out;
}

// Element r,c is row r of a times column c of b. The sum is built in a local and copied at the
// end, so out may be the same matrix as a or b; writing straight into out would overwrite elements
// that later cells still read.
D3DXMATRIX* D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b) {
  D3DXMATRIX t;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      t.m[r][c] = a->m[r][0] * b->m[0][c] + a->m[r][1] * b->m[1][c] + a->m[r][2] * b->m[2][c] +
                  a->m[r][3] * b->m[3][c];
  *out = t;
  return out;
}

D3DXMATRIX* D3DXMatrixTranslation(D3DXMATRIX* out, float x, float y, float z) {
  D3DXMatrixIdentity(out);
  out->m[3][0] = x;
  out->m[3][1] = y;
  out->m[3][2] = z;
  return out;
}

D3DXMATRIX* D3DXMatrixScaling(D3DXMATRIX* out, float sx, float sy, float sz) {
  D3DXMatrixIdentity(out);
  out->m[0][0] = sx;
  out->m[1][1] = sy;
  out->m[2][2] = sz;
  return out;
}

D3DXMATRIX* D3DXMatrixOrthoLH(D3DXMATRIX* out, float w, float h, float zn, float zf) {
  return D3DXMatrixOrthoOffCenterLH(out, -w / 2, w / 2, -h / 2, h / 2, zn, zf);
}

// Maps x from l..r and y from b..t to -1..1, and z from zn..zf to 0..1. With l = 0 and r = 640,
// m[0][0] is 2/640 and m[3][0] is 640/-640 = -1, so x = 0 lands on -1 and x = 640 on 1. Each pair
// must differ, since their differences are divisors.
D3DXMATRIX* D3DXMatrixOrthoOffCenterLH(D3DXMATRIX* out, float l, float r, float b, float t,
                                       float zn, float zf) {
  D3DXMatrixIdentity(out);
  out->m[0][0] = 2 / (r - l);
  out->m[1][1] = 2 / (t - b);
  out->m[2][2] = 1 / (zf - zn);
  out->m[3][0] = (l + r) / (l - r);
  out->m[3][1] = (t + b) / (b - t);
  out->m[3][2] = zn / (zn - zf);
  return out;
}

D3DXMATRIX* D3DXMatrixPerspectiveOffCenterLH(D3DXMATRIX* out, float l, float r, float b,
                                             float t, float zn, float zf) {
  *out = D3DXMATRIX{};
  out->m[0][0] = 2 * zn / (r - l);
  out->m[1][1] = 2 * zn / (t - b);
  out->m[2][0] = (l + r) / (l - r);
  out->m[2][1] = (t + b) / (b - t);
  out->m[2][2] = zf / (zf - zn);
  // Copies view-space z into w, so the later divide by w shrinks distant points. Together with
  // m[2][2] and m[3][2] it brings z = zn to 0 and z = zf to zf/zf = 1.
  out->m[2][3] = 1;
  out->m[3][2] = zn * zf / (zn - zf);
  return out;
}

namespace {
D3DXVECTOR3 Sub(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
D3DXVECTOR3 Cross(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Dot(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// A zero-length vector comes back unchanged instead of being divided by zero, which would spread
// NaN through the look-at matrix.
D3DXVECTOR3 Normal(const D3DXVECTOR3& v) {
  const float len = std::sqrt(Dot(v, v));
  if (len == 0) return v;
  return {v.x / len, v.y / len, v.z / len};
}
}  // namespace

// Builds three axes from the viewing direction, stores them as the columns of the rotation part,
// and uses row 3 to bring the eye to the origin. With eye (0,0,-5), at (0,0,0) and up (0,1,0) the
// axes are the plain x, y and z axes and m[3][2] is 5, so the target ends up 5 units ahead. If eye
// equals at, the axes are all zero.
D3DXMATRIX* D3DXMatrixLookAtLH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                               const D3DXVECTOR3* up) {
  const D3DXVECTOR3 zaxis = Normal(Sub(*at, *eye));
  const D3DXVECTOR3 xaxis = Normal(Cross(*up, zaxis));
  // Needs no normalising: zaxis and xaxis are already unit length and at right angles. The operand
  // order keeps the system left-handed.
  const D3DXVECTOR3 yaxis = Cross(zaxis, xaxis);
  D3DXMatrixIdentity(out);
  out->m[0][0] = xaxis.x, out->m[0][1] = yaxis.x, out->m[0][2] = zaxis.x;
  out->m[1][0] = xaxis.y, out->m[1][1] = yaxis.y, out->m[1][2] = zaxis.y;
  out->m[2][0] = xaxis.z, out->m[2][1] = yaxis.z, out->m[2][2] = zaxis.z;
  out->m[3][0] = -Dot(xaxis, *eye);
  out->m[3][1] = -Dot(yaxis, *eye);
  out->m[3][2] = -Dot(zaxis, *eye);
  return out;
}

// ---- scaling --------------------------------------------------------------------
namespace dxkit {

// Resamples the rectangle sr of src into dr of dst; pixels outside dr are untouched. Both
// rectangles must be non-empty and inside their images, because pixels are addressed without
// bounds checks; LoadInto and StretchRect test this first. dst must hold four bytes per pixel.
void ScaleInto(const QImage& src, const QRect& sr, QImage& dst, const QRect& dr,
               ScaleFilter filter) {
  // One to one: every filter gives the source pixel itself.
  if (sr.size() == dr.size() && src.format() == dst.format()) {
    // Copied row by row because the rectangles may start at different columns and the images may
    // have different row lengths.
    for (int y = 0; y < dr.height(); ++y)
      std::memcpy(dst.scanLine(dr.top() + y) + dr.left() * 4,
                  src.constScanLine(sr.top() + y) + sr.left() * 4,
                  static_cast<std::size_t>(dr.width()) * 4);
    return;
  }
  // Equal-sized rectangles also get here when the formats differ. The scale is then 1 and the
  // colours stay the same, but store can still set the alpha the target format needs.
  const QImage in = src.convertToFormat(QImage::Format_ARGB32);
  // Source pixels per destination pixel: 100 wide into 50 gives 2, and 50 into 100 gives 0.5.
  const double sx = static_cast<double>(sr.width()) / dr.width();
  const double sy = static_cast<double>(sr.height()) / dr.height();
  // Format_RGB32 expects its unused top byte to be 0xFF, so alpha is forced to 255 whatever the
  // source held.
  const bool opaque = dst.format() == QImage::Format_RGB32;
  auto store = [&](int x, int y, double a, double r, double g, double b) {
    // Rounds before clamping, so a weighted sum of 254.9999 becomes 255 instead of being cut to
    // 254.
    auto c = [](double v) { return static_cast<int>(std::clamp(std::lround(v), 0L, 255L)); };
    reinterpret_cast<QRgb*>(dst.scanLine(y))[x] = qRgba(c(r), c(g), c(b), opaque ? 255 : c(a));
  };
  auto pixel = [&](int x, int y) {
    return reinterpret_cast<const QRgb*>(in.constScanLine(y))[x];
  };
  for (int y = 0; y < dr.height(); ++y) {
    for (int x = 0; x < dr.width(); ++x) {
      double acc[4] = {0, 0, 0, 0};
      if (filter == ScaleFilter::Point) {
        // Takes the source pixel under the destination pixel's centre: 4 wide into 2 gives 0.5 * 2
        // = 1 and 1.5 * 2 = 3. The min keeps a rounded-up product from stepping past the last
        // column.
        const int u = sr.left() + std::min(sr.width() - 1, static_cast<int>((x + 0.5) * sx));
        const int v = sr.top() + std::min(sr.height() - 1, static_cast<int>((y + 0.5) * sy));
        const QRgb p = pixel(u, v);
        acc[0] = qAlpha(p), acc[1] = qRed(p), acc[2] = qGreen(p), acc[3] = qBlue(p);
      } else if (filter == ScaleFilter::Linear) {
        // Sample at the destination pixel's centre, blend the four nearest.
        const double u = std::clamp((x + 0.5) * sx - 0.5, 0.0, sr.width() - 1.0);
        const double v = std::clamp((y + 0.5) * sy - 0.5, 0.0, sr.height() - 1.0);
        // Going from 2 pixels to 4, x = 1 gives u = 1.5 * 0.5 - 0.5 = 0.25, so column 0 weighs
        // 0.75 and column 1 weighs 0.25. At the last column u1 equals u0, so nothing outside sr is
        // read.
        const int u0 = static_cast<int>(u), v0 = static_cast<int>(v);
        const int u1 = std::min(u0 + 1, sr.width() - 1), v1 = std::min(v0 + 1, sr.height() - 1);
        const double fu = u - u0, fv = v - v0;
        const struct {
          int u, v;
          double w;
        } taps[4] = {{u0, v0, (1 - fu) * (1 - fv)},
                     {u1, v0, fu * (1 - fv)},
                     {u0, v1, (1 - fu) * fv},
                     {u1, v1, fu * fv}};
        for (const auto& t : taps) {
          if (t.w == 0) continue;
          const QRgb p = pixel(sr.left() + t.u, sr.top() + t.v);
          acc[0] += qAlpha(p) * t.w, acc[1] += qRed(p) * t.w;
          acc[2] += qGreen(p) * t.w, acc[3] += qBlue(p) * t.w;
        }
      } else {
        // Area average: every source pixel weighs by the part it covers.
        const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
        // Going from 3 pixels to 2, x = 0 covers 0 to 1.5: pixel 0 weighs 1 and pixel 1 weighs
        // 0.5. When enlarging, a destination pixel may lie wholly inside one source pixel and
        // simply take its colour.
        double total = 0;
        for (int v = static_cast<int>(y0); v < std::min<double>(y1, sr.height()); ++v) {
          const double wy = std::min<double>(v + 1, y1) - std::max<double>(v, y0);
          for (int u = static_cast<int>(x0); u < std::min<double>(x1, sr.width()); ++u) {
            const double w = wy * (std::min<double>(u + 1, x1) - std::max<double>(u, x0));
            if (w <= 0) continue;
            const QRgb p = pixel(sr.left() + u, sr.top() + v);
            acc[0] += qAlpha(p) * w, acc[1] += qRed(p) * w;
            acc[2] += qGreen(p) * w, acc[3] += qBlue(p) * w;
            total += w;
          }
        }
        // Divides by the weight actually gathered, not by sx * sy, so an area clipped at the edge
        // of sr doesn't come out darker.
        if (total > 0)
          for (double& a : acc) a /= total;
      }
      store(dr.left() + x, dr.top() + y, acc[0], acc[1], acc[2], acc[3]);
    }
  }
}

// ---- resources ------------------------------------------------------------------
namespace {
// The table is a local static so that it is built on first use. ResourceRegistration objects in
// other source files may register during static initialisation, before a global in this file would
// have been constructed.
std::vector<Resource>& Table() {
  static std::vector<Resource> table;
  return table;
}
}  // namespace

void RegisterResource(const Resource& resource) { Table().push_back(resource); }

// The pointer leads into the table's vector, so a later RegisterResource can make it dangle. Use
// it before anything more is registered.
const Resource* FindBitmapResource(int id) {
  for (const Resource& r : Table())
    if (r.kind == ResourceKind::Bitmap && r.id == id) return &r;
  return nullptr;
}

std::vector<Resource> FindIconResources(int id) {
  std::vector<Resource> found;
  for (const Resource& r : Table()) {
    if (r.kind != ResourceKind::Icon) continue;
    // The first icon found turns id 0 into its own id, and the rest of the loop then matches that
    // group. With icons registered as 101, 102, 101, id 0 returns both images of 101.
    if (id == 0 && found.empty()) id = r.id;
    if (r.id == id) found.push_back(r);
  }
  return found;
}

}  // namespace dxkit

// ---- loading --------------------------------------------------------------------
namespace {

// The common end of the three loaders. A picture that couldn't be decoded arrives null and becomes
// D3DXERR_INVALIDDATA. info is filled before the rectangles are checked, so it can be set even
// when the call returns D3DERR_INVALIDCALL; the surface is written only after every check has
// passed.
HRESULT LoadInto(IDirect3DSurface9* surface, const RECT* destRect, const QImage& picture,
                 const RECT* srcRect, DWORD filter, D3DCOLOR colorKey, D3DXIMAGE_INFO* info) {
  if (picture.isNull()) return D3DXERR_INVALIDDATA;
  if (dxkit::ShouldFail(dxkit::testing::Fault::LoadSurface)) return E_FAIL;
  if (info) {
    *info = D3DXIMAGE_INFO{static_cast<UINT>(picture.width()), static_cast<UINT>(picture.height()),
                           1, 1, D3DFMT_X8R8G8B8, D3DRTYPE_SURFACE, 0};
  }
  QImage source = picture.convertToFormat(QImage::Format_ARGB32);
  // A key of 0 turns keying off. The comparison covers all 32 bits, and a picture without alpha
  // gets alpha 255 on conversion, so magenta must be given as 0xFFFF00FF; 0x00FF00FF would match
  // nothing there. Matches become transparent black, which an RGB32 target stores as opaque black.
  if (colorKey != 0) {
    for (int y = 0; y < source.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(source.scanLine(y));
      for (int x = 0; x < source.width(); ++x)
        if (line[x] == colorKey) line[x] = 0;
    }
  }
  QImage& target = surface->state()->image;
  // RECT excludes its right and bottom edges while a QRect built from two points includes them,
  // hence the -1: 0,0,10,10 gives 10 by 10 pixels.
  auto toRect = [](const RECT* r, const QImage& image) {
    return r ? QRect(QPoint(r->left, r->top), QPoint(r->right - 1, r->bottom - 1)) : image.rect();
  };
  const QRect sr = toRect(srcRect, source);
  QRect dr = toRect(destRect, target);
  if (sr.isEmpty() || dr.isEmpty() || !source.rect().contains(sr) || !target.rect().contains(dr))
    return D3DERR_INVALIDCALL;
  // D3DX_DEFAULT has to be tested before the mask, which would cut it down to its low byte. Only
  // that byte selects the filter; the higher flag bits are ignored. Any kind other than none,
  // point or linear ends up as the box filter.
  const DWORD kind = filter == D3DX_DEFAULT ? D3DX_FILTER_TRIANGLE : (filter & 0xFF);
  if (kind == D3DX_FILTER_NONE) {
    // No scaling: the overlapping part is copied as it is.
    const int w = std::min(sr.width(), dr.width()), h = std::min(sr.height(), dr.height());
    // A 100 by 50 source into a 64 by 64 target copies 64 by 50 pixels from the top left corners
    // and leaves the rows below alone.
    dxkit::ScaleInto(source, QRect(sr.topLeft(), QSize(w, h)), target,
                     QRect(dr.topLeft(), QSize(w, h)), dxkit::ScaleFilter::Point);
    return D3D_OK;
  }
  const dxkit::ScaleFilter how = kind == D3DX_FILTER_POINT    ? dxkit::ScaleFilter::Point
                                 : kind == D3DX_FILTER_LINEAR ? dxkit::ScaleFilter::Linear
                                                              : dxkit::ScaleFilter::Box;
  dxkit::ScaleInto(source, sr, target, dr, how);
  return D3D_OK;
}

}  // namespace

HRESULT D3DXLoadSurfaceFromFileW(IDirect3DSurface9* destSurface, const PALETTEENTRY*,
                                 const RECT* destRect, LPCWSTR srcFile, const RECT* srcRect,
                                 DWORD filter, D3DCOLOR colorKey, D3DXIMAGE_INFO* srcInfo) {
  if (!destSurface || !srcFile) return D3DERR_INVALIDCALL;
  // A missing or unreadable file gives a null QImage, which LoadInto reports as
  // D3DXERR_INVALIDDATA.
  return LoadInto(destSurface, destRect, QImage(QString::fromWCharArray(srcFile)), srcRect, filter,
                  colorKey, srcInfo);
}

HRESULT D3DXLoadSurfaceFromFileA(IDirect3DSurface9* destSurface, const PALETTEENTRY*,
                                 const RECT* destRect, LPCSTR srcFile, const RECT* srcRect,
                                 DWORD filter, D3DCOLOR colorKey, D3DXIMAGE_INFO* srcInfo) {
  if (!destSurface || !srcFile) return D3DERR_INVALIDCALL;
  return LoadInto(destSurface, destRect, QImage(QString::fromLocal8Bit(srcFile)), srcRect, filter,
                  colorKey, srcInfo);
}

HRESULT D3DXLoadSurfaceFromResourceW(IDirect3DSurface9* destSurface, const PALETTEENTRY*,
                                     const RECT* destRect, HMODULE, LPCWSTR srcResource,
                                     const RECT* srcRect, DWORD filter, D3DCOLOR colorKey,
                                     D3DXIMAGE_INFO* srcInfo) {
  if (!destSurface || !srcResource) return D3DERR_INVALIDCALL;
  if (!IS_INTRESOURCE(srcResource)) return D3DXERR_INVALIDDATA;  // programs name bitmaps by number
  // The pointer itself carries the number; it doesn't point at text and must not be dereferenced.
  const int id = static_cast<int>(reinterpret_cast<std::uintptr_t>(srcResource));
  const dxkit::Resource* r = dxkit::FindBitmapResource(id);
  if (!r) return D3DXERR_INVALIDDATA;
  QImage picture;
  // The result needs no check here: a failed decode leaves picture null, and LoadInto rejects
  // that.
  picture.loadFromData(r->data, static_cast<int>(r->size));
  return LoadInto(destSurface, destRect, picture, srcRect, filter, colorKey, srcInfo);
}

// Returns string literals that the caller must not free. A code without a row gives "Unknown",
// never null, so the result can be printed directly.
const char* DXGetErrorString(HRESULT hr) {
  static const struct {
    HRESULT hr;
    const char* name;
  } names[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_ABORT, "E_ABORT"},
      {E_FAIL, "E_FAIL"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {D3DERR_OUTOFVIDEOMEMORY, "D3DERR_OUTOFVIDEOMEMORY"},
      {D3DERR_WASSTILLDRAWING, "D3DERR_WASSTILLDRAWING"},
      {D3DERR_DRIVERINTERNALERROR, "D3DERR_DRIVERINTERNALERROR"},
      {D3DERR_NOTFOUND, "D3DERR_NOTFOUND"},
      {D3DERR_MOREDATA, "D3DERR_MOREDATA"},
      {D3DERR_DEVICELOST, "D3DERR_DEVICELOST"},
      {D3DERR_DEVICENOTRESET, "D3DERR_DEVICENOTRESET"},
      {D3DERR_NOTAVAILABLE, "D3DERR_NOTAVAILABLE"},
      {D3DERR_INVALIDCALL, "D3DERR_INVALIDCALL"},
      {D3DXERR_INVALIDMESH, "D3DXERR_INVALIDMESH"},
      {D3DXERR_INVALIDDATA, "D3DXERR_INVALIDDATA"},
  };
  for (const auto& n : names)
    if (n.hr == hr) return n.name;
  return "Unknown";
}
