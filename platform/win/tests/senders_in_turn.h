// Two threads that send to a window of the calling thread in turn, each with
// its next message queued before its partner's is answered, as a loaded
// machine lets senders do: that thread's queue of sent messages is never empty
// while they send. For the tests that show the thread still serves the rest
// of its work meanwhile.
#pragma once

#include "win/window.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class SendersInTurn {
 public:
  // They stop when this goes, or by themselves after `limit`. `wake` runs,
  // from any thread, whenever a message is queued for the calling thread (an
  // event loop's wake-up), and is that thread's wake hook again afterwards.
  explicit SendersInTurn(std::chrono::milliseconds limit, std::function<void()> wake = {})
      : state_(std::make_shared<State>()), wake_(std::move(wake)) {
    // Counted after each of their messages is queued.
    SetThreadMessageWakeHook([state = state_, wake = wake_] {
      if (wake) wake();
      if (sender_ >= 0) ++state->queued[sender_];
    });
    WindowCreateInfo info;
    info.className = "SendersInTurn";
    info.topLevel = false;
    info.crossProcess = false;
    info.visible = false;
    info.proc = [state = state_](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
      if (m != WM_USER && m != WM_USER + 1) return 0;
      const int i = static_cast<int>(m - WM_USER);
      ++state->handled[i];
      // The partner's next message is queued before this one is answered.
      while (state->queued[1 - i] <= state->handled[1 - i] && !state->stop) std::this_thread::yield();
      return 0;
    };
    window_ = CreateLayerWindow(info);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([i, state = state_, h = window_, until] {
        sender_ = i;
        while (!state->stop) {
          if (std::chrono::steady_clock::now() > until) state->stop = true;
          SendMessageA(h, WM_USER + static_cast<UINT>(i), 0, 0);
        }
      });
    }
  }
  ~SendersInTurn() {
    stopping_ = true;
    state_->stop = true;
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
      for (auto& t : threads_) t.join();
      joined = true;
    });
    while (!joined) {  // a sender may wait for its answer
      AnswerSentMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    joiner.join();
    DestroyWindow(window_);
    SetThreadMessageWakeHook(wake_);
  }
  SendersInTurn(const SendersInTurn&) = delete;
  SendersInTurn& operator=(const SendersInTurn&) = delete;

  // Their window (0 if it could not be made).
  HWND Window() const { return window_; }
  // Messages of theirs answered.
  int Answered() const { return state_->handled[0] + state_->handled[1]; }
  // They stopped by themselves, at their limit.
  bool GaveUp() const { return state_->stop && !stopping_; }

 private:
  struct State {
    std::atomic<int> queued[2] = {0, 0};
    std::atomic<int> handled[2] = {0, 0};
    std::atomic<bool> stop{false};
  };
  // Which of the senders runs here (-1: none of them).
  static inline thread_local int sender_ = -1;

  std::shared_ptr<State> state_;
  std::function<void()> wake_;
  HWND window_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};
