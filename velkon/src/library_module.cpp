/*
 * Builds one module state on the first call and shares it.
 */
#include "library_module.h"

AFX_MODULE_STATE* LibraryModuleState() {
  static AFX_MODULE_STATE state;
  return &state;
}
