// Main of every test program: headless Qt and recorded message boxes unless
// the environment says otherwise, so no test waits for a click or a display.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("VELKON_MESSAGEBOX", "record", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
