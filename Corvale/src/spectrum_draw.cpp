/*
 * Moves the plot's vertex arrays into device buffers and draws them. The arrays are the lasting
 * copy: buffers come and go with device resets, and SpectrumUpload refills them.
 * SpectrumRefreshBuffers sends the trace and the peaks, while SpectrumUpdateView sets the
 * transforms, writes the labels and sends the grid, so a changed plot range needs the refresh
 * first and the view update second. SpectrumFrameDraw only reads what these have prepared.
 */
#include "spectrum_draw.h"

#include "spectrum_compute.h"
#include "spectrum_controls.h"
#include "spectrum_view.h"

#include "dxkit/d3dx9.h"
#include "dxkit/dxut.h"
#include "dxkit/dxutgui.h"

LPDIRECT3DVERTEXBUFFER9 g_pVB = nullptr;
LPDIRECT3DVERTEXBUFFER9 g_pPeakVB = nullptr;
LPDIRECT3DVERTEXBUFFER9 g_pGridVB = nullptr;
LPDIRECT3DVERTEXBUFFER9 g_pZoomVB = nullptr;
LPDIRECT3DVERTEXBUFFER9 g_pMeasureVB = nullptr;

namespace {

// Holds the address of the buffer pointer, so one table serves both creation and release.
struct BufferSpec {
  LPDIRECT3DVERTEXBUFFER9* buffer;
  UINT bytes;
  const wchar_t* failure;
};

// Each size is that of the whole array, so an upload of all its vertices fits.
const BufferSpec kBuffers[] = {
    {&g_pVB, sizeof g_Vertices,
     L"pd3dDevice->CreateVertexBuffer( sizeof(g_Vertices), D3DUSAGE_WRITEONLY, "
     L"D3DFVF_CUSTOMVERTEX, D3DPOOL_DEFAULT, &g_pVB, NULL )"},
    {&g_pPeakVB, sizeof g_PeakVertices,
     L"pd3dDevice->CreateVertexBuffer( sizeof(g_PeakVertices), D3DUSAGE_WRITEONLY, "
     L"D3DFVF_CUSTOMVERTEX, D3DPOOL_DEFAULT, &g_pPeakVB, NULL )"},
    {&g_pGridVB, sizeof g_GridVertices,
     L"pd3dDevice->CreateVertexBuffer( sizeof(g_GridVertices), D3DUSAGE_WRITEONLY, "
     L"D3DFVF_CUSTOMVERTEX, D3DPOOL_DEFAULT, &g_pGridVB, NULL )"},
    {&g_pZoomVB, sizeof g_ZoomVertices,
     L"pd3dDevice->CreateVertexBuffer( sizeof(g_ZoomVertices), D3DUSAGE_WRITEONLY, "
     L"D3DFVF_CUSTOMVERTEX, D3DPOOL_DEFAULT, &g_pZoomVB, NULL )"},
    {&g_pMeasureVB, sizeof g_MeasureVertices,
     L"pd3dDevice->CreateVertexBuffer( sizeof(g_MeasureVertices), D3DUSAGE_WRITEONLY, "
     L"D3DFVF_CUSTOMVERTEX, D3DPOOL_DEFAULT, &g_pMeasureVB, NULL )"},
};

// The stride and the vertex format must both match the layout of PlotVertex. Call it between
// BeginScene and EndScene.
void Draw(IDirect3DDevice9* device, IDirect3DVertexBuffer9* buffer, D3DPRIMITIVETYPE type,
          UINT count) {
  device->SetStreamSource(0, buffer, 0, sizeof(PlotVertex));
  device->SetFVF(D3DFVF_CUSTOMVERTEX);
  device->DrawPrimitive(type, 0, count);
}

}  // namespace

HRESULT SpectrumCreateBuffers(IDirect3DDevice9* device) {
  for (const BufferSpec& entry : kBuffers) {
    // Direct3D 9 requires default-pool buffers to be released before a device reset, which is why
    // SpectrumDeviceLost calls SpectrumReleaseBuffers.
    const HRESULT hr = device->CreateVertexBuffer(entry.bytes, D3DUSAGE_WRITEONLY,
                                                  D3DFVF_CUSTOMVERTEX, D3DPOOL_DEFAULT,
                                                  entry.buffer, nullptr);
    if (FAILED(hr)) return DXUT_ERR_MSGBOX(entry.failure, hr);
  }
  return S_OK;
}

bool SpectrumUpload(IDirect3DVertexBuffer9* buffer, const PlotVertex* vertices, int count) {
  if (buffer == nullptr) return false;
  void* data = nullptr;
  // Offset and size 0 lock the whole buffer.
  if (FAILED(buffer->Lock(0, 0, &data, 0)) || data == nullptr) return false;
  CopyVertices(vertices, static_cast<PlotVertex*>(data), count);
  buffer->Unlock();
  return true;
}

