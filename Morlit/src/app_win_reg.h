// The panel's settings store: integer values in the application profile's
// section "Variables" (HKEY_CURRENT_USER\Software\Morlit\<program>\Variables
// once the application has set its registry key). Built on the stack where a
// value is read or written; it keeps no cache.
#pragma once

#include "mfc/app.h"
#include "mfc/text.h"

// The marker `first` holds once the panel has run.
inline constexpr int kFirstRunMarker = 214;

class CAppWinReg {
 public:
  CAppWinReg();
  virtual ~CAppWinReg();

  // Writes `first` = 214 unless it already reads 214; true when it wrote.
  bool MarkFirstRun();
  // The profile's write result.
  BOOL WriteInt(const char* key, int value);
  // False, leaving `value` untouched, when the value is missing or holds -1
  // (the two cannot be told apart).
  bool ReadInt(const char* key, int& value);

 private:
  CWinApp* app;  // not owned
  CString section;
};
