// The library's self-closing boxes, shown as real (headless) Qt boxes and
// closed by the closer in real time.
#include "can_handle.h"
#include "test_support.h"

#include "qtui/messagebox.h"
#include "sim/bench.h"
#include "velkon.h"

#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Shows each box with Qt and notes how it ended and how long it was up.
class TimedQtBoxes final : public MessageBoxPresenter {
 public:
  int Present(const MessageBoxRequest& box) override {
    const auto start = Clock::now();
    const int answer = qt_.Present(box);
    ended.push_back({box.text, answer, Clock::now() - start});
    return answer;
  }
  struct Ended {
    std::string text;
    int answer;
    Clock::duration up;
  };
  std::vector<Ended> ended;

 private:
  qtui::QtMessageBoxPresenter qt_;
};

// The two delays in real time, each box shown right after its closer starts:
// about 1 s + 500 ms for the listing with nothing attached, about 1 s + 3000 ms
// for the host's adapter list.
TEST(MessageBoxCloserTest, BoxesCloseThemselvesAfterTheirDelays) {
  velkon_test::ScopedSettingsStore store;
  sim::Bench bench{sim::BenchOptions{.realTime = true, .paced = false}};
  sim::BenchRegistration registration{bench};
  auto boxes = std::make_shared<TimedQtBoxes>();
  SetMessageBoxPresenter(boxes);
  {
    CCanHandle handle;
    EXPECT_EQ(handle.link.EnumerateAdapters("CAN"), 0);
  }
  EXPECT_EQ(CAN_GetAdapterList(nullptr, nullptr), 0);
  SetMessageBoxPresenter(nullptr);
  ASSERT_EQ(boxes->ended.size(), 2u);
  EXPECT_EQ(boxes->ended[0].text, "No one USB-CAN Adapter\nnot connected to PC.");
  EXPECT_EQ(boxes->ended[1].text, "USB-CAN Adapter\nnot connected to PC.");
  // Answered by the closer, not by a click, and not before their time.
  for (const auto& box : boxes->ended) EXPECT_EQ(box.answer, IDRETRY) << box.text;
  EXPECT_GE(boxes->ended[0].up, 1500ms);
  EXPECT_GE(boxes->ended[1].up, 4000ms);
}

}  // namespace
