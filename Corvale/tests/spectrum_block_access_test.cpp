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
    SpectrumCloseBlock();
    if (panelView != nullptr) UnmapViewOfFile(panelView);
    if (panelMapping != nullptr) CloseHandle(panelMapping);
    SetMessageBoxPresenter(nullptr);
  }
  // What the panel does before it starts the display.
  void CreateBlock() {
    panelMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      kSpectrumBlockSize, kSpectrumBlockName);
    ASSERT_NE(panelMapping, nullptr);
    panelView = static_cast<SpectrumBlock*>(
        MapViewOfFile(panelMapping, FILE_MAP_ALL_ACCESS, 0, 0, kSpectrumBlockSize));
    ASSERT_NE(panelView, nullptr);
  }

  std::shared_ptr<RecordingMessageBoxPresenter> recorder;
  HANDLE panelMapping = nullptr;
  SpectrumBlock* panelView = nullptr;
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
  panelView->averageCount = 5;
  panelView->samples[3998] = 1000.0f;
  ASSERT_TRUE(SpectrumOpenBlock());
  EXPECT_EQ(recorder->Count(), 0u);
  ASSERT_NE(blockView, nullptr);
  EXPECT_EQ(blockView->averageCount, 5);
  EXPECT_EQ(blockView->samples[3998], 1000.0f);
  blockView->viewerWindow = 77;
  EXPECT_EQ(panelView->viewerWindow, 77u);

  SpectrumCloseBlock();
  EXPECT_EQ(blockView, nullptr);
  EXPECT_EQ(blockMapping, nullptr);
  SpectrumCloseBlock();  // a second close is harmless

  // Once the panel's side is gone as well, the block no longer exists.
  UnmapViewOfFile(panelView);
  panelView = nullptr;
  CloseHandle(panelMapping);
  panelMapping = nullptr;
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kSpectrumBlockName), nullptr);
}

}  // namespace
