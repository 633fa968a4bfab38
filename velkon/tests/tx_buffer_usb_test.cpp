#include "tx_buffer_usb.h"

#include "test_support.h"

#include "win/sync.h"

#include <numeric>

namespace {

using velkon_test::Bytes;

Bytes Sequence(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

class TxBufferUsbTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageBoxRecorder().Clear(); }
  CTxBufferUSB queue;
};

TEST_F(TxBufferUsbTest, ChunksOf256KeepOrder) {
  const Bytes data = Sequence(600);
  queue.QueueTx(data.data(), static_cast<std::int32_t>(data.size()));
  std::vector<int> sizes;
  Bytes out;
  std::uint8_t chunk[256];
  bool more = true;
  while (more) {
    const auto n = queue.TakeChunk(chunk, 256, &more);
    sizes.push_back(n);
    out.insert(out.end(), chunk, chunk + n);
  }
  EXPECT_EQ(sizes, (std::vector<int>{256, 256, 88}));
  EXPECT_EQ(out, data);
  EXPECT_EQ(queue.Pending(), 0);
}

TEST_F(TxBufferUsbTest, CapacityFollowsPushes) {
  EXPECT_EQ(queue.Capacity(), 120);
  const Bytes a = Sequence(100);
  queue.QueueTx(a.data(), 100);
  EXPECT_EQ(queue.Capacity(), 120);
  // Does not fit behind 100: pending 100 + 12 + 50.
  queue.QueueTx(a.data(), 50);
  EXPECT_EQ(queue.Capacity(), 162);
  EXPECT_EQ(velkon_test::DrainQueue(queue).size(), 150u);
  // Empty with moved indices: the next push sizes the queue afresh.
  queue.QueueTx(a.data(), 16);
  EXPECT_EQ(queue.Capacity(), 28);
  // Partly read: only the unread bytes move.
  std::uint8_t chunk[10];
  bool more = false;
  queue.TakeChunk(chunk, 10, &more);
  queue.QueueTx(a.data(), 20);
  EXPECT_EQ(queue.Capacity(), 6 + 12 + 20);
  Bytes expected(a.begin() + 10, a.begin() + 16);
  expected.insert(expected.end(), a.begin(), a.begin() + 20);
  EXPECT_EQ(velkon_test::DrainQueue(queue), expected);
}

TEST_F(TxBufferUsbTest, EmptyPushSetsNoEvent) {
  queue.QueueTx(nullptr, 0);
  EXPECT_EQ(WaitForSingleObject(queue.dataQueuedEvent, 0), WAIT_TIMEOUT);
  const std::uint8_t b = 1;
  queue.QueueTx(&b, 1);
  queue.QueueTx(&b, 1);
  // Auto-reset: two pushes are one wake-up.
  EXPECT_EQ(WaitForSingleObject(queue.dataQueuedEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(queue.dataQueuedEvent, 0), WAIT_TIMEOUT);
}

TEST_F(TxBufferUsbTest, OverflowWarnsOnEveryPushAndStillQueues) {
  const Bytes big = Sequence(255);
  std::size_t pushed = 0;
  while (queue.Capacity() <= 4000) {
    ASSERT_TRUE(velkon_test::RecordedBoxes().empty()) << "warned at capacity " << queue.Capacity();
    queue.QueueTx(big.data(), 255);
    pushed += 255;
  }
  EXPECT_EQ(velkon_test::RecordedBoxes(),
            std::vector<velkon_test::Box>{velkon_test::ErrorBox("Data Out Buffer overflow!")});
  queue.QueueTx(big.data(), 255);
  pushed += 255;
  EXPECT_EQ(velkon_test::RecordedBoxes().size(), 2u);
  EXPECT_EQ(static_cast<std::size_t>(queue.Pending()), pushed);
}

}  // namespace
