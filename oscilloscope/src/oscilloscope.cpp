// The waveform display: opens the panel's block, draws its enabled traces over
// the graticule on every frame, and carries the span and sweep controls.
#include "oscilloscope.h"

#include "win/filemapping.h"
#include "win/messagebox.h"
#include "win/sync.h"
#include "win/window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

CDXUTDialogResourceManager g_DialogResourceManager;
CDXUTDialog g_SampleUI;

// g_Block points into this mapping, so ScopeCloseBlock unmaps the view before it closes the
// handle. While g_Block is null, ScopeFrameAdvance returns at once and ScopeFrameDraw leaves the
// traces out.
HANDLE g_BlockMapping = nullptr;
OscilloscopeBlock* g_Block = nullptr;
IDirect3DDevice9* g_KeptDevice = nullptr;

float HorizontalSpan = 340.0f;
float VerticalSpan = 272.0f;
float SweepSetting = 20.0f;

// Clock time in milliseconds up to which samples have been counted. It trails the clock by the
// part of a sample not yet counted.
double g_Time = 0;
double g_PreviousTime = 0;
std::int32_t g_FrameSamples = 0;
std::int32_t g_SweepPosition = 0;
double g_SweepProduct = 0;

// The buffers and surfaces here do not survive a device reset: ScopeDeviceLost releases them and
// ScopeDeviceReset builds them again.
IDirect3DVertexBuffer9* g_TraceBuffers[TraceSlots] = {};
IDirect3DSurface9* g_GraticuleSurface = nullptr;
IDirect3DSurface9* g_DotSurface = nullptr;
IDirect3DSurface9* g_BackBuffer = nullptr;

namespace {
// Filled per frame, so a frame allocates nothing.
TraceVertex g_TraceVertices[TraceEntries];

constexpr double kVerticalStep = static_cast<double>(54.4f);
}  // namespace

// ---- block --------------------------------------------------------------------------
bool ScopeOpenBlock() {
  // Opens an existing mapping and never creates one, so the panel has to be there first. If
  // mapping the view fails, the handle stays open for ScopeCloseBlock to close.
  g_BlockMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "MyFileMappingObject");
  if (!g_BlockMapping) {
    MessageBoxA(0, "Could not open file mapping object.", "Error", MB_OK | MB_ICONERROR);
    return false;
  }
  g_Block = static_cast<OscilloscopeBlock*>(
      MapViewOfFile(g_BlockMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(OscilloscopeBlock)));
  if (!g_Block) {
    MessageBoxA(0, "Could not map view of file.", "Error", MB_OK | MB_ICONERROR);
    return false;
  }
  return true;
}

// Copes with a half-finished ScopeOpenBlock and with a second call, because the pointer and the
// handle are tested first and cleared afterwards.
void ScopeCloseBlock() {
  if (g_Block) UnmapViewOfFile(g_Block);
  g_Block = nullptr;
  if (g_BlockMapping) CloseHandle(g_BlockMapping);
  g_BlockMapping = nullptr;
}

// ---- controls ----------------------------------------------------------------------------
void ScopeBuildControls() {
  // The controls must exist before the device does: ScopeDeviceReset looks them up by ID to place
  // and size them.
  g_SampleUI.Init(&g_DialogResourceManager);
  g_SampleUI.SetCallback(ScopeControlEvent);
  g_SampleUI.AddButton(VSpanUp, L"+", 10, 251, 20, 20);
  g_SampleUI.AddButton(VSpanDown, L"-", 10, 274, 20, 20);
  g_SampleUI.AddButton(HSpanDown, L"-", 319, 514, 20, 20);
  g_SampleUI.AddButton(HSpanUp, L"+", 342, 514, 20, 20);
  g_SampleUI.AddSlider(SweepSlider, 265, 10, 150, 21, 0, 100, static_cast<int>(SweepSetting));
  // Starts the time base at the present clock. Left at 0, the first frame would count samples for
  // the clock's whole running time.
  g_Time = static_cast<double>(static_cast<std::uint32_t>(timeGetTime()));
}

