/*
 * Tests a message box presenter that runs QMessageBox on the GUI thread while the boxes stay
 * visible to Win32-style calls such as FindWindowA, WM_COMMAND and WM_QUIT. A box blocks the
 * thread that runs it, so the answer comes from elsewhere: a timer inside the box's own event
 * loop, or a second thread that waits for the window by class and caption. Polling loops share one
 * time limit, after which they close the box and record a failure instead of waiting for a click.
 * Later tests start a child process to see what happens without an application, and put listening
 * sockets in place of display servers.
 */
#include "qtui/messagebox.h"

#include "win/sync.h"
#include "win/window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstddef>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Limit of a single wait. RunChild allows twice this, 20 s, for a whole child process.
constexpr auto kPatience = std::chrono::seconds(10);

// The kernel's thread id, because the tests compare it with GetWindowThreadProcessId and hand it
// to PostThreadMessageA; std::thread::id would fit neither.
DWORD ThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// Processes Qt events until `done` holds or the patience runs out.
bool RunUntil(const std::function<bool()>& done) {
  const auto until = Clock::now() + kPatience;
  while (!done()) {
    // Checked only between calls of processEvents. A box that runs its own loop inside that call
    // keeps this check from being reached, so ShowFromWorker's timer watches the time as well.
    if (Clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Touches widgets, so call it on the GUI thread only. The caption must match exactly.
QMessageBox* FindBox(const std::string& caption) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    // A box that has ended can stay in the widget list until it is destroyed, hence the test for
    // visibility.
    if (box && box->isVisible() && box->windowTitle().toStdString() == caption) return box;
  }
  return nullptr;
}

// Ends every open box, so a failing test does not wait for a click.
void CloseAllBoxes() {
  // topLevelWidgets returns a list of its own, so ending a box does not disturb the iteration.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->done(0);
}

// Waits on a thread other than the GUI thread until a box window with this
// caption exists; 0 after the patience ran out.
HWND AwaitBoxWindow(const std::string& caption) {
  const auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    // Looks through the window layer and not through Qt's widgets, which a thread other than the
    // GUI thread must not touch.
    if (HWND h = FindWindowA("#32770", caption.c_str())) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

// Called on another thread after it answered a box that runs on the GUI thread:
// ends the box from the GUI thread if the answer did not, so a failing test
// does not hang.
void EnsureBoxEnds(HWND h) {
  const auto until = Clock::now() + kPatience;
  while (IsWindow(h)) {
    if (Clock::now() > until) {
      ADD_FAILURE() << "the box is still open";
      // Queued to qApp, so it runs on the GUI thread, inside the box's own loop if that is what
      // the thread is running. A direct call would end the widget from the wrong thread.
      QMetaObject::invokeMethod(qApp, &CloseAllBoxes, Qt::QueuedConnection);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

MessageBoxRequest Request(const std::string& caption, const std::string& text, UINT type) {
  MessageBoxRequest r;
  r.caption = caption;
  r.text = text;
  r.type = type;
  // The id of the thread that builds the request, which need not be the one that presents it:
  // callers of ShowFromWorker build it on the GUI thread, and the worker calls Present later.
  r.thread = std::this_thread::get_id();
  return r;
}

class QtMessageBoxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt allows one application object per process, so it is made once and left alive for the
    // tests that follow. QApplication keeps references to argc and argv, which is why they are
    // static.
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "qt_messagebox_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }

  // Shows `request` from a worker thread; `whileOpen` runs on the GUI thread
  // while the box is up and must end it. Returns the worker's answer.
  int ShowFromWorker(const MessageBoxRequest& request,
                     const std::function<void(HWND, QMessageBox*)>& whileOpen) {
    std::atomic<bool> done{false};
    // Not atomic: the worker writes it once, and it is read only after the join.
    int answer = -1;
    std::thread worker([&] {
      answer = presenter.Present(request);
      done = true;
    });
    // The box runs a loop of its own on this thread: look for it from a timer.
    bool shown = false;
    const auto until = Clock::now() + kPatience;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      // Must come before the search below: once the box is shown that path returns early, and
      // RunUntil cannot check the time while the box's loop is running.
      if (Clock::now() > until) {
        CloseAllBoxes();  // never wait for a click
        return;
      }
      const HWND h = FindWindowA("#32770", request.caption.c_str());
      QMessageBox* box = FindBox(request.caption);
      // The timer keeps firing every 2 ms while the box is up. Both views of the box, window
      // handle and widget, must exist before the callback runs, and it runs only once.
      if (shown || h == 0 || box == nullptr) return;
      // Set before the callback, so a tick delivered while the callback is still working cannot
      // start it again.
      shown = true;
      EXPECT_FALSE(done) << "the worker must wait for the answer";
      whileOpen(h, box);
    });
    look.start(2);
    // Handles events instead of joining at once: the worker's box needs this thread to run it, so
    // a join here would leave both waiting.
    if (!RunUntil([&] { return done.load(); })) {
      ADD_FAILURE() << "the box did not end: " << request.caption;
      CloseAllBoxes();
      // The worker still needs events handled to get its answer after the boxes are closed; only
      // then can the join below return.
      RunUntil([&] { return done.load(); });
    }
    look.stop();
    EXPECT_TRUE(shown) << request.caption;
    worker.join();
    return answer;
  }

  qtui::QtMessageBoxPresenter presenter;
};

TEST_F(QtMessageBoxTest, WorkerWaitsWhileTheBoxRunsOnTheGuiThread) {
  const DWORD gui = ThreadId();
  const int answer =
      ShowFromWorker(Request("Worker box", "Keep the data?", MB_YESNO | MB_ICONQUESTION),
                     [&](HWND h, QMessageBox* box) {
                       EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), gui);
                       EXPECT_EQ(box->thread(), QThread::currentThread());
                       EXPECT_EQ(QApplication::activeModalWidget(), box);
                       // Ends the box through a real button, where other tests send WM_COMMAND. No
                       // must come back to the worker as IDNO.
                       box->button(QMessageBox::No)->click();
                     });
  EXPECT_EQ(answer, IDNO);
  // The window goes with the box.
  EXPECT_EQ(FindWindowA("#32770", "Worker box"), 0u);
}

