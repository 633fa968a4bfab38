// The program shell: start-up, the kit callbacks for the device's life cycle
// and window messages, the frame pacing, and the exit.
//
// Threads: the user-interface thread runs all of this; the worker
// (spectrum_worker.h) runs SpectrumCompute only.
#pragma once

#include "dxkit/dxut.h"

// wParam of ReloadSettingsMessage, whatever the message number.
inline constexpr WPARAM kReloadSettingsParam = WM_USER + 1;

// Start-up up to the window handle in the block: block, callbacks, transform,
// controls, averaging, worker, kit, window and device. False, after the box
// of SpectrumOpenBlock, when there is no block: then nothing else was started.
bool SpectrumStartUp();
// After the main loop: the worker ends, the transform is freed, viewerWindow
// is set back to 0 and the block is closed.
void SpectrumShutDown();

// The entry point: start-up, the kit's main loop until WM_QUIT, the exit.
// Returns the kit's exit code. The arguments are not used.
int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);

bool SpectrumDeviceCheck(D3DCAPS9* caps, D3DFORMAT adapterFormat, D3DFORMAT backBufferFormat,
                         bool windowed, void* userContext);
bool SpectrumDeviceSettings(DXUTDeviceSettings* settings, const D3DCAPS9* caps,
                            void* userContext);
HRESULT SpectrumDeviceCreated(IDirect3DDevice9* device, const D3DSURFACE_DESC* backBuffer,
                              void* userContext);
HRESULT SpectrumDeviceReset(IDirect3DDevice9* device, const D3DSURFACE_DESC* backBuffer,
                            void* userContext);
void SpectrumDeviceLost(void* userContext);
void SpectrumDeviceDestroyed(void* userContext);
void SpectrumFrameAdvance(IDirect3DDevice9* device, double time, float elapsedTime,
                          void* userContext);
LRESULT SpectrumWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              bool* noFurtherProcessing, void* userContext);
