// Windows, window handles and per-thread message queues of the Win32 stand-in.
//
// A window is a record the layer keeps: a 32-bit handle, a class name, a
// title, the thread that created it and a window procedure. Handles are
// unique across the processes of the machine and never 0.
//
// Each thread that creates a window, or asks for messages, has one message
// queue. A message posted to a window of this process goes into its owning
// thread's queue. A message to a window of another process travels as one
// datagram over a unix socket named after the handle, in a directory only the
// user can enter (so another user can neither take a window's name nor reach
// it); the receiving process accepts it only from a sender of its own user id
// and puts it into the owning thread's queue. Only PostMessageA crosses processes; pointer
// values in wParam/lParam mean nothing on the other side.
//
// A thread that runs another event loop (Qt) registers a wake hook, so that a
// message posted to it from any thread or process wakes that loop, which then
// drains the queue with PeekMessageA.
#pragma once

#include "win/module.h"
#include "win/types.h"

#include <functional>
#include <string>

// ---- resource and window-related handles --------------------------------------
struct HICON__;
using HICON = HICON__*;
struct HMENU__;
using HMENU = HMENU__*;
struct HACCEL__;
using HACCEL = HACCEL__*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPCWSTR = const wchar_t*;

// A resource identified by number rather than name.
inline LPCSTR MAKEINTRESOURCEA(WORD id) {
  return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(id));
}
inline LPCWSTR MAKEINTRESOURCEW(WORD id) {
  return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id));
}
// True when a resource "name" is really a number (MAKEINTRESOURCE).
template <typename Char>
inline bool IS_INTRESOURCE(const Char* name) {
  return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0;
}

inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// ---- messages ------------------------------------------------------------------
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_XBUTTONDOWN = 0x020B;
inline constexpr UINT WM_XBUTTONUP = 0x020C;
inline constexpr UINT WM_XBUTTONDBLCLK = 0x020D;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_ENTERSIZEMOVE = 0x0231;
inline constexpr UINT WM_EXITSIZEMOVE = 0x0232;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr UINT WM_MOUSEFIRST = WM_MOUSEMOVE;
inline constexpr UINT WM_MOUSELAST = WM_XBUTTONDBLCLK;

// WM_SIZE wParam.
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;

// Mouse-message wParam key states.
inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;
inline constexpr WPARAM MK_MBUTTON = 0x0010;
inline constexpr WPARAM MK_XBUTTON1 = 0x0020;
inline constexpr WPARAM MK_XBUTTON2 = 0x0040;
inline constexpr int WHEEL_DELTA = 120;

// Virtual-key codes (letters and digits are their upper-case ASCII codes).
inline constexpr WPARAM VK_BACK = 0x08;
inline constexpr WPARAM VK_TAB = 0x09;
inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_SHIFT = 0x10;
inline constexpr WPARAM VK_CONTROL = 0x11;
inline constexpr WPARAM VK_MENU = 0x12;
inline constexpr WPARAM VK_PAUSE = 0x13;
inline constexpr WPARAM VK_ESCAPE = 0x1B;
inline constexpr WPARAM VK_SPACE = 0x20;
inline constexpr WPARAM VK_PRIOR = 0x21;
inline constexpr WPARAM VK_NEXT = 0x22;
inline constexpr WPARAM VK_END = 0x23;
inline constexpr WPARAM VK_HOME = 0x24;
inline constexpr WPARAM VK_LEFT = 0x25;
inline constexpr WPARAM VK_UP = 0x26;
inline constexpr WPARAM VK_RIGHT = 0x27;
inline constexpr WPARAM VK_DOWN = 0x28;
inline constexpr WPARAM VK_INSERT = 0x2D;
inline constexpr WPARAM VK_DELETE = 0x2E;
inline constexpr WPARAM VK_F1 = 0x70;
inline constexpr WPARAM VK_F2 = 0x71;
inline constexpr WPARAM VK_F3 = 0x72;
inline constexpr WPARAM VK_F4 = 0x73;
inline constexpr WPARAM VK_F5 = 0x74;
inline constexpr WPARAM VK_F6 = 0x75;
inline constexpr WPARAM VK_F7 = 0x76;
inline constexpr WPARAM VK_F8 = 0x77;
inline constexpr WPARAM VK_F9 = 0x78;
inline constexpr WPARAM VK_F10 = 0x79;
inline constexpr WPARAM VK_F11 = 0x7A;
inline constexpr WPARAM VK_F12 = 0x7B;

// PeekMessageA removal flags.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
  return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