// The close of a link on the GUI thread joins a worker that shows a box: the
// waiting GUI thread shows it, a closer answers it, the join returns.
TEST_F(QtMessageBoxTest, GuiThreadThatWaitsForTheWorkerStillShowsItsBox) {
  // Lives on this stack and reaches the worker as a raw pointer, so the worker must be finished
  // before the test returns.
  struct Shared {
    qtui::QtMessageBoxPresenter* presenter;
    int answer = 0;
  } shared{&presenter};
  std::thread closer([] {
    const HWND h = AwaitBoxWindow("velkon");
    if (h == 0) return;
    EXPECT_TRUE(PostMessageA(h, WM_COMMAND, 1234, 0));  // no result of a box: ignored
    EXPECT_TRUE(PostMessageA(h, WM_COMMAND, IDOK, 0));
  });
  HANDLE worker = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        s->answer = s->presenter->Present(Request("velkon", "Error, Event for Rx buffer not set!", MB_OK));
        return 0;
      },
      &shared, 0, nullptr);
  ASSERT_NE(worker, nullptr);
  // A timeout, so a failing layer ends the test instead of hanging it.
  const DWORD waited = WaitForSingleObject(worker, 10000);
  if (waited != WAIT_OBJECT_0) {
    // Runs on the GUI thread, which is this one, so a direct call is right. The second wait gives
    // the worker time to return before `shared` goes out of scope.
    CloseAllBoxes();
    WaitForSingleObject(worker, 10000);
  }
  closer.join();
  CloseHandle(worker);
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(shared.answer, IDOK);
}

// One row: the type flags, what the QMessageBox must look like, and the id that is both posted to
// the box and expected back.
struct TypeCase {
  UINT type;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton;
  int defaultId;
};

