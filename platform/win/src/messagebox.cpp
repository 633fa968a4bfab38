/*
 * Sends each message box to a replaceable presenter: MessageBoxA packs its arguments into a
 * request, CurrentMessageBoxPresenter picks the presenter, and Present returns the button id the
 * caller gets. The pick tries the override, then the VELKON_MESSAGEBOX environment variable, then
 * the application's default, and last stderr. Override and default sit in one mutex-guarded state.
 */
#include "win/messagebox.h"

#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include "win/sync.h"

namespace {

// `mutex` guards both pointers; an empty pointer means nothing was chosen at that level.
struct Choice {
  std::mutex mutex;
  std::shared_ptr<MessageBoxPresenter> override;
  std::shared_ptr<MessageBoxPresenter> applicationDefault;
};

// Never destroyed: boxes may still be shown from static destructors.
Choice& State() {
  static auto* state = new Choice;
  return *state;
}

// The pointer is never freed, so the reference MessageBoxRecorder returns stays valid until the
// process ends.
const std::shared_ptr<RecordingMessageBoxPresenter>& Recorder() {
  static auto* recorder = new std::shared_ptr<RecordingMessageBoxPresenter>(
      std::make_shared<RecordingMessageBoxPresenter>());
  return *recorder;
}

const std::shared_ptr<StderrMessageBoxPresenter>& Stderr() {
  static auto* presenter =
      new std::shared_ptr<StderrMessageBoxPresenter>(std::make_shared<StderrMessageBoxPresenter>());
  return *presenter;
}

}  // namespace

std::vector<int> MessageBoxRequest::buttonIds() const {
  // The order matters: defaultAnswer indexes into this list.
  switch (buttons()) {
    case MB_OKCANCEL:
      return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
      return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
      return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
      return {IDYES, IDNO};
    case MB_RETRYCANCEL:
      return {IDRETRY, IDCANCEL};
    default:
      return {IDOK};
  }
}

int MessageBoxRequest::defaultAnswer() const {
  std::vector<int> ids = buttonIds();
  // The default button is a number starting at bit 8: MB_DEFBUTTON2 (0x100) gives index 1, so an
  // MB_YESNO box answers IDNO. An index past the list, such as MB_DEFBUTTON3 with two buttons,
  // falls back to the first.
  std::size_t index = (type & MB_DEFMASK) >> 8;
  return index < ids.size() ? ids[index] : ids.front();
}

int RecordingMessageBoxPresenter::Present(const MessageBoxRequest& box) {
  std::lock_guard lock(mutex_);
  boxes_.push_back(box);
  // An answer of 0 selects the box's own default; any other is returned even when the box has no
  // such button.
  return answer_ != 0 ? answer_ : box.defaultAnswer();
}

std::vector<MessageBoxRequest> RecordingMessageBoxPresenter::Boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

std::size_t RecordingMessageBoxPresenter::Count() const {
  std::lock_guard lock(mutex_);
  return boxes_.size();
}

void RecordingMessageBoxPresenter::Clear() {
  std::lock_guard lock(mutex_);
  boxes_.clear();
}

void RecordingMessageBoxPresenter::SetAnswer(int answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

int StderrMessageBoxPresenter::Present(const MessageBoxRequest& box) {
  std::string line = box.caption + ": ";
  for (char c : box.text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  // One write per box, so boxes from several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return box.defaultAnswer();
}

namespace {
// A misspelt choice would otherwise go unnoticed (and a GUI box may be
// invisible where a script runs): said once per value, then the default is used.
void WarnUnknownChoice(const char* value) {
  static std::mutex mutex;
  static std::string warned;
  std::lock_guard lock(mutex);
  if (warned == value) return;
  warned = value;
  std::fprintf(stderr,
               "velkon: VELKON_MESSAGEBOX=%s is not known; accepted values: record, stderr "
               "(unset: the program's own boxes); using the default\n",
               value);
  std::fflush(stderr);
}
}  // namespace

void SetMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter) {
  std::lock_guard lock(State().mutex);
  State().override = std::move(presenter);
}

void SetDefaultMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter) {
  std::lock_guard lock(State().mutex);
  State().applicationDefault = std::move(presenter);
}

BOOL SetDefaultMessageBoxPresenterIfNone(std::shared_ptr<MessageBoxPresenter> presenter) {
  // Test and store share one lock, so two threads cannot both find no default and overwrite each
  // other's.
  std::lock_guard lock(State().mutex);
  if (State().applicationDefault) return FALSE;
  State().applicationDefault = std::move(presenter);
  return TRUE;
}

std::shared_ptr<MessageBoxPresenter> CurrentMessageBoxPresenter() {
  {
    // The lock ends with this block, so Present runs without it and a presenter may show another
    // box or call the setters without deadlock. The returned shared_ptr keeps the presenter alive
    // if another thread replaces it meanwhile.
    std::lock_guard lock(State().mutex);
    if (State().override) return State().override;
  }
  const char* chosen = std::getenv("VELKON_MESSAGEBOX");
  if (chosen != nullptr && std::strcmp(chosen, "record") == 0) return Recorder();
  if (chosen != nullptr && std::strcmp(chosen, "stderr") == 0) return Stderr();
  if (chosen != nullptr && *chosen != '\0') WarnUnknownChoice(chosen);
  {
    std::lock_guard lock(State().mutex);
    if (State().applicationDefault) return State().applicationDefault;
  }
  return Stderr();
}

RecordingMessageBoxPresenter& MessageBoxRecorder() { return *Recorder(); }

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  MessageBoxRequest box;
  box.owner = owner;
  // std::string cannot be built from a null pointer, so null text becomes empty and a null caption
  // "Error".
  box.text = text != nullptr ? text : "";
  box.caption = caption != nullptr ? caption : "Error";
  box.type = type;
  box.thread = std::this_thread::get_id();
  box.threadId = GetCurrentThreadId();
  return CurrentMessageBoxPresenter()->Present(box);
}
