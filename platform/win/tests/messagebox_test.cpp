/*
 * Checks which presenter a MessageBoxA call reaches, what that presenter is told and what the
 * caller gets back. The fixture sets VELKON_MESSAGEBOX to the recorder, so a test raises boxes and
 * then reads the stored requests back from MessageBoxRecorder(). The variable, the recorder and
 * the presenter slots are shared by the whole process, so the fixture resets them around a test.
 * Tests about other presenters change the variable or install a CountingPresenter in one of the
 * slots.
 */
#include "win/messagebox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win/sync.h"

namespace {

class CountingPresenter final : public MessageBoxPresenter {
 public:
  int Present(const MessageBoxRequest&) override {
    ++calls;
    // IDCANCEL is not an answer the recorder gives to a plain MB_OK box, so the return value alone
    // shows that this presenter was asked.
    return IDCANCEL;
  }
  int calls = 0;
};

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("VELKON_MESSAGEBOX");
    hadEnv_ = old != nullptr;
    // The text is copied because the pointer from getenv may stop being valid once setenv below
    // replaces the variable. hadEnv_ is kept apart from it so that a variable set to an empty text
    // is restored as set, not removed.
    if (hadEnv_) savedEnv_ = old;
    setenv("VELKON_MESSAGEBOX", "record", 1);
    MessageBoxRecorder().Clear();
    // Zero is no button's id; it puts the recorder back to answering with the default button.
    MessageBoxRecorder().SetAnswer(0);
  }
  void TearDown() override {
    // Both slots are emptied, or a presenter installed by one test would still receive the boxes
    // of the next.
    SetMessageBoxPresenter(nullptr);
    SetDefaultMessageBoxPresenter(nullptr);
    MessageBoxRecorder().Clear();
    MessageBoxRecorder().SetAnswer(0);
    if (hadEnv_)
      setenv("VELKON_MESSAGEBOX", savedEnv_.c_str(), 1);
    else
      unsetenv("VELKON_MESSAGEBOX");
  }

  bool hadEnv_ = false;
  std::string savedEnv_;
};

TEST_F(MessageBoxTest, RecorderKeepsEveryBoxWithItsDetails) {
  EXPECT_EQ(MessageBoxA(0x1234, "Error: can`t get USB devices list", "velkon",
                        MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL),
            IDOK);
  EXPECT_EQ(MessageBoxA(0, "velkon->CAN_ReadDevice: data_length to large!", nullptr, MB_OK), IDOK);

  std::vector<MessageBoxRequest> boxes = MessageBoxRecorder().Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].owner, 0x1234u);
  EXPECT_EQ(boxes[0].text, "Error: can`t get USB devices list");
  EXPECT_EQ(boxes[0].caption, "velkon");
  // The box was raised with MB_ICONEXCLAMATION, which is another name for the same value as
  // MB_ICONWARNING. The accessors split one type word into its parts: 0x2030 gives icon 0x30,
  // buttons 0 and modality 0x2000.
  EXPECT_EQ(boxes[0].icon(), MB_ICONWARNING);
  EXPECT_EQ(boxes[0].buttons(), MB_OK);
  EXPECT_EQ(boxes[0].modality(), MB_TASKMODAL);
  EXPECT_EQ(boxes[0].thread, std::this_thread::get_id());
  EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId());
  EXPECT_EQ(boxes[1].caption, "Error");  // the system's default caption
  EXPECT_EQ(boxes[1].icon(), 0u);

  MessageBoxRecorder().Clear();
  EXPECT_EQ(MessageBoxRecorder().Count(), 0u);
}

TEST_F(MessageBoxTest, AnswersWithTheDefaultButtonUnlessTold) {
  struct Case {
    UINT type;
    int answer;
  };
  // The default button is counted from the left: MB_YESNOCANCEL with MB_DEFBUTTON3 picks the third
  // of Yes, No and Cancel, so the answer is IDCANCEL.
  const Case cases[] = {
      {MB_OK, IDOK},
      {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO | MB_ICONQUESTION, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_OK | MB_DEFBUTTON3, IDOK},  // no third button: the first one
  };
  for (const Case& c : cases)
    EXPECT_EQ(MessageBoxA(0, "text", "caption", c.type), c.answer) << std::hex << c.type;

  // A set answer overrides the default button, which for this box would be Yes.
  MessageBoxRecorder().SetAnswer(IDNO);
  EXPECT_EQ(MessageBoxA(0, "Program device?", "Updater", MB_YESNO), IDNO);
}

