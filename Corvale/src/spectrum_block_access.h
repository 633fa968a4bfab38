// Opening and closing the block that the panel made. The program never
// creates the block.
#pragma once

#include "win/types.h"

extern HANDLE blockMapping;  // null when closed; blockView (spectrum_compute.h) is the view

// Opens "DirectX Corvale" and maps all of it. On failure shows the box
// "Could not open file mapping object." or "Could not map view of file."
// (no owner, caption "Error", error icon) and returns false; a mapping handle
// already opened stays for SpectrumCloseBlock.
bool SpectrumOpenBlock();

// Unmaps and closes whatever is open; harmless when nothing is.
void SpectrumCloseBlock();
