// The panel's pictures, drawn at build time (tools/resgen.cpp).
#pragma once

inline constexpr unsigned kPanelIcon = 128;
inline constexpr unsigned kLampOffBitmap = 131;  // grey, 16 x 16
inline constexpr unsigned kLampOnBitmap = 129;   // green, 16 x 16

// Registers the icon and both lamps with the dialog layer; once, at start.
void RegisterPanelPictures();