void ScopeControlEvent(UINT, int controlID, CDXUTControl*, void*) {
  switch (controlID) {
    case HSpanUp:
      // The sum is clamped before it is stored: from 340, five presses give 680 and a sixth
      // changes nothing.
      HorizontalSpan = static_cast<float>(std::min(680.0, static_cast<double>(HorizontalSpan) + 68));
      break;
    case HSpanDown:
      HorizontalSpan = static_cast<float>(std::max(68.0, static_cast<double>(HorizontalSpan) - 68));
      break;
    case VSpanUp:
      VerticalSpan =
          static_cast<float>(std::min(544.0, static_cast<double>(VerticalSpan) + kVerticalStep));
      break;
    case VSpanDown:
      VerticalSpan = static_cast<float>(
          std::max(kVerticalStep, static_cast<double>(VerticalSpan) - kVerticalStep));
      break;
    case SweepSlider:
      if (CDXUTSlider* slider = g_SampleUI.GetSlider(SweepSlider))
        SweepSetting = static_cast<float>(slider->GetValue());
      break;
    default: break;
  }
}

// ---- kit callbacks ----------------------------------------------------------------------
bool ScopeDeviceCheck(D3DCAPS9* caps, D3DFORMAT adapterFormat, D3DFORMAT backBufferFormat, bool,
                      void*) {
  // Turns down a device whose back buffer format cannot blend after the pixel shader.
  IDirect3D9* d3d = DXUTGetD3DObject();
  return SUCCEEDED(d3d->CheckDeviceFormat(caps->AdapterOrdinal, caps->DeviceType, adapterFormat,
                                          D3DUSAGE_QUERY_POSTPIXELSHADER_BLENDING,
                                          D3DRTYPE_TEXTURE, backBufferFormat));
}

bool ScopeDeviceSettings(DXUTDeviceSettings*, const D3DCAPS9*, void*) { return true; }

HRESULT ScopeDeviceCreated(IDirect3DDevice9* pd3dDevice, const D3DSURFACE_DESC*, void*) {
  HRESULT hr = g_DialogResourceManager.OnCreateDevice(pd3dDevice);
  if (FAILED(hr)) return DXUT_ERR(L"g_DialogResourceManager.OnCreateDevice( pd3dDevice )", hr);
  g_KeptDevice = pd3dDevice;
  return S_OK;
}

HRESULT ScopeDeviceReset(IDirect3DDevice9* pd3dDevice, const D3DSURFACE_DESC* backBuffer, void*) {
  // Runs after creation and after each later reset, so whatever depends on the back buffer's size
  // is set up here.
  HRESULT hr = g_DialogResourceManager.OnResetDevice();
  if (FAILED(hr)) return DXUT_ERR(L"g_DialogResourceManager.OnResetDevice()", hr);
  if (FAILED(ScopePrepareResources(pd3dDevice, backBuffer))) return E_FAIL;
  g_SampleUI.SetLocation(0, 0);
  g_SampleUI.SetSize(static_cast<int>(backBuffer->Width), static_cast<int>(backBuffer->Height));
  for (int id : {VSpanUp, VSpanDown, HSpanUp, HSpanDown})
    if (CDXUTControl* c = g_SampleUI.GetControl(id)) c->SetSize(20, 20);
  if (CDXUTControl* c = g_SampleUI.GetControl(SweepSlider)) c->SetLocation(265, 10);
  return S_OK;
}

void ScopeDeviceLost(void*) {
  // Direct3D 9 refuses a reset while default-pool resources or a back buffer reference remain, so
  // both are given up here.
  g_DialogResourceManager.OnLostDevice();
  ScopeReleaseResources();
}

void ScopeDeviceDestroyed(void*) {
  g_DialogResourceManager.OnDestroyDevice();
  ScopeReleaseResources();
}

LRESULT ScopeWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam,
                           bool* noFurtherProcessing, void*) {
  *noFurtherProcessing = g_DialogResourceManager.MsgProc(hWnd, uMsg, wParam, lParam);
  if (*noFurtherProcessing) return 0;
  *noFurtherProcessing = g_SampleUI.MsgProc(hWnd, uMsg, wParam, lParam);
  return 0;
}

void ScopeKeyPress(UINT, bool, bool, void*) {}

