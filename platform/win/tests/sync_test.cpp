/*
 * Checks the event, wait, thread, critical-section and tick-count calls of win/sync.h through
 * their return values. A zero time-out serves as a poll: it tells whether an object is signalled,
 * and takes the signal if the event is auto-reset, so the order of the polls within a test
 * matters. Tests with a second thread join it or wait on an event it sets before they close the
 * handles they share with it.
 */
#include "win/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Owns one unnamed, initially unsignalled event per flag, in order: true makes a manual-reset
// event, false an auto-reset one. The destructor closes them, so pass it by reference: a copy
// would close the same handles again.
struct EventSet {
  explicit EventSet(std::initializer_list<bool> manual) {
    for (bool m : manual) handles.push_back(CreateEventA(nullptr, m, FALSE, nullptr));
  }
  ~EventSet() {
    for (HANDLE h : handles) CloseHandle(h);
  }
  HANDLE operator[](std::size_t i) const { return handles[i]; }
  std::vector<HANDLE> handles;
};

TEST(SyncTest, AutoResetEventIsConsumedByOneWait) {
  EventSet e{false};
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_TIMEOUT);
  SetEvent(e[0]);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_TIMEOUT);
}

TEST(SyncTest, ManualResetEventStaysSignalledUntilReset) {
  EventSet e{true};
  SetEvent(e[0]);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e[0], 10), WAIT_OBJECT_0);
  ResetEvent(e[0]);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_TIMEOUT);
}

TEST(SyncTest, InitiallySignalledEvent) {
  HANDLE h = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST(SyncTest, WaitAnyReturnsLowestSignalledAndConsumesOnlyIt) {
  EventSet e{false, false, false};
  // Set in the order 2, 1, so that an answer of index 1 comes from the position in the array and
  // not from which was set first.
  SetEvent(e[2]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e.handles.data(), FALSE, 0), WAIT_OBJECT_0 + 1);
  // e[2] was not consumed.
  EXPECT_EQ(WaitForMultipleObjects(3, e.handles.data(), FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, e.handles.data(), FALSE, 0), WAIT_TIMEOUT);
}

TEST(SyncTest, WaitAllNeedsEverySignalAtOnce) {
  EventSet e{false, true};
  SetEvent(e[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, e.handles.data(), TRUE, 0), WAIT_TIMEOUT);
  // A failed wait-all consumes nothing.
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);
  SetEvent(e[0]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, e.handles.data(), TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_TIMEOUT);  // auto-reset consumed
  EXPECT_EQ(WaitForSingleObject(e[1], 0), WAIT_OBJECT_0);  // manual stays
}

TEST(SyncTest, WaitTimesOutAfterRoughlyTheTimeout) {
  EventSet e{false};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e[0], 30), WAIT_TIMEOUT);
  // Only a lower bound: a loaded machine may return from the wait much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(SyncTest, BadArgumentsFail) {
  EventSet e{false};
  HANDLE withNull[2] = {e[0], nullptr};
  EXPECT_EQ(WaitForMultipleObjects(0, e.handles.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(2, withNull, FALSE, 0), WAIT_FAILED);
  // The array holds a single handle, so the count has to be refused before the handles are read.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, e.handles.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
}

TEST(SyncTest, SetFromAnotherThreadWakesTheWaiter) {
  EventSet e{false, false};
  std::thread setter([&] {
    // Gives the main thread time to block first. If it is slower, the event stays set and the wait
    // still returns index 1.
    Sleep(20);
    SetEvent(e[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, e.handles.data(), FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
}

TEST(SyncTest, EverySetIsSeenByExactlyOneOfManyWaiters) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // `stop` comes first because the lowest signalled index wins, and it is manual-reset so that
      // one set ends all four waiters.
      HANDLE hs[2] = {stop, event};
      while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) ++woken;
    });
  }
  constexpr int kSets = 200;
  for (int i = 0; i < kSets; ++i) {
    SetEvent(event);
    // Wait until the signal has been consumed before setting again, so no
    // set is merged with the next.
    while (woken.load() <= i) std::this_thread::yield();
  }
  // Reached only once the last set has been counted, so stopping cannot cost a wake-up.
  SetEvent(stop);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kSets);
  CloseHandle(event);
  CloseHandle(stop);
}

