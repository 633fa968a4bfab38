// The display kit: one window, one software Direct3D 9 device, its life cycle
// with callbacks, the main loop and the default hot keys.
//
// Order in which the kit hands on a window message: a mouse message goes to
// the mouse callback first, a key message to the keyboard callback; then every
// message goes to the message callback; when that sets *noFurtherProcessing
// the kit does nothing more with it. Otherwise the kit handles WM_SIZE (device
// reset for the new client size), WM_CLOSE (device released, window destroyed,
// WM_QUIT posted) and, when enabled, the hot keys: Esc closes the window, Pause
// stops and restarts the kit's clock, F3 switches between the hardware and the
// reference device (lost, destroyed, created, reset), F8 toggles wire-frame
// fill.
//
// Mouse messages carry client coordinates in lParam (also WM_MOUSEWHEEL).
#pragma once

#include "dxkit/d3d9.h"

struct DXUTDeviceSettings {
  UINT AdapterOrdinal;
  D3DDEVTYPE DeviceType;
  D3DFORMAT AdapterFormat;
  DWORD BehaviorFlags;
  D3DPRESENT_PARAMETERS pp;
};

using LPDXUTCALLBACKISDEVICEACCEPTABLE = bool (*)(D3DCAPS9* caps, D3DFORMAT adapterFormat,
                                                  D3DFORMAT backBufferFormat, bool windowed,
                                                  void* userContext);
using LPDXUTCALLBACKMODIFYDEVICESETTINGS = bool (*)(DXUTDeviceSettings* settings,
                                                    const D3DCAPS9* caps, void* userContext);
using LPDXUTCALLBACKDEVICECREATED = HRESULT (*)(IDirect3DDevice9* device,
                                                const D3DSURFACE_DESC* backBuffer,
                                                void* userContext);
using LPDXUTCALLBACKDEVICERESET = HRESULT (*)(IDirect3DDevice9* device,
                                              const D3DSURFACE_DESC* backBuffer,
                                              void* userContext);
using LPDXUTCALLBACKDEVICELOST = void (*)(void* userContext);
using LPDXUTCALLBACKDEVICEDESTROYED = void (*)(void* userContext);
using LPDXUTCALLBACKFRAMEMOVE = void (*)(IDirect3DDevice9* device, double time,
                                         float elapsedTime, void* userContext);
using LPDXUTCALLBACKFRAMERENDER = void (*)(IDirect3DDevice9* device, double time,
                                           float elapsedTime, void* userContext);
using LPDXUTCALLBACKKEYBOARD = void (*)(UINT nChar, bool keyDown, bool altDown,
                                        void* userContext);
using LPDXUTCALLBACKMOUSE = void (*)(bool leftButtonDown, bool rightButtonDown,
                                     bool middleButtonDown, bool sideButton1Down,
                                     bool sideButton2Down, int mouseWheelDelta, int xPos,
                                     int yPos, void* userContext);
using LPDXUTCALLBACKMSGPROC = LRESULT (*)(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam,
                                          bool* noFurtherProcessing, void* userContext);

void DXUTSetCallbackDeviceCreated(LPDXUTCALLBACKDEVICECREATED callback, void* userContext = nullptr);
void DXUTSetCallbackDeviceReset(LPDXUTCALLBACKDEVICERESET callback, void* userContext = nullptr);
void DXUTSetCallbackDeviceLost(LPDXUTCALLBACKDEVICELOST callback, void* userContext = nullptr);
void DXUTSetCallbackDeviceDestroyed(LPDXUTCALLBACKDEVICEDESTROYED callback,
                                    void* userContext = nullptr);
void DXUTSetCallbackFrameMove(LPDXUTCALLBACKFRAMEMOVE callback, void* userContext = nullptr);
void DXUTSetCallbackFrameRender(LPDXUTCALLBACKFRAMERENDER callback, void* userContext = nullptr);
void DXUTSetCallbackKeyboard(LPDXUTCALLBACKKEYBOARD callback, void* userContext = nullptr);
// Without includeMouseMove, WM_MOUSEMOVE does not reach the mouse callback.
void DXUTSetCallbackMouse(LPDXUTCALLBACKMOUSE callback, bool includeMouseMove = false,
                          void* userContext = nullptr);
void DXUTSetCallbackMsgProc(LPDXUTCALLBACKMSGPROC callback, void* userContext = nullptr);

