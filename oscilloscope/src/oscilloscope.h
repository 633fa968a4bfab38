// The waveform display: program-wide state and the routines the kit calls
// back. Declared here so that the entry point and the tests reach them.
#pragma once

#include "displayblocks/oscilloscope_block.h"

#include "dxkit/d3dx9.h"
#include "dxkit/dxut.h"
#include "dxkit/dxutgui.h"

#include <cstdint>

// Control IDs of g_SampleUI.
inline constexpr int HSpanUp = 1;
inline constexpr int HSpanDown = 2;
inline constexpr int VSpanUp = 3;
inline constexpr int VSpanDown = 4;
inline constexpr int SweepSlider = 5;

// Bitmap resources of the program.
inline constexpr WORD DotBitmap = 113;
inline constexpr WORD GraticuleBitmap = 114;

// One pre-transformed, coloured point (vertex format XYZRHW | DIFFUSE).
struct TraceVertex {
  float x, y, z, rhw;
  DWORD colour;
};
static_assert(sizeof(TraceVertex) == 20);
inline constexpr DWORD TraceVertexFormat = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;  // 0x44

inline constexpr int TraceSlots = 4;
inline constexpr int TraceEntries = 500;
inline constexpr int TraceBufferVertices = 680;
inline constexpr D3DCOLOR TraceColours[TraceSlots] = {0xFFFFFF00, 0xFFFF00FF, 0xFF00FFFF,
                                                      0xFF00FF00};

extern CDXUTDialogResourceManager g_DialogResourceManager;
extern CDXUTDialog g_SampleUI;

extern HANDLE g_BlockMapping;
extern OscilloscopeBlock* g_Block;
extern IDirect3DDevice9* g_KeptDevice;

extern float HorizontalSpan;
extern float VerticalSpan;
extern float SweepSetting;

extern double g_Time;
extern double g_PreviousTime;
extern std::int32_t g_FrameSamples;
extern std::int32_t g_SweepPosition;
extern double g_SweepProduct;

extern IDirect3DVertexBuffer9* g_TraceBuffers[TraceSlots];
extern IDirect3DSurface9* g_GraticuleSurface;
extern IDirect3DSurface9* g_DotSurface;
extern IDirect3DSurface9* g_BackBuffer;

bool ScopeOpenBlock();
void ScopeCloseBlock();
void ScopeBuildControls();

bool ScopeDeviceCheck(D3DCAPS9* caps, D3DFORMAT adapterFormat, D3DFORMAT backBufferFormat,
                      bool windowed, void* userContext);
bool ScopeDeviceSettings(DXUTDeviceSettings* settings, const D3DCAPS9* caps, void* userContext);
HRESULT ScopeDeviceCreated(IDirect3DDevice9* pd3dDevice, const D3DSURFACE_DESC* backBuffer,
                           void* userContext);
HRESULT ScopeDeviceReset(IDirect3DDevice9* pd3dDevice, const D3DSURFACE_DESC* backBuffer,
                         void* userContext);
void ScopeDeviceLost(void* userContext);
void ScopeDeviceDestroyed(void* userContext);
LRESULT ScopeWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam,
                           bool* noFurtherProcessing, void* userContext);
void ScopeKeyPress(UINT nChar, bool keyDown, bool altDown, void* userContext);
void ScopeFrameAdvance(IDirect3DDevice9* pd3dDevice, double time, float elapsedTime,
                       void* userContext);
void ScopeFrameDraw(IDirect3DDevice9* pd3dDevice, double time, float fElapsedTime,
                    void* userContext);
void ScopeControlEvent(UINT event, int controlID, CDXUTControl* control, void* userContext);

HRESULT ScopeCreateTraceBuffers();
HRESULT ScopePrepareResources(IDirect3DDevice9* pd3dDevice, const D3DSURFACE_DESC* backBuffer);
void ScopeReleaseResources();

// Opens the block and brings up the window and the device, up to writing
// viewerWindow; false when the block is not there.
bool ScopeStartUp(HINSTANCE instance);
int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);
