// libvelkon.so is velkon_core linked whole; see CMakeLists.txt. Loading it
// starts no thread, opens no device and reads no setting.
#include "velkon.h"
