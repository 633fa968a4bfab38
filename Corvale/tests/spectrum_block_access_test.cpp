/*
 * Tests opening and closing the spectrum block from the display's side, while PanelSpectrumBlock
 * plays the panel in the same process. The recording presenter lets a test count and inspect the
 * error boxes.
 */
#include "panel_block.h"
#include "spectrum_block_access.h"
#include "spectrum_compute.h"

#include "win/filemapping.h"
#include "win/messagebox.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class SpectrumBlockAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = std::make_shared<RecordingMessageBoxPresenter>();
    SetMessageBoxPresenter(recorder);
  }
  void TearDown() override {
    // Both sides let go even after a failed assertion, since the missing-block test needs the name
    // to be free.
    SpectrumCloseBlock();
    panel.Close();
    SetMessageBoxPresenter(nullptr);
  }
  // What the panel does before it starts the display.
  void CreateBlock() {
    ASSERT_NO_FATAL_FAILURE(panel.Create());
  }

  std::shared_ptr<RecordingMessageBoxPresenter> recorder;
  PanelSpectrumBlock panel;
};

TEST_F(SpectrumBlockAccessTest, MissingBlockShowsOneErrorBox) {
  EXPECT_FALSE(SpectrumOpenBlock());
  ASSERT_EQ(recorder->Count(), 1u);
  const MessageBoxRequest box = recorder->Boxes()[0];
  EXPECT_EQ(box.text, "Could not open file mapping object.");
  EXPECT_EQ(box.caption, "Error");
  EXPECT_EQ(box.icon(), MB_ICONERROR);
  EXPECT_EQ(box.buttons(), MB_OK);
  EXPECT_EQ(box.owner, 0u);
  EXPECT_EQ(blockView, nullptr);
  SpectrumCloseBlock();
  SpectrumCloseBlock();
}

TEST_F(SpectrumBlockAccessTest, OpensThePanelsBlockAndClosesIt) {
  CreateBlock();
  panel.view->averageCount = 5;
  // The real part of the last pair, 1999, so the check reaches the far end of the samples.
  panel.view->samples[3998] = 1000.0f;
  ASSERT_TRUE(SpectrumOpenBlock());
  EXPECT_EQ(recorder->Count(), 0u);
  ASSERT_NE(blockView, nullptr);
  EXPECT_EQ(blockView->averageCount, 5);
  EXPECT_EQ(blockView->samples[3998], 1000.0f);
  // Written through one view and read through the other, to show that both map the same memory.
  blockView->viewerWindow = 77;
  EXPECT_EQ(panel.view->viewerWindow, 77u);

  SpectrumCloseBlock();
  EXPECT_EQ(blockView, nullptr);
  EXPECT_EQ(blockMapping, nullptr);
  SpectrumCloseBlock();  // a second close is harmless

  // Once the panel's side is gone as well, the block no longer exists.
  panel.Close();
  // A named mapping lives until its last handle and view are gone, so this also shows that
  // SpectrumCloseBlock released its own.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kSpectrumBlockName), nullptr);
}

}  // namespace