void SpectrumReleaseBuffers() {
  for (const BufferSpec& entry : kBuffers) SAFE_RELEASE(*entry.buffer);
}

HRESULT SpectrumInitVertices(IDirect3DDevice9* device) {
  InitPlotVertices();
  D3DXMATRIX world;
  // The vertices are already in plot units, so the world transform changes nothing.
  D3DXMatrixIdentity(&world);
  device->SetTransform(D3DTS_WORLD, &world);
  return S_OK;
}

HRESULT SpectrumRefreshBuffers() {
  // Changes only the array; the grid's buffer gets the new heights at the next SpectrumUpdateView.
  SetGridHeights();
  if (!SpectrumUpload(g_pVB, g_Vertices, kTraceVertices)) return E_FAIL;
  if (!SpectrumUpload(g_pPeakVB, g_PeakVertices, kTraceVertices)) return E_FAIL;
  return S_OK;
}

void SpectrumUpdateView() {
  // Comes first because the transforms and the labels are worked out from the clamped centre.
  ClampViewCenter();

  // A device that was never made (its creation failed) has no transforms.
  if (IDirect3DDevice9* device = DXUTGetD3DDevice()) {
    const ViewTransforms t = ComputeViewTransforms();
    D3DXMATRIX projection;
    D3DXMatrixPerspectiveOffCenterLH(&projection, t.left, t.right, t.bottom, t.top, t.nearZ,
                                     t.farZ);
    device->SetTransform(D3DTS_PROJECTION, &projection);
    const D3DXVECTOR3 eye(t.eye[0], t.eye[1], t.eye[2]);
    const D3DXVECTOR3 at(t.at[0], t.at[1], t.at[2]);
    const D3DXVECTOR3 up(t.up[0], t.up[1], t.up[2]);
    D3DXMATRIX view;
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    device->SetTransform(D3DTS_VIEW, &view);
  }

  FormatDbLabels();
  const D3DSURFACE_DESC* backBuffer = DXUTGetBackBufferSurfaceDesc();
  // Without a back buffer the labels are still written, with their rows worked out for height 0.
  const float height = backBuffer != nullptr ? static_cast<float>(backBuffer->Height) : 0.0f;
  for (int j = 0; j < kGridLines; ++j) {
    CDXUTStatic* label = g_SampleUI.GetStatic(kFirstDbLabel + j);
    if (label == nullptr) continue;
    label->SetLocation(10, DbLabelRow(j, height));
    SpectrumSetLabelText(label, dbLabelText[j]);
  }

  SpectrumUpload(g_pGridVB, g_GridVertices, kGridVertices);
}

void SpectrumFrameDraw(IDirect3DDevice9* device, double /*time*/, float elapsedTime,
                       void* /*userContext*/) {
  // Depth testing is on, so the depth is cleared to 1.0, the farthest value, along with the
  // colour.
  HRESULT hr = device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER,
                             D3DCOLOR_ARGB(0, 0, 0, 0), 1.0f, 0);
  if (FAILED(hr)) {
    DXUT_ERR_MSGBOX(L"pd3dDevice->Clear(0, NULL, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, "
                    L"D3DCOLOR_ARGB(0, 0, 0, 0), 1.0f, 0)",
                    hr);
  }
  // EndScene may only follow a BeginScene that succeeded, so the frame is dropped here.
  if (FAILED(device->BeginScene())) return;

  // A line list uses two vertices per line, 40 for these 20 lines; a strip of n vertices gives n -
  // 1 lines, hence the count for the traces.
  Draw(device, g_pGridVB, D3DPT_LINELIST, 20);
  Draw(device, g_pVB, D3DPT_LINESTRIP, kTraceVertices - 1);
  if (holdPeakOn.load(std::memory_order_relaxed)) {
    Draw(device, g_pPeakVB, D3DPT_LINESTRIP, kTraceVertices - 1);
  }
  if (zoomRectShown) {
    // Four corners make two triangles that share the edge between corners 1 and 2.
    Draw(device, g_pZoomVB, D3DPT_TRIANGLESTRIP, 2);
  } else if (measureShown) {
    Draw(device, g_pMeasureVB, D3DPT_LINELIST, 3);
  }

  // Drawn last so that the controls and labels come after the plot.
  hr = g_SampleUI.OnRender(elapsedTime);
  if (FAILED(hr)) DXUT_ERR_MSGBOX(L"g_SampleUI.OnRender( fElapsedTime )", hr);
  hr = device->EndScene();
  if (FAILED(hr)) DXUT_ERR_MSGBOX(L"pd3dDevice->EndScene()", hr);
}