// A set that races with a waiter's time-out is either taken by that wait or
// left for the next one, never lost; a wake-up that comes after the wait has
// given up must not touch it.
TEST(SyncTest, SetRacingWithTimeOutIsNeverLost) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (int round = 0; round < 200; ++round) {
    std::thread setter([&] {
      // The delay grows by 7 µs a round, from 0 to 1393 µs in round 199, so the sets fall on both
      // sides of the 1 ms time-out.
      std::this_thread::sleep_for(std::chrono::microseconds(round * 7 % 1500));
      SetEvent(event);
    });
    // Bounds the retries: a lost set ends the loop with WAIT_TIMEOUT and fails the assertion below
    // instead of hanging.
    int timeouts = 0;
    DWORD r;
    while ((r = WaitForSingleObject(event, 1)) == WAIT_TIMEOUT && timeouts < 2000) ++timeouts;
    // Joined before the assertions, which return on failure: destroying a joinable std::thread
    // ends the process.
    setter.join();
    ASSERT_EQ(r, WAIT_OBJECT_0) << "round " << round;
    // The one set was taken once, which also leaves the shared event unsignalled for the next
    // round.
    ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "round " << round;
  }
  CloseHandle(event);
}

TEST(SyncTest, WaitAllFromAnotherThreadWakesOnTheLastSet) {
  EventSet e{true, false};
  // WAIT_FAILED stands for "not returned yet", as a successful wait overwrites it with
  // WAIT_OBJECT_0.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForMultipleObjects(2, e.handles.data(), TRUE, 5000); });
  SetEvent(e[0]);
  SetEvent(e[0]);  // already set: changes nothing
  Sleep(10);
  EXPECT_EQ(result.load(), WAIT_FAILED) << "woken before all were set";
  SetEvent(e[1]);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e[1], 0), WAIT_TIMEOUT);  // consumed
}

DWORD ReturnParameter(void* p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }

TEST(SyncTest, ThreadHandleIsSignalledWithExitCode) {
  HANDLE t = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<void*>(42), 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(t);
}

TEST(SyncTest, SuspendedThreadRunsOnlyAfterResume) {
  // Static because a lambda passed as a thread function cannot capture, and cleared below in case
  // the test is repeated in one process.
  static std::atomic<bool> ran{false};
  ran = false;
  DWORD id = 0;
  HANDLE t = CreateThread(
      nullptr, 0, [](void*) -> DWORD { ran = true; return 7; }, nullptr, CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  // ResumeThread returns the suspend count from before the call: 1 for a thread created suspended.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  CloseHandle(t);
}

TEST(SyncTest, HandleClosedByOwnerWhileThreadRunsStaysValidForTheThread) {
  static HANDLE gate;
  static HANDLE done;
  gate = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        // Holds the thread here until its handle has been closed, so the close cannot come after
        // its end.
        WaitForSingleObject(gate, INFINITE);
        Sleep(10);  // still running after its handle was closed
        return SetEvent(done);
      },
      nullptr, 0, nullptr);
  CloseHandle(t);  // the thread keeps running on its own reference
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
  CloseHandle(gate);
  CloseHandle(done);
}

TEST(SyncTest, CriticalSectionIsRecursiveAndExcludesOthers) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // same thread: recursive
  LeaveCriticalSection(&cs);
  BOOL other = TRUE;
  // Two enters and one leave keep the section held once, so another thread must be refused. The
  // join makes `other` readable on the next line.
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

TEST(SyncTest, TickCountIsMonotonicMilliseconds) {
  const DWORD a = GetTickCount();
  Sleep(25);
  const DWORD b = timeGetTime();
  // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 9 gives 25. The bound is
  // 20 rather than 25 to allow for a coarse clock.
  EXPECT_GE(static_cast<DWORD>(b - a), 20u);
  EXPECT_LT(static_cast<DWORD>(b - a), 5000u);
}

}  // namespace