// The command line is never parsed here (no program reads one). Alt+Enter has
// no action in a windowed kit either way.
HRESULT DXUTInit(bool parseCommandLine = true, bool handleDefaultHotkeys = true,
                 bool showMsgBoxOnError = true, bool handleAltEnter = true);
void DXUTSetCursorSettings(bool showCursorWhenFullScreen, bool clipCursorWhenFullScreen);

// A window with a sizing border and a maximise box unless turned off before
// DXUTCreateWindow; without one its client size stays the back buffer's.
void DXUTSetWindowSizable(bool sizable);

// Creates the kit's window. Without an icon the window takes the program's
// first icon group (dxkit/resources.h).
HRESULT DXUTCreateWindow(const wchar_t* windowTitle = L"Direct3D Window",
                         HINSTANCE instance = nullptr, HICON icon = nullptr, HMENU menu = nullptr,
                         int x = CW_USEDEFAULT, int y = CW_USEDEFAULT);

// Picks the first acceptable device type (hardware before reference), lets
// the settings callback change the settings, creates the device with the
// suggested back-buffer size (0: the window's client size) and calls the
// created and reset callbacks. Failures show the kit's message box (when
// enabled) and set the exit code.
HRESULT DXUTCreateDevice(UINT adapterOrdinal = D3DADAPTER_DEFAULT, bool windowed = true,
                         int suggestedWidth = 0, int suggestedHeight = 0,
                         LPDXUTCALLBACKISDEVICEACCEPTABLE isDeviceAcceptable = nullptr,
                         LPDXUTCALLBACKMODIFYDEVICESETTINGS modifyDeviceSettings = nullptr,
                         void* userContext = nullptr);

// Runs until WM_QUIT reaches the kit's thread (from the kit itself, another
// thread or another process). Window messages are handled first; then, once
// per display refresh (about 60 Hz), one frame move and one frame render.
// Returns at once when there is no window or no device.
HRESULT DXUTMainLoop(HACCEL accelerators = nullptr);

// One frame move, one frame render and a Present, now. Also handles a lost
// device (reset when it can be reset). Needs no window.
void DXUTRender3DEnvironment();

// Releases the device (lost and destroyed callbacks), destroys the window and
// sets the exit code. Also runs at process exit when the kit was initialised.
void DXUTShutdown(int exitCode = 0);

HWND DXUTGetHWND();
IDirect3D9* DXUTGetD3DObject();
IDirect3DDevice9* DXUTGetD3DDevice();
const D3DSURFACE_DESC* DXUTGetBackBufferSurfaceDesc();
DXUTDeviceSettings DXUTGetDeviceSettings();
const wchar_t* DXUTGetWindowTitle();
int DXUTGetExitCode();
// Seconds since the kit's clock started (stands still while paused).
double DXUTGetTime();
float DXUTGetElapsedTime();
void DXUTPause(bool pauseTime, bool pauseRendering);
bool DXUTIsTimePaused();
bool DXUTIsWindowed();
// Switches between the hardware and the reference device.
void DXUTToggleREF();
bool DXUTGetWireframeMode();

// Exit codes the kit sets on its own errors.
inline constexpr int DXUTEXIT_NOCOMPATIBLEDEVICES = 3;
inline constexpr int DXUTEXIT_NONZEROREFCOUNT = 5;
inline constexpr int DXUTEXIT_CREATINGDEVICE = 6;
inline constexpr int DXUTEXIT_RESETTINGDEVICE = 7;
inline constexpr int DXUTEXIT_CREATINGDEVICEOBJECTS = 8;
inline constexpr int DXUTEXIT_RESETTINGDEVICEOBJECTS = 9;

// Error trace: one line on standard error with the file's name, line, result
// code and text; with popMsgBox (and message boxes enabled by DXUTInit) also a
// message box. Returns hr.
HRESULT DXUTTrace(const char* file, DWORD line, HRESULT hr, const wchar_t* msg, bool popMsgBox);

#define DXUT_ERR(str, hr) DXUTTrace(__FILE__, static_cast<DWORD>(__LINE__), (hr), (str), false)
#define DXUT_ERR_MSGBOX(str, hr) \
  DXUTTrace(__FILE__, static_cast<DWORD>(__LINE__), (hr), (str), true)
