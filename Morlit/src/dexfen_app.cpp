#include "dexfen_app.h"

#include "dexfen_dlg.h"

CDexfenApp::CDexfenApp() : CWinAppEx(TRUE) {}

CDexfenApp::~CDexfenApp() = default;

BOOL CDexfenApp::InitInstance() {
  CWinAppEx::InitInstance();
  SetRegistryKey("Morlit");
  {
    CDexfenDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
  }  // the dialog's destructor shuts the panel down
  return FALSE;
}
