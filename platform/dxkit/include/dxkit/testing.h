// Test access to the display kit: pictures, clock, device loss and injected
// failures. Tests drive frames with DXUTRender3DEnvironment() and inject input
// with SendMessageA(DXUTGetHWND(), ...).
#pragma once

#include "dxkit/d3d9.h"

#include <QImage>

#include <functional>

namespace dxkit::testing {

// The device's back buffer as it is now (a copy, Format_RGB32).
QImage BackBufferImage();
// The picture last presented to the window.
QImage PresentedImage();
// A copy of a surface's pixels.
QImage SurfaceImage(IDirect3DSurface9* surface);

// Replaces the kit's clock (seconds); an empty function restores the real one.
void SetClock(std::function<double()> seconds);

// The device is lost now: Present and TestCooperativeLevel report it, and the
// next frame resets the device (lost callback, Reset, reset callback).
void LoseDevice();

// Calls that a test can make fail with E_FAIL (or the call's usual error).
enum class Fault {
  CheckDeviceFormat,
  CreateDevice,
  GetBackBuffer,
  CreateVertexBuffer,
  CreateOffscreenPlainSurface,
  LockVertexBuffer,
  LoadSurface,
  BeginScene,
  EndScene,
  Clear,
  ManagerCreateDevice,
  ManagerResetDevice,
  DialogRender,
};
// The next `count` calls fail (-1: every call until cleared).
void FailCalls(Fault fault, int count = 1);
void ClearFaults();

// Frames rendered since the kit started.
int FrameCount();

// Shuts the kit down (as at exit) and forgets every callback and setting, so a
// test can start again from DXUTInit.
void ResetKit();

}  // namespace dxkit::testing
