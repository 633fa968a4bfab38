// The owner of the library's dialogs when the host names none.
//
// A console host here is a process that runs no Qt GUI application of its own
// when the dialog is asked for (a command-line program that links the
// library; the dialog layer brings Qt up for it). Its console is the terminal
// it runs in, whose window belongs to the terminal program: the window layer
// names windows of this process only, so a console host's dialog has no owner.
// A windowed host's dialog is owned by its first top-level window, hidden or
// not.
#pragma once

#include "win/types.h"

class CCanHandle;

// Sets handle->consoleHost; stores the window found in hostWindow (for a
// console host only when one was found). Null when none.
HWND FindOwnerWindow(CCanHandle* handle);

// The console window of a console host: null here (see above).
HWND FindConsoleWindow();
