// The turns of the list calls on one handle, with plain threads: a thread
// never waits for a turn it holds or waits for itself.
#include "list_call_turns.h"

#include "bench_fixture.h"
#include "test_support.h"

#include "win/window.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velkon_test::Eventually;

class ListCallTurnsTest : public ::testing::Test {
 protected:
  ListCallTurns turns;
  velkon_test::HangGuard guard{"waiting for a turn"};
};

// The holder runs its own code again inside its call: a list call there gets
// no turn and a close there is left to the holder, whose Give says to close.
// Meanwhile another thread still waits for the holder's turn.
TEST_F(ListCallTurnsTest, TheHolderIsNeverMadeToWaitForItself) {
  struct Case {
    const char* name;
    bool listAgain;
    bool close;
  };
  const Case cases[] = {
      {"list call", true, false},
      {"close", false, true},
      {"list call, then close", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(turns.Take());
    std::atomic<bool> holderGave{false}, otherHolds{false};
    bool otherTook = false, otherTookAfterHolder = false, otherCloses = true;
    std::thread other([&] {
      otherTook = turns.Take();
      otherTookAfterHolder = holderGave.load();
      otherHolds = true;
      otherCloses = turns.Give();
    });
    // No ASSERT from here on: the other thread must get its turn and end.
    EXPECT_TRUE(Eventually([&] { return turns.Calls() == 2; }));
    if (c.listAgain) {
      EXPECT_FALSE(turns.Take());
    }
    if (c.close) {
      EXPECT_FALSE(turns.ReadyToClose());
    }
    // Nothing of that gave the turn away.
    EXPECT_FALSE(Eventually([&] { return otherHolds.load(); }, 20ms));
    EXPECT_EQ(turns.Calls(), 2);
    holderGave = true;
    EXPECT_EQ(turns.Give(), c.close);
    other.join();
    EXPECT_TRUE(otherTook);
    EXPECT_TRUE(otherTookAfterHolder);
    EXPECT_FALSE(otherCloses);  // the close was the holder's alone
    EXPECT_EQ(turns.Calls(), 0);
    EXPECT_TRUE(turns.ReadyToClose());
  }
}

// A close left to the holder: its calls and those of the threads waiting for
// a turn all run before the close goes on.
TEST_F(ListCallTurnsTest, ACloseLeftToTheHolderWaitsForTheOtherThreadsCalls) {
  constexpr int kWaiting = 3;
  ASSERT_TRUE(turns.Take());
  std::atomic<int> ended{0};
  std::atomic<int> closing{0};
  std::vector<std::thread> others;
  for (int i = 0; i < kWaiting; ++i) {
    others.emplace_back([&] {
      if (!turns.Take()) return;
      ++ended;  // before the turn goes, so a close that ran early sees it missing
      if (turns.Give()) ++closing;
    });
  }
  EXPECT_TRUE(Eventually([&] { return turns.Calls() == 1 + kWaiting; }));
  EXPECT_FALSE(turns.ReadyToClose());
  EXPECT_TRUE(turns.Give());
  EXPECT_TRUE(turns.ReadyToClose());
  EXPECT_EQ(ended.load(), kWaiting);
  EXPECT_EQ(turns.Calls(), 0);
  for (std::thread& t : others) t.join();
  EXPECT_EQ(closing.load(), 0);
}

// A thread that owns a window serves what is sent to it while it waits for
// its turn; a close sent to it there must not wait for that very wait.
TEST_F(ListCallTurnsTest, ACloseOnAThreadWaitingForItsTurnIsLeftToIt) {
  constexpr UINT kClose = WM_APP + 1;
  ASSERT_TRUE(turns.Take());
  std::atomic<HWND> window{0};
  int closeAnswer = -1;
  bool took = false, closes = false;
  std::thread waiter([&] {
    WindowCreateInfo info;
    info.className = "list-call-waiter";
    info.crossProcess = false;
    info.visible = false;
    info.proc = [&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
      if (message == kClose) closeAnswer = turns.ReadyToClose() ? 1 : 0;
      return 0;
    };
    const HWND own = CreateLayerWindow(info);
    window = own;
    took = turns.Take();
    if (took) closes = turns.Give();
    DestroyWindow(own);
  });
  EXPECT_TRUE(Eventually([&] { return window.load() != 0 && turns.Calls() == 2; }));
  // Answered inside the waiter's wait for its turn.
  SendMessageA(window.load(), kClose, 0, 0);
  EXPECT_EQ(closeAnswer, 0);
  EXPECT_FALSE(turns.Give());
  waiter.join();
  EXPECT_TRUE(took);
  EXPECT_TRUE(closes);
  EXPECT_EQ(turns.Calls(), 0);
}

}  // namespace
