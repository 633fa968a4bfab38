#include "tx_buffer_usb.h"

#include "test_support.h"

#include "win/sync.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

namespace {

using velkon_test::Bytes;

Bytes Sequence(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

// The queue's growth rule on its own: capacity and indices as the queue
// reports them, whatever the storage behind them does.
struct GrowthRule {
  std::int32_t capacity = 120;
  std::int32_t readPos = 0;
  std::int32_t writePos = 0;
  void Push(std::int32_t n) {
    if (readPos == writePos && writePos != 0) {
      capacity = n + 12;
      readPos = writePos = 0;
    }
    if (writePos + n > capacity) {
      const std::int32_t pending = writePos - readPos;
      capacity = pending + 12 + n;
      readPos = 0;
      writePos = pending;
    }
    writePos += n;
  }
  void Take(std::int32_t max) { readPos += std::min(max, writePos - readPos); }
};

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

// The queue holds at most kMaxPending bytes: a push beyond is refused with
// the overflow warning and queues nothing, and the queue takes pushes again
// once bytes have gone out. Sizes near int32's limit do not wrap around.
TEST_F(TxBufferUsbTest, FullQueueRefusesPushesUntilBytesGoOut) {
  constexpr std::int32_t kPush = 1 << 20;
  static_assert(CTxBufferUSB::kMaxPending % kPush == 0);
  Bytes in;
  for (std::int32_t i = 0; i < CTxBufferUSB::kMaxPending / kPush; ++i) {
    const Bytes bytes = Sequence(kPush, static_cast<std::uint8_t>(i * 7));
    ASSERT_TRUE(queue.QueueTx(bytes.data(), kPush));
    in.insert(in.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(queue.Pending(), CTxBufferUSB::kMaxPending);
  // Every one of those pushes was above 4000 bytes of capacity.
  EXPECT_EQ(MessageBoxRecorder().Count(), static_cast<std::size_t>(CTxBufferUSB::kMaxPending / kPush));
  ASSERT_EQ(WaitForSingleObject(queue.dataQueuedEvent, 0), WAIT_OBJECT_0);
  MessageBoxRecorder().Clear();

  const Bytes frame = Sequence(12, 0xA0);
  int warning = 0;
  EXPECT_FALSE(queue.QueueTx(frame.data(), 1, &warning));
  EXPECT_EQ(warning, IDOK);
  EXPECT_FALSE(queue.QueueTx(frame.data(), std::numeric_limits<std::int32_t>::max()));
  EXPECT_EQ(queue.Pending(), CTxBufferUSB::kMaxPending);
  EXPECT_EQ(WaitForSingleObject(queue.dataQueuedEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(velkon_test::RecordedBoxes(),
            std::vector<velkon_test::Box>(2, velkon_test::ErrorBox("Data Out Buffer overflow!")));

  // Room for exactly one frame.
  std::uint8_t chunk[12];
  bool more = false;
  ASSERT_EQ(queue.TakeChunk(chunk, 12, &more), 12);
  EXPECT_TRUE(queue.QueueTx(frame.data(), 12));
  EXPECT_FALSE(queue.QueueTx(frame.data(), 1));
  in.insert(in.end(), frame.begin(), frame.end());
  const Bytes rest = velkon_test::DrainQueue(queue);
  ASSERT_EQ(rest.size() + 12, in.size());
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), in.begin() + 12)) << "bytes differ";

  // Empty again, the queue starts afresh, without a warning.
  MessageBoxRecorder().Clear();
  EXPECT_TRUE(queue.QueueTx(frame.data(), 12));
  EXPECT_EQ(queue.Capacity(), 24);
  EXPECT_EQ(velkon_test::DrainQueue(queue), frame);
  EXPECT_EQ(MessageBoxRecorder().Count(), 0u);
  // Refused with nothing queued: sizes that would not fit int32 sums.
  EXPECT_FALSE(queue.QueueTx(frame.data(), std::numeric_limits<std::int32_t>::max()));
  EXPECT_FALSE(queue.QueueTx(frame.data(), CTxBufferUSB::kMaxPending + 1));
  EXPECT_EQ(queue.Pending(), 0);
}

// Pushes and takes in a random mix: the bytes come out as they went in, the
// capacity follows the growth rule and every push above 4000 warns.
TEST_F(TxBufferUsbTest, GrowthRuleAndOrderHoldForMixedPushesAndTakes) {
  std::mt19937 rng(16);
  GrowthRule rule;
  Bytes in, out;
  std::size_t warnings = 0;
  int emptied = 0;
  std::uint8_t chunk[256];
  for (int step = 0; step < 4000; ++step) {
    // At first the queue empties now and then; later more is pushed than
    // taken, so it grows past the warning.
    const std::uint32_t takeLimit = step < 1500 ? 257 : 49;
    if (rng() % 3 != 0) {
      const auto n = static_cast<std::int32_t>(1 + rng() % 40);
      const Bytes bytes = Sequence(static_cast<std::size_t>(n), static_cast<std::uint8_t>(in.size()));
      queue.QueueTx(bytes.data(), n);
      rule.Push(n);
      in.insert(in.end(), bytes.begin(), bytes.end());
      warnings += rule.capacity > 4000;
    } else {
      const auto max = static_cast<std::int32_t>(rng() % takeLimit);
      bool more = false;
      const auto n = queue.TakeChunk(chunk, max, &more);
      rule.Take(max);
      out.insert(out.end(), chunk, chunk + n);
      emptied += rule.readPos == rule.writePos;
    }
    ASSERT_EQ(queue.Capacity(), rule.capacity) << "step " << step;
    ASSERT_EQ(queue.Pending(), rule.writePos - rule.readPos) << "step " << step;
  }
  const Bytes rest = velkon_test::DrainQueue(queue);
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, in);
  EXPECT_GT(emptied, 0);
  EXPECT_GT(warnings, 0u);
  EXPECT_EQ(MessageBoxRecorder().Count(), warnings);
}

// Frames queued while nothing or too little drains the queue (no adapter
// open, a slow one) are not copied again on every push: the bytes moved to
// make room stay proportional to the bytes queued.
TEST_F(TxBufferUsbTest, GrowingQueueIsNotCopiedOnEveryPush) {
  struct Case {
    const char* name;
    std::int32_t takenPerPush;
  };
  for (const Case c : {Case{"not drained", 0}, Case{"drained at half the rate", 6}}) {
    SCOPED_TRACE(c.name);
    CTxBufferUSB fresh;
    GrowthRule rule;
    const Bytes frame = Sequence(12);
    std::uint8_t chunk[256];
    constexpr int kPushes = 20000;
    for (int i = 0; i < kPushes; ++i) {
      fresh.QueueTx(frame.data(), 12);
      rule.Push(12);
      bool more = false;
      if (c.takenPerPush > 0) fresh.TakeChunk(chunk, c.takenPerPush, &more);
      rule.Take(c.takenPerPush);
    }
    EXPECT_EQ(fresh.Capacity(), rule.capacity);
    EXPECT_EQ(fresh.Pending(), rule.writePos - rule.readPos);
    EXPECT_LE(fresh.BytesMoved(), 2 * 12 * kPushes);
  }
}

}  // namespace
