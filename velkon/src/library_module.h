// The library's own module state. Its dialog templates are registered there
// and its dialog exports make it current, so a host's template of the same
// number (the panel's window is 102, as the updater is) never stands in for
// the library's, nor the other way round, also when a test links both.
#pragma once

#include "mfc/wnd.h"

AFX_MODULE_STATE* LibraryModuleState();
