// The Direct3D 9 subset of the display kit: result codes, formats, states,
// and a software device that draws into a 32-bit back buffer.
//
// Rasterisation (pixel centres at integer coordinates, as Direct3D 9):
// - a point covers the pixel (floor(x + 0.5), floor(y + 0.5));
// - a line covers, along its major axis, the pixels from its rounded start up
//   to but not including its rounded end (strips do not draw joints twice),
//   the minor coordinate rounded per pixel;
// - a triangle covers the pixels whose centre lies inside it (top-left rule).
// Colours are interpolated linearly along lines and over triangles; the depth
// test (on by default, less-or-equal, depth buffer cleared by Clear) is per
// pixel. Nothing is antialiased, so a frame is exact to the pixel.
//
// Objects are reference counted: Release() destroys an object at count 0.
// Every resource holds a reference to its device; Reset() fails with
// D3DERR_INVALIDCALL while a default-pool resource or a back-buffer reference
// is held, as the platform does.
#pragma once

#include "win/window.h"

#include <cstdint>

// ---- results --------------------------------------------------------------------
using HRESULT = std::int32_t;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT MakeHresult(std::uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT D3D_OK = 0;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001u);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057u);
inline constexpr HRESULT D3DERR_OUTOFVIDEOMEMORY = MakeHresult(0x8876017Cu);
inline constexpr HRESULT D3DERR_WASSTILLDRAWING = MakeHresult(0x8876021Cu);
inline constexpr HRESULT D3DERR_DRIVERINTERNALERROR = MakeHresult(0x88760827u);
inline constexpr HRESULT D3DERR_NOTFOUND = MakeHresult(0x88760866u);
inline constexpr HRESULT D3DERR_MOREDATA = MakeHresult(0x88760867u);
inline constexpr HRESULT D3DERR_DEVICELOST = MakeHresult(0x88760868u);
inline constexpr HRESULT D3DERR_DEVICENOTRESET = MakeHresult(0x88760869u);
inline constexpr HRESULT D3DERR_NOTAVAILABLE = MakeHresult(0x8876086Au);
inline constexpr HRESULT D3DERR_INVALIDCALL = MakeHresult(0x8876086Cu);
inline constexpr HRESULT D3DXERR_INVALIDMESH = MakeHresult(0x88760B55u);
inline constexpr HRESULT D3DXERR_INVALIDDATA = MakeHresult(0x88760B59u);

// Name of a result code ("E_FAIL", "D3DERR_INVALIDCALL", ...) or "Unknown".
const char* DXGetErrorString(HRESULT hr);

// ---- basic types -------------------------------------------------------------------
using D3DCOLOR = DWORD;
constexpr D3DCOLOR D3DCOLOR_ARGB(unsigned a, unsigned r, unsigned g, unsigned b) {
  return ((a & 0xFF) << 24) | ((r & 0xFF) << 16) | ((g & 0xFF) << 8) | (b & 0xFF);
}
constexpr D3DCOLOR D3DCOLOR_XRGB(unsigned r, unsigned g, unsigned b) {
  return D3DCOLOR_ARGB(0xFF, r, g, b);
}

struct D3DRECT {
  LONG x1, y1, x2, y2;
};

// Row-major; a point is a row vector multiplied from the left (v' = v * M).
struct D3DMATRIX {
  float m[4][4];
};

enum D3DFORMAT : DWORD {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_R8G8B8 = 20,
  D3DFMT_A8R8G8B8 = 21,
  D3DFMT_X8R8G8B8 = 22,
  D3DFMT_R5G6B5 = 23,
  D3DFMT_D24S8 = 75,
  D3DFMT_D24X8 = 77,
  D3DFMT_D16 = 80,
};

enum D3DPOOL : DWORD {
  D3DPOOL_DEFAULT = 0,
  D3DPOOL_MANAGED = 1,
  D3DPOOL_SYSTEMMEM = 2,
  D3DPOOL_SCRATCH = 3,
};

enum D3DRESOURCETYPE : DWORD {
  D3DRTYPE_SURFACE = 1,
  D3DRTYPE_VOLUME = 2,
  D3DRTYPE_TEXTURE = 3,
  D3DRTYPE_VERTEXBUFFER = 6,
};

enum D3DDEVTYPE : DWORD {
  D3DDEVTYPE_HAL = 1,
  D3DDEVTYPE_REF = 2,
  D3DDEVTYPE_SW = 3,
};

enum D3DPRIMITIVETYPE : DWORD {
  D3DPT_POINTLIST = 1,
  D3DPT_LINELIST = 2,
  D3DPT_LINESTRIP = 3,
  D3DPT_TRIANGLELIST = 4,
  D3DPT_TRIANGLESTRIP = 5,
  D3DPT_TRIANGLEFAN = 6,
};

enum D3DTRANSFORMSTATETYPE : DWORD {
  D3DTS_VIEW = 2,
  D3DTS_PROJECTION = 3,
  D3DTS_WORLD = 256,
};

