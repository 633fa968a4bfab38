// The kit: window, device life cycle, main loop, hot keys, error trace.
#include "dxkit/dxut.h"
#include "dxkit/resources.h"
#include "kit_internal.h"

#include "qtui/messagebox.h"
#include "win/messagebox.h"
#include "win/window.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

using dxkit::DeviceState;
using dxkit::testing::Fault;

namespace {

class KitWidget;

// All state of the kit is in this one object, reached through K(). Each callback is kept next to
// the context pointer it gets back. The defaults also serve programs that create a window without
// calling DXUTInit.
struct Kit {
  LPDXUTCALLBACKDEVICECREATED created = nullptr;
  void* createdCtx = nullptr;
  LPDXUTCALLBACKDEVICERESET reset = nullptr;
  void* resetCtx = nullptr;
  LPDXUTCALLBACKDEVICELOST lost = nullptr;
  void* lostCtx = nullptr;
  LPDXUTCALLBACKDEVICEDESTROYED destroyed = nullptr;
  void* destroyedCtx = nullptr;
  LPDXUTCALLBACKFRAMEMOVE frameMove = nullptr;
  void* frameMoveCtx = nullptr;
  LPDXUTCALLBACKFRAMERENDER frameRender = nullptr;
  void* frameRenderCtx = nullptr;
  LPDXUTCALLBACKKEYBOARD keyboard = nullptr;
  void* keyboardCtx = nullptr;
  LPDXUTCALLBACKMOUSE mouse = nullptr;
  bool mouseMoves = false;
  void* mouseCtx = nullptr;
  LPDXUTCALLBACKMSGPROC msgProc = nullptr;
  void* msgProcCtx = nullptr;
  LPDXUTCALLBACKISDEVICEACCEPTABLE acceptable = nullptr;
  LPDXUTCALLBACKMODIFYDEVICESETTINGS modify = nullptr;
  void* deviceCtx = nullptr;

  bool initialised = false;
  bool exiting = false;  // process exit: Qt's own globals may be gone
  bool hotkeys = true;
  bool msgBoxOnError = true;
  bool sizable = true;

  HWND hwnd = 0;  // kept after the window is gone, as the platform's handle value
  // This flag, not the handle, says whether the window exists.
  bool windowAlive = false;
  std::wstring title = L"Direct3D Window";
  KitWidget* widget = nullptr;

  IDirect3DDevice9* device = nullptr;
  // The settings of the current device. A reset changes them only after it has succeeded.
  DXUTDeviceSettings settings{};
  D3DSURFACE_DESC backBuffer{};
  // These two record which callbacks have succeeded and still need their counterpart: created is
  // undone by destroyed, reset by lost. ReleaseDevice and ResetDevice call the counterpart only
  // when the flag is set.
  bool objectsCreated = false;
  bool objectsReset = false;
  bool minimised = false;
  bool wireframe = false;
  // Zero means that no failure has been recorded.
  int exitCode = 0;

  // Empty means the real clock; tests put their own here.
  std::function<double()> clock;
  double clockStart = 0;
  double pausedAt = 0;
  // The total length of finished pauses, taken off the clock reading to get the kit's time.
  double pausedTotal = 0;
  bool timePaused = false;
  bool renderingPaused = false;
  double time = 0;
  float elapsed = 0;
  double lastTime = 0;
  int frames = 0;

