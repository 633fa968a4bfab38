// The owner of the library's dialogs when the host names none.
#include "can_handle.h"
#include "owner_window.h"
#include "test_support.h"

#include "mfc/testing.h"
#include "win/window.h"

#include <QCoreApplication>

namespace {

class OwnerWindowTest : public ::testing::Test {
 protected:
  velkon_test::ScopedSettingsStore store;
  CCanHandle handle;
};

// Runs in a process of its own under CTest, before any Qt application exists.
TEST_F(OwnerWindowTest, ConsoleHostHasNoOwner) {
  if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "a Qt application already runs here";
  handle.hostWindow = 77;
  EXPECT_EQ(FindOwnerWindow(&handle), 0u);
  EXPECT_EQ(handle.consoleHost, 1);
  EXPECT_EQ(handle.hostWindow, 77u);  // kept when no console window is found
  EXPECT_EQ(FindConsoleWindow(), 0u);
}

TEST_F(OwnerWindowTest, WindowedHostTakesItsFirstTopLevelWindow) {
  ASSERT_TRUE(mfc::testing::EnsureApplication());
  handle.hostWindow = 77;
  EXPECT_EQ(FindOwnerWindow(&handle), 0u);  // no window yet
  EXPECT_EQ(handle.consoleHost, 0);
  EXPECT_EQ(handle.hostWindow, 0u);

  WindowCreateInfo hidden;
  hidden.className = "HostFrame";
  hidden.title = "first";
  const HWND first = CreateLayerWindow(hidden);
  WindowCreateInfo second = hidden;
  second.title = "second";
  const HWND later = CreateLayerWindow(second);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(FindOwnerWindow(&handle), first);
  EXPECT_EQ(handle.hostWindow, first);
  DestroyWindow(first);
  EXPECT_EQ(FindOwnerWindow(&handle), later);
  DestroyWindow(later);
}

}  // namespace
