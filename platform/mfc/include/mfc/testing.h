// Test access to the dialog layer: run a dialog modally and act on it through
// its real controls, answer file dialogs, take pictures. Needs Qt headers.
//
// Threading: RunModal runs the dialog on the calling thread (it becomes the Qt
// application's thread); the script runs on that thread inside the modal loop,
// so every action is carried out at once and its handlers have run when the
// call returns. Worker threads started by the script may send to the
// controls; the script waits for them with the layer's waits or WaitUntil.
#pragma once

#include <QImage>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mfc/dialog.h"

class QWidget;

namespace mfc::testing {

// Makes the Qt application (offscreen in tests) when there is none; false
// when no display exists.
bool EnsureApplication();

class DialogDriver {
 public:
  explicit DialogDriver(CDialog& dialog) : dialog_(dialog) {}

  CDialog& Dialog() const { return dialog_; }
  HWND Item(int id) const;  // the control's handle (0 when none)

  // A left click (press and release) in the middle of the control, as the
  // mouse gives it; on a list box, `row` >= 0 clicks that row instead.
  void Click(int id, int row = -1);
  void DoubleClick(int id, int row = -1);
  // Gives the control the keyboard focus and types `text` (each character as
  // a key press and release).
  void Type(int id, const std::string& text);
  // Key press and release of a virtual key (VK_RETURN, VK_ESCAPE, VK_DOWN, ...)
  // on the control with the focus, or on `id` after focusing it (0: as is).
  void Key(WPARAM virtualKey, int id = 0);
  // Drags a trackbar's thumb with the mouse to `position` and releases it.
  void DragSlider(int id, int position);
  // Chooses entry `index` of a combo box as the user does (drop-down list).
  void ChooseComboItem(int id, int index);
  // The window's close box.
  void CloseBox();
  // Runs the Qt loop for `ms` milliseconds (0: what is pending now).
  void Pump(int ms = 0);
  // Runs the loop until `done` is true or `ms` have passed; returns done().
  bool WaitUntil(const std::function<bool()>& done, int ms = 5000);

  // What the user sees.
  std::string Text(int id) const;          // window text (edit field of a combo box)
  bool Enabled(int id) const;
  bool Visible(int id) const;
  bool HasFocus(int id) const;             // id 0: the dialog itself
  std::vector<std::string> Items(int id) const;  // list or combo entries
  std::string ToolTip(int id) const;       // "" when none is shown
  QImage Grab() const;                     // the dialog window as drawn
  // The control's rectangle in the dialog's client area, in pixels.
  CRect ItemRect(int id) const;
  // The widget that draws the control (null when none), to measure what it shows.
  QWidget* Widget(int id) const;
  bool Minimized() const;

 private:
  CDialog& dialog_;
};

// Runs dialog.DoModal() with `script` started inside its loop once the dialog
// shows; returns DoModal's result. A script that leaves the dialog open ends
// it with -2 after it returns, so a forgotten end never hangs a test.
INT_PTR RunModal(CDialog& dialog, const std::function<void(DialogDriver&)>& script);

// File dialogs of the process are answered by `answer` while set (nullopt:
// cancelled; a path: chosen) instead of being shown.
struct FileDialogRequest {
  bool open = true;
  std::string defaultExtension;
  std::string fileName;
  std::vector<std::pair<std::string, std::string>> filters;
};
void SetFileDialogAnswer(
    std::function<std::optional<std::string>(const FileDialogRequest&)> answer);

// The next dialog that DoModal shows on this thread (one a library call
// opens, say) runs `script` once it shows; left open, it is ended with -2.
// Empty: no script.
void ScriptNextDialog(std::function<void(DialogDriver&)> script);

}  // namespace mfc::testing
