/*
 * Keeps a module's application object, its name and its saved settings, and shows its message
 * boxes. Constructing a CWinApp names it and registers it as the module's current object; the free
 * functions look it up under one mutex and use a fallback name when there is none. Settings live
 * in the registry under HKEY_CURRENT_USER\Software, then registry key, profile name and section.
 * Until SetRegistryKey has run with a name, profile reads give the default and writes return
 * FALSE.
 */
#include "mfc/app.h"

#include "qtui/messagebox.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Module state. The library is built with hidden visibility, so every module
// that links it keeps its own copy of these.
std::mutex& ModuleMutex() {
  static std::mutex m;
  return m;
}
CWinApp* g_app = nullptr;
CString& FallbackName() {
  static CString name;
  return name;
}

// Takes the running program's path from the /proc link and cuts it at the first dot:
// "/opt/tool.v2.bin" gives "tool". readlink writes no terminator, so the string is built from the
// returned length.
CString ExecutableBaseName() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return CString();
  std::string full(path, static_cast<std::size_t>(n));
  std::string base = full.substr(full.rfind('/') + 1);
  return CString(base.substr(0, base.find('.')));
}

}  // namespace

CWinApp::CWinApp(const char* appName) {
  // Boxes of a framework application are the GUI's (printed where no display exists).
  qtui::OfferDefaultMessageBoxPresenter();
  SetAppName(appName != nullptr ? appName : ExecutableBaseName().GetString());
  // The name is set before the object is published, so AfxGetAppName cannot find it unnamed.
  std::lock_guard lock(ModuleMutex());
  g_app = this;
}

CWinApp::~CWinApp() {
  std::lock_guard lock(ModuleMutex());
  // A later CWinApp may have taken the place; then its registration stays.
  if (g_app == this) g_app = nullptr;
}

void CWinApp::SetAppName(const char* name) {
  appName_ = name;
  // Points into appName_, so it must be taken again after each assignment, which may move the
  // buffer.
  m_pszAppName = appName_.GetString();
}

void CWinApp::SetRegistryKey(const char* company) {
  if (company == nullptr) return;
  registryKey_ = company;
  // A copy: a later SetAppName does not move the settings to another key.
  profileName_ = appName_;
  m_pszRegistryKey = registryKey_.GetString();
  m_pszProfileName = profileName_.GetString();
}

HKEY CWinApp::GetAppRegistryKey() {
  if (m_pszRegistryKey == nullptr || m_pszProfileName == nullptr) return nullptr;
  CString path = CString("Software\\") + registryKey_ + "\\" + profileName_;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != 0)
    return nullptr;
  return key;
}

// Creates the section when it is missing, for reads too. The caller closes the key returned.
HKEY CWinApp::GetSectionKey(const char* section) {
  if (section == nullptr) return nullptr;
  HKEY app = GetAppRegistryKey();
  if (app == nullptr) return nullptr;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(app, section, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                            nullptr, &key, nullptr);
  RegCloseKey(app);
  return rc == 0 ? key : nullptr;
}

UINT CWinApp::GetProfileInt(const char* section, const char* entry, int defaultValue) {
  HKEY key = GetSectionKey(section);
  if (key == nullptr) return static_cast<UINT>(defaultValue);
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof value;
  LONG rc = RegQueryValueExA(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // Only a value of exactly four bytes counts. A negative default comes back as its UINT bit
  // pattern: -1 gives 0xFFFFFFFF.
  return rc == 0 && size == sizeof value ? value : static_cast<UINT>(defaultValue);
}

BOOL CWinApp::WriteProfileInt(const char* section, const char* entry, int value) {
  HKEY key = GetSectionKey(section);
  if (key == nullptr) return FALSE;
  auto stored = static_cast<DWORD>(value);
  LONG rc = RegSetValueExA(key, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&stored),
                           sizeof stored);
  RegCloseKey(key);
  return rc == 0 ? TRUE : FALSE;
}

CString CWinApp::GetProfileString(const char* section, const char* entry,
                                  const char* defaultValue) {
  HKEY key = GetSectionKey(section);
  if (key != nullptr) {
    DWORD size = 0;
    DWORD type = 0;
    // The first query only asks for the size, the second fetches the bytes.
    LONG rc = RegQueryValueExA(key, entry, nullptr, &type, nullptr, &size);
    if (rc == 0) {
      std::string bytes(size, '\0');
      rc = RegQueryValueExA(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()),
                            &size);
      if (rc == 0) {
        RegCloseKey(key);
        bytes.resize(size);
        // Ends the text at the first NUL, so the stored terminator is not counted: "abc" is stored
        // as 4 bytes and comes back with length 3.
        return CString(bytes.c_str());
      }
    }
    RegCloseKey(key);
  }
  return CString(defaultValue);
}

BOOL CWinApp::WriteProfileString(const char* section, const char* entry, const char* value) {
  if (entry == nullptr) return FALSE;  // removing a whole section is not supported
  HKEY key = GetSectionKey(section);
  if (key == nullptr) return FALSE;
  // A null value removes the entry. Text is stored with its terminator, hence the + 1.
  LONG rc = value == nullptr
                ? RegDeleteValueA(key, entry)
                : RegSetValueExA(key, entry, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                 static_cast<DWORD>(std::strlen(value) + 1));
  RegCloseKey(key);
  return rc == 0 ? TRUE : FALSE;
}

CWinApp* AfxGetApp() {
  std::lock_guard lock(ModuleMutex());
  return g_app;
}

const char* AfxGetAppName() {
  std::lock_guard lock(ModuleMutex());
  if (g_app != nullptr) return g_app->m_pszAppName;
  if (FallbackName().IsEmpty()) FallbackName() = ExecutableBaseName();
  return FallbackName().GetString();
}

void AfxSetAppName(const char* name) {
  // SetAppName runs with the mutex held, so it must not lock it itself: std::mutex is not
  // recursive.
  std::lock_guard lock(ModuleMutex());
  if (g_app != nullptr)
    g_app->SetAppName(name);
  else
    FallbackName() = name;
}

int AfxMessageBox(const char* text, UINT type, UINT) {
  // A caller's own icon is kept. Without one the buttons decide: MB_YESNO gets the question mark,
  // MB_OK the exclamation mark, and types not listed stay without an icon.
  if ((type & MB_ICONMASK) == 0) {
    switch (type & MB_TYPEMASK) {
      case MB_OK:
      case MB_OKCANCEL:
        type |= MB_ICONEXCLAMATION;
        break;
      case MB_YESNO:
      case MB_YESNOCANCEL:
        type |= MB_ICONQUESTION;
        break;
      default:
        break;
    }
  }
  // Copied first: the name must not change under the box.
  std::string caption = AfxGetAppName();
  return MessageBoxA(0, text, caption.c_str(), type);
}