enum D3DRENDERSTATETYPE : DWORD {
  D3DRS_ZENABLE = 7,
  D3DRS_FILLMODE = 8,
  D3DRS_SHADEMODE = 9,
  D3DRS_ZWRITEENABLE = 14,
  D3DRS_SRCBLEND = 19,
  D3DRS_DESTBLEND = 20,
  D3DRS_CULLMODE = 22,
  D3DRS_ZFUNC = 23,
  D3DRS_ALPHABLENDENABLE = 27,
  D3DRS_LIGHTING = 137,
  D3DRS_AMBIENT = 139,
};

enum D3DZBUFFERTYPE : DWORD { D3DZB_FALSE = 0, D3DZB_TRUE = 1 };
enum D3DFILLMODE : DWORD { D3DFILL_POINT = 1, D3DFILL_WIREFRAME = 2, D3DFILL_SOLID = 3 };
enum D3DSHADEMODE : DWORD { D3DSHADE_FLAT = 1, D3DSHADE_GOURAUD = 2 };
enum D3DCULL : DWORD { D3DCULL_NONE = 1, D3DCULL_CW = 2, D3DCULL_CCW = 3 };
enum D3DCMPFUNC : DWORD {
  D3DCMP_NEVER = 1,
  D3DCMP_LESS = 2,
  D3DCMP_EQUAL = 3,
  D3DCMP_LESSEQUAL = 4,
  D3DCMP_GREATER = 5,
  D3DCMP_NOTEQUAL = 6,
  D3DCMP_GREATEREQUAL = 7,
  D3DCMP_ALWAYS = 8,
};
enum D3DBLEND : DWORD {
  D3DBLEND_ZERO = 1,
  D3DBLEND_ONE = 2,
  D3DBLEND_SRCCOLOR = 3,
  D3DBLEND_INVSRCCOLOR = 4,
  D3DBLEND_SRCALPHA = 5,
  D3DBLEND_INVSRCALPHA = 6,
  D3DBLEND_DESTALPHA = 7,
  D3DBLEND_INVDESTALPHA = 8,
  D3DBLEND_DESTCOLOR = 9,
  D3DBLEND_INVDESTCOLOR = 10,
};

enum D3DTEXTUREFILTERTYPE : DWORD {
  D3DTEXF_NONE = 0,
  D3DTEXF_POINT = 1,
  D3DTEXF_LINEAR = 2,
};

enum D3DBACKBUFFER_TYPE : DWORD {
  D3DBACKBUFFER_TYPE_MONO = 0,
  D3DBACKBUFFER_TYPE_LEFT = 1,
  D3DBACKBUFFER_TYPE_RIGHT = 2,
};

enum D3DMULTISAMPLE_TYPE : DWORD { D3DMULTISAMPLE_NONE = 0 };
enum D3DSWAPEFFECT : DWORD { D3DSWAPEFFECT_DISCARD = 1, D3DSWAPEFFECT_FLIP = 2, D3DSWAPEFFECT_COPY = 3 };

inline constexpr UINT D3DADAPTER_DEFAULT = 0;

// Vertex formats (the stride comes from SetStreamSource).
inline constexpr DWORD D3DFVF_XYZ = 0x002;
inline constexpr DWORD D3DFVF_XYZRHW = 0x004;
inline constexpr DWORD D3DFVF_NORMAL = 0x010;
inline constexpr DWORD D3DFVF_PSIZE = 0x020;
inline constexpr DWORD D3DFVF_DIFFUSE = 0x040;
inline constexpr DWORD D3DFVF_SPECULAR = 0x080;
inline constexpr DWORD D3DFVF_TEX1 = 0x100;

inline constexpr DWORD D3DUSAGE_RENDERTARGET = 0x00000001;
inline constexpr DWORD D3DUSAGE_DEPTHSTENCIL = 0x00000002;
inline constexpr DWORD D3DUSAGE_WRITEONLY = 0x00000008;
inline constexpr DWORD D3DUSAGE_DYNAMIC = 0x00000200;
inline constexpr DWORD D3DUSAGE_QUERY_POSTPIXELSHADER_BLENDING = 0x00080000;

inline constexpr DWORD D3DCLEAR_TARGET = 0x1;
inline constexpr DWORD D3DCLEAR_ZBUFFER = 0x2;
inline constexpr DWORD D3DCLEAR_STENCIL = 0x4;

inline constexpr DWORD D3DLOCK_READONLY = 0x10;
inline constexpr DWORD D3DLOCK_DISCARD = 0x2000;
inline constexpr DWORD D3DLOCK_NOOVERWRITE = 0x1000;

inline constexpr DWORD D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20;
inline constexpr DWORD D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40;

struct D3DSURFACE_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  UINT Width;
  UINT Height;
};

struct D3DVERTEXBUFFER_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  UINT Size;
  DWORD FVF;
};

struct D3DLOCKED_RECT {
  int Pitch;
  void* pBits;
};

struct D3DPRESENT_PARAMETERS {
  UINT BackBufferWidth;
  UINT BackBufferHeight;
  D3DFORMAT BackBufferFormat;
  UINT BackBufferCount;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  HWND hDeviceWindow;
  BOOL Windowed;
  BOOL EnableAutoDepthStencil;
  D3DFORMAT AutoDepthStencilFormat;
  DWORD Flags;
  UINT FullScreen_RefreshRateInHz;
  UINT PresentationInterval;
};

