// The device side of the plot: the five vertex buffers, the view's transforms
// and labels, and the drawing of one frame. User-interface thread only.
#pragma once

#include "spectrum_view.h"

#include "dxkit/d3d9.h"

// Position and diffuse colour, the format of every plot vertex.
inline constexpr DWORD D3DFVF_CUSTOMVERTEX = D3DFVF_XYZ | D3DFVF_DIFFUSE;

// Exist from the device reset to the device loss; null otherwise.
extern LPDIRECT3DVERTEXBUFFER9 g_pVB;
extern LPDIRECT3DVERTEXBUFFER9 g_pPeakVB;
extern LPDIRECT3DVERTEXBUFFER9 g_pGridVB;
extern LPDIRECT3DVERTEXBUFFER9 g_pZoomVB;
extern LPDIRECT3DVERTEXBUFFER9 g_pMeasureVB;

// Creates the five buffers in order; the first failure is traced (with a
// message box) and returned, and the buffers made so far stay.
HRESULT SpectrumCreateBuffers(IDirect3DDevice9* device);
// Releases the buffers that exist.
void SpectrumReleaseBuffers();

// Copies a whole array into its buffer. False when the buffer does not exist
// (between a device loss and the next reset) or the lock fails.
bool SpectrumUpload(IDirect3DVertexBuffer9* buffer, const PlotVertex* vertices, int count);

HRESULT SpectrumInitVertices(IDirect3DDevice9* device);
// Grid heights from the plot range, then the spectrum and peak uploads.
// E_FAIL when a buffer is missing or cannot be locked.
HRESULT SpectrumRefreshBuffers();
// Clamps the view, sets the transforms, writes and places the dB labels and
// uploads the grid (skipped silently when that fails).
void SpectrumUpdateView();

void SpectrumFrameDraw(IDirect3DDevice9* device, double time, float elapsedTime,
                       void* userContext);