TEST_F(QtMessageBoxTest, IconButtonsAndDefaultFollowTheType) {
  const TypeCase cases[] = {
      {MB_OK | MB_ICONERROR, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, IDOK},
      {MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel,
       QMessageBox::Ok, IDOK},
      {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, QMessageBox::Question,
       QMessageBox::Yes | QMessageBox::No, QMessageBox::No, IDNO},
      {MB_YESNOCANCEL | MB_ICONINFORMATION | MB_DEFBUTTON3, QMessageBox::Information,
       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel, IDCANCEL},
      {MB_ABORTRETRYIGNORE, QMessageBox::NoIcon,
       QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Abort, IDABORT},
      {MB_RETRYCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2, QMessageBox::Warning,
       QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Cancel, IDCANCEL},
  };
  // For example, MB_YESNO with MB_DEFBUTTON2 must make No, the second button, the default, and its
  // row ends with IDNO. A type without icon flags must give NoIcon.
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.type);
    // The tags and the line break must come through as typed: with automatic format detection Qt
    // could take the text for rich text and hide the tags.
    const std::string text = "Error: can`t get USB devices list\n<b>second line</b>";
    const int answer = ShowFromWorker(Request("Typed box", text, c.type), [&](HWND h, QMessageBox* box) {
      EXPECT_EQ(box->icon(), c.icon);
      EXPECT_EQ(box->standardButtons(), c.buttons);
      EXPECT_EQ(box->defaultButton(), box->button(c.defaultButton));
      EXPECT_EQ(box->text().toStdString(), text);
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      char title[64] = {};
      GetWindowTextA(h, title, sizeof title);
      EXPECT_STREQ(title, "Typed box");
      // The posted id decides the answer, so this shows that the id is accepted for this set of
      // buttons. Which button is the default is checked by the pointer comparison above.
      PostMessageA(h, WM_COMMAND, static_cast<WPARAM>(c.defaultId), 0);
    });
    EXPECT_EQ(answer, c.defaultId);
  }
}

// How the command reaches the box: queued from a thread of this process, sent with a wait for the
// reply, or posted by a separate program.
enum class Via { Post, Send, OtherProcess };

// `expected` differs from `command` where the box has no such button: IDCANCEL sent to a lone OK
// box gives IDOK.
struct CommandCase {
  UINT type;
  int command;
  Via via;
  int expected;
};