  // The last presented picture, kept apart from the device so the window can repaint between
  // frames and after the device is gone.
  QImage presented;
  std::map<Fault, int> faults;
};

// Programs that use the kit show their boxes as Qt dialogs, also the ones they
// raise before the kit starts (a display that cannot open its block, say).
[[maybe_unused]] const bool g_qtBoxes = [] {
  qtui::InstallDefaultMessageBoxPresenter();
  return true;
}();

Kit& K() {
  static Kit* kit = new Kit;  // outlives the program's globals
  return *kit;
}

IDirect3D9& D3D() {
  static IDirect3D9 d3d;
  return d3d;
}

// Counts from the first call, so only differences between two readings mean anything.
double RealSeconds() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Time given to callbacks comes from here, while the main loop paces itself with RealSeconds. A
// replaced clock therefore cannot stall the loop.
double Now() { return K().clock ? K().clock() : RealSeconds(); }

std::string Utf8(const std::wstring& s) { return QString::fromStdWString(s).toStdString(); }

void EnsureApplication() {
  // A program that made its own application object keeps it.
  if (QCoreApplication::instance()) return;
  // QApplication keeps references to argc and argv, so they are static and live as long as it
  // does.
  static int argc = 1;
  static char name[] = "dxkit";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
}

// Sends and waits for the result, so a Qt event is fully handled when this returns. After the
// window is destroyed events are dropped here.
void SendToKit(UINT msg, WPARAM wp, LPARAM lp) {
  if (K().windowAlive) SendMessageA(K().hwnd, msg, wp, lp);
}

WPARAM ButtonFlags(Qt::MouseButtons b, Qt::KeyboardModifiers m) {
  WPARAM f = 0;
  if (b & Qt::LeftButton) f |= MK_LBUTTON;
  if (b & Qt::RightButton) f |= MK_RBUTTON;
  if (b & Qt::MiddleButton) f |= MK_MBUTTON;
  if (b & Qt::XButton1) f |= MK_XBUTTON1;
  if (b & Qt::XButton2) f |= MK_XBUTTON2;
  if (m & Qt::ShiftModifier) f |= MK_SHIFT;
  if (m & Qt::ControlModifier) f |= MK_CONTROL;
  return f;
}

// Going through short keeps the sign: -5 is packed as 0xFFFB and GET_X_LPARAM reads -5 again.
// Negative positions occur when a drag leaves the window at the left or top. Fractions are cut
// off.
LPARAM Position(const QPointF& p) {
  return MAKELPARAM(static_cast<WORD>(static_cast<short>(p.x())),
                    static_cast<WORD>(static_cast<short>(p.y())));
}

// Zero means the key has no counterpart, and the caller drops it.
WPARAM VirtualKey(int key) {
  static const std::map<int, WPARAM> table = {
      {Qt::Key_Escape, VK_ESCAPE}, {Qt::Key_Pause, VK_PAUSE},   {Qt::Key_Return, VK_RETURN},
      {Qt::Key_Enter, VK_RETURN},  {Qt::Key_Space, VK_SPACE},   {Qt::Key_Tab, VK_TAB},
      {Qt::Key_Backspace, VK_BACK}, {Qt::Key_Shift, VK_SHIFT},  {Qt::Key_Control, VK_CONTROL},
      {Qt::Key_Alt, VK_MENU},      {Qt::Key_Left, VK_LEFT},     {Qt::Key_Right, VK_RIGHT},
      {Qt::Key_Up, VK_UP},         {Qt::Key_Down, VK_DOWN},     {Qt::Key_PageUp, VK_PRIOR},
      {Qt::Key_PageDown, VK_NEXT}, {Qt::Key_Home, VK_HOME},     {Qt::Key_End, VK_END},
      {Qt::Key_Insert, VK_INSERT}, {Qt::Key_Delete, VK_DELETE},
  };
  if (auto it = table.find(key); it != table.end()) return it->second;
  // Both sets of function keys are consecutive: F3 is two past F1 in Qt and becomes VK_F1 + 2.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return VK_F1 + static_cast<WPARAM>(key - Qt::Key_F1);
  // For letters and digits both systems use the ASCII code of the capital letter or digit, so the
  // value passes through unchanged.
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
    return static_cast<WPARAM>(key);
  return 0;
}

// The window: shows the presented picture and turns Qt input into messages.
class KitWidget : public QWidget {
 public:
  KitWidget() {
    // Without tracking, Qt reports moves only while a button is held, and controls would show no
    // hover.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Tells Qt not to clear the background first, which is sound only because paintEvent fills the
    // whole window itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Covers the parts the picture does not reach, such as before the first frame or when the
    // window is larger than the back buffer.
    p.fillRect(rect(), Qt::black);
    p.drawImage(0, 0, K().presented);
  }
  void mousePressEvent(QMouseEvent* e) override { Mouse(e, true, false); }
  void mouseReleaseEvent(QMouseEvent* e) override { Mouse(e, false, false); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { Mouse(e, true, true); }
  void mouseMoveEvent(QMouseEvent* e) override {
    SendToKit(WM_MOUSEMOVE, ButtonFlags(e->buttons(), e->modifiers()), Position(e->position()));
  }
  void wheelEvent(QWheelEvent* e) override {
    const WPARAM flags = ButtonFlags(e->buttons(), e->modifiers());
    // Qt and the platform both count 120 per wheel notch, so the value is passed as is. The cast
    // through short keeps a backward turn negative in the high word, where KitProc reads it.
    const auto delta = static_cast<WORD>(static_cast<short>(e->angleDelta().y()));
    SendToKit(WM_MOUSEWHEEL, MAKEWPARAM(static_cast<WORD>(flags), delta), Position(e->position()));
  }
  void keyPressEvent(QKeyEvent* e) override { Key(e, true); }
  void keyReleaseEvent(QKeyEvent* e) override { Key(e, false); }
  void closeEvent(QCloseEvent* e) override {
    e->ignore();  // the kit decides, as with WM_CLOSE on the platform
    SendToKit(WM_CLOSE, 0, 0);
  }
  void resizeEvent(QResizeEvent*) override {
    // A minimised window is reported by changeEvent. A size message from here would say restored
    // and start drawing again.
    if (isMinimized()) return;
    SendToKit(WM_SIZE, SIZE_RESTORED,
              MAKELPARAM(static_cast<WORD>(width()), static_cast<WORD>(height())));
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::WindowStateChange) {
      SendToKit(WM_SIZE, isMinimized() ? SIZE_MINIMIZED : SIZE_RESTORED,
                MAKELPARAM(static_cast<WORD>(width()), static_cast<WORD>(height())));
    }
    QWidget::changeEvent(e);
  }

