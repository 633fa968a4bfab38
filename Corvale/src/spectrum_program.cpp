/*
 * Ties the block, the worker, the dialog and the device together over the program's life. Start-up
 * opens the block, registers the callbacks, prepares the arithmetic, starts the worker and then
 * creates the window and device. In the main loop the frame callback paces the worker and uploads
 * its results, and the window callback passes messages to the dialog. Shutdown stops the worker
 * before it frees what the worker uses. Device callbacks rebuild the buffers and layout after each
 * reset.
 */
#include "spectrum_program.h"

#include "spectrum_block_access.h"
#include "spectrum_compute.h"
#include "spectrum_controls.h"
#include "spectrum_draw.h"
#include "spectrum_worker.h"

#include "win/sync.h"

namespace {

constexpr int kBackBufferWidth = 500;
constexpr int kBackBufferHeight = 416;

}  // namespace

bool SpectrumStartUp() {
  // On failure WinMain still calls SpectrumCloseBlock, since the mapping handle may be open
  // without a view.
  if (!SpectrumOpenBlock()) return false;

  DXUTSetCallbackDeviceCreated(SpectrumDeviceCreated);
  DXUTSetCallbackDeviceReset(SpectrumDeviceReset);
  DXUTSetCallbackDeviceLost(SpectrumDeviceLost);
  DXUTSetCallbackDeviceDestroyed(SpectrumDeviceDestroyed);
  DXUTSetCallbackMsgProc(SpectrumWindowMessage);
  DXUTSetCallbackFrameRender(SpectrumFrameDraw);
  DXUTSetCallbackFrameMove(SpectrumFrameAdvance);
  // The true asks for mouse moves as well as button messages; the drags depend on them.
  DXUTSetCallbackMouse(SpectrumMouse, true);

  // The transform and the averaging state must be ready before the worker starts. If the transform
  // cannot be made, start-up goes on and SpectrumCompute returns without a spectrum.
  SpectrumCreateTransform();
  SpectrumBuildControls();
  SpectrumResetAveraging();
  SpectrumStartWorker();  // may compute its first spectrum before the window exists

  DXUTInit(false, true, true, true);
  DXUTSetCursorSettings(true, true);
  DXUTCreateWindow(L"DirectX Corvale", nullptr, nullptr, nullptr, CW_USEDEFAULT, CW_USEDEFAULT);
  DXUTCreateDevice(D3DADAPTER_DEFAULT, true, kBackBufferWidth, kBackBufferHeight,
                   SpectrumDeviceCheck, SpectrumDeviceSettings);
  // Written once the window has been created, and set back to 0 in SpectrumShutDown while the
  // block is still mapped.
  blockView->viewerWindow = DXUTGetHWND();
  return true;
}

void SpectrumShutDown() {
  // The worker must be done before the transform goes and the block is unmapped.
  SpectrumStopWorker();
  SpectrumFreeTransform();
  blockView->viewerWindow = 0;
  SpectrumCloseBlock();
}

int WinMain(HINSTANCE /*instance*/, HINSTANCE /*previousInstance*/, LPSTR /*commandLine*/,
            int /*showCommand*/) {
  if (SpectrumStartUp()) {
    DXUTMainLoop(nullptr);
    SpectrumShutDown();
  } else {
    SpectrumCloseBlock();
  }
  return DXUTGetExitCode();
}

// Accepts a device only if it is a hardware one and can blend into the back buffer's format after
// the pixel shader.
bool SpectrumDeviceCheck(D3DCAPS9* caps, D3DFORMAT adapterFormat, D3DFORMAT backBufferFormat,
                         bool /*windowed*/, void* /*userContext*/) {
  IDirect3D9* d3d = DXUTGetD3DObject();
  if (d3d == nullptr ||
      FAILED(d3d->CheckDeviceFormat(caps->AdapterOrdinal, caps->DeviceType, adapterFormat,
                                    D3DUSAGE_QUERY_POSTPIXELSHADER_BLENDING, D3DRTYPE_TEXTURE,
                                    backBufferFormat))) {
    return false;
  }
  return caps->DeviceType == D3DDEVTYPE_HAL;
}

