/*
 * Reads and writes integers in one profile section through the application object. Without an
 * application object, each operation reports failure and touches nothing.
 */
#include "app_win_reg.h"

namespace {
constexpr int kMissing = -1;
}

CAppWinReg::CAppWinReg() : app(AfxGetApp()), section("Variables") {}

CAppWinReg::~CAppWinReg() = default;

bool CAppWinReg::MarkFirstRun() {
  if (app == nullptr) return false;
  // The default of 1 differs from the marker, so a missing value counts as a first run.
  if (static_cast<int>(app->GetProfileInt(section, "first", 1)) == kFirstRunMarker) return false;
  app->WriteProfileInt(section, "first", kFirstRunMarker);
  app->GetProfileInt(section, "first", 1);
  return true;
}

BOOL CAppWinReg::WriteInt(const char* key, int value) {
  if (app == nullptr) return FALSE;
  return app->WriteProfileInt(section, key, value);
}

bool CAppWinReg::ReadInt(const char* key, int& value) {
  if (app == nullptr) return false;
  // Storing -1 through WriteInt would therefore read back as missing.
  const int read = static_cast<int>(app->GetProfileInt(section, key, kMissing));
  if (read == kMissing) return false;
  value = read;
  return true;
}