 private:
  void Mouse(QMouseEvent* e, bool down, bool dbl) {
    UINT base;
    switch (e->button()) {
      case Qt::LeftButton: base = WM_LBUTTONDOWN; break;
      case Qt::RightButton: base = WM_RBUTTONDOWN; break;
      case Qt::MiddleButton: base = WM_MBUTTONDOWN; break;
      case Qt::XButton1:
      case Qt::XButton2: base = WM_XBUTTONDOWN; break;
      default: return;
    }
    // For each button the platform numbers down, up and double click in a row. A right release is
    // WM_RBUTTONDOWN + 1 and a right double click WM_RBUTTONDOWN + 2.
    const UINT msg = base + (dbl ? 2 : down ? 0 : 1);
    SendToKit(msg, ButtonFlags(e->buttons(), e->modifiers()), Position(e->position()));
  }
  void Key(QKeyEvent* e, bool down) {
    const WPARAM vk = VirtualKey(e->key());
    if (vk == 0) return;
    const bool alt = (e->modifiers() & Qt::AltModifier) != 0;
    // Builds the platform's key flags: bit 0 is a repeat count of 1, bit 29 says Alt is held, and
    // bits 30 and 31 mark a release. KitProc reads bit 29 for the keyboard callback.
    const LPARAM lp = (alt ? (1 << 29) : 0) | (down ? 0 : static_cast<LPARAM>(3) << 30) | 1;
    // With Alt held a key goes out as a system key message, so it does not trigger the hot keys,
    // which listen to WM_KEYDOWN alone.
    SendToKit(alt ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP), vk, lp);
  }
};

// ---- errors --------------------------------------------------------------------
void FailWith(const char* text, int exitCode) {
  // The code is recorded before the box opens, since the box may stay up for a long time. A later
  // failure replaces an earlier code.
  K().exitCode = exitCode;
  dxkit::KitErrorBox(text);
}

// ---- device life cycle -----------------------------------------------------------
void UpdateBackBufferDesc() {
  IDirect3DSurface9* bb = nullptr;
  if (K().device && SUCCEEDED(K().device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &bb))) {
    bb->GetDesc(&K().backBuffer);
    bb->Release();
  }
}

// Undoes the life cycle in reverse: lost, destroyed, then the device itself. Steps whose
// counterpart never succeeded are skipped, and a second call does nothing.
void ReleaseDevice() {
  Kit& k = K();
  if (!k.device) return;
  if (k.objectsReset) {
    // The flag is cleared before the callback, so a nested call from within it does not run the
    // callback twice.
    k.objectsReset = false;
    if (k.lost) k.lost(k.lostCtx);
  }
  if (k.objectsCreated) {
    k.objectsCreated = false;
    if (k.destroyed) k.destroyed(k.destroyedCtx);
  }
  IDirect3DDevice9* device = k.device;
  // Cleared before the release, so nothing that runs while an error box is up can reach the old
  // device.
  k.device = nullptr;
  // Release returns the references that remain. Anything above zero means the program still holds
  // an object of the device after both callbacks.
  if (device->Release() > 0)
    FailWith("The Direct3D device has a non-zero reference count, meaning some objects were not "
             "released.",
             DXUTEXIT_NONZEROREFCOUNT);
}

void DestroyKitWindow() {
  Kit& k = K();
  if (k.windowAlive) DestroyWindow(k.hwnd);  // WM_DESTROY posts WM_QUIT
}

// Calls the reset callback; on failure ends the program as a closed window does.
bool ResetObjects() {
  Kit& k = K();
  // The reset callback is given this description, so it has to match the new back buffer first.
  UpdateBackBufferDesc();
  HRESULT hr = k.reset ? k.reset(k.device, &k.backBuffer, k.resetCtx) : S_OK;
  if (FAILED(hr)) {
    // The flag objectsReset is still false here, so ReleaseDevice would skip the lost callback.
    // Calling it directly frees whatever the failed reset callback had already made.
    if (k.lost) k.lost(k.lostCtx);
    FailWith("Failed resetting Direct3D device objects.", DXUTEXIT_RESETTINGDEVICEOBJECTS);
    ReleaseDevice();
    DestroyKitWindow();
    return false;
  }
  k.objectsReset = true;
  return true;
}