bool SpectrumDeviceSettings(DXUTDeviceSettings* /*settings*/, const D3DCAPS9* /*caps*/,
                            void* /*userContext*/) {
  // Accepts the proposed settings unchanged.
  return true;
}

HRESULT SpectrumDeviceCreated(IDirect3DDevice9* device, const D3DSURFACE_DESC* /*backBuffer*/,
                              void* /*userContext*/) {
  const HRESULT hr = g_DialogResourceManager.OnCreateDevice(device);
  if (FAILED(hr)) return DXUT_ERR_MSGBOX(L"g_DialogResourceManager.OnCreateDevice( pd3dDevice )", hr);
  return S_OK;
}

HRESULT SpectrumDeviceReset(IDirect3DDevice9* device, const D3DSURFACE_DESC* backBuffer,
                            void* /*userContext*/) {
  HRESULT hr = g_DialogResourceManager.OnResetDevice();
  if (FAILED(hr)) return DXUT_ERR_MSGBOX(L"g_DialogResourceManager.OnResetDevice()", hr);

  device->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
  // The vertices carry colours but no normals, so lighting is off and their diffuse colours are
  // used as they are.
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  // The zoom rectangle's winding depends on the direction of the drag, so culling would hide it
  // for some drags.
  device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);

  const int width = static_cast<int>(backBuffer->Width);
  const int height = static_cast<int>(backBuffer->Height);
  g_SampleUI.SetLocation(0, 0);
  g_SampleUI.SetSize(width, height);
  SpectrumPlaceControls(width, height);

  hr = SpectrumCreateBuffers(device);
  if (FAILED(hr)) return hr;

  SpectrumInitVertices(device);
  // Sets the transforms on the reset device, which does not keep the earlier ones.
  SpectrumUpdateView();
  SpectrumRefreshBuffers();
  SpectrumUpdateView();  // labels and grid with the heights the refresh just set

  // Asks for a spectrum at once instead of waiting for updatePeriod to pass; a later frame uploads
  // it.
  SetEvent(dataReadyEvent);
  return S_OK;
}

void SpectrumDeviceLost(void* /*userContext*/) {
  g_DialogResourceManager.OnLostDevice();
  SpectrumReleaseBuffers();
}

void SpectrumDeviceDestroyed(void* /*userContext*/) { g_DialogResourceManager.OnDestroyDevice(); }

void SpectrumFrameAdvance(IDirect3DDevice9* /*device*/, double /*time*/, float elapsedTime,
                          void* /*userContext*/) {
  // With a period of 0.04 s and frames of 0.016 s, the third frame passes the limit at 0.048 s and
  // wakes the worker.
  if (SpectrumAdvanceReadPosition(elapsedTime)) {
    SetEvent(dataReadyEvent);
    // Uploads whatever the worker has finished so far; it is not waited for.
    SpectrumRefreshBuffers();
  }
  // Checked in every frame, since the worker can finish the range between two moves of the read
  // position. The refresh sets the grid heights that the view update then labels and uploads.
  if (SpectrumTakeAutoScale()) {
    SpectrumRefreshBuffers();
    SpectrumUpdateView();
  }
}

// Offers each message to the resource manager, then to the dialog, and looks for the reload
// request only if neither took it.
LRESULT SpectrumWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              bool* noFurtherProcessing, void* /*userContext*/) {
  *noFurtherProcessing = g_DialogResourceManager.MsgProc(window, message, wParam, lParam);
  if (*noFurtherProcessing) return 0;
  *noFurtherProcessing = g_SampleUI.MsgProc(window, message, wParam, lParam);
  if (*noFurtherProcessing) return 0;

  // ReloadSettingsMessage: the message number itself is not looked at.
  if (wParam == kReloadSettingsParam) {
    // The averaging arrays are cleared under averagingLock, so the worker keeps running through
    // the reset.
    SpectrumResetAveraging();
    *noFurtherProcessing = true;
  }
  return 0;
}