// The box runs on the GUI thread itself (this thread); another thread finds it
// and answers it, first with a command that is no result of a box.
TEST_F(QtMessageBoxTest, BoxIsFoundByClassAndCaptionAndEndedByWmCommand) {
  const CommandCase cases[] = {
      {MB_OKCANCEL | MB_ICONWARNING, IDOK, Via::Post, IDOK},
      {MB_OKCANCEL | MB_ICONWARNING, IDCANCEL, Via::Send, IDCANCEL},
      {MB_OK | MB_ICONERROR, IDCANCEL, Via::Post, IDOK},  // Escape on a lone OK
      {MB_YESNOCANCEL, IDNO, Via::OtherProcess, IDNO},
      // The library's closer ends its OK boxes with IDRETRY, which they answer.
      {MB_OK | MB_ICONWARNING, IDRETRY, Via::Send, IDRETRY},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.via));
    const std::string caption = "Could not open file mapping object.";
    std::atomic<bool> found{false};
    // Written by the closer and read here only after the join, which orders the two.
    HWND seen = 0;
    std::thread closer([&] {
      const HWND h = AwaitBoxWindow(caption);
      if (h == 0) {
        // Without a window handle there is nothing to send to, yet Present below may still be
        // blocked; closing the boxes on the GUI thread lets it return.
        QMetaObject::invokeMethod(qApp, &CloseAllBoxes, Qt::QueuedConnection);
        return;
      }
      seen = h;
      found = true;
      char className[16] = {};
      GetClassNameA(h, className, sizeof className);
      EXPECT_STREQ(className, "#32770");
      // Not a result a box gives: ignored.
      EXPECT_TRUE(PostMessageA(h, WM_COMMAND, 1234, 0));
      switch (c.via) {
        case Via::Post: EXPECT_TRUE(PostMessageA(h, WM_COMMAND, static_cast<WPARAM>(c.command), 0)); break;
        // SendMessageA returns only when the box's thread has handled the message, so its result
        // can be checked; PostMessageA only reports that the message was queued.
        case Via::Send: EXPECT_EQ(SendMessageA(h, WM_COMMAND, static_cast<WPARAM>(c.command), 0), 0); break;
        case Via::OtherProcess: {
#ifdef WINDOW_PEER
          char hex[16], cmd[16], msg[16];
          // The peer gets the handle as eight hex digits, but the message and the command as
          // decimal numbers.
          std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
          std::snprintf(msg, sizeof msg, "%u", WM_COMMAND);
          std::snprintf(cmd, sizeof cmd, "%d", c.command);
          std::string peer = WINDOW_PEER;
          char post[] = "post", zero[] = "0";
          char* argv[] = {peer.data(), post, hex, msg, cmd, zero, nullptr};
          pid_t pid = 0;
          int status = -1;
          EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
          if (pid > 0) {
            EXPECT_EQ(waitpid(pid, &status, 0), pid);
          }
          // Zero means a normal exit with code 0. The starting value of -1 makes a failed spawn
          // fail here too.
          EXPECT_EQ(status, 0);
#else
          // Without a peer program the row still runs, posting from this process, because the box
          // needs an answer to end.
          PostMessageA(h, WM_COMMAND, static_cast<WPARAM>(c.command), 0);
#endif
          break;
        }
      }
      EnsureBoxEnds(h);
    });
    const int answer = presenter.Present(Request(caption, "Could not open file mapping object.", c.type));
    closer.join();
    EXPECT_TRUE(found);
    EXPECT_EQ(answer, c.expected);
    // The old handle must be dead as well as the caption gone, since the next row opens a box with
    // the same caption.
    EXPECT_FALSE(IsWindow(seen));
    EXPECT_EQ(FindWindowA("#32770", caption.c_str()), 0u);
  }
}

TEST_F(QtMessageBoxTest, QuitMessageEndsTheBoxAndStaysForTheOuterLoop) {
  const DWORD gui = ThreadId();
  std::thread closer([&] {
    const HWND h = AwaitBoxWindow("Quitting");
    if (h == 0) {
      QMetaObject::invokeMethod(qApp, &CloseAllBoxes, Qt::QueuedConnection);
      return;
    }
    // Goes to the thread's queue and not to the window. The 7 is the exit code that must still be
    // in wParam after the box has ended.
    EXPECT_TRUE(PostThreadMessageA(gui, WM_QUIT, 7, 0));
    EnsureBoxEnds(h);
  });
  // Nobody chooses a button here; No is the default of this box and the answer expected when a
  // quit message ends it.
  EXPECT_EQ(presenter.Present(Request("Quitting", "bye", MB_YESNO | MB_DEFBUTTON2)), IDNO);
  closer.join();
  MSG msg;
  // Earlier cases of this process may leave messages of gone boxes behind.
  ASSERT_TRUE(PeekMessageA(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE));
  // The filter picks out WM_QUIT alone, and PM_REMOVE takes it off the queue so that it cannot end
  // a box of a later test.
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
}

