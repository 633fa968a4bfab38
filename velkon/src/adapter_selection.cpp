// Opening and choosing the adapter: CAN_Open's decision, the adapter list of
// a host's own combo box and the reopen when the host picks another entry.
#include "can_handle.h"
#include "library_message.h"
#include "message_box_closer.h"

#include "ftdi/d2xx.h"
#include "mfc/collections.h"
#include "mfc/controls.h"
#include "velkon.h"
#include "win/window.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr DWORD kSelfClosingMs = 3000;
constexpr std::size_t kMaxListedDevices = 256;
constexpr std::size_t kDescriptionBuffer = 256;

// OpenAdapter, then the rate when it opened.
bool OpenAndSetRate(CAdapterLink& link, std::int16_t kbitRate) {
  if (link.OpenAdapter() != 1) return false;
  link.SetBitRate(kbitRate);
  return true;
}

int ThroughDialog(CCanHandle* handle) {
  CAN_Setup_Dialog(0, handle);
  if (handle->link.openFlag == 1) return 1;
  LibraryMessageBox("USB-CAN Adapter open Error!");
  return 0;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

extern "C" {

VELKON_API int CAN_Open(CAN_HANDLE* handleOut, const char* requestedAdapter, std::int16_t kbitRate) {
  // Without a variable for it the handle could never be freed: nothing is made.
  if (handleOut == nullptr) return 0;
  const std::string requested = requestedAdapter ? requestedAdapter : "";
  auto* handle = new CCanHandle;
  handle->link.owner = handle;
  *handleOut = handle;
  CAdapterLink& link = handle->link;

  const bool settingsStored = CDLLWinReg::LoadAdapterSettings(link) == 1;
  const int canCount = link.EnumerateAdapters("CAN");
  const int requestedCount = link.EnumerateAdapters(requestedAdapter);
  link.adapterBaudrate = kbitRate;

  if (canCount <= 0) return 0;
  if (requestedCount == 1) {
    return OpenAndSetRate(link, kbitRate) ? 1 : ThroughDialog(handle);
  }
  if (requestedCount == canCount && settingsStored) {
    if (OpenAndSetRate(link, kbitRate)) return 1;
    LibraryMessageBox("Requested any " + Quoted(requested) + " adapter\r\nSelect him from the list.");
    return ThroughDialog(handle);
  }
  if (!settingsStored && requestedCount > 0) {
    StartMessageBoxCloser(kSelfClosingMs);
    LibraryMessageBox("Select USB-CAN adapter from list");
    return ThroughDialog(handle);
  }
  if (!settingsStored && requestedCount == 0) {
    LibraryMessageBox("Requested adapter: " + Quoted(requested) +
                      " be absent or busy.\r\nSelect another from list.");
    link.EnumerateAdapters("CAN");
    return ThroughDialog(handle);
  }
  // Settings stored and no requested adapter attached; and, alike, several
  // matching devices that are not all the adapters, or a failed second
  // listing (without settings too): open what the settings name, else ask.
  if (OpenAndSetRate(link, kbitRate)) return 1;
  link.EnumerateAdapters("CAN");
  return ThroughDialog(handle);
}

VELKON_API int CAN_GetAdapterList(CComboBox* adapterCombo, CStringArray* adapterNames) {
  const HWND combo = adapterCombo ? adapterCombo->GetSafeHwnd() : 0;
  if (adapterNames) adapterNames->RemoveAll();
  if (combo) {
    SendMessageA(combo, WM_CLEAR, 0, 0);
    SendMessageA(combo, CB_RESETCONTENT, 0, 0);
  }
  DWORD attached = 0;
  const ftdi::Status counted = ftdi::ListDevices(&attached, nullptr, ftdi::kListNumberOnly);
  if (counted != ftdi::kOk) return 0;  // the count means nothing then: nothing is listed
  if (attached == 0) {
    if (combo) {
      SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("No CAN"));
      SendMessageA(combo, CB_SETCURSEL, 0, 0);
    }
    StartMessageBoxCloser(kSelfClosingMs);
    LibraryMessageBox("USB-CAN Adapter\nnot connected to PC.");
    return 0;
  }

  // Room for at most 256 descriptions; the driver fills as many as it has
  // buffers for and reports how many devices there are.
  const std::size_t buffers = std::min<std::size_t>(attached, kMaxListedDevices);
  std::vector<std::array<char, kDescriptionBuffer>> descriptions(buffers);
  std::vector<char*> pointers;
  for (auto& d : descriptions) {
    d.fill(0);
    pointers.push_back(d.data());
  }
  pointers.push_back(nullptr);
  DWORD listed = 0;
  if (ftdi::ListDevices(pointers.data(), &listed, ftdi::kListAll | ftdi::kOpenByDescription) == ftdi::kOk) {
    for (const auto& d : descriptions) {
      const std::string description(d.data(), strnlen(d.data(), d.size()));
      if (description.rfind("CAN", 0) != 0) continue;
      if (adapterNames) adapterNames->Add(CString(description));
      if (combo) {
        SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(description.c_str()));
        UpdateWindow(combo);
      }
    }
  } else {
    listed = attached;
  }
  if (combo) SendMessageA(combo, CB_SETCURSEL, 0, 0);
  return static_cast<int>(listed);
}

VELKON_API int CAN_ChangeAdapter(CComboBox* adapterCombo, CAN_HANDLE* handleInOut) {
  if (adapterCombo == nullptr || handleInOut == nullptr || *handleInOut == nullptr) return 0;
  const HWND combo = adapterCombo->GetSafeHwnd();
  if (combo == 0) return 0;
  const LRESULT selected = SendMessageA(combo, CB_GETCURSEL, 0, 0);
  if (selected < 0) return 0;
  const LRESULT length = SendMessageA(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(selected), 0);
  if (length < 0) return 0;
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(text.data()));
  text.resize(strnlen(text.data(), text.size()));

  CCanHandle* old = *handleInOut;
  const auto rate = static_cast<std::uint16_t>(old->link.activeRate);
  old->link.setupAdapterCombo = adapterCombo;
  if (text == old->link.openName) return 0;
  CAN_Close(old);
  CAN_Open(handleInOut, text.c_str(), static_cast<std::int16_t>(rate));
  return static_cast<int>(selected) + 1;
}

}  // extern "C"
