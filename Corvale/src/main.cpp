/*
 * Hands control to WinMain, whose result becomes the exit code.
 */
#include "spectrum_program.h"

int main() { return WinMain(nullptr, nullptr, nullptr, 0); }
