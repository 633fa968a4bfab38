// The application object, its name and profile, and the framework's message
// box. Each module (program or shared library) that links this layer has its
// own application object and name, as each module of the framework has its
// own state: the library's boxes carry the library's name, a program's its own.
#pragma once

#include "mfc/text.h"
#include "win/messagebox.h"
#include "win/registry.h"
#include "win/types.h"
#include "win/window.h"

class CWnd;

class CWinApp {
 public:
  // A null name takes the executable's file name without path and extension.
  explicit CWinApp(const char* appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() { return 0; }

  // Moves the profile to HKEY_CURRENT_USER\Software\<company>\<application name>.
  void SetRegistryKey(const char* company);

  // Profile values live in the section's key below the registry key. Without
  // SetRegistryKey there is no profile: reads give the default, writes fail.
  // GetProfileInt returns the stored 4-byte value, else the default.
  UINT GetProfileInt(const char* section, const char* entry, int defaultValue);
  BOOL WriteProfileInt(const char* section, const char* entry, int value);
  // The stored string up to its first NUL, else the default (null: empty).
  CString GetProfileString(const char* section, const char* entry,
                           const char* defaultValue = nullptr);
  // A null value deletes the entry; strings are stored with their terminator.
  BOOL WriteProfileString(const char* section, const char* entry, const char* value);

  // HKEY_CURRENT_USER\Software\<company>\<profile>[\<section>], created when
  // missing, opened for reading and writing; null without a registry key.
  // The caller closes it.
  HKEY GetAppRegistryKey();
  HKEY GetSectionKey(const char* section);

  void SetAppName(const char* name);

  // Icon resource `id` of the module (mfc/controls.h), null when unknown.
  HICON LoadIcon(UINT id) const;

  CWnd* m_pMainWnd = nullptr;  // the main window (a modal main dialog, say)

  const char* m_pszAppName = nullptr;
  const char* m_pszRegistryKey = nullptr;
  const char* m_pszProfileName = nullptr;

 private:
  CString appName_;
  CString registryKey_;
  CString profileName_;
};

// The application with the resource smart-update switch (accepted, no effect).
class CWinAppEx : public CWinApp {
 public:
  explicit CWinAppEx(BOOL smartUpdate = FALSE, const char* appName = nullptr)
      : CWinApp(appName) {
    (void)smartUpdate;
  }
};

// The module's application object, null when it has none.
CWinApp* AfxGetApp();
// The module's application name: its application object's, else the one set
// with AfxSetAppName, else the executable's file name without extension.
const char* AfxGetAppName();
void AfxSetAppName(const char* name);

// A message box captioned with the application name. Without an icon in
// `type`, OK and OK/Cancel boxes get the warning icon and Yes/No boxes the
// question icon, as the framework does.
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);
