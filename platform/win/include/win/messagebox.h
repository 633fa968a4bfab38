// Message boxes. MessageBoxA hands every box to a presenter, which shows it and
// returns the button chosen. Which presenter: the one set with
// SetMessageBoxPresenter; else the one named by VELKON_MESSAGEBOX ("record":
// keep the box and answer at once, "stderr": print one line and answer at once);
// else the application's default (SetDefaultMessageBoxPresenter, e.g. a GUI
// presenter); else standard error.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/types.h"

// Buttons (low four bits of the type).
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_RETRYCANCEL = 0x5;
inline constexpr UINT MB_TYPEMASK = 0xF;

// Icons.
inline constexpr UINT MB_ICONHAND = 0x10;
inline constexpr UINT MB_ICONERROR = MB_ICONHAND;
inline constexpr UINT MB_ICONSTOP = MB_ICONHAND;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr UINT MB_ICONASTERISK = 0x40;
inline constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
inline constexpr UINT MB_ICONMASK = 0xF0;

// Default button.
inline constexpr UINT MB_DEFBUTTON1 = 0x0;
inline constexpr UINT MB_DEFBUTTON2 = 0x100;
inline constexpr UINT MB_DEFBUTTON3 = 0x200;
inline constexpr UINT MB_DEFMASK = 0xF00;

// Modality and other flags.
inline constexpr UINT MB_APPLMODAL = 0x0;
inline constexpr UINT MB_SYSTEMMODAL = 0x1000;
inline constexpr UINT MB_TASKMODAL = 0x2000;
inline constexpr UINT MB_MODEMASK = 0x3000;
inline constexpr UINT MB_SETFOREGROUND = 0x10000;
inline constexpr UINT MB_TOPMOST = 0x40000;

// Results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows a box and returns the button chosen. A null caption is "Error", as on
// Windows; a null text is empty.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

// One box as the presenter gets it.
struct MessageBoxRequest {
  HWND owner = 0;
  std::string text;
  std::string caption;
  UINT type = MB_OK;
  std::thread::id thread;  // the calling thread
  DWORD threadId = 0;      // the same, as GetCurrentThreadId() gives it

  UINT buttons() const { return type & MB_TYPEMASK; }
  UINT icon() const { return type & MB_ICONMASK; }
  UINT modality() const { return type & MB_MODEMASK; }
  // The IDs of the box's buttons, left to right.
  std::vector<int> buttonIds() const;
  // The button that has the focus when the box opens (MB_DEFBUTTONn).
  int defaultAnswer() const;
};

class MessageBoxPresenter {
 public:
  virtual ~MessageBoxPresenter() = default;
  // Shows the box (or not) and returns a button ID; may be called from any thread.
  virtual int Present(const MessageBoxRequest& box) = 0;
};

// Keeps every box and answers at once. Thread-safe.
class RecordingMessageBoxPresenter final : public MessageBoxPresenter {
 public:
  int Present(const MessageBoxRequest& box) override;

  std::vector<MessageBoxRequest> Boxes() const;
  std::size_t Count() const;
  void Clear();
  // The answer given to every box; 0 (the initial setting) answers each box
  // with its default button. An answer that is not one of the box's buttons is
  // returned all the same.
  void SetAnswer(int answer);

 private:
  mutable std::mutex mutex_;
  std::vector<MessageBoxRequest> boxes_;
  int answer_ = 0;
};

// Prints "caption: text" as one line on standard error (line breaks in the
// text shown as \n) and answers with the default button.
class StderrMessageBoxPresenter final : public MessageBoxPresenter {
 public:
  int Present(const MessageBoxRequest& box) override;
};

// Overrides every other choice; null removes the override.
void SetMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter);
// The presenter an application offers (a GUI one); used unless the
// environment or SetMessageBoxPresenter chose another. Null removes it.
void SetDefaultMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter);
// The same unless the application already offers one; TRUE when it was set.
BOOL SetDefaultMessageBoxPresenterIfNone(std::shared_ptr<MessageBoxPresenter> presenter);
// The presenter the next box would go to.
std::shared_ptr<MessageBoxPresenter> CurrentMessageBoxPresenter();

// The process's recorder: the presenter that VELKON_MESSAGEBOX=record selects.
// Tests read and clear it.
RecordingMessageBoxPresenter& MessageBoxRecorder();
