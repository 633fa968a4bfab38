/*
 * These tests run the kit as a program would, with callbacks, a real window and a main loop, and
 * check which callbacks run and in what order. The callbacks write short strings to one global
 * list, and global switches make them refuse a device, fail a reset or swallow a key. Message
 * boxes go to a recorder, so their text can be read and nobody has to close them. The remaining
 * tests cover the choice of box presenter and a start without a window.
 */
#include "dxkit/dxut.h"
#include "dxkit/testing.h"
#include "env_override.h"

#include "qtui/messagebox.h"

#include "win/messagebox.h"
#include "win/names.h"
#include "win/window.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// posix_spawn needs the environment handed over explicitly, and the helper process gets this one.
extern char** environ;

namespace {

// The presenter a box goes to when neither the program nor the environment
// chose one.
std::shared_ptr<MessageBoxPresenter> UnchosenPresenter() {
  // The value is copied into a string because the pointer from getenv need not survive the
  // unsetenv below.
  const std::string saved = std::getenv("VELKON_MESSAGEBOX") ? std::getenv("VELKON_MESSAGEBOX") : "";
  unsetenv("VELKON_MESSAGEBOX");
  auto presenter = CurrentMessageBoxPresenter();
  if (!saved.empty()) setenv("VELKON_MESSAGEBOX", saved.c_str(), 1);
  return presenter;
}

TEST(KitBoxesTest, ProgramsShowQtBoxesFromTheStartUnlessTheEnvironmentChoosesOtherwise) {
  EXPECT_NE(std::dynamic_pointer_cast<qtui::QtMessageBoxPresenter>(UnchosenPresenter()), nullptr);
  // With the default presenter cleared, only DXUTInit can have put the Qt one back.
  SetDefaultMessageBoxPresenter(nullptr);
  DXUTInit(false, true, true, false);
  EXPECT_NE(std::dynamic_pointer_cast<qtui::QtMessageBoxPresenter>(UnchosenPresenter()), nullptr);
  // Tests and scripts choose the recorder; it still wins.
  setenv("VELKON_MESSAGEBOX", "record", 1);
  EXPECT_EQ(CurrentMessageBoxPresenter().get(), &MessageBoxRecorder());
  dxkit::testing::ResetKit();
}

// Tests clear this list just before the step they look at, so that it holds the calls of that step
// alone.
std::vector<std::string> g_calls;
bool g_acceptHal = true;
bool g_acceptRef = true;
bool g_failReset = false;
bool g_swallowKeys = false;
IDirect3DVertexBuffer9* g_leak = nullptr;
std::shared_ptr<RecordingMessageBoxPresenter> g_boxes;

// The kit asks this for each device it considers, and the two switches let a test turn down either
// type alone or both.
bool Acceptable(D3DCAPS9* caps, D3DFORMAT, D3DFORMAT, bool, void*) {
  return caps->DeviceType == D3DDEVTYPE_HAL ? g_acceptHal : g_acceptRef;
}
HRESULT Created(IDirect3DDevice9*, const D3DSURFACE_DESC*, void*) {
  g_calls.push_back("created");
  return S_OK;
}
// The call is recorded before it may fail, so a failed reset still shows in the list with the size
// that was tried.
HRESULT Reset(IDirect3DDevice9*, const D3DSURFACE_DESC* bb, void*) {
  g_calls.push_back("reset " + std::to_string(bb->Width) + "x" + std::to_string(bb->Height));
  return g_failReset ? E_FAIL : S_OK;
}
void Lost(void*) { g_calls.push_back("lost"); }
void Destroyed(void*) { g_calls.push_back("destroyed"); }
void Move(IDirect3DDevice9*, double, float, void*) { g_calls.push_back("move"); }
void Render(IDirect3DDevice9*, double, float, void*) { g_calls.push_back("render"); }
// Of the buttons only the left one is recorded, together with the position.
void Mouse(bool l, bool, bool, bool, bool, int, int x, int y, void*) {
  g_calls.push_back("mouse " + std::to_string(l) + " " + std::to_string(x) + "," + std::to_string(y));
}
void Keyboard(UINT key, bool down, bool, void*) {
  g_calls.push_back("key " + std::to_string(key) + (down ? " down" : " up"));
}
// Only the left press is recorded, to keep the lists short. Setting noFurther keeps the kit from
// handling the key itself.
LRESULT Messages(HWND, UINT msg, WPARAM, LPARAM, bool* noFurther, void*) {
  if (msg == WM_LBUTTONDOWN) g_calls.push_back("msg lbuttondown");
  if (g_swallowKeys && msg == WM_KEYDOWN) *noFurther = true;
  return 0;
}

class KitTest : public ::testing::Test {
 protected:
  // The globals outlive a single test, so they all return to their defaults here. The recorder and
  // the callbacks are in place before DXUTInit, so nothing the kit does from then on goes unseen.
  void SetUp() override {
    g_calls.clear();
    g_acceptHal = g_acceptRef = true;
    g_failReset = g_swallowKeys = false;
    g_boxes = std::make_shared<RecordingMessageBoxPresenter>();
    SetMessageBoxPresenter(g_boxes);
    DXUTSetCallbackDeviceCreated(Created);
    DXUTSetCallbackDeviceReset(Reset);
    DXUTSetCallbackDeviceLost(Lost);
    DXUTSetCallbackDeviceDestroyed(Destroyed);
    DXUTSetCallbackFrameMove(Move);
    DXUTSetCallbackFrameRender(Render);
    DXUTSetCallbackMouse(Mouse, true);
    DXUTSetCallbackKeyboard(Keyboard);
    DXUTSetCallbackMsgProc(Messages);
    DXUTInit(false, true, true, false);
    ASSERT_EQ(DXUTCreateWindow(L"Kit"), S_OK);
  }
  void TearDown() override {
    dxkit::testing::ResetKit();
    SetMessageBoxPresenter(nullptr);
  }
  HRESULT Create() { return DXUTCreateDevice(0, true, 100, 80, Acceptable); }
};

TEST_F(KitTest, DeviceLifeCycleThroughLossReferenceSwitchAndShutdown) {
  ASSERT_EQ(Create(), S_OK);
  // Creating the device also runs the first reset callback, so a program can put all its
  // size-dependent setup there.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"created", "reset 100x80"}));
  EXPECT_EQ(DXUTGetDeviceSettings().DeviceType, D3DDEVTYPE_HAL);
  g_calls.clear();
  DXUTRender3DEnvironment();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"move", "render"}));

  g_calls.clear();
  dxkit::testing::LoseDevice();
  // A lost device is restored inside the next frame call, and that same call still draws the
  // frame.
  DXUTRender3DEnvironment();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"lost", "reset 100x80", "move", "render"}));

  g_calls.clear();
  // 114 is the code of F3. Changing the device type takes a new device, hence the full lost,
  // destroyed, created, reset sequence, with the size kept.
  SendMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_F3, 0);
  EXPECT_EQ(DXUTGetDeviceSettings().DeviceType, D3DDEVTYPE_REF);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"key 114 down", "lost", "destroyed", "created",
                                               "reset 100x80"}));

  g_calls.clear();
  // A new window size needs only a reset; the device object itself stays.
  SendMessageA(DXUTGetHWND(), WM_SIZE, SIZE_RESTORED, MAKELPARAM(120, 90));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"lost", "reset 120x90"}));
  EXPECT_EQ(DXUTGetBackBufferSurfaceDesc()->Width, 120u);

  g_calls.clear();
  DXUTShutdown();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"lost", "destroyed"}));
  EXPECT_EQ(DXUTGetExitCode(), 0);
  EXPECT_EQ(g_boxes->Count(), 0u);
}

