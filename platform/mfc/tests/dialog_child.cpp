// A console host of the dialog layer: no Qt application of its own. Shows a
// dialog (clicked OK through the test driver when it appears) and a box
// (answered by WM_COMMAND IDRETRY from another thread), then prints
// "result=<dialog> box=<box> app=<0|1>".
#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "mfc/dialog.h"
#include "mfc/testing.h"

namespace {
CWinApp theApp("child");
const DialogResource kChild(100, DialogTemplate{"Child dialog", 100, 40,
                                                DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                                "MS Shell Dlg", 8, {DefPushButton("OK", IDOK, 50, 20, 40, 14)}});
}  // namespace

int main() {
  mfc::testing::ScriptNextDialog([](mfc::testing::DialogDriver& d) { d.Click(IDOK); });
  CDialog dialog(100);
  const INT_PTR result = dialog.DoModal();

  std::atomic<bool> done{false};
  std::thread closer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
      if (HWND h = FindWindowA("#32770", "child")) {
        SendMessageA(h, WM_COMMAND, IDRETRY, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const int box = AfxMessageBox("Select USB-CAN adapter from list", MB_RETRYCANCEL);
  done = true;
  closer.join();
  std::printf("result=%d box=%d app=%d\n", static_cast<int>(result), box,
              QCoreApplication::instance() != nullptr ? 1 : 0);
  return 0;
}