// A width or height of 0 keeps the current one, so (0, 0) resets at the same size. True means the
// device and its objects are ready to draw.
bool ResetDevice(UINT width, UINT height) {
  Kit& k = K();
  if (!k.device) return false;
  // The program has to let go of its resettable objects before the device is reset.
  if (k.objectsReset) {
    k.objectsReset = false;
    if (k.lost) k.lost(k.lostCtx);
  }
  D3DPRESENT_PARAMETERS pp = k.settings.pp;
  if (width) pp.BackBufferWidth = width;
  if (height) pp.BackBufferHeight = height;
  HRESULT hr = k.device->Reset(&pp);
  // The flag objectsReset stays false, which is what makes DXUTRender3DEnvironment try again even
  // when the device reports no problem.
  if (hr == D3DERR_DEVICELOST) return false;  // tried again on a later frame
  if (FAILED(hr)) {
    FailWith("Failed resetting the Direct3D device.", DXUTEXIT_RESETTINGDEVICE);
    ReleaseDevice();
    DestroyKitWindow();
    return false;
  }
  k.settings.pp = pp;
  return ResetObjects();
}

// Creates a device of the given settings and its objects.
HRESULT CreateEnvironment(const DXUTDeviceSettings& settings) {
  Kit& k = K();
  if (dxkit::ShouldFail(Fault::CreateDevice)) {
    FailWith("Failed creating the Direct3D device.", DXUTEXIT_CREATINGDEVICE);
    return E_FAIL;
  }
  k.settings = settings;
  k.device = DeviceState::Create(settings.DeviceType, settings.pp);
  // Present only stores the picture and asks for a repaint. Qt paints the window when it next
  // handles events, and joins several requests into one.
  k.device->state()->onPresent = [](const QImage& image) {
    K().presented = image;
    if (K().widget) K().widget->update();
  };
  // A new device starts with solid filling, so the mode chosen with F8 is carried over when the
  // device is replaced.
  if (k.wireframe) k.device->SetRenderState(D3DRS_FILLMODE, D3DFILL_WIREFRAME);
  UpdateBackBufferDesc();
  HRESULT hr = k.created ? k.created(k.device, &k.backBuffer, k.createdCtx) : S_OK;
  // The flag objectsCreated is not set yet, so the destroyed callback does not run for a created
  // callback that failed.
  if (FAILED(hr)) {
    FailWith("Failed creating Direct3D device objects.", DXUTEXIT_CREATINGDEVICEOBJECTS);
    ReleaseDevice();
    return hr;
  }
  // Set before the reset step, so that if it fails ReleaseDevice also calls the destroyed
  // callback.
  k.objectsCreated = true;
  if (!ResetObjects()) return E_FAIL;
  return S_OK;
}

// Without a callback every device is acceptable. The adapter comes from the kit's settings, which
// therefore have to be set before the first call.
bool Acceptable(D3DDEVTYPE type, bool windowed) {
  Kit& k = K();
  D3DCAPS9 caps{type, k.settings.AdapterOrdinal};
  return !k.acceptable ||
         k.acceptable(&caps, D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, windowed, k.deviceCtx);
}

void ApplyWindowSize(UINT w, UINT h) {
  Kit& k = K();
  if (!k.widget) return;
  if (k.sizable) {
    k.widget->resize(static_cast<int>(w), static_cast<int>(h));
  } else {
    k.widget->setFixedSize(static_cast<int>(w), static_cast<int>(h));
  }
}

void UpdateTime() {
  Kit& k = K();
  const double now = Now();
  // With a start at 10, now at 20 and 5 seconds of finished pauses, the time is 5. During a pause
  // the time stands still and the elapsed time comes out as 0.
  if (!k.timePaused) k.time = now - k.clockStart - k.pausedTotal;
  k.elapsed = static_cast<float>(k.time - k.lastTime);
  k.lastTime = k.time;
}

// ---- the window procedure ------------------------------------------------------
bool IsMouseMessage(UINT m) { return m >= WM_MOUSEFIRST && m <= WM_MOUSELAST; }
bool IsKeyMessage(UINT m) {
  return m == WM_KEYDOWN || m == WM_KEYUP || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP;
}

void TogglePause() {
  Kit& k = K();
  if (k.timePaused) {
    // Adds the length of the pause just ended: paused at 12 and resumed at 17 adds 5, so the time
    // goes on from where it stopped.
    k.pausedTotal += Now() - k.pausedAt;
    k.timePaused = false;
  } else {
    k.pausedAt = Now();
    k.timePaused = true;
  }
}