TEST_F(MessageBoxTest, RecorderIsSafeAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kBoxes = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Texts do not collide between threads, because i stays below 1000: thread 0 sends 0 to 49
      // and thread 3 sends 3000 to 3049.
      for (int i = 0; i < kBoxes; ++i)
        MessageBoxA(0, std::to_string(t * 1000 + i).c_str(), "velkon", MB_OK | MB_ICONERROR);
    });
  std::set<std::thread::id> ids;
  for (std::thread& th : threads) {
    // The id has to be taken before join(), after which get_id() returns the id of no thread.
    ids.insert(th.get_id());
    th.join();
  }
  std::vector<MessageBoxRequest> boxes = MessageBoxRecorder().Boxes();
  ASSERT_EQ(boxes.size(), static_cast<std::size_t>(kThreads * kBoxes));
  std::set<std::string> texts;
  std::set<std::thread::id> seen;
  for (const MessageBoxRequest& b : boxes) {
    texts.insert(b.text);
    seen.insert(b.thread);
  }
  // With 4 * 50 = 200 boxes asserted above, 200 distinct texts mean that no box was recorded twice
  // in place of another.
  EXPECT_EQ(texts.size(), boxes.size());
  EXPECT_EQ(seen, ids);
}

TEST_F(MessageBoxTest, StderrPresenterPrintsOneLine) {
  // Replaces the fixture's choice; the next box already follows it, so the variable can be changed
  // while the program runs.
  setenv("VELKON_MESSAGEBOX", "stderr", 1);
  testing::internal::CaptureStderr();
  int answer = MessageBoxA(0, "velkon: Can`t close communication channel.\r\nDevice ID: 0x81",
                           "velkon", MB_YESNO | MB_DEFBUTTON2);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, IDNO);
  // The first "velkon: " is the caption and the second belongs to the text. CR and LF are printed
  // as backslash escapes, which keeps the box on one line.
  EXPECT_EQ(out, "velkon: velkon: Can`t close communication channel.\\r\\nDevice ID: 0x81\n");
  EXPECT_EQ(MessageBoxRecorder().Count(), 0u);
}

TEST_F(MessageBoxTest, PresenterChoiceOrder) {
  auto appDefault = std::make_shared<CountingPresenter>();
  SetDefaultMessageBoxPresenter(appDefault);

  // The environment's choice beats the application's presenter...
  MessageBoxA(0, "a", "c", MB_OK);
  EXPECT_EQ(appDefault->calls, 0);
  EXPECT_EQ(MessageBoxRecorder().Count(), 1u);

  // ...which is used when the environment chooses nothing, and which a
  // later offer does not replace...
  unsetenv("VELKON_MESSAGEBOX");
  EXPECT_FALSE(SetDefaultMessageBoxPresenterIfNone(std::make_shared<CountingPresenter>()));
  EXPECT_EQ(MessageBoxA(0, "b", "c", MB_OK), IDCANCEL);
  EXPECT_EQ(appDefault->calls, 1);

  // ...and an explicit presenter beats both.
  setenv("VELKON_MESSAGEBOX", "record", 1);
  auto explicitOne = std::make_shared<CountingPresenter>();
  SetMessageBoxPresenter(explicitOne);
  MessageBoxA(0, "c", "c", MB_OK);
  EXPECT_EQ(explicitOne->calls, 1);
  // The count is still 1 from the first box, although the variable says "record" again.
  EXPECT_EQ(MessageBoxRecorder().Count(), 1u);

  // An unknown choice is reported once, on one line naming the accepted
  // values, and the application's presenter is used.
  SetMessageBoxPresenter(nullptr);
  // The last two differ from accepted values in case alone, so the comparison has to be exact.
  for (const char* unknown : {"bogus", "STDERR", "Record"}) {
    SCOPED_TRACE(unknown);
    setenv("VELKON_MESSAGEBOX", unknown, 1);
    // The counter carries on from the steps above, so the check is relative: it goes from 1 to 3,
    // 5 and 7.
    const int before = appDefault->calls;
    testing::internal::CaptureStderr();
    MessageBoxA(0, "d", "c", MB_OK);
    MessageBoxA(0, "e", "c", MB_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(appDefault->calls, before + 2);
    // Two boxes were raised but the text appears once. Each new unknown value is reported afresh,
    // since the capture starts again in each round.
    EXPECT_EQ(err, std::string("velkon: VELKON_MESSAGEBOX=") + unknown +
                       " is not known; accepted values: record, stderr (unset: the program's own "
                       "boxes); using the default\n");
  }

  // With nothing chosen at all, boxes go to standard error.
  SetMessageBoxPresenter(nullptr);
  SetDefaultMessageBoxPresenter(nullptr);
  unsetenv("VELKON_MESSAGEBOX");
  EXPECT_NE(dynamic_cast<StderrMessageBoxPresenter*>(CurrentMessageBoxPresenter().get()), nullptr);
  // Without one, an offer is taken.
  auto offered = std::make_shared<CountingPresenter>();
  EXPECT_TRUE(SetDefaultMessageBoxPresenterIfNone(offered));
  // Compares the pointers, so it is the offered object itself that is in use.
  EXPECT_EQ(CurrentMessageBoxPresenter(), offered);
  SetDefaultMessageBoxPresenter(nullptr);
}

}  // namespace
