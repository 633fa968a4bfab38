// Internals shared by the kit's sources. Everything here runs on the kit's
// thread (the one that created the window and the device); nothing is locked.
#pragma once

#include "dxkit/d3dx9.h"
#include "dxkit/testing.h"

#include <QImage>

#include <functional>
#include <vector>

namespace dxkit {

// True when a test asked this call to fail now (counts the call down).
bool ShouldFail(testing::Fault fault);

struct DeviceState;

struct SurfaceState {
  IDirect3DSurface9* iface = nullptr;
  DeviceState* device = nullptr;
  ULONG refs = 1;
  D3DSURFACE_DESC desc{};
  QImage image;  // Format_RGB32 or Format_ARGB32
  bool isBackBuffer = false;
  bool locked = false;
};

struct VertexBufferState {
  IDirect3DVertexBuffer9* iface = nullptr;
  DeviceState* device = nullptr;
  ULONG refs = 1;
  D3DVERTEXBUFFER_DESC desc{};
  std::vector<unsigned char> data;
  bool locked = false;
};

enum class DeviceHealth { Ok, Lost, NotReset };

struct DeviceState {
  IDirect3DDevice9* iface = nullptr;
  ULONG refs = 1;
  D3DDEVTYPE type = D3DDEVTYPE_HAL;
  D3DPRESENT_PARAMETERS pp{};
  IDirect3DSurface9* backBuffer = nullptr;  // the device's own reference
  std::vector<float> depth;
  D3DXMATRIX world{}, view{}, projection{};
  DWORD renderStates[256]{};
  DWORD fvf = 0;
  VertexBufferState* stream = nullptr;  // not a reference, unbound on release
  UINT streamOffset = 0;
  UINT streamStride = 0;
  bool inScene = false;
  int defaultPoolResources = 0;
  DeviceHealth health = DeviceHealth::Ok;
  std::function<void(const QImage&)> onPresent;

  static IDirect3DDevice9* Create(D3DDEVTYPE type, const D3DPRESENT_PARAMETERS& pp);
  void AllocateBuffers();
  void ResetStates();
  ~DeviceState();
};

// Scales `src` (a rectangle of it) into `dst` (a rectangle of it).
enum class ScaleFilter { Point, Linear, Box };
void ScaleInto(const QImage& src, const QRect& srcRect, QImage& dst, const QRect& dstRect,
               ScaleFilter filter);

// Draws vertices of the bound stream; defined in raster.cpp.
HRESULT Rasterise(DeviceState& d, D3DPRIMITIVETYPE type, UINT startVertex, UINT primitiveCount);

// The kit's message box (when enabled) with the window title as caption.
void KitErrorBox(const char* text);

}  // namespace dxkit