TEST_F(KitTest, F3StaysWhenTheOtherDeviceIsNotAcceptableAndF8TogglesWireframe) {
  // The switch is refused before the running device is touched, so the key press is the only call
  // recorded.
  g_acceptRef = false;
  ASSERT_EQ(Create(), S_OK);
  g_calls.clear();
  SendMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_F3, 0);
  EXPECT_EQ(DXUTGetDeviceSettings().DeviceType, D3DDEVTYPE_HAL);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"key 114 down"}));
  DWORD fill = 0;
  // The state is read back from the device itself; the first press turns wire-frame on and the
  // second turns it off.
  SendMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_F8, 0);
  DXUTGetD3DDevice()->GetRenderState(D3DRS_FILLMODE, &fill);
  EXPECT_EQ(fill, static_cast<DWORD>(D3DFILL_WIREFRAME));
  SendMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_F8, 0);
  DXUTGetD3DDevice()->GetRenderState(D3DRS_FILLMODE, &fill);
  EXPECT_EQ(fill, static_cast<DWORD>(D3DFILL_SOLID));
}

TEST_F(KitTest, PauseStopsTheClockButNotTheFrames) {
  double now = 10.0;
  // The clock reads the local variable by reference, so assigning to now moves the kit's time.
  // Time counts from device creation at 10.0, so 11.0 reads as 1.0.
  dxkit::testing::SetClock([&] { return now; });
  ASSERT_EQ(Create(), S_OK);
  now = 11.0;
  DXUTRender3DEnvironment();
  EXPECT_DOUBLE_EQ(DXUTGetTime(), 1.0);
  SendMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_PAUSE, 0);
  now = 15.0;
  const int frames = dxkit::testing::FrameCount();
  // While paused a frame is still drawn, but the time stays at 1.0 and the elapsed time is 0.
  DXUTRender3DEnvironment();
  EXPECT_EQ(dxkit::testing::FrameCount(), frames + 1);
  EXPECT_DOUBLE_EQ(DXUTGetTime(), 1.0);
  EXPECT_FLOAT_EQ(DXUTGetElapsedTime(), 0.0f);
  SendMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_PAUSE, 0);
  // The pause lasted from 11.0 to 15.0. Those four seconds are left out, so 15.5 reads as 1.0 +
  // 0.5.
  now = 15.5;
  DXUTRender3DEnvironment();
  EXPECT_DOUBLE_EQ(DXUTGetTime(), 1.5);
  // The clock refers to a local variable that ends with this body, before TearDown runs, so it
  // must be removed here.
  dxkit::testing::SetClock({});
}