// Signed client coordinates of a mouse message.
constexpr int GET_X_LPARAM(LPARAM lp) { return static_cast<short>(LOWORD(static_cast<std::uintptr_t>(lp))); }
constexpr int GET_Y_LPARAM(LPARAM lp) { return static_cast<short>(HIWORD(static_cast<std::uintptr_t>(lp))); }
constexpr short GET_WHEEL_DELTA_WPARAM(WPARAM wp) { return static_cast<short>(HIWORD(wp)); }

struct POINT {
  LONG x;
  LONG y;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// ---- windows --------------------------------------------------------------------
// The layer calls a window's procedure on the window's owning thread.
using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

struct WindowCreateInfo {
  std::string className;
  std::string title;
  WindowProc proc;      // may be empty: messages are then dropped
  HWND owner = 0;       // an owned window is still top level
  bool topLevel = true; // false for child windows (not enumerated)
};

// Creates a window owned by the calling thread and opens its cross-process
// endpoint. Returns 0 (GetLastError set) when the endpoint cannot be opened.
HWND CreateLayerWindow(const WindowCreateInfo& info);

// Sends WM_DESTROY to the procedure (on the owning thread), then forgets the
// window: later messages to the handle fail. FALSE for an unknown handle or
// when called on another thread than the owner.
BOOL DestroyWindow(HWND window);

// Default handling: WM_CLOSE destroys the window; everything else gives 0.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// TRUE while the handle names a live window, in this process or another one
// of the same user.
BOOL IsWindow(HWND window);

// Title and class of a window of this process.
BOOL SetWindowTextA(HWND window, const char* text);
int GetWindowTextA(HWND window, char* buffer, int size);
int GetClassNameA(HWND window, char* buffer, int size);

// Owning thread id (and process id through `processId`) of a window of this process; 0
// for an unknown handle.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

// The first top-level window of this process whose class and title match; a
// null argument matches any. Windows of other processes are not searched.
HWND FindWindowA(const char* className, const char* windowName);

// Calls `callback` for each top-level window of this process, in creation
// order, until it returns FALSE. Windows created or destroyed by the callback
// do not disturb the walk.
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM param);
BOOL EnumWindows(WNDENUMPROC callback, LPARAM param);

// ---- messages ------------------------------------------------------------------------
// Queues a message for the window's owning thread, in this process or another.
// FALSE (and GetLastError) for an unknown window or a refused delivery.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Queues a window-less message for a thread of this process. FALSE when the
// thread has no queue.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
inline BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostThreadMessageA(threadId, message, wParam, lParam);
}

// Calls the window procedure and returns its result. On the owning thread the
// call is direct; from another thread of this process the message is handed
// to the owner, which runs it the next time it looks at its queue, and the
// caller waits (answering messages sent to its own thread meanwhile). Windows
// of other processes cannot be sent to: 0 with ERROR_ACCESS_DENIED.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Posts WM_QUIT with `exitCode` as wParam to the calling thread's queue.
void PostQuitMessage(int exitCode);

// Takes (PM_REMOVE) or looks at the oldest queued message of the calling
// thread whose window (0: any, including thread messages) and message number
// match. Messages sent from other threads are answered first.
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);

// Waits for a matching message. Returns 0 for WM_QUIT, -1 for a bad argument,
// otherwise nonzero.
BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax);

// Keyboard translation is not needed by the layer's users: always FALSE.
BOOL TranslateMessage(const MSG* msg);

// Calls the procedure of msg->hwnd (a window of the calling thread) and
// returns its result; 0 for thread messages and foreign windows.
LRESULT DispatchMessageA(const MSG* msg);

// Waits up to `milliseconds` until the calling thread's queue holds a message.
// TRUE when it does.
BOOL WaitMessageTimeout(DWORD milliseconds);

// Registers the calling thread's wake hook (empty to remove). It is called,
// from any thread, whenever a message is queued for this thread.
void SetThreadMessageWakeHook(std::function<void()> hook);

// ---- internal, exposed for tests -------------------------------------------------------
namespace win_window_detail {
// The uid check applied to every datagram: only the process's own user, and
// never the overflow uid (a sender unmapped in our user namespace).
bool SenderAllowed(unsigned senderUid);
unsigned OverflowUid();
// Where the endpoints live: $XDG_RUNTIME_DIR/velkon when that runtime directory
// is private to the user, else /tmp/velkon-<uid>; made mode 0700 and used only
// when it is the user's own and closed to others (empty otherwise, and then no
// window can be reached from another process).
std::string EndpointDirectory();
// File name of a window's endpoint (a datagram socket) in that directory.
std::string EndpointName(HWND window);
}  // namespace win_window_detail