// Only the fields a caller of this kit looks at.
struct D3DCAPS9 {
  D3DDEVTYPE DeviceType;
  UINT AdapterOrdinal;
};

// ---- objects ------------------------------------------------------------------------
class IDirect3DDevice9;
namespace dxkit {
struct DeviceState;
struct SurfaceState;
struct VertexBufferState;
}  // namespace dxkit

class IDirect3DVertexBuffer9 {
 public:
  ULONG AddRef();
  ULONG Release();
  // size 0 locks from offset to the end. Fails (D3DERR_INVALIDCALL) for a
  // range outside the buffer or a buffer already locked.
  HRESULT Lock(UINT offsetToLock, UINT sizeToLock, void** data, DWORD flags);
  HRESULT Unlock();
  HRESULT GetDesc(D3DVERTEXBUFFER_DESC* desc);

  // Made and destroyed by the kit only.
  explicit IDirect3DVertexBuffer9(dxkit::VertexBufferState* s) : state_(s) {}
  dxkit::VertexBufferState* state() { return state_; }

 private:
  dxkit::VertexBufferState* state_;
};

class IDirect3DSurface9 {
 public:
  ULONG AddRef();
  ULONG Release();
  HRESULT GetDesc(D3DSURFACE_DESC* desc);
  // 32-bit pixels, 0xAARRGGBB, rows of Pitch bytes.
  HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags);
  HRESULT UnlockRect();

  // Made and destroyed by the kit only.
  explicit IDirect3DSurface9(dxkit::SurfaceState* s) : state_(s) {}
  dxkit::SurfaceState* state() { return state_; }

 private:
  dxkit::SurfaceState* state_;
};

class IDirect3D9;

class IDirect3DDevice9 {
 public:
  ULONG AddRef();
  ULONG Release();

  // D3D_OK, D3DERR_DEVICELOST (cannot be reset yet) or D3DERR_DEVICENOTRESET.
  HRESULT TestCooperativeLevel();
  HRESULT Reset(D3DPRESENT_PARAMETERS* params);
  // Shows the back buffer in the kit's window.
  HRESULT Present(const RECT* sourceRect, const RECT* destRect, HWND overrideWindow,
                  const void* dirtyRegion);
  HRESULT GetDeviceCaps(D3DCAPS9* caps);
  HRESULT GetDirect3D(IDirect3D9** d3d);

  HRESULT GetBackBuffer(UINT swapChain, UINT backBuffer, D3DBACKBUFFER_TYPE type,
                        IDirect3DSurface9** surface);
  HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                             IDirect3DVertexBuffer9** buffer, HANDLE* sharedHandle);
  // Formats X8R8G8B8 and A8R8G8B8.
  HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                      IDirect3DSurface9** surface, HANDLE* sharedHandle);
  // Copies (and scales) a rectangle; null rectangles mean whole surfaces.
  // D3DTEXF_NONE and D3DTEXF_POINT take the nearest pixel, D3DTEXF_LINEAR
  // blends the four nearest.
  HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                      const RECT* destRect, D3DTEXTUREFILTERTYPE filter);

  HRESULT BeginScene();
  HRESULT EndScene();
  HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z,
                DWORD stencil);

  HRESULT SetTransform(D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix);
  HRESULT GetTransform(D3DTRANSFORMSTATETYPE state, D3DMATRIX* matrix);
  HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value);
  HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD* value);
  HRESULT SetFVF(DWORD fvf);
  HRESULT GetFVF(DWORD* fvf);
  HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offsetInBytes,
                          UINT stride);
  HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex, UINT primitiveCount);

  // Made and destroyed by the kit only.
  explicit IDirect3DDevice9(dxkit::DeviceState* s) : state_(s) {}
  dxkit::DeviceState* state() { return state_; }

 private:
  dxkit::DeviceState* state_;
};

class IDirect3D9 {
 public:
  ULONG AddRef();
  ULONG Release();
  UINT GetAdapterCount();
  // D3D_OK for adapter 0, the HAL and REF device types, adapter format
  // X8R8G8B8 and a check format of X8R8G8B8 or A8R8G8B8 (any usage and
  // resource type); D3DERR_NOTAVAILABLE otherwise, D3DERR_INVALIDCALL for
  // another adapter.
  HRESULT CheckDeviceFormat(UINT adapter, D3DDEVTYPE deviceType, D3DFORMAT adapterFormat,
                            DWORD usage, D3DRESOURCETYPE resourceType, D3DFORMAT checkFormat);
  HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE deviceType, D3DCAPS9* caps);
};

using LPDIRECT3D9 = IDirect3D9*;
using LPDIRECT3DDEVICE9 = IDirect3DDevice9*;
using LPDIRECT3DVERTEXBUFFER9 = IDirect3DVertexBuffer9*;
using LPDIRECT3DSURFACE9 = IDirect3DSurface9*;

// Releases and nulls a held object.
template <typename T>
inline void SAFE_RELEASE(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}