TEST_F(QtMessageBoxTest, EnvironmentChoiceStillWinsOverTheQtDefault) {
  const char* saved = std::getenv("VELKON_MESSAGEBOX");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string old = saved ? saved : "";
  qtui::InstallDefaultMessageBoxPresenter();
  // Set after the Qt presenter is installed, so the variable must be consulted when a box is
  // shown, not only at installation.
  setenv("VELKON_MESSAGEBOX", "record", 1);
  MessageBoxRecorder().Clear();
  EXPECT_EQ(MessageBoxA(0, "Could not map view of file.", "Error", MB_OK | MB_ICONERROR), IDOK);
  ASSERT_EQ(MessageBoxRecorder().Count(), 1u);
  EXPECT_EQ(MessageBoxRecorder().Boxes()[0].text, "Could not map view of file.");
  EXPECT_EQ(FindWindowA("#32770", "Error"), 0u);
  EXPECT_EQ(FindBox("Error"), nullptr);
  unsetenv("VELKON_MESSAGEBOX");
  // With the variable gone the installed default applies again, so the recorder had only taken its
  // place for a time.
  EXPECT_NE(std::dynamic_pointer_cast<qtui::QtMessageBoxPresenter>(CurrentMessageBoxPresenter()),
            nullptr);
  // The default presenter, the recorder and the environment are shared by the whole process, so
  // they are put back for the tests that follow.
  SetDefaultMessageBoxPresenter(nullptr);
  MessageBoxRecorder().Clear();
  if (saved) setenv("VELKON_MESSAGEBOX", old.c_str(), 1);
}

// Runs the child with the environment minus the display variables plus
// `extra`; gives its standard output and error.
struct ChildRun {
  // Stays -1 if no child was started, which fails the callers' check for 0.
  int status = -1;
  std::string out, err;
};