// Converts elapsed milliseconds into whole samples and leaves the remainder in g_Time. At 300 Hz,
// 16 ms make 4.8 samples: 4 are counted, g_Time moves on by 13.33 ms, and the other 2.67 ms count
// towards the next frame.
void ScopeFrameAdvance(IDirect3DDevice9*, double, float, void*) {
  if (!g_Block) return;
  const double rate = g_Block->sampleRateHz;
  const double now = static_cast<double>(static_cast<std::uint32_t>(timeGetTime()));
  g_PreviousTime = now;
  // Without a positive rate a sample has no duration: the time base stands.
  if (rate <= 0) {
    g_FrameSamples = 0;
    // Follows the clock, so the idle stretch is not counted once a positive rate returns.
    g_Time = now;
    g_SweepProduct = 0;
    return;
  }
  const double samples = std::trunc((now - g_Time) * rate / 1000.0);
  // A clock step far outside one frame restarts the time base.
  if (std::fabs(samples) > 1e9) {
    // The limit also keeps the cast below within 32 bits. One such step is the clock's wrap to 0
    // after 2^32 ms, which at 1000 Hz reads as about -4.29e9 samples.
    g_FrameSamples = 0;
    g_Time = now;
  } else {
    g_FrameSamples = static_cast<std::int32_t>(samples);
    // The samples are reduced first so the sum cannot overflow, and the added TraceEntries folds a
    // negative result back: 490 + 25 gives 15, 10 - 30 gives 480.
    g_SweepPosition = ((g_SweepPosition + g_FrameSamples % TraceEntries) % TraceEntries +
                       TraceEntries) % TraceEntries;
    g_Time += g_FrameSamples * 1000.0 / rate;
  }
  g_SweepProduct = rate * SweepSetting / 1000.0;
}

// ---- drawing resources ------------------------------------------------------------------
HRESULT ScopeCreateTraceBuffers() {
  // Fills empty slots and leaves existing buffers alone, so it can be called again after a partial
  // failure. It needs g_KeptDevice, hence a successful ScopeDeviceCreated.
  if (!g_KeptDevice) return E_FAIL;
  for (IDirect3DVertexBuffer9*& buffer : g_TraceBuffers) {
    if (buffer) continue;
    // Holds 680 vertices of 20 bytes, 13600 bytes; a frame writes the first 500, 10000 bytes.
    if (FAILED(g_KeptDevice->CreateVertexBuffer(TraceBufferVertices * sizeof(TraceVertex),
                                                D3DUSAGE_WRITEONLY, TraceVertexFormat,
                                                D3DPOOL_DEFAULT, &buffer, nullptr)))
      return E_FAIL;
  }
  return S_OK;
}

HRESULT ScopePrepareResources(IDirect3DDevice9* pd3dDevice, const D3DSURFACE_DESC* backBuffer) {
  // GetBackBuffer adds a reference, which ScopeReleaseResources has to give back.
  if (!g_BackBuffer &&
      pd3dDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &g_BackBuffer) != D3D_OK)
    return E_FAIL;
  if (!g_GraticuleSurface) {
    if (pd3dDevice->CreateOffscreenPlainSurface(backBuffer->Width, backBuffer->Height,
                                                D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                                &g_GraticuleSurface, nullptr) != D3D_OK)
      return E_FAIL;
    // Scaling to the back buffer's size happens once, at load, so drawing a frame needs just a
    // plain copy.
    if (FAILED(D3DXLoadSurfaceFromResourceW(g_GraticuleSurface, nullptr, nullptr, nullptr,
                                            MAKEINTRESOURCEW(GraticuleBitmap), nullptr,
                                            D3DX_FILTER_LINEAR, 0, nullptr)))
      return E_FAIL;
  }
  if (!g_DotSurface) {
    if (pd3dDevice->CreateOffscreenPlainSurface(3, 3, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                                &g_DotSurface, nullptr) != D3D_OK)
      return E_FAIL;
    if (FAILED(D3DXLoadSurfaceFromResourceW(g_DotSurface, nullptr, nullptr, nullptr,
                                            MAKEINTRESOURCEW(DotBitmap), nullptr,
                                            D3DX_FILTER_TRIANGLE, 0, nullptr)))
      return E_FAIL;
  }
  if (FAILED(ScopeCreateTraceBuffers())) return E_FAIL;
  return S_OK;
}

void ScopeReleaseResources() {
  SAFE_RELEASE(g_BackBuffer);
  SAFE_RELEASE(g_DotSurface);
  SAFE_RELEASE(g_GraticuleSurface);
  for (IDirect3DVertexBuffer9*& buffer : g_TraceBuffers) SAFE_RELEASE(buffer);
}

