// libvelkon.so is velkon_core linked whole (see CMakeLists.txt) plus the
// library's application object. Loading it starts no thread, opens no device
// and reads no setting.
#include "library_message.h"

#include "mfc/app.h"
#include "velkon.h"

namespace {
CWinApp theApp(kLibraryName);
}  // namespace
