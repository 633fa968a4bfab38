// The software device, its surfaces and vertex buffers.
#include "kit_internal.h"

#include "dxkit/dxut.h"

#include <algorithm>
#include <cstring>

using dxkit::DeviceHealth;
using dxkit::DeviceState;
using dxkit::SurfaceState;
using dxkit::VertexBufferState;
using dxkit::testing::Fault;

namespace {

// Makes the state and its interface but takes no reference on the device. The caller must call
// Attach for a surface handed to the program; the back buffer goes without. Both image formats use
// four bytes per pixel, which LockRect and ScaleInto count on.
IDirect3DSurface9* NewSurface(DeviceState* device, UINT w, UINT h, D3DFORMAT format, D3DPOOL pool,
                              DWORD usage) {
  auto* s = new SurfaceState;
  s->device = device;
  s->desc = D3DSURFACE_DESC{format, D3DRTYPE_SURFACE, usage, pool, D3DMULTISAMPLE_NONE, 0, w, h};
  s->image = QImage(static_cast<int>(w), static_cast<int>(h),
                    format == D3DFMT_A8R8G8B8 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  // A surface with alpha starts fully transparent; one without starts as opaque black, with the
  // top byte at 0xFF as Format_RGB32 expects.
  s->image.fill(format == D3DFMT_A8R8G8B8 ? 0u : 0xFF000000u);
  s->iface = new IDirect3DSurface9(s);
  return s->iface;
}

// A resource's life holds its device.
void Attach(DeviceState* d, D3DPOOL pool) {
  d->refs++;
  // Reset refuses to run while this count is above zero.
  if (pool == D3DPOOL_DEFAULT) d->defaultPoolResources++;
}

// Undoes Attach. The count goes down first because Release may delete the device, so d must not be
// used afterwards. The pool is passed in by value since the resource has already been deleted by
// then.
void Detach(DeviceState* d, D3DPOOL pool) {
  if (pool == D3DPOOL_DEFAULT) d->defaultPoolResources--;
  d->iface->Release();
}

// A null RECT means the whole image. The right and bottom edges of a RECT are excluded, so
// 10,10,20,30 becomes 10 wide and 20 high. Nothing is clipped; callers must reject empty
// rectangles and ones that reach outside the image.
QRect ToQRect(const RECT* r, const QImage& image) {
  if (!r) return image.rect();
  return QRect(QPoint(r->left, r->top), QPoint(r->right - 1, r->bottom - 1));
}

}  // namespace

// ---- device state -------------------------------------------------------------
IDirect3DDevice9* DeviceState::Create(D3DDEVTYPE type, const D3DPRESENT_PARAMETERS& pp) {
  auto* d = new DeviceState;
  d->type = type;
  d->pp = pp;
  d->iface = new IDirect3DDevice9(d);
  // Must follow the assignment of pp, because the default for D3DRS_ZENABLE is taken from it.
  d->ResetStates();
  d->AllocateBuffers();
  return d->iface;
}

// Writes the defaults into pp itself, which lets Reset report the real size to its caller. Any
// earlier back buffer must already be deleted, since the pointer is simply overwritten. The image
// is X8R8G8B8 whatever format pp asks for.
void DeviceState::AllocateBuffers() {
  if (pp.BackBufferWidth == 0) pp.BackBufferWidth = 640;
  if (pp.BackBufferHeight == 0) pp.BackBufferHeight = 480;
  if (pp.BackBufferFormat == D3DFMT_UNKNOWN) pp.BackBufferFormat = D3DFMT_X8R8G8B8;
  // The back buffer is part of the device: it neither holds the device nor
  // counts as a default-pool resource of the program.
  backBuffer = NewSurface(this, pp.BackBufferWidth, pp.BackBufferHeight, D3DFMT_X8R8G8B8,
                          D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET);
  // From here on AddRef and Release on this surface also count references on the device.
  backBuffer->state()->isBackBuffer = true;
  // One depth value per pixel, row after row, starting at the far end, 1.0. The cast makes the
  // product size_t, so it can't wrap in 32 bits.
  depth.assign(static_cast<std::size_t>(pp.BackBufferWidth) * pp.BackBufferHeight, 1.0f);
}

void DeviceState::ResetStates() {
  D3DXMatrixIdentity(&world);
  D3DXMatrixIdentity(&view);
  D3DXMatrixIdentity(&projection);
  // Clears everything first, so the lines below need to list only particular defaults and must
  // come after it.
  std::fill(std::begin(renderStates), std::end(renderStates), 0u);
  renderStates[D3DRS_ZENABLE] = pp.EnableAutoDepthStencil ? D3DZB_TRUE : D3DZB_FALSE;
  renderStates[D3DRS_FILLMODE] = D3DFILL_SOLID;
  renderStates[D3DRS_SHADEMODE] = D3DSHADE_GOURAUD;
  renderStates[D3DRS_ZWRITEENABLE] = TRUE;
  renderStates[D3DRS_SRCBLEND] = D3DBLEND_ONE;
  renderStates[D3DRS_DESTBLEND] = D3DBLEND_ZERO;
  renderStates[D3DRS_CULLMODE] = D3DCULL_CCW;
  renderStates[D3DRS_ZFUNC] = D3DCMP_LESSEQUAL;
  renderStates[D3DRS_ALPHABLENDENABLE] = FALSE;
  renderStates[D3DRS_LIGHTING] = TRUE;
  renderStates[D3DRS_AMBIENT] = 0;
  fvf = 0;
  // Only the binding is dropped; the vertex buffer itself lives on, and the program has to call
  // SetStreamSource again.
  stream = nullptr;
  streamOffset = 0;
  streamStride = 0;
  inScene = false;
}

// Runs when the last reference goes. Surfaces and vertex buffers made for the program each hold a
// reference, so none of them is left by now. The back buffer is deleted directly because its
// Release never gives up the device's own reference.
DeviceState::~DeviceState() {
  if (backBuffer) {
    SurfaceState* s = backBuffer->state();
    delete s->iface;
    delete s;
  }
  delete iface;
}

// ---- IDirect3DDevice9 -----------------------------------------------------------
ULONG IDirect3DDevice9::AddRef() { return ++state_->refs; }

ULONG IDirect3DDevice9::Release() {
  // The count is kept in a local because state_ and this object are both gone after the delete.
  const ULONG left = --state_->refs;
  if (left == 0) delete state_;  // deletes this
  return left;
}

HRESULT IDirect3DDevice9::TestCooperativeLevel() {
  switch (state_->health) {
    case DeviceHealth::Ok: return D3D_OK;
    case DeviceHealth::Lost: return D3DERR_DEVICELOST;
    case DeviceHealth::NotReset: return D3DERR_DEVICENOTRESET;
  }
  return D3D_OK;
}

// Rebuilds the back buffer and returns every state to its default, so the program must set
// transforms, render states, vertex format and stream again. It fails while the device is Lost,
// but runs from both Ok and NotReset. Resources outside the default pool may stay alive across it.
HRESULT IDirect3DDevice9::Reset(D3DPRESENT_PARAMETERS* params) {
  DeviceState& d = *state_;
  if (!params) return D3DERR_INVALIDCALL;
  if (d.health == DeviceHealth::Lost) return D3DERR_DEVICELOST;
  // Every default-pool resource and back-buffer reference must be gone.
  if (d.defaultPoolResources > 0 || d.backBuffer->state()->refs > 1) {
    // The old back buffer stays in place, but Present now fails until the program releases what it
    // holds and a later Reset succeeds.
    d.health = DeviceHealth::NotReset;
    return D3DERR_INVALIDCALL;
  }
  // The check above showed that only the device's own reference remains, so the surface can be
  // deleted without going through Release.
  SurfaceState* old = d.backBuffer->state();
  delete old->iface;
  delete old;
  d.backBuffer = nullptr;
  d.pp = *params;
  // Works on d.pp and fills in its zero fields, so the copy back to params shows the size in use:
  // a width of 0 comes back as 640.
  d.AllocateBuffers();
  *params = d.pp;
  d.ResetStates();
  d.health = DeviceHealth::Ok;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::Present(const RECT*, const RECT*, HWND, const void*) {
  DeviceState& d = *state_;
  // NotReset is reported as lost too; TestCooperativeLevel tells the two apart.
  if (d.health != DeviceHealth::Ok) return D3DERR_DEVICELOST;
  if (d.inScene) return D3DERR_INVALIDCALL;
  // Hands over the whole back buffer; the rectangles and window passed to Present are ignored. The
  // back buffer isn't cleared, so the next frame starts with the old picture.
  if (d.onPresent) d.onPresent(d.backBuffer->state()->image);
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetDeviceCaps(D3DCAPS9* caps) {
  if (!caps) return D3DERR_INVALIDCALL;
  *caps = D3DCAPS9{state_->type, 0};
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetBackBuffer(UINT swapChain, UINT backBuffer, D3DBACKBUFFER_TYPE,
                                        IDirect3DSurface9** surface) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  if (swapChain != 0 || backBuffer != 0) return D3DERR_INVALIDCALL;
  if (dxkit::ShouldFail(Fault::GetBackBuffer)) return D3DERR_INVALIDCALL;
  // The caller gets its own reference and must release it before Reset, which refuses while the
  // count is above 1. The output was set to null earlier, so a failed call never leaves an old
  // pointer in it.
  state_->backBuffer->AddRef();
  *surface = state_->backBuffer;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                                             IDirect3DVertexBuffer9** buffer, HANDLE*) {
  if (!buffer) return D3DERR_INVALIDCALL;
  *buffer = nullptr;
  if (length == 0) return D3DERR_INVALIDCALL;
  if (dxkit::ShouldFail(Fault::CreateVertexBuffer)) return D3DERR_OUTOFVIDEOMEMORY;
  auto* v = new VertexBufferState;
  v->device = state_;
  v->desc = D3DVERTEXBUFFER_DESC{D3DFMT_UNKNOWN, D3DRTYPE_VERTEXBUFFER, usage, pool, length, fvf};
  v->data.assign(length, 0);
  v->iface = new IDirect3DVertexBuffer9(v);
  // The buffer now holds the device until its last Release calls Detach with the same pool.
  Attach(state_, pool);
  *buffer = v->iface;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format,
                                                      D3DPOOL pool, IDirect3DSurface9** surface,
                                                      HANDLE*) {
  if (!surface) return D3DERR_INVALIDCALL;
  *surface = nullptr;
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return D3DERR_INVALIDCALL;
  // Only the two formats with four bytes per pixel are accepted, the same two CheckDeviceFormat
  // approves. Pixel addressing elsewhere multiplies columns by 4.
  if (format != D3DFMT_X8R8G8B8 && format != D3DFMT_A8R8G8B8) return D3DERR_NOTAVAILABLE;
  if (dxkit::ShouldFail(Fault::CreateOffscreenPlainSurface)) return D3DERR_OUTOFVIDEOMEMORY;
  *surface = NewSurface(state_, width, height, format, pool, 0);
  Attach(state_, pool);
  return D3D_OK;
}

HRESULT IDirect3DDevice9::StretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                                      IDirect3DSurface9* dest, const RECT* destRect,
                                      D3DTEXTUREFILTERTYPE filter) {
  // Source and destination must differ, because ScaleInto reads one image while it writes the
  // other.
  if (!source || !dest || source == dest) return D3DERR_INVALIDCALL;
  const QImage& src = source->state()->image;
  QImage& dst = dest->state()->image;
  const QRect sr = ToQRect(sourceRect, src);
  const QRect dr = ToQRect(destRect, dst);
  // Rectangles that reach outside a surface are refused, not clipped. ScaleInto does no bounds
  // checks of its own.
  if (sr.isEmpty() || dr.isEmpty() || !src.rect().contains(sr) || !dst.rect().contains(dr))
    return D3DERR_INVALIDCALL;
  // Any filter other than linear, D3DTEXF_NONE included, uses point sampling.
  dxkit::ScaleInto(src, sr, dst, dr,
                   filter == D3DTEXF_LINEAR ? dxkit::ScaleFilter::Linear : dxkit::ScaleFilter::Point);
  return D3D_OK;
}

HRESULT IDirect3DDevice9::BeginScene() {
  if (state_->inScene) return D3DERR_INVALIDCALL;
  if (dxkit::ShouldFail(Fault::BeginScene)) return E_FAIL;
  state_->inScene = true;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::EndScene() {
  if (!state_->inScene) return D3DERR_INVALIDCALL;
  // Cleared before the injected failure, so a failing EndScene still closes the scene and the next
  // BeginScene and Present are not blocked by it.
  state_->inScene = false;
  if (dxkit::ShouldFail(Fault::EndScene)) return E_FAIL;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color,
                                float z, DWORD) {
  if (count > 0 && !rects) return D3DERR_INVALIDCALL;
  if (dxkit::ShouldFail(Fault::Clear)) return E_FAIL;
  DeviceState& d = *state_;
  QImage& image = d.backBuffer->state()->image;
  const int w = image.width();
  const int h = image.height();
  // The back buffer has no alpha, so the alpha of color is dropped and the top byte set to 0xFF.
  const QRgb pixel = 0xFF000000u | (color & 0xFFFFFFu);
  // The right and bottom edges are excluded. Clamping cuts off what hangs over the edge: on a 640
  // wide buffer, x from -10 to 50 clears columns 0 to 49.
  auto clearRect = [&](int x1, int y1, int x2, int y2) {
    x1 = std::clamp(x1, 0, w);
    x2 = std::clamp(x2, 0, w);
    y1 = std::clamp(y1, 0, h);
    y2 = std::clamp(y2, 0, h);
    for (int y = y1; y < y2; ++y) {
      if (flags & D3DCLEAR_TARGET) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::fill(line + x1, line + x2, pixel);
      }
      // The depth array has the same width and height as the back buffer, so y * w + x finds the
      // matching pixel.
      if (flags & D3DCLEAR_ZBUFFER)
        std::fill(d.depth.begin() + y * w + x1, d.depth.begin() + y * w + x2, z);
    }
  };
  // A count of 0 clears the whole buffer, even when rects isn't null.
  if (count == 0) {
    clearRect(0, 0, w, h);
  } else {
    for (DWORD i = 0; i < count; ++i) clearRect(rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2);
  }
  return D3D_OK;
}

// Copies the matrix, so the caller's may go away afterwards. Only world, view and projection exist
// here; another kind is refused and changes nothing.
HRESULT IDirect3DDevice9::SetTransform(D3DTRANSFORMSTATETYPE which, const D3DMATRIX* matrix) {
  if (!matrix) return D3DERR_INVALIDCALL;
  D3DMATRIX* target = nullptr;
  switch (which) {
    case D3DTS_WORLD: target = &state_->world; break;
    case D3DTS_VIEW: target = &state_->view; break;
    case D3DTS_PROJECTION: target = &state_->projection; break;
    default: return D3DERR_INVALIDCALL;
  }
  *target = *matrix;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetTransform(D3DTRANSFORMSTATETYPE which, D3DMATRIX* matrix) {
  if (!matrix) return D3DERR_INVALIDCALL;
  switch (which) {
    case D3DTS_WORLD: *matrix = state_->world; break;
    case D3DTS_VIEW: *matrix = state_->view; break;
    case D3DTS_PROJECTION: *matrix = state_->projection; break;
    default: return D3DERR_INVALIDCALL;
  }
  return D3D_OK;
}

HRESULT IDirect3DDevice9::SetRenderState(D3DRENDERSTATETYPE which, DWORD value) {
  // The cast to unsigned lets one comparison reject negative numbers as well as those past the
  // table.
  if (static_cast<DWORD>(which) >= 256) return D3DERR_INVALIDCALL;
  state_->renderStates[which] = value;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetRenderState(D3DRENDERSTATETYPE which, DWORD* value) {
  if (!value || static_cast<DWORD>(which) >= 256) return D3DERR_INVALIDCALL;
  *value = state_->renderStates[which];
  return D3D_OK;
}

HRESULT IDirect3DDevice9::SetFVF(DWORD fvf) {
  state_->fvf = fvf;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::GetFVF(DWORD* fvf) {
  if (!fvf) return D3DERR_INVALIDCALL;
  *fvf = state_->fvf;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer,
                                          UINT offsetInBytes, UINT stride) {
  if (stream != 0) return D3DERR_INVALIDCALL;
  // Stores a bare pointer without taking a reference. The buffer's Release clears it when a bound
  // buffer dies, and a null buffer unbinds the stream.
  state_->stream = buffer ? buffer->state() : nullptr;
  state_->streamOffset = offsetInBytes;
  state_->streamStride = stride;
  return D3D_OK;
}

HRESULT IDirect3DDevice9::DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex,
                                        UINT primitiveCount) {
  // Drawing is allowed only between BeginScene and EndScene.
  if (!state_->inScene) return D3DERR_INVALIDCALL;
  return dxkit::Rasterise(*state_, type, startVertex, primitiveCount);
}

// ---- IDirect3DVertexBuffer9 ---------------------------------------------------------
ULONG IDirect3DVertexBuffer9::AddRef() { return ++state_->refs; }

ULONG IDirect3DVertexBuffer9::Release() {
  VertexBufferState* v = state_;
  const ULONG left = --v->refs;
  if (left == 0) {
    DeviceState* d = v->device;
    // Without this the device would keep pointing at a deleted buffer, because the binding holds
    // no reference.
    if (d->stream == v) d->stream = nullptr;
    const D3DPOOL pool = v->desc.Pool;
    delete v->iface;  // this
    delete v;
    // Comes last because it may delete the device. The device pointer and pool were copied to
    // locals, as v no longer exists here.
    Detach(d, pool);
  }
  return left;
}

// Gives a pointer straight into the buffer's storage, so writes take effect at once and Unlock
// only clears the flag. One lock at a time is allowed. A size of 0 skips the length check and
// gives access from the offset onward.
HRESULT IDirect3DVertexBuffer9::Lock(UINT offsetToLock, UINT sizeToLock, void** data, DWORD) {
  if (!data) return D3DERR_INVALIDCALL;
  *data = nullptr;
  const UINT size = state_->desc.Size;
  if (state_->locked || offsetToLock > size) return D3DERR_INVALIDCALL;
  // The test for offset > size must come first, or this unsigned subtraction could wrap. With size
  // 100 and offset 60, 40 bytes are allowed and 50 are refused.
  if (sizeToLock != 0 && sizeToLock > size - offsetToLock) return D3DERR_INVALIDCALL;
  if (dxkit::ShouldFail(Fault::LockVertexBuffer)) return D3DERR_INVALIDCALL;
  state_->locked = true;
  *data = state_->data.data() + offsetToLock;
  return D3D_OK;
}

HRESULT IDirect3DVertexBuffer9::Unlock() {
  if (!state_->locked) return D3DERR_INVALIDCALL;
  state_->locked = false;
  return D3D_OK;
}

HRESULT IDirect3DVertexBuffer9::GetDesc(D3DVERTEXBUFFER_DESC* desc) {
  if (!desc) return D3DERR_INVALIDCALL;
  *desc = state_->desc;
  return D3D_OK;
}

// ---- IDirect3DSurface9 ----------------------------------------------------------------
ULONG IDirect3DSurface9::AddRef() {
  // Each reference the program takes on the back buffer also holds the device, which owns that
  // surface. Release gives back both.
  if (state_->isBackBuffer) state_->device->refs++;
  return ++state_->refs;
}

ULONG IDirect3DSurface9::Release() {
  SurfaceState* s = state_;
  if (s->isBackBuffer) {
    // The device keeps the last reference; the others hold the device.
    if (s->refs <= 1) return s->refs;
    // The count is taken before the device is released, because that release may destroy the
    // device and this surface with it.
    const ULONG left = --s->refs;
    s->device->iface->Release();
    return left;
  }
  const ULONG left = --s->refs;
  if (left == 0) {
    DeviceState* d = s->device;
    // The pool and device are read before the deletes. Detach then runs last, since it may delete
    // the device.
    const D3DPOOL pool = s->desc.Pool;
    delete s->iface;  // this
    delete s;
    Detach(d, pool);
  }
  return left;
}

HRESULT IDirect3DSurface9::GetDesc(D3DSURFACE_DESC* desc) {
  if (!desc) return D3DERR_INVALIDCALL;
  *desc = state_->desc;
  return D3D_OK;
}

HRESULT IDirect3DSurface9::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) {
  if (!locked || state_->locked) return D3DERR_INVALIDCALL;
  QImage& image = state_->image;
  const QRect r = ToQRect(rect, image);
  if (r.isEmpty() || !image.rect().contains(r)) return D3DERR_INVALIDCALL;
  state_->locked = true;
  // Pitch is the byte length of a full image row, even when only a small rectangle is locked, so a
  // caller adds it to move down one row.
  locked->Pitch = static_cast<int>(image.bytesPerLine());
  // Points at the rectangle's top left pixel: left 10 and top 5 give row 5 plus 40 bytes. scanLine
  // first detaches an image that shares its pixels, so writes don't alter QImage copies taken
  // earlier.
  locked->pBits = image.scanLine(r.top()) + r.left() * 4;
  return D3D_OK;
}

HRESULT IDirect3DSurface9::UnlockRect() {
  if (!state_->locked) return D3DERR_INVALIDCALL;
  state_->locked = false;
  return D3D_OK;
}

// ---- IDirect3D9 -------------------------------------------------------------------------
ULONG IDirect3D9::AddRef() { return 1; }
// Nothing is counted: the result is a fixed 1 and the object is never deleted through it.
ULONG IDirect3D9::Release() { return 1; }
UINT IDirect3D9::GetAdapterCount() { return 1; }

// Usage and resource type are ignored. Only adapter 0, a HAL or REF device and an X8R8G8B8 display
// pass, and the checked format must be X8R8G8B8 or A8R8G8B8.
HRESULT IDirect3D9::CheckDeviceFormat(UINT adapter, D3DDEVTYPE deviceType, D3DFORMAT adapterFormat,
                                      DWORD, D3DRESOURCETYPE, D3DFORMAT checkFormat) {
  if (adapter != 0) return D3DERR_INVALIDCALL;
  if (dxkit::ShouldFail(Fault::CheckDeviceFormat)) return D3DERR_NOTAVAILABLE;
  if (deviceType != D3DDEVTYPE_HAL && deviceType != D3DDEVTYPE_REF) return D3DERR_NOTAVAILABLE;
  if (adapterFormat != D3DFMT_X8R8G8B8) return D3DERR_NOTAVAILABLE;
  if (checkFormat != D3DFMT_X8R8G8B8 && checkFormat != D3DFMT_A8R8G8B8) return D3DERR_NOTAVAILABLE;
  return D3D_OK;
}

HRESULT IDirect3D9::GetDeviceCaps(UINT adapter, D3DDEVTYPE deviceType, D3DCAPS9* caps) {
  if (!caps || adapter != 0) return D3DERR_INVALIDCALL;
  if (deviceType != D3DDEVTYPE_HAL && deviceType != D3DDEVTYPE_REF) return D3DERR_NOTAVAILABLE;
  *caps = D3DCAPS9{deviceType, adapter};
  return D3D_OK;
}

// Passes on the pointer without AddRef. IDirect3D9 keeps no count, so a matching Release by the
// caller changes nothing.
HRESULT IDirect3DDevice9::GetDirect3D(IDirect3D9** d3d) {
  if (!d3d) return D3DERR_INVALIDCALL;
  *d3d = DXUTGetD3DObject();
  return D3D_OK;
}
