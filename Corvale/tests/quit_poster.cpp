// Stands in for the panel closing the spectrum display: waits until the
// display has written its window handle into the block, then posts WM_QUIT to
// it from this separate process. Exit code 0 when the message went out.
#include "displayblocks/spectrum_block.h"

#include "win/filemapping.h"
#include "win/sync.h"
#include "win/window.h"

#include <atomic>

int main() {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kSpectrumBlockName);
  if (mapping == nullptr) return 2;
  auto* block = static_cast<SpectrumBlock*>(
      MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSpectrumBlockSize));
  if (block == nullptr) return 3;

  // The display writes the handle from its own process at any time.
  std::atomic_ref<std::uint32_t> handle(block->viewerWindow);
  HWND window = 0;
  for (int i = 0; i < 2000 && (window = handle.load()) == 0; ++i) Sleep(10);
  int result = 4;
  if (window != 0) {
    Sleep(300);  // let the display run a few frames
    result = PostMessageA(window, WM_QUIT, 0, 0) ? 0 : 5;
  }
  UnmapViewOfFile(block);
  CloseHandle(mapping);
  return result;
}
