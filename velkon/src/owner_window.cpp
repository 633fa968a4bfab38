/*
 * Picks the window that owns a dialog when the host passes none. The running Qt application object
 * decides the kind of host first, and a windowed host then has its top-level windows enumerated,
 * the result coming back through a Search on the stack.
 */
#include "owner_window.h"

#include "can_handle.h"

#include "win/sync.h"
#include "win/window.h"

#include <QGuiApplication>

namespace {

// The cast also gives null when there is no application object at all, so such a process counts as
// a console host.
bool IsConsoleHost() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr; }

struct Search {
  DWORD processId;
  HWND found;
};

// Returning FALSE ends the enumeration, so the first match stays in found; without a match it
// keeps its initial 0.
BOOL TakeFirstOfProcess(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->processId) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

HWND FindConsoleWindow() { return 0; }

HWND FindOwnerWindow(CCanHandle* handle) {
  handle->consoleHost = IsConsoleHost() ? 1 : 0;
  if (handle->consoleHost == 1) {
    const HWND console = FindConsoleWindow();
    if (console != 0) handle->hostWindow = console;
    return console;
  }
  Search search{GetCurrentProcessId(), 0};
  if (search.processId == 0) return 0;
  EnumWindows(&TakeFirstOfProcess, reinterpret_cast<LPARAM>(&search));
  handle->hostWindow = search.found;
  return search.found;
}