ChildRun RunChild(const std::vector<std::string>& extra, const char* argument = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Compares the whole name up to the equals sign, so a variable that merely starts with DISPLAY
    // is kept.
    if (name != "QT_QPA_PLATFORM" && name != "DISPLAY" && name != "WAYLAND_DISPLAY" &&
        name != "VELKON_MESSAGEBOX")
      env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  // These pointers refer to the strings in `env`, so `env` must be complete before this loop and
  // unchanged until the spawn.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  char outPath[] = "/tmp/qtui_child_out_XXXXXX";
  char errPath[] = "/tmp/qtui_child_err_XXXXXX";
  // mkstemp writes the final name into the array, which is then used to read the file back. With
  // files instead of pipes, the child cannot block on a full pipe while this process only polls
  // for its end.
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  ChildRun run;
  if (outFd < 0 || errFd < 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::string program = BOX_CHILD;
  std::string arg = argument ? argument : "";
  // Without an argument the second entry is null and ends the list there.
  char* argv[] = {program.data(), argument ? arg.data() : nullptr, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) == 0) {
    // A box that waits for a click would never end: give up after a while.
    const auto until = Clock::now() + 2 * kPatience;
    // With WNOHANG the result is 0 while the child is still running; its pid, or an error, ends
    // the loop.
    while (waitpid(pid, &run.status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(pid, SIGKILL);
        // Collects the killed child, so no zombie is left; the status then names a signal and the
        // callers' check for 0 fails.
        waitpid(pid, &run.status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
  auto slurp = [](const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::remove(path);
    return s.str();
  };
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  return run;
}

TEST(QtMessageBoxWithoutApplicationTest, MakesAnApplicationWhenItCanElsePrintsTheBox) {
  const ChildRun headless = RunChild({});
  EXPECT_EQ(headless.status, 0) << headless.err;
  // 1 is IDOK: with no display the box is printed and answered without a click, and no application
  // is made.
  EXPECT_EQ(headless.out, "answer=1 app=0\n");
  EXPECT_NE(headless.err.find("Child box: Child text\n"), std::string::npos) << headless.err;

  const ChildRun offscreen = RunChild({"QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(offscreen.status, 0) << offscreen.err;
  // 2 is IDCANCEL, the command the child's own closer thread posts once it has found the window,
  // so a real box was shown.
  EXPECT_EQ(offscreen.out, "answer=2 app=1\n");
  EXPECT_EQ(offscreen.err.find("Child box: Child text"), std::string::npos) << offscreen.err;

  // While the process exits, Qt is going away: the box is printed.
  const ChildRun exiting = RunChild({"QT_QPA_PLATFORM=offscreen"}, "exit");
  EXPECT_EQ(exiting.status, 0) << exiting.err;
  EXPECT_NE(exiting.err.find("Exit box: left over\n"), std::string::npos) << exiting.err;
}

// A display server stand-in: something that listens where the server would.
class Listener {
 public:
  // A leading @ asks for a name in Linux's abstract namespace; other names are file paths. The
  // name must fit in sun_path.
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // An abstract name starts with a zero byte and has no terminator, while a path counts its
    // terminating zero. "@/tmp/.X11-unix/X3000" has 21 characters, so with the 2 bytes before
    // sun_path its length is 23.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    else ++length;
    // Nothing ever accepts: a listening socket is enough for a client's connect to succeed.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() {
    // An abstract name disappears with the socket, but a path stays on disk, so the test unlinks
    // it.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(QtMessageBoxDisplayTest, DisplayIsAvailableWhenAPlatformCanRun) {
  // An X display number and a compositor name that nothing else uses.
  const int number = 3000 + static_cast<int>(::getpid() % 20000);
  // The .0 is the screen number and is not part of the socket's name, so DisplayAvailable has to
  // leave it out when it looks for the server.
  const std::string xDisplay = ":" + std::to_string(number) + ".0";
  const std::string deadDisplay = ":" + std::to_string(number + 1);
  Listener x("@/tmp/.X11-unix/X" + std::to_string(number));
  ASSERT_TRUE(x.ok());
  char dir[] = "/tmp/qtui-display-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  Listener wayland(std::string(dir) + "/wayland-test");
  ASSERT_TRUE(wayland.ok());

  // A null pointer means that the variable is unset for this row.
  struct Case {
    const char* platform;
    const char* display;
    const char* wayland;
    bool available;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, xDisplay.c_str(), nullptr, true},
      {nullptr, deadDisplay.c_str(), nullptr, false},  // announced, but no server: Qt would abort
      {nullptr, nullptr, "wayland-test", true},
      {nullptr, nullptr, "wayland-gone", false},
      {"offscreen", nullptr, nullptr, true},
      {"xcb", nullptr, nullptr, false},
      {"xcb", xDisplay.c_str(), nullptr, true},
      {"xcb", deadDisplay.c_str(), nullptr, false},
      {"xcb", "nonsense", nullptr, false},
      {"wayland;xcb", xDisplay.c_str(), nullptr, true},
      {"wayland", nullptr, nullptr, false},
      {"wayland", nullptr, "wayland-test", true},
  };
  // The first three names are in the order of `values` below. The fourth is set once for the whole
  // table but saved and restored with the others.
  const std::string names[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  std::string saved[4];
  // Tells an unset variable from an empty one, so each is restored as it was.
  bool had[4];
  for (int i = 0; i < 4; ++i) {
    const char* v = std::getenv(names[i].c_str());
    had[i] = v != nullptr;
    if (v) saved[i] = v;
  }
  // The compositor names in the table are relative to this directory, where the listener made its
  // socket.
  setenv("XDG_RUNTIME_DIR", dir, 1);
  for (const Case& c : cases) {
    const char* values[] = {c.platform, c.display, c.wayland};
    for (int i = 0; i < 3; ++i) {
      // Unsetting matters as much as setting: a value from the previous row or from the real
      // session would otherwise decide the result.
      if (values[i]) setenv(names[i].c_str(), values[i], 1);
      else unsetenv(names[i].c_str());
    }
    EXPECT_EQ(qtui::DisplayAvailable(), c.available)
        << (c.platform ? c.platform : "-") << " " << (c.display ? c.display : "-") << " "
        << (c.wayland ? c.wayland : "-");
  }
  for (int i = 0; i < 4; ++i) {
    if (had[i]) setenv(names[i].c_str(), saved[i].c_str(), 1);
    else unsetenv(names[i].c_str());
  }
  ::unlink((std::string(dir) + "/wayland-test").c_str());
  ::rmdir(dir);
}

}  // namespace