// The mouse and keyboard callbacks come first, then the message callback, which may end the
// handling, and last the kit's own response. The first two therefore see messages that the message
// callback goes on to block.
LRESULT KitProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Kit& k = K();
  if (IsMouseMessage(msg) && k.mouse && (msg != WM_MOUSEMOVE || k.mouseMoves)) {
    const int wheel = msg == WM_MOUSEWHEEL ? GET_WHEEL_DELTA_WPARAM(wp) : 0;
    // A wheel message carries the buttons in the low word and the turn in the high word; other
    // mouse messages carry the buttons alone.
    const WPARAM keys = msg == WM_MOUSEWHEEL ? LOWORD(wp) : wp;
    k.mouse((keys & MK_LBUTTON) != 0, (keys & MK_RBUTTON) != 0, (keys & MK_MBUTTON) != 0,
            (keys & MK_XBUTTON1) != 0, (keys & MK_XBUTTON2) != 0, wheel, GET_X_LPARAM(lp),
            GET_Y_LPARAM(lp), k.mouseCtx);
  }
  if (IsKeyMessage(msg) && k.keyboard) {
    const bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
    k.keyboard(static_cast<UINT>(wp), down, (lp & (1 << 29)) != 0, k.keyboardCtx);
  }
  if (k.msgProc) {
    bool noFurther = false;
    const LRESULT r = k.msgProc(hwnd, msg, wp, lp, &noFurther, k.msgProcCtx);
    // Skips the kit's own handling as well: for WM_SIZE, for example, the back buffer then keeps
    // its old size.
    if (noFurther) return r;
  }
  switch (msg) {
    case WM_SIZE:
      if (wp == SIZE_MINIMIZED) {
        k.minimised = true;
      } else {
        k.minimised = false;
        const UINT w = LOWORD(static_cast<std::uintptr_t>(lp));
        const UINT h = HIWORD(static_cast<std::uintptr_t>(lp));
        // One change of size can be reported by both resizeEvent and changeEvent, and the second
        // report finds the sizes equal. Restoring a minimised window to its old size needs no
        // reset either.
        if (k.device && w > 0 && h > 0 &&
            (w != k.settings.pp.BackBufferWidth || h != k.settings.pp.BackBufferHeight))
          ResetDevice(w, h);
      }
      return 0;
    case WM_KEYDOWN:
      if (!k.hotkeys) return 0;
      switch (wp) {
        // Goes through WM_CLOSE, so the message callback sees the request and can stop it.
        case VK_ESCAPE: SendMessageA(hwnd, WM_CLOSE, 0, 0); break;
        case VK_PAUSE: TogglePause(); break;
        case VK_F3: DXUTToggleREF(); break;
        case VK_F8:
          k.wireframe = !k.wireframe;
          // Without a device only the flag changes, and CreateEnvironment applies it later.
          if (k.device)
            k.device->SetRenderState(D3DRS_FILLMODE, k.wireframe ? D3DFILL_WIREFRAME : D3DFILL_SOLID);
          break;
        default: break;
      }
      return 0;
    case WM_CLOSE:
      // The device goes first, so the lost and destroyed callbacks run while the window still
      // exists.
      ReleaseDevice();
      DestroyKitWindow();
      return 0;
    case WM_DESTROY:
      // Cleared before the widget is deleted, so events raised by the deletion are dropped in
      // SendToKit.
      k.windowAlive = false;
      if (k.widget && !k.exiting) {
        delete k.widget;
        k.widget = nullptr;
      }
      // Ends DXUTMainLoop, which leaves when it reads the WM_QUIT posted here.
      PostQuitMessage(0);
      return 0;
    default: return 0;
  }
}

void ShutdownAtExit() {
  // Set before the shutdown, because destroying the window leads to WM_DESTROY, which must then
  // leave the widget alone.
  K().exiting = true;
  DXUTShutdown(K().exitCode);
}

}  // namespace

