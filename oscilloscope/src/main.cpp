/*
 * Starts the display by calling WinMain with null handles.
 */
#include "oscilloscope.h"

int main() { return WinMain(nullptr, nullptr, nullptr, 1); }
