// The panel's side of the spectrum block: what the panel creates and maps
// before it starts the display, and lets go of when it closes it.
#pragma once

#include "displayblocks/spectrum_block.h"

#include "win/filemapping.h"

#include <gtest/gtest.h>

struct PanelSpectrumBlock {
  PanelSpectrumBlock() = default;
  PanelSpectrumBlock(const PanelSpectrumBlock&) = delete;
  PanelSpectrumBlock& operator=(const PanelSpectrumBlock&) = delete;
  ~PanelSpectrumBlock() { Close(); }

  void Create() {
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                 kSpectrumBlockSize, kSpectrumBlockName);
    ASSERT_NE(mapping, nullptr);
    view = static_cast<SpectrumBlock*>(
        MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSpectrumBlockSize));
    ASSERT_NE(view, nullptr);
  }

  void Close() {
    if (view != nullptr) UnmapViewOfFile(view);
    view = nullptr;
    if (mapping != nullptr) CloseHandle(mapping);
    mapping = nullptr;
  }

  HANDLE mapping = nullptr;
  SpectrumBlock* view = nullptr;
};