// ---- internal API ------------------------------------------------------------------
namespace dxkit {

// A count above zero is used up by one per call: 2 fails twice and then passes. A negative count
// fails until it is cleared, and zero or no entry never fails.
bool ShouldFail(Fault fault) {
  auto& faults = K().faults;
  auto it = faults.find(fault);
  if (it == faults.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

void KitErrorBox(const char* text) {
  std::fprintf(stderr, "%s: %s\n", Utf8(K().title).c_str(), text);
  // The text has already gone to standard error, so it is not lost when boxes are turned off.
  if (K().msgBoxOnError) MessageBoxA(K().hwnd, text, Utf8(K().title).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace dxkit

// ---- public API -------------------------------------------------------------------------
void DXUTSetCallbackDeviceCreated(LPDXUTCALLBACKDEVICECREATED cb, void* ctx) {
  K().created = cb, K().createdCtx = ctx;
}
void DXUTSetCallbackDeviceReset(LPDXUTCALLBACKDEVICERESET cb, void* ctx) {
  K().reset = cb, K().resetCtx = ctx;
}
void DXUTSetCallbackDeviceLost(LPDXUTCALLBACKDEVICELOST cb, void* ctx) {
  K().lost = cb, K().lostCtx = ctx;
}
void DXUTSetCallbackDeviceDestroyed(LPDXUTCALLBACKDEVICEDESTROYED cb, void* ctx) {
  K().destroyed = cb, K().destroyedCtx = ctx;
}
void DXUTSetCallbackFrameMove(LPDXUTCALLBACKFRAMEMOVE cb, void* ctx) {
  K().frameMove = cb, K().frameMoveCtx = ctx;
}
void DXUTSetCallbackFrameRender(LPDXUTCALLBACKFRAMERENDER cb, void* ctx) {
  K().frameRender = cb, K().frameRenderCtx = ctx;
}
void DXUTSetCallbackKeyboard(LPDXUTCALLBACKKEYBOARD cb, void* ctx) {
  K().keyboard = cb, K().keyboardCtx = ctx;
}
void DXUTSetCallbackMouse(LPDXUTCALLBACKMOUSE cb, bool includeMouseMove, void* ctx) {
  K().mouse = cb, K().mouseMoves = includeMouseMove, K().mouseCtx = ctx;
}
void DXUTSetCallbackMsgProc(LPDXUTCALLBACKMSGPROC cb, void* ctx) {
  K().msgProc = cb, K().msgProcCtx = ctx;
}

HRESULT DXUTInit(bool, bool handleDefaultHotkeys, bool showMsgBoxOnError, bool) {
  Kit& k = K();
  k.hotkeys = handleDefaultHotkeys;
  k.msgBoxOnError = showMsgBoxOnError;
  // DXUTInit may be called again to change the options, but the exit handler must be registered
  // only once.
  if (!k.initialised) {
    k.initialised = true;
    // Runs before the destructors of objects built before the entry point.
    std::atexit(ShutdownAtExit);
  }
  EnsureApplication();
  qtui::InstallDefaultMessageBoxPresenter();
  k.clockStart = Now();
  return S_OK;
}

void DXUTSetCursorSettings(bool, bool) {}  // full screen only; the kit is windowed

// Read when the window is created and when it is sized for the device, so it belongs before
// DXUTCreateWindow.
void DXUTSetWindowSizable(bool sizable) { K().sizable = sizable; }

HRESULT DXUTCreateWindow(const wchar_t* windowTitle, HINSTANCE, HICON icon, HMENU, int x, int y) {
  Kit& k = K();
  // A second call succeeds and leaves the existing window and title as they are.
  if (k.windowAlive) return S_OK;
  EnsureApplication();
  k.title = windowTitle ? windowTitle : L"";
  WindowCreateInfo info;
  info.className = "Direct3DWindowClass";
  info.title = Utf8(k.title);
  info.proc = KitProc;
  k.hwnd = CreateLayerWindow(info);
  if (!k.hwnd) {
    // The layer has said why on standard error. Without a window the program
    // cannot run: it ends with a failure status instead of 0.
    if (k.exitCode == 0) k.exitCode = 1;
    return E_FAIL;
  }
  k.windowAlive = true;
  // A message from another thread or process wakes the Qt loop of this thread.
  SetThreadMessageWakeHook([dispatcher = QAbstractEventDispatcher::instance()] {
    if (dispatcher) dispatcher->wakeUp();
  });
  // The widget stays hidden until DXUTCreateDevice has a working device, so a failed start shows
  // no empty window.
  k.widget = new KitWidget;
  Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
  if (k.sizable) flags |= Qt::WindowMaximizeButtonHint;
  else flags |= Qt::MSWindowsFixedSizeDialogHint;
  k.widget->setWindowFlags(flags);
  k.widget->setWindowTitle(QString::fromStdWString(k.title));
  if (!icon) {
    QIcon qicon;
    for (const dxkit::Resource& r : dxkit::FindIconResources(0)) {
      QPixmap pixmap;
      // Pictures Qt cannot read are skipped. The rest go into one icon, from which Qt picks the
      // size it needs.
      if (pixmap.loadFromData(r.data, static_cast<uint>(r.size))) qicon.addPixmap(pixmap);
    }
    if (!qicon.isNull()) k.widget->setWindowIcon(qicon);
  }
  // The position is used only if both coordinates are given; otherwise the window system chooses.
  if (x != CW_USEDEFAULT && y != CW_USEDEFAULT) k.widget->move(x, y);
  return S_OK;
}

HRESULT DXUTCreateDevice(UINT adapterOrdinal, bool windowed, int suggestedWidth,
                         int suggestedHeight, LPDXUTCALLBACKISDEVICEACCEPTABLE isDeviceAcceptable,
                         LPDXUTCALLBACKMODIFYDEVICESETTINGS modifyDeviceSettings,
                         void* userContext) {
  Kit& k = K();
  if (!k.windowAlive && FAILED(DXUTCreateWindow())) return E_FAIL;
  // An existing device is kept, together with the callbacks it was created with.
  if (k.device) return S_OK;
  k.acceptable = isDeviceAcceptable;
  k.modify = modifyDeviceSettings;
  k.deviceCtx = userContext;
  k.settings.AdapterOrdinal = adapterOrdinal;

  D3DDEVTYPE type;
  // The hardware type is tried first and the reference type second. Only adapter 0 exists here, so
  // any other number ends in the error below.
  if (adapterOrdinal == 0 && Acceptable(D3DDEVTYPE_HAL, windowed)) {
    type = D3DDEVTYPE_HAL;
  } else if (adapterOrdinal == 0 && Acceptable(D3DDEVTYPE_REF, windowed)) {
    type = D3DDEVTYPE_REF;
  } else {
    FailWith("Could not find any compatible Direct3D devices.", DXUTEXIT_NOCOMPATIBLEDEVICES);
    return E_FAIL;
  }
  DXUTDeviceSettings s{};
  s.AdapterOrdinal = adapterOrdinal;
  s.DeviceType = type;
  s.AdapterFormat = D3DFMT_X8R8G8B8;
  s.BehaviorFlags = D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  int w = suggestedWidth, h = suggestedHeight;
  // If either size is missing both come from the window, so (800, 0) does not keep the 800.
  if ((w <= 0 || h <= 0) && k.widget) {
    w = k.widget->width();
    h = k.widget->height();
  }
  s.pp.BackBufferWidth = static_cast<UINT>(w > 0 ? w : 640);
  s.pp.BackBufferHeight = static_cast<UINT>(h > 0 ? h : 480);
  s.pp.BackBufferFormat = D3DFMT_X8R8G8B8;
  s.pp.BackBufferCount = 1;
  s.pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  s.pp.hDeviceWindow = k.hwnd;
  s.pp.Windowed = windowed ? TRUE : FALSE;
  s.pp.EnableAutoDepthStencil = TRUE;
  s.pp.AutoDepthStencilFormat = D3DFMT_D24X8;
  // The program may change the finished defaults before the window or device uses them. Refusing
  // here is a quiet cancel: no error box and no exit code.
  if (k.modify) {
    D3DCAPS9 caps{type, adapterOrdinal};
    if (!k.modify(&s, &caps, k.deviceCtx)) return E_ABORT;
  }
  // The device does not exist yet, so a size message caused by this cannot start a reset.
  ApplyWindowSize(s.pp.BackBufferWidth, s.pp.BackBufferHeight);
  HRESULT hr = CreateEnvironment(s);
  if (FAILED(hr)) return hr;
  // Restarts the clock after the created and reset callbacks, so their loading time does not count
  // and the first frame starts near 0.
  k.clockStart = Now();
  k.time = k.lastTime = 0;
  k.pausedTotal = 0;
  if (k.widget) k.widget->show();
  return S_OK;
}

void DXUTRender3DEnvironment() {
  Kit& k = K();
  if (!k.device) return;
  HRESULT hr = k.device->TestCooperativeLevel();
  if (hr == D3DERR_DEVICELOST) return;
  // Covers a device that asks for a reset and one whose earlier reset was put off. It comes before
  // the pause test, so a paused or minimised program also gets its device back.
  if (hr == D3DERR_DEVICENOTRESET || !k.objectsReset) {
    if (!ResetDevice(0, 0)) return;
  }
  // The time is not updated on skipped frames, so the next drawn frame gets the whole gap as its
  // elapsed time unless the time was paused too.
  if (k.minimised || k.renderingPaused) return;
  UpdateTime();
  if (k.frameMove) k.frameMove(k.device, k.time, k.elapsed, k.frameMoveCtx);
  if (k.frameRender) k.frameRender(k.device, k.time, k.elapsed, k.frameRenderCtx);
  if (!k.device) return;  // a callback ended the program
  hr = k.device->Present(nullptr, nullptr, 0, nullptr);
  // Moves the device from lost to waiting for a reset, the state from which the next frame can
  // recover it.
  if (hr == D3DERR_DEVICELOST) k.device->state()->health = dxkit::DeviceHealth::NotReset;
  ++k.frames;
}

HRESULT DXUTMainLoop(HACCEL) {
  Kit& k = K();
  if (!k.windowAlive || !k.device) {
    // Take a WM_QUIT the kit left behind, so a later loop does not see it.
    MSG msg;
    // Only WM_QUIT is removed; other posted messages stay in the queue.
    while (PeekMessageA(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    return E_FAIL;
  }
  double rate = 60.0;
  // Without a screen, or with a reported rate below 20, the loop runs at 60 frames a second.
  if (QScreen* screen = QGuiApplication::primaryScreen(); screen && screen->refreshRate() >= 20)
    rate = screen->refreshRate();
  const double period = 1.0 / rate;
  // Nothing is connected to the timer. Its only task is to end the wait for events in time for the
  // next frame.
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  double next = RealSeconds();
  for (;;) {
    // Qt input is handled first and reaches KitProc directly. Posted messages follow, so a quit
    // caused by that input is noticed before another frame is drawn.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    MSG msg;
    bool quit = false;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    if (quit) break;
    const double now = RealSeconds();
    if (now >= next) {
      DXUTRender3DEnvironment();
      // Adding the period to the planned time, not to the current one, keeps the average rate
      // exact. After a long delay the missed frames are dropped: with a period of 16, a plan of
      // 100 and now 150, the next is 166 and not 116.
      next += period;
      if (next < now) next = now + period;
      continue;
    }
    // The fraction of a millisecond is cut off, so 7.9 waits 7 and the loop comes round again. The
    // minimum of 1 keeps it from spinning without a wait.
    timer.start(std::max(1, static_cast<int>((next - now) * 1000)));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    timer.stop();
  }
  return S_OK;
}

void DXUTShutdown(int exitCode) {
  Kit& k = K();
  ReleaseDevice();
  if (k.windowAlive) {
    DestroyWindow(k.hwnd);
    MSG msg;  // the WM_QUIT of the destruction
    while (PeekMessageA(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }
  // A failure recorded earlier wins; the argument counts only if there was none.
  if (k.exitCode == 0) k.exitCode = exitCode;
}

HWND DXUTGetHWND() { return K().hwnd; }
IDirect3D9* DXUTGetD3DObject() { return &D3D(); }
IDirect3DDevice9* DXUTGetD3DDevice() { return K().device; }
// Points at the kit's own copy, whose contents change with each reset.
const D3DSURFACE_DESC* DXUTGetBackBufferSurfaceDesc() { return &K().backBuffer; }
DXUTDeviceSettings DXUTGetDeviceSettings() { return K().settings; }
const wchar_t* DXUTGetWindowTitle() { return K().title.c_str(); }
int DXUTGetExitCode() { return K().exitCode; }
double DXUTGetTime() { return K().time; }
float DXUTGetElapsedTime() { return K().elapsed; }
bool DXUTIsTimePaused() { return K().timePaused; }
bool DXUTIsWindowed() { return K().settings.pp.Windowed != FALSE; }
bool DXUTGetWireframeMode() { return K().wireframe; }

void DXUTPause(bool pauseTime, bool pauseRendering) {
  // Toggles only on a real change, so asking twice for a pause does not move its start.
  if (pauseTime != K().timePaused) TogglePause();
  K().renderingPaused = pauseRendering;
}

void DXUTToggleREF() {
  Kit& k = K();
  if (!k.device) return;
  const D3DDEVTYPE other = k.settings.DeviceType == D3DDEVTYPE_HAL ? D3DDEVTYPE_REF : D3DDEVTYPE_HAL;
  if (!Acceptable(other, k.settings.pp.Windowed != FALSE)) return;
  // A copy, because CreateEnvironment overwrites the kit's settings with what it is given.
  DXUTDeviceSettings s = k.settings;
  s.DeviceType = other;
  // The old device and its objects go completely before the new one is made, so the program sees
  // lost, destroyed, created and reset in that order.
  ReleaseDevice();
  // The old device is already gone, so a failure here ends the program. The window may have been
  // destroyed on the way, which DestroyKitWindow checks.
  if (FAILED(CreateEnvironment(s))) DestroyKitWindow();
}

// Returns hr unchanged, so a caller can report and return an error in one expression.
HRESULT DXUTTrace(const char* file, DWORD line, HRESULT hr, const wchar_t* msg, bool popMsgBox) {
  std::string name = file ? file : "";
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  const std::string text = Utf8(msg ? msg : L"");
  // Needs 11 characters: 0x, eight digits and the end mark.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
  std::fprintf(stderr, "%s(%u): %s hr=%s (%s)\n", name.c_str(), static_cast<unsigned>(line),
               text.c_str(), DXGetErrorString(hr), code);
  if (popMsgBox && K().msgBoxOnError) {
    const std::string box = "File: " + name + "\nLine: " + std::to_string(line) +
                            "\nError Code: " + DXGetErrorString(hr) + " (" + code +
                            ")\nCalling: " + text;
    MessageBoxA(K().hwnd, box.c_str(), "Unexpected error encountered", MB_OK | MB_ICONERROR);
  }
  return hr;
}

// ---- test access ---------------------------------------------------------------------------
namespace dxkit::testing {

QImage BackBufferImage() {
  if (!K().device) return {};
  // Shows what has been drawn so far, also before it is presented. The copy is detached, so later
  // drawing does not change it.
  return K().device->state()->backBuffer->state()->image.copy();
}

QImage PresentedImage() { return K().presented.copy(); }

QImage SurfaceImage(IDirect3DSurface9* surface) {
  return surface ? surface->state()->image.copy() : QImage();
}

// An empty function brings back the real clock. The start time is not adjusted, so a new clock is
// best set before DXUTCreateDevice, which reads it afresh.
void SetClock(std::function<double()> seconds) { K().clock = std::move(seconds); }

void LoseDevice() {
  // The next frame then runs the lost and reset callbacks as after a real loss.
  if (K().device) K().device->state()->health = DeviceHealth::NotReset;
}

// Replaces any count left from before and does not add to it.
void FailCalls(Fault fault, int count) { K().faults[fault] = count; }
void ClearFaults() { K().faults.clear(); }
int FrameCount() { return K().frames; }

void ResetKit() {
  // The device and window have to go first, because the assignment below overwrites the only
  // pointers to them.
  DXUTShutdown(0);
  const bool initialised = K().initialised;
  K() = Kit{};
  // The exit handler stays registered for the whole process, so the flag is kept to stop DXUTInit
  // from adding another.
  K().initialised = initialised;
}

}  // namespace dxkit::testing
