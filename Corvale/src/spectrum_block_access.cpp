/*
 * Attaches to the shared block in two steps, handle first and view second, and undoes them in the
 * opposite order. Both pointers go back to null on closing, so a partly opened block can be closed
 * the same way.
 */
#include "spectrum_block_access.h"

#include "spectrum_compute.h"

#include "win/filemapping.h"
#include "win/messagebox.h"

HANDLE blockMapping = nullptr;

bool SpectrumOpenBlock() {
  blockMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kSpectrumBlockName);
  if (blockMapping == nullptr) {
    MessageBoxA(0, "Could not open file mapping object.", "Error", MB_ICONERROR);
    return false;
  }
  blockView = static_cast<SpectrumBlock*>(
      MapViewOfFile(blockMapping, FILE_MAP_ALL_ACCESS, 0, 0, kSpectrumBlockSize));
  if (blockView == nullptr) {
    MessageBoxA(0, "Could not map view of file.", "Error", MB_ICONERROR);
    return false;
  }
  return true;
}

void SpectrumCloseBlock() {
  if (blockView != nullptr) {
    UnmapViewOfFile(blockView);
    blockView = nullptr;
  }
  if (blockMapping != nullptr) {
    CloseHandle(blockMapping);
    blockMapping = nullptr;
  }
}