// ---- one frame ------------------------------------------------------------------------------
void ScopeFrameDraw(IDirect3DDevice9* pd3dDevice, double, float fElapsedTime, void*) {
  // Paints from back to front: graticule, traces in slot order, then the controls, so a later slot
  // covers an earlier one where points meet.
  HRESULT hr = pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER,
                                 D3DCOLOR_ARGB(0, 0, 0, 0), 1.0f, 0);
  if (FAILED(hr))
    DXUT_ERR(L"pd3dDevice->Clear(0, NULL, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, "
             L"D3DCOLOR_ARGB(0, 0, 0, 0), 1.0f, 0)",
             hr);
  if (FAILED(pd3dDevice->BeginScene())) return;
  pd3dDevice->StretchRect(g_GraticuleSurface, nullptr, g_BackBuffer, nullptr, D3DTEXF_NONE);
  pd3dDevice->SetFVF(TraceVertexFormat);
  for (int k = 0; k < TraceSlots && g_Block; ++k) {
    if (g_Block->traceEnabled[k] != 1 || !g_TraceBuffers[k]) continue;
    for (int j = 0; j < TraceEntries; ++j) {
      // Coordinates are already in screen space, so no matrix applies: entry j lands in column j
      // and its value is the row. The newest entry is at column 499, and rows from 544 on are off
      // the picture.
      g_TraceVertices[j] = TraceVertex{static_cast<float>(j),
                                       static_cast<float>(g_Block->trace[k][j]), 1.0f, 1.0f,
                                       TraceColours[k]};
    }
    void* data = nullptr;
    // A slot whose buffer cannot be locked is left out of this frame.
    if (FAILED(g_TraceBuffers[k]->Lock(0, 0, &data, 0)) || !data) continue;
    std::memcpy(data, g_TraceVertices, sizeof g_TraceVertices);
    g_TraceBuffers[k]->Unlock();
    pd3dDevice->SetStreamSource(0, g_TraceBuffers[k], 0, sizeof(TraceVertex));
    pd3dDevice->DrawPrimitive(D3DPT_POINTLIST, 0, TraceEntries);
  }
  hr = g_SampleUI.OnRender(fElapsedTime);
  if (FAILED(hr)) DXUT_ERR(L"g_SampleUI.OnRender(fElapsedTime)", hr);
  hr = pd3dDevice->EndScene();
  if (FAILED(hr)) DXUT_ERR(L"pd3dDevice->EndScene()", hr);
}

// ---- entry point ------------------------------------------------------------------------------
bool ScopeStartUp(HINSTANCE instance) {
  // Comes first so that without the panel no window appears.
  if (!ScopeOpenBlock()) return false;
  // Set before DXUTCreateDevice, which already calls the created and reset callbacks.
  DXUTSetCallbackDeviceCreated(ScopeDeviceCreated);
  DXUTSetCallbackDeviceReset(ScopeDeviceReset);
  DXUTSetCallbackDeviceLost(ScopeDeviceLost);
  DXUTSetCallbackDeviceDestroyed(ScopeDeviceDestroyed);
  DXUTSetCallbackMsgProc(ScopeWindowMessage);
  DXUTSetCallbackKeyboard(ScopeKeyPress);
  DXUTSetCallbackFrameRender(ScopeFrameDraw);
  DXUTSetCallbackFrameMove(ScopeFrameAdvance);
  ScopeBuildControls();
  DXUTInit(false, true, true, false);
  DXUTSetCursorSettings(true, true);
  DXUTSetWindowSizable(false);  // no sizing border, no maximise box
  DXUTCreateWindow(L"Oscilloscope", instance, nullptr, nullptr, CW_USEDEFAULT, CW_USEDEFAULT);
  DXUTCreateDevice(D3DADAPTER_DEFAULT, true, 680, 544, ScopeDeviceCheck, ScopeDeviceSettings,
                   nullptr);
  if (DXUTGetD3DDevice()) ScopeCreateTraceBuffers();
  // Written last: a nonzero handle tells the panel that the display is up and can be sent WM_QUIT.
  g_Block->viewerWindow = DXUTGetHWND();
  return true;
}

int WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  if (ScopeStartUp(instance)) DXUTMainLoop(nullptr);
  // Runs after a failed start too, since that may have left the mapping handle open.
  ScopeCloseBlock();
  return DXUTGetExitCode();
}
