// What scripts/demo needs of the panel beyond real X input:
//   morlit_demo_tool layout
//     one line "<control id> <x> <y>" per control of resource 102: its pixel
//     centre in the window's client area, as the dialog layer lays it out;
//     "first-device" is the middle of the device list's first row.
//   morlit_demo_tool choose-adapter <description> <serial>
//     stores the adapter the library is to open for Morlit (as "Communication
//     setup" would), so the demo's private settings open the bench's adapter.
//   morlit_demo_tool samples-flowing <seconds>
//     waits until the oscilloscope's block holds a moving first trace, so the
//     demo's screenshots are taken once samples arrive, however slow the
//     machine; exit status 1 when none did within the time.
//   morlit_demo_tool blocks-left
//     prints the name of each display block that still exists (some process
//     still holds it); exit status 1 when one does.
#include "dexfen_dlg.h"

#include "displayblocks/oscilloscope_block.h"
#include "displayblocks/spectrum_block.h"
#include "win/filemapping.h"
#include "win/registry.h"

#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int PrintLayout(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const DialogTemplate* panel = FindDialogTemplate(kPanelDialog);
  if (panel == nullptr) return 1;
  const CSize units = DialogBaseUnits(panel->fontName, panel->pointSize);
  for (const DialogItem& item : panel->items) {
    const CRect r = DialogUnitsToPixels(units, item.x, item.y, item.cx, item.cy);
    std::printf("%d %d %d\n", item.id, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    if (item.id == IDC_DEVICE_LIST) std::printf("first-device %d %d\n", (r.left + r.right) / 2, r.top + 8);
  }
  return 0;
}

int ChooseAdapter(const std::string& description, const std::string& serial) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\velkon\\Morlit", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    std::fprintf(stderr, "morlit_demo_tool: cannot create the library's settings key\n");
    return 1;
  }
  const DWORD rate = 500;
  const bool ok =
      RegSetValueExA(key, "AdapterName", 0, REG_SZ, reinterpret_cast<const BYTE*>(description.data()),
                     static_cast<DWORD>(description.size())) == ERROR_SUCCESS &&
      RegSetValueExA(key, "AdapterSerial", 0, REG_SZ, reinterpret_cast<const BYTE*>(serial.data()),
                     static_cast<DWORD>(serial.size())) == ERROR_SUCCESS &&
      RegSetValueExA(key, "AdapterBaudrate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&rate),
                     sizeof rate) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok ? 0 : 1;
}

// The newest entries of the first trace differ from each other: samples arrive.
bool FirstTraceMoves() {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, kOscilloscopeBlockName);
  if (mapping == nullptr) return false;
  bool moves = false;
  if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kOscilloscopeBlockSize)) {
    const auto* block = static_cast<const OscilloscopeBlock*>(view);
    const std::uint16_t newest = block->trace[0][kTraceLength - 1];
    for (int i = kTraceLength - 50; i < kTraceLength - 1 && !moves; ++i) moves = block->trace[0][i] != newest;
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return moves;
}

int SamplesFlowing(const char* seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
  for (;;) {
    if (FirstTraceMoves()) return 0;
    if (std::chrono::steady_clock::now() >= end) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int BlocksLeft() {
  int left = 0;
  for (const char* name : {kOscilloscopeBlockName, kSpectrumBlockName}) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (mapping == nullptr) continue;
    CloseHandle(mapping);
    std::printf("%s\n", name);
    ++left;
  }
  return left == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "layout") == 0) return PrintLayout(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "choose-adapter") == 0) return ChooseAdapter(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "samples-flowing") == 0) return SamplesFlowing(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "blocks-left") == 0) return BlocksLeft();
  std::fprintf(stderr,
               "usage: morlit_demo_tool layout | choose-adapter <description> <serial> | "
               "samples-flowing <seconds> | blocks-left\n");
  return 2;
}
