#include "spectrum_compute.h"
#include "spectrum_view.h"
#include "spectrum_worker.h"

#include "win/sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

class SpectrumWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(block.get(), 0, sizeof *block);
    block->averageCount = 5;
    block->updatesPerSecond = 25.0f;
    block->samples[0] = 1.0f;  // an impulse at the read position
    blockView = block.get();
    readPosition = 0;
    ASSERT_TRUE(SpectrumCreateTransform());
    SpectrumResetAveraging();
  }
  void TearDown() override {
    SpectrumFreeTransform();
    blockView = nullptr;
  }
  int Slot() {
    std::lock_guard<std::mutex> lock(averagingLock);
    return ringSlot;
  }
  // Waits until the worker has made `slot` the next ring slot.
  bool WaitForSlot(int slot) {
    for (int i = 0; i < 2000 && Slot() != slot; ++i) Sleep(1);
    return Slot() == slot;
  }

  std::unique_ptr<SpectrumBlock> block = std::make_unique<SpectrumBlock>();
};

TEST_F(SpectrumWorkerTest, ComputesAtStartAndOncePerWakeUp) {
  SpectrumStartWorker();
  ASSERT_TRUE(WaitForSlot(1));
  EXPECT_NEAR(LoadHeight(g_Vertices[10]), 0.0f, 1e-6f);
  SetEvent(dataReadyEvent);
  ASSERT_TRUE(WaitForSlot(2));
  EXPECT_NEAR(LoadHeight(g_Vertices[10]), std::log10(2.0f), 1e-6f);
  SpectrumStopWorker();
  EXPECT_EQ(Slot(), 2);
  EXPECT_EQ(workerThread, nullptr);
}

TEST_F(SpectrumWorkerTest, QuitWinsOverPendingSpectrum) {
  SpectrumStartWorker();
  ASSERT_TRUE(WaitForSlot(1));
  {
    // Hold the worker inside a spectrum while both events are set.
    std::lock_guard<std::mutex> lock(averagingLock);
    SetEvent(dataReadyEvent);
    Sleep(50);
    SetEvent(dataReadyEvent);
    SetEvent(quitEvent);
  }
  WaitForSingleObject(workerThread, INFINITE);
  // The spectrum in progress finishes; the pending one is not made.
  EXPECT_LE(Slot(), 2);
  EXPECT_GE(Slot(), 1);
  SpectrumStopWorker();
}

}  // namespace
