// The D3DX 9 subset of the display kit: vectors, matrices and bitmap loading.
#pragma once

#include "dxkit/d3d9.h"

#include <cstddef>

struct D3DXVECTOR3 {
  float x, y, z;
  D3DXVECTOR3() = default;
  constexpr D3DXVECTOR3(float ax, float ay, float az) : x(ax), y(ay), z(az) {}
};

struct D3DXMATRIX : D3DMATRIX {
  D3DXMATRIX() = default;
  float& operator()(UINT row, UINT col) { return m[row][col]; }
  float operator()(UINT row, UINT col) const { return m[row][col]; }
  D3DXMATRIX operator*(const D3DXMATRIX& other) const;
};

// Every helper fills *out and returns out.
D3DXMATRIX* D3DXMatrixIdentity(D3DXMATRIX* out);
// out = a * b (a applied first).
D3DXMATRIX* D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b);
D3DXMATRIX* D3DXMatrixTranslation(D3DXMATRIX* out, float x, float y, float z);
D3DXMATRIX* D3DXMatrixScaling(D3DXMATRIX* out, float sx, float sy, float sz);
// Left-handed orthographic projection of a w x h view volume centred on the axis.
D3DXMATRIX* D3DXMatrixOrthoLH(D3DXMATRIX* out, float w, float h, float zn, float zf);
D3DXMATRIX* D3DXMatrixOrthoOffCenterLH(D3DXMATRIX* out, float l, float r, float b, float t,
                                       float zn, float zf);
// Left-handed perspective projection whose near rectangle is l..r x b..t at zn.
D3DXMATRIX* D3DXMatrixPerspectiveOffCenterLH(D3DXMATRIX* out, float l, float r, float b,
                                             float t, float zn, float zf);
// Left-handed view transform from the eye towards `at` with `up` upwards.
D3DXMATRIX* D3DXMatrixLookAtLH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                               const D3DXVECTOR3* up);

// ---- bitmap loading ------------------------------------------------------------
// Filters of the loaders (the low byte; higher flag bits are ignored).
inline constexpr DWORD D3DX_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD D3DX_FILTER_NONE = 1;      // copy, no scaling: clipped
inline constexpr DWORD D3DX_FILTER_POINT = 2;     // nearest pixel
inline constexpr DWORD D3DX_FILTER_LINEAR = 3;    // the four nearest pixels
inline constexpr DWORD D3DX_FILTER_TRIANGLE = 4;  // area average
inline constexpr DWORD D3DX_FILTER_BOX = 5;       // area average

struct PALETTEENTRY;

struct D3DXIMAGE_INFO {
  UINT Width;
  UINT Height;
  UINT Depth;
  UINT MipLevels;
  D3DFORMAT Format;
  D3DRESOURCETYPE ResourceType;
  DWORD ImageFileFormat;
};

// Loads a bitmap into (a rectangle of) a surface, scaled with `filter` to the
// destination size. Null rectangles mean the whole surface or bitmap. A non-zero
// colour key turns pixels of that (opaque ARGB) colour into transparent black.
// D3DXERR_INVALIDDATA for a missing or unreadable bitmap, D3DERR_INVALIDCALL
// for a null surface.
HRESULT D3DXLoadSurfaceFromFileW(IDirect3DSurface9* destSurface, const PALETTEENTRY* destPalette,
                                 const RECT* destRect, LPCWSTR srcFile, const RECT* srcRect,
                                 DWORD filter, D3DCOLOR colorKey, D3DXIMAGE_INFO* srcInfo);
HRESULT D3DXLoadSurfaceFromFileA(IDirect3DSurface9* destSurface, const PALETTEENTRY* destPalette,
                                 const RECT* destRect, LPCSTR srcFile, const RECT* srcRect,
                                 DWORD filter, D3DCOLOR colorKey, D3DXIMAGE_INFO* srcInfo);
// `srcResource` is a bitmap resource of the program (MAKEINTRESOURCEW(id) or a
// name); see dxkit/resources.h. The module is not looked at: a program has one.
HRESULT D3DXLoadSurfaceFromResourceW(IDirect3DSurface9* destSurface,
                                     const PALETTEENTRY* destPalette, const RECT* destRect,
                                     HMODULE srcModule, LPCWSTR srcResource, const RECT* srcRect,
                                     DWORD filter, D3DCOLOR colorKey, D3DXIMAGE_INFO* srcInfo);