TEST_F(KitTest, MouseCallbackSeesMessagesBeforeTheMessageCallback) {
  ASSERT_EQ(Create(), S_OK);
  g_calls.clear();
  SendMessageA(DXUTGetHWND(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(7, 9));
  SendMessageA(DXUTGetHWND(), WM_MOUSEMOVE, 0, MAKELPARAM(8, 9));
  // The move shows up once because Messages records presses only.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mouse 1 7,9", "msg lbuttondown", "mouse 0 8,9"}));
}

TEST_F(KitTest, EscapeEndsTheMainLoopUnlessTheProgramTookTheKey) {
  ASSERT_EQ(Create(), S_OK);
  g_swallowKeys = true;
  // The program's message callback marks the key as handled, so Escape does not close the window.
  SendMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(IsWindow(DXUTGetHWND()));
  g_swallowKeys = false;
  g_calls.clear();
  // The message is posted, not sent, so that the main loop itself has to fetch it and then end.
  PostMessageA(DXUTGetHWND(), WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_EQ(DXUTMainLoop(), S_OK);
  EXPECT_FALSE(IsWindow(DXUTGetHWND()));
  // The loop may draw frames in between, so only the first call and the last two are checked.
  EXPECT_EQ(g_calls.front(), "key 27 down");
  EXPECT_EQ(g_calls[g_calls.size() - 2], "lost");
  EXPECT_EQ(g_calls.back(), "destroyed");
  EXPECT_EQ(DXUTGetExitCode(), 0);
}

TEST_F(KitTest, QuitFromAnotherProcessEndsTheMainLoop) {
  ASSERT_EQ(Create(), S_OK);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(DXUTGetHWND()));
  std::string peer = WINDOW_PEER;
  // 18 is WM_QUIT in decimal, while the window handle goes over as eight hex digits. The arguments
  // are arrays because argv takes pointers to non-const characters.
  char post[] = "post", quit[] = "18", zero[] = "0";
  char* argv[] = {peer.data(), post, hex, quit, zero, zero, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // Waiting for the helper to exit makes sure that the message was posted before the loop starts.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  g_calls.clear();
  EXPECT_EQ(DXUTMainLoop(), S_OK);
  // The window stays; the device goes at shutdown.
  EXPECT_TRUE(IsWindow(DXUTGetHWND()));
  EXPECT_EQ(DXUTGetExitCode(), 0);
}

TEST_F(KitTest, NoAcceptableDeviceShowsTheKitMessageAndTheLoopReturnsAtOnce) {
  g_acceptHal = g_acceptRef = false;
  // Both device types are refused, so creation fails after one box, which carries the window's
  // title as its caption.
  EXPECT_TRUE(FAILED(Create()));
  ASSERT_EQ(g_boxes->Count(), 1u);
  const MessageBoxRequest box = g_boxes->Boxes()[0];
  EXPECT_EQ(box.text, "Could not find any compatible Direct3D devices.");
  EXPECT_EQ(box.caption, "Kit");
  EXPECT_EQ(box.icon(), MB_ICONERROR);
  EXPECT_EQ(DXUTGetExitCode(), DXUTEXIT_NOCOMPATIBLEDEVICES);
  // The window outlives the failure, yet the main loop refuses to run without a device.
  EXPECT_NE(DXUTGetHWND(), 0u);
  EXPECT_TRUE(FAILED(DXUTMainLoop()));
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(KitTest, FailedResetEndsTheProgramAsAClosedWindow) {
  ASSERT_EQ(Create(), S_OK);
  g_failReset = true;
  g_calls.clear();
  SendMessageA(DXUTGetHWND(), WM_SIZE, SIZE_RESTORED, MAKELPARAM(50, 40));
  // The failed reset is followed by a second lost call and then destroyed, so the lost callback
  // must cope with objects that were never rebuilt.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"lost", "reset 50x40", "lost", "destroyed"}));
  ASSERT_EQ(g_boxes->Count(), 1u);
  EXPECT_EQ(g_boxes->Boxes()[0].text, "Failed resetting Direct3D device objects.");
  EXPECT_EQ(DXUTGetExitCode(), DXUTEXIT_RESETTINGDEVICEOBJECTS);
  EXPECT_EQ(DXUTGetD3DDevice(), nullptr);
  MSG msg;
  // The kit asks the program to end by posting WM_QUIT. Taking the message out of the queue also
  // keeps it from ending the loop of a later test.
  EXPECT_TRUE(PeekMessageA(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(KitTest, UnreleasedObjectsAreReportedWhenTheDeviceGoes) {
  ASSERT_EQ(Create(), S_OK);
  // The reference is kept on purpose, so that the device still has an object outstanding at
  // shutdown.
  ASSERT_EQ(DXUTGetD3DDevice()->CreateVertexBuffer(16, 0, D3DFVF_XYZ, D3DPOOL_MANAGED, &g_leak, nullptr),
            S_OK);
  DXUTShutdown();
  ASSERT_EQ(g_boxes->Count(), 1u);
  EXPECT_NE(g_boxes->Boxes()[0].text.find("non-zero reference count"), std::string::npos);
  EXPECT_EQ(DXUTGetExitCode(), DXUTEXIT_NONZEROREFCOUNT);
  // The test still owns its reference and gives it up once the report has been checked.
  g_leak->Release();
}

TEST_F(KitTest, ErrorTraceShowsABoxOnlyWhenAskedAndAllowed) {
  // Both macros hand back the code they are given, so they can wrap a return value; only the
  // second one asks for a box.
  EXPECT_EQ(DXUT_ERR(L"quiet()", E_FAIL), E_FAIL);
  EXPECT_EQ(g_boxes->Count(), 0u);
  EXPECT_EQ(DXUT_ERR_MSGBOX(L"loud()", D3DERR_INVALIDCALL), D3DERR_INVALIDCALL);
  ASSERT_EQ(g_boxes->Count(), 1u);
  const std::string text = g_boxes->Boxes()[0].text;
  EXPECT_NE(text.find("kit_test.cpp"), std::string::npos);
  EXPECT_NE(text.find("D3DERR_INVALIDCALL"), std::string::npos);
  EXPECT_NE(text.find("loud()"), std::string::npos);
  // The third argument allows boxes for errors. With it false the same macro stays silent, and the
  // count remains at 1.
  DXUTInit(false, true, false, false);
  DXUT_ERR_MSGBOX(L"loud()", E_FAIL);
  EXPECT_EQ(g_boxes->Count(), 1u);
}

// Without a window (here: the private directory for window endpoints is open
// to others) the program cannot run: the device is not made, the loop returns
// at once and the exit code says it failed.
TEST(KitStartTest, AWindowThatCannotBeMadeEndsTheProgramWithAFailure) {
  // mkdtemp writes the final name over the X characters, so this must be an array that can be
  // changed.
  char tmpl[] = "/tmp/velkon-kit-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // Qt's fallback for a missing runtime directory, runtime-<user>, goes
  // with the home rather than into the user's TMPDIR.
  ASSERT_EQ(mkdir((home + "/tmp").c_str(), 0700), 0);
  {
    // The overrides live until the end of this block, so the directory is removed only after they
    // are gone.
    const EnvOverride noRuntime("XDG_RUNTIME_DIR", nullptr);
    const EnvOverride homeHere("HOME", home.c_str());
    const EnvOverride tmpHere("TMPDIR", (home + "/tmp").c_str());
    // The path is asked for after the overrides, so that it lies under the temporary home and the
    // chmod below does not touch the user's own directory.
    const std::string dir = PrivateDirectory();
    ASSERT_FALSE(dir.empty());
    // Mode 0755 lets other users read and enter the directory, which is the condition that makes
    // window creation fail.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

    auto boxes = std::make_shared<RecordingMessageBoxPresenter>();
    SetMessageBoxPresenter(boxes);
    DXUTInit(false, true, true, false);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(FAILED(DXUTCreateWindow(L"Kit")));
    EXPECT_TRUE(FAILED(DXUTCreateDevice(0, true, 100, 80, Acceptable)));
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Position 0 means that the message comes first in the error output, with nothing printed
    // ahead of it.
    EXPECT_EQ(said.find("window endpoint: " + dir + " is open to other users"), 0u) << said;
    EXPECT_EQ(DXUTGetHWND(), 0u);
    EXPECT_EQ(DXUTGetD3DDevice(), nullptr);
    EXPECT_TRUE(FAILED(DXUTMainLoop()));
    DXUTShutdown();
    // Shutdown does not turn the failed start into a success: the exit code stays 1.
    EXPECT_EQ(DXUTGetExitCode(), 1);

    dxkit::testing::ResetKit();
    SetMessageBoxPresenter(nullptr);
  }
  // With an error code argument, a failed removal does not throw and so cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
