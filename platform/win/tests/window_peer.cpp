// Peer process of window_test.
//   window_peer post <hwnd-hex> <message> <wParam> <lParam>: posts once; exit 0 on success.
//   window_peer serve: creates a window, prints its handle, runs a message
//   loop and exits with WM_QUIT's wParam.
#include "win/window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "post") == 0) {
    const HWND h = static_cast<HWND>(std::strtoul(argv[2], nullptr, 16));
    return PostMessageA(h, static_cast<UINT>(std::strtoul(argv[3], nullptr, 0)),
                        std::strtoull(argv[4], nullptr, 0), std::strtoll(argv[5], nullptr, 0))
               ? 0
               : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
    WindowCreateInfo info;
    info.className = "PeerClass";
    info.title = "Peer";
    const HWND h = CreateLayerWindow(info);
    if (!h) return 100;
    std::printf("%08x\n", static_cast<unsigned>(h));
    std::fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, 0, 0, 0) > 0) DispatchMessageA(&msg);
    return static_cast<int>(msg.wParam);
  }
  std::fprintf(stderr, "usage: window_peer post <hwnd> <msg> <wp> <lp> | serve\n");
  return 2;
}
