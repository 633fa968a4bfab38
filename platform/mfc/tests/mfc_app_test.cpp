/*
 * Tests the application object, its message boxes and its stored profile without touching the
 * screen or a real registry. The fixture points the registry store at a new temporary directory
 * and sends message boxes to a recorder. The tests then call the framework functions and check the
 * recorded boxes or the values read back, in one case through the raw registry calls as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mfc/app.h"

namespace {

class MfcAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velkon-mfc-app-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetRegistryStoreDirectory(dir_);
    SetMessageBoxPresenter(recorder_);
  }
  // The presenter and the store are reset before the directory is removed, so the store no longer
  // points at it.
  void TearDown() override {
    SetMessageBoxPresenter(nullptr);
    SetRegistryStoreDirectory("");
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::shared_ptr<RecordingMessageBoxPresenter> recorder_ =
      std::make_shared<RecordingMessageBoxPresenter>();
};

TEST_F(MfcAppTest, MessageBoxCarriesTheApplicationNameAndDefaultIcon) {
  // Without an application object: the executable's name.
  EXPECT_EQ(std::string(AfxGetAppName()), "mfc_app_test");
  {
    // The inner scope matters: the object registers itself as the application, and AfxGetApp must
    // be null again once it is destroyed.
    CWinApp library("velkon");
    EXPECT_EQ(AfxGetApp(), &library);
    EXPECT_EQ(AfxMessageBox("CAN adapter not connected!"), IDOK);
    EXPECT_EQ(AfxMessageBox("Error, No Memory!", MB_OK | MB_ICONERROR), IDOK);
    EXPECT_EQ(AfxMessageBox("Continue?", MB_YESNO), IDYES);
  }
  EXPECT_EQ(AfxGetApp(), nullptr);
  AfxSetAppName("velkon");
  AfxMessageBox("after", MB_RETRYCANCEL);

  auto boxes = recorder_->Boxes();
  // An assertion that stops the test, since the lines below index the four boxes.
  ASSERT_EQ(boxes.size(), 4u);
  for (const auto& b : boxes) EXPECT_EQ(b.caption, "velkon");
  EXPECT_EQ(boxes[0].text, "CAN adapter not connected!");
  // No icon was asked for, so the default follows from the buttons: a warning for OK, a question
  // mark for yes/no, and none for retry/cancel.
  EXPECT_EQ(boxes[0].icon(), MB_ICONWARNING);
  EXPECT_EQ(boxes[0].buttons(), MB_OK);
  EXPECT_EQ(boxes[1].icon(), MB_ICONERROR);
  EXPECT_EQ(boxes[2].icon(), MB_ICONQUESTION);
  EXPECT_EQ(boxes[3].icon(), 0u);
  EXPECT_EQ(boxes[0].owner, 0u);
}

TEST_F(MfcAppTest, ProfileLivesUnderTheRegistryKey) {
  CWinApp app("Morlit");
  // No registry key yet: no profile.
  EXPECT_EQ(static_cast<int>(app.GetProfileInt("Variables", "first", 1)), 1);
  EXPECT_FALSE(app.WriteProfileInt("Variables", "first", 214));

  app.SetRegistryKey("Morlit");
  EXPECT_STREQ(app.m_pszProfileName, "Morlit");
  EXPECT_EQ(static_cast<int>(app.GetProfileInt("Variables", "Sample_period", -1)), -1);
  EXPECT_TRUE(app.WriteProfileInt("Variables", "first", 214));
  // Zero is stored and later read with default -1, which proves that a stored zero is not taken
  // for a missing value.
  EXPECT_TRUE(app.WriteProfileInt("Variables", "Sample_period", 0));
  EXPECT_TRUE(app.WriteProfileInt("Variables", "neg", -5));
  EXPECT_TRUE(app.WriteProfileString("Variables", "Adapter", ""));
  EXPECT_EQ(app.GetProfileInt("Variables", "first", 1), 214u);
  EXPECT_EQ(app.GetProfileInt("Variables", "Sample_period", -1), 0u);
  EXPECT_EQ(static_cast<int>(app.GetProfileInt("Variables", "neg", 0)), -5);
  EXPECT_EQ(app.GetProfileString("Variables", "Adapter", "unset"), "");
  EXPECT_EQ(app.GetProfileString("Variables", "missing", "unset"), "unset");
  // A string is not an integer of four bytes.
  EXPECT_TRUE(app.WriteProfileString("Variables", "text", "0123456"));
  EXPECT_EQ(static_cast<int>(app.GetProfileInt("Variables", "text", -1)), -1);

  // The values sit where other tools expect them, with their types.
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Morlit\\Morlit\\Variables", 0, KEY_READ, &key),
      0);
  DWORD type = 0;
  DWORD size = 0;
  // With a null data pointer the call reports only the type and the size.
  EXPECT_EQ(RegQueryValueExA(key, "first", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExA(key, "Adapter", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 1u);  // the terminator only
  RegCloseKey(key);

  // A null string removes the value, so the next read returns its default; the empty string above
  // was stored as a value.
  EXPECT_TRUE(app.WriteProfileString("Variables", "Adapter", nullptr));
  EXPECT_EQ(app.GetProfileString("Variables", "Adapter", "gone"), "gone");
}

}  // namespace
