// Shows one box through the Qt presenter in a process that has no Qt
// application, answers it with WM_COMMAND IDCANCEL if it appears as a window,
// and prints "answer=<id> app=<0|1>".
// With the argument "exit": makes a Qt application, readies the presenter and
// shows one box while the process exits.
#include "qtui/messagebox.h"
#include "win/window.h"

#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

void BoxAtExit() { MessageBoxA(0, "left over", "Exit box", MB_OK | MB_ICONERROR); }

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "exit") == 0) {
    std::atexit(BoxAtExit);
    new QApplication(argc, argv);
    qtui::InstallDefaultMessageBoxPresenter();
    return 0;
  }
  qtui::InstallDefaultMessageBoxPresenter();
  std::atomic<bool> answered{false};
  std::thread closer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answered && std::chrono::steady_clock::now() < until) {
      if (HWND h = FindWindowA("#32770", "Child box")) {
        PostMessageA(h, WM_COMMAND, IDCANCEL, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const int answer = MessageBoxA(0, "Child text", "Child box", MB_OKCANCEL | MB_ICONWARNING);
  answered = true;
  closer.join();
  std::printf("answer=%d app=%d\n", answer, QCoreApplication::instance() != nullptr ? 1 : 0);
  return 0;
}
