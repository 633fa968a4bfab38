// libvelkon.so exports the library's functions and nothing else; the public
// header stands on its own (included first) and keeps the signatures hosts use.
#include "velkon.h"
// The framework classes the header names only are the host's own.
#include "mfc/collections.h"
#include "mfc/sync.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <type_traits>

namespace {

// These checks run at compile time. The type of a function's address covers its return type and
// each parameter, so a changed width or a lost const stops the build here.
static_assert(std::is_same_v<decltype(&CAN_Open), int (*)(CAN_HANDLE*, const char*, std::int16_t)>);
static_assert(std::is_same_v<decltype(&CAN_ReadDevice), int (*)(CAN_HANDLE, std::uint8_t, std::uint8_t*, std::uint16_t,
                                                                 const std::uint8_t*, std::uint16_t, std::uint32_t)>);
static_assert(std::is_same_v<decltype(&CAN_SendData),
                             std::uint32_t (*)(CAN_HANDLE, std::uint8_t, const std::uint8_t*, std::uint8_t)>);
static_assert(std::is_same_v<decltype(&CAN_RxChannelOpen), int (*)(CAN_HANDLE, CEvent*, std::int16_t)>);
static_assert(std::is_same_v<decltype(&CAN_GetDeviceListLBox),
                             int (*)(CAN_HANDLE, CListBox*, std::int16_t, std::int16_t, CByteArray*, CStringArray*)>);
static_assert(std::is_same_v<decltype(&USBCAN_RunSyncTimer), int (*)(CAN_HANDLE, std::int32_t, std::uint8_t)>);

// The functions built so far; the rest of the 31 join as they are written.
const std::set<std::string> kBuilt = {
    "CAN_Close",          "_Z17CAN_GetDllVersionv", "CAN_GetLastUsedAdapterName", "USBCAN_GetBaudrate",
    "USBCAN_SetBaudrate", "USBCAN_RunSyncTimer",    "CAN_RxChannelOpen",          "CAN_RxChannelClose",
    "CAN_AddRxHandler",   "CAN_RemoveRxHandler",    "CAN_AddEventHandler",        "CAN_RemoveEventHandler",
    "CAN_SetRxFilter",    "CAN_SetRxMask",          "CAN_AddRxID",                "CAN_SendData",
    "CAN_SendCommand",    "CAN_ReadData",           "CAN_ReadDevice",             "CAN_CheckDevice",
    "CAN_ReturnDeviceCount", "CAN_ReturnDeviceID",    "CAN_GetDeviceListLBox",      "CAN_GetDeviceListCombo",
    "CAN_Open",           "CAN_GetAdapterList",     "CAN_ChangeAdapter",          "CAN_Setup_Dialog",
    "USBCAN_SetHotPlugUSB", "USBCAN_HotPlugHandler", "CAN_ISP_Dialog",
};

// Asks nm for the library's dynamic symbols and keeps those that are code. When nm cannot be
// started the set is empty, and the comparison with kBuilt fails instead of passing unseen.
std::set<std::string> DefinedFunctions(const std::string& library) {
  std::set<std::string> names;
  // The single quotes keep a path with blanks together as one shell word.
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[400] = {};
    // A line holds address, type and name. The address is skipped and not counted, hence 2. T is a
    // global function, W a weak symbol and i an indirect function, while data symbols such as D or
    // B are passed over. The width 399 leaves room for the terminating zero in name.
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'W' || type == 'i')) {
      names.insert(name);
    }
  }
  pclose(pipe);
  return names;
}

TEST(ExportsTest, OnlyTheLibraryFunctionsAreExported) {
  // Equality works both ways: a function that is no longer exported fails the test, and so does a
  // helper that leaks out.
  EXPECT_EQ(DefinedFunctions(VELKON_LIBRARY_PATH), kBuilt);
}

TEST(ExportsTest, LoadsWithoutSideEffectsAndAnswersVersion) {
  // RTLD_NOW resolves the library's function references during loading, so an unresolved one fails
  // here and not at a later call. RTLD_LOCAL keeps its symbols out of the global scope, so the
  // lookups below go through the handle.
  void* library = dlopen(VELKON_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto version = reinterpret_cast<int (*)()>(dlsym(library, "_Z17CAN_GetDllVersionv"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 9);
  EXPECT_EQ(dlsym(library, "CAN_GetDllVersion"), nullptr);  // only under its C++ name
  auto close = reinterpret_cast<void (*)(void*)>(dlsym(library, "CAN_Close"));
  ASSERT_NE(close, nullptr);
  // A null handle must be accepted; a crash here would end the whole test program.
  close(nullptr);
  dlclose(library);
}

}  // namespace
