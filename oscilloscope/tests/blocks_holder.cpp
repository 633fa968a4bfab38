// Plays the panel for CI: creates both display blocks under the names the
// programs use, waits (up to 30 s) until both displays have written their
// window handles, prints "running" (or why not and exits 1), keeps the blocks
// until its standard input ends, then asks both displays to quit as the panel
// does.
#include "displayblocks/oscilloscope_block.h"
#include "displayblocks/spectrum_block.h"
#include "win/filemapping.h"
#include "win/sync.h"
#include "win/window.h"

#include <unistd.h>

#include <cstdio>

namespace {

void* CreateBlock(const char* name, std::size_t size) {
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), name);
  if (mapping == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    std::printf("could not create \"%s\" (a panel runs already?)\n", name);
    return nullptr;
  }
  return MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
}

}  // namespace

int main() {
  auto* scope = static_cast<OscilloscopeBlock*>(CreateBlock(kOscilloscopeBlockName, kOscilloscopeBlockSize));
  auto* spectrum = static_cast<SpectrumBlock*>(CreateBlock(kSpectrumBlockName, kSpectrumBlockSize));
  if (scope == nullptr || spectrum == nullptr) return 1;
  scope->sampleRateHz = 1000;
  EnableOscilloscopeTraces(*scope);
  spectrum->sampleRateHz = 1000.0f;
  spectrum->updatesPerSecond = 10.0f;
  spectrum->averageCount = 4;
  std::printf("blocks\n");
  std::fflush(stdout);

  for (int i = 0; i < 3000 && (scope->viewerWindow == 0 || spectrum->viewerWindow == 0); ++i)
    Sleep(10);
  if (scope->viewerWindow == 0 || spectrum->viewerWindow == 0) {
    std::printf("the displays did not start\n");
    return 1;
  }
  std::printf("running\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  PostMessageA(scope->viewerWindow, WM_QUIT, 0, 0);
  PostMessageA(spectrum->viewerWindow, WM_QUIT, 0, 0);
  return 0;
}
