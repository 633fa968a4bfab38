// The panel's application object: sets the profile's registry key and runs
// the main dialog modally for the life of the process.
#pragma once

#include "mfc/dialog.h"

class CDexfenApp : public CWinAppEx {
 public:
  CDexfenApp();
  ~CDexfenApp() override;
  // Runs the dialog; false, so the process ends when it closes.
  BOOL InitInstance() override;
};
